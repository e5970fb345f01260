#pragma once

#include <QIcon>
#include <QString>

// A square filled with `color` (#rrggbb) with `text` drawn in white in its middle, drawn at every size
// a tray or menu asks for (32 × 32 with a 14-point font, and the others in proportion).
QIcon make_icon(const QString& color, const QString& text = QStringLiteral("🎤"));
