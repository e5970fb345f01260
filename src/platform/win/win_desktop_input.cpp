#include "platform/win/win_desktop_input.h"

#include "errors.h"
#include "platform/win/win_clipboard_owner.h"
#include "platform/win/win_elevation.h"
#include "platform/win/win_injected_input.h"

#include <algorithm>
#include <thread>

#include <windows.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char* const CHORD_FAILED =
    "붙여넣기 키(Ctrl+V)를 보낼 수 없습니다. 다른 프로그램이 키 입력을 막고 있을 수 있습니다.";

constexpr milliseconds KEYBOARD_POLL{10};
constexpr milliseconds FOCUS_POLL{5};
// After this long a plain SetForegroundWindow has had its chance and the input queues are joined.
constexpr milliseconds FOCUS_FORCE_AFTER{200};

// An unassigned virtual key: pressed while Alt or Win is held, it keeps their release from opening the
// window menu or the Start menu, and Alt+Shift or Ctrl+Shift from switching the keyboard layout.
constexpr WORD MASK_KEY = 0xE8;

// The modifiers a paste waits for, each as its generic key and its left and right keys. Ctrl is not
// among them (it is part of the chord); the lock keys would toggle if lifted and pressed again.
struct Modifier {
    WORD generic, left, right;
};
constexpr Modifier WAITED_FOR[] = {
    {VK_SHIFT, VK_LSHIFT, VK_RSHIFT},
    {VK_MENU, VK_LMENU, VK_RMENU}, // AltGr is Ctrl + right Alt
    {0, VK_LWIN, VK_RWIN},
};
constexpr Modifier CONTROL = {VK_CONTROL, VK_LCONTROL, VK_RCONTROL};

bool _is_down(WORD key) {
    return key && (GetAsyncKeyState(key) & 0x8000) != 0;
}

void _add_held(const Modifier& modifier, std::vector<WORD>& held) {
    const size_t before = held.size();
    for (WORD key : {modifier.left, modifier.right})
        if (_is_down(key))
            held.push_back(key);
    // Only the generic state is known for keys sent without a side.
    if (held.size() == before && _is_down(modifier.generic))
        held.push_back(modifier.generic);
}

std::vector<WORD> _held_modifiers() {
    std::vector<WORD> held;
    for (const Modifier& modifier : WAITED_FOR)
        _add_held(modifier, held);
    return held;
}

INPUT _key(WORD key, bool up) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(key, MAPVK_VK_TO_VSC));
    const bool extended = key == VK_RCONTROL || key == VK_RMENU || key == VK_LWIN || key == VK_RWIN;
    input.ki.dwFlags = (up ? KEYEVENTF_KEYUP : 0) | (extended ? KEYEVENTF_EXTENDEDKEY : 0);
    // The program's own keyboard hook must not take the chord for the person's keys.
    input.ki.dwExtraInfo = ONDEL_INJECTED_INPUT;
    return input;
}

bool _masks_release(const std::vector<WORD>& keys) {
    for (WORD key : keys)
        if (key != VK_LCONTROL && key != VK_RCONTROL && key != VK_CONTROL)
            return true;
    return false;
}

HWND _window(WindowHandle handle) {
    return reinterpret_cast<HWND>(static_cast<quintptr>(handle));
}

void _ask_for_foreground(HWND window, bool join_queues) {
    if (IsIconic(window))
        ShowWindow(window, SW_RESTORE);
    // Windows lets only the foreground's own input queue hand the foreground on; joined to that queue
    // for a moment, this thread may.
    const DWORD own = GetCurrentThreadId();
    HWND foreground = GetForegroundWindow();
    const DWORD other = foreground ? GetWindowThreadProcessId(foreground, nullptr) : 0;
    const bool joined = join_queues && other && other != own && AttachThreadInput(own, other, TRUE);
    BringWindowToTop(window);
    SetForegroundWindow(window);
    if (joined)
        AttachThreadInput(own, other, FALSE);
}

} // namespace

WinDesktopInput::WinDesktopInput() = default;

WinDesktopInput::~WinDesktopInput() = default;

WinClipboardOwner& WinDesktopInput::_owner() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!owner_)
        owner_ = std::make_unique<WinClipboardOwner>();
    return *owner_;
}

QString WinDesktopInput::clipboard_text() {
    return _owner().text();
}

void WinDesktopInput::put_transient_clipboard_text(const QString& text) {
    _owner().put_transient(text);
}

quint64 WinDesktopInput::clipboard_fetches() {
    return _owner().fetches();
}

bool WinDesktopInput::wait_for_clipboard_fetch(quint64 seen, milliseconds timeout) {
    return _owner().wait_for_fetch(seen, timeout);
}

bool WinDesktopInput::restore_clipboard_text(const QString& text) {
    return _owner().replace_if_unchanged(text);
}

bool WinDesktopInput::hand_over_clipboard(milliseconds) {
    // Nothing to do: the restored text is put as real data, which Windows keeps after the program ends,
    // and a dictation still to be rendered is rendered when the owner window is destroyed.
    return false;
}

bool WinDesktopInput::wait_for_modifiers_released(milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        if (_held_modifiers().empty())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(KEYBOARD_POLL);
    }
}

void WinDesktopInput::send_paste_chord() {
    // Keys the person still holds would turn the chord into Ctrl+Shift+V or Ctrl+Alt+V: lift them for
    // the chord and put them back after it, so the keyboard state matches the keys held. One SendInput
    // call, so that no other key gets in between.
    std::vector<WORD> held = _held_modifiers();
    _add_held(CONTROL, held);
    const bool mask = _masks_release(held);

    std::vector<INPUT> inputs;
    if (mask) {
        inputs.push_back(_key(MASK_KEY, false));
        inputs.push_back(_key(MASK_KEY, true));
    }
    for (WORD key : held)
        inputs.push_back(_key(key, true));
    inputs.push_back(_key(VK_CONTROL, false));
    inputs.push_back(_key('V', false));
    inputs.push_back(_key('V', true));
    inputs.push_back(_key(VK_CONTROL, true));
    for (WORD key : held)
        inputs.push_back(_key(key, false));
    // The person's own release of Alt or Win, later, must not open a menu either.
    if (mask) {
        inputs.push_back(_key(MASK_KEY, false));
        inputs.push_back(_key(MASK_KEY, true));
    }

    const UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    if (sent != inputs.size())
        throw UserError(CHORD_FAILED);
}

bool WinDesktopInput::keys_reach_focused_window() {
    DWORD process_id = 0;
    if (HWND window = GetForegroundWindow())
        GetWindowThreadProcessId(window, &process_id);
    return win_elevation::keys_reach(win_elevation::system_token_query(), process_id);
}

WindowHandle WinDesktopInput::focused_window() {
    return static_cast<WindowHandle>(reinterpret_cast<quintptr>(GetForegroundWindow()));
}

std::optional<QRect> WinDesktopInput::window_geometry(WindowHandle handle) {
    HWND window = handle ? GetAncestor(_window(handle), GA_ROOT) : nullptr;
    RECT rect{};
    // Physical pixels: the program is aware of each monitor's scale (its manifest).
    if (!window || !GetWindowRect(window, &rect))
        return std::nullopt;
    return QRect(QPoint(rect.left, rect.top), QPoint(rect.right - 1, rect.bottom - 1));
}

bool WinDesktopInput::restore_focus(WindowHandle handle, milliseconds timeout) {
    HWND window = _window(handle);
    if (!handle || !IsWindow(window))
        return false; // the window is gone
    if (GetForegroundWindow() == window)
        return true;

    _ask_for_foreground(window, false);
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + timeout;
    bool forced = false;
    while (Clock::now() < deadline) {
        if (GetForegroundWindow() == window)
            return true;
        if (!IsWindow(window))
            return false;
        if (!forced && Clock::now() - start >= std::min(FOCUS_FORCE_AFTER, timeout / 2)) {
            forced = true;
            _ask_for_foreground(window, true);
        }
        std::this_thread::sleep_for(FOCUS_POLL);
    }
    return GetForegroundWindow() == window;
}

DesktopInput& platform_desktop_input() {
    static WinDesktopInput desktop;
    return desktop;
}

std::optional<int> run_desktop_helper(int, char**) {
    // The Windows clipboard keeps the data after the owner ends (WM_RENDERALLFORMATS): no helper needed.
    return std::nullopt;
}
