#pragma once

#include "config.h"
#include "json_util.h"
#include "model_catalog.h"
#include "single_instance.h"

#include <QIcon>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <optional>

class QApplication;
class QMenu;
class QObject;
class QTimer;
class AudioRecorder;
class Bridge;
class ConfirmPopup;
class DesktopInput;
class HistoryManager;
class HistoryWindow;
class HotkeyHook;
struct LateChordFailure;
class KeptRecordings;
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
    // The models offered when the service lacks one; empty offers the published ones.
    std::vector<models::Model> models = {};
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
    // Sends a recording kept after a failed transcription again (the history window asks for it). On
    // success its text is delivered like a dictation's and the kept recording removed; on failure it
    // stays kept and the user is told why.
    void resend_kept_recording(const QString& id);

private:
    // The tests read the state through a probe of their own instead of a public surface.
    friend class AppProbe;

    // Shell and tray.
    void _setup_tray();
    // Makes the tray icon, once the desktop can show it.
    void _show_tray();
    void _tell_no_tray();
    void _show_tooltip();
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
    // Whether `window` is one of the program's own windows.
    bool _is_own_window(quint64 window) const;
    void _on_recording_limit();
    void _on_input_level(float rms_db);
    void _on_record_tick();
    void _stop_record_clock();
    // The longest recording the signed-in plan lets the service transcribe, in seconds.
    int _recording_limit_sec() const;
    // Sends `wav` on a worker; `kept_id` names the kept recording it comes from ("" for a new one).
    void _transcribe_bg(const QByteArray& wav, const QString& kept_id);
    void _on_not_transcribed(const QByteArray& wav, const QString& msg);
    void _transcription_ended();

    // The history window.
    void _paste_from_history(const QString& text);
    void _remember_history_target();
    // The window shows the history as it is now, when it exists.
    void _history_changed();

    // Global hotkeys.
    void _setup_hotkeys();
    // A chord the desktop turned down after its registration (Wayland): the console line, and a
    // notification, since no other sign would reach the user there.
    void _on_late_hotkey_failure(const LateChordFailure& failure);

    // The speech service on this machine.
    void _setup_local_service(const ServiceStart& start);
    void _use_local_service();
    void _check_login_once_served();

    // Speech models for the service started here.
    // Whether a recording asked with `engine` and `language` may be refused for want of a model that
    // the program can fetch: it needs whisper and the service is the one started here.
    bool _may_offer_model(const QString& engine, const QString& language) const;
    // Offers the model download with `reason`; after an install the service starts again with the model
    // and `once_ready` runs when it serves. False when nothing was installed (or a dialog is open already).
    bool _offer_model(const QString& reason, std::function<void()> once_ready);
    // After the settings changed: a language that needs a model the service lacks offers the download.
    void _offer_model_for_settings();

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
    // Ticks while a recording runs, for the popup's time line.
    QTimer* record_clock_ = nullptr;
    int record_limit_sec_ = 0;
    // What the service's user record said about the plan's longest recording, with the plan it is for.
    std::optional<std::pair<QString, int>> plan_max_audio_sec_;
    std::unique_ptr<KeptRecordings> kept_;
    // Kept recordings being sent again; a second request for one of them waits for the first.
    QSet<QString> resending_;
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
    // The user has been told once in this run that this desktop registers no chords for programs.
    bool told_chords_unsupported_ = false;
    DesktopInput& desktop_;
    std::unique_ptr<WorkerHost> workers_;
    // Null when the controller starts no service.
    std::unique_ptr<LocalService> local_service_;
    std::vector<models::Model> models_;
    // The start-up login check waits for the service being started.
    bool login_check_waiting_ = false;
    bool model_dialog_open_ = false;
    QPointer<QMenu> menu_;
    // The window the user was typing in when the current dictation started; pastes go back there.
    quint64 target_window_ = 0;
    // Made at its first opening and kept (hidden when closed), so a second opening raises the same one.
    QPointer<HistoryWindow> history_window_;
    // The window the user was typing in before the history window: a text pasted again goes there.
    quint64 history_target_ = 0;
    // Transcriptions sent and not answered yet; the tray shows them while nothing else is going on.
    int pending_transcriptions_ = 0;
    // The state last asked for through set_tray_icon: "idle", "rec" or "ok".
    QString icon_state_ = QStringLiteral("idle");
};
