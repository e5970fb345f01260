/*
 * Redirects the per-user directories of the test process into one temporary tree and offers short
 * helpers for files in its application directory. The constructor makes the three subdirectories,
 * then saves and overrides the environment variables, then hands the application directory to
 * app_paths. The destructor puts the variables back from saved_. Every path derives from dir_, so
 * the paths are of use only while the object lives.
 */
#include "test_env.h"

#include "app_paths.h"

#include <QDir>
#include <QFile>
#include <QtTest>
#include <utility>

TestEnv::TestEnv() {
    QDir(dir_.path()).mkpath(QStringLiteral("app"));
    QDir(dir_.path()).mkpath(QStringLiteral("config"));
    QDir(dir_.path()).mkpath(QStringLiteral("data"));
    // The per-user directories come from XDG_CONFIG_HOME and XDG_DATA_HOME on Linux, APPDATA and
    // LOCALAPPDATA on Windows; each OS ignores the other's variables.
    for (const auto& [name, dir] : {std::pair<const char*, QString>{"XDG_CONFIG_HOME", config_home()},
                                    {"APPDATA", config_home()},
                                    {"XDG_DATA_HOME", data_home()},
                                    {"LOCALAPPDATA", data_home()}}) {
        // The old value must be taken before qputenv overwrites it; the flag tells an unset
        // variable from one set to an empty string.
        saved_.push_back({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
        qputenv(name, QFile::encodeName(QDir::toNativeSeparators(dir)));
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

QString TestEnv::data_home() const {
    return QDir(dir_.path()).filePath(QStringLiteral("data"));
}

QString TestEnv::path(const QString& name) const {
    return QDir(app_dir()).filePath(name);
}

QByteArray TestEnv::read(const QString& name) const {
    QFile file(path(name));
    // A file that cannot be opened reads as empty, the same as an empty file.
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
