#include "server_options.h"

#include "account_store.h"
#include "client_address.h"
#include "model_store.h"
#include "pg_database.h"
#include "user_error.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

const int MAX_UPLOAD_MB_LIMIT = 1024;
const int MAX_WHISPER_THREADS = 64;
const int MAX_AUDIO_SECONDS_LIMIT = 3600;

int to_int(const std::string& option, const std::string& text, int min, int max) {
    std::size_t used = 0;
    long value = 0;
    try {
        value = std::stol(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || value < min || value > max)
        throw UserError(option + " 값이 올바르지 않습니다: " + text + " (" + std::to_string(min) + "~" +
                        std::to_string(max) + ")");
    return static_cast<int>(value);
}

using os_files::current_dir;

// A --whisper-model value: a model name as it is (found in the data folder at start), a file taken from
// `base` when relative.
std::string whisper_model_value(const std::string& base, const std::string& value) {
    return model_store::is_model_name(value) ? value : os_files::resolve(base, value);
}

using os_files::folder_of;
using os_files::resolve;

// The whole file, or the OS's reason why not.
std::string read_file(const std::string& path, std::string& reason) {
    std::error_code error;
    if (std::filesystem::is_directory(os_files::path_of(path), error)) {
        reason = std::strerror(EISDIR);
        return {};
    }
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(os_files::open(path, "rb"), std::fclose);
    if (!file) {
        reason = std::strerror(errno);
        return {};
    }
    std::string bytes;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
        bytes.append(buffer, n);
    if (std::ferror(file.get()))
        reason = std::strerror(errno);
    return bytes;
}

int json_int(const Json& value, const std::string& key, int min, int max) {
    if (!value.is_number_integer())
        throw UserError("설정 파일의 " + key + " 값은 정수여야 합니다.");
    return to_int(key, std::to_string(value.get<long long>()), min, max);
}

std::string json_string(const Json& value, const std::string& key) {
    if (!value.is_string())
        throw UserError("설정 파일의 " + key + " 값은 문자열이어야 합니다.");
    return value.get<std::string>();
}

void apply_plan_limits(const Json& plans, ServerOptions& options) {
    if (!plans.is_object())
        throw UserError("설정 파일의 plans 값은 객체여야 합니다.");
    for (const auto& [code, plan] : plans.items()) {
        if (!options.plans.has(code))
            throw UserError("설정 파일에 알 수 없는 요금제가 있습니다: " + code);
        const bool known_keys = plan.is_object() && !plan.empty() &&
                                std::all_of(plan.items().begin(), plan.items().end(), [](const auto& item) {
                                    return item.key() == "monthly_limit" ||
                                           item.key() == "max_audio_seconds" || item.key() == "allow_whisper";
                                });
        if (!known_keys)
            throw UserError(
                "설정 파일의 plans." + code +
                " 값은 {\"monthly_limit\": 정수 또는 null, \"max_audio_seconds\": 정수, \"allow_whisper\": "
                "true 또는 false} 이어야 합니다.");
        if (plan.contains("monthly_limit")) {
            const Json& limit = plan["monthly_limit"];
            if (limit.is_null())
                options.plans.set_limit(code, std::nullopt);
            else
                options.plans.set_limit(code,
                                        json_int(limit, "plans." + code + ".monthly_limit", 0, 100000000));
        }
        if (plan.contains("allow_whisper")) {
            if (!plan["allow_whisper"].is_boolean())
                throw UserError("설정 파일의 plans." + code +
                                ".allow_whisper 값은 true 또는 false 여야 합니다.");
            options.plans.set_allow_whisper(code, plan["allow_whisper"].get<bool>());
        }
        if (plan.contains("max_audio_seconds"))
            options.plans.set_max_audio_seconds(code, json_int(plan["max_audio_seconds"],
                                                               "plans." + code + ".max_audio_seconds", 1,
                                                               MAX_AUDIO_SECONDS_LIMIT));
    }
}

std::string database_uri(const std::string& value) {
    if (!value.empty() && !is_postgresql_uri(value))
        throw UserError("데이터베이스는 postgresql:// 로 시작하는 주소여야 합니다 (SQLite 는 --data-dir 의 "
                        "파일을 씁니다).");
    if (!value.empty() && !postgresql_supported())
        throw UserError(
            "이 빌드는 PostgreSQL을 지원하지 않습니다. --database 없이 실행하면 계정을 --data-dir 의 "
            "SQLite 파일에 둡니다.");
    return value;
}

// "ADDRESS" or "ADDRESS,ADDRESS,...", each added to the trusted proxies.
void add_trusted_proxies(const std::string& option, const std::string& list, ServerOptions& options) {
    std::size_t start = 0;
    for (;;) {
        const auto comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        item.erase(0, item.find_first_not_of(' '));
        item.erase(item.find_last_not_of(' ') + 1);
        const std::string address = ClientAddress::canonical(item);
        if (address.empty())
            throw UserError(option + " 값이 IP 주소가 아닙니다: " + item);
        if (std::find(options.trusted_proxies.begin(), options.trusted_proxies.end(), address) ==
            options.trusted_proxies.end())
            options.trusted_proxies.push_back(address);
        if (comma == std::string::npos)
            return;
        start = comma + 1;
    }
}

} // namespace

void apply_config_file(const std::string& path, ServerOptions& options) {
    std::string reason;
    const std::string bytes = read_file(path, reason);
    if (!reason.empty())
        throw UserError("설정 파일을 읽을 수 없습니다: " + path + " (" + reason + ")");
    const Json config = Json::parse(bytes, nullptr, false);
    if (config.is_discarded() || !config.is_object())
        throw UserError("설정 파일이 올바른 JSON 객체가 아닙니다: " + path);
    const std::string base = folder_of(path);
    for (const auto& [key, value] : config.items()) {
        if (key == "host")
            options.host = json_string(value, key);
        else if (key == "port")
            options.port = json_int(value, key, 0, 65535);
        else if (key == "data_dir")
            options.data_dir = resolve(base, json_string(value, key));
        else if (key == "database")
            options.database = database_uri(json_string(value, key));
        else if (key == "max_upload_mb")
            options.max_upload_mb = json_int(value, key, 1, MAX_UPLOAD_MB_LIMIT);
        else if (key == "verify_email") {
            if (!value.is_boolean())
                throw UserError("설정 파일의 verify_email 값은 true 또는 false 여야 합니다.");
            options.verify_email = value.get<bool>();
        } else if (key == "public_url")
            options.public_url = json_string(value, key);
        else if (key == "model_dir")
            options.model_dir = resolve(base, json_string(value, key));
        else if (key == "decoders")
            options.decoders = json_int(value, key, 1, 16);
        else if (key == "whisper_model")
            options.whisper_model = whisper_model_value(base, json_string(value, key));
        else if (key == "whisper_threads")
            options.whisper_threads = json_int(value, key, 1, MAX_WHISPER_THREADS);
        else if (key == "queue")
            options.queue = json_int(value, key, 0, 256);
        else if (key == "queue_per_user")
            options.queue_per_user = json_int(value, key, 1, 256);
        else if (key == "queue_mb")
            options.queue_mb = json_int(value, key, 1, 65536);
        else if (key == "outbox_max_files")
            options.outbox_max_files = json_int(value, key, 1, 1000000);
        else if (key == "token_days")
            options.token_days = json_int(value, key, 1, 3650);
        else if (key == "trusted_proxies") {
            if (!value.is_array() ||
                !std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); }))
                throw UserError("설정 파일의 trusted_proxies 값은 IP 주소 문자열의 배열이어야 합니다.");
            for (const Json& v : value)
                add_trusted_proxies("설정 파일의 trusted_proxies", v.get<std::string>(), options);
        } else if (key == "plans")
            apply_plan_limits(value, options);
        else
            throw UserError("설정 파일에 알 수 없는 항목이 있습니다: " + key);
    }
}

CommandLine parse_command_line(const std::vector<std::string>& raw) {
    // "--name=value" and "--name value" are both accepted.
    std::vector<std::string> args;
    for (const std::string& a : raw) {
        const auto eq = a.find('=');
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
            args.push_back(a.substr(0, eq));
            args.push_back(a.substr(eq + 1));
        } else {
            args.push_back(a);
        }
    }

    CommandLine cl;
    std::size_t i = 0;
    if (!args.empty() && args[0] == "admin") {
        cl.kind = CommandLine::Kind::admin;
        i = 1;
    } else if (!args.empty() && args[0] == "models") {
        cl.kind = CommandLine::Kind::models;
        i = 1;
    }
    const bool subcommand = cl.kind != CommandLine::Kind::serve;
    const std::string command = cl.kind == CommandLine::Kind::admin ? "admin" : "models";
    const auto value_of = [&](std::size_t& k) -> const std::string& {
        if (k + 1 >= args.size())
            throw UserError(args[k] + " 옵션에 값이 필요합니다.");
        return args[++k];
    };

    // The config file first, so that the command line wins over it.
    for (std::size_t k = i; k < args.size(); ++k) {
        if (args[k] == "--config")
            apply_config_file(value_of(k), cl.options);
    }

    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            cl.kind = CommandLine::Kind::help;
            return cl;
        }
        if (a == "--config")
            ++i;
        else if (a == "--data-dir")
            cl.options.data_dir = resolve(current_dir(), value_of(i));
        else if (a == "--database")
            cl.options.database = database_uri(value_of(i));
        else if (cl.kind == CommandLine::Kind::models && a == "--source")
            cl.model_source = value_of(i);
        else if (subcommand && a.rfind("--", 0) != 0)
            cl.admin_args.push_back(a);
        else if (subcommand)
            throw UserError(command + " 명령에서 쓸 수 없는 옵션입니다: " + a);
        else if (a == "--host")
            cl.options.host = value_of(i);
        else if (a == "--port")
            cl.options.port = to_int(a, value_of(i), 0, 65535);
        else if (a == "--max-upload-mb")
            cl.options.max_upload_mb = to_int(a, value_of(i), 1, MAX_UPLOAD_MB_LIMIT);
        else if (a == "--no-verify")
            cl.options.verify_email = false;
        else if (a == "--public-url")
            cl.options.public_url = value_of(i);
        else if (a == "--model-dir")
            cl.options.model_dir = resolve(current_dir(), value_of(i));
        else if (a == "--decoders")
            cl.options.decoders = to_int(a, value_of(i), 1, 16);
        else if (a == "--whisper-model")
            cl.options.whisper_model = whisper_model_value(current_dir(), value_of(i));
        else if (a == "--whisper-threads")
            cl.options.whisper_threads = to_int(a, value_of(i), 1, MAX_WHISPER_THREADS);
        else if (a == "--queue")
            cl.options.queue = to_int(a, value_of(i), 0, 256);
        else if (a == "--queue-per-user")
            cl.options.queue_per_user = to_int(a, value_of(i), 1, 256);
        else if (a == "--queue-mb")
            cl.options.queue_mb = to_int(a, value_of(i), 1, 65536);
        else if (a == "--outbox-max-files")
            cl.options.outbox_max_files = to_int(a, value_of(i), 1, 1000000);
        else if (a == "--trusted-proxy")
            add_trusted_proxies(a, value_of(i), cl.options);
        else if (a == "--until-stdin-closes")
            cl.options.until_stdin_closes = true;
        else
            throw UserError("알 수 없는 옵션입니다: " + a);
    }
    if (cl.kind == CommandLine::Kind::admin && cl.admin_args.empty())
        throw UserError("admin 명령이 필요합니다 (list-users, verify, set-plan, reset-usage, add-user, "
                        "set-password, revoke-tokens).");
    if (cl.kind == CommandLine::Kind::models && cl.admin_args.empty())
        throw UserError("models 명령이 필요합니다 (list, pull).");
    if (cl.options.data_dir.empty())
        cl.options.data_dir = default_data_dir();
    while (cl.options.public_url.size() > 1 && cl.options.public_url.back() == '/')
        cl.options.public_url.pop_back();
    return cl;
}

std::string default_data_dir() {
    return os_files::default_data_dir();
}

std::string usage_text() {
    return "사용법:\n"
           "  ondel-server [--config FILE] [--host 127.0.0.1] [--port 8790] [--data-dir DIR]\n"
           "               [--database postgresql://USER:PASSWORD@HOST:PORT/DB]\n"
           "               [--max-upload-mb 25] [--no-verify] [--public-url URL] [--model-dir DIR]\n"
           "               [--decoders 1] [--queue 8] [--queue-per-user 2] [--queue-mb 128]\n"
           "               [--whisper-model NAME|FILE] [--whisper-threads N] [--outbox-max-files 10000]\n"
           "               [--trusted-proxy ADDRESS[,ADDRESS...]] [--until-stdin-closes]\n"
           "  ondel-server admin [--data-dir DIR | --database URI | --config FILE] list-users\n"
           "  ondel-server admin [--data-dir DIR | --database URI | --config FILE] verify EMAIL\n"
           "  ondel-server admin [--data-dir DIR | --database URI | --config FILE] set-plan EMAIL "
           "FREE|LITE|STANDARD|PRO\n"
           "  ondel-server admin [--data-dir DIR | --database URI | --config FILE] reset-usage EMAIL\n"
           "  ondel-server admin [--data-dir DIR | --database URI | --config FILE] add-user EMAIL NAME [PLAN]"
           "   (비밀번호는 표준 입력으로)\n"
           "  ondel-server admin [--data-dir DIR | --database URI | --config FILE] set-password EMAIL   "
           "(비밀번호는 표준 "
           "입력으로)\n"
           "  ondel-server admin [--data-dir DIR | --database URI | --config FILE] revoke-tokens EMAIL\n"
           "  ondel-server models [--data-dir DIR | --config FILE] list\n"
           "  ondel-server models [--data-dir DIR | --config FILE] pull NAME [--source URL]\n"
           "\n"
           "  --port 0 은 비어 있는 포트를 고릅니다. 준비되면 표준 출력에 'listening on http://HOST:PORT' 한 "
           "줄을\n"
           "  씁니다. --no-verify 는 이메일 인증 없이 바로 로그인할 수 있게 합니다(혼자 쓰는 로컬 서버용).\n"
           "  --queue 는 디코더를 기다릴 수 있는 변환 요청 수입니다. 더 오면 바로 503 으로 거절합니다.\n"
           "  --queue-per-user 는 한 사용자가 동시에 보낼 수 있는 변환 요청 수입니다(더 오면 429).\n"
           "  --queue-mb 는 도착해 변환을 기다리는 음성 파일이 메모리에 차지할 수 있는 크기(MiB)입니다.\n"
           "  넘치면 바로 503 으로 거절합니다.\n"
           "  --outbox-max-files 는 메일 보관 폴더(outbox)에 둘 수 있는 메일 수입니다. 가득 차면 가입을 503 "
           "으로\n"
           "  거절합니다. 인증을 마쳤거나 기한이 지나 지워진 계정의 인증 메일은 지웁니다.\n"
           "  --database 를 주면 계정을 SQLite 파일 대신 그 PostgreSQL 데이터베이스에 둡니다. 여러 서버가\n"
           "  하나의 데이터베이스를 함께 쓸 수 있습니다(앞에 nginx 같은 프록시를 두고).\n"
           "  set-password 와 revoke-tokens 는 그 사용자의 모든 로그인을 끝냅니다.\n"
           "  --whisper-model 은 whisper.cpp의 ggml 모델을 시작할 때 한 번 불러와 whisper 엔진(한국어 등 "
           "여러\n"
           "  언어)을 켭니다. 설치한 모델의 이름(예: small, 데이터 폴더의 models/ggml-small.bin)이나 모델 "
           "파일\n"
           "  경로(예: ~/ggml-base.bin)를 줍니다. --whisper-threads 는 인식 한 건이 쓰는 스레드 수입니다\n"
           "  (기본: 코어 수, 최대 4).\n"
           "  models list 는 받을 수 있는 모델과 크기, 필요한 메모리, 설치 여부, 이 컴퓨터에 맞는 추천 "
           "모델을\n"
           "  보여줍니다. models pull 은 모델을 데이터 폴더의 models/ 에 받고 SHA-1 로 확인합니다. 끊기거나\n"
           "  Ctrl+C 로 멈춘 다운로드는 다시 pull 하면 이어 받습니다. --source 는 같은 파일 이름을 둔 미러\n"
           "  주소입니다. models/catalog.json 에 [{\"name\", \"size\", \"sha1\", \"multilingual\", "
           "\"memory\"}]\n"
           "  항목을 두면 목록에 더하거나 같은 이름의 항목을 바꿉니다.\n"
           "  --until-stdin-closes 는 표준 입력이 끝나면(시작한 프로그램이 파이프를 닫거나 끝나면) SIGTERM "
           "을\n"
           "  받았을 때처럼 받은 요청에 답한 뒤 멈춥니다.\n"
           "  --trusted-proxy 는 앞에 둔 프록시(예: nginx)의 IP 주소입니다(여러 번 또는 쉼표로 여럿). 그 "
           "주소에서 온\n"
           "  요청만 X-Forwarded-For / X-Real-IP 로 클라이언트 주소를 알리고, 다른 곳에서 온 그 헤더는 "
           "무시합니다.\n"
           "  로그인 시도 제한은 그 클라이언트 주소로 셉니다.\n";
}
