/*
 * Owns one connection to the Wayland compositor and the thread that serves it. The constructor
 * connects, binds the permitted globals and fetches the seat's keymap on the caller's thread, and
 * only then starts the loop. From there on, other threads hand work over through a mutex-guarded
 * queue and a wake pipe, while the loop alternates between running that work and dispatching
 * compositor events. A broken connection ends the loop, after the registered loss tasks and the
 * work still queued have run.
 */
#include "platform/wayland/wayland_connection.h"

#include "errors.h"

#include <cstring>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace {

const char* const NO_DISPLAY = "화면(Wayland)에 연결할 수 없어 붙여넣을 수 없습니다.";
const char* const STUCK = "화면(Wayland)과의 연결이 응답하지 않습니다.";

// A task is a few round trips; longer means the compositor does not answer.
constexpr auto TASK_TIMEOUT = std::chrono::seconds(3);

} // namespace

// A global that is not announced, not allowed or too old leaves its pointer unset, so users have
// to test it, as the clipboard does. For fake input, an announced version 3 is skipped, while 5 is
// bound as 4.
void WaylandConnection::_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                                uint32_t version) {
    auto* self = static_cast<WaylandConnection*>(data);
    // With several seats the first one announced is kept. Bound at version 1, it sends
    // capabilities but no name event.
    if (!std::strcmp(interface, wl_seat_interface.name) && !self->seat_) {
        self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (!std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) &&
               self->allowed_.data_control) {
        // Version 1: the primary selection is none of the program's business.
        self->data_control_ = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    } else if (!std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) &&
               self->allowed_.virtual_keyboard) {
        self->virtual_keyboard_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    } else if (!std::strcmp(interface, org_kde_kwin_fake_input_interface.name) && self->allowed_.fake_input &&
               version >= 4) {
        // Version 4 brought keys.
        self->fake_input_ = static_cast<org_kde_kwin_fake_input*>(
            wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
    }
}

void WaylandConnection::_capabilities(void* data, wl_seat* seat, uint32_t capabilities) {
    auto* self = static_cast<WaylandConnection*>(data);
    if (!(capabilities & WL_SEAT_CAPABILITY_KEYBOARD) || self->keyboard_)
        return;
    // Static because libwayland keeps the pointer rather than a copy. Only the keymap matters
    // here; the empty handlers fill the slots of events that may still arrive.
    static const wl_keyboard_listener listener = {
        &WaylandConnection::_keymap,
        [](void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {},
        [](void*, wl_keyboard*, uint32_t, wl_surface*) {},
        [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {},
        [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {},
        [](void*, wl_keyboard*, int32_t, int32_t) {},
    };
    self->keyboard_ = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(self->keyboard_, &listener, self);
}

void WaylandConnection::_keymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
    auto* self = static_cast<WaylandConnection*>(data);
    // Only the first: later ones follow whichever keyboard typed last, the program's own among them.
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && self->seat_keymap_.empty() && size > 0) {
        void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            // The text ends at the first NUL or at `size`, whichever comes first: a 6-byte map
            // holding "abc" and three NULs gives 3 characters.
            self->seat_keymap_.assign(static_cast<const char*>(map),
                                      strnlen(static_cast<const char*>(map), size));
            munmap(map, size);
        }
    }
    // The descriptor belongs to the receiver, so it is closed for ignored keymaps too.
    close(fd);
}

WaylandConnection::WaylandConnection(WaylandProtocols allowed) : allowed_(allowed) {
    display_ = wl_display_connect(nullptr);
    if (!display_)
        throw UserError(NO_DISPLAY);
    registry_ = wl_display_get_registry(display_);
    static const wl_registry_listener registry_listener = {&WaylandConnection::_global,
                                                           [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(registry_, &registry_listener, this);
    // The registry's announcements are handled within this round trip, so `seat_` is settled
    // before it is tested.
    wl_display_roundtrip(display_);
    if (seat_) {
        static const wl_seat_listener listener = {&WaylandConnection::_capabilities,
                                                  [](void*, wl_seat*, const char*) {}};
        wl_seat_add_listener(seat_, &listener, this);
        // The capabilities, then the keyboard's keymap.
        wl_display_roundtrip(display_);
        wl_display_roundtrip(display_);
    }
    // Both ends are non-blocking: a wake-up never stalls its sender, and the drain loop in _run
    // ends once the pipe is empty.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) < 0 || wl_display_get_error(display_) != 0) {
        _destroy_proxies();
        wl_display_disconnect(display_);
        throw UserError(NO_DISPLAY);
    }
    thread_ = std::thread([this] { _run(); });
}

WaylandConnection::~WaylandConnection() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    if (write(wake_[1], "x", 1) < 0) {
        // The pipe is full: the thread is awake anyway.
    }
    // Joined before anything is closed or destroyed, since the loop uses the pipe and the display
    // until it returns. After a break it has already returned.
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
    // The objects the others made went with them.
    _destroy_proxies();
    wl_display_disconnect(display_);
}

void WaylandConnection::_destroy_proxies() {
    // Disconnecting frees none of the client's own objects.
    for (void* proxy : {static_cast<void*>(keyboard_), static_cast<void*>(data_control_),
                        static_cast<void*>(virtual_keyboard_), static_cast<void*>(fake_input_),
                        static_cast<void*>(seat_), static_cast<void*>(registry_)})
        if (proxy)
            wl_proxy_destroy(static_cast<wl_proxy*>(proxy));
}

// Also dispatches incoming events, so listeners may run and change state before it returns. Once
// the loop runs, it belongs inside a task given to call().
bool WaylandConnection::roundtrip() {
    return wl_display_roundtrip(display_) >= 0;
}

// Runs `task` on the connection's thread and waits; an exception thrown there is rethrown here by
// get(). After a timeout the task may still run, so it must not refer to the caller's stack.
// Called from the connection's own thread, it would wait for itself until the timeout.
void WaylandConnection::call(std::function<void()> task) {
    auto job = std::make_shared<std::packaged_task<void()>>(std::move(task));
    std::future<void> done = job->get_future();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tested under the lock that _broken takes to set it: a task is either refused here or
        // queued in time for _broken to run it.
        if (broken_)
            throw UserError(NO_DISPLAY);
        tasks_.push_back([job] { (*job)(); });
    }
    if (write(wake_[1], "x", 1) < 0) {
        // Full: the thread is awake anyway.
    }
    if (done.wait_for(TASK_TIMEOUT) != std::future_status::ready)
        throw UserError(STUCK);
    done.get();
}

void WaylandConnection::on_broken(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    broken_tasks_.push_back(std::move(task));
}

void WaylandConnection::_run() {
    const int fd = wl_display_get_fd(display_);
    for (;;) {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Tasks still queued at a stop are not run, nor are the on_broken ones.
            if (stop_)
                return;
            tasks.swap(tasks_);
        }
        // Run without the lock, so that other threads can queue more meanwhile. Their wake byte
        // makes the poll below return at once.
        for (auto& task : tasks)
            task();

        // Reading can only be prepared while the event queue is empty, so events left over from
        // the tasks' round trips are dispatched first; otherwise poll could sleep on them.
        while (wl_display_prepare_read(display_) != 0)
            wl_display_dispatch_pending(display_);
        wl_display_flush(display_);
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        poll(fds, 2, -1);
        // Each successful prepare must be matched by a read or a cancel, even when only the pipe
        // woke the loop.
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP))
            wl_display_read_events(display_);
        else
            wl_display_cancel_read(display_);
        if (fds[1].revents & POLLIN) {
            char drain[64];
            while (read(wake_[0], drain, sizeof(drain)) > 0) {
            }
        }
        if (wl_display_dispatch_pending(display_) < 0 || wl_display_get_error(display_) != 0) {
            _broken();
            return;
        }
    }
}

void WaylandConnection::_broken() {
    std::vector<std::function<void()>> tasks;
    std::deque<std::function<void()>> waiting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        broken_ = true;
        tasks.swap(broken_tasks_);
        waiting.swap(tasks_);
    }
    for (auto& task : tasks)
        task();
    // Callers waiting on these learn of it from their tasks: each runs and finds the connection dead.
    for (auto& task : waiting)
        task();
}
