#pragma once

#include "user_error.h"

#include <string>

// A failure answered to the client: the HTTP status and the Korean `detail` the client shows, and for a
// refusal that passes (503, 429) the seconds after which to try again (`Retry-After`).
class ApiError : public UserError {
public:
    ApiError(int status, const std::string& detail, int retry_after_seconds = 0)
        : UserError(detail), status_(status), retry_after_(retry_after_seconds) {}
    int status() const { return status_; }
    int retry_after() const { return retry_after_; }

private:
    int status_;
    int retry_after_;
};
