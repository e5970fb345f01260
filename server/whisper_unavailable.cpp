// The whisper engine of a build without whisper.cpp: the service runs, and says why whisper is missing
// when a model is given.
#include "whisper_engine.h"

#include "user_error.h"

bool WhisperEngine::built_in() {
    return false;
}

void WhisperEngine::FreeContext::operator()(whisper_context*) const {}

void WhisperEngine::FreeState::operator()(whisper_state*) const {}

WhisperEngine::WhisperEngine(const std::string&, int) {
    throw UserError("이 ondel-server는 whisper.cpp 없이 빌드되어 Whisper 엔진을 쓸 수 없습니다.");
}

WhisperEngine::~WhisperEngine() = default;

bool WhisperEngine::serves(const std::string&) const {
    return false;
}

WhisperEngine::Result WhisperEngine::recognize(const std::vector<std::int16_t>&, const std::string&,
                                               const StopCheck&) {
    throw UserError("이 ondel-server는 whisper.cpp 없이 빌드되어 Whisper 엔진을 쓸 수 없습니다.");
}
