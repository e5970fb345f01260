#include "app_paths.h"

#include <QDir>

namespace app_paths {

QString user_config_dir() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::home().filePath(QStringLiteral(".config"));
    return QDir(base).filePath(QStringLiteral("ondel"));
}

} // namespace app_paths
