// Wall time of one paste (type_at_cursor) into a separate Qt text editor on an X display or a Wayland
// desktop, against the target of 100 ms of waits plus at most 20 ms. Run it on a desktop:
//   scripts/headless-desktop --force -- build/bench/bench_input_controller [rounds]
//   scripts/headless-wayland [--desktop kde] -- build/bench/bench_input_controller [rounds]
#include "fake/fake_desktop_input.h"
#include "input_controller.h"
#include "platform/desktop_input.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Times input_controller::type_at_cursor and prints the spread over the rounds. The floor comes
// first, from an in-memory desktop; if there is a display, a separate paste target is started and
// real pastes are timed twice, with the machine idle and with two shell loops using up CPU. Before
// each real paste a child process puts known text on the clipboard, and the clock starts only once
// that text can be read back. The samples of each series end in _print, which draws its numbers
// from _figures.
struct Figures {
    double min, median, p90, max;
};

Figures _figures(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    // The index is q times the count, rounded down and held to the last element: of 30 sorted
    // values the median is ms[15] and p90 is ms[27]. The vector must not be empty, as size() - 1
    // would wrap; _print sees to that.
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
    return {ms.front(), at(0.5), at(0.9), ms.back()};
}

void _print(const char* name, const std::vector<double>& ms) {
    if (ms.empty()) {
        std::printf("%-44s no figures (the clipboard could not be prepared)\n", name);
        return;
    }
    const Figures f = _figures(ms);
    std::printf(
        "%-44s n=%-3zu min %6.1f  median %6.1f  p90 %6.1f  max %6.1f ms   overhead (median-100) %5.1f ms\n",
        name, ms.size(), f.min, f.median, f.p90, f.max, f.median - 100.0);
}

bool _wait_line(QProcess& process, const QByteArray& needle, QByteArray& seen) {
    for (int waited = 0; waited < 20000; waited += 20) {
        process.waitForReadyRead(20);
        // Output is gathered in `seen`, so a needle that arrives in two pieces is still found.
        seen += process.readAllStandardOutput();
        if (seen.contains(needle))
            return true;
    }
    return false;
}

bool _on_wayland() {
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// Another program owns the clipboard before each paste, as in real use.
bool _copy_elsewhere(QProcess& copier, const QByteArray& text) {
    if (_on_wayland())
        copier.start("wl-copy", {"--foreground"});
    else
        copier.start("xclip", {"-selection", "clipboard", "-quiet"});
    if (!copier.waitForStarted())
        return false;
    copier.write(text);
    copier.waitForBytesWritten();
    // The end of input tells the copier that it has the whole text and can offer it.
    copier.closeWriteChannel();
    for (int waited = 0; waited < 10000; waited += 10) {
        QProcess out;
        if (_on_wayland())
            out.start("wl-paste", {"-n"});
        else
            out.start("xclip", {"-selection", "clipboard", "-o"});
        out.waitForFinished();
        // A started copier need not own the clipboard yet, so it is read until the text comes
        // back. The match is exact, hence -n, without which wl-paste may add a newline.
        if (out.readAllStandardOutput() == text)
            return true;
        QThread::msleep(10);
    }
    return false;
}

std::vector<double> _paste_rounds(int rounds) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        QProcess copier;
        // A failed copy ends the series early; the rounds measured so far still count, and _print
        // copes with none.
        if (!_copy_elsewhere(copier, QByteArray("PREV ") + QByteArray::number(i)))
            break;
        QElapsedTimer timer;
        timer.start();
        input_controller::type_at_cursor(QStringLiteral("받아쓰기 %1 🎤\n").arg(i));
        ms.push_back(timer.nsecsElapsed() / 1e6);
        // The copier stays in the foreground until another program takes the clipboard, so its
        // exit shows that the paste did.
        if (!copier.waitForFinished(5000))
            copier.kill(); // it never lost the clipboard: the paste failed
    }
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    // The Wayland desktop is told from Qt's platform, which needs the GUI application.
    std::unique_ptr<QCoreApplication> app = _on_wayland() ? std::make_unique<QGuiApplication>(argc, argv)
                                                          : std::make_unique<QCoreApplication>(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 30;

    // The floor: the two waits alone, on an in-memory desktop.
    std::vector<double> floor_ms;
    for (int i = 0; i < rounds; ++i) {
        FakeDesktopInput fake;
        fake.clipboard = "PREV";
        QElapsedTimer timer;
        timer.start();
        input_controller::type_at_cursor(QStringLiteral("받아쓰기"), fake);
        floor_ms.push_back(timer.nsecsElapsed() / 1e6);
    }
    _print("in-memory desktop (waits only)", floor_ms);

    if (qEnvironmentVariableIsEmpty("DISPLAY") && !_on_wayland()) {
        std::printf("no DISPLAY: run under scripts/headless-desktop (or headless-wayland) for the figures\n");
        return 0;
    }
    const char* desktop = _on_wayland() ? "Wayland" : "X11";
    QProcess target;
    target.setProgram(QCoreApplication::applicationDirPath() + "/../tests/support/ondel_paste_target");
    target.start();
    QByteArray seen;
    // No paste is timed before the editor reports itself ready, as there would be nothing to
    // receive it.
    if (!_wait_line(target, "\"ready\"", seen)) {
        std::printf("the paste target did not come up (%s)\n", qPrintable(target.program()));
        return 1;
    }
    _print(qPrintable(QStringLiteral("%1, idle").arg(desktop)), _paste_rounds(rounds));

    std::vector<std::unique_ptr<QProcess>> busy;
    for (int i = 0; i < 2; ++i) {
        busy.push_back(std::make_unique<QProcess>());
        // The time limit ends a loop by itself after 120 s, should this program die before it
        // reaches terminate().
        busy.back()->start("timeout", {"120", "sh", "-c", "while :; do :; done"});
        busy.back()->waitForStarted();
    }
    _print(qPrintable(QStringLiteral("%1, both cores busy").arg(desktop)), _paste_rounds(rounds));
    for (auto& p : busy) {
        p->terminate();
        p->waitForFinished(5000);
    }
    target.kill();
    target.waitForFinished(5000);
    return 0;
}
