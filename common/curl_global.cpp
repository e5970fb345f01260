/*
 * Concurrent first callers wait in std::call_once until libcurl is initialised and SIGPIPE, where
 * defined, is ignored.
 */
#include "curl_global.h"

#include <csignal>
#include <curl/curl.h>
#include <mutex>

namespace curl_global {

void init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
#ifdef SIGPIPE
        std::signal(SIGPIPE, SIG_IGN);
#endif
    });
}

} // namespace curl_global
