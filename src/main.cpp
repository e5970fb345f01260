#include "voice_typing_app.h"

int main(int argc, char** argv) {
    VoiceTypingApp app(argc, argv);
    return app.run();
}
