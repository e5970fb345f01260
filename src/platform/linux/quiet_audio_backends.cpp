/*
 * Replaces the ALSA error handler and the JACK error and info handlers with empty functions, once
 * per process however many threads call in.
 */
#include "platform/quiet_audio_backends.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <mutex>

namespace platform {
namespace {

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

} // namespace

void quiet_audio_backends() {
    static std::once_flag once;
    std::call_once(once, [] {
        snd_lib_error_set_handler(quiet_alsa);
        jack_set_error_function(quiet_jack);
        jack_set_info_function(quiet_jack);
    });
}

} // namespace platform
