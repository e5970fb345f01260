#pragma once

// The end-to-end tests' view of the desktop from outside the program: the X server's windows and
// pixels on connections of the test's own, xdotool and xclip, and the other application the user types
// in (a Qt line edit, or a Win32 edit control under wine).
#include "child_process.h"
#include "e2e_common.h"
#include "fake_mic.h"
#include "json_util.h"
#include "paste_target_client.h"
#include "test_speech.h"
#include "test_waits.h"

#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QList>
#include <QMutex>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QtTest>

// Xlib after Qt: its macros clash with Qt's names.
#include "x11_window_pid.h"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

// The program's icon colours, and its popup buttons' colours (plain and under the mouse).
inline const QRgb ICON_IDLE = qRgb(0x1e, 0x40, 0xaf);
inline const QRgb ICON_REC = qRgb(0xdc, 0x26, 0x26);
inline const QRgb ICON_OK = qRgb(0x16, 0xa3, 0x4a);
inline const QRgb ICON_BUSY = qRgb(0xd9, 0x77, 0x06);
inline const QList<QRgb> CONFIRM_COLOURS = {qRgb(0x16, 0xa3, 0x4a), qRgb(0x22, 0xc5, 0x5e)};
inline const QList<QRgb> CANCEL_COLOURS = {qRgb(0xdc, 0x26, 0x26), qRgb(0xef, 0x44, 0x44)};

inline bool near(QRgb a, QRgb b, int tolerance) {
    return qAbs(qRed(a) - qRed(b)) <= tolerance && qAbs(qGreen(a) - qGreen(b)) <= tolerance &&
           qAbs(qBlue(a) - qBlue(b)) <= tolerance;
}

// ---- the X server's view, on connections of the test's own ----

inline int ignore_x_errors(Display*, XErrorEvent*) {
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

inline ProgramWindows classify(const QList<XWindowInfo>& windows) {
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
inline QString icon_state(const QImage& image) {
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
inline QPoint find_colour(XProbe& probe, const XWindowInfo& window, const QList<QRgb>& colours) {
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
inline QPoint wait_for_colour(XProbe& probe, const XWindowInfo& window, const QList<QRgb>& colours) {
    QElapsedTimer waited;
    waited.start();
    QPoint found;
    while ((found = find_colour(probe, window, colours)).isNull() && waited.elapsed() < SLOW_WAIT_MS)
        QTest::qWait(20);
    return found;
}

// How many pixels of an image are plainly red (the icon of a critical notification).
inline int red_pixels(const QImage& image) {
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

inline bool xdotool(const QStringList& args) {
    return run(QStringLiteral("xdotool"), args);
}

inline bool click_at(const QPoint& at, int button) {
    return xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y()), "click",
                    QString::number(button)});
}

inline QString clipboard_text() {
    QByteArray out;
    return run(QStringLiteral("xclip"), {"-selection", "clipboard", "-o"}, &out) ? QString::fromUtf8(out)
                                                                                 : QString();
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
    // `wine` runs `program` (the target's .exe) in the prefix of the test.
    WineTargetApp(const QString& wine, const QString& program,
                  const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.setProcessEnvironment(environment);
        process_.start(wine, {program, QStringLiteral("Ondel e2e target")});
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

// Right-clicks the program's tray icon as a person does and returns the menu that opened; nothing when
// none did (the windows seen are then printed). `windows_of_program` lists the program's windows, tray
// icon included. wine's tray now and then drops a click that comes right after the icon changed: up to
// three tries.
inline std::optional<XWindowInfo>
open_tray_menu(const std::function<QList<XWindowInfo>()>& windows_of_program) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::optional<XWindowInfo> icon = classify(windows_of_program()).tray_icon;
        if (!icon)
            return std::nullopt;
        // Hover first, then a slow press: wine's tray passes a click on only once it saw the pointer
        // over the icon, and a busy explorer.exe drops a press and release that come together.
        const QPoint at = icon->rect.center();
        if (!xdotool({"mousemove", "--sync", QString::number(at.x() - 2), QString::number(at.y())}))
            return std::nullopt;
        QTest::qWait(300);
        if (!xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())}))
            return std::nullopt;
        QTest::qWait(300);
        if (!xdotool({"mousedown", "3"}))
            return std::nullopt;
        QTest::qWait(150);
        if (!xdotool({"mouseup", "3"}))
            return std::nullopt;
        // The hover may bring up the icon's tooltip as well: the menu is the tall window.
        std::optional<XWindowInfo> menu;
        const auto menu_shown = [&] {
            for (const XWindowInfo& w : classify(windows_of_program()).others)
                if (w.rect.height() > 100)
                    menu = w;
            return menu.has_value();
        };
        if (QTest::qWaitFor(menu_shown, 8000))
            return menu;
    }
    QStringList seen;
    for (const XWindowInfo& w : windows_of_program())
        seen << QStringLiteral("0x%1 %2x%3+%4+%5%6%7")
                    .arg(w.id, 0, 16)
                    .arg(w.rect.width())
                    .arg(w.rect.height())
                    .arg(w.rect.x())
                    .arg(w.rect.y())
                    .arg(w.override_redirect ? QStringLiteral(" override") : QString())
                    .arg(w.top_level ? QStringLiteral(" top-level") : QString());
    qWarning("no tray menu after three right-clicks; the program's windows: %s",
             qPrintable(seen.join(QStringLiteral("; "))));
    return std::nullopt;
}
