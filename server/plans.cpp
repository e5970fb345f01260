/*
 * Holds the plan table in memory: the constructor fills in the built-in rows, the setters
 * overwrite single values by code, and lookups scan the rows in order. There is no lock, so
 * changes must be finished before other threads read.
 */
#include "plans.h"

#include <algorithm>

const char* const FREE_PLAN = "FREE";

PlanTable::PlanTable()
    : plans_{
          {"FREE", "무료", 30, 60, false, false, false},
          {"LITE", "라이트", 300, 180, true, false, false},
          {"STANDARD", "스탠다드", 1000, 300, true, true, false},
          {"PRO", "프로", std::nullopt, 600, true, true, true},
      } {}

// The fallback is the first row, so FREE has to stay first in the constructor. The reference
// points into plans_, so later setter calls show through it.
const Plan& PlanTable::find(const std::string& code) const {
    const auto it = std::find_if(plans_.begin(), plans_.end(), [&](const Plan& p) { return p.code == code; });
    return it == plans_.end() ? plans_.front() : *it;
}

bool PlanTable::has(const std::string& code) const {
    return std::any_of(plans_.begin(), plans_.end(), [&](const Plan& p) { return p.code == code; });
}

// A code that matches no row changes nothing and reports nothing.
void PlanTable::set_limit(const std::string& code, std::optional<int> monthly_limit) {
    for (Plan& p : plans_) {
        if (p.code == code)
            p.monthly_limit = monthly_limit;
    }
}

void PlanTable::set_max_audio_seconds(const std::string& code, int seconds) {
    for (Plan& p : plans_) {
        if (p.code == code)
            p.max_audio_seconds = seconds;
    }
}

void PlanTable::set_allow_whisper(const std::string& code, bool allow) {
    for (Plan& p : plans_) {
        if (p.code == code)
            p.allow_whisper = allow;
    }
}
