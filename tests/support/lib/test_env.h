#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <vector>

// Gives a test its own application directory and per-user configuration directory, so that it never
// reads or writes the developer's real files: XDG_CONFIG_HOME (Linux) and APPDATA (Windows) point into
// it, and so do XDG_DATA_HOME (Linux) and LOCALAPPDATA (Windows) into a data directory of its own.
// Restores them when it goes away.
class TestEnv {
public:
    TestEnv();
    ~TestEnv();
    TestEnv(const TestEnv&) = delete;
    TestEnv& operator=(const TestEnv&) = delete;

    QString app_dir() const;
    QString config_home() const;
    QString data_home() const;
    QString path(const QString& name) const; // a file in the application directory

    QByteArray read(const QString& name) const;
    void write(const QString& name, const QByteArray& content) const;

private:
    struct SavedVar {
        const char* name;
        QByteArray value;
        bool was_set;
    };

    QTemporaryDir dir_;
    std::vector<SavedVar> saved_;
};

// The directory of data files of the tests (tests/data in the source tree).
QString test_data_dir();
