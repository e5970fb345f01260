// The tray program's start-up cost against the least a Qt tray program costs (bench/bare_tray.cpp, the
// floor), run in turn in the same session: floor, program, floor, program, ... for N rounds.
//   docked: from starting the process until its tray icon is docked, seen from outside through the X
//           server: a mapped window of the process inside the tray host's windows (the host has
//           reparented the icon's window into its own and shown it);
//   memory: resident memory (VmRSS) once the popup has been shown and closed and the process has been
//           idle for a second.
// The program starts as a logged-in user's does: a throw-away account on the real local speech service
// (on a free loopback port, with a throw-away data folder) and a stored login in a throw-away
// application folder, so that the chord Ctrl+Shift+M shows its popup. The floor shows its window of the
// same size on a line on its standard input. Both windows are closed by a click on the popup's cancel
// button (the popup takes no keyboard focus, so Escape would not reach it). On a machine without a
// microphone the popup shows the recorder's error in its status line; it is shown and closed all the
// same. The program's greeting balloon after the login check is left on, as users have it.
// Targets: docked at most 1.3 times the floor's, memory at most 1.5 times. Prints figures; passes or
// fails nothing.
//
// Run it on the headless desktop (with --glx, each round also runs both with Qt's OpenGL integration
// QT_XCB_GL_INTEGRATION=xcb_glx, which the programs turn off by default):
//   scripts/headless-desktop --force -- build/bench/bench_startup [rounds] [--glx]
#include "child_process.h"
#include "config.h"
#include "errors.h"
#include "json_util.h"
#include "proc_stats.h"
#include "server_process.h"
#include "service_account.h"
#include "test_env.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRect>
#include <QThread>

#include "x11_window_pid.h"
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <vector>

namespace {

const QString EMAIL = QStringLiteral("bench@example.com");
const QString PASSWORD = QStringLiteral("a throw-away account");
const QSize POPUP_SIZE(520, 220);
const int WAIT_MS = 30000; // generous: two cores, a desktop and the service share the machine
const int RECHECK_MS = 5;  // the tray is looked at this often without events, too
const int SHOWN_MS = 500;  // the popup stays up this long, so that it has been painted
const int IDLE_MS = 1000;  // after the close, before memory is read
const double DOCKED_TARGET = 1.3;
const double MEMORY_TARGET = 1.5;

int ignore_x_errors(Display*, XErrorEvent*) {
    return 0; // windows come and go while they are looked at; a failed request just yields nothing
}

// The desktop as the X server shows it, on a connection of our own.
class XDesktop {
public:
    XDesktop() : display_(XOpenDisplay(nullptr), XCloseDisplay) {}
    bool is_open() const { return display_ != nullptr; }

    // Finds the tray host (the owner of the system tray selection, and every window of its process) and
    // starts watching the desktop's structure. False when there is no tray.
    bool find_tray_host() {
        Display* display = display_.get();
        const QByteArray selection = "_NET_SYSTEM_TRAY_S" + QByteArray::number(DefaultScreen(display));
        const Window owner = XGetSelectionOwner(display, XInternAtom(display, selection.constData(), False));
        const qint64 host_pid = owner ? _pid_of(owner) : -1;
        if (host_pid <= 0)
            return false;
        host_windows_.clear();
        XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
        _walk(DefaultRootWindow(display), [&](Window window, const XWindowAttributes&) {
            if (_pid_of(window) == host_pid)
                host_windows_.push_back(window);
            return false;
        });
        for (const Window host : host_windows_) {
            _watch(host);
            _walk(host, [&](Window window, const XWindowAttributes&) {
                _watch(window);
                return false;
            });
        }
        return !host_windows_.empty();
    }

    // Returns once a mapped window of `pid` sits inside the tray host's windows (true), or after
    // `timeout_ms`. The X server's structure events wake it, so that the docking is seen as it happens:
    // every window made at the top or inside the host is watched from its creation. A re-check every few
    // milliseconds covers what changed in a window before it was watched.
    bool wait_docked(qint64 pid, int timeout_ms) {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            _take_events();
            if (_icon_docked(pid))
                return true;
            if (clock.elapsed() > timeout_ms)
                return false;
            pollfd connection{ConnectionNumber(display_.get()), POLLIN, 0};
            ::poll(&connection, 1, RECHECK_MS);
        }
    }

    // The screen rectangle of a mapped window of `pid` of the given size; empty when there is none.
    QRect window_of(qint64 pid, QSize size) {
        Display* display = display_.get();
        QRect rect;
        _walk(DefaultRootWindow(display), [&](Window window, const XWindowAttributes& attributes) {
            if (attributes.map_state != IsViewable || QSize(attributes.width, attributes.height) != size ||
                _pid_of(window) != pid)
                return false;
            int x = 0, y = 0;
            Window child = 0;
            XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
            rect = QRect(QPoint(x, y), size);
            return true;
        });
        return rect;
    }

private:
    using Visit = std::function<bool(Window, const XWindowAttributes&)>;

    // Visits the windows below `window`, depth first, until `visit` returns true; returns whether it did.
    bool _walk(Window window, const Visit& visit) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display_.get(), window, &root, &parent, &children, &count))
            return false;
        std::unique_ptr<Window, int (*)(void*)> owned(children, XFree);
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display_.get(), children[i], &attributes))
                continue;
            if (visit(children[i], attributes) || _walk(children[i], visit))
                return true;
        }
        return false;
    }

    bool _icon_docked(qint64 pid) {
        for (const Window host : host_windows_) {
            const bool found = _walk(host, [&](Window window, const XWindowAttributes& attributes) {
                return attributes.map_state == IsViewable && _pid_of(window) == pid;
            });
            if (found)
                return true;
        }
        return false;
    }

    void _watch(Window window) {
        XSelectInput(display_.get(), window, StructureNotifyMask | SubstructureNotifyMask);
    }

    // Reads the events that arrived; a window made in a watched one is watched in turn.
    void _take_events() {
        Display* display = display_.get();
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == CreateNotify)
                _watch(event.xcreatewindow.window);
        }
    }

    qint64 _pid_of(Window window) { return x11_window_pid(display_.get(), window); }

    std::unique_ptr<Display, int (*)(Display*)> display_;
    std::vector<Window> host_windows_;
};

bool xdotool(const QStringList& args) {
    return QProcess::execute(QStringLiteral("xdotool"), args) == 0;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Program {
    const char* label;
    bool is_ondel;
    QByteArray gl_integration; // empty: left to the program's own default
};

struct Sample {
    double docked_ms = 0;
    double rss_mib = 0;
};

class StartupBench {
public:
    StartupBench(XDesktop& desktop, const TestEnv& env, QString ondel, QString floor)
        : desktop_(desktop), env_(env), ondel_(std::move(ondel)), floor_(std::move(floor)) {}

    // Starts the service, makes the account and stores its login next to a copy of the program.
    bool prepare(QString* why) {
        if (!server_.start()) {
            *why = server_.error();
            return false;
        }
        const QString token = QString::fromStdString(add_account(server_, EMAIL, PASSWORD, "FREE", why));
        if (token.isEmpty())
            return false;
        // The program keeps its settings next to its executable.
        program_copy_ = env_.path(QStringLiteral("ondel"));
        if (!QFile::copy(ondel_, program_copy_)) {
            *why = QStringLiteral("cannot copy %1").arg(ondel_);
            return false;
        }
        settings_ = config::load();
        settings_["server_url"] = json_util::to_std(server_.url());
        settings_["language"] = "en";
        settings_["token"] = json_util::to_std(token);
        settings_["user_name"] = "벤치";
        settings_["user_email"] = json_util::to_std(EMAIL);
        return true;
    }

    // One start of the program: docked time and idle memory, or nothing with the reason (and what the
    // program wrote) in `why`.
    std::optional<Sample> run(const Program& program, QString* why) {
        const QString log = env_.path(QString::fromLatin1(program.label).replace(' ', '_'));
        const std::optional<Sample> sample = _measure(program, log, why);
        if (!sample) {
            for (const char* stream : {".out", ".err"}) {
                QFile file(log + QLatin1String(stream));
                if (file.open(QIODevice::ReadOnly) && file.size() > 0)
                    *why += QStringLiteral("\n  its standard %1:\n%2")
                                .arg(QLatin1String(stream + 1), QString::fromUtf8(file.read(4000)));
            }
        }
        return sample;
    }

private:
    std::optional<Sample> _measure(const Program& program, const QString& log, QString* why) {
        QByteArray stored;
        if (program.is_ondel && !_store_login(&stored, why))
            return std::nullopt;
        ChildProcess process;
        // Ended and waited for on every way out, so that the next one finds the chord and the tray free.
        const std::unique_ptr<ChildProcess, void (*)(ChildProcess*)> stopper(&process, &_stop);
        _prepare_process(program, log, process);

        QElapsedTimer clock;
        clock.start();
        process.start(program.is_ondel ? program_copy_ : floor_, QStringList());
        if (!process.waitForStarted(WAIT_MS)) {
            *why = process.errorString();
            return std::nullopt;
        }
        const qint64 pid = process.processId();
        if (!desktop_.wait_docked(pid, WAIT_MS)) {
            *why = QStringLiteral("the icon did not dock within %1 s").arg(WAIT_MS / 1000);
            return std::nullopt;
        }
        Sample sample;
        sample.docked_ms = clock.nsecsElapsed() / 1e6;

        if (program.is_ondel && !_wait_login_checked(stored, why))
            return std::nullopt;
        _ask_for_popup(program, process);
        if (!_show_and_close(pid, why))
            return std::nullopt;
        QThread::msleep(IDLE_MS);
        sample.rss_mib = process_memory_mb(QString::number(pid), "VmRSS");
        if (sample.rss_mib < 0) {
            *why = QStringLiteral("no VmRSS for process %1").arg(pid);
            return std::nullopt;
        }
        return sample;
    }

    void _prepare_process(const Program& program, const QString& log, ChildProcess& process) const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("QT_XCB_GL_INTEGRATION"));
        if (!program.gl_integration.isEmpty())
            environment.insert(QStringLiteral("QT_XCB_GL_INTEGRATION"),
                               QString::fromLatin1(program.gl_integration));
        process.setProcessEnvironment(environment);
        process.setStandardOutputFile(log + QStringLiteral(".out"));
        process.setStandardErrorFile(log + QStringLiteral(".err"));
        if (program.is_ondel)
            process.setStandardInputFile(QProcess::nullDevice());
    }

    // The program's chord, or the floor's input line.
    static void _ask_for_popup(const Program& program, ChildProcess& process) {
        // The pointer rests away from the popup: the click on its cancel button is then a real move
        // (xdotool's --sync waits long for a move to where the pointer already is).
        xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QStringLiteral("5"),
                 QStringLiteral("790")});
        if (program.is_ondel) {
            xdotool({QStringLiteral("key"), QStringLiteral("ctrl+shift+m")});
            return;
        }
        process.write("show\n");
        process.waitForBytesWritten(WAIT_MS);
    }

    // Writes the settings with the login (the token sealed, as the program stores it) and returns the
    // file's bytes.
    bool _store_login(QByteArray* stored, QString* why) {
        try {
            config::save(settings_);
        } catch (const UserError& e) {
            *why = user_message(e);
            return false;
        }
        QFile file(config::SETTINGS_FILE());
        if (!file.open(QIODevice::ReadOnly)) {
            *why = file.errorString();
            return false;
        }
        *stored = file.readAll();
        return true;
    }

    // The start-up check of the stored login is through once the program saves the account's record.
    bool _wait_login_checked(const QByteArray& stored, QString* why) {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            QFile file(config::SETTINGS_FILE());
            if (file.open(QIODevice::ReadOnly) && file.readAll() != stored)
                break;
            if (clock.elapsed() > WAIT_MS) {
                *why = QStringLiteral("the program never saved the account's record");
                return false;
            }
            QThread::msleep(20);
        }
        if (config::get_string(config::load(), "token").isEmpty()) {
            *why =
                QStringLiteral("the service refused the stored login (the program shows its login dialog)");
            return false;
        }
        return true;
    }

    // Waits for the popup, leaves it up a moment and clicks its cancel button (the floor's window closes
    // on any click); true once it is gone.
    bool _show_and_close(qint64 pid, QString* why) {
        QElapsedTimer clock;
        clock.start();
        QRect popup;
        while ((popup = desktop_.window_of(pid, POPUP_SIZE)).isEmpty()) {
            if (clock.elapsed() > WAIT_MS) {
                *why = QStringLiteral("no popup within %1 s").arg(WAIT_MS / 1000);
                return false;
            }
            QThread::msleep(10);
        }
        QThread::msleep(SHOWN_MS);
        // The cancel button fills the left half of the bottom row, inside the popup's 16-pixel margin.
        const QPoint cancel = popup.topLeft() + QPoint(popup.width() / 4, popup.height() - 16 - 14);
        xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(cancel.x()),
                 QString::number(cancel.y()), QStringLiteral("click"), QStringLiteral("1")});
        clock.restart();
        while (!desktop_.window_of(pid, POPUP_SIZE).isEmpty()) {
            if (clock.elapsed() > WAIT_MS) {
                *why = QStringLiteral("the popup did not close on a click on its cancel button");
                return false;
            }
            QThread::msleep(10);
        }
        return true;
    }

    static void _stop(ChildProcess* process) {
        process->terminate();
        if (!process->waitForFinished(10000)) {
            process->kill();
            process->waitForFinished(10000);
        }
    }

    XDesktop& desktop_;
    const TestEnv& env_;
    const QString ondel_;
    const QString floor_;
    ServerProcess server_;
    QString program_copy_;
    config::Settings settings_;
};

struct Series {
    Program program;
    std::vector<double> docked_ms;
    std::vector<double> rss_mib;
};

void print_ratio(const char* what, double ondel, double floor, double target) {
    const double ratio = ondel / floor;
    std::printf("  %-8s ondel/floor = %.2f  (target <= %.1f: %s)\n", what, ratio, target,
                ratio <= target ? "met" : "NOT met");
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int rounds = 5;
    bool with_glx = false;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--glx")
            with_glx = true;
        else if (arg.toInt() > 0)
            rounds = arg.toInt();
        else {
            std::fprintf(stderr, "usage: %s [rounds] [--glx]\n", argv[0]);
            return 2;
        }
    }
    if (!qEnvironmentVariableIsSet("ONDEL_BUILD_DIR")) // where ServerProcess finds the service
        qputenv("ONDEL_BUILD_DIR", ONDEL_BUILD_DIR_DEFAULT);

    XSetErrorHandler(ignore_x_errors);
    XDesktop desktop;
    if (!desktop.is_open() || !desktop.find_tray_host()) {
        std::fprintf(stderr,
                     "No X display with a system tray: run it under scripts/headless-desktop --force.\n");
        return 1;
    }
    // The login's key and the program's settings stay in throw-away folders (XDG_CONFIG_HOME too).
    TestEnv env;
    StartupBench bench(desktop, env, QStringLiteral(ONDEL_PROGRAM_PATH), QStringLiteral(ONDEL_FLOOR_PATH));
    QString why;
    if (!bench.prepare(&why)) {
        std::fprintf(stderr, "Cannot prepare the run: %s\n", qPrintable(why));
        return 1;
    }

    std::vector<Series> series = {{{"floor", false, {}}, {}, {}}, {{"ondel", true, {}}, {}, {}}};
    if (with_glx) {
        series.push_back({{"floor glx", false, "xcb_glx"}, {}, {}});
        series.push_back({{"ondel glx", true, "xcb_glx"}, {}, {}});
    }
    std::printf("%d rounds, interleaved; docked = start to icon in the tray, memory = VmRSS 1 s after the "
                "popup closed\n\n",
                rounds);
    for (int round = 1; round <= rounds; ++round) {
        for (Series& s : series) {
            const std::optional<Sample> sample = bench.run(s.program, &why);
            if (!sample) {
                std::printf("round %d  %-10s failed: %s\n", round, s.program.label, qPrintable(why));
                continue;
            }
            s.docked_ms.push_back(sample->docked_ms);
            s.rss_mib.push_back(sample->rss_mib);
            std::printf("round %d  %-10s docked %7.1f ms   memory %6.1f MiB\n", round, s.program.label,
                        sample->docked_ms, sample->rss_mib);
            std::fflush(stdout);
        }
    }

    std::printf("\nmedians%s\n", with_glx ? " (glx: QT_XCB_GL_INTEGRATION=xcb_glx)" : "");
    for (const Series& s : series) {
        if (s.docked_ms.empty()) {
            std::printf("  %-10s no figures\n", s.program.label);
            continue;
        }
        std::printf("  %-10s docked %7.1f ms   memory %6.1f MiB   (%zu of %d rounds)\n", s.program.label,
                    median(s.docked_ms), median(s.rss_mib), s.docked_ms.size(), rounds);
    }
    const Series& floor = series[0];
    const Series& ondel = series[1];
    if (floor.docked_ms.empty() || ondel.docked_ms.empty()) {
        std::printf("\nno ratios: a program has no figures\n");
        return 1;
    }
    std::printf("\nratios of the medians\n");
    print_ratio("docked", median(ondel.docked_ms), median(floor.docked_ms), DOCKED_TARGET);
    print_ratio("memory", median(ondel.rss_mib), median(floor.rss_mib), MEMORY_TARGET);
    if (with_glx && !series[3].rss_mib.empty())
        std::printf("  ondel's memory with xcb_glx minus with the default: %+.1f MiB\n",
                    median(series[3].rss_mib) - median(ondel.rss_mib));
    return 0;
}
