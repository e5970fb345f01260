// A small application to paste into, started by the paste tests as a separate process. It reports on
// standard output, one JSON object per line:
//   {"event":"ready","window":N}            once its window has the keyboard focus (N: the X window)
//   {"event":"key","modifiers":[...],"hint":"..."}  each V key press, with the clipboard managers' hint
//                                           the clipboard offered at that moment
//   {"event":"changed","changes":N,"text":"..."}    after each change of its text (N counts them)
//   {"event":"deactivated"}                 each time its window loses the focus after being ready
// With --copy-on-paste TEXT it puts TEXT on the clipboard when it gets Ctrl+V, before pasting, as a
// person copying something new while the paste is still under way.
#include <QApplication>
#include <QClipboard>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTimer>
#include <cstdio>

namespace {

void _report(const QJsonObject& object) {
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class KeyReporter : public QObject {
public:
    explicit KeyReporter(QString copy_on_paste) : copy_on_paste_(std::move(copy_on_paste)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_V) {
            const Qt::KeyboardModifiers mods = static_cast<QKeyEvent*>(event)->modifiers();
            QJsonArray names;
            if (mods & Qt::ControlModifier)
                names.append("ctrl");
            if (mods & Qt::ShiftModifier)
                names.append("shift");
            if (mods & Qt::AltModifier)
                names.append("alt");
            if (mods & Qt::MetaModifier)
                names.append("meta");
            const QMimeData* data = QGuiApplication::clipboard()->mimeData();
            const QString hint =
                data ? QString::fromUtf8(data->data(QStringLiteral("x-kde-passwordManagerHint"))) : QString();
            _report({{"event", "key"}, {"modifiers", names}, {"hint", hint}});
            if (!copy_on_paste_.isEmpty() && (mods & Qt::ControlModifier))
                QGuiApplication::clipboard()->setText(copy_on_paste_);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QString copy_on_paste_;
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QString copy_on_paste;
    const QStringList args = app.arguments();
    const int at = args.indexOf(QStringLiteral("--copy-on-paste"));
    if (at > 0 && at + 1 < args.size())
        copy_on_paste = args.at(at + 1);

    QPlainTextEdit editor;
    editor.setWindowTitle(QStringLiteral("paste target"));
    editor.resize(400, 200);
    KeyReporter reporter(copy_on_paste);
    editor.installEventFilter(&reporter);

    int changes = 0;
    QObject::connect(editor.document(), &QTextDocument::contentsChange, [&](int, int removed, int added) {
        if (removed == 0 && added == 0)
            return;
        ++changes;
        _report({{"event", "changed"}, {"changes", changes}, {"text", editor.toPlainText()}});
    });

    bool ready = false;
    // Wayland tells a window nothing of the others: its own loss of the focus is what a test can see.
    QObject::connect(&app, &QGuiApplication::applicationStateChanged, [&](Qt::ApplicationState state) {
        if (ready && state != Qt::ApplicationActive)
            _report({{"event", "deactivated"}});
    });
    QTimer focus_check;
    QObject::connect(&focus_check, &QTimer::timeout, [&] {
        if (ready || !editor.isActiveWindow() || !editor.hasFocus())
            return;
        ready = true;
        focus_check.stop();
        _report({{"event", "ready"}, {"window", static_cast<double>(editor.winId())}});
    });
    focus_check.start(20);

    editor.show();
    editor.activateWindow();
    editor.setFocus();
    return app.exec();
}
