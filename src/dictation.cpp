// The dictation flow of the controller: start, popup, recording, transcription, delivery.
#include "audio_recorder.h"
#include "bridge.h"
#include "dictation_limits.h"
#include "errors.h"
#include "history_manager.h"
#include "input_controller.h"
#include "kept_recordings.h"
#include "local_service.h"
#include "platform/desktop_input.h"
#include "stt_client.h"
#include "text_util.h"
#include "tray_notifier.h"
#include "ui_popup.h"
#include "voice_typing_app.h"
#include "worker_host.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

namespace {

const QString STATUS_RECORDING = QStringLiteral("⏺ 녹음 중... 말씀하세요");
const QString STATUS_RECORDING_APPEND =
    QStringLiteral("⏺ 녹음 중... 말씀하세요 | ➕ 앞 입력에 이어 붙임");
const QString STATUS_TRANSCRIBING = QStringLiteral("⏳ 서버 인식 중...");
const QString NO_SPEECH_TITLE = QStringLiteral("음성이 들리지 않음");
const QString NO_SPEECH_TEXT =
    QStringLiteral("녹음에서 말소리를 찾지 못해 보내지 않았습니다. 마이크가 켜져 있는지, 올바른 마이크가 "
                   "선택되어 있는지 확인해주세요.");
const int OK_ICON_MS = 800;
const int PREVIEW_LENGTH = 60;
const int FOCUS_RESTORE_MS = 500;
// Often enough that the shown second never lags the captured audio by much.
const int RECORD_CLOCK_MS = 250;

// "1분", "2분 30초", "45초".
QString length_text(int seconds) {
    if (seconds < 60)
        return QStringLiteral("%1초").arg(seconds);
    if (seconds % 60 == 0)
        return QStringLiteral("%1분").arg(seconds / 60);
    return QStringLiteral("%1분 %2초").arg(seconds / 60).arg(seconds % 60);
}

const QString MODEL_FOR_DICTATION =
    QStringLiteral("음성 인식 서버에 Whisper 모델이 없어 방금 녹음한 말을 인식하지 못했습니다. "
                   "모델을 받으면 그 녹음을 바로 다시 인식합니다.");

// A field of the service's reply as shown in a status line: strings as they are, integers in decimal,
// anything else as the service sent it; `fallback` when the reply has no such field.
QString field_text(const Json* value, const QString& fallback) {
    if (!value)
        return fallback;
    if (value->is_string())
        return json_util::to_qstring(value->get<std::string>());
    if (const auto v = config::as_integer(*value))
        return QString::number(*v);
    return json_util::to_qstring(value->dump());
}

const Json* field(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

} // namespace

bool VoiceTypingApp::_is_own_window(quint64 window) const {
    if (!window)
        return false;
    // Hidden ones too: a window that has just hidden itself may hold the focus until the desktop moves it.
    for (const QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->internalWinId() == window)
            return true;
    }
    return false;
}

void VoiceTypingApp::_remember_target_window() {
    const quint64 focused = desktop_.focused_window();
    // While the user edits a review text, the focus may sit in our own popup: keep the earlier target.
    if (!_is_own_window(focused))
        target_window_ = focused;
}

void VoiceTypingApp::_start(bool append_mode) {
    if (config::get_string(cfg, "token").isEmpty()) {
        notify(QStringLiteral("로그인 필요"), QStringLiteral("트레이 메뉴 > 설정에서 로그인해주세요."),
               QSystemTrayIcon::Warning, 2500);
        return;
    }
    if (is_recording)
        return;
    _retry_login_if_offline();
    // A service that ended since its last use starts again while the user speaks.
    _use_local_service();
    _remember_target_window();
    is_recording = true;
    _append_mode = append_mode;
    emit bridge->set_tray_icon(QStringLiteral("rec"));
    emit bridge->show_popup(append_mode);
    record_limit_sec_ = _recording_limit_sec();
    // Whole blocks within the limit: the service refuses a recording even a fraction of a second longer.
    recorder->set_max_blocks(int(qint64(record_limit_sec_) * AudioRecorder::RATE / AudioRecorder::CHUNK));
    try {
        recorder->start();
        _on_record_tick();
        record_clock_->start(RECORD_CLOCK_MS);
    } catch (const UserError& e) {
        // Never leave the flow in Recording with nothing captured: back to idle, the popup tells why.
        is_recording = false;
        emit bridge->set_tray_icon(QStringLiteral("idle"));
        if (popup)
            popup->set_status(QStringLiteral("❌ 오류: %1").arg(user_message(e)));
    }
}

void VoiceTypingApp::_on_show_popup(bool append_mode) {
    if (popup && popup->isVisible()) {
        popup->set_status(STATUS_TRANSCRIBING);
        return;
    }
    if (popup)
        popup->deleteLater();
    popup = new ConfirmPopup(append_mode);
    QObject::connect(popup, &ConfirmPopup::sig_cancel, context_.get(), [this] { _on_cancel(); });
    QObject::connect(popup, &ConfirmPopup::sig_confirm, context_.get(),
                     [this](const QString& text) { _on_confirm(text); });
    popup->set_status(append_mode ? STATUS_RECORDING_APPEND : STATUS_RECORDING);
    popup->place_for_window(desktop_.window_geometry(target_window_));
    popup->show();
}

void VoiceTypingApp::_on_confirm(const QString& text) {
    if (is_recording)
        _stop_and_transcribe();
    else
        _do_input(text, _append_mode);
}

void VoiceTypingApp::_on_cancel() {
    if (is_recording) {
        _stop_record_clock();
        recorder->stop();
        is_recording = false;
    }
    emit bridge->set_tray_icon(QStringLiteral("idle"));
}

void VoiceTypingApp::_stop_and_transcribe() {
    if (!is_recording)
        return;
    _stop_record_clock();
    const QByteArray wav = recorder->stop();
    is_recording = false;
    if (!recorder->heard_speech()) {
        // Nothing but the microphone's own noise: sending it would use one of the month's transcriptions
        // for no text.
        emit bridge->set_tray_icon(QStringLiteral("idle"));
        notify(NO_SPEECH_TITLE, NO_SPEECH_TEXT, QSystemTrayIcon::Warning, 5000);
        return;
    }
    emit bridge->set_tray_icon(QStringLiteral("idle"));
    if (popup)
        popup->set_status(STATUS_TRANSCRIBING);
    _transcribe_bg(wav, QString());
}

void VoiceTypingApp::resend_kept_recording(const QString& id) {
    if (resending_.contains(id))
        return;
    QByteArray wav;
    try {
        wav = kept_->wav(id);
    } catch (const UserError& e) {
        notify(QStringLiteral("오류"), user_message(e), QSystemTrayIcon::Critical, 3000);
        return;
    }
    _use_local_service();
    _remember_target_window();
    resending_.insert(id);
    _transcribe_bg(wav, id);
}

void VoiceTypingApp::_transcribe_bg(const QByteArray& wav, const QString& kept_id) {
    ++pending_transcriptions_;
    _show_tooltip();
    _show_icon();

    const QString server_url = config::get_string(cfg, "server_url");
    const QString engine = config::get_string(cfg, "stt_engine");
    const QString language = config::get_string(cfg, "language");
    const QString refiner = config::get_string(cfg, "refiner");
    // A long recording takes the service long to recognise: the setting alone would give up on it.
    const int timeout = dictation_limits::transcription_timeout_sec(config::get_int(cfg, "timeout_sec"),
                                                                    dictation_limits::wav_seconds(wav));
    const QString token = config::get_string(cfg, "token");
    const bool may_offer_model = _may_offer_model(engine, language);
    const bool append_mode = _append_mode;
    Bridge* hub = bridge.get();
    workers_->start([=](const WorkerHost::HandOver& hand_over) {
        try {
            Json result = stt_client::transcribe(wav, server_url, engine, language, refiner, timeout, token);
            // Ended after the delivery, so the tray goes from busy straight to the paste's own state.
            hand_over.queue([this, result = std::move(result), kept_id, append_mode] {
                _on_transcribed(result, append_mode);
                if (!kept_id.isEmpty()) {
                    resending_.remove(kept_id);
                    kept_->remove(kept_id);
                    _history_changed();
                }
                _transcription_ended();
            });
        } catch (const std::exception& e) {
            const QString msg = QString::fromUtf8(e.what());
            const bool may_succeed_later = dynamic_cast<const stt_client::NotTranscribed*>(&e) != nullptr;
            // The service started here refused for want of a model: the user may fetch one, and the
            // recording is sent again once the service has it.
            const bool lacks_model = may_offer_model && local_service::lacks_whisper(server_url);
            hand_over.queue([this, hub, wav, msg, kept_id, may_succeed_later, lacks_model] {
                _transcription_ended();
                resending_.remove(kept_id);
                if (lacks_model &&
                    _offer_model(MODEL_FOR_DICTATION, [this, wav, kept_id] { _transcribe_bg(wav, kept_id); }))
                    return;
                if (may_succeed_later && kept_id.isEmpty()) {
                    _on_not_transcribed(wav, msg);
                    return;
                }
                // A kept recording stays kept, as it was: the history offers it again.
                emit hub->show_error(msg);
            });
        }
    });
}

void VoiceTypingApp::_on_not_transcribed(const QByteArray& wav, const QString& msg) {
    // The user's speech is not thrown away for a failure that a later try may not meet.
    QString told;
    try {
        kept_->keep(wav, dictation_limits::wav_seconds(wav), msg);
        _history_changed();
        told = QStringLiteral("%1\n녹음은 보관했습니다. 히스토리에서 다시 보낼 수 있습니다.").arg(msg);
    } catch (const UserError& e) {
        told = QStringLiteral("%1\n녹음을 보관하지 못했습니다: %2").arg(msg, user_message(e));
    }
    _on_show_error(told);
}

void VoiceTypingApp::_transcription_ended() {
    pending_transcriptions_ = qMax(0, pending_transcriptions_ - 1);
    _show_tooltip();
    _show_icon();
}

int VoiceTypingApp::_recording_limit_sec() const {
    const QString plan_code = config::get_string(cfg, "plan_code");
    if (plan_max_audio_sec_ && plan_max_audio_sec_->first == plan_code)
        return plan_max_audio_sec_->second;
    return dictation_limits::plan_max_audio_seconds(plan_code);
}

void VoiceTypingApp::_on_record_tick() {
    if (!is_recording || !popup)
        return;
    const double elapsed = recorder->duration_sec();
    popup->set_recording_time(dictation_limits::recording_time_text(elapsed, record_limit_sec_),
                              dictation_limits::is_near_limit(elapsed, record_limit_sec_));
}

void VoiceTypingApp::_stop_record_clock() {
    record_clock_->stop();
    if (popup)
        popup->set_recording_time(QString(), false);
}

void VoiceTypingApp::_on_recording_limit() {
    if (!is_recording)
        return;
    // What was said is kept and sent, as the user's own confirm would: they were warned, and a recording
    // that waited on would only hear speech that no longer reaches it.
    notify(QStringLiteral("녹음 시간 한도"),
           QStringLiteral("한 번에 녹음할 수 있는 %1에 도달해 녹음을 멈추고 인식을 시작했습니다.")
               .arg(length_text(record_limit_sec_)),
           QSystemTrayIcon::Information, 3000);
    if (popup && popup->isVisible())
        popup->btn_confirm->click();
    else
        _stop_and_transcribe();
}

void VoiceTypingApp::_on_input_level(float rms_db) {
    if (is_recording && popup)
        popup->show_level(rms_db);
}

void VoiceTypingApp::_on_transcribed(const Json& result, bool append_mode) {
    const QString original = json_util::string_field(result, "original_text").value_or(QString());
    const QString refined = json_util::string_field(result, "refined_text").value_or(QString());
    const QString text = refined.isEmpty() ? original : refined;
    const Json* engine_used = field(result, "engine_used");
    const Json* processing_ms = field(result, "processing_ms");
    const Json* used_count = field(result, "used_count");
    const Json* monthly_limit = field(result, "monthly_limit");

    cfg["used_count"] = used_count ? *used_count : Json(0);
    if (monthly_limit && !monthly_limit->is_null())
        cfg["monthly_limit"] = *monthly_limit;
    // The text has been recognised and charged: it is pasted and kept in the history even when the new
    // counts cannot be saved.
    QString save_failure;
    try {
        config::save(cfg);
    } catch (const UserError& e) {
        save_failure = user_message(e);
    }
    emit bridge->refresh_menu();

    QString status = QStringLiteral("✅ [%1] %2ms")
                         .arg(field_text(engine_used, QStringLiteral("?")),
                              field_text(processing_ms, QStringLiteral("0")));
    if (monthly_limit && !monthly_limit->is_null() && config::as_integer(*monthly_limit) != 0)
        status += QStringLiteral(" | %1/%2회")
                      .arg(field_text(used_count, QStringLiteral("0")), field_text(monthly_limit, QString()));
    emit bridge->update_text(text, status, append_mode);
    // After the paste, so that its balloon is the one left on screen.
    if (!save_failure.isEmpty())
        notify(QStringLiteral("오류"), save_failure, QSystemTrayIcon::Critical, 5000);
}

void VoiceTypingApp::_on_update_text(const QString& text, const QString& status, bool append_mode) {
    if (popup && popup->isVisible()) {
        popup->set_text(text);
        popup->set_status(status);
        return;
    }
    _do_input(text, append_mode);
}

void VoiceTypingApp::_do_input(const QString& text, bool append_mode) {
    if (text.isEmpty())
        return;
    // The history keeps the dictation itself; only the paste carries the separator.
    const QString pasted = append_mode ? text_util::append_separator(last_pasted_, text) + text : text;
    const QString engine = config::get_string(cfg, "stt_engine");
    const QString refiner = config::get_string(cfg, "refiner");
    try {
        if (target_window_)
            desktop_.restore_focus(target_window_, std::chrono::milliseconds(FOCUS_RESTORE_MS));
        input_controller::type_at_cursor(pasted, desktop_);
        last_pasted_ = pasted;
    } catch (const UserError& e) {
        // The text must not be lost: it goes into the history, where the file keeps it whole.
        QString where = QStringLiteral("인식된 텍스트는 히스토리에 저장했습니다.");
        try {
            history->add(text, engine, refiner);
        } catch (const UserError&) {
            where = QStringLiteral("인식된 텍스트: %1").arg(text);
        }
        _history_changed();
        emit bridge->set_tray_icon(QStringLiteral("idle"));
        notify(QStringLiteral("붙여넣기 실패"), QStringLiteral("%1\n%2").arg(user_message(e), where),
               QSystemTrayIcon::Critical, 5000);
        return;
    }
    try {
        history->add(text, engine, refiner);
    } catch (const UserError& e) {
        notify(QStringLiteral("히스토리 저장 실패"), user_message(e), QSystemTrayIcon::Critical, 3000);
    }
    _history_changed();
    emit bridge->set_tray_icon(QStringLiteral("ok"));
    if (config::get_bool(cfg, "show_notification"))
        notify(QStringLiteral("입력 완료"), text_util::preview(text, PREVIEW_LENGTH),
               QSystemTrayIcon::Information, 1500);
    Bridge* hub = bridge.get();
    QTimer::singleShot(OK_ICON_MS, context_.get(),
                       [hub] { emit hub->set_tray_icon(QStringLiteral("idle")); });
}

void VoiceTypingApp::_on_show_error(const QString& msg) {
    emit bridge->set_tray_icon(QStringLiteral("idle"));
    if (popup && popup->isVisible()) {
        // A newer recording keeps running: the user's new speech is not thrown away for an old error.
        popup->set_status(QStringLiteral("❌ 오류: %1").arg(msg));
        return;
    }
    notify(QStringLiteral("오류"), msg, QSystemTrayIcon::Critical, 3000);
}
