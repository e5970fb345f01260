#include "ui_scaling.h"

#include "platform/desktop_session.h"

#include <QCoreApplication>
#include <QGuiApplication>

namespace ui_scaling {

void enable_high_dpi() {
    // Without these Qt 5 keeps pixel sizes as they are while fonts follow the DPI: on a 150 % screen
    // the windows stay small and the text no longer fits its boxes.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(desktop_scale_rounding());
}

} // namespace ui_scaling
