// The Windows desktop under wine: the clipboard seen through plain Win32 calls, a Win32 window to paste
// into, keys from the X server. The cases every desktop shares are in contract/desktop_input_contract.cpp;
// the Windows ones follow.
#include "contract/desktop_input_contract.h"
#include "errors.h"
#include "host_process.h"
#include "input_controller.h"
#include "platform/desktop_input.h"
#include "platform/win/win_desktop_input.h"
#include "platform/win/win_injected_input.h"
#include "test_waits.h"
#include "win/win_paste_target_client.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QtTest>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <windows.h>

using namespace std::chrono_literals;
using input_controller::type_at_cursor;

namespace {

const QString DICTATION =
    QStringLiteral("안녕하세요 👋🏽 받아쓰기\n둘째 줄 🇰🇷 ❤️\n\n셋째 줄 끝");
const QString PREVIOUS = QStringLiteral("이전에 복사한 글 ✂️ PREV");
const QString BUSY =
    QStringLiteral("다른 프로그램이 클립보드를 사용 중이라 붙여넣을 수 없습니다. 잠시 후 다시 시도해주세요.");
const wchar_t* const EXCLUSION_FORMATS[] = {L"ExcludeClipboardContentFromMonitorProcessing",
                                            L"CanIncludeInClipboardHistory", L"CanUploadToCloudClipboard"};

// The dictation as it is put on the clipboard: with the CR LF line breaks of Windows.
QString _with_crlf(const QString& text) {
    QString crlf = text;
    return crlf.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
}

WindowHandle _handle(HWND window) {
    return static_cast<WindowHandle>(reinterpret_cast<quintptr>(window));
}

// ---- the clipboard, seen through plain Win32 calls (not the code under test) ----

bool _open_clipboard() {
    QElapsedTimer timer;
    timer.start();
    while (!OpenClipboard(nullptr)) {
        if (timer.elapsed() > WAIT_MS)
            return false;
        Sleep(10);
    }
    return true;
}

bool _set_global(UINT format, const void* data, size_t bytes) {
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    memcpy(GlobalLock(memory), data, bytes);
    GlobalUnlock(memory);
    if (SetClipboardData(format, memory))
        return true;
    GlobalFree(memory);
    return false;
}

// Copies `text` as another program without a window would.
bool _copy_text(const QString& text) {
    if (!_open_clipboard())
        return false;
    const std::wstring chars = text.toStdWString();
    const bool done =
        EmptyClipboard() && _set_global(CF_UNICODETEXT, chars.c_str(), (chars.size() + 1) * sizeof(wchar_t));
    CloseClipboard();
    return done;
}

// Copies a small picture (no text at all).
bool _copy_image() {
    if (!_open_clipboard())
        return false;
    struct {
        BITMAPINFOHEADER header;
        DWORD pixels[4];
    } dib{};
    dib.header.biSize = sizeof(BITMAPINFOHEADER);
    dib.header.biWidth = 2;
    dib.header.biHeight = 2;
    dib.header.biPlanes = 1;
    dib.header.biBitCount = 32;
    dib.header.biCompression = BI_RGB;
    for (DWORD& pixel : dib.pixels)
        pixel = 0x00FF0000;
    const bool done = EmptyClipboard() && _set_global(CF_DIB, &dib, sizeof(dib));
    CloseClipboard();
    return done;
}

const QString NO_TEXT = QStringLiteral("<no text>");

// The clipboard's text; NO_TEXT when it holds no text.
QString _clipboard_text() {
    if (!_open_clipboard())
        return QStringLiteral("<clipboard stayed busy>");
    QString text = NO_TEXT;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        text = QString::fromWCharArray(static_cast<const wchar_t*>(GlobalLock(data)));
        GlobalUnlock(data);
    }
    CloseClipboard();
    return text;
}

int _format_count() {
    if (!_open_clipboard())
        return -1;
    const int count = CountClipboardFormats();
    CloseClipboard();
    return count;
}

// The DWORD a registered format holds; nothing when the clipboard lacks it.
std::optional<DWORD> _format_value(const wchar_t* name) {
    const UINT format = RegisterClipboardFormatW(name);
    if (!IsClipboardFormatAvailable(format) || !_open_clipboard())
        return std::nullopt;
    std::optional<DWORD> value;
    if (HANDLE data = GetClipboardData(format)) {
        if (GlobalSize(data) >= sizeof(DWORD))
            value = *static_cast<const DWORD*>(GlobalLock(data));
        else
            value = 0xFFFFFFFF; // present, with less than a DWORD
        GlobalUnlock(data);
    }
    CloseClipboard();
    return value;
}

// ---- the X desktop under wine ----

// Runs xdotool on the test desktop's X server; its output, or nothing when it failed.
std::optional<QByteArray> _xdotool(const QStringList& args) {
    const HostProcess::Result result =
        HostProcess::run(QStringLiteral("/usr/bin/xdotool"), args, {}, WAIT_MS);
    if (!result.finished || result.exit_code != 0)
        return std::nullopt;
    return result.output;
}

// The X server's clipboard text as a Linux program reads it.
QByteArray _xclip_text() {
    const HostProcess::Result result =
        HostProcess::run(QStringLiteral("/usr/bin/xclip"), {"-selection", "clipboard", "-o"}, {}, WAIT_MS);
    return result.finished && result.exit_code == 0 ? result.output : QByteArray("<xclip failed>");
}

// Presses or releases a key on the X server, as the person's fingers would: wine passes it to its
// foreground window as an ordinary key, without the program's mark.
bool _xdotool_key(const QString& action, const QString& key) {
    return _xdotool({action, key}).has_value();
}

// ---- keys ----

// Left, right and generic keys of one modifier count as one.
DWORD _modifier_group(const QString& x_key) {
    if (x_key.startsWith("Shift"))
        return VK_SHIFT;
    if (x_key.startsWith("Control"))
        return VK_CONTROL;
    if (x_key.startsWith("Alt"))
        return VK_MENU;
    return VK_LWIN; // Super
}

DWORD _modifier_group(DWORD key) {
    switch (key) {
    case VK_SHIFT:
    case VK_LSHIFT:
    case VK_RSHIFT:
        return VK_SHIFT;
    case VK_CONTROL:
    case VK_LCONTROL:
    case VK_RCONTROL:
        return VK_CONTROL;
    case VK_MENU:
    case VK_LMENU:
    case VK_RMENU:
        return VK_MENU;
    case VK_LWIN:
    case VK_RWIN:
        return VK_LWIN;
    default:
        return key;
    }
}

struct KeyEvent {
    DWORD key;
    bool up;
    ULONG_PTR extra;
};

// Records every key event of the desktop with a low-level keyboard hook on a thread of its own: the
// keys exactly as the system passes them on, with the mark they carry.
class KeyRecorder {
public:
    KeyRecorder() {
        std::promise<DWORD> ready;
        std::future<DWORD> started = ready.get_future();
        current_ = this;
        thread_ = std::thread([&ready] {
            HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, &KeyRecorder::_hook, GetModuleHandleW(nullptr), 0);
            MSG message;
            PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE); // the thread's queue, for WM_QUIT
            ready.set_value(hook ? GetCurrentThreadId() : 0);
            if (!hook)
                return;
            while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            }
            UnhookWindowsHookEx(hook);
        });
        thread_id_ = started.get();
    }
    ~KeyRecorder() {
        if (thread_id_)
            PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
        thread_.join();
        current_ = nullptr;
    }
    bool hooked() const { return thread_id_ != 0; }
    std::vector<KeyEvent> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    static LRESULT CALLBACK _hook(int code, WPARAM wparam, LPARAM lparam) {
        if (code == HC_ACTION && current_) {
            const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
            std::lock_guard<std::mutex> lock(current_->mutex_);
            current_->events_.push_back({key->vkCode, (key->flags & LLKHF_UP) != 0, key->dwExtraInfo});
        }
        return CallNextHookEx(nullptr, code, wparam, lparam);
    }

    static KeyRecorder* current_;
    std::thread thread_;
    DWORD thread_id_ = 0;
    std::mutex mutex_;
    std::vector<KeyEvent> events_;
};
KeyRecorder* KeyRecorder::current_ = nullptr;

// ---- the program to paste into ----

class WinPasteWindow : public PasteWindow {
public:
    explicit WinPasteWindow(const QStringList& args) : target_(args) {}
    WindowHandle wait_ready() override { return _handle(target_.wait_ready()); }
    QString text() override { return target_.text(); }
    int changes() override { return target_.changes(); }

private:
    WinPasteTarget target_;
};

} // namespace

class TstWinDesktopInput : public TstDesktopInputContract {
    Q_OBJECT

private slots:
    void cleanup();

    void paste_arrives_whole_and_clipboard_comes_back_data();
    void paste_arrives_whole_and_clipboard_comes_back();
    void text_is_fetched_through_delayed_rendering();
    void own_delayed_text_reads_without_deadlock();
    void transient_text_is_kept_out_of_history();
    void text_still_to_render_survives_the_owner();
    void newer_copy_is_not_overwritten_data();
    void newer_copy_is_not_overwritten();
    void busy_clipboard_gives_up_without_losing_anything_data();
    void busy_clipboard_gives_up_without_losing_anything();
    void held_modifiers_still_give_plain_paste_data();
    void held_modifiers_still_give_plain_paste();

protected:
    std::unique_ptr<PasteWindow> start_paste_window(const QStringList& args) override {
        return std::make_unique<WinPasteWindow>(args);
    }
    bool copy_text(const QString& text) override { return _copy_text(text); }
    bool copy_image() override { return _copy_image() && IsClipboardFormatAvailable(CF_DIB); }
    void check_clipboard_emptied() override {
        QCOMPARE(_clipboard_text(), NO_TEXT);
        QCOMPARE(_format_count(), 0); // neither the dictation nor anything else is left
    }
    bool wait_for_key_focus(WindowHandle window) override {
        return wait_for_x_focus(reinterpret_cast<HWND>(static_cast<quintptr>(window)));
    }
    bool wait_window_gone(WindowHandle window) override {
        const HWND handle = reinterpret_cast<HWND>(static_cast<quintptr>(window));
        return QTest::qWaitFor([&] { return !IsWindow(handle); }, WAIT_MS);
    }

private:
    QStringList held_keys_;
};

void TstWinDesktopInput::cleanup() {
    for (const QString& key : held_keys_)
        _xdotool_key("keyup", key);
    held_keys_.clear();
}

// ---- through the real caller ----

void TstWinDesktopInput::paste_arrives_whole_and_clipboard_comes_back_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("previous");
    QTest::addColumn<QString>("copied_by");
    QTest::addColumn<QStringList>("target_args");

    QTest::newRow("hangul, emoji and line breaks")
        << DICTATION << PREVIOUS << "other program" << QStringList();
    QTest::newRow("one plain line") << QStringLiteral("plain text, one line") << PREVIOUS << "other program"
                                    << QStringList();
    QTest::newRow("large dictation") << QStringLiteral("한국어 받아쓰기 🎤 줄\n").repeated(2000) << PREVIOUS
                                     << "other program" << QStringList();
    // The earlier text can only come back once the target has closed the clipboard again.
    QTest::newRow("target keeps the clipboard open for a while as it pastes")
        << DICTATION << PREVIOUS << "other program" << QStringList{"--hold-after-paste", "1500"};
    QTest::newRow("large earlier text") << DICTATION << QStringLiteral("가나다 abc 라마\n").repeated(50000)
                                        << "other program" << QStringList();
    // Served by the GUI thread itself, the one that pastes.
    QTest::newRow("earlier text copied in one of the program's own windows")
        << DICTATION << PREVIOUS << "own window" << QStringList();
    // The program holds the clipboard itself after each paste: the next paste reads it from there.
    QTest::newRow("earlier text put back by the previous paste")
        << DICTATION << PREVIOUS << "previous paste" << QStringList();
}

void TstWinDesktopInput::paste_arrives_whole_and_clipboard_comes_back() {
    QFETCH(QString, text);
    QFETCH(QString, previous);
    QFETCH(QString, copied_by);
    QFETCH(QStringList, target_args);

    WinPasteTarget target(target_args);
    QVERIFY(target.wait_ready());
    QString expected = text;
    int pastes = 1;
    if (copied_by == "own window") {
        QGuiApplication::clipboard()->setText(previous);
    } else {
        QVERIFY(_copy_text(previous));
        if (copied_by == "previous paste") {
            QCOMPARE(paste(QStringLiteral("첫째 ")), QString());
            QTRY_COMPARE_WITH_TIMEOUT(target.changes(), 1, WAIT_MS);
            expected.prepend(QStringLiteral("첫째 "));
            pastes = 2;
        }
    }
    QCOMPARE(_clipboard_text(), previous);

    QCOMPARE(paste(text), QString());
    QTRY_COMPARE_WITH_TIMEOUT(target.changes(), pastes, WAIT_MS); // one paste, not a change per character
    QVERIFY(target.text() == _with_crlf(expected));
    QVERIFY(_clipboard_text() == previous);
    // Linux programs beside it see it too (wine hands the clipboard on to the X server).
    QVERIFY(_xclip_text() == previous.toUtf8());
    // The person's text is an ordinary clipboard content again.
    for (const wchar_t* name : EXCLUSION_FORMATS)
        QVERIFY(!_format_value(name).has_value());
}

// ---- the steps one by one ----

void TstWinDesktopInput::text_is_fetched_through_delayed_rendering() {
    DesktopInput& desktop = platform_desktop_input();
    WinPasteTarget target;
    QVERIFY(target.wait_ready());
    QVERIFY(_copy_text(PREVIOUS));

    desktop.put_transient_clipboard_text(DICTATION);
    QCOMPARE(desktop.clipboard_fetches(), quint64(0));
    // Nobody asks for the text before the chord: it is not rendered on its own.
    QVERIFY(!desktop.wait_for_clipboard_fetch(0, 300ms));
    desktop.send_paste_chord();

    QVERIFY(desktop.wait_for_clipboard_fetch(0, std::chrono::milliseconds(WAIT_MS)));
    QTRY_COMPARE_WITH_TIMEOUT(target.text(), _with_crlf(DICTATION), WAIT_MS);
    QCOMPARE(desktop.clipboard_fetches(), quint64(1));
    QVERIFY(desktop.restore_clipboard_text(PREVIOUS));
    QCOMPARE(_clipboard_text(), PREVIOUS);
}

void TstWinDesktopInput::own_delayed_text_reads_without_deadlock() {
    DesktopInput& desktop = platform_desktop_input();
    QVERIFY(_copy_text(PREVIOUS));
    desktop.put_transient_clipboard_text(DICTATION);

    // Read on this thread while the owner thread renders it: one fetch like any other.
    QCOMPARE(desktop.clipboard_text(), _with_crlf(DICTATION));
    QCOMPARE(desktop.clipboard_fetches(), quint64(1));
    QVERIFY(desktop.restore_clipboard_text(PREVIOUS));
    QCOMPARE(desktop.clipboard_text(), PREVIOUS);
}

void TstWinDesktopInput::transient_text_is_kept_out_of_history() {
    DesktopInput& desktop = platform_desktop_input();
    QVERIFY(_copy_text(PREVIOUS));
    for (const wchar_t* name : EXCLUSION_FORMATS)
        QVERIFY(!_format_value(name).has_value());

    desktop.put_transient_clipboard_text(DICTATION);

    QVERIFY(IsClipboardFormatAvailable(CF_UNICODETEXT));
    QVERIFY(_format_value(EXCLUSION_FORMATS[0]).has_value());
    QCOMPARE(_format_value(L"CanIncludeInClipboardHistory"), std::optional<DWORD>(0));
    QCOMPARE(_format_value(L"CanUploadToCloudClipboard"), std::optional<DWORD>(0));
    QVERIFY(desktop.restore_clipboard_text(PREVIOUS));
    for (const wchar_t* name : EXCLUSION_FORMATS)
        QVERIFY(!_format_value(name).has_value());
    QCOMPARE(_clipboard_text(), PREVIOUS);
}

void TstWinDesktopInput::text_still_to_render_survives_the_owner() {
    QVERIFY(_copy_text(PREVIOUS));
    {
        // A second desktop with an owner window of its own, ended as at the program's exit.
        WinDesktopInput ending;
        ending.put_transient_clipboard_text(DICTATION);
        QCOMPARE(ending.clipboard_fetches(), quint64(0));
    }
    QCOMPARE(_clipboard_text(), _with_crlf(DICTATION));
}

void TstWinDesktopInput::newer_copy_is_not_overwritten_data() {
    QTest::addColumn<QString>("newer");

    QTest::newRow("nobody copied: the earlier text comes back") << QString();
    QTest::newRow("a newer text stays") << QStringLiteral("사용자가 새로 복사한 글");
    QTest::newRow("a newer image stays") << QStringLiteral("<image>");
}

void TstWinDesktopInput::newer_copy_is_not_overwritten() {
    QFETCH(QString, newer);
    DesktopInput& desktop = platform_desktop_input();
    QVERIFY(_copy_text(PREVIOUS));

    desktop.put_transient_clipboard_text(DICTATION);
    if (newer == "<image>")
        QVERIFY(_copy_image());
    else if (!newer.isEmpty())
        QVERIFY(_copy_text(newer));

    if (!newer.isEmpty()) {
        // The wait for a fetch ends as soon as the text is off the clipboard, not at its timeout.
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!desktop.wait_for_clipboard_fetch(0, 60s));
        QVERIFY2(timer.elapsed() < 30000, qPrintable(QString::number(timer.elapsed())));
    }
    const bool restored = desktop.restore_clipboard_text(PREVIOUS);

    QCOMPARE(restored, newer.isEmpty());
    if (newer == "<image>") {
        QCOMPARE(_clipboard_text(), NO_TEXT);
        QVERIFY(IsClipboardFormatAvailable(CF_DIB));
    } else {
        QCOMPARE(_clipboard_text(), newer.isEmpty() ? PREVIOUS : newer);
    }
}

void TstWinDesktopInput::busy_clipboard_gives_up_without_losing_anything_data() {
    QTest::addColumn<QString>("step");
    QTest::newRow("reading the earlier text (the whole paste)") << "read";
    QTest::newRow("writing the dictation") << "write";
    QTest::newRow("putting the earlier text back") << "restore";
}

void TstWinDesktopInput::busy_clipboard_gives_up_without_losing_anything() {
    QFETCH(QString, step);
    DesktopInput& desktop = platform_desktop_input();
    QVERIFY(_copy_text(PREVIOUS));
    if (step == "restore")
        desktop.put_transient_clipboard_text(DICTATION);

    WinPasteTarget holder({"--hold-clipboard", "3000"});
    QVERIFY(holder.wait_for("HOLDING"));
    QElapsedTimer timer;
    timer.start();
    QString error;
    try {
        if (step == "read")
            type_at_cursor(DICTATION);
        else if (step == "write")
            desktop.put_transient_clipboard_text(DICTATION);
        else
            desktop.restore_clipboard_text(PREVIOUS);
    } catch (const UserError& e) {
        error = user_message(e);
    }
    const qint64 elapsed = timer.elapsed();

    QCOMPARE(error, BUSY);
    // It gave up on its own, before the holder let go.
    QVERIFY2(elapsed < 2500, qPrintable(QString::number(elapsed)));
    QVERIFY(holder.process().waitForFinished(WAIT_MS));
    if (step == "restore") {
        // The dictation is still there to be pasted by hand, and the earlier text can still come back.
        QCOMPARE(_clipboard_text(), _with_crlf(DICTATION));
        QVERIFY(desktop.restore_clipboard_text(PREVIOUS));
    } else if (step == "write") {
        // Nothing was written, so there is nothing to put back either.
        QVERIFY(!desktop.restore_clipboard_text(QStringLiteral("다른 글")));
    }
    QCOMPARE(_clipboard_text(), PREVIOUS);
}

void TstWinDesktopInput::held_modifiers_still_give_plain_paste_data() {
    QTest::addColumn<QStringList>("held");
    QTest::addColumn<bool>("released_midway");

    QTest::newRow("ctrl and shift of the chord still held") << QStringList{"Control_L", "Shift_L"} << false;
    QTest::newRow("right shift held") << QStringList{"Shift_R"} << false;
    QTest::newRow("alt held") << QStringList{"Alt_L"} << false;
    QTest::newRow("win held") << QStringList{"Super_L"} << false;
    QTest::newRow("shift let go during the wait") << QStringList{"Shift_L"} << true;
}

void TstWinDesktopInput::held_modifiers_still_give_plain_paste() {
    QFETCH(QStringList, held);
    QFETCH(bool, released_midway);
    DesktopInput& desktop = platform_desktop_input();
    QVERIFY(_copy_text(PREVIOUS));
    WinPasteTarget target;
    QVERIFY(target.wait_ready());

    QVERIFY(desktop.wait_for_modifiers_released(0ms));
    std::set<DWORD> held_groups;
    for (const QString& key : held) {
        QVERIFY(_xdotool_key("keydown", key));
        held_keys_ << key;
        held_groups.insert(_modifier_group(key));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!desktop.wait_for_modifiers_released(0ms), WAIT_MS);
    QVERIFY(!desktop.wait_for_modifiers_released(200ms)); // held for good, not for a moment
    KeyRecorder recorder;
    QVERIFY(recorder.hooked());
    HostProcess letting_go;
    if (released_midway) // the person lets go while the paste waits
        QVERIFY(letting_go.start("/bin/sh", {"-c", "sleep 0.3; exec xdotool keyup " + held.join(' ')},
                                 WAIT_MS, nullptr));

    QCOMPARE(paste(DICTATION), QString());

    QTRY_COMPARE_WITH_TIMEOUT(target.text(), _with_crlf(DICTATION), WAIT_MS);
    QCOMPARE(target.changes(), 1);
    QCOMPARE(_clipboard_text(), PREVIOUS);
    if (released_midway)
        QCOMPARE(letting_go.stop(), 0);

    // The chord as the system saw it: plain Ctrl+V, every key of it marked as the program's own, and the
    // held keys down again after it.
    std::set<DWORD> down = held_groups;
    // Windows opens the menu (Alt) or the Start menu (Win) when such a key goes up with no other key
    // pressed since it went down; the person's own press came before the recording.
    std::set<DWORD> tapped_alone = held_groups;
    std::optional<std::set<DWORD>> at_v;
    int v_presses = 0;
    for (const KeyEvent& event : recorder.events()) {
        const bool own = event.extra == ONDEL_INJECTED_INPUT;
        QVERIFY2(own || (released_midway && event.up), qPrintable(QString::number(event.key)));
        const DWORD group = _modifier_group(event.key);
        if (event.key == 'V' && !event.up) {
            ++v_presses;
            at_v = down;
        }
        if (event.up) {
            if (own && (group == VK_MENU || group == VK_LWIN))
                QVERIFY2(!tapped_alone.count(group), qPrintable(QString::number(event.key)));
            down.erase(group);
        } else {
            tapped_alone.clear();
            down.insert(group);
            tapped_alone.insert(group);
        }
    }
    QCOMPARE(v_presses, 1);
    QVERIFY(at_v.has_value());
    QVERIFY(at_v->count(VK_CONTROL));
    for (DWORD other : {DWORD(VK_SHIFT), DWORD(VK_MENU), DWORD(VK_LWIN)})
        QVERIFY2(!at_v->count(other), qPrintable(QString::number(other)));
    QVERIFY(down == (released_midway ? std::set<DWORD>() : held_groups));
    // The person's own release, later, must not be a lone tap either.
    for (DWORD group : {DWORD(VK_MENU), DWORD(VK_LWIN)})
        QVERIFY2(!down.count(group) || !tapped_alone.count(group), qPrintable(QString::number(group)));

    // The keyboard state agrees: still held, until the person lets go.
    QCOMPARE(desktop.wait_for_modifiers_released(0ms), released_midway);
    cleanup();
    QVERIFY(desktop.wait_for_modifiers_released(std::chrono::milliseconds(WAIT_MS)));
    // Letting go opened no menu (a lone Alt press and release does) that would take the next paste.
    QCOMPARE(paste(QStringLiteral(" 끝")), QString());
    QTRY_COMPARE_WITH_TIMEOUT(target.text(), _with_crlf(DICTATION + QStringLiteral(" 끝")), WAIT_MS);
}

QTEST_MAIN(TstWinDesktopInput)
#include "tst_win_desktop_input.moc"
