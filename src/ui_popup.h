#pragma once

#include <QWidget>

class QCloseEvent;
class QLabel;
class QPushButton;
class QTextEdit;

// The style sheet of the confirmation popup.
extern const char* const STYLE;

// The small always-on-top window of one dictation: a status line, an editable box for the recognised
// text, and cancel / confirm. It reports the button through a signal (emitted while still on screen)
// and then closes itself; the caller gives the buttons their meaning.
//
// It never takes the keyboard focus when shown, nor when its buttons are clicked, so the user keeps
// typing in their application and the later paste lands there. Only a click into the text box, to edit
// a result, makes the popup focusable and activates it.
class ConfirmPopup : public QWidget {
    Q_OBJECT

public:
    explicit ConfirmPopup(bool append_mode = false);

    // Replaces the box's whole content (discarding the user's edits) and shows the review status.
    void set_text(const QString& text);
    void set_status(const QString& msg);
    // The recording's time line (elapsed and limit, and the warning near the limit); "" hides it.
    void set_recording_time(const QString& text, bool warning);

    QLabel* lbl_status;
    QLabel* lbl_time;
    QTextEdit* txt;
    QPushButton* btn_cancel;
    QPushButton* btn_confirm;

signals:
    void sig_cancel();
    void sig_confirm(const QString& text);

protected:
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _center();
    void _on_cancel();
    void _on_confirm();
    void _accept_focus();

    // Set once a button has reported; a later close (the button's own, or any other) reports nothing.
    bool reported_ = false;
};
