/*
 * Redirects the application and configuration directories into a temporary directory for the
 * lifetime of the object. The constructor creates both before it publishes their paths; read() and
 * write() then work on files in the application directory.
 */
#include "test_env.h"

#include "app_paths.h"

#include <QDir>
#include <QFile>
#include <QtTest>

TestEnv::TestEnv() {
    QDir(dir_.path()).mkpath(QStringLiteral("app"));
    QDir(dir_.path()).mkpath(QStringLiteral("config"));
    // qgetenv() returns an empty array for an unset variable as well as an empty one, so this flag
    // tells the destructor which to restore.
    had_xdg_ = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    saved_xdg_ = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config_home()));
    app_paths::set_app_dir(app_dir());
}

TestEnv::~TestEnv() {
    if (had_xdg_)
        qputenv("XDG_CONFIG_HOME", saved_xdg_);
    else
        qunsetenv("XDG_CONFIG_HOME");
}

QString TestEnv::app_dir() const { return QDir(dir_.path()).filePath(QStringLiteral("app")); }

QString TestEnv::config_home() const { return QDir(dir_.path()).filePath(QStringLiteral("config")); }

QString TestEnv::path(const QString& name) const { return QDir(app_dir()).filePath(name); }

QByteArray TestEnv::read(const QString& name) const {
    QFile file(path(name));
    // A missing file reads the same as an empty one.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

void TestEnv::write(const QString& name, const QByteArray& content) const {
    QFile file(path(name));
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(file.errorString()));
    QCOMPARE(file.write(content), content.size());
}

QString test_data_dir() { return qEnvironmentVariable("ONDEL_TEST_DATA"); }
