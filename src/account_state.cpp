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

namespace {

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

void VoiceTypingApp::_fetch_user_info_bg(bool greet, bool clear_token_on_failure) {
    const QString server_url = config::get_string(cfg, "server_url");
    const QString token = config::get_string(cfg, "token");
    workers_->start([=](const WorkerHost::HandOver& hand_over) {
        try {
            Json info = stt_client::fetch_user_info(server_url, token);
            hand_over.queue([this, info = std::move(info), greet] { _on_user_info(info, greet); });
        } catch (const std::exception&) {
            if (clear_token_on_failure)
                hand_over.queue([this] { _on_login_check_failed(); });
        }
    });
}

void VoiceTypingApp::_check_login() {
    if (config::get_string(cfg, "token").isEmpty()) {
        _show_login_startup();
        return;
    }
    _fetch_user_info_bg(/*greet=*/true, /*clear_token_on_failure=*/true);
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
    _save_settings_or_report();
}

void VoiceTypingApp::_on_login_check_failed() {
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
    _fetch_user_info_bg(/*greet=*/false, /*clear_token_on_failure=*/false);
    notify(QStringLiteral("로그인 성공"),
           QStringLiteral("%1님, 환영합니다!").arg(string_or_empty(user, "name")),
           QSystemTrayIcon::Information, 2500);
}

void VoiceTypingApp::_refresh_plan_bg() {
    if (config::get_string(cfg, "token").isEmpty())
        return;
    _fetch_user_info_bg(/*greet=*/false, /*clear_token_on_failure=*/false);
}

void VoiceTypingApp::_open_pricing() {
    url_opener::open(stt_client::pricing_url(config::get_string(cfg, "server_url")));
}
