#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_keyboard;
struct zwlr_data_control_manager_v1;
struct zwp_virtual_keyboard_manager_v1;
struct org_kde_kwin_fake_input;

// The compositor's protocols the program may use beyond Qt's own. All by default; a test leaves some out
// to see the program on a desktop that lacks them (GNOME offers none of them).
struct WaylandProtocols {
    bool data_control = true;     // the clipboard without a focused window (wlroots, KWin)
    bool virtual_keyboard = true; // synthetic keys (wlroots)
    bool fake_input = true;       // synthetic keys (KWin)
};

// A connection of the program's own to the Wayland display (never Qt's), serviced by a thread of its
// own: other programs' clipboard requests are answered while the GUI thread waits for the paste to land.
// Every use of its Wayland objects runs on that thread through call().
class WaylandConnection {
public:
    // Throws UserError when no Wayland display can be reached.
    explicit WaylandConnection(WaylandProtocols allowed);
    ~WaylandConnection();
    WaylandConnection(const WaylandConnection&) = delete;
    WaylandConnection& operator=(const WaylandConnection&) = delete;

    // Runs `task` on the connection's thread and waits for it; its exception comes back here. Throws
    // UserError when the thread does not get to it in time or the connection is broken.
    void call(std::function<void()> task);
    // Runs `task` on the connection's thread should the display go away.
    void on_broken(std::function<void()> task);

    // Connection thread only, or before the thread runs.
    wl_display* display() const { return display_; }
    wl_seat* seat() const { return seat_; }
    zwlr_data_control_manager_v1* data_control() const { return data_control_; }
    zwp_virtual_keyboard_manager_v1* virtual_keyboard() const { return virtual_keyboard_; }
    org_kde_kwin_fake_input* fake_input() const { return fake_input_; }
    // The keymap (XKB text) the seat's keyboard had when the connection was made; empty when the seat
    // had no keyboard then.
    const std::string& seat_keymap() const { return seat_keymap_; }
    // Sends what was asked and handles what came back; false when the connection is broken.
    bool roundtrip();

private:
    static void _global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                        uint32_t version);
    static void _capabilities(void* data, wl_seat* seat, uint32_t capabilities);
    static void _keymap(void* data, wl_keyboard* keyboard, uint32_t format, int32_t fd, uint32_t size);
    void _run();
    void _broken();

    WaylandProtocols allowed_;
    void _destroy_proxies();

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    wl_keyboard* keyboard_ = nullptr;
    zwlr_data_control_manager_v1* data_control_ = nullptr;
    zwp_virtual_keyboard_manager_v1* virtual_keyboard_ = nullptr;
    org_kde_kwin_fake_input* fake_input_ = nullptr;
    std::string seat_keymap_;
    std::vector<std::function<void()>> broken_tasks_;
    int wake_[2] = {-1, -1};
    std::thread thread_;

    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    bool broken_ = false;
};
