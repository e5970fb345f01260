#pragma once

#include <functional>
#include <string>
#include <vector>

// whisper.cpp is built for the instruction sets of processors from 2013 on, not for the building
// machine; on an older processor its first recognition would die on an illegal instruction. The service
// asks the processor first and runs without whisper instead.
namespace cpu_features {

// The instruction sets this build's whisper.cpp uses, as the processor names them ("avx2", "fma"...).
const std::vector<std::string>& needed_by_whisper();

// Those of `needed` that `has` says the processor lacks, in the order of `needed`.
std::vector<std::string> missing(const std::vector<std::string>& needed,
                                 const std::function<bool(const std::string&)>& has);

// Whether this processor (and its operating system, for the AVX registers) supports `feature`.
bool supported(const std::string& feature);

// "" when whisper can run here; otherwise the user's text saying which instructions are missing.
std::string whisper_unsupported_reason();

} // namespace cpu_features
