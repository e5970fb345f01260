/*
 * Decides whether synthetic keys will reach another process by comparing access tokens. keys_reach
 * asks a TokenQuery about the target first, and about this process only when the target is
 * elevated. The system's query opens the process, then its token; a denied open becomes HIGHER,
 * other failures UNKNOWN.
 */
#include "platform/win/win_elevation.h"

#include <memory>

#include <windows.h>

namespace win_elevation {

namespace {

using Handle = std::unique_ptr<void, decltype(&CloseHandle)>;

// Must run straight after the failed open: another API call in between could overwrite the
// thread's last error.
Rights _refused_or_unknown() {
    return GetLastError() == ERROR_ACCESS_DENIED ? Rights::HIGHER : Rights::UNKNOWN;
}

Rights _elevation_of(HANDLE process) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw))
        return _refused_or_unknown();
    const Handle token(raw, &CloseHandle);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof(elevation), &size))
        return Rights::UNKNOWN;
    return elevation.TokenIsElevated ? Rights::ELEVATED : Rights::ORDINARY;
}

class SystemTokenQuery : public TokenQuery {
public:
    Rights own() override { return _elevation_of(GetCurrentProcess()); }

    Rights of_process(unsigned long process_id) override {
        // Limited information is granted even for most processes of other users; being refused that
        // means the process runs with a higher integrity than ours.
        HANDLE raw = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
        if (!raw)
            return _refused_or_unknown();
        const Handle process(raw, &CloseHandle);
        return _elevation_of(process.get());
    }
};

} // namespace

TokenQuery& system_token_query() {
    static SystemTokenQuery query;
    return query;
}

bool keys_reach(TokenQuery& query, unsigned long process_id) {
    if (!process_id)
        return true;
    switch (query.of_process(process_id)) {
    case Rights::HIGHER:
        return false;
    case Rights::ELEVATED:
        // An elevated target needs an elevated sender; if the query about ourselves fails, the
        // answer is false.
        return query.own() == Rights::ELEVATED;
    case Rights::ORDINARY:
    case Rights::UNKNOWN:
        return true;
    }
    return true;
}

} // namespace win_elevation
