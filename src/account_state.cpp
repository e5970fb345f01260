// The account state of the controller: the start-up check of the stored login, storing a new login,
// the background refresh of the plan, and the pricing page.
#include "bridge.h"
#include "errors.h"
#include "hotkey_chord.h"
#include "login_dialog.h"
#include "stt_client.h"
#include "url_opener.h"
#include "voice_typing_app.h"
#include "worker_host.h"

#include <QTimer>

namespace {

// A service that stays away is asked only every few minutes.
const int LOGIN_RETRY_MAX_MS = 5 * 60 * 1000;

QString string_or_empty(const Json& object, const char* key) {
    return json_util::string_field(object, key).value_or(QString());
}

} // namespace

void VoiceTypingApp::_save_settings_or_report() {
    try {
        config::save(cfg);
    } catch (const UserError& e) {
        notify(QStringLiteral("설정 저장 실패"), user_message(e), QSystemTrayIcon::Critical, 3000);
    }
}

void VoiceTypingApp::_fetch_user_info_bg(bool greet, bool login_check) {
    const QString server_url = config::get_string(cfg, "server_url");
    const QString token = config::get_string(cfg, "token");
    if (login_check)
        login_check_running_ = true;
    workers_->start([=](const WorkerHost::HandOver& hand_over) {
        try {
            Json info = stt_client::fetch_user_info(server_url, token);
            hand_over.queue([this, info = std::move(info), greet, login_check, token] {
                if (login_check)
                    login_check_running_ = false;
                // A login made or ended while the answer was on its way is not this answer's to change.
                if (config::get_string(cfg, "token") != token)
                    return;
                _end_offline();
                _on_user_info(info, greet);
            });
        } catch (const stt_client::LoginRejected&) {
            if (login_check)
                hand_over.queue([this, token] {
                    login_check_running_ = false;
                    if (config::get_string(cfg, "token") == token)
                        _on_login_check_failed();
                });
        } catch (const std::exception&) {
            if (login_check)
                hand_over.queue([this, token] {
                    login_check_running_ = false;
                    if (config::get_string(cfg, "token") == token)
                        _on_service_unreachable();
                });
        }
    });
}

void VoiceTypingApp::_end_session_bg(const QString& server_url, const QString& token) {
    workers_->start([=](const WorkerHost::HandOver&) {
        try {
            stt_client::logout(server_url, token);
        } catch (const std::exception&) {
            // The token is gone here already; at the service it ends when it expires.
        }
    });
}

void VoiceTypingApp::_check_login() {
    if (config::get_string(cfg, "token").isEmpty()) {
        _show_login_startup();
        return;
    }
    _fetch_user_info_bg(/*greet=*/true, /*login_check=*/true);
}

void VoiceTypingApp::_on_service_unreachable() {
    // The token says nothing about an unanswered request: it stays, and the check is repeated with
    // growing pauses so that a service still starting (or a network still coming up) is not hammered.
    const bool was_offline = service_offline_;
    service_offline_ = true;
    login_retry_->start(login_retry_ms_);
    login_retry_ms_ = qMin(login_retry_ms_ * 2, LOGIN_RETRY_MAX_MS);
    if (!was_offline)
        _update_tray_menu();
}

void VoiceTypingApp::_end_offline() {
    login_retry_->stop();
    login_retry_ms_ = LOGIN_RETRY_FIRST_MS;
    if (!service_offline_)
        return;
    service_offline_ = false;
    _update_tray_menu();
}

void VoiceTypingApp::_retry_login_if_offline() {
    if (!service_offline_ || login_check_running_)
        return;
    // Logged out in the settings meanwhile: there is no login left to confirm.
    if (config::get_string(cfg, "token").isEmpty()) {
        _end_offline();
        return;
    }
    login_retry_->stop();
    // The program's own service may have ended meanwhile; it is started (and waited for) again.
    _use_local_service();
    _check_login_once_served();
}

void VoiceTypingApp::_on_user_info(const Json& info, bool greet) {
    _apply_user_info(info);
    emit bridge->refresh_menu();
    if (greet && config::get_bool(cfg, "show_notification")) {
        // A record without a name still belongs to a valid login; greet with the address instead.
        QString name = string_or_empty(info, "name");
        if (name.isEmpty())
            name = string_or_empty(info, "email");
        const QString plan_name = json_util::string_field(info, "plan_name").value_or(QStringLiteral("무료"));
        notify(QStringLiteral("Ondel"),
               QStringLiteral("안녕하세요, %1님!\n플랜: %2 | %3 : 새로 입력")
                   .arg(name, plan_name, hotkey::label_of(config::get_string(cfg, "hotkey_new"))),
               QSystemTrayIcon::Information, 3000);
    }
}

void VoiceTypingApp::_apply_user_info(const Json& info) {
    config::store_account(cfg, info);
    // A service that does not tell leaves the plan's usual length (dictation_limits) in force.
    if (info.is_object() && info.contains("max_audio_seconds")) {
        if (const auto value = config::as_integer(info.at("max_audio_seconds")); value && *value > 0)
            plan_max_audio_sec_.emplace(config::get_string(cfg, "plan_code"),
                                        int(qMin<qint64>(*value, 24 * 3600)));
    }
    _save_settings_or_report();
}

void VoiceTypingApp::_on_login_check_failed() {
    _end_offline();
    cfg["token"] = "";
    _save_settings_or_report();
    _show_login_startup();
}

void VoiceTypingApp::_show_login_startup() {
    LoginDialog dialog(nullptr, /*allow_skip=*/true);
    if (dialog.exec() == QDialog::Accepted && !dialog.result_token.isEmpty()) {
        _save_login(dialog.result_token, dialog.result_user);
        return;
    }
    if (config::get_bool(cfg, "show_notification"))
        notify(QStringLiteral("Ondel \u2014 로그인 필요"),
               QStringLiteral("로그인 없이 실행 중입니다.\n트레이 메뉴 > 설정에서 로그인하세요."),
               QSystemTrayIcon::Warning, 3000);
}

void VoiceTypingApp::_show_login() {
    _use_local_service();
    LoginDialog dialog(nullptr, /*allow_skip=*/false);
    if (dialog.exec() == QDialog::Accepted && !dialog.result_token.isEmpty())
        _save_login(dialog.result_token, dialog.result_user);
}

void VoiceTypingApp::_save_login(const QString& token, const Json& user) {
    config::store_login(cfg, token, user);
    _save_settings_or_report();
    _fetch_user_info_bg(/*greet=*/false, /*login_check=*/false);
    notify(QStringLiteral("로그인 성공"),
           QStringLiteral("%1님, 환영합니다!").arg(string_or_empty(user, "name")),
           QSystemTrayIcon::Information, 2500);
}

void VoiceTypingApp::_refresh_plan_bg() {
    if (config::get_string(cfg, "token").isEmpty())
        return;
    // Until the service has answered once, the start-up check is still owed (with its greeting).
    if (service_offline_) {
        _retry_login_if_offline();
        return;
    }
    _fetch_user_info_bg(/*greet=*/false, /*login_check=*/false);
}

void VoiceTypingApp::_open_pricing() {
    url_opener::open(stt_client::pricing_url(config::get_string(cfg, "server_url")));
}
