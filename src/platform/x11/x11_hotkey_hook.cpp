#include "platform/x11/x11_hotkey_hook.h"

#include "errors.h"
#include "hotkey_chord.h"

// Xlib's macros (None, KeyPress, Status...) clash with Qt names, so X11 comes after every Qt header.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>

#include <array>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using KeycodeSet = std::bitset<256>;

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct XFreeDeleter {
    void operator()(void* p) const { XFree(p); }
};

class FileDescriptor {
public:
    FileDescriptor() = default;
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    void reset(int fd) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

KeySym keysym_of(Qt::Key key) {
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return XK_a + (key - Qt::Key_A);
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return XK_0 + (key - Qt::Key_0);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
        return XK_F1 + (key - Qt::Key_F1);
    switch (key) {
    case Qt::Key_Space:
        return XK_space;
    case Qt::Key_Return:
        return XK_Return;
    case Qt::Key_Tab:
        return XK_Tab;
    case Qt::Key_Escape:
        return XK_Escape;
    case Qt::Key_Backspace:
        return XK_BackSpace;
    case Qt::Key_Delete:
        return XK_Delete;
    case Qt::Key_Insert:
        return XK_Insert;
    case Qt::Key_Home:
        return XK_Home;
    case Qt::Key_End:
        return XK_End;
    case Qt::Key_PageUp:
        return XK_Prior;
    case Qt::Key_PageDown:
        return XK_Next;
    case Qt::Key_Left:
        return XK_Left;
    case Qt::Key_Right:
        return XK_Right;
    case Qt::Key_Up:
        return XK_Up;
    case Qt::Key_Down:
        return XK_Down;
    case Qt::Key_Print:
        return XK_Print;
    case Qt::Key_Pause:
        return XK_Pause;
    case Qt::Key_ScrollLock:
        return XK_Scroll_Lock;
    case Qt::Key_Menu:
        return XK_Menu;
    case Qt::Key_Minus:
        return XK_minus;
    case Qt::Key_Equal:
        return XK_equal;
    case Qt::Key_Comma:
        return XK_comma;
    case Qt::Key_Period:
        return XK_period;
    case Qt::Key_Slash:
        return XK_slash;
    case Qt::Key_Backslash:
        return XK_backslash;
    case Qt::Key_Semicolon:
        return XK_semicolon;
    case Qt::Key_Apostrophe:
        return XK_apostrophe;
    case Qt::Key_QuoteLeft:
        return XK_grave;
    case Qt::Key_BracketLeft:
        return XK_bracketleft;
    case Qt::Key_BracketRight:
        return XK_bracketright;
    default:
        return NoSymbol;
    }
}

// The server's keyboard mapping, read fresh (Xlib keeps no cache of it for this call).
class KeyboardMap {
public:
    explicit KeyboardMap(Display* display) {
        XDisplayKeycodes(display, &min_keycode_, &max_keycode_);
        const int count = max_keycode_ - min_keycode_ + 1;
        std::unique_ptr<KeySym, XFreeDeleter> syms(
            XGetKeyboardMapping(display, static_cast<KeyCode>(min_keycode_), count, &per_keycode_));
        if (syms && per_keycode_ > 0)
            syms_.assign(syms.get(), syms.get() + count * per_keycode_);
        else
            per_keycode_ = 0;
    }

    int min_keycode() const { return min_keycode_; }
    int max_keycode() const { return per_keycode_ ? max_keycode_ : min_keycode_ - 1; }
    int levels() const { return per_keycode_; }

    KeySym at(int keycode, int column) const {
        return syms_[(keycode - min_keycode_) * per_keycode_ + column];
    }

    // The key's symbol with no modifier and no lock (Shift and CapsLock do not turn "m" into "M").
    KeySym base(int keycode) const {
        KeySym lower = NoSymbol, upper = NoSymbol;
        XConvertCase(at(keycode, 0), &lower, &upper);
        return lower;
    }

private:
    int min_keycode_ = 8;
    int max_keycode_ = 255;
    int per_keycode_ = 0;
    std::vector<KeySym> syms_;
};

// The keys that carry `sym` unshifted; failing that, the keys that carry it at any level (the digits
// of a French layout sit at level 1).
KeycodeSet keycodes_for(const KeyboardMap& map, KeySym sym) {
    KeycodeSet keys;
    if (sym == NoSymbol)
        return keys;
    for (int kc = map.min_keycode(); kc <= map.max_keycode(); ++kc)
        if (map.base(kc) == sym)
            keys.set(static_cast<size_t>(kc));
    if (keys.none())
        for (int kc = map.min_keycode(); kc <= map.max_keycode(); ++kc)
            for (int level = 0; level < map.levels(); ++level)
                if (map.at(kc, level) == sym)
                    keys.set(static_cast<size_t>(kc));
    return keys;
}

std::array<unsigned char, 256> modifier_table(const KeyboardMap& map) {
    std::array<unsigned char, 256> table{};
    for (int kc = map.min_keycode(); kc <= map.max_keycode(); ++kc) {
        unsigned modifier = 0;
        switch (map.at(kc, 0)) {
        case XK_Control_L:
        case XK_Control_R:
            modifier = hotkey::MOD_CTRL;
            break;
        case XK_Shift_L:
        case XK_Shift_R:
            modifier = hotkey::MOD_SHIFT;
            break;
        case XK_Alt_L:
        case XK_Alt_R:
        case XK_Meta_L:
        case XK_Meta_R:
            modifier = hotkey::MOD_ALT;
            break;
        case XK_Super_L:
        case XK_Super_R:
        case XK_Hyper_L:
        case XK_Hyper_R:
            modifier = hotkey::MOD_SUPER;
            break;
        default:
            break;
        }
        table[static_cast<size_t>(kc)] = static_cast<unsigned char>(modifier);
    }
    return table;
}

// How long registration waits for the server to start the recording: only a wedged server takes long.
constexpr std::chrono::seconds START_TIMEOUT{10};

} // namespace

// One recording: the control and data connections, the RECORD context and the thread that reads the
// data connection. Lives from the first registration to unhook_all.
class X11HotkeyHook::Session {
public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void add(const hotkey::Chord& chord, const QString& text, std::function<void()> callback);
    bool empty();

private:
    struct Registration {
        unsigned modifiers;
        KeycodeSet keys;
        std::function<void()> callback;
    };
    enum class Phase { STARTING, RUNNING, FAILED };

    static void _on_record(XPointer closure, XRecordInterceptData* data);
    void _run();
    void _seed();
    void _on_key(bool press, unsigned keycode);
    void _set_phase(Phase phase);
    void _stop();

    DisplayPtr control_;
    DisplayPtr data_;
    XRecordContext context_ = 0;
    FileDescriptor wake_read_;
    FileDescriptor wake_write_;
    std::array<unsigned char, 256> modifier_of_{}; // written before the thread starts, read-only after
    std::atomic<bool> stopping_{false};

    std::mutex mutex_;
    std::condition_variable phase_changed_;
    Phase phase_ = Phase::STARTING;           // guarded by mutex_
    std::vector<Registration> registrations_; // guarded by mutex_

    KeycodeSet down_;    // hook thread only: keys held now
    bool ended_ = false; // hook thread only: the server closed the data stream

    std::thread thread_;
};

X11HotkeyHook::Session::Session() {
    // The control connection is used by the hook thread (to seed the key state) and by the GUI thread.
    // libX11 1.8 and later does this by itself; older ones need it before the first connection.
    XInitThreads();
    control_.reset(XOpenDisplay(nullptr));
    if (!control_)
        throw UserError(QStringLiteral("X 디스플레이에 연결할 수 없어 단축키를 등록할 수 없습니다."));
    int major = 0, minor = 0;
    if (!XRecordQueryVersion(control_.get(), &major, &minor))
        throw UserError(QStringLiteral("X 서버에 RECORD 확장이 없어 단축키를 등록할 수 없습니다."));
    data_.reset(XOpenDisplay(DisplayString(control_.get())));
    if (!data_)
        throw UserError(QStringLiteral("X 디스플레이에 연결할 수 없어 단축키를 등록할 수 없습니다."));
    modifier_of_ = modifier_table(KeyboardMap(control_.get()));

    std::unique_ptr<XRecordRange, XFreeDeleter> range(XRecordAllocRange());
    if (!range)
        throw UserError(QStringLiteral("메모리가 부족해 단축키를 등록할 수 없습니다."));
    range->device_events.first = KeyPress;
    range->device_events.last = KeyRelease;
    XRecordClientSpec clients = XRecordAllClients;
    XRecordRange* ranges[] = {range.get()};
    context_ = XRecordCreateContext(control_.get(), 0, &clients, 1, ranges, 1);
    if (!context_)
        throw UserError(QStringLiteral("X 서버가 키 입력 기록을 허용하지 않아 단축키를 등록할 수 없습니다."));
    XSync(control_.get(), False); // the context must exist before the data connection enables it

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw UserError(QStringLiteral("단축키 감시를 시작하지 못했습니다."));
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);

    try {
        thread_ = std::thread(&Session::_run, this);
    } catch (const std::system_error&) {
        throw UserError(QStringLiteral("단축키 감시를 시작하지 못했습니다."));
    }
    std::unique_lock<std::mutex> lock(mutex_);
    phase_changed_.wait_for(lock, START_TIMEOUT, [this] { return phase_ != Phase::STARTING; });
    const bool running = phase_ == Phase::RUNNING;
    lock.unlock();
    if (!running) {
        _stop();
        throw UserError(QStringLiteral("X 서버가 응답하지 않아 단축키 감시를 시작하지 못했습니다."));
    }
}

X11HotkeyHook::Session::~Session() {
    _stop();
    XRecordFreeContext(control_.get(), context_);
    XSync(control_.get(), False);
    // Closing reads the rest of the stream through _on_record, which still needs this object whole.
    data_.reset();
}

void X11HotkeyHook::Session::_stop() {
    if (!thread_.joinable())
        return;
    stopping_ = true;
    XRecordDisableContext(control_.get(), context_);
    XFlush(control_.get());
    // The pipe wakes the thread even when the end of the stream is slow to arrive.
    const char byte = 1;
    while (::write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
}

bool X11HotkeyHook::Session::empty() {
    std::lock_guard<std::mutex> lock(mutex_);
    return registrations_.empty();
}

void X11HotkeyHook::Session::add(const hotkey::Chord& chord, const QString& text,
                                 std::function<void()> callback) {
    const KeycodeSet keys = keycodes_for(KeyboardMap(control_.get()), keysym_of(chord.key));
    if (keys.none())
        throw UserError(QStringLiteral("키보드에 '%1' 키가 없어 단축키 '%2'을(를) 등록할 수 없습니다.")
                            .arg(hotkey::key_name(chord.key), text.trimmed()));
    std::lock_guard<std::mutex> lock(mutex_);
    registrations_.push_back({chord.modifiers, keys, std::move(callback)});
}

void X11HotkeyHook::Session::_set_phase(Phase phase) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (phase_ != Phase::STARTING)
            return;
        phase_ = phase;
    }
    phase_changed_.notify_all();
}

void X11HotkeyHook::Session::_run() {
    Display* data = data_.get();
    if (!XRecordEnableContextAsync(data, context_, &Session::_on_record, reinterpret_cast<XPointer>(this))) {
        _set_phase(Phase::FAILED);
        return;
    }
    XFlush(data);
    pollfd fds[2] = {{ConnectionNumber(data), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    while (!ended_) {
        XRecordProcessReplies(data);
        // Only the recorded stream matters here; drop ordinary events (MappingNotify) sent to every client.
        while (XEventsQueued(data, QueuedAlready) > 0) {
            XEvent event;
            XNextEvent(data, &event);
        }
        if (ended_)
            break;
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)))
            break;
    }
    _set_phase(Phase::FAILED); // no effect once running; wakes the constructor if the stream never began
}

void X11HotkeyHook::Session::_on_record(XPointer closure, XRecordInterceptData* raw) {
    std::unique_ptr<XRecordInterceptData, decltype(&XRecordFreeData)> data(raw, &XRecordFreeData);
    auto* self = reinterpret_cast<Session*>(closure);
    switch (data->category) {
    case XRecordStartOfData:
        if (!self->stopping_)
            self->_seed();
        break;
    case XRecordFromServer:
        if (data->data && data->data_len >= 1 && !self->stopping_) {
            const int type = data->data[0] & 0x7f;
            if (type == KeyPress || type == KeyRelease)
                self->_on_key(type == KeyPress, data->data[1]);
        }
        break;
    case XRecordEndOfData:
        self->ended_ = true;
        break;
    default:
        break;
    }
}

// Keys already held when the recording starts send no press; take them from the server's key state.
// Events that happened between enabling and this query come again in the stream, which is harmless.
void X11HotkeyHook::Session::_seed() {
    char keys[32] = {};
    XQueryKeymap(control_.get(), keys);
    for (size_t kc = 0; kc < 256; ++kc)
        down_[kc] = (static_cast<unsigned char>(keys[kc / 8]) >> (kc % 8)) & 1;
    _set_phase(Phase::RUNNING);
}

void X11HotkeyHook::Session::_on_key(bool press, unsigned keycode) {
    const size_t kc = keycode & 0xff;
    if (!press) {
        down_.reset(kc);
        return;
    }
    // Auto-repeat sends more presses without a release: only the first one counts.
    const bool repeat = down_.test(kc);
    down_.set(kc);
    if (repeat || modifier_of_[kc])
        return;
    unsigned modifiers = 0;
    for (size_t i = 0; i < 256; ++i)
        if (down_.test(i))
            modifiers |= modifier_of_[i];

    std::lock_guard<std::mutex> lock(mutex_);
    for (const Registration& r : registrations_) {
        if (r.modifiers != modifiers || !r.keys.test(kc) || !r.callback)
            continue;
        try {
            r.callback();
        } catch (...) {
            // A failing callback must not end the hook thread (and with it the process).
        }
    }
}

X11HotkeyHook::X11HotkeyHook() = default;

X11HotkeyHook::~X11HotkeyHook() = default;

void X11HotkeyHook::unhook_all() {
    session_.reset();
}

void X11HotkeyHook::register_chord(const QString& chord, std::function<void()> callback) {
    const hotkey::Chord parsed = hotkey::parse_chord(chord);
    if (!session_)
        session_ = std::make_unique<Session>();
    try {
        session_->add(parsed, chord, std::move(callback));
    } catch (...) {
        if (session_->empty())
            session_.reset();
        throw;
    }
}

HotkeyHook& platform_hotkey_hook() {
    static X11HotkeyHook hook;
    return hook;
}
