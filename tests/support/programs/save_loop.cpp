// Saves one of the program's files over and over until it is killed, so that a test can kill it in the
// middle of a write. After each completed save it prints the save's number on its own line.
//   ondel_save_loop history|settings APP_DIR
// The numbering goes on from what the file already holds, so the saves of successive runs form one
// unbroken sequence.
#include "app_paths.h"
#include "config.h"
#include "history_manager.h"

#include <QCoreApplication>
#include <cstdio>

namespace {

// Large enough that a write takes a while, so kills land inside writes too.
const QString PADDING = QString(4000, QLatin1Char('x'));

int loop_history() {
    HistoryManager history(100);
    qint64 next = 0;
    const std::vector<Json> newest = history.get_recent(1);
    if (!newest.empty())
        next = json_util::string_field(newest.front(), "text")
                   .value_or(QString())
                   .section(' ', 0, 0)
                   .toLongLong() +
               1;
    for (;; ++next) {
        history.add(QStringLiteral("%1 %2").arg(next).arg(PADDING), QStringLiteral("auto"),
                    QStringLiteral("none"));
        std::printf("%lld\n", static_cast<long long>(next));
        std::fflush(stdout);
    }
}

int loop_settings() {
    config::Settings settings = config::load();
    qint64 next = config::as_integer(settings.value("save_counter", Json())).value_or(-1) + 1;
    settings["save_padding"] = json_util::to_std(PADDING.repeated(5));
    for (;; ++next) {
        settings["save_counter"] = next;
        config::save(settings);
        std::printf("%lld\n", static_cast<long long>(next));
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: ondel_save_loop history|settings APP_DIR\n");
        return 2;
    }
    app_paths::set_app_dir(QString::fromLocal8Bit(argv[2]));
    const QByteArray mode = argv[1];
    if (mode == "history")
        return loop_history();
    if (mode == "settings")
        return loop_settings();
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
}
