#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

// Fetches a model file so that where it is expected there is either nothing or the whole, checked file.
namespace models {

struct Progress {
    std::uint64_t received = 0;    // bytes of the file present so far, resumed part included
    std::uint64_t total = 0;       // 0 while unknown
    double bytes_per_second = 0.0; // over the last few seconds
};

// Thrown when the caller cancelled; what the user already received stays for a resume.
class DownloadCancelled : public std::runtime_error {
public:
    DownloadCancelled() : std::runtime_error("download cancelled") {}
};

// Downloads `url` into `destination`. The data goes to `destination` + ".part" first; a ".part" left by
// an earlier try is resumed with an HTTP Range request. The finished file's SHA-1 must equal
// `sha1_hex` (lowercase), or the part is removed and the download fails; only then is it renamed to
// `destination`. Blocks the calling thread; `on_progress` is called on it a few times a second and
// returns false to cancel (then DownloadCancelled). Failures throw UserError with the user's (Korean)
// text: network, HTTP status, disk full, folder not writable, checksum mismatch.
void download(const std::string& url, const std::filesystem::path& destination, const std::string& sha1_hex,
              const std::function<bool(const Progress&)>& on_progress);

} // namespace models
