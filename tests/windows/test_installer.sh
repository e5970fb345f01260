#!/usr/bin/env bash
# Installs, runs and uninstalls the Windows installer under wine as a user would, silently, in a wine
# prefix of its own (the Run value it writes must not start Ondel in the other tests' prefix).
#   test_installer.sh <ondel-VERSION-setup.exe> <deploy folder> <VERSION>
# Needs an X display (scripts/headless-desktop). Prints PASS/FAIL lines; exits non-zero on a failure.
set -uo pipefail

installer="${1:?installer}"
deploy="${2:?deploy folder}"
version="${3:?version}"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
[ -x "$wine" ] || wine="$(command -v wine64 || command -v wine)"
[ -x "$wineserver" ] || wineserver="$(command -v wineserver)"
if [ ! -f "$installer" ] || [ ! -d "$deploy" ]; then
    echo "FAIL: no installer at $installer (build it: cmake --build <build dir> --target ondel_package)"
    exit 1
fi
[ -n "${DISPLAY:-}" ] || { echo "FAIL: no X display (run under scripts/headless-desktop)"; exit 1; }

# What the installed program sees is what a user's machine has: no paths into the SDK.
unset QT_PLUGIN_PATH WINEPATH ONDEL_WINSDK_DIR ONDEL_MINGW_DLL_DIRS
prefix="$(mktemp -d /tmp/ondel-installer-wine.XXXXXX)"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
started=()
cleanup() {
    for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
    "$wineserver" -k 2>/dev/null || true
    rm -rf "$prefix"
}
trap cleanup EXIT

failures=0
check() {
    local name="$1"
    shift
    if "$@"; then
        echo "PASS: $name"
    else
        echo "FAIL: $name"
        failures=$((failures + 1))
    fi
}

win_cmd() { "$wine" cmd /c "$@" 2>/dev/null | tr -d '\r'; }
to_unix() { "$wine" winepath -u "$1" 2>/dev/null | tr -d '\r'; }
to_windows() { "$wine" winepath -w "$1" 2>/dev/null | tr -d '\r'; }
# reg_value KEY NAME: the data of one registry value, empty when it is missing.
reg_value() {
    "$wine" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 \{2,\}REG_[A-Z_]* \{2,\}//p"
}
reg_has_key() { "$wine" reg query "$1" >/dev/null 2>&1; }
# Every process of this prefix has ended: the uninstaller runs from a copy of itself in %TEMP% and the
# Uninstall.exe that was started returns at once, so waiting for it alone would check too early.
wait_prefix_idle() { timeout 120 "$wineserver" -w; }

# The tree below a folder as sorted relative paths.
tree_of() { (cd "$1" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort); }
same_files() {
    local rel
    while read -r rel; do
        [ -d "$deploy/$rel" ] && continue
        cmp -s "$deploy/$rel" "$1/$rel" || return 1
    done < <(tree_of "$deploy")
}
installed_as_deployed() {
    [ "$(tree_of "$1")" = "$( (tree_of "$deploy"; echo Uninstall.exe) | LC_ALL=C sort)" ] && same_files "$1"
}
# wait_window PID TITLE: a window of that wine process with that title appears within 30 s.
wait_window() {
    for _ in $(seq 150); do
        xdotool search --all --pid "$1" --name "^$2\$" >/dev/null 2>&1 && return 0
        kill -0 "$1" 2>/dev/null || return 1
        sleep 0.2
    done
    return 1
}
# ondel_windows TITLE: "<window> <pid>" for each window with that title. (xdotool matches one pattern
# per search, so the process is told by the window's pid.)
ondel_windows() {
    local window
    for window in $(xdotool search --name "^$1\$" 2>/dev/null); do
        echo "$window $(xdotool getwindowpid "$window" 2>/dev/null)"
    done
}
# wait_started_from EXE TITLE: a process that wine runs as EXE (its Windows path) shows that window.
wait_started_from() {
    local window pid
    for _ in $(seq 150); do
        while read -r window pid; do
            [ -n "$pid" ] && [ "$(ps -o args= -p "$pid")" = "$1" ] && return 0
        done < <(ondel_windows "$2")
        sleep 0.2
    done
    return 1
}
# The shortcut's target is the local path in its link info (single-byte; the UTF-16 copy of the path is
# the icon's).
shortcut_points_at() { [ -f "$1" ] && strings -a "$1" | grep -qixF "$2"; }
lacks() { ! "$@"; }

# icon_sizes FILE: the image sizes of a PE file's first icon group, e.g. "16x16 24x24 ...".
icon_sizes() {
    local name
    name="$(wrestool -l -t 14 "$1" 2>/dev/null | sed -n '1s/.*--name=\([^ ]*\).*/\1/p' | tr -d "'")"
    [ -n "$name" ] || return 0
    # Through a file: icotool reading a pipe misses the 256 px image.
    wrestool -x -t 14 -n "$name" "$1" >"$prefix/group.ico" 2>/dev/null || return 0
    icotool -l "$prefix/group.ico" 2>/dev/null |
        sed -n 's/.*--width=\([0-9]*\) --height=\([0-9]*\).*/\1x\2/p' | sort -n -u | tr '\n' ' '
}
# has_program_icon FILE EXE: FILE shows the icon of the installed EXE, at all the sizes Windows asks for.
has_program_icon() {
    [ "$(icon_sizes "$2")" = "16x16 24x24 32x32 48x48 64x64 128x128 256x256 " ] &&
        [ "$(icon_sizes "$1")" = "$(icon_sizes "$2")" ]
}

# The speech service and the model it loads by default from pocketsphinx\en-us beside it.
has_service() {
    [ -f "$1/ondel-server.exe" ] && [ -f "$1/pocketsphinx/en-us/en-us/mdef" ] &&
        [ -f "$1/pocketsphinx/en-us/en-us.lm.bin" ] && [ -f "$1/pocketsphinx/en-us/cmudict-en-us.dict" ]
}
# start_service EXE NAME ARGS...: starts the service with a pipe on its standard input, held open until
# stop_service. The pipe's writer is a process of its own, so that no program this script starts in
# between inherits it and keeps it open. Sets service_pid and service_out (its standard output).
start_service() {
    local exe="$1" name="$2"
    shift 2
    local fifo="$prefix/$name.stdin"
    service_out="$prefix/$name.out"
    mkfifo "$fifo"
    "$wine" "$exe" "$@" <"$fifo" >"$service_out" 2>"$prefix/$name.err" &
    service_pid=$!
    sleep infinity >"$fifo" &
    service_stdin_writer=$!
    started+=("$service_pid" "$service_stdin_writer")
}
# The URL of the service's "listening on" line, once it is there (within 60 s).
service_url() {
    local url
    for _ in $(seq 300); do
        url="$(tr -d '\r' <"$service_out" | sed -n 's|^listening on \(http://[^ ]*\)$|\1|p')"
        [ -n "$url" ] && { echo "$url"; return 0; }
        kill -0 "$service_pid" 2>/dev/null || return 1
        sleep 0.2
    done
    return 1
}
# stop_service: closes the service's standard input; its exit code once it has ended (within 30 s).
stop_service() {
    kill "$service_stdin_writer"
    wait "$service_stdin_writer" 2>/dev/null
    for _ in $(seq 150); do
        kill -0 "$service_pid" 2>/dev/null || { wait "$service_pid"; return; }
        sleep 0.2
    done
    return 124
}
# The pocketsphinx engine of a status answer is ready with the model of that folder (any slashes, any case).
model_from() {
    jq -e --arg dir "$2" '.engines.vosk.available and
        (.engines.vosk.model | gsub("/"; "\\") | ascii_downcase | contains($dir | ascii_downcase))' \
        <<<"$1" >/dev/null
}

"$wine" wineboot -i >/dev/null 2>&1
"$wineserver" -w
local_appdata="$(win_cmd echo %LOCALAPPDATA%)"
start_menu="$(to_unix "$(win_cmd echo %APPDATA%)\\Microsoft\\Windows\\Start Menu\\Programs")"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Ondel'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
login_title='Ondel 로그인'

echo "== silent install into the default folder"
inst_win="$local_appdata\\Programs\\Ondel"
inst="$(to_unix "$inst_win")"
"$wine" "$installer" /S
check "installer exits with 0" [ $? -eq 0 ]
check "the installed files are the deploy folder plus Uninstall.exe, byte for byte" \
    installed_as_deployed "$inst"
check "Start-menu shortcut to ondel.exe" shortcut_points_at "$start_menu/Ondel.lnk" "$inst_win\\ondel.exe"
check "uninstall key: DisplayName" [ "$(reg_value "$uninstall_key" DisplayName)" = Ondel ]
check "the uninstall entry's icon is the program's own, in ondel.exe" \
    has_program_icon "$(to_unix "$(reg_value "$uninstall_key" DisplayIcon)")" "$inst/ondel.exe"
check "the uninstaller shows the program's icon" has_program_icon "$inst/Uninstall.exe" "$inst/ondel.exe"
check "uninstall key: DisplayVersion" [ "$(reg_value "$uninstall_key" DisplayVersion)" = "$version" ]
check "uninstall key: Publisher" [ -n "$(reg_value "$uninstall_key" Publisher)" ]
check "uninstall key: InstallLocation" [ "$(reg_value "$uninstall_key" InstallLocation)" = "$inst_win" ]
check "uninstall key: UninstallString" \
    [ "$(reg_value "$uninstall_key" UninstallString)" = "\"$inst_win\\Uninstall.exe\"" ]
check "uninstall key: QuietUninstallString" \
    [ "$(reg_value "$uninstall_key" QuietUninstallString)" = "\"$inst_win\\Uninstall.exe\" /S" ]
check "uninstall key: NoModify and NoRepair" \
    [ "$(reg_value "$uninstall_key" NoModify)/$(reg_value "$uninstall_key" NoRepair)" = 0x1/0x1 ]
check "no start with Windows unless asked for" [ -z "$(reg_value "$run_key" Ondel)" ]

echo "== the installed program starts in a clean environment"
env -u QT_PLUGIN_PATH -u WINEPATH "$wine" "$inst/ondel.exe" >/dev/null 2>&1 &
ondel=$!
started+=("$ondel")
check "ondel.exe shows its login window" wait_window "$ondel" "$login_title"
check "ondel.exe is still running" kill -0 "$ondel"

echo "== the installed speech service runs in a clean environment"
check "ondel-server.exe and its English model are installed" has_service "$inst"
"$wine" "$inst/ondel-server.exe" --help >/dev/null 2>&1
check "ondel-server.exe --help exits with 0" [ $? -eq 0 ]
mkdir "$prefix/service-data"
start_service "$inst/ondel-server.exe" status --port 0 --data-dir "$(to_windows "$prefix/service-data")" \
    --until-stdin-closes
url="$(service_url)"
check "ondel-server.exe prints its listening line" [ -n "$url" ]
status="$(curl -sf --max-time 30 "$url/api/status")"
check "it answers GET /api/status" [ -n "$status" ]
check "its English model is the installed one" model_from "$status" "$inst_win\\pocketsphinx\\en-us"
stop_service
check "it ends with 0 when its standard input closes" [ $? -eq 0 ]

echo "== installer and uninstaller refuse while ondel.exe runs"
"$wine" "$installer" /S
check "installer reports the failure" [ $? -ne 0 ]
# "_?=" runs the uninstaller in place, so its exit code is the outcome.
"$wine" "$inst/Uninstall.exe" /S "_?=$inst_win"
check "uninstaller reports the failure" [ $? -ne 0 ]
check "nothing was removed" installed_as_deployed "$inst"
check "the uninstall key stays" reg_has_key "$uninstall_key"
kill "$ondel"
wait "$ondel" 2>/dev/null
started=()

echo "== the uninstaller refuses, and stops nothing, while a service the user started runs"
start_service "$inst/ondel-server.exe" own --port 0 --data-dir "$(to_windows "$prefix/service-data")" \
    --until-stdin-closes
url="$(service_url)"
"$wine" "$inst/Uninstall.exe" /S "_?=$inst_win"
check "uninstaller reports the failure" [ $? -ne 0 ]
check "nothing was removed" installed_as_deployed "$inst"
check "the service still runs and answers" curl -sf --max-time 30 -o /dev/null "$url/api/status"
stop_service
started=()

echo "== the service keeps its accounts in %LOCALAPPDATA%\\Ondel\\server"
data="$(to_unix "$local_appdata\\Ondel\\server")"
printf 'installer-test-password-%s\n' "$RANDOM" |
    "$wine" "$inst/ondel-server.exe" admin add-user "user$RANDOM@example.com" "Installer Test" >/dev/null 2>&1
check "admin add-user exits with 0" [ $? -eq 0 ]
check "the accounts database is in the user's data folder" [ -s "$data/accounts.sqlite3" ]
cp -a "$data" "$prefix/data-before"

echo "== silent uninstall keeps the user's files"
# What the program keeps beside ondel.exe (it may have written its own settings.json already).
printf '{"language": "en", "marker": "settings %s"}\n' "$RANDOM" >"$inst/settings.json"
printf '[{"text": "안녕하세요 %s"}]\n' "$RANDOM" >"$inst/history.json"
kept="$(cat "$inst/settings.json" "$inst/history.json")"
# As when Ondel has just quit: the service it started ends after the uninstaller found it running (it
# looks within the 3 s here), and the uninstaller waits for it.
start_service "$inst/ondel-server.exe" ending --port 0 --data-dir "$(to_windows "$prefix/service-data")" \
    --until-stdin-closes
check "a service of the install folder runs as the uninstaller starts" [ -n "$(service_url)" ]
"$wine" "$inst/Uninstall.exe" /S
sleep 3
stop_service
started=()
wait_prefix_idle
check "only settings.json and history.json are left" \
    [ "$(tree_of "$inst" | tr '\n' ' ')" = "history.json settings.json " ]
check "settings.json and history.json are unchanged" \
    [ "$(cat "$inst/settings.json" "$inst/history.json")" = "$kept" ]
check "Start-menu shortcut removed" lacks test -e "$start_menu/Ondel.lnk"
check "uninstall key removed" lacks reg_has_key "$uninstall_key"
check "the service's data folder is unchanged" diff -r "$prefix/data-before" "$data"

echo "== silent install with /AUTOSTART into a folder with a space"
other_win="$local_appdata\\Other Apps\\Ondel"
other="$(to_unix "$other_win")"
# On Windows "/D=" takes the rest of the command line as it is, unquoted: give wine the folder as words
# so it does not quote it.
read -r -a d_option <<<"/D=$other_win"
"$wine" "$installer" /S /AUTOSTART "${d_option[@]}"
check "installer exits with 0" [ $? -eq 0 ]
check "installed into the chosen folder" installed_as_deployed "$other"
check "Run value points at the installed ondel.exe" \
    [ "$(reg_value "$run_key" Ondel)" = "\"$other_win\\ondel.exe\"" ]
check "uninstall key points at the chosen folder" \
    [ "$(reg_value "$uninstall_key" InstallLocation)" = "$other_win" ]
check "the earlier folder's user files are untouched" \
    [ "$(cat "$inst/settings.json" "$inst/history.json")" = "$kept" ]
"$wine" "$installer" /S "${d_option[@]}"
check "a reinstall without /AUTOSTART keeps the start with Windows" \
    [ "$(reg_value "$run_key" Ondel)" = "\"$other_win\\ondel.exe\"" ]

echo "== the Run value starts Ondel at sign-in"
"$wineserver" -k
"$wineserver" -w
# wineboot without --init is wine's sign-in: it starts the HKCU Run entries as Windows does. (A new
# session on its own runs only the --init part, which skips them.)
"$wine" wineboot >/dev/null 2>&1
check "the installed ondel.exe started from the Run value shows its login window" \
    wait_started_from "$other_win\\ondel.exe" "$login_title"
# It is ended by its id in this session: a new session would start it again before the uninstaller.
while read -r window pid; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
done < <(ondel_windows "$login_title")

echo "== silent uninstall of a folder without user files"
"$wine" "$other/Uninstall.exe" /S
wait_prefix_idle
check "the install folder is gone" lacks test -e "$other"
check "Run value removed" [ -z "$(reg_value "$run_key" Ondel)" ]
check "uninstall key removed" lacks reg_has_key "$uninstall_key"
check "Start-menu shortcut removed" lacks test -e "$start_menu/Ondel.lnk"
check "the service's data folder is still there" test -s "$data/accounts.sqlite3"

if [ "$failures" -ne 0 ]; then
    echo "test_installer: $failures check(s) failed"
    exit 1
fi
echo "test_installer: all checks passed"
