#include "platform/desktop_session.h"

#include <QRegularExpression>
#include <unistd.h>

QString desktop_session_key() {
    // A Wayland session also runs an X server for older programs; the Wayland display is the session.
    // Its name is relative to the user's runtime folder, which tells two sessions of one user apart.
    QString wayland_display = qEnvironmentVariable("WAYLAND_DISPLAY");
    if (!wayland_display.isEmpty()) {
        if (!wayland_display.startsWith(QLatin1Char('/')))
            wayland_display = qEnvironmentVariable("XDG_RUNTIME_DIR") + QLatin1Char('/') + wayland_display;
        return QStringLiteral("u%1-w%2").arg(static_cast<qulonglong>(::getuid())).arg(wayland_display);
    }
    // ":0" and ":0.0" are one display (the screen number after the dot picks a screen of it).
    QString display = qEnvironmentVariable("DISPLAY");
    display.remove(QRegularExpression(QStringLiteral("\\.\\d+$")));
    return QStringLiteral("u%1-%2").arg(static_cast<qulonglong>(::getuid())).arg(display);
}

Qt::HighDpiScaleFactorRoundingPolicy desktop_scale_rounding() {
    // Without Xft.dpi, Qt derives the DPI from the monitor's reported size: an ordinary monitor comes
    // out at 100 DPI or so, which passed through would draw everything a few per cent larger and blurred.
    return Qt::HighDpiScaleFactorRoundingPolicy::Round;
}
