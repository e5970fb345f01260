// The controller's side of the speech models: the service started here that lacks the whisper model a
// dictation needs leads the user to the model download instead of a dead end.
#include "local_service.h"
#include "model_catalog.h"
#include "model_dialog.h"
#include "stt_client.h"
#include "voice_typing_app.h"
#include "worker_host.h"

#include <memory>

namespace {

const QString MODEL_FOR_LANGUAGE =
    QStringLiteral("선택한 언어를 인식하려면 음성 인식 서버에 Whisper 모델이 필요합니다.");

} // namespace

bool VoiceTypingApp::_may_offer_model(const QString& engine, const QString& language) const {
    // Only the service started here reads this machine's model folder; a remote one is its owner's.
    return local_service_ && local_service_->is_running() && stt_client::needs_whisper(engine, language);
}

bool VoiceTypingApp::_offer_model(const QString& reason, std::function<void()> once_ready) {
    if (model_dialog_open_ || !local_service_)
        return false;
    ModelDialog::Setup setup;
    setup.catalog = models_;
    setup.source = config::get_string(cfg, "model_source");
    setup.models_dir = local_service_->models_dir();
    setup.physical_memory = models::physical_memory();
    setup.reason = reason;
    model_dialog_open_ = true;
    ModelDialog dialog(std::move(setup));
    const bool installed = dialog.exec() == QDialog::Accepted;
    model_dialog_open_ = false;
    if (dialog.source() != config::get_string(cfg, "model_source")) {
        cfg["model_source"] = json_util::to_std(dialog.source());
        _save_settings_or_report();
    }
    if (!installed)
        return false;

    // The service loads its model when it starts.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection =
        QObject::connect(local_service_.get(), &LocalService::settled, context_.get(),
                         [this, connection, once_ready = std::move(once_ready)] {
                             QObject::disconnect(*connection);
                             if (!local_service_->is_running())
                                 return; // its `failed` has told the user why
                             notify(QStringLiteral("음성 인식 모델"),
                                    QStringLiteral("모델을 받았습니다. 이제 음성을 인식할 수 있습니다."),
                                    QSystemTrayIcon::Information, 3000);
                             if (once_ready)
                                 once_ready();
                         });
    if (!local_service_->restart())
        _use_local_service();
    return true;
}

void VoiceTypingApp::_offer_model_for_settings() {
    if (!_may_offer_model(config::get_string(cfg, "stt_engine"), config::get_string(cfg, "language")))
        return;
    const QString server_url = config::get_string(cfg, "server_url");
    workers_->start([this, server_url](const WorkerHost::HandOver& hand_over) {
        if (local_service::lacks_whisper(server_url))
            hand_over.queue([this] { _offer_model(MODEL_FOR_LANGUAGE, nullptr); });
    });
}
