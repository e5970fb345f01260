#pragma once

#include <functional>
#include <stdexcept>

// Asked now and then while a recording is decoded: true when nobody waits for the text any more (its
// client has gone), so that the decoder is given to the next job instead of finishing for nobody.
using StopCheck = std::function<bool()>;

// Thrown by a recognition that stopped because its StopCheck said so; no text was made.
class RecognitionStopped : public std::runtime_error {
public:
    RecognitionStopped() : std::runtime_error("recognition stopped: its client has gone") {}
};
