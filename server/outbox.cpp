/*
 * Stores each mail as an .eml file in one directory and keeps a count of them within a bound. Both
 * kinds of mail go through _send, which takes a place in the count under the mutex, writes the
 * file with the mutex released, and gives the place back if the write fails. The file name joins
 * the time, a random number, the kind and the address tag; remove_verification finds mails by the
 * end of that name, so the two must change together. The count is checked against the directory
 * only when it reaches the bound.
 */
#include "outbox.h"

#include "account_rules.h"
#include "atomic_write.h"
#include "os_files.h"
#include "private_dir.h"
#include "user_error.h"
#include "utc_time.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sodium.h>

namespace {

// One reading of the clock, used for both the file name and the Date header so that they agree;
// std::tm alone has no room for milliseconds.
struct UtcTime {
    std::tm fields{};
    int milliseconds = 0;
};

UtcTime utc_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    UtcTime utc;
    utc.milliseconds = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    utc.fields = utc_fields(seconds);
    return utc;
}

// 20240131T235959.123Z
std::string file_time(const UtcTime& t) {
    // Zero-padded fields of fixed width make alphabetical order the order in time. tm_year counts
    // from 1900 and tm_mon from 0, so 124 and 0 print as 202401.
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d.%03dZ", t.fields.tm_year + 1900,
                  t.fields.tm_mon + 1, t.fields.tm_mday, t.fields.tm_hour, t.fields.tm_min, t.fields.tm_sec,
                  t.milliseconds);
    return text;
}

// 31 Jan 2024 23:59:59 +0000
std::string rfc2822_date(const UtcTime& t) {
    // A table of its own, since std::strftime would take month names from the current locale while
    // the mail format wants English ones. tm_mon, 0 to 11, is the index.
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    std::snprintf(text, sizeof text, "%02d %s %04d %02d:%02d:%02d +0000", t.fields.tm_mday,
                  MONTHS[t.fields.tm_mon], t.fields.tm_year + 1900, t.fields.tm_hour, t.fields.tm_min,
                  t.fields.tm_sec);
    return text;
}

// The kind stands right before the address tag in a file name, which lets remove_verification
// leave notices to the same address in place.
const char* const VERIFICATION = "v";
const char* const NOTICE = "n";

// The part of a mail's file name that names its address: 32 hex digits of a digest of the e-mail key.
std::string address_tag(const std::string& email) {
    // Hashing the key instead of the address as typed gives one tag to all spellings that accounts
    // treat as the same.
    const std::string key = account_rules::email_key(email);
    unsigned char digest[16];
    // No key goes into the hash, so an address has the same tag after a restart and mails written
    // earlier are still found.
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                       nullptr, 0);
    static const char* const HEX = "0123456789abcdef";
    std::string tag;
    for (const unsigned char c : digest) {
        tag += HEX[c >> 4];
        tag += HEX[c & 0xf];
    }
    return tag;
}

bool is_mail(const std::filesystem::directory_entry& entry) {
    // A file that disappears during the scan sets the error code and counts as no mail, where the
    // plain overload would throw.
    std::error_code error;
    return entry.is_regular_file(error) && entry.path().extension() == ".eml";
}

} // namespace

OutboxFull::OutboxFull()
    : UserError("지금은 가입을 받을 수 없습니다. 가입 신청이 너무 많습니다. 잠시 후에 다시 시도해주세요.") {}

Outbox::Outbox(std::string dir, std::size_t max_files) : dir_(std::move(dir)), max_files_(max_files) {
    try {
        make_private_dir(dir_);
    } catch (const UserError&) {
        throw UserError("메일 보관 폴더를 만들 수 없습니다: " + dir_);
    }
    // Mails left by an earlier run take up room as well.
    files_ = _count_files();
}

std::size_t Outbox::_count_files() const {
    std::size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(os_files::path_of(dir_), error), end; !error && it != end;
         it.increment(error))
        count += is_mail(*it) ? 1 : 0;
    return count;
}

// The directory is listed only when the count says full, which spares the usual send a scan. At a
// bound of 10000, a folder found to hold 9990 mails makes room for ten more.
void Outbox::_check_room() {
    if (files_ >= max_files_)
        files_ = _count_files(); // someone may have taken mails away
    if (files_ >= max_files_)
        throw OutboxFull();
}

// Reserves nothing: another sender may take the last place before the caller sends, so _send
// checks again.
void Outbox::check_room() {
    std::lock_guard<std::mutex> lock(mutex_);
    _check_room();
}

void Outbox::remove_verification(const std::string& email) {
    // "-v", 32 hex digits and ".eml": 38 characters that must match the end of the name _send
    // builds.
    const std::string suffix = std::string("-") + VERIFICATION + address_tag(email) + ".eml";
    std::error_code error;
    std::size_t removed = 0;
    for (std::filesystem::directory_iterator it(os_files::path_of(dir_), error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = os_files::text_of(it->path().filename());
        std::error_code remove_error;
        // The length test keeps the subtraction below from wrapping. remove() returns false for a
        // file that is already gone, so when two callers race for a mail only one of them counts
        // it.
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            std::filesystem::remove(it->path(), remove_error))
            ++removed;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The scan ran without the mutex, so a recount in between may have left these mails out
    // already; the minimum keeps the unsigned count from wrapping below zero.
    files_ -= std::min(files_, removed);
}

std::string Outbox::send_verification(const std::string& email, const std::string& name,
                                      const std::string& link) {
    return _send(email, VERIFICATION, "이메일 인증",
                 name +
                     "님, Ondel 가입을 환영합니다.\n"
                     "\n"
                     "아래 링크를 열어 이메일 인증을 마친 뒤 로그인해주세요.\n"
                     "\n" +
                     link +
                     "\n"
                     "\n"
                     "직접 가입하지 않았다면 이 메일을 무시하세요.\n");
}

std::string Outbox::send_registration_attempt(const std::string& email) {
    return _send(email, NOTICE, "가입 시도 알림",
                 "누군가 이 이메일 주소로 Ondel 가입을 시도했습니다. 이 주소는 이미 가입되어 있어 새 계정은 "
                 "만들어지지 않았습니다.\n"
                 "\n"
                 "직접 시도했다면 기존 계정으로 로그인하면 됩니다. 비밀번호가 기억나지 않으면 관리자에게 "
                 "문의해주세요.\n"
                 "직접 시도하지 않았다면 이 메일을 무시하세요. 계정은 그대로입니다.\n");
}

std::string Outbox::_send(const std::string& email, const std::string& kind, const std::string& subject,
                          const std::string& body) {
    {
        // Check and increment share one lock: with 9999 of 10000 places taken, only one of two
        // simultaneous senders gets in. The block ends before the write, so a slow disk does not
        // hold up the others.
        std::lock_guard<std::mutex> lock(mutex_);
        _check_room();
        ++files_; // taken before writing, so that concurrent senders cannot overshoot together
    }
    const UtcTime now = utc_now();
    // Time first so that a directory listing is in sending order; the random part keeps names unique.
    char unique[16];
    // The value is below 1000000000 and padded to nine digits, so 42 becomes "000000042" and names
    // keep one length.
    std::snprintf(unique, sizeof unique, "%09u", static_cast<unsigned>(randombytes_uniform(1000000000)));
    const std::string file = file_time(now) + "-" + unique + "-" + kind + address_tag(email) + ".eml";
    const std::string text = "From: Ondel <no-reply@localhost>\n"
                             "To: " +
                             email +
                             "\n"
                             "Subject: [Ondel] " +
                             subject +
                             "\n"
                             "Date: " +
                             rfc2822_date(now) +
                             "\n"
                             "Content-Type: text/plain; charset=UTF-8\n"
                             "\n" +
                             body;
    const std::string path = os_files::text_of(os_files::path_of(dir_) / file);
    // Whole or not at all: a reader of the outbox never sees half a mail.
    try {
        write_file_atomically(os_files::path_of(path), text, FileAccess::owner_only);
    } catch (const FileWriteError& e) {
        // The mutex was released before the write, so it is taken again to give the place back.
        std::lock_guard<std::mutex> lock(mutex_);
        --files_;
        throw UserError("인증 메일을 저장할 수 없습니다: " + e.reason());
    } catch (...) {
        // Other exceptions give the place back too, or each would shrink the room until the next
        // recount, and then go on unchanged.
        std::lock_guard<std::mutex> lock(mutex_);
        --files_;
        throw;
    }
    return path;
}
