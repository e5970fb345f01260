#include "tray_icons.h"

#include <QColor>
#include <QFont>
#include <QPainter>
#include <QPixmap>

QIcon make_icon(const QString& color, const QString& text) {
    QPixmap pixmap(32, 32);
    pixmap.fill(QColor(color));
    QPainter painter(&pixmap);
    QFont font(QStringLiteral("Segoe UI Emoji"));
    font.setPointSize(14);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, text);
    painter.end();
    return QIcon(pixmap);
}
