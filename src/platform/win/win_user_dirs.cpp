#include "app_paths.h"

#include <QDir>

#include <windows.h>

#include <shlobj.h>

namespace app_paths {

QString user_config_dir() {
    // %APPDATA% as the user's session sets it; the shell's own answer when it is missing (a process
    // started with a bare environment).
    QString base = QDir::fromNativeSeparators(qEnvironmentVariable("APPDATA"));
    if (base.isEmpty() || QDir::isRelativePath(base)) {
        PWSTR path = nullptr;
        if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_CREATE, nullptr, &path)))
            base = QDir::fromNativeSeparators(QString::fromWCharArray(path));
        CoTaskMemFree(path);
    }
    if (base.isEmpty())
        base = QDir::home().filePath(QStringLiteral("AppData/Roaming"));
    return QDir(base).filePath(QStringLiteral("Ondel"));
}

} // namespace app_paths
