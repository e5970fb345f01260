// A separate application for the focus tests: a window with one focused line edit, standing in for the
// program the user types into. It prints "window <X window id>" once it is shown and "text <content>"
// whenever the content changes, so a test can see where typed keys landed.
#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLineEdit edit;
    edit.setWindowTitle(QStringLiteral("focus target"));
    edit.setGeometry(40, 500, 400, 40);
    QObject::connect(&edit, &QLineEdit::textChanged, [](const QString& text) {
        std::printf("text %s\n", text.toUtf8().constData());
        std::fflush(stdout);
    });
    edit.show();
    edit.activateWindow();
    edit.setFocus();
    QTimer::singleShot(0, [&edit] {
        std::printf("window %llu\n", static_cast<unsigned long long>(edit.winId()));
        std::fflush(stdout);
    });
    return app.exec();
}
