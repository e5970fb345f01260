// The global-chord tests' focused window for desktops the program reaches through Qt (Wayland): a window
// in a process of its own that prints every key it receives, in the lines of key_probe.cpp: "ready" once
// it holds the focus, then "press <key> <modifiers>" and "release <key> <modifiers>", the key named as
// X11 names it at level 0 ("m", "Control_L", "F9"), the modifiers as Qt's bits in hex.
#include <QApplication>
#include <QKeyEvent>
#include <QTimer>
#include <QWidget>
#include <cstdio>

namespace {

QByteArray name_of(int key) {
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return QByteArray(1, char('a' + (key - Qt::Key_A)));
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return QByteArray(1, char('0' + (key - Qt::Key_0)));
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        return "F" + QByteArray::number(key - Qt::Key_F1 + 1);
    switch (key) {
    case Qt::Key_Control:
        return "Control_L";
    case Qt::Key_Shift:
        return "Shift_L";
    case Qt::Key_Alt:
        return "Alt_L";
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
        return "Super_L";
    default:
        return "0x" + QByteArray::number(key, 16);
    }
}

class Probe : public QWidget {
protected:
    void keyPressEvent(QKeyEvent* event) override { _print("press", event); }
    void keyReleaseEvent(QKeyEvent* event) override { _print("release", event); }

private:
    static void _print(const char* what, QKeyEvent* event) {
        std::printf("%s %s 0x%x\n", what, name_of(event->key()).constData(),
                    static_cast<unsigned>(event->modifiers()));
        std::fflush(stdout);
    }
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    Probe probe;
    probe.setWindowTitle(QStringLiteral("key probe"));
    probe.setFocusPolicy(Qt::StrongFocus);
    probe.resize(320, 120);
    probe.show();
    probe.activateWindow();
    probe.setFocus();

    QTimer focus_check;
    QObject::connect(&focus_check, &QTimer::timeout, [&] {
        if (!probe.isActiveWindow() || !probe.hasFocus())
            return;
        focus_check.stop();
        std::printf("ready\n");
        std::fflush(stdout);
    });
    focus_check.start(20);
    return app.exec();
}
