#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

// A subscription plan and what it allows. `monthly_limit` empty means unlimited.
struct Plan {
    std::string code;
    std::string name;
    std::optional<int> monthly_limit;
    bool allow_whisper = false;
    bool allow_refiner = false;
    bool allow_deepseek = false;
};

// The four plans, cheapest first; only the monthly limits are configurable.
class PlanTable {
public:
    PlanTable();

    const std::vector<Plan>& plans() const { return plans_; }
    // The plan with this code; an unknown code falls back to the free plan.
    const Plan& find(const std::string& code) const;
    bool has(const std::string& code) const;
    void set_limit(const std::string& code, std::optional<int> monthly_limit);

private:
    std::vector<Plan> plans_;
};

extern const char* const FREE_PLAN;
