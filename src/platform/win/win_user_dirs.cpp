#include "app_paths.h"

#include <QDir>

#include <windows.h>

#include <shlobj.h>

namespace app_paths {
namespace {

// The folder that `variable` names as the user's session sets it; the shell's own answer when it is
// missing (a process started with a bare environment); `fallback` under the home folder at last.
QString known_folder(const char* variable, REFKNOWNFOLDERID id, const char* fallback) {
    QString base = QDir::fromNativeSeparators(qEnvironmentVariable(variable));
    if (base.isEmpty() || QDir::isRelativePath(base)) {
        PWSTR path = nullptr;
        if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &path)))
            base = QDir::fromNativeSeparators(QString::fromWCharArray(path));
        CoTaskMemFree(path);
    }
    if (base.isEmpty())
        base = QDir::home().filePath(QLatin1String(fallback));
    return base;
}

} // namespace

QString user_config_dir() {
    return QDir(known_folder("APPDATA", FOLDERID_RoamingAppData, "AppData/Roaming"))
        .filePath(QStringLiteral("Ondel"));
}

QString service_data_dir() {
    // Local, not roaming: the service's database and models belong to this machine.
    return QDir(known_folder("LOCALAPPDATA", FOLDERID_LocalAppData, "AppData/Local"))
        .filePath(QStringLiteral("Ondel/server"));
}

QString user_data_dir() {
    // Local, not roaming: recordings are large and belong to this machine.
    return QDir(known_folder("LOCALAPPDATA", FOLDERID_LocalAppData, "AppData/Local"))
        .filePath(QStringLiteral("Ondel"));
}

} // namespace app_paths
