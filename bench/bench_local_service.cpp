// How long a new user waits for the speech service that the program starts itself.
//   ready: from starting the program, with nothing serving its loopback address, until the service it
//          started answers a status request;
//   first: the first transcription by that fresh service (a new account, 3 s of spoken English digits):
//          the service's share of the first dictation's wait from confirm to text;
//   gone:  from ending the program until its service has stopped answering.
// Each round has a fresh application folder (the program and the service side by side, as the
// packages install them) and a fresh service data folder. Prints figures; passes or fails nothing.
//
//   scripts/headless-desktop --force -- build/bench/bench_local_service [rounds]
//   scripts/headless-desktop --force -- build/bench/bench_local_service [rounds] --windows
//   build-win/package/Ondel
// With --windows the Windows deploy folder runs under wine, in one wine prefix made for the run (its
// %LOCALAPPDATA%\Ondel\server emptied between rounds). Needs espeak-ng and sox.
#include "child_process.h"
#include "errors.h"
#include "json_util.h"
#include "service_account.h"
#include "stt_client.h"
#include "test_speech.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <vector>

namespace {

const QString WINE = QStringLiteral("/usr/lib/wine/wine64");
const int WAIT_MS = 120000;

// Milliseconds until `condition` holds, polled every 10 ms; -1 when it did not within WAIT_MS.
template <typename Condition> qint64 time_until(Condition condition) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < WAIT_MS) {
        if (condition())
            return clock.elapsed();
        QThread::msleep(10);
    }
    return -1;
}

bool copy_tree(const QString& from, const QString& to) {
    return QProcess::execute(QStringLiteral("cp"), {"-r", from + "/.", to}) == 0;
}

struct Figures {
    std::vector<qint64> ready, first, gone;
};

void print(const char* name, std::vector<qint64> values) {
    if (values.empty())
        return;
    std::sort(values.begin(), values.end());
    std::printf("  %-6s min %6lld ms   median %6lld ms   max %6lld ms   (%zu runs)\n", name,
                static_cast<long long>(values.front()), static_cast<long long>(values[values.size() / 2]),
                static_cast<long long>(values.back()), values.size());
}

class Lane {
public:
    virtual ~Lane() = default;
    // Fills a fresh application folder; false on failure.
    virtual bool prepare(const QString& app_dir) = 0;
    virtual void start(ChildProcess& program, const QString& app_dir) = 0;
    virtual void forget_service_data() = 0;
};

class LinuxLane : public Lane {
public:
    bool prepare(const QString& app_dir) override {
        const QString build = QStringLiteral(ONDEL_BUILD_DIR_DEFAULT);
        return QFile::copy(build + "/src/ondel", app_dir + "/ondel") &&
               QFile::copy(build + "/server/ondel-server", app_dir + "/ondel-server");
    }
    void start(ChildProcess& program, const QString& app_dir) override {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_DATA_HOME", data_.path());
        environment.insert("XDG_CONFIG_HOME", data_.path() + "/config");
        program.setProcessEnvironment(environment);
        program.start(app_dir + "/ondel", QStringList());
    }
    void forget_service_data() override { QDir(data_.path() + "/ondel-server").removeRecursively(); }

private:
    QTemporaryDir data_;
};

class WineLane : public Lane {
public:
    explicit WineLane(QString deploy) : deploy_(std::move(deploy)) {}
    bool make_prefix() {
        QProcess boot;
        boot.setProcessEnvironment(environment());
        boot.start(WINE, {"wineboot", "-i"});
        if (!boot.waitForFinished(WAIT_MS) || boot.exitCode() != 0)
            return false;
        QProcess path;
        path.setProcessEnvironment(environment());
        path.start(WINE, {"cmd", "/c", "echo", "%LOCALAPPDATA%"});
        path.waitForFinished(WAIT_MS);
        const QString windows_path = QString::fromLocal8Bit(path.readAllStandardOutput()).trimmed();
        QProcess unix_path;
        unix_path.setProcessEnvironment(environment());
        unix_path.start(WINE, {"winepath", "-u", windows_path});
        unix_path.waitForFinished(WAIT_MS);
        local_app_data_ = QString::fromLocal8Bit(unix_path.readAllStandardOutput()).trimmed();
        return !local_app_data_.isEmpty();
    }
    bool prepare(const QString& app_dir) override { return copy_tree(deploy_, app_dir); }
    void start(ChildProcess& program, const QString& app_dir) override {
        program.setProcessEnvironment(environment());
        program.start(WINE, {app_dir + "/ondel.exe"});
    }
    void forget_service_data() override { QDir(local_app_data_ + "/Ondel/server").removeRecursively(); }
    ~WineLane() override {
        QProcess kill;
        kill.setProcessEnvironment(environment());
        kill.start(QStringLiteral("/usr/lib/wine/wineserver"), {"-k"});
        kill.waitForFinished(WAIT_MS);
    }

private:
    QProcessEnvironment environment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"QT_PLUGIN_PATH", "WINEPATH"})
            environment.remove(QString::fromLatin1(name));
        environment.insert("WINEPREFIX", prefix_.path());
        environment.insert("WINEDEBUG", "-all");
        environment.insert("WINEDLLOVERRIDES", "winemenubuilder.exe=d;mscoree=d;mshtml=d");
        return environment;
    }

    QString deploy_;
    QTemporaryDir prefix_;
    QString local_app_data_;
};

bool round(Lane& lane, const QByteArray& wav, int index, Figures& figures) {
    QTemporaryDir app;
    if (!lane.prepare(app.path())) {
        std::fprintf(stderr, "bench_local_service: could not fill the application folder\n");
        return false;
    }
    const int port = free_loopback_port();
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(port);
    QFile settings(app.path() + "/settings.json");
    if (!settings.open(QIODevice::WriteOnly))
        return false;
    settings.write(
        QByteArray::fromStdString(Json{{"server_url", json_util::to_std(url)}, {"language", "en"}}.dump(2)));
    settings.close();
    lane.forget_service_data();

    ChildProcess program;
    program.setStandardOutputFile(QProcess::nullDevice());
    program.setStandardErrorFile(app.path() + "/ondel.err");
    lane.start(program, app.path());
    const qint64 ready = time_until([&] { return service_answers(url); });
    if (ready < 0) {
        std::fprintf(stderr, "bench_local_service: no service answered on %s\n", qPrintable(url));
        return false;
    }
    figures.ready.push_back(ready);

    const QString email = QStringLiteral("bench%1@example.com").arg(index);
    const QString password = QStringLiteral("a throw-away account");
    try {
        stt_client::register_account(url, email, password, QStringLiteral("Bench"));
        const QString token =
            json_util::string_field(stt_client::login(url, email, password), "token").value_or(QString());
        QElapsedTimer clock;
        clock.start();
        const Json result = stt_client::transcribe(wav, url, QStringLiteral("auto"), QStringLiteral("en"),
                                                   QStringLiteral("none"), 120, token);
        figures.first.push_back(clock.elapsed());
        if (index == 0)
            std::printf("  heard: \"%s\"\n", result.value("original_text", "").c_str());
    } catch (const UserError& e) {
        std::fprintf(stderr, "bench_local_service: %s\n", qPrintable(user_message(e)));
    }

    // Ended from outside, as a crash or a log-off ends it: the service must go with it.
    QElapsedTimer ending;
    ending.start();
    ::kill(static_cast<pid_t>(program.processId()), SIGKILL);
    program.waitForFinished(WAIT_MS);
    const qint64 gone = time_until([&] { return !service_answers(url); }) < 0 ? -1 : ending.elapsed();
    if (gone >= 0)
        figures.gone.push_back(gone);
    else
        std::fprintf(stderr, "bench_local_service: the service outlived the program\n");
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int rounds = 5;
    QString windows;
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == "--windows" && i + 1 < args.size())
            windows = args[++i];
        else
            rounds = std::max(1, args[i].toInt());
    }
    QTemporaryDir audio;
    const QByteArray wav = QByteArray::fromStdString(
        speak_wav(audio.path(), QStringLiteral("one two three four five"), {"pad", "0.5", "0.5"}));
    if (wav.size() <= 44) {
        std::fprintf(stderr, "bench_local_service: espeak-ng and sox made no speech\n");
        return 1;
    }

    std::unique_ptr<Lane> lane;
    if (windows.isEmpty()) {
        lane = std::make_unique<LinuxLane>();
        std::printf("The program starting its own service (Linux), %d rounds:\n", rounds);
    } else {
        auto wine = std::make_unique<WineLane>(windows);
        if (!wine->make_prefix()) {
            std::fprintf(stderr, "bench_local_service: could not make the wine prefix\n");
            return 1;
        }
        lane = std::move(wine);
        std::printf("The program starting its own service (Windows, under wine), %d rounds:\n", rounds);
    }
    Figures figures;
    for (int i = 0; i < rounds; ++i)
        if (!round(*lane, wav, i, figures))
            return 1;
    print("ready", figures.ready);
    print("first", figures.first);
    print("gone", figures.gone);
    return 0;
}
