/*
 * Downloads a model into a part file, hashing the bytes as they arrive, and renames it into place
 * once the SHA-1 matches. download() makes the folder and allows two tries; a try hashes what the
 * part already holds, opens it and hands file, offset and hash to a Transfer, whose libcurl
 * callbacks write, hash and count the blocks. The callbacks record why they stopped, and try_once
 * turns that into an exception or a fresh start after the transfer. File content, hash state and
 * received count have to stay in step throughout.
 */
#include "model_download.h"

#include "curl_global.h"

#include "native_file.h"
#include "sha1.h"
#include "user_error.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <curl/curl.h>
#include <deque>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace models {

namespace {

using Clock = std::chrono::steady_clock;
using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// A connection that brings less than this for this long is taken as stalled (a CDN node that stopped
// sending keeps the socket open for ever); what arrived stays for the next try.
constexpr long STALL_BYTES_PER_SECOND = 1024;
constexpr long STALL_SECONDS = 20;
constexpr long CONNECT_SECONDS = 30;
constexpr long MAX_REDIRECTS = 10;
constexpr auto PROGRESS_EVERY = std::chrono::milliseconds(250);
constexpr auto SPEED_WINDOW = std::chrono::seconds(3);

const char* const BAD_URL =
    "모델을 받을 주소가 올바르지 않습니다. http:// 또는 https:// 로 시작하는 주소여야 합니다.";
const char* const HOST_UNKNOWN =
    "모델을 받을 서버의 주소를 찾을 수 없습니다. 인터넷 연결을 확인한 뒤 다시 시도해주세요.";
const char* const CONNECT_FAILED =
    "모델을 받을 서버에 연결할 수 없습니다. 인터넷 연결을 확인한 뒤 다시 시도해주세요.";
const char* const CONNECTION_BROKEN =
    "모델을 받는 중 연결이 끊어졌습니다. 다시 시도하면 받은 데서부터 이어 받습니다.";
const char* const TLS_FAILED =
    "모델을 받을 서버와 보안 연결(TLS)을 맺지 못했습니다. 인증서를 확인할 수 없습니다.";
const char* const CHECKSUM_MISMATCH =
    "받은 모델 파일이 게시된 것과 다릅니다(SHA-1 불일치). 받은 파일을 지웠습니다. 다시 시도해주세요.";

std::string stalled_text() {
    return "모델을 받는 중 서버가 " + std::to_string(STALL_SECONDS) +
           "초 넘게 거의 보내지 않아 멈췄습니다. 다시 시도하면 받은 데서부터 이어 받습니다.";
}

// A 410 is worded like a 404, a 5xx asks the user to wait, and the rest, such as 403, counts as a
// refusal.
std::string status_text(long status) {
    const std::string code = " (HTTP " + std::to_string(status) + ")";
    if (status == 404 || status == 410)
        return "모델 파일이 서버에 없습니다" + code + ". 모델 이름과 받을 주소를 확인해주세요.";
    if (status >= 500)
        return "모델을 받을 서버에 오류가 있습니다" + code + ". 잠시 후 다시 시도해주세요.";
    return "모델을 받을 서버가 요청을 거절했습니다" + code + ".";
}

std::string folder_text(const fs::path& destination) {
    return destination.parent_path().u8string();
}

std::string disk_full_text(const fs::path& destination) {
    return "디스크 공간이 모자라 모델을 저장할 수 없습니다: " + folder_text(destination) +
           ". 공간을 비운 뒤 다시 시도하면 받은 데서부터 이어 받습니다.";
}

std::string unwritable_text(const fs::path& destination, const std::error_code& error) {
    const std::string reason = native_file::error_text(error);
    return "모델을 저장할 폴더에 쓸 수 없습니다: " + folder_text(destination) +
           (reason.empty() ? std::string() : " (" + reason + ")");
}

[[noreturn]] void throw_file_error(const fs::path& destination, const std::error_code& error) {
    if (native_file::is_disk_full(error))
        throw UserError(disk_full_text(destination));
    throw UserError(unwritable_text(destination, error));
}

// T must be the exact type libcurl reads from its variadic argument: long for numbers, hence 1L
// and the long constants, and a pointer for strings and callbacks.
template <typename T> void set(CURL* curl, CURLoption option, T value) {
    if (curl_easy_setopt(curl, option, value) != CURLE_OK)
        throw UserError(CONNECTION_BROKEN);
}

// The part file, closed on every path.
class PartFile {
public:
    explicit PartFile(fs::path path) : path_(std::move(path)) {}
    ~PartFile() { close(); }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    // Closes a handle that is still open first, so that reopening with truncate in mid-transfer
    // leaks nothing. After a failed open, open_ is false and close() has nothing to do.
    std::error_code open(bool truncate) {
        close();
        const std::error_code error = native_file::open_for_append(path_, truncate, handle_);
        open_ = !error;
        return error;
    }
    std::error_code write(std::string_view data) { return native_file::write_all(handle_, data); }
    // Closes even when the sync failed, and then returns the sync error, the earlier of the two.
    std::error_code sync_and_close() {
        std::error_code error = native_file::sync(handle_);
        const std::error_code closed = close();
        return error ? error : closed;
    }
    std::error_code close() {
        if (!open_)
            return {};
        // Cleared before the OS call, so that a second close, such as the destructor's after
        // sync_and_close, does not touch the handle again.
        open_ = false;
        return native_file::close(handle_);
    }

private:
    fs::path path_;
    native_file::Handle handle_{};
    bool open_ = false;
};

// One HTTP transfer into the part file, and what became of it.
class Transfer {
public:
    // Why a callback ended the transfer. With none, the CURLcode tells whether the transport
    // failed; otherwise that code merely reflects the callback's refusal.
    enum class Stop { none, status, bad_range, write_failed, cancelled };

    // The hash must already cover the first `from` bytes of the file. received_ starts there too,
    // so progress includes the resumed part. The three references must outlive the transfer.
    Transfer(PartFile& file, std::uint64_t from, Sha1& sha1,
             const std::function<bool(const Progress&)>& report)
        : file_(file), from_(from), received_(from), sha1_(sha1), report_(report) {}

    CURLcode run(CURL* curl);

    long status = 0;
    Stop stop = Stop::none;
    std::error_code write_error;
    std::exception_ptr callback_error;

    std::uint64_t received() const { return received_; }
    // Reports the progress now, whatever the time; false when the caller cancelled.
    bool report_now();

private:
    static size_t _on_header(char* data, size_t size, size_t count, void* self);
    static size_t _on_body(char* data, size_t size, size_t count, void* self);
    static int _on_tick(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    void _header(std::string_view line);
    bool _first_body(CURL* curl);
    bool _body(std::string_view data);
    bool _tick();
    double _speed(Clock::time_point now);

    PartFile& file_;
    std::uint64_t from_;
    std::uint64_t received_;
    // 0 while the size is unknown; set when the first body block arrives.
    std::uint64_t total_ = 0;
    Sha1& sha1_;
    const std::function<bool(const Progress&)>& report_;
    // Borrowed from run's caller so that the body callback can query the response; not owned.
    CURL* curl_ = nullptr;
    bool body_started_ = false;
    std::optional<std::uint64_t> range_start_; // from the last response's Content-Range
    std::optional<std::uint64_t> range_total_;
    Clock::time_point last_report_{};
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

CURLcode Transfer::run(CURL* curl) {
    curl_ = curl;
    set(curl, CURLOPT_HEADERFUNCTION, &Transfer::_on_header);
    set(curl, CURLOPT_HEADERDATA, this);
    set(curl, CURLOPT_WRITEFUNCTION, &Transfer::_on_body);
    set(curl, CURLOPT_WRITEDATA, this);
    set(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::_on_tick);
    set(curl, CURLOPT_XFERINFODATA, this);
    set(curl, CURLOPT_NOPROGRESS, 0L);
    // A from_ of 5000 gives "5000-", from that byte to the end; at 0 no Range is sent and the
    // whole file is asked for.
    const std::string range = std::to_string(from_) + "-";
    set(curl, CURLOPT_RANGE, from_ > 0 ? range.c_str() : nullptr);
    const CURLcode code = curl_easy_perform(curl);
    // Read here as well because an answer without a body does not reach _first_body, yet try_once
    // needs its status.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return code;
}

// The line comes without a closing NUL, hence the view by length. Returning a different count
// would make libcurl abort the transfer.
size_t Transfer::_on_header(char* data, size_t size, size_t count, void* self) {
    static_cast<Transfer*>(self)->_header(std::string_view(data, size * count));
    return size * count;
}

void Transfer::_header(std::string_view line) {
    // Every response of a redirect chain starts with its status line: only the last one's fields count.
    if (line.rfind("HTTP/", 0) == 0) {
        range_start_.reset();
        range_total_.reset();
        return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return;
    std::string name(line.substr(0, colon));
    // Header names are case-insensitive, and HTTP/2 sends them in lowercase.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (name != "content-range")
        return;
    // "bytes START-END/TOTAL"
    const std::string value(line.substr(colon + 1));
    unsigned long long start = 0, end = 0, total = 0;
    // "bytes 5000-9999/10000" gives start 5000 and total 10000. The leading space in the format
    // matches any run of blanks after the colon, none included.
    if (std::sscanf(value.c_str(), " bytes %llu-%llu/%llu", &start, &end, &total) == 3) {
        range_start_ = start;
        range_total_ = total;
    } else if (std::sscanf(value.c_str(), " bytes %llu-%llu/*", &start, &end) == 2) {
        // A total of "*" means the server does not state the size: range_total_ stays empty and
        // _first_body works it out from the Content-Length.
        range_start_ = start;
    }
}

size_t Transfer::_on_body(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    if (!transfer->body_started_) {
        transfer->body_started_ = true;
        if (!transfer->_first_body(transfer->curl_))
            return 0;
    }
    // Returning less than was handed in makes libcurl end with CURLE_WRITE_ERROR; the real reason
    // is then in stop.
    return transfer->_body(std::string_view(data, size * count)) ? size * count : 0;
}

// Decides, before the first block is written, whether the body continues the part, replaces it or
// is refused.
bool Transfer::_first_body(CURL* curl) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (status == 206) {
        // An empty range_start_ is unequal to every offset, so a 206 without a readable
        // Content-Range is refused too. Appending bytes from another offset would corrupt the
        // part.
        if (range_start_ != from_) {
            stop = Stop::bad_range;
            return false;
        }
        // The Content-Length of a 206 covers just the rest: resuming at 5000 with 3000 bytes to
        // come makes a total of 8000.
        total_ = range_total_ ? *range_total_ : (length >= 0 ? from_ + std::uint64_t(length) : 0);
        return true;
    }
    // Stopping here keeps the body of an error page out of the part file.
    if (status != 200) {
        stop = Stop::status;
        return false;
    }
    // The whole file again (a server that ignores Range): what the part held goes.
    total_ = length >= 0 ? std::uint64_t(length) : 0;
    if (from_ > 0) {
        if ((write_error = file_.open(true))) {
            stop = Stop::write_failed;
            return false;
        }
        // Hash, count and samples restart with the emptied file: the old hash would spoil the
        // checksum, and old samples would lie above the new count.
        sha1_ = Sha1();
        received_ = 0;
        samples_.clear();
    }
    return true;
}

bool Transfer::_body(std::string_view data) {
    // Hash and count advance after a successful write. If a failed write left some bytes behind,
    // the next try hashes the part afresh from its actual size.
    if ((write_error = file_.write(data))) {
        stop = Stop::write_failed;
        return false;
    }
    sha1_.update(data);
    received_ += data.size();
    return true;
}

// A non-zero result makes libcurl abort the transfer. Its own counters go unused, since they leave
// out the resumed part.
int Transfer::_on_tick(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self)->_tick() ? 0 : 1;
}

bool Transfer::_tick() {
    // libcurl calls far more often than a caller needs news. A cancel is therefore noticed at the
    // next due report, not at once.
    if (Clock::now() - last_report_ < PROGRESS_EVERY)
        return true;
    return report_now();
}

bool Transfer::report_now() {
    const Clock::time_point now = Clock::now();
    last_report_ = now;
    Progress progress;
    progress.received = received_;
    // Keeps the total from falling below the received count when more arrives than was announced.
    // An unknown total would turn into the received count this way, so it is set back to 0 below.
    progress.total = std::max(total_, received_);
    if (total_ == 0)
        progress.total = 0;
    progress.bytes_per_second = _speed(now);
    // An exception must not pass through libcurl's C frames: it is kept and thrown after the transfer.
    try {
        if (report_(progress))
            return true;
        stop = Stop::cancelled;
    } catch (...) {
        callback_error = std::current_exception();
        stop = Stop::cancelled;
    }
    return false;
}

// Averages over a sliding window. The front sample goes once the one behind it is 3 seconds old:
// with samples at 0, 1, 2, 3 and 4 s, the front at 4 s is the one from 1 s, and 6 MB received
// since then give 2 MB/s.
double Transfer::_speed(Clock::time_point now) {
    samples_.emplace_back(now, received_);
    while (samples_.size() > 2 && now - samples_[1].first >= SPEED_WINDOW)
        samples_.pop_front();
    const auto& [then, bytes] = samples_.front();
    const double seconds = std::chrono::duration<double>(now - then).count();
    // The first call compares a sample with itself, which would divide by zero. The second check
    // keeps the unsigned subtraction from wrapping.
    if (seconds <= 0.0 || received_ < bytes)
        return 0.0;
    return double(received_ - bytes) / seconds;
}

// Hashes what an earlier try left; false when it cannot be read (then it is started anew).
bool hash_part(const fs::path& part, std::uint64_t size, Sha1& sha1) {
    std::ifstream in(part, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    std::uint64_t left = size;
    while (in && left > 0) {
        // The last read asks for just what is left: 2.5 MiB takes two full reads and one of half a
        // MiB.
        in.read(buffer.data(), std::streamsize(std::min<std::uint64_t>(buffer.size(), left)));
        const auto got = static_cast<std::size_t>(in.gcount());
        sha1.update(buffer.data(), got);
        left -= got;
    }
    // A file that cannot be opened or ends early stops the loop with left above 0.
    return left == 0;
}

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

[[noreturn]] void throw_transport(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        throw UserError(HOST_UNKNOWN);
    case CURLE_COULDNT_CONNECT:
        throw UserError(CONNECT_FAILED);
    case CURLE_OPERATION_TIMEDOUT:
        throw UserError(stalled_text());
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        throw UserError(BAD_URL);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_USE_SSL_FAILED:
        throw UserError(TLS_FAILED);
    // Other codes, such as CURLE_PARTIAL_FILE for a body cut short, are reported as a broken
    // connection.
    default:
        throw UserError(CONNECTION_BROKEN);
    }
}

CurlHandle new_handle(const std::string& url) {
    CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl)
        throw UserError(CONNECTION_BROKEN);
    CURL* h = curl.get();
    if (curl_easy_setopt(h, CURLOPT_URL, url.c_str()) != CURLE_OK)
        throw UserError(BAD_URL);
    set(h, CURLOPT_PROTOCOLS_STR, "http,https");
    set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(h, CURLOPT_FOLLOWLOCATION, 1L);
    set(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    set(h, CURLOPT_NOSIGNAL, 1L);
    set(h, CURLOPT_CONNECTTIMEOUT, CONNECT_SECONDS);
    set(h, CURLOPT_LOW_SPEED_LIMIT, STALL_BYTES_PER_SECOND);
    set(h, CURLOPT_LOW_SPEED_TIME, STALL_SECONDS);
    set(h, CURLOPT_SSL_VERIFYPEER, 1L);
    set(h, CURLOPT_SSL_VERIFYHOST, 2L);
    set(h, CURLOPT_USERAGENT, "ondel");
    return curl;
}

// The outcome of one try.
enum class Tried { finished, start_over };

// Runs one cycle of resume, transfer, check and rename. start_over means the old part was of no
// use and a fetch from byte 0 may still work; other failures throw.
Tried try_once(const std::string& url, const fs::path& destination, const fs::path& part,
               const std::string& sha1_hex, const std::function<bool(const Progress&)>& on_progress) {
    std::error_code error;
    const std::uint64_t size = fs::is_regular_file(part, error) ? fs::file_size(part, error) : 0;
    // file_size returns the largest possible number on failure, so the error has to be looked at
    // before the size is used.
    std::uint64_t from = error ? 0 : size;
    Sha1 sha1;
    if (from > 0 && !hash_part(part, from, sha1)) {
        // hash_part may have fed in some bytes before it failed, so the hash starts anew; a from
        // of 0 makes the open below empty the file.
        sha1 = Sha1();
        from = 0;
    }
    PartFile file(part);
    if ((error = file.open(from == 0)))
        throw_file_error(destination, error);

    CurlHandle curl = new_handle(url);
    Transfer transfer(file, from, sha1, on_progress);
    // Reporting before the connection shows the resumed size at once and lets the caller cancel
    // without any network traffic.
    if (!transfer.report_now()) {
        if (transfer.callback_error)
            std::rethrow_exception(transfer.callback_error);
        throw DownloadCancelled();
    }
    const CURLcode code = transfer.run(curl.get());
    // An exception in the callback also sets Stop::cancelled, so this check has to come first, or
    // the caller would get DownloadCancelled in place of its own exception.
    if (transfer.callback_error)
        std::rethrow_exception(transfer.callback_error);
    if (transfer.stop == Transfer::Stop::cancelled)
        throw DownloadCancelled();
    if (transfer.stop == Transfer::Stop::write_failed)
        throw_file_error(destination, transfer.write_error);
    if (transfer.stop == Transfer::Stop::bad_range) {
        // Closed first because Windows may refuse to delete an open file.
        file.close();
        fs::remove(part, error);
        return Tried::start_over;
    }
    // A refused status also ends in a CURLcode error; requiring Stop::none leaves it to
    // status_text below.
    if (transfer.stop == Transfer::Stop::none && code != CURLE_OK)
        throw_transport(code);
    // 416: the part reaches the end of the file already; it is either the whole file or wrong.
    const bool whole_part = transfer.status == 416 && from > 0;
    // Also catches error answers without a body, which _first_body did not see.
    if (!whole_part && transfer.status != 200 && transfer.status != 206)
        throw UserError(status_text(transfer.status));
    if (transfer.status == 200 && from > 0 && transfer.received() == 0) {
        // An empty body in full answer to a Range request: the file is empty, not what the part held.
        if ((error = file.open(true)))
            throw_file_error(destination, error);
        sha1 = Sha1();
    }
    // The data must be on the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if ((error = file.sync_and_close()))
        throw_file_error(destination, error);
    // One Sha1 went through hash_part and the transfer, so the digest covers resumed and new bytes
    // alike.
    if (sha1.hex_digest() != lowercase(sha1_hex)) {
        fs::remove(part, error);
        // After a 416 the mismatch comes from the old part alone, so a full fetch is worth a try.
        // With newly received data it is reported to the user.
        if (whole_part)
            return Tried::start_over;
        throw UserError(CHECKSUM_MISMATCH);
    }
    if ((error = native_file::replace(part, destination)))
        throw_file_error(destination, error);
    // The result is ignored: the file is in place and nothing is left to cancel.
    transfer.report_now();
    return Tried::finished;
}

} // namespace

void download(const std::string& url, const fs::path& destination, const std::string& sha1_hex,
              const std::function<bool(const Progress&)>& on_progress) {
    curl_global::init_once();
    std::error_code error;
    fs::create_directories(destination.parent_path(), error);
    if (error)
        throw UserError(unwritable_text(destination, error));
    // The suffix goes after the whole name, x.bin to x.bin.part, in the same folder, so the final
    // rename stays on one file system.
    fs::path part = destination;
    part += ".part";
    // A part that cannot be resumed (a wrong range, or a whole-looking part with the wrong sum) is
    // fetched once more from the start.
    try {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (try_once(url, destination, part, sha1_hex, on_progress) == Tried::finished)
                return;
        }
        // Reached when the second try asked to start over as well.
        throw UserError(CONNECTION_BROKEN);
    } catch (...) {
        // A part that received nothing is no start for a resume.
        if (fs::is_regular_file(part, error) && fs::file_size(part, error) == 0 && !error)
            fs::remove(part, error);
        // Passes the original exception on unchanged. try_once has unwound by now, so its PartFile
        // was closed before the removal above.
        throw;
    }
}

} // namespace models
