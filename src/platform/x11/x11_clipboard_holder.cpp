#include "platform/x11/x11_clipboard_holder.h"

#include "errors.h"
#include "platform/linux/detached_holder.h"
#include "platform/x11/x11_clipboard_owner.h"

namespace x11_clipboard_holder {

const char* const HOLD_OPTION = "--hold-clipboard";

bool start(const QString& program, const QByteArray& utf8, std::chrono::milliseconds timeout) {
    return detached_holder::start(program, HOLD_OPTION, utf8, timeout);
}

int serve_standard_input() {
    const std::optional<QByteArray> content = detached_holder::read_standard_input();
    if (!content)
        return 1;
    try {
        // When the X server goes away, Xlib ends the process from the owner's thread.
        X11ClipboardOwner owner;
        owner.put(*content, /*secret=*/false);
        owner.wait_until_lost();
    } catch (const UserError&) {
        return 1;
    }
    return 0;
}

} // namespace x11_clipboard_holder
