#pragma once

#include <ctime>

// The calendar fields of `t` in UTC, thread-safe on both OSes (gmtime_r; Windows has gmtime_s instead).
inline std::tm utc_fields(std::time_t t) {
    std::tm fields{};
#ifdef _WIN32
    gmtime_s(&fields, &t);
#else
    gmtime_r(&t, &fields);
#endif
    return fields;
}
