#pragma once

namespace platform {

// Keeps the sound libraries below PortAudio from reporting every missing card or server on standard
// error while PortAudio enumerates the devices (Linux: ALSA and JACK); the failure that matters reaches
// the user anyway. Safe to call from any thread, any number of times.
void quiet_audio_backends();

} // namespace platform
