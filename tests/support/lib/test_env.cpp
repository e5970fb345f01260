#include "test_env.h"

#include "app_paths.h"

#include <QDir>
#include <QFile>
#include <QtTest>

TestEnv::TestEnv() {
    QDir(dir_.path()).mkpath(QStringLiteral("app"));
    QDir(dir_.path()).mkpath(QStringLiteral("config"));
    // The per-user directory comes from XDG_CONFIG_HOME on Linux and APPDATA on Windows; each OS ignores
    // the other's variable.
    for (const char* name : {"XDG_CONFIG_HOME", "APPDATA"}) {
        saved_.push_back({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
        qputenv(name, QFile::encodeName(QDir::toNativeSeparators(config_home())));
    }
    app_paths::set_app_dir(app_dir());
}

TestEnv::~TestEnv() {
    for (const SavedVar& var : saved_) {
        if (var.was_set)
            qputenv(var.name, var.value);
        else
            qunsetenv(var.name);
    }
}

QString TestEnv::app_dir() const {
    return QDir(dir_.path()).filePath(QStringLiteral("app"));
}

QString TestEnv::config_home() const {
    return QDir(dir_.path()).filePath(QStringLiteral("config"));
}

QString TestEnv::path(const QString& name) const {
    return QDir(app_dir()).filePath(name);
}

QByteArray TestEnv::read(const QString& name) const {
    QFile file(path(name));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

void TestEnv::write(const QString& name, const QByteArray& content) const {
    QFile file(path(name));
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(file.errorString()));
    QCOMPARE(file.write(content), content.size());
}

QString test_data_dir() {
    return qEnvironmentVariable("ONDEL_TEST_DATA");
}
