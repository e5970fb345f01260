#include "platform/win/win_clipboard_owner.h"

#include "errors.h"

#include <cwchar>
#include <optional>

namespace {

const char* const BUSY =
    "다른 프로그램이 클립보드를 사용 중이라 붙여넣을 수 없습니다. 잠시 후 다시 시도해주세요.";
const char* const WRITE_FAILED = "클립보드에 텍스트를 넣을 수 없습니다.";
const char* const READ_FAILED = "클립보드를 읽을 수 없습니다. 클립보드를 가진 프로그램이 응답하지 않습니다.";
const char* const NO_WINDOW = "클립보드를 쓸 창을 만들 수 없습니다.";

const wchar_t CLASS_NAME[] = L"OndelClipboardOwner";

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Other programs keep the clipboard open only for moments; after about half a second the paste gives
// up instead of freezing the program.
constexpr milliseconds OPEN_PATIENCE{500};
constexpr DWORD OPEN_RETRY_MS = 25;
// A program that took the text keeps the clipboard open while it inserts it, which takes seconds for a
// large text (a wine EDIT control: about 3 s for 280,000 characters); it is waited for that long.
constexpr milliseconds PASTE_PATIENCE{5000};
constexpr int RENDER_ALL_ATTEMPTS = 20;

DWORD _process_of(HWND window) {
    DWORD process = 0;
    if (window)
        GetWindowThreadProcessId(window, &process);
    return process;
}

// Keeps the clipboard open for one scope; the window (may be null) becomes the owner on EmptyClipboard.
class OpenClipboardScope {
public:
    // `paster`: the process that is pasting the program's text, if any.
    explicit OpenClipboardScope(HWND window, std::optional<DWORD> paster = std::nullopt) {
        const Clock::time_point start = Clock::now();
        while (!OpenClipboard(window)) {
            const bool pasting = paster && _process_of(GetOpenClipboardWindow()) == *paster;
            if (Clock::now() - start >= (pasting ? PASTE_PATIENCE : OPEN_PATIENCE))
                throw UserError(BUSY);
            Sleep(OPEN_RETRY_MS);
        }
        open_ = true;
    }
    ~OpenClipboardScope() { close(); }
    OpenClipboardScope(const OpenClipboardScope&) = delete;
    OpenClipboardScope& operator=(const OpenClipboardScope&) = delete;

    void close() {
        if (open_)
            CloseClipboard();
        open_ = false;
    }

private:
    bool open_ = false;
};

// Hands a copy of `data` to the clipboard (which then owns it); false when it refused.
bool _set_data(UINT format, const void* data, size_t bytes) {
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!memory)
        return false;
    void* target = GlobalLock(memory);
    if (!target) {
        GlobalFree(memory);
        return false;
    }
    memcpy(target, data, bytes);
    GlobalUnlock(memory);
    if (!SetClipboardData(format, memory)) {
        GlobalFree(memory);
        return false;
    }
    return true;
}

// Windows programs expect CR LF between lines; a bare LF shows as no break at all in many of them.
QString _windows_line_breaks(QString text) {
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
}

bool _set_text(const std::wstring& text) {
    return _set_data(CF_UNICODETEXT, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

// Clipboard history, cloud sync and clipboard monitors skip content that carries these formats: a
// dictation passes through the clipboard only to be pasted.
bool _mark_transient() {
    const DWORD no = 0;
    return _set_data(RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing"), &no,
                     sizeof(no)) &&
           _set_data(RegisterClipboardFormatW(L"CanIncludeInClipboardHistory"), &no, sizeof(no)) &&
           _set_data(RegisterClipboardFormatW(L"CanUploadToCloudClipboard"), &no, sizeof(no));
}

} // namespace

WinClipboardOwner::WinClipboardOwner() {
    std::promise<HWND> ready;
    std::future<HWND> made = ready.get_future();
    thread_ = std::thread([this, &ready] { _run(&ready); });
    window_ = made.get();
    if (!window_) {
        thread_.join();
        throw UserError(NO_WINDOW);
    }
}

WinClipboardOwner::~WinClipboardOwner() {
    // DestroyWindow on its own thread: a text still waiting to be rendered is rendered then
    // (WM_RENDERALLFORMATS), so a paste cut short by the exit leaves it on the clipboard.
    PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
}

void WinClipboardOwner::_run(std::promise<HWND>* ready) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &WinClipboardOwner::_window_proc;
    window_class.hInstance = instance;
    window_class.lpszClassName = CLASS_NAME;
    RegisterClassExW(&window_class); // fails harmlessly when an earlier owner registered it
    HWND window = CreateWindowExW(0, CLASS_NAME, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
    ready->set_value(window);
    if (!window)
        return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0)
        DispatchMessageW(&message);
}

LRESULT CALLBACK WinClipboardOwner::_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinClipboardOwner*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self) {
        switch (message) {
        case WM_RENDERFORMAT:
            // The requester holds the clipboard open: the data is set without opening it.
            if (wparam == CF_UNICODETEXT)
                self->_render(true);
            return 0;
        case WM_RENDERALLFORMATS:
            // The window is going away while the text is still to be rendered.
            for (int attempt = 1; !OpenClipboard(window); ++attempt) {
                if (attempt >= RENDER_ALL_ATTEMPTS)
                    return 0;
                Sleep(OPEN_RETRY_MS);
            }
            if (GetClipboardOwner() == window)
                self->_render(false);
            CloseClipboard();
            return 0;
        case WM_DESTROYCLIPBOARD:
            self->_lost();
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            break;
        }
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

void WinClipboardOwner::_render(bool count) {
    std::wstring text;
    quint64 generation;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!transient_)
            return;
        text = content_;
        generation = generation_;
    }
    // The requester holds the clipboard open while it pastes.
    const DWORD requester = _process_of(GetOpenClipboardWindow());
    // Should rendering count as a change of the clipboard, the program's own write still ends with it.
    const DWORD before = GetClipboardSequenceNumber();
    if (!_set_text(text))
        return;
    const DWORD after = GetClipboardSequenceNumber();
    std::lock_guard<std::mutex> lock(mutex_);
    if (has_sequence_ && sequence_ == before)
        sequence_ = after;
    if (count && generation == generation_) {
        ++fetches_;
        paster_ = requester;
        changed_.notify_all();
    }
}

void WinClipboardOwner::_lost() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A dictation should not linger in memory once it is off the clipboard.
    content_.assign(content_.size(), L'\0');
    content_.clear();
    transient_ = false;
    changed_.notify_all();
}

void WinClipboardOwner::_remember_sequence() {
    // Read after CloseClipboard: closing adds the formats Windows derives from the text (CF_TEXT,
    // CF_LOCALE), which counts as a change of its own.
    const DWORD sequence = GetClipboardSequenceNumber();
    std::lock_guard<std::mutex> lock(mutex_);
    sequence_ = sequence;
    has_sequence_ = true;
}

QString WinClipboardOwner::text() {
    OpenClipboardScope open(window_);
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT))
        return {}; // an image, a list of files, nothing
    // An own delayed text is rendered by the owner thread, which is free while this one waits.
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    if (!data)
        throw UserError(READ_FAILED);
    const auto* chars = static_cast<const wchar_t*>(GlobalLock(data));
    if (!chars)
        throw UserError(READ_FAILED);
    const size_t capacity = GlobalSize(data) / sizeof(wchar_t);
    const QString text = QString::fromWCharArray(chars, static_cast<int>(wcsnlen(chars, capacity)));
    GlobalUnlock(data);
    return text;
}

void WinClipboardOwner::put_transient(const QString& text) {
    {
        // Until this write is through, a restore must not touch whatever the clipboard holds.
        std::lock_guard<std::mutex> lock(mutex_);
        has_sequence_ = false;
    }
    OpenClipboardScope open(window_);
    // Not under the lock: the previous owner, maybe this very window, hears of it first.
    if (!EmptyClipboard())
        throw UserError(WRITE_FAILED);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        content_ = _windows_line_breaks(text).toStdWString();
        transient_ = true;
        ++generation_;
        fetches_ = 0;
    }
    // Delayed rendering: nothing is rendered before the clipboard is closed, so the state is ready.
    SetClipboardData(CF_UNICODETEXT, nullptr);
    const bool written = IsClipboardFormatAvailable(CF_UNICODETEXT) && _mark_transient();
    open.close();
    // Also after a failed write: the clipboard was emptied by the program, so the restore may put the
    // earlier text back.
    _remember_sequence();
    if (!written)
        throw UserError(WRITE_FAILED);
}

bool WinClipboardOwner::replace_if_unchanged(const QString& text) {
    std::optional<DWORD> paster;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fetches_ > 0)
            paster = paster_;
    }
    OpenClipboardScope open(window_, paster);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!has_sequence_ || GetClipboardSequenceNumber() != sequence_)
            return false; // someone copied something since: theirs is newer
    }
    if (!EmptyClipboard())
        throw UserError(WRITE_FAILED);
    // The person's own text is an ordinary clipboard content again: rendered now and not marked.
    const bool written = text.isEmpty() || _set_text(text.toStdWString());
    open.close();
    _remember_sequence();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++generation_;
        fetches_ = 0;
        changed_.notify_all();
    }
    if (!written)
        throw UserError(WRITE_FAILED);
    return true;
}

quint64 WinClipboardOwner::fetches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fetches_;
}

bool WinClipboardOwner::wait_for_fetch(quint64 seen, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return fetches_ > seen || !transient_; });
    return transient_ && fetches_ > seen;
}
