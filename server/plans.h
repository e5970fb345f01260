#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

// A subscription plan and what it allows. `monthly_limit` empty means unlimited. `max_audio_seconds`
// bounds one recording: it is what one request may make a decoder work (about 0.75 s per second of audio
// on the development machine).
struct Plan {
    std::string code;
    std::string name;
    std::optional<int> monthly_limit;
    int max_audio_seconds = 60;
    bool allow_whisper = false;
    bool allow_refiner = false;
    bool allow_deepseek = false;
};

// The four plans, cheapest first; only the monthly limits and the recording lengths are configurable.
class PlanTable {
public:
    PlanTable();

    const std::vector<Plan>& plans() const { return plans_; }
    // The plan with this code; an unknown code falls back to the free plan.
    const Plan& find(const std::string& code) const;
    bool has(const std::string& code) const;
    void set_limit(const std::string& code, std::optional<int> monthly_limit);
    void set_max_audio_seconds(const std::string& code, int seconds);
    void set_allow_whisper(const std::string& code, bool allow);

private:
    std::vector<Plan> plans_;
};

extern const char* const FREE_PLAN;
