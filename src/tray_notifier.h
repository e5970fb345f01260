#pragma once

#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

// Balloon messages of the tray icon. `shown` lets a caller (and the tests) see what was announced, also
// while the desktop has no tray to show them yet.
class TrayNotifier : public QObject {
    Q_OBJECT

public:
    explicit TrayNotifier(QSystemTrayIcon* tray = nullptr, QObject* parent = nullptr);

    void set_tray(QSystemTrayIcon* tray) { tray_ = tray; }

    void show(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon kind, int display_ms);

signals:
    void shown(const QString& title, const QString& text, int kind, int display_ms);

private:
    QSystemTrayIcon* tray_;
};
