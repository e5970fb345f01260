#pragma once

namespace ui_scaling {

// Makes Qt lay out and draw every window in device-independent pixels scaled by the screen's own
// factor (125 %, 150 %, 200 % ...), with pixmaps and icons at the screen's resolution. Must run before
// the application object is created.
void enable_high_dpi();

} // namespace ui_scaling
