#pragma once

#include <QProcess>

// A process a test starts that ends with the test, even when the test crashes or is killed before its
// destructors run (Linux: the parent-death signal).
class ChildProcess : public QProcess {
protected:
    void setupChildProcess() override;
};
