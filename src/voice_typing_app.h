#pragma once

#include "config.h"
#include "json_util.h"
#include "single_instance.h"

#include <QIcon>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <memory>

class QApplication;
class QMenu;
class QObject;
class QTimer;
class AudioRecorder;
class Bridge;
class ConfirmPopup;
class DesktopInput;
class HistoryManager;
class HotkeyHook;
class LocalService;
class TrayNotifier;
class WorkerHost;

// The operating-system services the controller uses; null picks the platform's own.
struct AppServices {
    HotkeyHook* hotkeys = nullptr;
    DesktopInput* desktop = nullptr;
};

// Whether the controller starts the speech service itself when `server_url` names this machine and
// nothing answers there. The program does; tests that bring a service (or a stand-in) of their own don't.
struct ServiceStart {
    bool enabled = false;
    QString program; // the service program; "" looks for the bundled one
};

// The program's application object, with what the program reads from beside its executable (its
// folder for the settings, Qt's Korean texts). The controller makes one itself when none exists yet.
std::unique_ptr<QApplication> make_program_application(int& argc, char** argv);

// The controller: tray icon and menu, dictation flow, global hotkeys and account state.
// One instance per process, created by main().
class VoiceTypingApp {
public:
    VoiceTypingApp(int& argc, char** argv, AppServices services = AppServices(),
                   ServiceStart service_start = ServiceStart());
    ~VoiceTypingApp();
    VoiceTypingApp(const VoiceTypingApp&) = delete;
    VoiceTypingApp& operator=(const VoiceTypingApp&) = delete;

    // Turns the event loop until quit; returns its exit code.
    int run();

    // The commands of the tray menu and the chords.
    void _start(bool append_mode = false);
    void _show_history();
    void _undo_last();
    void _show_login();
    void _open_pricing();
    void _show_settings();
    void _quit();
    // What another start of the program asks for (SingleInstance).
    void _on_instance_command(InstanceCommand command);

private:
    // The tests read the state through a probe of their own instead of a public surface.
    friend class AppProbe;

    // Shell and tray.
    void _setup_tray();
    void _update_tray_menu();
    void _connect_signals();
    void _on_set_icon(const QString& state);
    void notify(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon kind, int display_ms);
    QString tooltip_text() const;
    QString account_line() const;
    void _show_icon();

    // Dictation flow.
    void _on_show_popup(bool append_mode);
    void _on_confirm(const QString& text);
    void _on_cancel();
    void _stop_and_transcribe();
    void _on_transcribed(const Json& result, bool append_mode);
    void _on_update_text(const QString& text, const QString& status, bool append_mode);
    void _on_show_error(const QString& msg);
    // In append mode the text continues the text pasted last, joined as the script needs.
    void _do_input(const QString& text, bool append_mode);
    void _remember_target_window();
    void _on_recording_limit();
    void _transcription_ended();

    // Global hotkeys.
    void _setup_hotkeys();

    // The speech service on this machine.
    void _setup_local_service(const ServiceStart& start);
    void _use_local_service();
    void _check_login_once_served();

    // Account state.
    void _check_login();
    void _show_login_startup();
    void _save_login(const QString& token, const Json& user);
    void _apply_user_info(const Json& info);
    void _on_user_info(const Json& info, bool greet);
    void _on_login_check_failed();
    void _on_service_unreachable();
    void _end_offline();
    void _retry_login_if_offline();
    void _refresh_plan_bg();
    // Ends a session the user left at the service, best effort: the local logout never waits for it.
    void _end_session_bg(const QString& server_url, const QString& token);
    // With `login_check`, a 401 ends the stored login and any other failure shows the service offline.
    void _fetch_user_info_bg(bool greet, bool login_check);
    QString _plan_name() const;
    void _save_settings_or_report();

    std::unique_ptr<QApplication> owned_app_;
    // Parent of the tray, timers and connections: the controller itself is no QObject.
    std::unique_ptr<QObject> context_;

    QApplication* app = nullptr;
    config::Settings cfg;
    std::unique_ptr<HistoryManager> history;
    std::unique_ptr<Bridge> bridge;
    std::unique_ptr<AudioRecorder> recorder;
    bool is_recording = false;
    QPointer<ConfirmPopup> popup;
    bool _append_mode = false;
    // What the last paste of this session put at the cursor: the dictation an append continues. The
    // program cannot see what the user typed since; it takes the cursor to stand right after that text.
    QString last_pasted_;
    QSystemTrayIcon* tray = nullptr;
    std::unique_ptr<TrayNotifier> notifier;
    QTimer* _plan_timer = nullptr;
    // The stored login could not be checked because the service did not answer; the check is repeated by
    // login_retry_ (single shot) after login_retry_ms_, doubling up to a cap, and on the next use.
    bool service_offline_ = false;
    bool login_check_running_ = false;
    QTimer* login_retry_ = nullptr;
    // A service restarting or a network still coming up answers within seconds.
    static constexpr int LOGIN_RETRY_FIRST_MS = 5 * 1000;
    int login_retry_ms_ = LOGIN_RETRY_FIRST_MS;

    QIcon ICON_IDLE;
    QIcon ICON_REC;
    QIcon ICON_OK;
    // Shown while a transcription is pending and nothing is being recorded.
    QIcon ICON_BUSY;

    HotkeyHook& hotkeys_;
    DesktopInput& desktop_;
    std::unique_ptr<WorkerHost> workers_;
    // Null when the controller starts no service.
    std::unique_ptr<LocalService> local_service_;
    // The start-up login check waits for the service being started.
    bool login_check_waiting_ = false;
    QPointer<QMenu> menu_;
    // The window the user was typing in when the current dictation started; pastes go back there.
    quint64 target_window_ = 0;
    // Transcriptions sent and not answered yet; the tray shows them while nothing else is going on.
    int pending_transcriptions_ = 0;
    // The state last asked for through set_tray_icon: "idle", "rec" or "ok".
    QString icon_state_ = QStringLiteral("idle");
};
