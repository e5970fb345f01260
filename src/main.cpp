#include "errors.h"
#include "platform/desktop_input.h"
#include "single_instance.h"
#include "voice_typing_app.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>

namespace {

// The command this start carries: a plain start, or one of the options for the running program.
InstanceCommand parse_command_line(const QApplication& app) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Ondel 음성 입력기"));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("이 도움말을 보여줍니다."));
    const QCommandLineOption quit(QStringLiteral("quit"), QStringLiteral("실행 중인 Ondel을 종료합니다."));
    const QCommandLineOption dictate(QStringLiteral("dictate"),
                                     QStringLiteral("새로 입력을 시작합니다 (단축키와 같습니다). Ondel이 "
                                                    "실행 중이 아니면 시작한 뒤 입력합니다."));
    const QCommandLineOption dictate_append(QStringLiteral("dictate-append"),
                                            QStringLiteral("이어쓰기를 시작합니다 (이어쓰기 단축키와 "
                                                           "같습니다). Ondel이 실행 중이 아니면 시작한 뒤 "
                                                           "입력합니다."));
    parser.addOptions({help, quit, dictate, dictate_append});
    parser.process(app);
    if (parser.isSet(help))
        parser.showHelp(0);
    const int commands =
        int(parser.isSet(quit)) + int(parser.isSet(dictate)) + int(parser.isSet(dictate_append));
    if (commands > 1) {
        std::fputs("Ondel: --quit, --dictate, --dictate-append 중 하나만 주세요.\n", stderr);
        std::fflush(nullptr);
        std::_Exit(EXIT_FAILURE);
    }
    if (parser.isSet(quit))
        return InstanceCommand::Quit;
    if (parser.isSet(dictate))
        return InstanceCommand::Dictate;
    if (parser.isSet(dictate_append))
        return InstanceCommand::DictateAppend;
    return InstanceCommand::Show;
}

int run_program(int& argc, char** argv) {
    const std::unique_ptr<QApplication> application = make_program_application(argc, argv);
    const InstanceCommand command = parse_command_line(*application);
    // Before the tray, the hotkeys, the service and the recorder exist: a second start only hands over.
    SingleInstance instance(SingleInstance::session_name());
    SingleInstance::Role role;
    try {
        role = instance.claim(command, command != InstanceCommand::Quit);
    } catch (const UserError& e) {
        std::fprintf(stderr, "Ondel: %s\n", e.what());
        return EXIT_FAILURE;
    }
    if (role == SingleInstance::Role::HandedOver)
        return 0;
    if (role == SingleInstance::Role::NoneRunning) {
        std::puts("Ondel: 실행 중인 Ondel이 없습니다.");
        return 0;
    }

    ServiceStart service_start;
    service_start.enabled = true;
    VoiceTypingApp app(argc, argv, AppServices(), service_start);
    QObject::connect(&instance, &SingleInstance::command_received, &instance,
                     [&app](InstanceCommand received) { app._on_instance_command(received); });
    // `--dictate` with nothing running starts the program and then dictates, as it would have there.
    if (command == InstanceCommand::Dictate || command == InstanceCommand::DictateAppend)
        QTimer::singleShot(0, &instance, [&app, command] { app._on_instance_command(command); });
    return app.run();
}

} // namespace

int main(int argc, char** argv) {
    if (const std::optional<int> helper_code = run_desktop_helper(argc, argv))
        return *helper_code;
    // Nothing here draws with OpenGL, but Qt's X11 plugin would load the system's GL stack (tens of
    // megabytes) with the first window. A user's own choice of integration still wins.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    // In a Wayland session the program speaks Wayland: through the session's X server it would reach
    // only the older programs' windows. Qt 5 itself picks X11 on some of these desktops.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") &&
        qEnvironmentVariable("XDG_SESSION_TYPE") == "wayland" &&
        !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "wayland;xcb");
    const int code = run_program(argc, argv);
    // Transcriptions and account fetches still running end with the process, without being waited
    // for; skipping the static destructors keeps them from running into torn-down libraries.
    std::fflush(nullptr);
    std::_Exit(code);
}
