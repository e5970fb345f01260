#pragma once

// libcurl's process-wide set-up, done once by whichever user of libcurl comes first.
namespace curl_global {

// Initialises libcurl once, thread-safely. Transfers run with CURLOPT_NOSIGNAL on worker threads, so a
// peer that closes its socket must give an error rather than SIGPIPE: where that signal exists, it is
// ignored.
void init_once();

} // namespace curl_global
