#pragma once

#include <QString>

// Where the program keeps settings.json and history.json: the directory of the executable, or, when
// that directory is not writable (a system-wide install), the user's own configuration directory.
namespace app_paths {

// Fixes the application directory once, at start-up, from the executable's directory.
void init_from_executable_dir(const QString& exe_dir);

// Fixes the application directory to exactly `dir` (tests use a temporary directory).
void set_app_dir(const QString& dir);

QString app_dir();

// The per-user configuration directory of the program: $XDG_CONFIG_HOME/ondel or ~/.config/ondel on
// Linux, %APPDATA%\Ondel on Windows. Defined by the platform layer.
QString user_config_dir();

// The per-user data directory of the local speech service that the program starts:
// $XDG_DATA_HOME/ondel-server or ~/.local/share/ondel-server on Linux, %LOCALAPPDATA%\Ondel\server on
// Windows. Defined by the platform layer.
QString service_data_dir();

// The per-user data directory of the program itself: $XDG_DATA_HOME/ondel or ~/.local/share/ondel on
// Linux, %LOCALAPPDATA%\Ondel on Windows. Defined by the platform layer.
QString user_data_dir();

// Where recordings that could not be transcribed are kept (KeptRecordings), under user_data_dir().
QString kept_recordings_dir();

} // namespace app_paths
