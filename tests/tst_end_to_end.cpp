// The whole program as a person uses it: the built `ondel` runs in a process of its own, with a private
// application directory, against the local speech service, on the headless desktop, with a microphone
// that plays spoken English in real time. The test drives it only from outside, with xdotool and xclip,
// and looks at it only through the X server, the files it writes and the service's records.
//
// The functions run in order and share one running program: a dictation that lands in another
// application's window, a dictation while the service is down, and quitting from the tray menu.
//
// With ONDEL_E2E_WINDOWS_APP set (the Windows deploy folder), the same test runs the Windows program
// under wine instead, with a Win32 edit control as the other application (ONDEL_E2E_WINDOWS_TARGET):
// wine shows both as X windows, its tray icons dock in the same tray host (as windows of wine's
// explorer.exe) and its clipboard is the X clipboard, so the test looks at them the same way.
#include "child_process.h"
#include "errors.h"
#include "fake_mic.h"
#include "json_util.h"
#include "paste_target_client.h"
#include "server_process.h"
#include "stt_client.h"
#include "test_speech.h"
#include "test_waits.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QRect>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include "x11_window_pid.h"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <optional>
#include <sys/prctl.h>
#include <thread>

namespace {

const QString EMAIL = QStringLiteral("speaker@example.com");
const QString PASSWORD = QStringLiteral("say it out loud");
const QString EARLIER_CLIPBOARD = QStringLiteral("사용자가 전에 복사한 글 ✂️ EARLIER");

// The program's icon colours, and its popup buttons' colours (plain and under the mouse).
const QRgb ICON_IDLE = qRgb(0x1e, 0x40, 0xaf);
const QRgb ICON_REC = qRgb(0xdc, 0x26, 0x26);
const QRgb ICON_OK = qRgb(0x16, 0xa3, 0x4a);
const QRgb ICON_BUSY = qRgb(0xd9, 0x77, 0x06);
const QList<QRgb> CONFIRM_COLOURS = {qRgb(0x16, 0xa3, 0x4a), qRgb(0x22, 0xc5, 0x5e)};
const QList<QRgb> CANCEL_COLOURS = {qRgb(0xdc, 0x26, 0x26), qRgb(0xef, 0x44, 0x44)};

bool near(QRgb a, QRgb b, int tolerance) {
    return qAbs(qRed(a) - qRed(b)) <= tolerance && qAbs(qGreen(a) - qGreen(b)) <= tolerance &&
           qAbs(qBlue(a) - qBlue(b)) <= tolerance;
}

// ---- the X server's view, on connections of the test's own ----

int ignore_x_errors(Display*, XErrorEvent*) {
    return 0; // windows come and go while they are looked at; a failed request just yields nothing
}

struct XWindowInfo {
    quint64 id = 0;
    QRect rect; // on the screen
    bool override_redirect = false;
    bool top_level = false; // a child of the root window: not reparented by a window manager or a tray
};

class XProbe {
public:
    XProbe() : display_(XOpenDisplay(nullptr), XCloseDisplay) {}
    bool is_open() const { return display_ != nullptr; }

    // The mapped windows that the process `pid` made (_NET_WM_PID), wherever the window manager or the
    // tray host put them.
    QList<XWindowInfo> windows_of(qint64 pid) {
        QList<XWindowInfo> found;
        _collect(DefaultRootWindow(display_.get()), pid, found);
        return found;
    }

    // The mapped windows whose WM_CLASS instance is `instance` (under wine: the .exe's file name).
    QList<XWindowInfo> windows_of_class(const QByteArray& instance) {
        QList<XWindowInfo> found;
        _collect(DefaultRootWindow(display_.get()), -1, found, instance);
        return found;
    }

    // Whether the window that has the keyboard focus is `pid`'s (itself or inside one of its windows).
    bool focus_is_in(qint64 pid) {
        Window window = focused();
        while (window && window != DefaultRootWindow(display_.get())) {
            if (_pid_of(window) == pid)
                return true;
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(display_.get(), window, &root, &parent, &children, &count))
                return false;
            if (children)
                XFree(children);
            window = parent;
        }
        return false;
    }

    quint64 focused() {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display_.get(), &focus, &revert);
        return focus;
    }

    // The window's pixels as the screen shows them; null when the window is gone or unmapped.
    QImage grab(quint64 window) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display_.get(), window, &attributes) || attributes.map_state != IsViewable)
            return QImage();
        XImage* raw = XGetImage(display_.get(), window, 0, 0, static_cast<unsigned>(attributes.width),
                                static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
        if (!raw)
            return QImage();
        std::unique_ptr<XImage, void (*)(XImage*)> image(raw, [](XImage* i) { XDestroyImage(i); });
        QImage out(attributes.width, attributes.height, QImage::Format_RGB32);
        for (int y = 0; y < attributes.height; ++y) {
            for (int x = 0; x < attributes.width; ++x) {
                const unsigned long pixel = XGetPixel(image.get(), x, y);
                out.setPixel(x, y,
                             qRgb(_channel(pixel, image->red_mask), _channel(pixel, image->green_mask),
                                  _channel(pixel, image->blue_mask)));
            }
        }
        return out;
    }

private:
    static int _channel(unsigned long pixel, unsigned long mask) {
        if (mask == 0)
            return 0;
        int shift = 0;
        while (!((mask >> shift) & 1))
            ++shift;
        const unsigned long max = mask >> shift;
        return static_cast<int>(((pixel & mask) >> shift) * 255 / max);
    }

    void _collect(Window window, qint64 pid, QList<XWindowInfo>& found, const QByteArray& instance = {}) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display_.get(), window, &root, &parent, &children, &count))
            return;
        std::unique_ptr<Window, int (*)(void*)> owned(children, XFree);
        for (unsigned int i = 0; i < count; ++i) {
            const Window child = children[i];
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display_.get(), child, &attributes) ||
                attributes.map_state != IsViewable)
                continue;
            if (instance.isEmpty() ? _pid_of(child) == pid : _instance_of(child) == instance) {
                int x = 0, y = 0;
                Window unused = 0;
                XTranslateCoordinates(display_.get(), child, root, 0, 0, &x, &y, &unused);
                found.append({child, QRect(x, y, attributes.width, attributes.height),
                              attributes.override_redirect != 0, window == root});
            }
            _collect(child, pid, found, instance);
        }
    }

    QByteArray _instance_of(Window window) {
        XClassHint hint{nullptr, nullptr};
        if (!XGetClassHint(display_.get(), window, &hint))
            return QByteArray();
        const QByteArray instance = hint.res_name ? QByteArray(hint.res_name) : QByteArray();
        if (hint.res_name)
            XFree(hint.res_name);
        if (hint.res_class)
            XFree(hint.res_class);
        return instance;
    }

    qint64 _pid_of(Window window) { return x11_window_pid(display_.get(), window); }

    std::unique_ptr<Display, int (*)(Display*)> display_;
};

// The popup, the tray icon and the rest (notification balloons, menus) of one process's windows.
struct ProgramWindows {
    std::optional<XWindowInfo> popup;
    std::optional<XWindowInfo> tray_icon;
    QList<XWindowInfo> others;
};

ProgramWindows classify(const QList<XWindowInfo>& windows) {
    ProgramWindows sorted;
    for (const XWindowInfo& w : windows) {
        if (w.rect.size() == QSize(520, 220)) {
            sorted.popup = w;
        } else if (w.rect.width() <= 64 && w.rect.height() <= 64) {
            // Docked in the tray host, so never a child of the root window (wine's tooltips and
            // helper windows are).
            if (!w.top_level)
                sorted.tray_icon = w;
        } else {
            sorted.others.append(w);
        }
    }
    return sorted;
}

// The icon state a tray icon image shows: "idle", "rec", "ok", or "" when it is none of them. Only the
// top third is read: a notification balloon points its arrow at the icon's middle.
QString icon_state(const QImage& image) {
    if (image.isNull())
        return QString();
    const struct {
        QRgb colour;
        const char* name;
    } states[] = {{ICON_IDLE, "idle"}, {ICON_REC, "rec"}, {ICON_OK, "ok"}, {ICON_BUSY, "busy"}};
    const int rows = qMax(1, image.height() / 3);
    for (const auto& state : states) {
        int hits = 0;
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < image.width(); ++x)
                hits += near(image.pixel(x, y), state.colour, 24) ? 1 : 0;
        if (hits * 2 > rows * image.width())
            return QString::fromLatin1(state.name);
    }
    return QString();
}

// Samples a tray icon's pixels every 20 ms on a thread and connection of its own, and keeps the
// sequence of states it showed (each change once).
class IconWatcher {
public:
    explicit IconWatcher(quint64 window) : window_(window) {
        thread_ = std::thread([this] { _run(); });
    }
    ~IconWatcher() { stop(); }

    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    QStringList states() const {
        QMutexLocker lock(&mutex_);
        return states_;
    }

private:
    void _run() {
        XProbe probe;
        while (!stop_ && probe.is_open()) {
            const QString state = icon_state(probe.grab(window_));
            if (!state.isEmpty()) {
                QMutexLocker lock(&mutex_);
                if (states_.isEmpty() || states_.last() != state)
                    states_.append(state);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    const quint64 window_;
    std::atomic<bool> stop_{false};
    mutable QMutex mutex_;
    QStringList states_;
    std::thread thread_;
};

// The centre, on the screen, of the area of a window showing one of `colours` (a button), found in
// the window's bottom half; null when there is none.
QPoint find_colour(XProbe& probe, const XWindowInfo& window, const QList<QRgb>& colours) {
    const QImage image = probe.grab(window.id);
    QRect box;
    for (int y = image.height() / 2; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            for (QRgb c : colours) {
                if (near(image.pixel(x, y), c, 2)) {
                    box |= QRect(x, y, 1, 1);
                    break;
                }
            }
        }
    }
    return box.isEmpty() ? QPoint() : window.rect.topLeft() + box.center();
}

// The same, waiting for a window that is mapped but not painted yet.
QPoint wait_for_colour(XProbe& probe, const XWindowInfo& window, const QList<QRgb>& colours) {
    QElapsedTimer waited;
    waited.start();
    QPoint found;
    while ((found = find_colour(probe, window, colours)).isNull() && waited.elapsed() < SLOW_WAIT_MS)
        QTest::qWait(20);
    return found;
}

// How many pixels of an image are plainly red (the icon of a critical notification).
int red_pixels(const QImage& image) {
    int red = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb c = image.pixel(x, y);
            red += qRed(c) > 180 && qGreen(c) < 90 && qBlue(c) < 90 ? 1 : 0;
        }
    }
    return red;
}

// ---- processes driven from outside ----

bool run(const QString& program, const QStringList& args, QByteArray* out = nullptr,
         const QByteArray& input = QByteArray()) {
    QProcess p;
    p.start(program, args);
    if (!input.isNull()) {
        p.write(input);
        p.closeWriteChannel();
    }
    if (!p.waitForFinished(SLOW_WAIT_MS)) {
        p.kill();
        p.waitForFinished(5000);
        return false;
    }
    if (out)
        *out = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool xdotool(const QStringList& args) {
    return run(QStringLiteral("xdotool"), args);
}

bool click_at(const QPoint& at, int button) {
    return xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y()), "click",
                    QString::number(button)});
}

QString clipboard_text() {
    QByteArray out;
    return run(QStringLiteral("xclip"), {"-selection", "clipboard", "-o"}, &out) ? QString::fromUtf8(out)
                                                                                 : QString();
}

void stop_process(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(10000);
    }
}

// English speech as the microphone should hear it: 16 kHz mono s16 WAV, with half a second of silence
// at both ends (the first tens of milliseconds of a real-time stream are lost).
bool windows_mode() {
    return qEnvironmentVariableIsSet("ONDEL_E2E_WINDOWS_APP");
}

// The other application the user types in: it holds the keyboard focus and reports what lands in it.
class TargetApp {
public:
    virtual ~TargetApp() = default;
    // Waits until the window has the keyboard focus; the X window that has it, 0 when it never did.
    virtual quint64 wait_ready(XProbe& probe) = 0;
    virtual QString text() = 0;
    virtual int changes() = 0;
    virtual qint64 pid() = 0;
};

class QtTargetApp : public TargetApp {
public:
    quint64 wait_ready(XProbe&) override { return target_.wait_ready(SLOW_WAIT_MS); }
    QString text() override { return target_.text(); }
    int changes() override { return target_.changes(); }
    qint64 pid() override { return -1; }

private:
    PasteTarget target_;
};

// A Win32 edit control under wine (tests/support/programs/win_paste_target.cpp): it prints "READY <hwnd>"
// once and "TEXT <hex of the UTF-8 text>" after every change of its text.
class WineTargetApp : public TargetApp {
public:
    WineTargetApp() {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(
            qEnvironmentVariable("ONDEL_WINE_EXEC"),
            {qEnvironmentVariable("ONDEL_E2E_WINDOWS_TARGET"), QStringLiteral("Ondel e2e target")});
    }
    ~WineTargetApp() override { stop_process(process_); }

    quint64 wait_ready(XProbe& probe) override {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < SLOW_WAIT_MS) {
            _drain();
            if (ready_ && probe.focus_is_in(process_.processId()))
                return probe.focused();
            QTest::qWait(20);
        }
        return 0;
    }
    QString text() override {
        _drain();
        return text_;
    }
    int changes() override {
        _drain();
        return changes_;
    }
    qint64 pid() override { return process_.processId(); }

private:
    void _drain() {
        buffer_ += process_.readAllStandardOutput();
        int end;
        while ((end = buffer_.indexOf('\n')) >= 0) {
            const QByteArray line = buffer_.left(end).trimmed();
            buffer_.remove(0, end + 1);
            if (line.startsWith("READY ")) {
                ready_ = true;
            } else if (line == "TEXT" || line.startsWith("TEXT ")) {
                text_ = QString::fromUtf8(QByteArray::fromHex(line.mid(5)));
                ++changes_;
            }
        }
    }

    ChildProcess process_;
    QByteArray buffer_;
    bool ready_ = false;
    QString text_;
    int changes_ = 0;
};

Json read_json(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? json_util::parse(file.readAll()).value_or(Json()) : Json();
}

} // namespace

class TstEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void dictation_lands_in_the_focused_window();
    void stopped_service_gives_critical_notification_and_program_goes_on();
    void quit_from_tray_menu_exits_with_0();

private:
    QString _settings_path() const { return QDir(app_dir_.path()).filePath("settings.json"); }
    QString _history_path() const { return QDir(app_dir_.path()).filePath("history.json"); }
    qint64 _used_count_at_service();
    // Whether the tray shows the icon's and the balloons' pixels. wine's tray icon windows under Xvfb are
    // often never painted (seen at start-up and after a change of icon), nor is a balloon's icon, so there
    // their colours are not read; the icon, the balloon and the menu are still found and used.
    static bool _tray_pixels_shown() { return !windows_mode(); }
    // Under wine the tray icon and its balloons are windows of wine's explorer.exe.
    QList<XWindowInfo> _all_windows() {
        QList<XWindowInfo> windows = probe_->windows_of(ondel_.processId());
        if (windows_mode()) {
            for (const XWindowInfo& w : probe_->windows_of_class("explorer.exe"))
                if (!explorer_before_.contains(w.id))
                    windows.append(w);
        }
        return windows;
    }
    ProgramWindows _windows() { return classify(_all_windows()); }
    // Presses the new-input chord and waits for the popup.
    std::optional<XWindowInfo> _chord_opens_popup();
    // Waits until the recorder listens at the microphone, then speaks `words` into it.
    void _speak(const QString& words);
    void _save_log(const char* what);

    QTemporaryDir app_dir_;
    QTemporaryDir config_dir_;
    QTemporaryDir audio_dir_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<FakeMic> mic_;
    std::unique_ptr<XProbe> probe_;
    std::unique_ptr<TargetApp> target_;
    ChildProcess clipboard_owner_;
    ChildProcess ondel_;
    QString token_;
    quint64 target_window_ = 0;
    // wine's explorer.exe windows from before the program started (icons other programs left behind).
    QSet<quint64> explorer_before_;
    bool failed_ = false;
};

void TstEndToEnd::initTestCase() {
    XInitThreads(); // the icon is watched on a thread of its own
    XSetErrorHandler(ignore_x_errors);
    probe_ = std::make_unique<XProbe>();
    QVERIFY2(probe_->is_open(), "no X display");

    ServerProcess::Options options;
    options.verify_email = true; // the account is made verified, as a real user's would be
    server_ = std::make_unique<ServerProcess>(options);
    QVERIFY2(server_->start(), qPrintable(server_->error()));
    QVERIFY2(server_->add_user(EMAIL, QStringLiteral("김화자"), PASSWORD), qPrintable(server_->error()));
    try {
        const Json reply = stt_client::login(server_->url(), EMAIL, PASSWORD);
        token_ = json_util::string_field(reply, "token").value_or(QString());
    } catch (const UserError& e) {
        QFAIL(qPrintable(user_message(e)));
    }
    QVERIFY(!token_.isEmpty());

    mic_ = std::make_unique<FakeMic>();
    QString error;
    QVERIFY2(mic_->feed_pulse(&error), qPrintable(error));

    // The program keeps its files next to its executable: a copy in a private directory.
    QString program;
    if (windows_mode()) {
        program = QDir(app_dir_.path()).filePath("ondel.exe");
        QVERIFY(run("cp", {"-r", qEnvironmentVariable("ONDEL_E2E_WINDOWS_APP") + "/.", app_dir_.path()}));
        QVERIFY2(QFile::exists(program), "no ondel.exe in the Windows deploy folder");
    } else {
        program = QDir(app_dir_.path()).filePath("ondel");
        QVERIFY(QFile::copy(qEnvironmentVariable("ONDEL_BUILD_DIR") + "/src/ondel", program));
    }
    const Json settings = {
        {"server_url", json_util::to_std(server_->url())},
        {"stt_engine", "auto"},
        {"refiner", "none"},
        {"language", "en"},
        {"token", json_util::to_std(token_)}, // plain, as a hand-edited file would hold it
        {"user_name", "김화자"},
        {"user_email", json_util::to_std(EMAIL)},
        {"plan_code", "FREE"},
        {"plan_name", "무료"},
        {"monthly_limit", 30},
        {"used_count", 0},
    };
    QFile file(_settings_path());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(settings.dump(2)));
    file.close();

    // Someone else's application has the focus, and the clipboard holds the user's own earlier text.
    if (windows_mode())
        target_ = std::make_unique<WineTargetApp>();
    else
        target_ = std::make_unique<QtTargetApp>();
    target_window_ = target_->wait_ready(*probe_);
    QVERIFY2(target_window_, "the paste target never got the focus");
    clipboard_owner_.start("xclip", {"-selection", "clipboard", "-quiet"});
    clipboard_owner_.write(EARLIER_CLIPBOARD.toUtf8());
    clipboard_owner_.closeWriteChannel();
    QTRY_COMPARE_WITH_TIMEOUT(clipboard_text(), EARLIER_CLIPBOARD, SLOW_WAIT_MS);

    QProcessEnvironment environment = mic_->environment();
    environment.insert("XDG_CONFIG_HOME", config_dir_.path());
    // The program's own default of the OpenGL integration is checked below, not the tests' one.
    environment.remove("QT_XCB_GL_INTEGRATION");
    ondel_.setProcessEnvironment(environment);
    ondel_.setStandardOutputFile(QDir(app_dir_.path()).filePath("ondel.out"));
    ondel_.setStandardErrorFile(QDir(app_dir_.path()).filePath("ondel.err"));
    if (windows_mode()) {
        for (const XWindowInfo& w : probe_->windows_of_class("explorer.exe"))
            explorer_before_.insert(w.id);
        ondel_.start(qEnvironmentVariable("ONDEL_WINE_EXEC"), {program});
    } else
        ondel_.start(program, QStringList());
    QVERIFY2(ondel_.waitForStarted(SLOW_WAIT_MS), qPrintable(ondel_.errorString()));

    // Ready once the start-up check of the stored login has gone through: the program then saves the
    // service's record of the account, and the token in protected form.
    QTRY_VERIFY_WITH_TIMEOUT(read_json(_settings_path()).value("user_email", "") ==
                                     json_util::to_std(EMAIL) &&
                                 read_json(_settings_path()).value("token", "") != json_util::to_std(token_),
                             SLOW_WAIT_MS);
    {
        QFile saved(_settings_path());
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QVERIFY2(!saved.readAll().contains(token_.toUtf8()), "the token stays in the clear");
    }
    QTRY_VERIFY_WITH_TIMEOUT(_windows().tray_icon.has_value(), SLOW_WAIT_MS);
    QCOMPARE(ondel_.state(), QProcess::Running);
    if (windows_mode()) {
        // wine gave the starting program the foreground while the X focus stayed with the target, so
        // keys would go nowhere: the user clicks into the text field they want to type in.
        QRect largest;
        for (const XWindowInfo& w : probe_->windows_of(target_->pid()))
            if (w.rect.width() * w.rect.height() > largest.width() * largest.height())
                largest = w.rect;
        QVERIFY2(!largest.isEmpty(), "the target has no window");
        QVERIFY(click_at(largest.center(), 1));
        QTRY_VERIFY_WITH_TIMEOUT(probe_->focus_is_in(target_->pid()), SLOW_WAIT_MS);
        target_window_ = probe_->focused();
    }
    QVERIFY(!QFile::exists(_history_path()) || read_json(_history_path()).empty());
}

void TstEndToEnd::cleanupTestCase() {
    stop_process(ondel_);
    stop_process(clipboard_owner_);
    target_.reset();
    if (failed_)
        _save_log("after a failure");
    mic_.reset();
    server_.reset();
}

void TstEndToEnd::cleanup() {
    failed_ = failed_ || QTest::currentTestFailed();
}

void TstEndToEnd::_save_log(const char* what) {
    QFile err(QDir(app_dir_.path()).filePath("ondel.err"));
    if (err.open(QIODevice::ReadOnly))
        qWarning("ondel's standard error %s:\n%s", what, err.readAll().constData());
}

qint64 TstEndToEnd::_used_count_at_service() {
    try {
        const Json me = stt_client::fetch_user_info(server_->url(), token_);
        return me.value("used_count", qint64(-1));
    } catch (const UserError& e) {
        qWarning("%s", qPrintable(user_message(e)));
        return -1;
    }
}

std::optional<XWindowInfo> TstEndToEnd::_chord_opens_popup() {
    // The pointer rests away from where the popup appears, so that no button shows its hover colour.
    if (!xdotool({"mousemove", "--sync", "5", "790"}))
        return std::nullopt;
    if (!xdotool({"key", "ctrl+shift+m"}))
        return std::nullopt;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < SLOW_WAIT_MS) {
        if (const auto popup = _windows().popup)
            return popup;
        QTest::qWait(20);
    }
    return std::nullopt;
}

void TstEndToEnd::_speak(const QString& words) {
    const QByteArray wav =
        QByteArray::fromStdString(speak_wav(audio_dir_.path(), words, {"pad", "0.5", "0.5"}));
    QVERIFY2(wav.size() > 44 + 32000, "espeak-ng and sox made no speech");
    // The recorder's stream shows at the sound server as a client of the microphone.
    const QString server = mic_->environment().value("PULSE_SERVER");
    QByteArray outputs;
    QTRY_VERIFY_WITH_TIMEOUT(
        run("pactl", {"--server=" + server, "list", "short", "source-outputs"}, &outputs) &&
            !outputs.trimmed().isEmpty(),
        SLOW_WAIT_MS);
    QVERIFY(mic_->play(wav));
}

void TstEndToEnd::dictation_lands_in_the_focused_window() {
    QVERIFY(ondel_.state() == QProcess::Running);
    const qint64 used_before = _used_count_at_service();
    QCOMPARE(used_before, qint64(0));
    QCOMPARE(read_json(_settings_path()).value("used_count", qint64(-1)), qint64(0));
    const ProgramWindows before = _windows();
    QVERIFY(before.tray_icon.has_value());
    // The tray host may show the icon's window before its picture.
    if (_tray_pixels_shown())
        QTRY_COMPARE_WITH_TIMEOUT(icon_state(probe_->grab(before.tray_icon->id)), QStringLiteral("idle"),
                                  SLOW_WAIT_MS);
    IconWatcher icon(before.tray_icon->id);
    QCOMPARE(probe_->focused(), target_window_);

    QElapsedTimer clock;
    clock.start();
    const std::optional<XWindowInfo> popup = _chord_opens_popup();
    QVERIFY2(popup.has_value(), "the chord opened no popup");
    const qint64 popup_ms = clock.elapsed();
    QCOMPARE(probe_->focused(), target_window_); // the popup took no focus
    if (_tray_pixels_shown())
        QTRY_VERIFY_WITH_TIMEOUT(icon.states().contains("rec"), SLOW_WAIT_MS);

    _speak(QStringLiteral("one two three four five"));
    if (QTest::currentTestFailed())
        return;
    const QPoint confirm = wait_for_colour(*probe_, *popup, CONFIRM_COLOURS);
    QVERIFY2(!confirm.isNull(), "no confirm button on the popup");
    QVERIFY2(confirm.x() > popup->rect.center().x(), "the confirm button is not on the right");
    clock.restart();
    QVERIFY(click_at(confirm, 1));
    QTRY_VERIFY_WITH_TIMEOUT(!_windows().popup, SLOW_WAIT_MS);

    // The service recognises the speech and the text lands where the user was typing.
    QTRY_VERIFY_WITH_TIMEOUT(target_->changes() > 0, SLOW_WAIT_MS);
    const qint64 paste_ms = clock.elapsed();
    const QString pasted = target_->text();
    // The open English model hears synthetic digits well, but not every word every time (it may take
    // "one" for "well" or "two" for "to", more so when the capture runs on a busy machine).
    // Its homophones count: the test is about the way to the target, not about the model.
    const QStringList heard = pasted.toLower().split(' ', Qt::SkipEmptyParts);
    int digits = 0;
    for (const QStringList& digit : QList<QStringList>{
             {"one", "won", "well"}, {"two", "to", "too"}, {"three"}, {"four", "for"}, {"five"}}) {
        digits +=
            std::any_of(digit.begin(), digit.end(), [&heard](const QString& w) { return heard.contains(w); })
                ? 1
                : 0;
    }
    QVERIFY2(digits >= 2, qPrintable("pasted: " + pasted));
    QCOMPARE(target_->changes(), 1); // one paste, nothing typed by the chord
    QCOMPARE(probe_->focused(), target_window_);
    QTRY_COMPARE_WITH_TIMEOUT(clipboard_text(), EARLIER_CLIPBOARD, SLOW_WAIT_MS);

    // The entry is written right after the paste has finished, clipboard restore included.
    QTRY_VERIFY_WITH_TIMEOUT(read_json(_history_path()).size() == 1, SLOW_WAIT_MS);
    const Json history = read_json(_history_path());
    QVERIFY2(history.is_array(), history.dump().c_str());
    QCOMPARE(json_util::string_field(history[0], "text").value_or(QString()), pasted);
    QCOMPARE(history[0].value("engine", ""), std::string("auto"));
    QCOMPARE(history[0].value("refiner", ""), std::string("none"));

    // Red while recording, amber while the service works, green for the paste, then blue again.
    if (_tray_pixels_shown())
        QTRY_COMPARE_WITH_TIMEOUT(icon.states(), QStringList({"idle", "rec", "busy", "ok", "idle"}),
                                  SLOW_WAIT_MS);
    icon.stop();

    // Nothing is drawn with OpenGL, so the system's GL driver (tens of megabytes) stays unloaded; only
    // the small dispatch libraries Qt links against are mapped.
    if (!windows_mode()) {
        QFile maps(QStringLiteral("/proc/%1/maps").arg(ondel_.processId()));
        QVERIFY(maps.open(QIODevice::ReadOnly));
        const QByteArray mapped = maps.readAll();
        for (const char* library : {"libGLX_mesa", "libEGL_mesa", "libLLVM", "_dri.so"})
            QVERIFY2(!mapped.contains(library), library);
    }

    // The use is counted by the service and stored by the program, whose tray menu counts from it.
    QCOMPARE(_used_count_at_service(), used_before + 1);
    QTRY_COMPARE_WITH_TIMEOUT(read_json(_settings_path()).value("used_count", qint64(-1)), used_before + 1,
                              SLOW_WAIT_MS);
    qInfo("chord to popup: %lld ms; confirm to pasted text: %lld ms; heard: \"%s\"; icon: %s", popup_ms,
          paste_ms, qPrintable(pasted), qPrintable(icon.states().join(", ")));
}

void TstEndToEnd::stopped_service_gives_critical_notification_and_program_goes_on() {
    QVERIFY(ondel_.state() == QProcess::Running);
    const QString text_before = target_->text();
    const int changes_before = target_->changes();
    const std::string history_before = read_json(_history_path()).dump();
    // Notifications of the earlier dictation have gone.
    QTRY_VERIFY_WITH_TIMEOUT(_windows().others.isEmpty(), SLOW_WAIT_MS);
    server_->stop();
    const std::optional<XWindowInfo> tray_icon = _windows().tray_icon;
    QVERIFY(tray_icon.has_value());
    IconWatcher icon(tray_icon->id);

    const std::optional<XWindowInfo> popup = _chord_opens_popup();
    QVERIFY2(popup.has_value(), "the chord opened no popup");
    QCOMPARE(probe_->focused(), target_window_);
    _speak(QStringLiteral("hello world"));
    if (QTest::currentTestFailed())
        return;
    const QPoint confirm = wait_for_colour(*probe_, *popup, CONFIRM_COLOURS);
    QVERIFY(!confirm.isNull());
    QVERIFY(click_at(confirm, 1));
    QTRY_VERIFY_WITH_TIMEOUT(!_windows().popup, SLOW_WAIT_MS);

    // A balloon appears: the critical kind carries a red icon.
    QList<XWindowInfo> balloons;
    QTRY_VERIFY_WITH_TIMEOUT(!(balloons = _windows().others).isEmpty(), SLOW_WAIT_MS);
    const quint64 balloon = balloons.first().id;
    if (_tray_pixels_shown())
        QTRY_VERIFY2_WITH_TIMEOUT(red_pixels(probe_->grab(balloon)) >= 20,
                                  "the notification shows no red icon", SLOW_WAIT_MS);

    // A refused connection fails at once: the amber pending state may be too short to be seen.
    const auto without_busy = [&icon] {
        QStringList states = icon.states();
        states.removeAll(QStringLiteral("busy"));
        return states;
    };
    if (_tray_pixels_shown())
        QTRY_COMPARE_WITH_TIMEOUT(without_busy(), QStringList({"idle", "rec", "idle"}), SLOW_WAIT_MS);
    icon.stop();
    QCOMPARE(ondel_.state(), QProcess::Running);
    QCOMPARE(target_->text(), text_before);
    QCOMPARE(target_->changes(), changes_before);
    QCOMPARE(read_json(_history_path()).dump(), history_before);
    QCOMPARE(clipboard_text(), EARLIER_CLIPBOARD);

    // The program still takes dictations; this one is cancelled.
    const std::optional<XWindowInfo> again = _chord_opens_popup();
    QVERIFY2(again.has_value(), "no popup after the failure");
    const QPoint cancel = wait_for_colour(*probe_, *again, CANCEL_COLOURS);
    QVERIFY(!cancel.isNull());
    QVERIFY(cancel.x() < again->rect.center().x());
    QVERIFY(click_at(cancel, 1));
    QTRY_VERIFY_WITH_TIMEOUT(!_windows().popup, SLOW_WAIT_MS);
    if (_tray_pixels_shown())
        QTRY_COMPARE_WITH_TIMEOUT(icon_state(probe_->grab(_windows().tray_icon.value_or(XWindowInfo()).id)),
                                  QStringLiteral("idle"), SLOW_WAIT_MS);
    QCOMPARE(target_->text(), text_before);
    QCOMPARE(ondel_.state(), QProcess::Running);
}

void TstEndToEnd::quit_from_tray_menu_exits_with_0() {
    QVERIFY(ondel_.state() == QProcess::Running);
    QTRY_VERIFY_WITH_TIMEOUT(_windows().others.isEmpty(), SLOW_WAIT_MS); // no balloon over the tray
    // wine's tray now and then drops a click that comes right after the icon changed: up to three.
    QList<XWindowInfo> menus;
    for (int attempt = 0; attempt < 3 && menus.isEmpty(); ++attempt) {
        const std::optional<XWindowInfo> icon = _windows().tray_icon;
        QVERIFY(icon.has_value());
        // Hover first, then a slow press: wine's tray passes a click on only once it saw the pointer
        // over the icon, and a busy explorer.exe drops a press and release that come together.
        const QPoint at = icon->rect.center();
        QVERIFY(xdotool({"mousemove", "--sync", QString::number(at.x() - 2), QString::number(at.y())}));
        QTest::qWait(300);
        QVERIFY(xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())}));
        QTest::qWait(300);
        QVERIFY(xdotool({"mousedown", "3"}));
        QTest::qWait(150);
        QVERIFY(xdotool({"mouseup", "3"}));
        // The hover may bring up the icon's tooltip as well: the menu is the tall window.
        const auto menus_shown = [&] {
            menus.clear();
            for (const XWindowInfo& w : _windows().others)
                if (w.rect.height() > 100)
                    menus << w;
            return !menus.isEmpty();
        };
        if (QTest::qWaitFor(menus_shown, 8000))
            break;
    }
    if (menus.isEmpty()) {
        QStringList seen;
        for (const XWindowInfo& w : _all_windows())
            seen << QStringLiteral("0x%1 %2x%3+%4+%5%6%7")
                        .arg(w.id, 0, 16)
                        .arg(w.rect.width())
                        .arg(w.rect.height())
                        .arg(w.rect.x())
                        .arg(w.rect.y())
                        .arg(w.override_redirect ? QStringLiteral(" override") : QString())
                        .arg(w.top_level ? QStringLiteral(" top-level") : QString());
        qWarning("the program's windows: %s", qPrintable(seen.join(QStringLiteral("; "))));
    }
    // wine's explorer.exe on a loaded machine at times passes no click of its tray on to the program
    // (the icon found, the program idle, three slow right-clicks, no menu); the Linux run of this test
    // covers the menu's quit entry. Under wine that is reported as a skip, never as a pass.
    if (menus.isEmpty() && windows_mode())
        QSKIP("wine's tray passed none of three right-clicks on to the program");
    QVERIFY2(!menus.isEmpty(), "no tray menu after three right-clicks");
    const QRect menu = menus.first().rect;
    // The last entry is the quit command.
    QVERIFY(click_at(QPoint(menu.center().x(), menu.bottom() - 8), 1));
    QVERIFY2(ondel_.waitForFinished(SLOW_WAIT_MS), "the program did not quit");
    QCOMPARE(ondel_.exitStatus(), QProcess::NormalExit);
    QCOMPARE(ondel_.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TstEndToEnd)
#include "tst_end_to_end.moc"
