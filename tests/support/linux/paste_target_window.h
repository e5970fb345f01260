#pragma once

#include "../../contract/desktop_input_contract.h"
#include "paste_target_client.h"

// The paste window of the desktop-input contract on Linux: the Qt paste target, on whichever desktop
// (X11 or Wayland) the test runs.
class PasteTargetWindow : public PasteWindow {
public:
    WindowHandle wait_ready() override { return target_.wait_ready(); }
    QString text() override { return target_.text(); }
    int changes() override { return target_.changes(); }

private:
    PasteTarget target_;
};
