#include "voice_typing_app.h"

#include "app_paths.h"
#include "audio_recorder.h"
#include "bridge.h"
#include "chord_setup.h"
#include "errors.h"
#include "history_manager.h"
#include "history_window.h"
#include "hotkey_chord.h"
#include "input_controller.h"
#include "kept_recordings.h"
#include "local_service.h"
#include "platform/desktop_input.h"
#include "platform/desktop_kind.h"
#include "platform/desktop_shell.h"
#include "platform/hotkey_hook.h"
#include "tray_icons.h"
#include "tray_notifier.h"
#include "ui_locale.h"
#include "ui_popup.h"
#include "ui_scaling.h"
#include "ui_settings.h"
#include "worker_host.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <functional>

namespace {

const int PLAN_REFRESH_MS = 30 * 60 * 1000;
const int LOGIN_CHECK_DELAY_MS = 500;
const std::chrono::milliseconds FOCUS_RESTORE_TIMEOUT{500};

} // namespace

std::unique_ptr<QApplication> make_program_application(int& argc, char** argv) {
    ui_scaling::enable_high_dpi();
    prepare_overlay_windows();
    auto app = std::make_unique<QApplication>(argc, argv);
    finish_overlay_setup();
    app_paths::init_from_executable_dir(QCoreApplication::applicationDirPath());
    ui_locale::install_qt_translation(*app);
    return app;
}

VoiceTypingApp::VoiceTypingApp(int& argc, char** argv, AppServices services, ServiceStart service_start)
    : hotkeys_(services.hotkeys ? *services.hotkeys : platform_hotkey_hook()),
      desktop_(services.desktop ? *services.desktop : platform_desktop_input()) {
    // Tests construct the controller inside their own application object.
    if (!QApplication::instance())
        owned_app_ = make_program_application(argc, argv);
    app = qobject_cast<QApplication*>(QApplication::instance());
    app->setQuitOnLastWindowClosed(false);
    context_ = std::make_unique<QObject>();
    workers_ = std::make_unique<WorkerHost>(context_.get());

    ICON_IDLE = make_icon(QStringLiteral("#1e40af"), QStringLiteral("V"));
    ICON_REC = make_icon(QStringLiteral("#dc2626"), QStringLiteral("R"));
    ICON_OK = make_icon(QStringLiteral("#16a34a"), QStringLiteral("V"));
    ICON_BUSY = make_icon(QStringLiteral("#d97706"), QStringLiteral("\u2026"));

    cfg = config::load();
    history = std::make_unique<HistoryManager>(
        static_cast<int>(qBound<qint64>(1, config::get_int(cfg, "max_history"), 100000)));
    bridge = std::make_unique<Bridge>();
    recorder = std::make_unique<AudioRecorder>();
    QObject* context = context_.get();
    // Called on the capture thread; the recorder ends before the context in the destructor.
    recorder->set_limit_handler([this, context] {
        QMetaObject::invokeMethod(
            context, [this] { _on_recording_limit(); }, Qt::QueuedConnection);
    });
    recorder->set_level_handler([this, context](float rms_db, float /*peak_db*/) {
        QMetaObject::invokeMethod(
            context, [this, rms_db] { _on_input_level(rms_db); }, Qt::QueuedConnection);
    });
    is_recording = false;
    popup = nullptr;
    record_clock_ = new QTimer(context_.get());
    QObject::connect(record_clock_, &QTimer::timeout, context_.get(), [this] { _on_record_tick(); });
    kept_ = std::make_unique<KeptRecordings>(app_paths::kept_recordings_dir());

    _setup_tray();
    hotkeys_.set_late_failure_handler(
        [this](const LateChordFailure& failure) { _on_late_hotkey_failure(failure); });
    _setup_hotkeys();
    _connect_signals();
    // After a paste the user's own clipboard text is served by this process; a clipboard manager
    // keeps it once the process is gone, whichever way the loop ends.
    QObject::connect(app, &QCoreApplication::aboutToQuit, context_.get(),
                     [this] { desktop_.hand_over_clipboard(std::chrono::seconds(2)); });

    _setup_local_service(service_start);
    QTimer::singleShot(LOGIN_CHECK_DELAY_MS, context_.get(), [this] { _check_login_once_served(); });
    _plan_timer = new QTimer(context_.get());
    QObject::connect(_plan_timer, &QTimer::timeout, context_.get(), [this] { _refresh_plan_bg(); });
    _plan_timer->start(PLAN_REFRESH_MS);
    login_retry_ = new QTimer(context_.get());
    login_retry_->setSingleShot(true);
    QObject::connect(login_retry_, &QTimer::timeout, context_.get(), [this] { _retry_login_if_offline(); });
}

VoiceTypingApp::~VoiceTypingApp() {
    // No hotkey callback may queue work to a controller that is going away.
    hotkeys_.unhook_all();
    hotkeys_.set_late_failure_handler(nullptr);
    workers_.reset();
    // The service started here ends with the program.
    local_service_.reset();
    recorder.reset();
    if (tray)
        tray->hide();
    delete menu_;
    delete popup;
    delete history_window_;
    context_.reset();
}

int VoiceTypingApp::run() {
    return app->exec();
}

void VoiceTypingApp::_setup_tray() {
    notifier = std::make_unique<TrayNotifier>();
    _update_tray_menu();
    when_tray_host_ready(context_.get(), [this] { _show_tray(); });
    if (!tray)
        _tell_no_tray();
}

void VoiceTypingApp::_show_tray() {
    tray = new QSystemTrayIcon(ICON_IDLE, context_.get());
    notifier->set_tray(tray);
    // Menu, tooltip and icon as they are now: the icon may come long after the start.
    tray->setContextMenu(menu_);
    _show_tooltip();
    _show_icon();
    // Qt docks the icon by itself once an X11 tray appears, so showing it without one is harmless.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        _tell_no_tray();
    tray->show();
}

void VoiceTypingApp::_tell_no_tray() {
    std::fputs("Ondel: 시스템 트레이를 찾을 수 없습니다. 트레이가 나타나면 아이콘이 표시됩니다.\n", stderr);
}

void VoiceTypingApp::_show_tooltip() {
    if (tray)
        tray->setToolTip(tooltip_text());
}

QString VoiceTypingApp::_plan_name() const {
    return config::get_string(cfg, "plan_name");
}

QString VoiceTypingApp::account_line() const {
    QString line = QStringLiteral("👤 %1  [%2]").arg(config::get_string(cfg, "user_name"), _plan_name());
    const std::optional<qint64> limit = config::get_optional_int(cfg, "monthly_limit");
    if (limit && *limit != 0) {
        const qint64 left = qMax<qint64>(0, *limit - config::get_int(cfg, "used_count"));
        // Worded so that it cannot be read as the count used, which the settings dialog shows.
        line += QStringLiteral("  남은 횟수: %1회 (%2회 중)").arg(left).arg(*limit);
    }
    return line;
}

QString VoiceTypingApp::tooltip_text() const {
    QString tip = QStringLiteral("Ondel 음성 입력기");
    const QString user_name = config::get_string(cfg, "user_name");
    if (service_offline_)
        tip += QStringLiteral("\n📴 오프라인: 음성 인식 서버에 연결할 수 없습니다");
    else if (!user_name.isEmpty())
        tip += QStringLiteral("\n%1 \u00B7 %2").arg(user_name, _plan_name());
    if (pending_transcriptions_ > 0)
        tip += pending_transcriptions_ == 1
                   ? QStringLiteral("\n⏳ 음성 인식 중...")
                   : QStringLiteral("\n⏳ 음성 인식 중... (%1건)").arg(pending_transcriptions_);
    return tip;
}

void VoiceTypingApp::_update_tray_menu() {
    auto* menu = new QMenu();
    const bool logged_in = !config::get_string(cfg, "user_name").isEmpty();
    auto add = [menu, this](const QString& text, std::function<void()> handler) {
        QAction* action = menu->addAction(text);
        if (handler)
            QObject::connect(action, &QAction::triggered, context_.get(), [handler] { handler(); });
        else
            action->setEnabled(false);
        return action;
    };

    if (service_offline_) {
        // The stored plan and quota may be out of date; opening the menu asks the service again.
        add(QStringLiteral("📴 음성 인식 서버에 연결할 수 없습니다"), nullptr);
    } else if (logged_in) {
        // A menu reads "&" as the mark of a shortcut letter: names like "R&D" must show it as written.
        add(QString(account_line()).replace(QLatin1Char('&'), QLatin1String("&&")), nullptr);
    } else
        add(QStringLiteral("🔑 로그인 필요"), [this] { _show_login(); });
    menu->addSeparator();
    add(QStringLiteral("🎤  새로 입력  (%1)").arg(hotkey::label_of(config::get_string(cfg, "hotkey_new"))),
        [this] { _start(false); });
    add(QStringLiteral("➕  이어쓰기  (%1)").arg(hotkey::label_of(config::get_string(cfg, "hotkey_append"))),
        [this] { _start(true); });
    menu->addSeparator();
    add(QStringLiteral("📜  히스토리"), [this] { _show_history(); });
    add(QStringLiteral("\u21A9\uFE0F  마지막 입력 취소"), [this] { _undo_last(); });
    menu->addSeparator();
    if (logged_in && !service_offline_)
        add(QStringLiteral("💎  요금제 관리"), [this] { _open_pricing(); });
    add(QStringLiteral("\u2699\uFE0F  설정"), [this] { _show_settings(); });
    menu->addSeparator();
    add(QStringLiteral("🚪  종료"), [this] { _quit(); });

    // Opening the menu is a use like any other: a service that is back needs no wait for the timer.
    QObject::connect(menu, &QMenu::aboutToShow, context_.get(), [this] { _retry_login_if_offline(); });
    if (tray)
        tray->setContextMenu(menu);
    // A menu open on screen right now stays until it closes; deleting it under the user's pointer
    // would end the choice they are making.
    if (QMenu* old = menu_) {
        if (old->isVisible())
            QObject::connect(old, &QMenu::aboutToHide, old, &QObject::deleteLater, Qt::QueuedConnection);
        else
            old->deleteLater();
    }
    menu_ = menu;
    _show_tooltip();
}

void VoiceTypingApp::_connect_signals() {
    QObject::connect(bridge.get(), &Bridge::show_popup, context_.get(),
                     [this](bool append_mode) { _on_show_popup(append_mode); });
    QObject::connect(bridge.get(), &Bridge::update_text, context_.get(),
                     [this](const QString& text, const QString& status, bool append_mode) {
                         _on_update_text(text, status, append_mode);
                     });
    QObject::connect(bridge.get(), &Bridge::show_error, context_.get(),
                     [this](const QString& msg) { _on_show_error(msg); });
    QObject::connect(bridge.get(), &Bridge::set_tray_icon, context_.get(),
                     [this](const QString& state) { _on_set_icon(state); });
    QObject::connect(bridge.get(), &Bridge::refresh_menu, context_.get(), [this] { _update_tray_menu(); });
}

void VoiceTypingApp::_on_set_icon(const QString& state) {
    icon_state_ = state;
    _show_icon();
}

void VoiceTypingApp::_show_icon() {
    if (!tray)
        return;
    if (icon_state_ == QLatin1String("rec"))
        tray->setIcon(ICON_REC);
    else if (icon_state_ == QLatin1String("ok"))
        tray->setIcon(ICON_OK);
    else if (pending_transcriptions_ > 0)
        tray->setIcon(ICON_BUSY);
    else
        tray->setIcon(ICON_IDLE);
}

void VoiceTypingApp::notify(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon kind,
                            int display_ms) {
    notifier->show(title, text, kind, display_ms);
}

void VoiceTypingApp::_quit() {
    hotkeys_.unhook_all();
    if (tray)
        tray->hide();
    app->quit();
}

void VoiceTypingApp::_on_instance_command(InstanceCommand command) {
    switch (command) {
    case InstanceCommand::Show:
        // Started again (an autostart and a start by hand): the one program that runs says so.
        notify(QStringLiteral("Ondel"), QStringLiteral("Ondel이 이미 실행 중입니다."),
               QSystemTrayIcon::Information, 3000);
        return;
    case InstanceCommand::Quit:
        _quit();
        return;
    case InstanceCommand::Dictate:
        _start(false);
        return;
    case InstanceCommand::DictateAppend:
        _start(true);
        return;
    }
}

void VoiceTypingApp::_setup_local_service(const ServiceStart& start) {
    if (!start.enabled)
        return;
    models_ = start.models.empty() ? models::catalog() : start.models;
    LocalService::Setup setup;
    setup.program = start.program.isEmpty()
                        ? local_service::find_program(QCoreApplication::applicationDirPath())
                        : start.program;
    setup.data_dir = app_paths::service_data_dir();
    local_service_ = std::make_unique<LocalService>(std::move(setup));
    QObject::connect(local_service_.get(), &LocalService::failed, context_.get(),
                     [this](const QString& text) {
                         notify(QStringLiteral("음성 인식 서버"), text, QSystemTrayIcon::Critical, 5000);
                     });
    QObject::connect(local_service_.get(), &LocalService::settled, context_.get(), [this] {
        if (!login_check_waiting_)
            return;
        login_check_waiting_ = false;
        // From the event loop itself: the login dialog runs a loop of its own, not one inside the
        // service's signal.
        QTimer::singleShot(0, context_.get(), [this] { _check_login(); });
    });
    _use_local_service();
}

void VoiceTypingApp::_use_local_service() {
    if (local_service_)
        local_service_->ensure(config::get_string(cfg, "server_url"));
}

void VoiceTypingApp::_check_login_once_served() {
    if (local_service_ && local_service_->is_settling()) {
        login_check_waiting_ = true;
        return;
    }
    _check_login();
}

void VoiceTypingApp::_setup_hotkeys() {
    // The hook calls back on its own thread: the callbacks only queue the start to the GUI thread.
    QObject* context = context_.get();
    auto start_request = [this, context](bool append_mode) {
        return [this, context, append_mode] {
            QMetaObject::invokeMethod(
                context, [this, append_mode] { _start(append_mode); }, Qt::QueuedConnection);
        };
    };
    hotkeys_.unhook_all();
    // Each chord on its own: one that another program holds leaves the other working.
    for (const auto& [key, append_mode] :
         {std::pair<const char*, bool>{"hotkey_new", false}, {"hotkey_append", true}}) {
        try {
            hotkeys_.register_chord(config::get_string(cfg, key), start_request(append_mode));
        } catch (const std::exception& e) {
            std::fprintf(stdout, "단축키 등록 실패: %s\n", e.what());
            std::fflush(stdout);
        }
    }
}

void VoiceTypingApp::_on_late_hotkey_failure(const LateChordFailure& failure) {
    std::fprintf(stdout, "단축키 등록 실패: %s\n", failure.message.toUtf8().constData());
    std::fflush(stdout);
    if (failure.unsupported) {
        // Every chord fails alike on such a desktop, at each registration: one notice is enough.
        if (told_chords_unsupported_)
            return;
        told_chords_unsupported_ = true;
        notify(QStringLiteral("단축키"), chord_setup::unsupported_notice(current_desktop_kind()),
               QSystemTrayIcon::Warning, 15000);
        return;
    }
    notify(QStringLiteral("단축키"), failure.message, QSystemTrayIcon::Warning, 8000);
}

void VoiceTypingApp::_show_history() {
    _remember_history_target();
    if (!history_window_) {
        history_window_ = new HistoryWindow(*history);
        QObject::connect(history_window_, &HistoryWindow::paste_requested, context_.get(),
                         [this](const QString& text) { _paste_from_history(text); });
        // The user went to another window, maybe to put the cursor where the next paste belongs. Asked
        // from the event loop: the desktop hands the focus over after telling this window.
        QObject::connect(history_window_, &HistoryWindow::deactivated, context_.get(), [this] {
            QTimer::singleShot(0, context_.get(), [this] { _remember_history_target(); });
        });
        QObject::connect(history_window_, &HistoryWindow::resend_requested, context_.get(),
                         [this](const QString& id) {
                             // Its text goes where a text pasted again from this window would go.
                             if (history_target_)
                                 target_window_ = history_target_;
                             resend_kept_recording(id);
                         });
        QObject::connect(history_window_, &HistoryWindow::remove_kept_requested, context_.get(),
                         [this](const QString& id) {
                             kept_->remove(id);
                             _history_changed();
                         });
    }
    _history_changed();
    // A closed window opens as new; one still open is only brought to the front, as the user left it.
    if (!history_window_->isVisible())
        history_window_->start_over();
    history_window_->show();
    history_window_->raise();
    history_window_->activateWindow();
}

void VoiceTypingApp::_remember_history_target() {
    const quint64 focused = desktop_.focused_window();
    if (focused && !_is_own_window(focused))
        history_target_ = focused;
}

void VoiceTypingApp::_paste_from_history(const QString& text) {
    // Pasting into whatever happens to hold the focus could put the text anywhere: without the user's
    // window the text waits on the clipboard for their own Ctrl+V.
    if (!history_target_ || !desktop_.restore_focus(history_target_, FOCUS_RESTORE_TIMEOUT)) {
        QGuiApplication::clipboard()->setText(text);
        notify(QStringLiteral("붙여넣기 실패"),
               QStringLiteral("붙여넣을 창을 찾을 수 없습니다. 텍스트를 클립보드에 복사했으니 Ctrl+V로 "
                              "직접 붙여넣어 주세요."),
               QSystemTrayIcon::Warning, 4000);
        return;
    }
    try {
        input_controller::type_at_cursor(text, desktop_);
    } catch (const UserError& e) {
        notify(QStringLiteral("붙여넣기 실패"), user_message(e), QSystemTrayIcon::Critical, 5000);
    }
}

void VoiceTypingApp::_history_changed() {
    if (!history_window_)
        return;
    history_window_->reload(kept_->entries());
}

void VoiceTypingApp::_undo_last() {
    std::optional<QString> removed;
    try {
        removed = history->undo_last();
    } catch (const UserError& e) {
        // The record is gone from memory all the same; the file could not follow.
        notify(QStringLiteral("히스토리 저장 실패"), user_message(e), QSystemTrayIcon::Critical, 3000);
        _history_changed();
        return;
    }
    _history_changed();
    const HistoryNotice notice = undo_notification_text(removed);
    notify(notice.title, notice.text, QSystemTrayIcon::Information, notice.timeout_ms);
}

void VoiceTypingApp::_show_settings() {
    _use_local_service();
    const QString server_url_before = config::get_string(cfg, "server_url");
    const QString token_before = config::get_string(cfg, "token");
    SettingsDialog dialog(nullptr, &cfg);
    const bool accepted = dialog.exec() == QDialog::Accepted;
    // A session logged out of (or replaced by another login) in the dialog ends at the service too.
    if (!token_before.isEmpty() && config::get_string(cfg, "token") != token_before)
        _end_session_bg(server_url_before, token_before);
    if (!accepted) {
        // Login and logout in the dialog take effect at once, whichever button closes it.
        _update_tray_menu();
        return;
    }
    cfg = config::load();
    _setup_hotkeys();
    _update_tray_menu();
    _use_local_service();
    _offer_model_for_settings();
    if (!config::get_string(cfg, "token").isEmpty())
        _refresh_plan_bg();
}
