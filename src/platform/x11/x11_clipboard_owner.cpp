#include "platform/x11/x11_clipboard_owner.h"

#include "errors.h"

#include <algorithm>
#include <climits>
#include <future>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;

const char* const NO_DISPLAY = "화면(X 서버)에 연결할 수 없어 클립보드를 쓸 수 없습니다.";
const char* const WRITE_FAILED = "클립보드에 텍스트를 넣을 수 없습니다.";
const char* const OWNER_STUCK = "클립보드 처리가 응답하지 않습니다.";

// Answers larger than this go out in increments; each increment is at most this large too.
constexpr size_t INCREMENT_BYTES = 256 * 1024;
// A requestor that stops taking increments is given up after this long.
constexpr auto STALE_TRANSFER = std::chrono::seconds(5);
// A task on the owner thread is quick (a few round trips); longer means the server does not answer.
constexpr auto TASK_TIMEOUT = std::chrono::seconds(3);

struct XFreeDeleter {
    void operator()(unsigned char* data) const { XFree(data); }
};
using PropertyData = std::unique_ptr<unsigned char, XFreeDeleter>;

} // namespace

struct X11ClipboardOwner::Transfer {
    Window requestor;
    Atom property;
    Atom type;
    QByteArray data;
    int offset = 0;
    quint64 generation;
    Clock::time_point last_step;
};

X11ClipboardOwner::X11ClipboardOwner() : display_(x11::open_display()) {
    if (!display_)
        throw UserError(NO_DISPLAY);
    Display* d = display_.get();
    atoms_ = x11::Atoms::intern(d);
    window_ = x11::create_property_window(d);
    const long max_request = XExtendedMaxRequestSize(d) ? XExtendedMaxRequestSize(d) : XMaxRequestSize(d);
    max_property_bytes_ = std::min(INCREMENT_BYTES, static_cast<size_t>(max_request) * 4 - 1024);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    XFlush(d);
    thread_ = std::thread([this] { _run(); });
}

X11ClipboardOwner::~X11ClipboardOwner() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    const uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof(one)) < 0) {
        // The counter cannot overflow here; the thread also wakes on its poll timeout.
    }
    thread_.join();
    close(wake_fd_);
    XDestroyWindow(display_.get(), window_);
}

void X11ClipboardOwner::put(const QByteArray& utf8, bool secret) {
    _call([this, utf8, secret] {
        Display* d = display_.get();
        const Time now = _server_time();
        XSetSelectionOwner(d, atoms_.clipboard, window_, now);
        if (XGetSelectionOwner(d, atoms_.clipboard) != window_)
            throw UserError(WRITE_FAILED);
        content_ = utf8;
        secret_ = secret;
        acquired_at_ = now;
        std::lock_guard<std::mutex> lock(mutex_);
        owned_ = true;
        ++generation_;
        fetches_ = 0;
        changed_.notify_all();
    });
}

bool X11ClipboardOwner::replace_if_owned(const QByteArray& utf8) {
    // Shared, not on this stack: a task that outlives a timed-out call must not write into it.
    auto replaced = std::make_shared<bool>(false);
    _call([this, utf8, replaced] {
        // Asked of the server: a SelectionClear may still be on its way.
        if (XGetSelectionOwner(display_.get(), atoms_.clipboard) != window_) {
            _lost();
            return;
        }
        // The ownership and its time stay as they are: re-taking it with a fresh time could win against
        // a copy the user made just now whose request is still on its way.
        content_ = utf8;
        secret_ = false;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!owned_)
            return;
        ++generation_;
        fetches_ = 0;
        *replaced = true;
        changed_.notify_all();
    });
    return *replaced;
}

quint64 X11ClipboardOwner::fetches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fetches_;
}

bool X11ClipboardOwner::wait_for_fetch(quint64 seen, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return fetches_ > seen || !owned_; });
    return owned_ && fetches_ > seen;
}

bool X11ClipboardOwner::hand_over(std::chrono::milliseconds timeout) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!owned_)
            return false;
    }
    auto requested = std::make_shared<bool>(false);
    try {
        _call([this, requested] { *requested = _request_hand_over(); });
    } catch (const UserError&) {
        return false; // the program is ending: a stuck owner thread only means there is nothing to save
    }
    if (!*requested)
        return false;
    // The owner thread answers the manager's requests for the content meanwhile.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return hand_over_answered_; });
    return handed_over_;
}

std::optional<QByteArray> X11ClipboardOwner::content_to_keep() {
    auto kept = std::make_shared<std::optional<QByteArray>>();
    try {
        _call([this, kept] {
            if (XGetSelectionOwner(display_.get(), atoms_.clipboard) != window_) {
                _lost();
                return;
            }
            if (!secret_)
                *kept = content_;
        });
    } catch (const UserError&) {
        return std::nullopt; // a stuck owner thread: nothing can be read from it
    }
    return *kept;
}

bool X11ClipboardOwner::wait_until_lost(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return !owned_; });
}

void X11ClipboardOwner::wait_until_lost() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !owned_; });
}

bool X11ClipboardOwner::_request_hand_over() {
    Display* d = display_.get();
    if (XGetSelectionOwner(d, atoms_.clipboard) != window_) {
        _lost();
        return false;
    }
    if (XGetSelectionOwner(d, atoms_.clipboard_manager) == None)
        return false;
    // Without a list of targets in the property the manager asks for TARGETS, and so sees the secret
    // hint should the clipboard still hold a dictation.
    XDeleteProperty(d, window_, atoms_.reply_property);
    const Time now = _server_time();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hand_over_answered_ = false;
        handed_over_ = false;
    }
    hand_over_pending_ = true;
    XConvertSelection(d, atoms_.clipboard_manager, atoms_.save_targets, atoms_.reply_property, window_, now);
    XFlush(d);
    return true;
}

void X11ClipboardOwner::_hand_over_answered(bool saved) {
    hand_over_pending_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    hand_over_answered_ = true;
    handed_over_ = saved;
    changed_.notify_all();
}

void X11ClipboardOwner::_call(std::function<void()> task) {
    auto job = std::make_shared<std::packaged_task<void()>>(std::move(task));
    std::future<void> done = job->get_future();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back([job] { (*job)(); });
    }
    const uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof(one)) < 0) {
        // Only fails when the counter is full, and then the thread is awake anyway.
    }
    if (done.wait_for(TASK_TIMEOUT) != std::future_status::ready)
        throw UserError(OWNER_STUCK);
    done.get();
}

void X11ClipboardOwner::_run() {
    Display* d = display_.get();
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
        while (XPending(d)) {
            XEvent event;
            XNextEvent(d, &event);
            _handle(event);
        }
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_)
                break;
            tasks.swap(tasks_);
        }
        for (auto& task : tasks)
            task();
        _drop_stale_transfers();
        if (XPending(d))
            continue; // events read during the tasks' round trips
        fds[0].revents = fds[1].revents = 0;
        poll(fds, 2, transfers_.empty() ? -1 : 1000);
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            if (read(wake_fd_, &count, sizeof(count)) < 0) {
                // Nonblocking and already drained: nothing to do.
            }
        }
    }
    x11::sync_and_take_error(d);
}

void X11ClipboardOwner::_handle(XEvent& event) {
    switch (event.type) {
    case SelectionRequest:
        _answer(event);
        break;
    case SelectionClear:
        if (event.xselectionclear.selection == atoms_.clipboard && event.xselectionclear.window == window_)
            _lost();
        break;
    case PropertyNotify:
        if (event.xproperty.state == PropertyDelete)
            _continue_transfer(event.xproperty.window, event.xproperty.atom);
        break;
    case SelectionNotify:
        if (hand_over_pending_ && event.xselection.requestor == window_ &&
            event.xselection.selection == atoms_.clipboard_manager &&
            event.xselection.target == atoms_.save_targets)
            _hand_over_answered(event.xselection.property != None);
        break;
    default:
        break;
    }
    XFlush(display_.get());
}

void X11ClipboardOwner::_answer(const XEvent& event) {
    const XSelectionRequestEvent& request = event.xselectionrequest;
    XSelectionEvent notify{};
    notify.type = SelectionNotify;
    notify.display = request.display;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.time = request.time;
    notify.property = None;

    // Old clients leave the property out: the target's name is used for it then.
    const Atom property = request.property == None ? request.target : request.property;
    bool owned;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        owned = owned_;
    }
    const bool valid = owned && request.selection == atoms_.clipboard && request.owner == window_ &&
                       (request.time == CurrentTime || request.time >= acquired_at_);
    if (valid) {
        // MULTIPLE needs the requestor's list of pairs in a property it named.
        const bool written = request.target == atoms_.multiple
                                 ? request.property != None && _write_multiple(request.requestor, property)
                                 : _write_target(request.requestor, request.target, property);
        if (written)
            notify.property = property;
    }
    XSendEvent(display_.get(), request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&notify));
}

bool X11ClipboardOwner::_write_multiple(unsigned long requestor, unsigned long property) {
    Display* d = display_.get();
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* raw = nullptr;
    const int status = XGetWindowProperty(d, requestor, property, 0, LONG_MAX / 4, False, AnyPropertyType,
                                          &type, &format, &items, &after, &raw);
    PropertyData owned(raw);
    if (status != Success || !raw || format != 32 || items < 2)
        return false;
    // (target, property) pairs; each one that cannot be answered gets None as its property.
    const auto* listed = reinterpret_cast<const Atom*>(raw);
    std::vector<Atom> pairs(listed, listed + items - items % 2);
    for (size_t i = 0; i < pairs.size(); i += 2) {
        const bool written = pairs[i] != atoms_.multiple && pairs[i + 1] != None &&
                             _write_target(requestor, pairs[i], pairs[i + 1]);
        if (!written)
            pairs[i + 1] = None;
    }
    XChangeProperty(d, requestor, property, atoms_.atom_pair, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
    return true;
}

bool X11ClipboardOwner::_write_target(unsigned long requestor, unsigned long target, unsigned long property) {
    Display* d = display_.get();
    if (target == atoms_.targets) {
        std::vector<Atom> targets = {atoms_.targets,     atoms_.timestamp,       atoms_.multiple,
                                     atoms_.utf8_string, atoms_.text_plain_utf8, atoms_.string,
                                     atoms_.text,        atoms_.text_plain};
        if (secret_)
            targets.push_back(atoms_.password_hint);
        XChangeProperty(d, requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(targets.data()), static_cast<int>(targets.size()));
        return true;
    }
    if (target == atoms_.timestamp) {
        long time = static_cast<long>(acquired_at_);
        XChangeProperty(d, requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&time), 1);
        return true;
    }
    if (target == atoms_.password_hint) {
        if (!secret_)
            return false;
        static const char secret[] = "secret";
        XChangeProperty(d, requestor, property, atoms_.password_hint, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(secret), sizeof(secret) - 1);
        return true;
    }

    QByteArray data;
    Atom type;
    if (target == atoms_.utf8_string || target == atoms_.text) {
        data = content_;
        type = atoms_.utf8_string;
    } else if (target == atoms_.text_plain_utf8) {
        data = content_;
        type = atoms_.text_plain_utf8;
    } else if (target == atoms_.string || target == atoms_.text_plain) {
        data = QString::fromUtf8(content_).toLatin1(); // STRING is Latin-1; others become '?'
        type = target;
    } else {
        return false; // formats the program does not offer
    }

    quint64 generation;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        generation = generation_;
    }
    if (static_cast<size_t>(data.size()) <= max_property_bytes_) {
        XChangeProperty(d, requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.constData()), data.size());
        _count_fetch(generation);
        return true;
    }
    // Too large for one request: announce the size, then hand out a piece each time the requestor
    // deletes the property.
    XSelectInput(d, requestor, PropertyChangeMask);
    long size = data.size();
    XChangeProperty(d, requestor, property, atoms_.incr, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&size), 1);
    auto transfer = std::make_unique<Transfer>();
    transfer->requestor = requestor;
    transfer->property = property;
    transfer->type = type;
    transfer->data = data;
    transfer->generation = generation;
    transfer->last_step = Clock::now();
    transfers_.push_back(std::move(transfer));
    return true;
}

void X11ClipboardOwner::_continue_transfer(unsigned long window, unsigned long property) {
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
        Transfer& t = **it;
        if (t.requestor != window || t.property != property)
            continue;
        Display* d = display_.get();
        const int piece = std::min(static_cast<int>(max_property_bytes_), t.data.size() - t.offset);
        XChangeProperty(d, t.requestor, t.property, t.type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(t.data.constData() + t.offset), piece);
        t.offset += piece;
        t.last_step = Clock::now();
        if (piece == 0) { // the empty piece ends the transfer
            _count_fetch(t.generation);
            _end_transfer(it);
        }
        return;
    }
}

void X11ClipboardOwner::_drop_stale_transfers() {
    const Clock::time_point now = Clock::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
        if (now - (*it)->last_step > STALE_TRANSFER) {
            it = _end_transfer(it);
        } else {
            ++it;
        }
    }
    // Errors here are about requestor windows that went away.
    x11::sync_and_take_error(display_.get());
}

X11ClipboardOwner::Transfers::iterator X11ClipboardOwner::_end_transfer(Transfers::iterator transfer) {
    const Window requestor = (*transfer)->requestor;
    auto next = transfers_.erase(transfer);
    // One requestor may take several targets in increments at once (MULTIPLE): its property changes are
    // still needed until the last of them ends.
    const bool more =
        std::any_of(transfers_.begin(), transfers_.end(),
                    [&](const std::unique_ptr<Transfer>& t) { return t->requestor == requestor; });
    if (!more)
        XSelectInput(display_.get(), requestor, NoEventMask);
    return next;
}

unsigned long X11ClipboardOwner::_server_time() {
    // The selection's time must be a server time (not CurrentTime); an empty append to an own property
    // yields one in its PropertyNotify.
    Display* d = display_.get();
    XChangeProperty(d, window_, atoms_.time_property, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    XEvent event;
    struct Match {
        Window window;
        Atom atom;
    } match{window_, atoms_.time_property};
    XIfEvent(
        d, &event,
        [](Display*, XEvent* e, XPointer arg) -> int {
            const auto* m = reinterpret_cast<const Match*>(arg);
            return e->type == PropertyNotify && e->xproperty.window == m->window &&
                   e->xproperty.atom == m->atom;
        },
        reinterpret_cast<XPointer>(&match));
    return event.xproperty.time;
}

void X11ClipboardOwner::_count_fetch(quint64 generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_)
        return;
    ++fetches_;
    changed_.notify_all();
}

void X11ClipboardOwner::_lost() {
    content_.clear(); // a dictation should not linger in memory once it is off the clipboard
    secret_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    owned_ = false;
    changed_.notify_all();
}
