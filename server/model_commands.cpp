/*
 * Runs the two models subcommands: run_models picks one by the argument count and the first word,
 * and turns a UserError that escapes either into a message and status 1. Both begin with
 * model_store::known_models, so a bad catalog file in the data folder ends them the same way. A
 * pull looks the name up, stops if the file is there already, then hands models::download a
 * callback that draws the progress line and answers whether to go on. Results go to `out`,
 * progress and failures to `err`, so redirected results stay free of the rewritten line.
 */
#include "model_commands.h"

#include "model_download.h"
#include "model_store.h"
#include "os_files.h"
#include "private_dir.h"
#include "user_error.h"

#include <cstdio>
#include <ostream>
#include <sstream>

namespace {

const int CANCELLED_STATUS = 130; // as a shell reports a program ended by Ctrl+C

// "75.0 MiB", "1.5 GiB": file sizes as the model list publishes them.
std::string size_text(std::uint64_t bytes) {
    // The loop below stops at index 4, the last of these, so a unit added here needs that bound
    // raised too.
    static const char* const UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = double(bytes);
    int unit = 0;
    // 1572864 bytes are divided twice and print as "1.5 MiB"; 1023 never enters the loop and
    // prints as "1023 B", without a decimal.
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, UNITS[unit]);
    return text;
}

// "390 MB", "2.9 GB": memory as whisper.cpp states its needs, in decimal units.
std::string memory_text(std::uint64_t bytes) {
    char text[32];
    if (bytes >= 1000ull * 1000 * 1000)
        std::snprintf(text, sizeof text, "%.1f GB", double(bytes) / 1e9);
    else
        std::snprintf(text, sizeof text, "%.0f MB", double(bytes) / 1e6);
    return text;
}

// "1:05:09", "4:07"
std::string duration_text(double seconds) {
    // Adding a half before the cut rounds to the nearest second: 246.6 becomes 247, shown as
    // "4:07".
    const auto total = static_cast<long long>(seconds + 0.5);
    char text[32];
    // 3909 seconds give 1 hour, 3909 / 60 % 60 = 5 minutes and 3909 % 60 = 9 seconds: "1:05:09".
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    return text;
}

// The address without a user name or password that a mirror's address may carry.
std::string shown_url(const std::string& url) {
    const auto scheme = url.find("://");
    const std::size_t host = scheme == std::string::npos ? 0 : scheme + 3;
    const auto path = url.find('/', host);
    // Searching back from the first slash after the host leaves an '@' in the path alone, and
    // taking the last one before it removes a password that itself holds an '@': "u:a@b@host/x"
    // becomes "host/x".
    const auto at = url.rfind('@', path == std::string::npos ? std::string::npos : path);
    if (at == std::string::npos || at < host)
        return url;
    return url.substr(0, host) + url.substr(at + 1);
}

// A total of 0 means the size is not known, so the percentage and the remaining time are left out.
// With 50 of 200 MiB received at 10 MiB/s the line shows 25% and 150 / 10 = 15 seconds left,
// "0:15".
std::string progress_line(const models::Progress& p) {
    std::ostringstream line;
    line << size_text(p.received);
    if (p.total > 0)
        line << " / " << size_text(p.total) << " (" << p.received * 100 / p.total << "%)";
    line << "  " << size_text(static_cast<std::uint64_t>(p.bytes_per_second)) << "/s";
    // The first test keeps the unsigned subtraction from wrapping, the second keeps a stalled
    // download from dividing by zero.
    if (p.total > p.received && p.bytes_per_second > 0)
        line << "  남은 시간 " << duration_text(double(p.total - p.received) / p.bytes_per_second);
    return line.str();
}

// `text` padded with spaces to `columns` terminal columns (a Hangul syllable takes two).
std::string padded(const std::string& text, std::size_t columns) {
    std::size_t used = 0;
    // Continuation bytes (0x80 to 0xBF) match no branch and add nothing: "모델" is six bytes but
    // four columns, so a width of 22 adds 18 spaces.
    for (const unsigned char c : text) {
        if (c < 0x80)
            used += 1;
        else if (c >= 0xE0)
            used += 2; // the lead byte of a three-byte character (Hangul)
        else if (c >= 0xC0)
            used += 1;
    }
    return used >= columns ? text + " " : text + std::string(columns - used, ' ');
}

int list(const ServerOptions& options, std::ostream& out) {
    const std::vector<models::Model> known = model_store::known_models(options.data_dir);
    const std::uint64_t memory = models::physical_memory();
    const models::Model* best = models::recommended(known, memory);
    out << padded("모델", 22) << padded("크기", 12) << padded("메모리", 12) << padded("언어", 10) << "설치\n";
    // `m` has to be a reference: the recommended model is recognised by its address within
    // `known`, which a copy would not share.
    for (const models::Model& m : known) {
        out << padded(m.name, 22) << padded(size_text(m.size_bytes), 12)
            << padded(memory_text(m.memory_bytes), 12) << padded(m.multilingual ? "다국어" : "영어", 10)
            << (model_store::is_installed(options.data_dir, m.name) ? "설치됨" : "-")
            << (best == &m ? "  (추천)" : "") << "\n";
    }
    out << "\n";
    if (best)
        out << "추천: " << best->name << " (이 컴퓨터의 메모리 " << memory_text(memory) << ")\n";
    out << "모델 폴더: " << model_store::models_dir(options.data_dir) << "\n"
        << "받기: ondel-server models pull 이름   쓰기: ondel-server --whisper-model 이름\n";
    return 0;
}

int pull(const ServerOptions& options, const std::string& name, const std::string& source,
         const std::atomic<bool>& cancel, std::ostream& out, std::ostream& err) {
    const std::vector<models::Model> known = model_store::known_models(options.data_dir);
    // Points into `known`, which must therefore stay alive and unchanged until the download has
    // used the size and SHA-1.
    const models::Model* model = models::find(known, name);
    if (!model) {
        err << "ondel-server: 알 수 없는 모델입니다: " << name
            << " (받을 수 있는 모델은 ondel-server models list 로 봅니다)\n";
        return 2;
    }
    const std::string file = model_store::model_file(options.data_dir, name);
    if (model_store::is_installed(options.data_dir, name)) {
        out << "이미 설치되어 있습니다: " << file << "\n";
        return 0;
    }
    make_private_dir(options.data_dir);
    const std::string url = models::url(source.empty() ? models::default_source() : source, name);
    err << name << " 모델을 받습니다 (" << size_text(model->size_bytes) << "): " << shown_url(url) << "\n";
    // Length of the last progress line without its padding. Above zero it also means that the
    // cursor stands on an unfinished line, so later messages start with a line break.
    std::size_t shown = 0;
    const auto show = [&](const models::Progress& p) {
        if (p.received == 0 && p.total == 0)
            return !cancel.load(); // nothing to tell before the server answered
        // One line, rewritten in place; padded so that a shorter line covers a longer one.
        std::string line = progress_line(p);
        // Measured before padding: after a line of 40 bytes, one of 36 gets four spaces, and 36 is
        // what the next one is compared with.
        const std::size_t length = line.size();
        if (length < shown)
            line.append(shown - length, ' ');
        shown = length;
        err << "\r" << line << std::flush;
        return !cancel.load();
    };
    try {
        models::download(url, os_files::path_of(file), model->sha1, show);
    } catch (const models::DownloadCancelled&) {
        err << (shown > 0 ? "\n" : "") << "취소했습니다. 받은 부분은 " << file
            << ".part 에 남겨 두었고, 다시 pull 하면 이어 받습니다.\n";
        return CANCELLED_STATUS;
    } catch (const UserError& e) {
        err << (shown > 0 ? "\n" : "") << "ondel-server: " << e.what() << "\n";
        return 1;
    }
    if (shown > 0)
        err << "\n";
    out << "설치했습니다: " << file << "\n"
        << "쓰려면: ondel-server --whisper-model " << name << "\n";
    return 0;
}

} // namespace

int run_models(const ServerOptions& options, const std::vector<std::string>& args, const std::string& source,
               const std::atomic<bool>& cancel, std::ostream& out, std::ostream& err) {
    try {
        // A source has no use in a listing, so "list" with one falls through to the usage message
        // and status 2.
        if (args.size() == 1 && args[0] == "list" && source.empty())
            return list(options, out);
        if (args.size() == 2 && args[0] == "pull")
            return pull(options, args[1], source, cancel, out, err);
    } catch (const UserError& e) {
        err << "ondel-server: " << e.what() << "\n";
        return 1;
    }
    err << "ondel-server: models 명령은 'models list' 또는 'models pull 이름 [--source 주소]' 입니다.\n";
    return 2;
}
