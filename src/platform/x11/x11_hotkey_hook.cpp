#include "platform/x11/x11_hotkey_hook.h"

#include "errors.h"
#include "hotkey_chord.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/x11_keymap.h"

// Xlib's macros (None, KeyPress, Status...) clash with Qt names, so X11 comes after every Qt header.
#include <X11/Xlib.h>
#include <X11/extensions/record.h>

#include <array>
#include <atomic>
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
        x11::KeycodeSet keys;
        std::function<void()> callback;
    };
    enum class Phase { STARTING, RUNNING, FAILED };

    static void _on_record(XPointer closure, XRecordInterceptData* data);
    void _run();
    void _seed();
    void _on_key(bool press, unsigned keycode);
    void _set_phase(Phase phase);
    void _stop();

    void _grab(const x11::KeycodeSet& keys, unsigned mask, bool grab);

    x11::DisplayPtr control_;
    x11::DisplayPtr data_;
    x11::DisplayPtr grab_; // holds the chords' key grabs; the hook thread reads and drops what they catch
    x11::ModifierMasks masks_;
    XRecordContext context_ = 0;
    FileDescriptor wake_read_;
    FileDescriptor wake_write_;
    std::array<unsigned char, 256> modifier_of_{}; // written before the thread starts, read-only after
    std::atomic<bool> stopping_{false};

    std::mutex mutex_;
    std::condition_variable phase_changed_;
    Phase phase_ = Phase::STARTING;           // guarded by mutex_
    std::vector<Registration> registrations_; // guarded by mutex_

    x11::KeycodeSet down_; // hook thread only: keys held now
    bool ended_ = false;   // hook thread only: the server closed the data stream

    std::thread thread_;
};

X11HotkeyHook::Session::Session() {
    // The control connection is used by the hook thread (to seed the key state) and by the GUI thread;
    // open_display() makes Xlib thread-safe before the first connection.
    control_ = x11::open_display();
    if (!control_)
        throw UserError(QStringLiteral("X 디스플레이에 연결할 수 없어 단축키를 등록할 수 없습니다."));
    int major = 0, minor = 0;
    if (!XRecordQueryVersion(control_.get(), &major, &minor))
        throw UserError(QStringLiteral("X 서버에 RECORD 확장이 없어 단축키를 등록할 수 없습니다."));
    data_ = x11::open_display();
    if (!data_)
        throw UserError(QStringLiteral("X 디스플레이에 연결할 수 없어 단축키를 등록할 수 없습니다."));
    grab_ = x11::open_display();
    if (!grab_)
        throw UserError(QStringLiteral("X 디스플레이에 연결할 수 없어 단축키를 등록할 수 없습니다."));
    modifier_of_ = x11::modifier_table(control_.get());
    masks_ = x11::modifier_masks(control_.get());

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
    const x11::KeycodeSet keys = x11::keycodes_for(control_.get(), chord.key);
    if (keys.none())
        throw UserError(QStringLiteral("키보드에 '%1' 키가 없어 단축키 '%2'을(를) 등록할 수 없습니다.")
                            .arg(hotkey::key_name(chord.key), text.trimmed()));
    // The grab keeps the chord's key from the focused window; the recording still sees it and fires. A
    // modifier on no X modifier cannot be told apart by a grab, which would then take the bare key: such a
    // chord is only watched.
    const unsigned mask = masks_.of_chord(chord.modifiers);
    if (mask || !chord.modifiers) {
        _grab(keys, mask, true);
        if (x11::sync_and_take_error(grab_.get()) == BadAccess) {
            _grab(keys, mask, false);
            XSync(grab_.get(), False);
            throw UserError(QStringLiteral("다른 프로그램이 단축키 '%1'을(를) 쓰고 있어 등록할 수 없습니다.")
                                .arg(text.trimmed()));
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    registrations_.push_back({chord.modifiers, keys, std::move(callback)});
}

// Grabs (or lets go of) each key with the chord's modifiers, also with Caps Lock and Num Lock on, which
// the chord ignores. Only the key's press, repeats and release go to the grab: the modifiers were
// pressed before it and reach the focused window. While the key is held the server gives the grabbing
// connection the whole keyboard, so keys released in that time are seen there instead; the modifier
// state that the next key carries is right all the same.
void X11HotkeyHook::Session::_grab(const x11::KeycodeSet& keys, unsigned mask, bool grab) {
    Display* display = grab_.get();
    const Window root = DefaultRootWindow(display);
    const unsigned locks[] = {0, masks_.caps_lock, masks_.num_lock, masks_.caps_lock | masks_.num_lock};
    for (int kc = 0; kc < 256; ++kc) {
        if (!keys.test(static_cast<size_t>(kc)))
            continue;
        for (unsigned lock : locks) {
            if (grab)
                XGrabKey(display, kc, mask | lock, root, False, GrabModeAsync, GrabModeAsync);
            else
                XUngrabKey(display, kc, mask | lock, root);
        }
    }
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
    Display* grab = grab_.get();
    pollfd fds[3] = {{ConnectionNumber(data), POLLIN, 0},
                     {wake_read_.get(), POLLIN, 0},
                     {ConnectionNumber(grab), POLLIN, 0}};
    while (!ended_) {
        XRecordProcessReplies(data);
        // Only the recorded stream matters here; drop ordinary events (MappingNotify) sent to every client.
        while (XEventsQueued(data, QueuedAlready) > 0) {
            XEvent event;
            XNextEvent(data, &event);
        }
        // The grabbed keys, already seen in the recorded stream.
        while (XPending(grab) > 0) {
            XEvent event;
            XNextEvent(grab, &event);
        }
        if (ended_)
            break;
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents || ((fds[0].revents | fds[2].revents) & (POLLERR | POLLHUP | POLLNVAL)))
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

HotkeyHook& x11_hotkey_hook() {
    static X11HotkeyHook hook;
    return hook;
}
