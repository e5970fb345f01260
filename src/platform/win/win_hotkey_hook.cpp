#include "platform/win/win_hotkey_hook.h"

#include "errors.h"
#include "hotkey_chord.h"
#include "platform/win/win_injected_input.h"
#include "platform/win/win_virtual_keys.h"

#include <windows.h>
// RegisterHotKey's flags; this hook uses the chord's modifier bits of the same names instead.
#undef MOD_ALT
#undef MOD_SHIFT

#include <bitset>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// The modifier bit of a left- or right-hand modifier key, 0 for any other key.
unsigned modifier_of(unsigned vk) {
    switch (vk) {
    case VK_LCONTROL:
    case VK_RCONTROL:
        return hotkey::MOD_CTRL;
    case VK_LSHIFT:
    case VK_RSHIFT:
        return hotkey::MOD_SHIFT;
    case VK_LMENU:
    case VK_RMENU:
        return hotkey::MOD_ALT;
    case VK_LWIN:
    case VK_RWIN:
        return hotkey::MOD_SUPER;
    default:
        return 0;
    }
}

const unsigned MODIFIER_KEYS[] = {VK_LCONTROL, VK_RCONTROL, VK_LSHIFT, VK_RSHIFT,
                                  VK_LMENU,    VK_RMENU,    VK_LWIN,   VK_RWIN};

constexpr unsigned RIGHT_SHIFT_SCAN_CODE = 0x36;

// An unassigned virtual key: pressed after a consumed Alt or Win chord, it keeps the release of Alt or Win
// from opening the window menu or the Start menu, as they would when nothing seems pressed in between.
constexpr WORD MASK_KEY = 0xE8;
// Posted to the hook thread after the hook returned: input must not be sent from inside the hook.
constexpr UINT WM_SEND_MASK_KEY = WM_APP + 1;

void send_mask_key() {
    INPUT inputs[2] = {};
    for (int i = 0; i < 2; ++i) {
        inputs[i].type = INPUT_KEYBOARD;
        inputs[i].ki.wVk = MASK_KEY;
        inputs[i].ki.dwFlags = i ? KEYEVENTF_KEYUP : 0;
        inputs[i].ki.dwExtraInfo = ONDEL_INJECTED_INPUT;
    }
    SendInput(2, inputs, sizeof(INPUT));
}

// The key as the hook tracks it: the hook normally reports left- and right-hand modifiers apart, but a
// synthetic key may name only the generic one; and Ctrl turns the Pause key into Break (VK_CANCEL).
unsigned tracked_key(const KBDLLHOOKSTRUCT& key) {
    const bool extended = key.flags & LLKHF_EXTENDED;
    switch (key.vkCode) {
    case VK_SHIFT:
        return key.scanCode == RIGHT_SHIFT_SCAN_CODE ? VK_RSHIFT : VK_LSHIFT;
    case VK_CONTROL:
        return extended ? VK_RCONTROL : VK_LCONTROL;
    case VK_MENU:
        return extended ? VK_RMENU : VK_LMENU;
    case VK_CANCEL:
        return VK_PAUSE;
    default:
        return key.vkCode & 0xff;
    }
}

} // namespace

// One hook thread: it installs the hook, runs the message loop the system calls the hook from, and
// removes the hook when told to quit. Lives from the first registration to unhook_all.
class WinHotkeyHook::Session {
public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void add(unsigned modifiers, unsigned vk, std::function<void()> callback);

private:
    struct Registration {
        unsigned modifiers;
        unsigned vk;
        std::function<void()> callback;
    };
    enum class Phase { STARTING, RUNNING, FAILED };

    static LRESULT CALLBACK _hook_proc(int code, WPARAM wparam, LPARAM lparam);
    void _run();
    void _seed();
    bool _on_key(bool press, unsigned vk);
    void _set_phase(Phase phase, DWORD error = 0);

    std::mutex mutex_;
    std::condition_variable phase_changed_;
    Phase phase_ = Phase::STARTING;           // guarded by mutex_
    DWORD error_ = 0;                         // guarded by mutex_: why the hook could not be installed
    DWORD thread_id_ = 0;                     // guarded by mutex_ until RUNNING, read-only after
    std::vector<Registration> registrations_; // guarded by mutex_

    std::bitset<256> down_;     // hook thread only: keys held now
    std::bitset<256> consumed_; // hook thread only: keys whose press fired a chord, until released

    std::thread thread_;

    // The hook procedure gets no context pointer; each hook thread serves exactly one session.
    static thread_local Session* current_;
};

thread_local WinHotkeyHook::Session* WinHotkeyHook::Session::current_ = nullptr;

WinHotkeyHook::Session::Session() {
    try {
        thread_ = std::thread(&Session::_run, this);
    } catch (const std::system_error&) {
        throw UserError(QStringLiteral("단축키 감시를 시작하지 못했습니다."));
    }
    std::unique_lock<std::mutex> lock(mutex_);
    phase_changed_.wait(lock, [this] { return phase_ != Phase::STARTING; });
    const bool running = phase_ == Phase::RUNNING;
    const DWORD error = error_;
    lock.unlock();
    if (!running) {
        thread_.join(); // the thread has already left its loop
        throw UserError(
            QStringLiteral("키보드 후크를 설치하지 못해 단축키를 등록할 수 없습니다 (오류 %1).").arg(error));
    }
}

WinHotkeyHook::Session::~Session() {
    // WM_QUIT ends the loop after any hook call in progress, so no callback runs once join returns.
    PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
}

void WinHotkeyHook::Session::add(unsigned modifiers, unsigned vk, std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    registrations_.push_back({modifiers, vk, std::move(callback)});
}

void WinHotkeyHook::Session::_set_phase(Phase phase, DWORD error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        phase_ = phase;
        error_ = error;
        thread_id_ = GetCurrentThreadId();
    }
    phase_changed_.notify_all();
}

void WinHotkeyHook::Session::_run() {
    current_ = this;
    // The thread's message queue must exist before the GUI thread may post WM_QUIT to it.
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, &Session::_hook_proc, GetModuleHandleW(nullptr), 0);
    if (!hook) {
        _set_phase(Phase::FAILED, GetLastError());
        return;
    }
    // Keys pressed from here on reach the hook only once the loop below runs, so none falls between.
    _seed();
    _set_phase(Phase::RUNNING);
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.hwnd == nullptr && msg.message == WM_SEND_MASK_KEY) {
            send_mask_key();
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    UnhookWindowsHookEx(hook);
    current_ = nullptr;
}

// Modifiers already held when the hook starts send no press; take them from the keyboard's state.
void WinHotkeyHook::Session::_seed() {
    for (unsigned vk : MODIFIER_KEYS)
        down_[vk] = (GetAsyncKeyState(static_cast<int>(vk)) & 0x8000) != 0;
}

LRESULT CALLBACK WinHotkeyHook::Session::_hook_proc(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HC_ACTION && current_) {
        const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
        // The program's own Ctrl+V neither fires nor changes what the hook thinks is held.
        const bool own = (key->flags & LLKHF_INJECTED) && key->dwExtraInfo == ONDEL_INJECTED_INPUT;
        // A non-zero result keeps the key from every later hook and from the focused window.
        if (!own && current_->_on_key(!(key->flags & LLKHF_UP), tracked_key(*key)))
            return 1;
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

// True when the key belongs to a chord that fired: its press, its repeats and its release are consumed,
// so that Ctrl+M does not also break the line in the focused window. The modifiers always pass, and the
// key's release is consumed even when the modifiers went up first.
bool WinHotkeyHook::Session::_on_key(bool press, unsigned vk) {
    if (!press) {
        down_.reset(vk);
        const bool consumed = consumed_.test(vk);
        consumed_.reset(vk);
        return consumed;
    }
    // Auto-repeat sends more presses without a release: only the first one counts.
    const bool repeat = down_.test(vk);
    down_.set(vk);
    if (repeat)
        return consumed_.test(vk);
    if (modifier_of(vk))
        return false;
    unsigned modifiers = 0;
    for (unsigned m : MODIFIER_KEYS)
        if (down_.test(m))
            modifiers |= modifier_of(m);

    std::lock_guard<std::mutex> lock(mutex_);
    for (const Registration& r : registrations_) {
        if (r.modifiers != modifiers || r.vk != vk || !r.callback)
            continue;
        if (!consumed_.test(vk) && (modifiers & (hotkey::MOD_ALT | hotkey::MOD_SUPER)))
            PostThreadMessageW(GetCurrentThreadId(), WM_SEND_MASK_KEY, 0, 0);
        consumed_.set(vk);
        try {
            r.callback();
        } catch (...) {
            // A failing callback must not end the hook thread (and with it the process).
        }
    }
    return consumed_.test(vk);
}

WinHotkeyHook::WinHotkeyHook() = default;

WinHotkeyHook::~WinHotkeyHook() = default;

void WinHotkeyHook::unhook_all() {
    session_.reset();
}

void WinHotkeyHook::register_chord(const QString& chord, std::function<void()> callback) {
    const hotkey::Chord parsed = hotkey::parse_chord(chord);
    const unsigned vk = virtual_key_of(parsed.key);
    if (!vk)
        throw UserError(QStringLiteral("키보드에 '%1' 키가 없어 단축키 '%2'을(를) 등록할 수 없습니다.")
                            .arg(hotkey::key_name(parsed.key), chord.trimmed()));
    if (!session_)
        session_ = std::make_unique<Session>();
    session_->add(parsed.modifiers, vk, std::move(callback));
}

HotkeyHook& platform_hotkey_hook() {
    static WinHotkeyHook hook;
    return hook;
}
