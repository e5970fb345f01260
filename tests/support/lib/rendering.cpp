/*
 * Measures what a widget looks like from its pixels, so that tests can check legibility without
 * comparing images. rendering_of() grabs the pixels; the ink functions take the most frequent
 * colour as the background and judge pixels by their contrast ratio against it, which is built on
 * channel() and luminance(). style_value() stands apart and reads a declaration from the text of a
 * style sheet.
 */
#include "rendering.h"

#include <QHash>
#include <QLabel>
#include <QWidget>
#include <cmath>

namespace {

double channel(int value) {
    const double c = value / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& colour) {
    return 0.2126 * channel(colour.red()) + 0.7152 * channel(colour.green()) +
           0.0722 * channel(colour.blue());
}

} // namespace

double contrast_ratio(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    // Black and white give (1 + 0.05) / (0 + 0.05) = 21; the 0.05 also keeps the divisor above
    // zero. Taking max and min makes the order of the arguments irrelevant.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor background_of(const QImage& image) {
    QHash<QRgb, int> counts;
    QRgb best = 0;
    int best_count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // Alpha is forced to opaque so that pixels differing only in alpha count as one
            // colour.
            const QRgb pixel = image.pixel(x, y) | 0xff000000u;
            const int count = ++counts[pixel];
            if (count > best_count) {
                best_count = count;
                best = pixel;
            }
        }
    }
    return QColor(best);
}

double ink_contrast(const QImage& image) {
    const QColor background = background_of(image);
    double best = 1.0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            best = std::max(best, contrast_ratio(background, QColor(image.pixel(x, y))));
    return best;
}

int ink_width(const QImage& image) {
    const QColor background = background_of(image);
    int left = -1;
    int right = -1;
    for (int x = 0; x < image.width(); ++x) {
        for (int y = 0; y < image.height(); ++y) {
            if (contrast_ratio(background, QColor(image.pixel(x, y))) >= 2.0) {
                if (left < 0)
                    left = x;
                // Columns run left to right, so the last one with ink wins: ink in columns 10 to
                // 14 gives 14 - 10 + 1 = 5, gaps between them included.
                right = x;
                break;
            }
        }
    }
    return left < 0 ? 0 : right - left + 1;
}

QImage rendering_of(QWidget* widget, const QRect& part) {
    // Through the window, so that the backgrounds of the widget's parents show as on screen.
    QWidget* window = widget->window();
    const QRect area = part.isNull() ? widget->rect() : part;
    return window->grab(area.translated(widget->mapTo(window, QPoint(0, 0))))
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

bool has_colour(const QImage& image) {
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c(image.pixel(x, y));
            if (c.hsvSaturation() > 120 && c.value() > 80)
                return true;
        }
    }
    return false;
}

bool shows_as_written(QLabel* label, const QString& line) {
    const int drawn = ink_width(rendering_of(label));
    const int expected = label->fontMetrics().horizontalAdvance(line);
    if (drawn < expected - 8)
        qWarning("the label draws %d px of ink for %d px of text: %s", drawn, expected, qPrintable(line));
    // The advance includes the blank margins around the glyphs, which hold no ink, hence the
    // slack: 100 px of text passes with 92 px of ink.
    return drawn >= expected - 8;
}

QString style_value(const QString& sheet, const QString& selector, const QString& property) {
    const auto simplified = [](const QString& text) {
        return text.simplified().replace(QLatin1String(" ,"), ",");
    };
    const QString wanted = simplified(selector);
    int at = 0;
    while (true) {
        const int open = sheet.indexOf(QLatin1Char('{'), at);
        const int close = open < 0 ? -1 : sheet.indexOf(QLatin1Char('}'), open);
        if (close < 0)
            return QString();
        // The selector is all the text since the previous closing brace, so a comment before it
        // would prevent a match. If the rule lacks the property, the search goes on to later
        // rules.
        if (simplified(sheet.mid(at, open - at)) == wanted) {
            for (const QString& declaration : sheet.mid(open + 1, close - open - 1).split(QLatin1Char(';'))) {
                const int colon = declaration.indexOf(QLatin1Char(':'));
                if (colon > 0 && declaration.left(colon).trimmed() == property)
                    return declaration.mid(colon + 1).simplified();
            }
        }
        at = close + 1;
    }
}
