#include "app_paths.h"

#include <QDir>

namespace app_paths {

QString user_config_dir() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::home().filePath(QStringLiteral(".config"));
    return QDir(base).filePath(QStringLiteral("ondel"));
}

namespace {

QString data_home() {
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::home().filePath(QStringLiteral(".local/share"));
    return base;
}

} // namespace

QString service_data_dir() {
    // The directory the service's own user unit and scripts/run use, so all of them share one account
    // database.
    return QDir(data_home()).filePath(QStringLiteral("ondel-server"));
}

QString user_data_dir() {
    return QDir(data_home()).filePath(QStringLiteral("ondel"));
}

} // namespace app_paths
