// The floor of the start-up benchmark: the least a Qt tray program is. A tray icon drawn at start, a
// context menu, and, like the program's dictation popup, one small frameless window that stays on top
// without taking the focus. A line "show" on standard input shows that window; a click anywhere in it
// closes it; "quit" or the end of input ends the program.
#include <QApplication>
#include <QColor>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QWidget>

#include <memory>
#include <unistd.h>

namespace {

// The size of the program's dictation popup.
const int WINDOW_WIDTH = 520;
const int WINDOW_HEIGHT = 220;

QIcon drawn_icon() {
    QPixmap pixmap(32, 32);
    pixmap.fill(QColor(0x1e, 0x40, 0xaf));
    QPainter painter(&pixmap);
    painter.setPen(Qt::white);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, QStringLiteral("B"));
    painter.end();
    return QIcon(pixmap);
}

class SmallWindow : public QWidget {
public:
    SmallWindow() {
        setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool |
                       Qt::WindowDoesNotAcceptFocus);
        setAttribute(Qt::WA_ShowWithoutActivating);
        setFixedSize(WINDOW_WIDTH, WINDOW_HEIGHT);
        QPalette colours = palette();
        colours.setColor(QPalette::Window, QColor(0x1e, 0x29, 0x3b));
        setPalette(colours);
        setAutoFillBackground(true);
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
        }
    }

protected:
    void mousePressEvent(QMouseEvent* /*event*/) override { close(); }
};

} // namespace

int main(int argc, char** argv) {
    // The same default as the program's own main(): no OpenGL stack unless the user asks for one.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);

    QMenu menu;
    QObject::connect(menu.addAction(QStringLiteral("Quit")), &QAction::triggered, &app, &QApplication::quit);
    QSystemTrayIcon tray(drawn_icon());
    tray.setContextMenu(&menu);
    tray.show();

    // Made when first asked for, as the program makes its popup.
    std::unique_ptr<SmallWindow> window;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            input.setEnabled(false);
            app.quit();
            return;
        }
        pending.append(buffer, static_cast<int>(got));
        int end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end).trimmed();
            pending.remove(0, end + 1);
            if (line == "show") {
                if (!window)
                    window = std::make_unique<SmallWindow>();
                window->show();
            } else if (line == "quit") {
                app.quit();
            }
        }
    });
    return app.exec();
}
