#pragma once

#include <QColor>
#include <QImage>
#include <QRect>
#include <QString>

class QWidget;

// What a person sees of a widget, measured on its rendering.

// The contrast ratio of two colours as the accessibility guidelines define it: 1 (same) to 21.
double contrast_ratio(const QColor& a, const QColor& b);

// The most common colour of the image: the background of a small widget.
QColor background_of(const QImage& image);

// The highest contrast of any pixel against the background: the text or glyph drawn on it.
// Body text wants 4.5 or more, arrows and other glyphs 3.
double ink_contrast(const QImage& image);

// The width between the leftmost and the rightmost column holding ink (contrast 2 or more against
// the background); 0 when nothing is drawn.
int ink_width(const QImage& image);

// The widget's rendering as on screen, or a part of it in widget coordinates.
QImage rendering_of(QWidget* widget, const QRect& part = QRect());

class QLabel;

// Whether the label draws `line` (its widest line) as written, tags and all: a label that read it as
// markup would draw far narrower ink than the raw text's width.
bool shows_as_written(QLabel* label, const QString& line);

// Whether the image holds a saturated colour (a colour emoji's), not only greys.
bool has_colour(const QImage& image);

// The value a style sheet gives `property` in the rule for exactly `selector` ("QPushButton#btn_save",
// or a group such as "QLineEdit, QComboBox, QSpinBox"), with its spacing normalised; empty when the
// sheet has no such declaration.
QString style_value(const QString& sheet, const QString& selector, const QString& property);
