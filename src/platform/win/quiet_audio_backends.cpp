#include "platform/quiet_audio_backends.h"

namespace platform {

// The Windows host APIs (WASAPI, DirectSound, MME, WDM-KS) print nothing.
void quiet_audio_backends() {}

} // namespace platform
