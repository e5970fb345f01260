/*
 * Starts a controller on settings written for the test and collects the notifications it shows.
 * The file is written before the controller is built. The spy needs the controller's notifier and
 * so comes last, which means notifications shown during construction are not recorded.
 */
#include "app_rig.h"

int& test_argc() {
    static int argc = 1;
    return argc;
}

char** test_argv() {
    static char name[] = "ondel";
    static char* argv[] = {name, nullptr};
    return argv;
}

AppRig::AppRig(const Json& settings) {
    env.write("settings.json", QByteArray::fromStdString(settings.dump()));
    app = std::make_unique<VoiceTypingApp>(test_argc(), test_argv(), AppServices{&hotkeys, &desktop});
    notes_ = std::make_unique<QSignalSpy>(probe().notifier(), &TrayNotifier::shown);
}

AppRig::~AppRig() = default;

QStringList AppRig::notes_titled(const QString& title, bool with_kind) const {
    QStringList out;
    for (const auto& args : *notes_) {
        if (args.at(0).toString() != title)
            continue;
        QString note = args.at(1).toString();
        if (with_kind)
            note += QLatin1Char('|') + QString::number(args.at(2).toInt());
        out << note;
    }
    return out;
}
