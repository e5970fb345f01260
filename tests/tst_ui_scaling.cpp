// The windows on scaled displays (Windows under wine). wine takes the display's DPI from the registry
// value HKCU\Control Panel\Desktop\LogPixels when a process starts, so the test sets it and starts
// itself again with --render: that child sets the application up as the program does, shows the popup
// and both dialogs, and writes what it measured (in the screen's own pixels) to a JSON file.
#include "config.h"
#include "login_dialog.h"
#include "test_env.h"
#include "test_waits.h"
#include "ui_popup.h"
#include "ui_scaling.h"
#include "ui_settings.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QSaveFile>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <windows.h>

namespace {

const wchar_t* const DESKTOP_KEY = L"Control Panel\\Desktop";
const wchar_t* const LOG_PIXELS = L"LogPixels";

// Sets the display's DPI for processes started from now on, and puts the earlier value back.
class ScopedLogPixels {
public:
    explicit ScopedLogPixels(DWORD dpi) {
        DWORD size = sizeof(saved_);
        had_value_ = RegGetValueW(HKEY_CURRENT_USER, DESKTOP_KEY, LOG_PIXELS, RRF_RT_REG_DWORD, nullptr,
                                  &saved_, &size) == ERROR_SUCCESS;
        ok_ = _set(dpi);
    }
    ~ScopedLogPixels() {
        if (had_value_)
            _set(saved_);
        else
            RegDeleteKeyValueW(HKEY_CURRENT_USER, DESKTOP_KEY, LOG_PIXELS);
    }
    ScopedLogPixels(const ScopedLogPixels&) = delete;
    ScopedLogPixels& operator=(const ScopedLogPixels&) = delete;
    bool ok() const { return ok_; }

private:
    static bool _set(DWORD dpi) {
        return RegSetKeyValueW(HKEY_CURRENT_USER, DESKTOP_KEY, LOG_PIXELS, REG_DWORD, &dpi, sizeof(dpi)) ==
               ERROR_SUCCESS;
    }
    DWORD saved_ = 0;
    bool had_value_ = false;
    bool ok_ = false;
};

// ---- the child: what the windows look like at the DPI it started with ----

QSize client_size(QWidget* window) {
    RECT rect{};
    GetClientRect(reinterpret_cast<HWND>(window->winId()), &rect);
    return QSize(rect.right - rect.left, rect.bottom - rect.top);
}

QString name_of(QWidget* widget) {
    QString text;
    if (auto* label = qobject_cast<QLabel*>(widget))
        text = label->text();
    else if (auto* button = qobject_cast<QAbstractButton*>(widget))
        text = button->text();
    else if (auto* combo = qobject_cast<QComboBox*>(widget))
        text = combo->currentText();
    return QStringLiteral("%1 %2 \"%3\"").arg(widget->metaObject()->className(), widget->objectName(), text);
}

// The widgets that show text and are smaller than they need to show it whole: the same rule as the
// Linux tests' (a field below its size hint cuts the text off), applied to every text widget in view.
QStringList clipped_widgets(QWidget* window) {
    QStringList clipped;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(window))
            continue;
        auto* label = qobject_cast<QLabel*>(widget);
        const bool shows_text = label || qobject_cast<QAbstractButton*>(widget) ||
                                qobject_cast<QComboBox*>(widget) || qobject_cast<QLineEdit*>(widget) ||
                                qobject_cast<QAbstractSpinBox*>(widget);
        // The spin box's own line edit is measured with its spin box.
        if (!shows_text || qobject_cast<QAbstractSpinBox*>(widget->parentWidget()))
            continue;
        QSize needed = widget->minimumSizeHint();
        if (label && label->wordWrap())
            needed = QSize(0, label->heightForWidth(label->width()));
        if (qobject_cast<QLineEdit*>(widget))
            needed.setWidth(0); // a field's text scrolls; only its height cuts glyphs off
        if (widget->width() < needed.width() || widget->height() < needed.height()) {
            clipped << QStringLiteral("%1: %2x%3, needs %4x%5")
                           .arg(name_of(widget))
                           .arg(widget->width())
                           .arg(widget->height())
                           .arg(needed.width())
                           .arg(needed.height());
        }
    }
    return clipped;
}

// The height in device pixels of the ink in an image: how large its text is drawn on the screen.
int ink_height(const QImage& image) {
    const QRgb background = image.pixel(0, 0);
    int top = -1;
    int bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (qAbs(qGray(pixel) - qGray(background)) > 40) {
                if (top < 0)
                    top = y;
                bottom = y;
                break;
            }
        }
    }
    return top < 0 ? 0 : bottom - top + 1;
}

QJsonObject measure(QWidget* window, QTabWidget* tabs) {
    QStringList clipped;
    if (tabs) {
        for (int i = 0; i < tabs->count(); ++i) {
            tabs->setCurrentIndex(i);
            QTest::qWait(50);
            clipped << clipped_widgets(window);
        }
        tabs->setCurrentIndex(0);
    } else {
        clipped = clipped_widgets(window);
    }
    clipped.removeDuplicates();
    const QSize device = client_size(window);
    return QJsonObject{{"logical_width", window->width()},
                       {"logical_height", window->height()},
                       {"device_width", device.width()},
                       {"device_height", device.height()},
                       {"device_pixel_ratio", window->devicePixelRatioF()},
                       {"clipped", QJsonArray::fromStringList(clipped)}};
}

bool show_and_wait(QWidget& window) {
    window.show();
    const bool exposed = QTest::qWaitForWindowExposed(&window, WAIT_MS);
    QTest::qWait(100);
    return exposed;
}

int render(int argc, char** argv, const QString& out_path) {
    ui_scaling::enable_high_dpi();
    QApplication app(argc, argv);
    TestEnv env;
    QJsonObject result;

    ConfirmPopup popup;
    if (!show_and_wait(popup))
        return 2;
    QJsonObject popup_report = measure(&popup, nullptr);
    popup_report["status_ink_height"] = ink_height(popup.lbl_status->grab().toImage());
    result["popup"] = popup_report;
    popup.close();

    LoginDialog login(nullptr, true);
    if (!show_and_wait(login))
        return 2;
    result["login"] = measure(&login, login.tabs);
    login.close();

    config::Settings cfg = config::load();
    SettingsDialog settings(nullptr, &cfg);
    if (!show_and_wait(settings))
        return 2;
    result["settings"] = measure(&settings, settings.tabs);
    settings.close();

    QSaveFile out(out_path);
    if (!out.open(QIODevice::WriteOnly))
        return 3;
    out.write(QJsonDocument(result).toJson());
    return out.commit() ? 0 : 3;
}

} // namespace

class TstUiScaling : public QObject {
    Q_OBJECT

private slots:
    void windows_scale_with_the_display_data();
    void windows_scale_with_the_display();
    void popup_at_150_percent_is_half_again_as_large();

private:
    // The child's report at `dpi`, rendered once per DPI.
    QJsonObject report_at(int dpi);
    QMap<int, QJsonObject> reports_;
    QTemporaryDir dir_;
};

QJsonObject TstUiScaling::report_at(int dpi) {
    if (reports_.contains(dpi))
        return reports_.value(dpi);
    const QString out = dir_.filePath(QStringLiteral("report-%1.json").arg(dpi));
    ScopedLogPixels log_pixels(static_cast<DWORD>(dpi));
    if (!log_pixels.ok())
        return {};
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--render"), out});
    if (!child.waitForFinished(SLOW_WAIT_MS) || child.exitCode() != 0) {
        child.kill();
        child.waitForFinished();
        return {};
    }
    QFile file(out);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonObject report = QJsonDocument::fromJson(file.readAll()).object();
    reports_.insert(dpi, report);
    return report;
}

void TstUiScaling::windows_scale_with_the_display_data() {
    QTest::addColumn<int>("dpi");
    QTest::addColumn<QString>("window");
    for (const auto& [dpi, percent] :
         {std::pair{96, "100 %"}, {120, "125 %"}, {144, "150 %"}, {192, "200 %"}}) {
        for (const char* window : {"popup", "login", "settings"})
            QTest::addRow("%s, %s", window, percent) << dpi << QString::fromLatin1(window);
    }
}

// Each window keeps its size in device-independent pixels, takes the display's factor in the screen's
// own pixels, and no text in it is cut off.
void TstUiScaling::windows_scale_with_the_display() {
    QFETCH(int, dpi);
    QFETCH(QString, window);
    const QJsonObject report = report_at(dpi).value(window).toObject();
    QVERIFY2(!report.isEmpty(), "the windows were not rendered at this DPI");
    const QJsonArray clipped = report.value("clipped").toArray();
    QVERIFY2(clipped.isEmpty(), qUtf8Printable(QJsonDocument(clipped).toJson()));
    const double factor = dpi / 96.0;
    QCOMPARE(report.value("device_pixel_ratio").toDouble(), factor);
    if (window == "popup")
        QCOMPARE(QSize(report.value("logical_width").toInt(), report.value("logical_height").toInt()),
                 QSize(520, 220));
    for (const char* side : {"width", "height"}) {
        const int logical = report.value(QStringLiteral("logical_%1").arg(side)).toInt();
        const int device = report.value(QStringLiteral("device_%1").arg(side)).toInt();
        QVERIFY2(qAbs(device - logical * factor) <= 1.0,
                 qPrintable(
                     QStringLiteral("%1: %2 logical, %3 on the screen").arg(side).arg(logical).arg(device)));
    }
}

void TstUiScaling::popup_at_150_percent_is_half_again_as_large() {
    const QJsonObject normal = report_at(96).value("popup").toObject();
    const QJsonObject scaled = report_at(144).value("popup").toObject();
    QVERIFY(!normal.isEmpty() && !scaled.isEmpty());
    QCOMPARE(normal.value("device_width").toInt(), 520);
    QCOMPARE(scaled.value("device_width").toInt(), 780);
    QCOMPARE(scaled.value("device_height").toInt(), 330);
    // The status line's letters too, not only the window.
    const double text_ratio =
        scaled.value("status_ink_height").toDouble() / normal.value("status_ink_height").toDouble();
    QVERIFY2(text_ratio > 1.3 && text_ratio < 1.7, qPrintable(QString::number(text_ratio)));
}

int main(int argc, char** argv) {
    if (argc == 3 && qstrcmp(argv[1], "--render") == 0)
        return render(argc, argv, QString::fromLocal8Bit(argv[2]));
    QApplication app(argc, argv);
    TstUiScaling test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_ui_scaling.moc"
