/*
 * Wraps libsodium to hash and check passwords and to make and digest tokens. init comes before the
 * rest. Both password functions hold a GatePass while they run, so they share one process-wide
 * limit and further callers block until a slot frees; the token functions are cheap and skip the
 * gate.
 */
#include "credentials.h"

#include "user_error.h"

#include <condition_variable>
#include <mutex>
#include <sodium.h>

namespace credentials {

namespace {

// Each Argon2id run takes 64 MB; two at a time is all two cores can use and keeps a burst of logins
// from eating memory.
const int MAX_CONCURRENT_HASHES = 2;

class HashGate {
public:
    void enter() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked again after each wake-up, so a spurious one cannot let an extra
        // hash in.
        cv_.wait(lock, [&] { return running_ < MAX_CONCURRENT_HASHES; });
        ++running_;
    }
    void leave() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
        }
        cv_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int running_ = 0;
};

HashGate& gate() {
    static HashGate g;
    return g;
}

// Gives the slot back on scope exit, also when hash_password throws; a lost slot would never
// return and would shrink the limit for good.
struct GatePass {
    GatePass() { gate().enter(); }
    ~GatePass() { gate().leave(); }
    GatePass(const GatePass&) = delete;
    GatePass& operator=(const GatePass&) = delete;
};

} // namespace

void init() {
    // sodium_init returns 1 when already initialised, so only a negative result is a failure.
    if (sodium_init() < 0)
        throw UserError("암호 라이브러리(libsodium)를 초기화할 수 없습니다.");
}

std::string hash_password(const std::string& password) {
    char out[crypto_pwhash_STRBYTES];
    GatePass pass;
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw UserError("메모리가 부족해 비밀번호를 처리할 수 없습니다.");
    return out;
}

bool verify_password(const std::string& hash, const std::string& password) {
    GatePass pass;
    // The salt and cost limits are read from the hash string itself, so hashes made under other
    // limits still verify.
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string new_token() {
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    // The encoded length includes the terminating NUL: 43 characters make 44 bytes.
    char out[sodium_base64_ENCODED_LEN(sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(out, sizeof out, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    sodium_memzero(bytes, sizeof bytes);
    return out;
}

std::string token_digest(const std::string& token) {
    unsigned char digest[32];
    // No key is used, so equal tokens give equal digests and can be matched by digest.
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(token.data()),
                       token.size(), nullptr, 0);
    char hex[sizeof digest * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

} // namespace credentials
