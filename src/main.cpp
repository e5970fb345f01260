#include "platform/desktop_input.h"
#include "voice_typing_app.h"

#include <QtGlobal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (const std::optional<int> helper_code = run_desktop_helper(argc, argv))
        return *helper_code;
    // Nothing here draws with OpenGL, but Qt's X11 plugin would load the system's GL stack (tens of
    // megabytes) with the first window. A user's own choice of integration still wins.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    int code = 0;
    {
        ServiceStart service_start;
        service_start.enabled = true;
        VoiceTypingApp app(argc, argv, AppServices(), service_start);
        code = app.run();
    }
    // Transcriptions and account fetches still running end with the process, without being waited
    // for; skipping the static destructors keeps them from running into torn-down libraries.
    std::fflush(nullptr);
    std::_Exit(code);
}
