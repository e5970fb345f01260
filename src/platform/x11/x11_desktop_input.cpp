#include "platform/x11/x11_desktop_input.h"

#include "errors.h"
#include "platform/x11/x11_clipboard_holder.h"
#include "platform/x11/x11_clipboard_owner.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QThread>
#include <algorithm>
#include <climits>
#include <cstring>
#include <poll.h>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char* const NO_DISPLAY = "화면(X 서버)에 연결할 수 없어 붙여넣을 수 없습니다.";
const char* const READ_FAILED = "클립보드를 읽을 수 없습니다. 클립보드를 가진 프로그램이 응답하지 않습니다.";
const char* const NO_XTEST = "이 화면은 키 입력 보내기(XTEST)를 지원하지 않아 붙여넣을 수 없습니다.";
const char* const CHORD_FAILED = "붙여넣기 키(Ctrl+V)를 보낼 수 없습니다.";

// A clipboard owner that does not answer within this long is taken as broken.
constexpr milliseconds READ_TIMEOUT{2000};
constexpr milliseconds KEYBOARD_POLL{10};
constexpr milliseconds FOCUS_POLL{5};
// After this long the window manager has had its chance and the focus is set directly.
constexpr milliseconds FOCUS_FORCE_AFTER{200};

struct ModifierMapFree {
    void operator()(XModifierKeymap* map) const { XFreeModifiermap(map); }
};
struct XFreeDeleter {
    void operator()(unsigned char* data) const { XFree(data); }
};
using PropertyData = std::unique_ptr<unsigned char, XFreeDeleter>;

} // namespace

X11DesktopInput::X11DesktopInput(QString holder_program) : holder_program_(std::move(holder_program)) {}

X11DesktopInput::~X11DesktopInput() {
    owner_.reset();
    if (display_ && reader_)
        XDestroyWindow(display_.get(), reader_);
}

void X11DesktopInput::_connect() {
    if (display_)
        return;
    x11::DisplayPtr display = x11::open_display();
    if (!display)
        throw UserError(NO_DISPLAY);
    Display* d = display.get();
    atoms_ = x11::Atoms::intern(d);
    reader_ = x11::create_property_window(d);
    int event_base, error_base, major, minor;
    has_xtest_ = XTestQueryExtension(d, &event_base, &error_base, &major, &minor);
    XFlush(d);
    display_ = std::move(display);
}

X11ClipboardOwner& X11DesktopInput::_owner() {
    _connect();
    if (!owner_)
        owner_ = std::make_unique<X11ClipboardOwner>();
    return *owner_;
}

QString X11DesktopInput::clipboard_text() {
    // A text copied in one of the program's own windows is served by the GUI thread, which is the one
    // waiting here: Qt answers it without the server.
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (app && QThread::currentThread() == app->thread() && QGuiApplication::clipboard()->ownsClipboard())
        return QGuiApplication::clipboard()->text();

    std::lock_guard<std::recursive_mutex> lock(mutex_);
    _connect();
    if (XGetSelectionOwner(display_.get(), atoms_.clipboard) == None)
        return {};
    QByteArray data;
    Atom type = None;
    // Only formats the owner lists are asked for: some owners hand out their one format (an image)
    // whatever is asked for.
    std::vector<Atom> offered;
    const bool listed = _convert(atoms_.targets, data, type) && type == XA_ATOM;
    if (listed) {
        const auto* atoms = reinterpret_cast<const long*>(data.constData());
        offered.assign(atoms, atoms + data.size() / static_cast<int>(sizeof(long)));
    }
    for (const Atom target : {atoms_.utf8_string, atoms_.text_plain_utf8, atoms_.string, atoms_.text_plain}) {
        if (listed && std::find(offered.begin(), offered.end(), target) == offered.end())
            continue;
        if (_convert(target, data, type))
            return target == XA_STRING ? QString::fromLatin1(data) : QString::fromUtf8(data);
    }
    return {}; // an image, a list of files: no text
}

bool X11DesktopInput::_convert(unsigned long target, QByteArray& data, unsigned long& type) {
    Display* d = display_.get();
    XEvent event;
    // Leftovers of an earlier read that timed out must not be taken for this reply.
    XSync(d, False);
    while (XCheckTypedWindowEvent(d, reader_, SelectionNotify, &event) ||
           XCheckTypedWindowEvent(d, reader_, PropertyNotify, &event)) {
    }
    XDeleteProperty(d, reader_, atoms_.reply_property);
    XConvertSelection(d, atoms_.clipboard, target, atoms_.reply_property, reader_, CurrentTime);
    XFlush(d);

    Clock::time_point deadline = Clock::now() + READ_TIMEOUT;
    if (!_wait_event(SelectionNotify, 0, deadline, event))
        throw UserError(READ_FAILED);
    if (event.xselection.property == None)
        return false;
    // PropertyNotify events from before the reply (the owner writing it) would be taken for the first
    // piece of an incremental reply.
    while (XCheckTypedWindowEvent(d, reader_, PropertyNotify, &event)) {
    }

    auto read_property = [&](QByteArray& out, Atom& out_type) {
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* raw = nullptr;
        const int status = XGetWindowProperty(d, reader_, atoms_.reply_property, 0, LONG_MAX / 4, True,
                                              AnyPropertyType, &out_type, &format, &items, &after, &raw);
        PropertyData owned(raw);
        if (status != 0 || out_type == None)
            return false; // no such property
        // Format 32 comes as longs on the client side; text is format 8.
        const size_t unit = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
        out = raw ? QByteArray(reinterpret_cast<const char*>(raw), static_cast<int>(items * unit))
                  : QByteArray();
        return true;
    };

    if (!read_property(data, type))
        return false;
    if (type != atoms_.incr)
        return true;
    // Incremental reply: each deletion (done by the read above) asks for the next piece; an empty piece
    // ends it.
    data.clear();
    for (;;) {
        if (!_wait_event(PropertyNotify, atoms_.reply_property, deadline, event))
            throw UserError(READ_FAILED);
        QByteArray piece;
        Atom piece_type = None;
        if (!read_property(piece, piece_type))
            continue; // already taken: a late notice of an earlier piece
        if (piece.isEmpty())
            return true;
        type = piece_type;
        data += piece;
        deadline = Clock::now() + READ_TIMEOUT;
    }
}

bool X11DesktopInput::_wait_event(int type, unsigned long atom, Clock::time_point deadline, XEvent& event) {
    Display* d = display_.get();
    for (;;) {
        while (XCheckTypedWindowEvent(d, reader_, type, &event)) {
            if (type != PropertyNotify)
                return true;
            if (event.xproperty.atom == atom && event.xproperty.state == PropertyNewValue)
                return true;
        }
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 10)));
    }
}

void X11DesktopInput::put_transient_clipboard_text(const QString& text) {
    _owner().put(text.toUtf8(), true);
}

quint64 X11DesktopInput::clipboard_fetches() {
    return _owner().fetches();
}

bool X11DesktopInput::wait_for_clipboard_fetch(quint64 seen, milliseconds timeout) {
    return _owner().wait_for_fetch(seen, timeout);
}

bool X11DesktopInput::restore_clipboard_text(const QString& text) {
    return _owner().replace_if_owned(text.toUtf8());
}

bool X11DesktopInput::hand_over_clipboard(milliseconds timeout) {
    // Without an owner the program has never put anything on the clipboard.
    if (!owner_)
        return false;
    if (owner_->hand_over(timeout))
        return true;
    if (holder_program_.isEmpty())
        return false;
    const std::optional<QByteArray> content = owner_->content_to_keep();
    if (!content)
        return false;
    // The holder has the text once it has taken the clipboard from this process.
    return x11_clipboard_holder::start(holder_program_, *content, timeout) &&
           owner_->wait_until_lost(timeout);
}

std::vector<unsigned char> X11DesktopInput::_held_modifier_keys(bool with_control) {
    Display* d = display_.get();
    char keys[32];
    XQueryKeymap(d, keys);
    std::unique_ptr<XModifierKeymap, ModifierMapFree> map(XGetModifierMapping(d));
    const KeyCode num_lock = XKeysymToKeycode(d, XK_Num_Lock);
    std::vector<unsigned char> held;
    if (!map)
        return held;
    const int width = map->max_keypermod;
    for (int row = 0; row < 8; ++row) {
        const KeyCode* codes = map->modifiermap + row * width;
        // Lifting a lock key and pressing it again would toggle it.
        if (row == LockMapIndex || (num_lock && std::find(codes, codes + width, num_lock) != codes + width))
            continue;
        if (row == ControlMapIndex && !with_control)
            continue;
        for (int i = 0; i < width; ++i) {
            const KeyCode code = codes[i];
            if (code && (keys[code / 8] & (1 << (code % 8))) &&
                std::find(held.begin(), held.end(), code) == held.end())
                held.push_back(code);
        }
    }
    return held;
}

bool X11DesktopInput::wait_for_modifiers_released(milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            _connect();
            if (_held_modifier_keys(false).empty())
                return true;
        }
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(KEYBOARD_POLL);
    }
}

void X11DesktopInput::send_paste_chord() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    _connect();
    if (!has_xtest_)
        throw UserError(NO_XTEST);
    Display* d = display_.get();
    const KeyCode control = XKeysymToKeycode(d, XK_Control_L);
    const KeyCode v = XKeysymToKeycode(d, XK_v);
    if (!control || !v)
        throw UserError(CHORD_FAILED);

    // Keys the person still holds would turn the chord into Ctrl+Shift+V or Ctrl+Alt+V: lift them for
    // the chord and put them back after it, so the keyboard state matches the keys held.
    const std::vector<unsigned char> held = _held_modifier_keys(true);
    for (unsigned char key : held)
        XTestFakeKeyEvent(d, key, False, CurrentTime);
    XTestFakeKeyEvent(d, control, True, CurrentTime);
    XTestFakeKeyEvent(d, v, True, CurrentTime);
    XTestFakeKeyEvent(d, v, False, CurrentTime);
    XTestFakeKeyEvent(d, control, False, CurrentTime);
    for (unsigned char key : held)
        XTestFakeKeyEvent(d, key, True, CurrentTime);
    if (x11::sync_and_take_error(d) != 0)
        throw UserError(CHORD_FAILED);
}

WindowHandle X11DesktopInput::_focus() {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display_.get(), &focus, &revert);
    return focus == None || focus == PointerRoot ? 0 : focus;
}

WindowHandle X11DesktopInput::focused_window() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    try {
        _connect();
    } catch (const UserError&) {
        return 0;
    }
    return _focus();
}

unsigned long X11DesktopInput::_managed_window(unsigned long window) {
    // The focus may sit on a child of the application's top-level window; the window manager knows
    // only the top-level one, which carries WM_STATE.
    Display* d = display_.get();
    Window current = window;
    const Window root = DefaultRootWindow(d);
    while (current && current != root) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* raw = nullptr;
        XGetWindowProperty(d, current, atoms_.wm_state, 0, 0, False, AnyPropertyType, &type, &format, &items,
                           &after, &raw);
        PropertyData owned(raw);
        if (type != None)
            return current;
        Window root_return = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(d, current, &root_return, &parent, &children, &count))
            break;
        if (children)
            XFree(children);
        current = parent;
    }
    return window;
}

std::optional<QRect> X11DesktopInput::window_geometry(WindowHandle window) {
    if (!window)
        return std::nullopt;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    try {
        _connect();
    } catch (const UserError&) {
        return std::nullopt;
    }
    Display* d = display_.get();
    // The focus may sit on a small child window: the place of the application's window is the one asked.
    const Window top = _managed_window(window);
    XWindowAttributes attributes;
    Window child = None;
    int x = 0, y = 0;
    if (!XGetWindowAttributes(d, top, &attributes) ||
        !XTranslateCoordinates(d, top, DefaultRootWindow(d), 0, 0, &x, &y, &child)) {
        x11::sync_and_take_error(d);
        return std::nullopt; // gone meanwhile
    }
    return QRect(x, y, attributes.width, attributes.height);
}

bool X11DesktopInput::restore_focus(WindowHandle window, milliseconds timeout) {
    if (!window)
        return false;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    try {
        _connect();
    } catch (const UserError&) {
        return false;
    }
    Display* d = display_.get();
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d, window, &attributes)) {
        x11::sync_and_take_error(d);
        return false; // the window is gone
    }
    if (_focus() == window)
        return true;

    // Ask the window manager first (as a pager would): it raises the window and keeps its own idea of
    // the active window in step.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = _managed_window(window);
    event.xclient.message_type = atoms_.net_active_window;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(d);

    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + timeout;
    bool forced = false;
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(FOCUS_POLL);
        if (_focus() == window)
            return true;
        if (!forced && Clock::now() - start >= std::min(FOCUS_FORCE_AFTER, timeout / 2)) {
            forced = true;
            XSetInputFocus(d, window, RevertToParent, CurrentTime);
            if (x11::sync_and_take_error(d) != 0)
                return false; // not viewable (minimised, closed meanwhile)
        }
    }
    return _focus() == window;
}

DesktopInput& x11_desktop_input() {
    // The program itself, whichever way it was started and even if its file was replaced meanwhile.
    static X11DesktopInput desktop(QStringLiteral("/proc/self/exe"));
    return desktop;
}

std::optional<int> run_x11_desktop_helper(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], x11_clipboard_holder::HOLD_OPTION) == 0)
        return x11_clipboard_holder::serve_standard_input();
    return std::nullopt;
}
