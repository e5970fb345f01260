#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// Gives a test its own application directory and per-user configuration directory, so that it never
// reads or writes the developer's real files. Restores XDG_CONFIG_HOME when it goes away.
class TestEnv {
public:
    TestEnv();
    ~TestEnv();
    TestEnv(const TestEnv&) = delete;
    TestEnv& operator=(const TestEnv&) = delete;

    QString app_dir() const;
    QString config_home() const;
    QString path(const QString& name) const; // a file in the application directory

    QByteArray read(const QString& name) const;
    void write(const QString& name, const QByteArray& content) const;

private:
    QTemporaryDir dir_;
    QByteArray saved_xdg_;
    bool had_xdg_ = false;
};

// The directory of data files of the tests (tests/data in the source tree).
QString test_data_dir();
