#include "tray_icons.h"

#include <QColor>
#include <QFont>
#include <QPainter>
#include <QPixmap>

namespace {

// The tray asks for 16 px at 100 %, 20 at 125 %, 24 at 150 %, 32 at 200 %, and more in menus and
// task switchers; each size is drawn on its own rather than scaled from 32 px, so the letter stays sharp.
const int ICON_SIZES[] = {16, 20, 24, 32, 40, 48, 64};
const int BASE_SIZE = 32;
const qreal BASE_POINT_SIZE = 14;

QPixmap draw(const QColor& color, const QString& text, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(color);
    QPainter painter(&pixmap);
    QFont font(QStringLiteral("Segoe UI Emoji"));
    font.setPointSizeF(BASE_POINT_SIZE * size / BASE_SIZE);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, text);
    painter.end();
    return pixmap;
}

} // namespace

QIcon make_icon(const QString& color, const QString& text) {
    QIcon icon;
    for (const int size : ICON_SIZES)
        icon.addPixmap(draw(QColor(color), text, size));
    return icon;
}
