#pragma once

#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

// Balloon messages of the tray icon. `shown` lets a caller (and the tests) see what was announced.
class TrayNotifier : public QObject {
    Q_OBJECT

public:
    explicit TrayNotifier(QSystemTrayIcon* tray, QObject* parent = nullptr);

    void show(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon kind, int display_ms);

signals:
    void shown(const QString& title, const QString& text, int kind, int display_ms);

private:
    QSystemTrayIcon* tray_;
};
