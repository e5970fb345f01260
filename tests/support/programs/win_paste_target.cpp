// A small Windows application to paste into, started by the tests as a separate process (under wine on
// the test desktop). Plain Win32, so it needs no DLL beside it. It reports on standard output:
//   READY <window>      once, when its text field has the keyboard focus (or after 3 s without it);
//                       <window> is its top-level window handle in decimal
//   TEXT <hex>          after each change of the text: the whole text as UTF-8, hex-encoded
// Usage: ondel_win_paste_target [TITLE]                  a window titled TITLE ("Ondel paste target")
//        ondel_win_paste_target --hold-clipboard MS      opens the clipboard, prints HOLDING, keeps it
//                                                        open for MS milliseconds, closes it and exits
// With --text TEXT its text field starts with TEXT, the cursor at its end. Like any EDIT control, it
// takes Ctrl+M as a line break and Ctrl+A as "select all".
// With --hold-after-paste MS, a paste keeps the clipboard open MS milliseconds before it inserts the
// text, as a slow program would.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <string>

namespace {

const wchar_t CLASS_NAME[] = L"OndelWinPasteTarget";
constexpr UINT_PTR READY_TIMER = 1;
constexpr UINT READY_FALLBACK_MS = 3000;
constexpr int EDIT_ID = 1;

HWND edit_window = nullptr;
WNDPROC edit_procedure = nullptr;
DWORD paste_hold_ms = 0;
bool ready_reported = false;

void _print_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string _utf8(const std::wstring& text) {
    if (text.empty())
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size, nullptr,
                        nullptr);
    return out;
}

std::string _hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xF]);
    }
    return out;
}

void _report_ready(HWND window) {
    if (ready_reported)
        return;
    ready_reported = true;
    KillTimer(window, READY_TIMER);
    _print_line("READY " + std::to_string(reinterpret_cast<UINT_PTR>(window)));
}

void _report_text() {
    const int length = GetWindowTextLengthW(edit_window);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    const int copied = GetWindowTextW(edit_window, &text[0], length + 1);
    text.resize(static_cast<size_t>(copied > 0 ? copied : 0));
    _print_line("TEXT " + _hex(_utf8(text)));
}

LRESULT CALLBACK _slow_edit_proc(HWND edit, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != WM_PASTE)
        return CallWindowProcW(edit_procedure, edit, message, wparam, lparam);
    if (!OpenClipboard(edit))
        return 0;
    std::wstring text;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        text = static_cast<const wchar_t*>(GlobalLock(data));
        GlobalUnlock(data);
    }
    Sleep(paste_hold_ms);
    SendMessageW(edit, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(text.c_str()));
    CloseClipboard();
    return 0;
}

LRESULT CALLBACK _window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_CREATE:
        edit_window = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"",
                                      WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL |
                                          ES_WANTRETURN,
                                      0, 0, 0, 0, window, reinterpret_cast<HMENU>(EDIT_ID), nullptr, nullptr);
        if (!edit_window)
            return -1;
        SendMessageW(edit_window, EM_SETLIMITTEXT, 0, 0); // no 32K limit
        if (paste_hold_ms)
            edit_procedure = reinterpret_cast<WNDPROC>(
                SetWindowLongPtrW(edit_window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&_slow_edit_proc)));
        return 0;
    case WM_SIZE:
        MoveWindow(edit_window, 0, 0, LOWORD(lparam), HIWORD(lparam), TRUE);
        return 0;
    case WM_SETFOCUS:
        // Whenever the window is activated again, the text field takes the keys.
        SetFocus(edit_window);
        return 0;
    case WM_COMMAND:
        if (LOWORD(wparam) == EDIT_ID && HIWORD(wparam) == EN_CHANGE)
            _report_text();
        else if (LOWORD(wparam) == EDIT_ID && HIWORD(wparam) == EN_SETFOCUS)
            _report_ready(window);
        return 0;
    case WM_TIMER:
        if (wparam == READY_TIMER)
            _report_ready(window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

int _hold_clipboard(DWORD milliseconds) {
    while (!OpenClipboard(nullptr))
        Sleep(10);
    _print_line("HOLDING");
    Sleep(milliseconds);
    CloseClipboard();
    return 0;
}

int _show_window(const std::wstring& title, const std::wstring& text) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = _window_proc;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_IBEAM));
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = CLASS_NAME;
    if (!RegisterClassExW(&window_class))
        return 1;
    HWND window = CreateWindowExW(0, CLASS_NAME, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                  CW_USEDEFAULT, 480, 240, nullptr, nullptr, instance, nullptr);
    if (!window)
        return 1;
    if (!text.empty()) {
        SetWindowTextW(edit_window, text.c_str());
        SendMessageW(edit_window, EM_SETSEL, text.size(), text.size());
    }
    ShowWindow(window, SW_SHOWNORMAL);
    SetForegroundWindow(window);
    SetFocus(edit_window);
    SetTimer(window, READY_TIMER, READY_FALLBACK_MS, nullptr);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    // Lines end in a plain LF: the reader may be a Linux program.
    _setmode(_fileno(stdout), _O_BINARY);
    std::wstring title = L"Ondel paste target";
    std::wstring text;
    for (int i = 1; i < argc; ++i) {
        if (std::wcscmp(argv[i], L"--hold-clipboard") == 0 && i + 1 < argc)
            return _hold_clipboard(static_cast<DWORD>(std::wcstoul(argv[i + 1], nullptr, 10)));
        if (std::wcscmp(argv[i], L"--hold-after-paste") == 0 && i + 1 < argc)
            paste_hold_ms = static_cast<DWORD>(std::wcstoul(argv[++i], nullptr, 10));
        else if (std::wcscmp(argv[i], L"--text") == 0 && i + 1 < argc)
            text = argv[++i];
        else
            title = argv[i];
    }
    return _show_window(title, text);
}
