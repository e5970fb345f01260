#pragma once

#include <QRect>
#include <QWidget>
#include <optional>
#include <vector>

class LevelMeter;
class QCloseEvent;
class QLabel;
class QPushButton;
class QTextEdit;

// The style sheet of the confirmation popup.
extern const char* const STYLE;

// A screen as the popup's placement sees it.
struct PopupScreen {
    QRect device_area; // the whole screen in the desktop's device pixels, where window places are told
    QRect available;   // the part that task bars and docks leave free, in Qt's pixels
};

// Space between the popup and the lower edge of the free area.
constexpr int POPUP_BOTTOM_MARGIN = 24;

// Where the popup stands: centred at the bottom of the free area of the screen that holds the centre of
// `window` (device pixels), POPUP_BOTTOM_MARGIN above its lower edge, never above its top. The first
// screen (the primary) serves when there is no window or its centre lies on no screen. The text being
// written is nearer the middle of a window than its bottom edge, and the popup must not hide it.
QPoint popup_position(const QSize& popup, const std::vector<PopupScreen>& screens,
                      const std::optional<QRect>& window);

// The small always-on-top window of one dictation: a status line, an editable box for the recognised
// text, and cancel / confirm. It reports the button through a signal (emitted while still on screen)
// and then closes itself; the caller gives the buttons their meaning.
//
// It never takes the keyboard focus when shown, nor when its buttons are clicked, so the user keeps
// typing in their application and the later paste lands there. Only a click into the text box, to edit
// a result, makes the popup focusable and activates it. On Wayland the popup is an overlay of the
// desktop's (where it has them), which stands at the bottom centre of the screen the desktop picks.
class ConfirmPopup : public QWidget {
    Q_OBJECT

public:
    explicit ConfirmPopup(bool append_mode = false);

    // Replaces the box's whole content (discarding the user's edits) and shows the review status.
    void set_text(const QString& text);
    void set_status(const QString& msg);
    // The microphone's level while recording (RMS, dB of full scale).
    void show_level(float rms_db);
    // The recording's time line (elapsed and limit, and the warning near the limit); "" hides it.
    void set_recording_time(const QString& text, bool warning);
    // Moves the popup to its place for the user's window (device pixels; see popup_position).
    void place_for_window(const std::optional<QRect>& window);

    QLabel* lbl_status;
    QLabel* lbl_time;
    LevelMeter* level_meter;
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
    void _on_cancel();
    void _on_confirm();
    void _accept_focus();
    void _give_back_keyboard();

    // Set once a button has reported; a later close (the button's own, or any other) reports nothing.
    bool reported_ = false;
    // The desktop places the popup and gives it the focus only when asked (see make_overlay).
    bool overlay_ = false;
};
