#include "level_meter.h"

#include <QEvent>
#include <QPainter>

#include <algorithm>

namespace {

const int HEIGHT = 6;
// From the bottom of the followed widget: inside the 10 px between the popup's rows.
const int GAP = 2;
// How much of the bar one new level may take away: a fall over about half a second at 15 levels a second.
const double FALL_PER_LEVEL = 0.12;
const QColor TRACK(0x33, 0x41, 0x55);
const QColor BAR(0x4a, 0xde, 0x80);

} // namespace

LevelMeter::LevelMeter(QWidget* below) : QWidget(below->parentWidget()), below_(below) {
    setObjectName(QStringLiteral("level"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    below_->installEventFilter(this);
    _follow();
}

bool LevelMeter::eventFilter(QObject* watched, QEvent* event) {
    if (watched == below_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
        _follow();
    return QWidget::eventFilter(watched, event);
}

void LevelMeter::_follow() {
    const QRect anchor = below_->geometry();
    setGeometry(anchor.x(), anchor.y() + anchor.height() + GAP, anchor.width(), HEIGHT);
    raise();
}

void LevelMeter::set_level(float rms_db) {
    const double fraction = std::clamp(double(rms_db - BOTTOM_DB) / double(TOP_DB - BOTTOM_DB), 0.0, 1.0);
    const double next = std::max(fraction, shown_ - FALL_PER_LEVEL);
    if (next == shown_)
        return;
    shown_ = next;
    update();
}

void LevelMeter::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const qreal radius = height() / 2.0;
    painter.setBrush(TRACK);
    painter.drawRoundedRect(rect(), radius, radius);
    if (shown_ <= 0.0)
        return;
    QRectF bar = rect();
    bar.setWidth(bar.width() * shown_);
    painter.setBrush(BAR);
    painter.drawRoundedRect(bar, radius, radius);
}
