/*
 * Compares the instruction sets whisper.cpp needs with what the processor offers and words the gap
 * for the user. whisper_unsupported_reason hands the needed list and the supported probe to
 * missing, which knows neither the processor nor the build, so it works with any list and any
 * probe.
 */
#include "cpu_features.h"

namespace cpu_features {

const std::vector<std::string>& needed_by_whisper() {
    // The flags scripts/setup-whisper and the Windows SDK build whisper.cpp with.
#ifdef _WIN32
    static const std::vector<std::string> needed{"avx", "avx2", "fma", "f16c", "bmi2"};
#else
    static const std::vector<std::string> needed{"avx", "avx2", "fma", "f16c"};
#endif
    return needed;
}

std::vector<std::string> missing(const std::vector<std::string>& needed,
                                 const std::function<bool(const std::string&)>& has) {
    std::vector<std::string> lacking;
    for (const std::string& feature : needed) {
        if (!has(feature))
            lacking.push_back(feature);
    }
    return lacking;
}

bool supported(const std::string& feature) {
#if defined(__x86_64__) || defined(__i386__)
    // Fills the data __builtin_cpu_supports reads; needed if this runs before static constructors
    // have, and harmless to repeat.
    __builtin_cpu_init();
    // __builtin_cpu_supports takes literals only; it also checks that the OS saves the AVX registers.
    if (feature == "avx")
        return __builtin_cpu_supports("avx");
    if (feature == "avx2")
        return __builtin_cpu_supports("avx2");
    if (feature == "fma")
        return __builtin_cpu_supports("fma");
    if (feature == "f16c")
        return __builtin_cpu_supports("f16c");
    if (feature == "bmi2")
        return __builtin_cpu_supports("bmi2");
    // A name without a branch above counts as lacking, so an addition to needed_by_whisper needs
    // one here too, or whisper is reported as unsupported on every x86 processor.
    return false;
#else
    (void)feature;
    return true; // other architectures build whisper.cpp for what they have
#endif
}

std::string whisper_unsupported_reason() {
    const std::vector<std::string> lacking = missing(needed_by_whisper(), supported);
    if (lacking.empty())
        return {};
    std::string names;
    for (const std::string& feature : lacking) {
        if (!names.empty())
            names += ", ";
        // Only a to z are shifted, so digits stay: {"avx2", "fma"} becomes "AVX2, FMA".
        for (char c : feature)
            names += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    return "이 프로세서는 Whisper 엔진에 필요한 명령어(" + names + ")를 지원하지 않습니다.";
}

} // namespace cpu_features
