#pragma once

#include "os_files.h"
#include "plans.h"

#include <string>
#include <vector>

// How the service runs. The defaults serve loopback only.
struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 8790;      // 0 picks a free port
    std::string data_dir; // empty: the per-user data directory
    // A postgresql:// URI that several instances share; empty: the SQLite file in data_dir.
    std::string database;
    int max_upload_mb = 25;
    bool verify_email = true;
    std::string public_url; // base of the links in mails; empty: http://host:port
    std::string model_dir = os_files::default_model_dir();
    // Recognitions that run at once, each with its own copy of the model (about 90 MB). One: on two cores
    // shared with the desktop a second decoder bought no throughput under load, only memory.
    int decoders = 1;
    // A ggml model of whisper.cpp, loaded once at start: a file, or the name of a model installed in
    // data_dir's models/ folder ("small"); empty: no whisper engine.
    std::string whisper_model;
    int whisper_threads = 0; // per recognition; 0: as many as the cores, at most 4
    // Recognitions that may wait for a decoder; one more request is refused at once with 503.
    int queue = 8;
    // Uploads one user may have under way at once (arriving, waiting or being recognised); more are
    // refused before their audio is read, so that one user cannot take every place.
    int queue_per_user = 2;
    // Audio held in memory by the uploads that have arrived and wait or are being recognised, in MiB;
    // one more that would not fit is refused at once with 503.
    int queue_mb = 128;
    int token_days = 30;
    // Mails the outbox may hold; when it is full a registration is refused with 503 rather than growing
    // the disk. Each mail is a few KB at most, so this bounds the bytes too.
    int outbox_max_files = 10000;
    // Stop, as on SIGTERM, once standard input ends: the program that started the service is gone.
    bool until_stdin_closes = false;
    // Reverse proxies whose X-Forwarded-For / X-Real-IP name the client (canonical IP addresses); from
    // anyone else those headers are ignored.
    std::vector<std::string> trusted_proxies;
    PlanTable plans;
};

struct CommandLine {
    enum class Kind { serve, admin, models, help };
    Kind kind = Kind::serve;
    ServerOptions options;
    std::vector<std::string> admin_args; // the admin or models subcommand and its arguments
    std::string model_source;            // models pull --source: the folder to fetch from
};

// Reads the arguments (without the program name). Options from --config are applied first and the
// command line overrides them. Throws UserError with a Korean text on a bad option or config file.
CommandLine parse_command_line(const std::vector<std::string>& args);

// Applies one JSON config file to `options`; relative paths in it are taken from the file's directory.
void apply_config_file(const std::string& path, ServerOptions& options);

// $XDG_DATA_HOME/ondel-server, or ~/.local/share/ondel-server; on Windows %LOCALAPPDATA%\Ondel\server.
std::string default_data_dir();

std::string usage_text();
