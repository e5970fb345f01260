#pragma once

#include <QObject>
#include <QString>

// The signal hub between any thread and the controller. Emitted on the GUI thread, a handler runs at
// once; emitted on another thread, the call is queued to the GUI thread.
class Bridge : public QObject {
    Q_OBJECT

signals:
    void show_popup(bool append_mode);
    // `append_mode`: the mode of the dictation that produced the text.
    void update_text(const QString& text, const QString& status, bool append_mode);
    void show_error(const QString& msg);
    void set_tray_icon(const QString& state);
    void refresh_menu();
};
