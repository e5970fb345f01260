// ondel-server: the local speech service. See `ondel-server --help`.
#include "account_store.h"
#include "admin.h"
#include "console.h"
#include "credentials.h"
#include "http_server.h"
#include "model_commands.h"
#include "model_store.h"
#include "os_files.h"
#include "outbox.h"
#include "recognizer.h"
#include "server_options.h"
#include "speech_service.h"
#include "stop_request.h"
#include "user_error.h"
#include "whisper_engine.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <httplib.h>
#include <iostream>
#include <thread>

namespace {

std::string host_in_url(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

int serve(ServerOptions options) {
    // First: on POSIX it blocks the stop signals for every thread started later.
    StopRequest stop_request;
    if (options.until_stdin_closes)
        stop_request.also_at_end_of_input();

    credentials::init();
    make_private_dir(options.data_dir);
    const std::unique_ptr<AccountStore> store = open_account_store(account_database(options));
    Outbox outbox(options.data_dir + "/outbox", static_cast<std::size_t>(options.outbox_max_files));

    std::unique_ptr<Recognizer> recognizer;
    try {
        recognizer = std::make_unique<Recognizer>(options.model_dir, options.decoders);
    } catch (const UserError& e) {
        std::cerr << "ondel-server: " << e.what() << " — 음성 인식 없이 시작합니다.\n";
    }
    std::unique_ptr<WhisperEngine> whisper;
    if (!options.whisper_model.empty()) {
        try {
            whisper = std::make_unique<WhisperEngine>(
                model_store::whisper_model_file(options.data_dir, options.whisper_model),
                options.whisper_threads);
            std::cerr << "ondel-server: Whisper 모델 " << whisper->model_name() << " ("
                      << whisper->model_type() << ", 언어 " << whisper->languages().size()
                      << "개, 인식당 스레드 " << whisper->threads() << ")\n";
        } catch (const UserError& e) {
            std::cerr << "ondel-server: " << e.what() << " — Whisper 없이 시작합니다.\n";
        }
    }
    SpeechService service(options, *store, outbox, std::move(recognizer), std::move(whisper));

    HttpServer::Limits limits;
    limits.workers = SpeechService::http_threads(options);
    HttpServer server(limits);
    service.install(server);
    int port = options.port;
    if (port == 0)
        port = server.bind_to_any_port(options.host);
    else if (!server.bind_to_port(options.host, port))
        port = -1;
    if (port <= 0)
        throw UserError("주소 " + options.host + ":" + std::to_string(options.port) +
                        " 에서 요청을 받을 수 없습니다. 다른 프로그램이 이 포트를 쓰고 있는지 확인해주세요.");
    const std::string url = "http://" + host_in_url(options.host) + ":" + std::to_string(port);
    service.set_public_url(options.public_url.empty() ? url : options.public_url);

    std::atomic<bool> listen_ended{false};
    std::thread stopper([&server, &listen_ended, &stop_request] {
        const bool asked = stop_request.wait();
        // stop() only acts once the accept loop runs, and a stop asked for as soon as the "listening" line
        // appears may come a moment before that.
        while (asked && !server.is_running() && !listen_ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        server.stop();
    });
    std::printf("listening on %s\n", url.c_str());
    std::fflush(stdout);
    const bool clean = server.listen_after_bind();
    listen_ended = true;
    service.stop();         // requests waiting for a decoder are answered now rather than after their turn
    stop_request.release(); // no-op when a stop request already ended it
    stopper.join();
    return clean ? 0 : 1;
}

// models list / pull; Ctrl+C (or SIGTERM) cancels a pull and keeps what arrived.
int models_command(const CommandLine& cl) {
    // First: on POSIX it blocks the stop signals for every thread started later.
    StopRequest stop_request;
    std::atomic<bool> cancel{false};
    std::thread watcher([&stop_request, &cancel] { cancel = stop_request.wait(); });
    const int status = run_models(cl.options, cl.admin_args, cl.model_source, cancel, std::cout, std::cerr);
    stop_request.release();
    watcher.join();
    return status;
}

} // namespace

int main(int argc, char** argv) {
    // Everything the service and its admin command create (database, mails) is for the owner only.
    os_files::keep_new_files_private();
    console::plain_line_ends();
    CommandLine cl;
    try {
        cl = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UserError& e) {
        std::cerr << "ondel-server: " << e.what() << "\n" << usage_text();
        return 2;
    }
    if (cl.kind == CommandLine::Kind::help) {
        std::cout << usage_text();
        return 0;
    }
    if (cl.kind == CommandLine::Kind::admin)
        return run_admin(cl.options, cl.admin_args, std::cin, std::cout, std::cerr);
    if (cl.kind == CommandLine::Kind::models)
        return models_command(cl);
    try {
        return serve(cl.options);
    } catch (const std::exception& e) {
        std::cerr << "ondel-server: " << e.what() << "\n";
        return 1;
    }
}
