/*
 * Supplies the Linux values and helpers behind the platform-neutral test interface, among them a
 * way to make file writes fail.
 */
#include "test_platform.h"

#include "platform/linux/sodium_token_protector.h"

#include <csignal>
#include <sys/resource.h>

namespace test_platform {

const char* const FILE_LINE_BREAK = "\n";
const char* const TOKEN_SCHEME = "sbox1";
// "tok-1" as the Windows build sealed it (DPAPI, under wine).
const char* const OTHER_OS_SEALED_TOKEN =
    "ondel:dpapi1:"
    "AQAAAFdpbmUgQ3J5cHQzMiBvawABAAAAV2luZSBDcnlwdDMyIG9rAAAAAAAMAAAATwBuAGQAZQBsAAAAA2YAAKgAAAAQAA"
    "AAV2luZSBDcnlwdDMyIG9rAAAAAAAEgAAAoAAAABAAAAD+Sf6KkoRn0mQDCDG6iw/uCAAAAFM/DRt5TMUVFAAAAPjYp68gQbB7H5dOR/"
    "q2qN6"
    "GMBFE";

QString token_key_file() {
    return SodiumTokenProtector().key_path();
}

} // namespace test_platform

// The process's former limit and signal handler, kept for the destructor to put back.
struct FailingSaves::Saved {
    rlimit limit{};
    sighandler_t handler = nullptr;
};

// Lowers the soft file-size limit of the whole process to one byte, so the path is not needed.
// SIGXFSZ is ignored first, because by default it would kill the process; a write beyond the limit
// then fails with EFBIG. The hard limit stays as it was, so the destructor may raise the soft one
// again.
FailingSaves::FailingSaves(const QString&) : saved_(std::make_unique<Saved>()) {
    getrlimit(RLIMIT_FSIZE, &saved_->limit);
    saved_->handler = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_->limit;
    limit.rlim_cur = 1;
    setrlimit(RLIMIT_FSIZE, &limit);
}

FailingSaves::~FailingSaves() {
    setrlimit(RLIMIT_FSIZE, &saved_->limit);
    signal(SIGXFSZ, saved_->handler);
}
