#pragma once

#include <QIcon>
#include <QString>

// A 32 × 32 square filled with `color` (#rrggbb) with `text` drawn in white in its middle.
QIcon make_icon(const QString& color, const QString& text = QStringLiteral("🎤"));
