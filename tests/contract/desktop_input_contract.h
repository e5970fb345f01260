#pragma once

// What every desktop (platform/desktop_input.h) promises to the paste, stated once and run against each
// implementation by a small per-OS rig: a test class of each OS derives from this one, starts that OS's
// window to paste into and reads the clipboard with that OS's own tools. QtTest runs the cases here
// first, then the OS's own.

#include "platform/desktop_input.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

// A window of another program, with a text field that has the keyboard focus and reports its text.
class PasteWindow {
public:
    virtual ~PasteWindow() = default;
    // Waits until its text field has the keyboard focus; its window, 0 when it never got there.
    virtual WindowHandle wait_ready() = 0;
    virtual QString text() = 0;
    // How many times its text changed.
    virtual int changes() = 0;
};

class TstDesktopInputContract : public QObject {
    Q_OBJECT

protected:
    // ---- the rig of one OS ----
    // `args` name the window, for the OS's tools that show it.
    virtual std::unique_ptr<PasteWindow> start_paste_window(const QStringList& args) = 0;
    // Copies as another program would; false when the clipboard did not take it.
    virtual bool copy_text(const QString& text) = 0;
    virtual bool copy_image() = 0;
    // Checks that the clipboard holds no text and nothing else that was there before.
    virtual void check_clipboard_emptied() = 0;
    // Waits until keys pressed now go to `window`, as the desktop's own focus follows the program's.
    virtual bool wait_for_key_focus(WindowHandle window) = 0;
    // Waits until `window` no longer exists for the desktop.
    virtual bool wait_window_gone(WindowHandle window) = 0;
    // False where the desktop tells no program which window has the focus or where windows stand, and
    // lets none move the focus (Wayland): the desktop input must then say it does not know.
    virtual bool desktop_tells_windows() { return true; }

    // Pastes through the real caller; its error, so that a failure fails this test and not the run.
    static QString paste(const QString& text);

private slots:
    void image_on_clipboard_leaves_empty_text();
    void focus_goes_back_to_remembered_window_data();
    void focus_goes_back_to_remembered_window();
    void focus_on_vanished_window_is_refused();
    void window_geometry_is_where_the_window_stands();
    void undisclosed_focus_and_places_are_not_guessed();
};
