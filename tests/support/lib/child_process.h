#pragma once

#include <QProcess>

// A process a test starts that ends with the test, even when the test crashes or is killed before its
// destructors run (Linux: the parent-death signal; Windows: a job object that kills its processes when
// the test's last handle to it closes).
class ChildProcess : public QProcess {
public:
    ChildProcess();

protected:
    void setupChildProcess() override;
};
