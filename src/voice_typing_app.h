#pragma once

#include "config.h"

#include <QIcon>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <memory>

class QApplication;
class QMenu;
class QObject;
class QTimer;
class Bridge;
class TrayNotifier;

// The controller: tray icon and menu, dictation flow, global hotkeys and account state.
// One instance per process, created by main().
class VoiceTypingApp {
public:
    VoiceTypingApp(int& argc, char** argv);
    ~VoiceTypingApp();
    VoiceTypingApp(const VoiceTypingApp&) = delete;
    VoiceTypingApp& operator=(const VoiceTypingApp&) = delete;

    // Turns the event loop until quit; returns its exit code.
    int run();

    // Shell and tray.
    void _setup_tray();
    void _update_tray_menu();
    void _connect_signals();
    void _on_set_icon(const QString& state);
    void _quit();
    void notify(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon kind, int display_ms);

    QString tooltip_text() const;
    QString account_line() const;

private:
    std::unique_ptr<QApplication> owned_app_;

public:
    QApplication* app = nullptr;
    config::Settings cfg;
    std::unique_ptr<Bridge> bridge;
    QSystemTrayIcon* tray = nullptr;
    std::unique_ptr<TrayNotifier> notifier;
    QTimer* _plan_timer = nullptr;

    QIcon ICON_IDLE;
    QIcon ICON_REC;
    QIcon ICON_OK;

private:
    QString _plan_name() const;

    // Parent of the tray, timers and connections: the controller itself is no QObject.
    std::unique_ptr<QObject> context_;
    QPointer<QMenu> menu_;
};
