/*
 * Forwards each message to the tray icon when one is set, and emits `shown` either way, with
 * `kind` as an int.
 */
#include "tray_notifier.h"

TrayNotifier::TrayNotifier(QSystemTrayIcon* tray, QObject* parent) : QObject(parent), tray_(tray) {}

void TrayNotifier::show(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon kind,
                        int display_ms) {
    if (tray_)
        tray_->showMessage(title, text, kind, display_ms);
    emit shown(title, text, static_cast<int>(kind), display_ms);
}
