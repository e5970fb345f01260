#include "platform/wayland/wayland_desktop_input.h"

#include "errors.h"
#include "platform/linux/detached_holder.h"
#include "platform/wayland/wayland_clipboard.h"
#include "platform/wayland/wayland_keyboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QThread>
#include <cstring>

namespace {

const char* const NO_DISPLAY = "화면(Wayland)에 연결할 수 없어 붙여넣을 수 없습니다.";
const char* const NO_KEYS = "이 데스크톱은 키 입력 보내기를 허용하지 않아 붙여넣을 수 없습니다.";

// The hidden command-line option of the program that makes it the clipboard holder.
const char* const HOLD_OPTION = "--hold-wayland-clipboard";

bool _on_gui_thread() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    return app && QThread::currentThread() == app->thread();
}

} // namespace

WaylandDesktopInput::WaylandDesktopInput(QString holder_program, WaylandProtocols allowed)
    : holder_program_(std::move(holder_program)) {
    try {
        connection_ = std::make_unique<WaylandConnection>(allowed);
    } catch (const UserError&) {
        return; // each paste says so
    }
    try {
        clipboard_ = std::make_unique<WaylandClipboard>(*connection_);
    } catch (const UserError&) {
        // No data-control (GNOME): Qt's clipboard, from the focused popup.
    }
    try {
        keyboard_ = std::make_unique<WaylandKeyboard>(*connection_);
    } catch (const UserError&) {
        // No keys on this desktop: the person pastes.
    }
}

WaylandDesktopInput::~WaylandDesktopInput() {
    keyboard_.reset();
    clipboard_.reset();
    connection_.reset();
}

WaylandClipboard& WaylandDesktopInput::_clipboard() {
    if (!connection_)
        throw UserError(NO_DISPLAY);
    return *clipboard_;
}

bool WaylandDesktopInput::keys_reach_focused_window() {
    // Without a connection every step fails with its own message. Keys without data-control would
    // paste whatever Qt's clipboard holds, which the compositor may have refused.
    return !connection_ || (clipboard_ && keyboard_);
}

QString WaylandDesktopInput::clipboard_text() {
    // A text copied in one of the program's own windows is served by the GUI thread, which is the one
    // waiting here: Qt answers it without the compositor.
    if (_on_gui_thread() && QGuiApplication::clipboard()->ownsClipboard())
        return QGuiApplication::clipboard()->text();
    if (connection_ && !clipboard_)
        return QGuiApplication::clipboard()->text();
    return _clipboard().text();
}

void WaylandDesktopInput::put_transient_clipboard_text(const QString& text) {
    if (connection_ && !clipboard_) {
        auto* data = new QMimeData;
        data->setText(text);
        data->setData(QStringLiteral("x-kde-passwordManagerHint"), "secret");
        QGuiApplication::clipboard()->setMimeData(data);
        return;
    }
    _clipboard().put(text.toUtf8(), true);
}

quint64 WaylandDesktopInput::clipboard_fetches() {
    return clipboard_ ? clipboard_->fetches() : 0;
}

bool WaylandDesktopInput::wait_for_clipboard_fetch(quint64 seen, std::chrono::milliseconds timeout) {
    return clipboard_ && clipboard_->wait_for_fetch(seen, timeout);
}

bool WaylandDesktopInput::restore_clipboard_text(const QString& text) {
    if (connection_ && !clipboard_) {
        if (!QGuiApplication::clipboard()->ownsClipboard())
            return false;
        QGuiApplication::clipboard()->setText(text);
        return true;
    }
    return _clipboard().replace_if_owned(text.toUtf8());
}

bool WaylandDesktopInput::wait_for_modifiers_released(std::chrono::milliseconds) {
    // A client learns the keyboard's state only while one of its windows has the focus. The chord does
    // without: the virtual keyboard carries its own modifiers, and on KWin they are lifted first.
    return true;
}

void WaylandDesktopInput::send_paste_chord() {
    if (!connection_)
        throw UserError(NO_DISPLAY);
    if (!keyboard_)
        throw UserError(NO_KEYS);
    keyboard_->send_paste_chord();
}

bool WaylandDesktopInput::hand_over_clipboard(std::chrono::milliseconds timeout) {
    if (!clipboard_ || holder_program_.isEmpty())
        return false;
    const std::optional<QByteArray> content = clipboard_->content_to_keep();
    if (!content)
        return false;
    // The holder has the text once it has taken the clipboard from this process.
    return detached_holder::start(holder_program_, HOLD_OPTION, *content, timeout) &&
           clipboard_->wait_until_lost(timeout);
}

DesktopInput& wayland_desktop_input() {
    // The program itself, whichever way it was started and even if its file was replaced meanwhile.
    static WaylandDesktopInput desktop(QStringLiteral("/proc/self/exe"));
    return desktop;
}

std::optional<int> run_wayland_desktop_helper(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], HOLD_OPTION) != 0)
        return std::nullopt;
    const std::optional<QByteArray> content = detached_holder::read_standard_input();
    if (!content)
        return 1;
    try {
        WaylandConnection connection(WaylandProtocols{true, false, false});
        WaylandClipboard clipboard(connection);
        clipboard.put(*content, /*secret=*/false);
        // Until someone else copies, or the compositor goes away.
        clipboard.wait_until_lost();
    } catch (const UserError&) {
        return 1;
    }
    return 0;
}
