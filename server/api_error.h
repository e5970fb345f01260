#pragma once

#include "errors.h"

#include <string>

// A failure answered to the client: the HTTP status and the Korean `detail` the client shows.
class ApiError : public UserError {
public:
    ApiError(int status, const std::string& detail) : UserError(detail), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};
