#pragma once

#include "audio_recorder.h"
#include "bridge.h"
#include "history_manager.h"
#include "history_window.h"
#include "local_service.h"
#include "tray_notifier.h"
#include "ui_popup.h"
#include "voice_typing_app.h"

#include <QApplication>
#include <QTimer>

// The tests' way into a controller: what it shows and holds, read without a public surface, and the
// two steps that the tests drive by hand.
class AppProbe {
public:
    explicit AppProbe(VoiceTypingApp& app) : app_(app) {}

    QApplication* application() const { return app_.app; }
    QSystemTrayIcon* tray() const { return app_.tray; }
    ConfirmPopup* popup() const { return app_.popup; }
    bool is_recording() const { return app_.is_recording; }
    // Seconds of audio the current (or last) recording holds.
    double recorded_seconds() const { return app_.recorder->duration_sec(); }
    bool append_mode() const { return app_._append_mode; }
    config::Settings& cfg() const { return app_.cfg; }
    HistoryManager& history() const { return *app_.history; }
    // Null until the history command first opened it.
    HistoryWindow* history_window() const { return app_.history_window_; }
    Bridge* bridge() const { return app_.bridge.get(); }
    TrayNotifier* notifier() const { return app_.notifier.get(); }
    QTimer* plan_timer() const { return app_._plan_timer; }
    // Runs while the stored login waits for a service that did not answer; its interval is the pause.
    QTimer* login_retry_timer() const { return app_.login_retry_; }
    // Null when the controller starts no service.
    LocalService* local_service() const { return app_.local_service_.get(); }
    // The drawn icon of a state: "idle", "rec", "ok" or "busy".
    QIcon icon(const QString& state) const {
        if (state == QLatin1String("rec"))
            return app_.ICON_REC;
        if (state == QLatin1String("ok"))
            return app_.ICON_OK;
        if (state == QLatin1String("busy"))
            return app_.ICON_BUSY;
        return app_.ICON_IDLE;
    }

    void set_icon(const QString& state) { app_._on_set_icon(state); }
    void setup_hotkeys() { app_._setup_hotkeys(); }

private:
    VoiceTypingApp& app_;
};
