/*
 * Settles on one directory for the program's files and keeps it as an absolute path in a
 * function-local static. Start-up stores the first choice that fits; a later read takes what is
 * stored, or fixes the current directory if nothing was set.
 */
#include "app_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

namespace app_paths {
namespace {

QString& stored_dir() {
    static QString dir;
    return dir;
}

bool is_writable_dir(const QString& dir) {
    // Probe with a real file: permission bits alone say nothing about read-only mounts.
    QTemporaryFile probe(QDir(dir).filePath(QStringLiteral(".ondel-write-probe-XXXXXX")));
    // The probe is deleted again when the QTemporaryFile goes out of scope.
    return probe.open();
}

} // namespace

void init_from_executable_dir(const QString& exe_dir) {
    const QString dir = QFileInfo(exe_dir).absoluteFilePath();
    if (is_writable_dir(dir)) {
        set_app_dir(dir);
        return;
    }
    const QString fallback = user_config_dir();
    QDir().mkpath(fallback);
    set_app_dir(fallback);
}

void set_app_dir(const QString& dir) {
    stored_dir() = QFileInfo(dir).absoluteFilePath();
}

QString kept_recordings_dir() {
    return QDir(user_data_dir()).filePath(QStringLiteral("kept-recordings"));
}

QString app_dir() {
    if (stored_dir().isEmpty())
        set_app_dir(QDir::currentPath());
    return stored_dir();
}

} // namespace app_paths
