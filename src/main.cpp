#include "voice_typing_app.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    int code = 0;
    {
        VoiceTypingApp app(argc, argv);
        code = app.run();
    }
    // Transcriptions and account fetches still running end with the process, without being waited
    // for; skipping the static destructors keeps them from running into torn-down libraries.
    std::fflush(nullptr);
    std::_Exit(code);
}
