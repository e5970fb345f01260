#include "ui_popup.h"

#include "level_meter.h"
#include "platform/desktop_shell.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOption>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWindow>

const char* const STYLE = R"(
QWidget#popup {
    background: #1e293b;
    border: 2px solid #334155;
    border-radius: 12px;
}
QLabel#status {
    color: #94a3b8;
    font-size: 13px;
    padding: 4px 0;
}
QLabel#recording_time {
    color: #64748b;
    font-size: 12px;
}
QLabel#recording_time[warning="true"] {
    color: #fca5a5;
    font-weight: 700;
}
QTextEdit {
    background: #0f172a;
    color: #4ade80;
    border: 1px solid #334155;
    border-radius: 8px;
    font-size: 14px;
    padding: 6px;
}
QPushButton {
    border: none;
    border-radius: 8px;
    padding: 10px 20px;
    font-size: 14px;
    font-weight: 700;
}
QPushButton#btn_cancel {
    background: #dc2626;
    color: white;
}
QPushButton#btn_confirm {
    background: #16a34a;
    color: white;
}
QPushButton#btn_cancel:hover {
    background: #ef4444;
}
QPushButton#btn_confirm:hover {
    background: #22c55e;
}
)";

namespace {

const int POPUP_WIDTH = 520;
const int POPUP_HEIGHT = 220;

} // namespace

ConfirmPopup::ConfirmPopup(bool append_mode) : QWidget(nullptr) {
    setObjectName(QStringLiteral("popup"));
    // Shown without activation and not focusable, so keys typed while speaking stay in the user's
    // application and clicks on the buttons do not move the focus either.
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool |
                   Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setStyleSheet(QString::fromUtf8(STYLE));
    setFixedSize(POPUP_WIDTH, POPUP_HEIGHT);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(10);

    const QString mode = append_mode ? QStringLiteral("➕ 이어쓰기 모드 (앞 입력에 이어 붙임)")
                                     : QStringLiteral("🎤 새로 입력 모드");
    lbl_status = new QLabel(QStringLiteral("🎙 말하는 중... | %1").arg(mode), this);
    lbl_status->setObjectName(QStringLiteral("status"));
    lbl_status->setTextFormat(Qt::PlainText); // errors quote the service's own words
    lbl_status->setAlignment(Qt::AlignCenter);
    layout->addWidget(lbl_status);
    level_meter = new LevelMeter(lbl_status);

    lbl_time = new QLabel(this);
    lbl_time->setObjectName(QStringLiteral("recording_time"));
    lbl_time->setTextFormat(Qt::PlainText);
    lbl_time->setAlignment(Qt::AlignCenter);
    lbl_time->hide();
    layout->addWidget(lbl_time);

    txt = new QTextEdit(this);
    txt->setAcceptRichText(false);
    txt->setPlaceholderText(QStringLiteral("음성 인식 결과가 여기에 표시됩니다..."));
    txt->viewport()->installEventFilter(this);
    layout->addWidget(txt);

    auto* buttons = new QHBoxLayout;
    btn_cancel = new QPushButton(QStringLiteral("❌  취소"), this);
    btn_cancel->setObjectName(QStringLiteral("btn_cancel"));
    btn_confirm = new QPushButton(QStringLiteral("✅  입력"), this);
    btn_confirm->setObjectName(QStringLiteral("btn_confirm"));
    buttons->addWidget(btn_cancel);
    buttons->addWidget(btn_confirm);
    layout->addLayout(buttons);

    connect(btn_cancel, &QPushButton::clicked, this, &ConfirmPopup::_on_cancel);
    connect(btn_confirm, &QPushButton::clicked, this, &ConfirmPopup::_on_confirm);

    // Where only the desktop places windows and gives the focus (Wayland), the popup is one of its
    // overlays, and the desktop keeps it at the bottom of the screen.
    overlay_ = make_overlay(*this, POPUP_BOTTOM_MARGIN);
    if (overlay_)
        txt->setContextMenuPolicy(Qt::NoContextMenu); // the desktop cannot place a menu of an overlay
    place_for_window(std::nullopt);
}

void ConfirmPopup::set_text(const QString& text) {
    txt->setPlainText(text);
    set_status(QStringLiteral("✅ 인식 완료 — 수정 후 [입력] 버튼을 누르세요"));
}

void ConfirmPopup::set_status(const QString& msg) {
    lbl_status->setText(msg);
}

void ConfirmPopup::show_level(float rms_db) {
    level_meter->set_level(rms_db);
}

void ConfirmPopup::set_recording_time(const QString& text, bool warning) {
    lbl_time->setText(text);
    lbl_time->setVisible(!text.isEmpty());
    if (lbl_time->property("warning").toBool() != warning) {
        lbl_time->setProperty("warning", warning);
        // A style sheet reads a changed property only when the widget is styled again.
        lbl_time->style()->unpolish(lbl_time);
        lbl_time->style()->polish(lbl_time);
    }
}

QPoint popup_position(const QSize& popup, const std::vector<PopupScreen>& screens,
                      const std::optional<QRect>& window) {
    if (screens.empty())
        return QPoint(0, 0);
    const PopupScreen* screen = &screens.front();
    if (window) {
        for (const PopupScreen& candidate : screens) {
            if (candidate.device_area.contains(window->center())) {
                screen = &candidate;
                break;
            }
        }
    }
    const QRect& area = screen->available;
    const int y = area.y() + area.height() - popup.height() - POPUP_BOTTOM_MARGIN;
    return QPoint(area.x() + (area.width() - popup.width()) / 2, qMax(area.y(), y));
}

void ConfirmPopup::place_for_window(const std::optional<QRect>& window) {
    std::vector<PopupScreen> screens;
    QList<QScreen*> all = QGuiApplication::screens();
    if (QScreen* primary = QGuiApplication::primaryScreen()) {
        all.removeAll(primary);
        all.prepend(primary);
    }
    for (const QScreen* screen : all) {
        // Qt keeps a screen's corner in device pixels and scales only its size.
        const QRect geometry = screen->geometry();
        const QRect device(geometry.topLeft(), geometry.size() * screen->devicePixelRatio());
        screens.push_back({device, screen->availableGeometry()});
    }
    move(popup_position(size(), screens, window));
}

void ConfirmPopup::_on_cancel() {
    if (reported_)
        return;
    reported_ = true;
    _give_back_keyboard();
    emit sig_cancel();
    close();
}

void ConfirmPopup::_on_confirm() {
    if (reported_)
        return;
    reported_ = true;
    _give_back_keyboard();
    // QString::trimmed strips exactly the Unicode white-space characters at both ends.
    emit sig_confirm(txt->toPlainText().trimmed());
    close();
}

void ConfirmPopup::closeEvent(QCloseEvent* event) {
    // A close from the window system (a window manager's close, a session ending) counts as cancel,
    // so the caller never keeps recording with no popup left to stop it.
    if (!reported_) {
        reported_ = true;
        emit sig_cancel();
    }
    event->accept();
}

void ConfirmPopup::paintEvent(QPaintEvent* /*event*/) {
    // A plain QWidget paints its style-sheet background and border only when asked to.
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}

bool ConfirmPopup::eventFilter(QObject* watched, QEvent* event) {
    if (watched == txt->viewport() && event->type() == QEvent::MouseButtonPress)
        _accept_focus();
    return QWidget::eventFilter(watched, event);
}

void ConfirmPopup::_give_back_keyboard() {
    // An overlay that took the keyboard for an edit holds it until it is gone; the receivers of the
    // button's signal paste into the user's window while the popup is still on screen.
    if (overlay_ && !(windowFlags() & Qt::WindowDoesNotAcceptFocus))
        overlay_give_back_keyboard(*this);
}

void ConfirmPopup::_accept_focus() {
    // The user clicked into the box to edit the text: from now on the popup may hold the keyboard focus.
    // The caller gives the focus back to the user's application before it pastes.
    if (!(windowFlags() & Qt::WindowDoesNotAcceptFocus))
        return;
    overrideWindowFlags(windowFlags() & ~Qt::WindowDoesNotAcceptFocus);
    if (overlay_)
        overlay_take_keyboard(*this);
    else if (QWindow* window = windowHandle()) {
        window->setFlags(windowFlags());
        window->requestActivate();
    }
    txt->setFocus(Qt::MouseFocusReason);
}
