// The tray icon on a Wayland desktop whose tray host (waybar) comes only after the program started: Qt 5
// would decide "no tray" once and for all, so the icon is made when the host is there.
#include "app_rig.h"
#include "test_waits.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QMenu>
#include <QProcess>
#include <QTcpServer>
#include <QtTest>

namespace {

// The items the tray host's watcher holds: "<bus name>/<object path>" each.
QStringList registered_items() {
    QDBusMessage question = QDBusMessage::createMethodCall(
        QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    question << QStringLiteral("org.kde.StatusNotifierWatcher")
             << QStringLiteral("RegisteredStatusNotifierItems");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(question, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().first().value<QDBusVariant>().variant().toStringList();
}

// Qt names the item's bus name after the process.
bool has_item_of_this_process(const QStringList& items) {
    const QString name =
        QStringLiteral("org.kde.StatusNotifierItem-%1-").arg(QCoreApplication::applicationPid());
    return std::any_of(items.begin(), items.end(),
                       [&name](const QString& item) { return item.startsWith(name); });
}

} // namespace

class TstWaylandTray : public QObject {
    Q_OBJECT

private slots:
    void icon_registers_with_a_tray_host_that_comes_later();
};

void TstWaylandTray::icon_registers_with_a_tray_host_that_comes_later() {
    QVERIFY2(!QDBusConnection::sessionBus().interface()->isServiceRegistered(
                 QStringLiteral("org.kde.StatusNotifierWatcher")),
             "runs on a desktop without a tray host (scripts/headless-wayland --no-tray-host)");
    // A stored login at an address where nothing answers: no login dialog comes up.
    QTcpServer free_port;
    QVERIFY(free_port.listen(QHostAddress::LocalHost));
    const Json settings = {
        {"token", "t"},
        {"server_url", QStringLiteral("http://127.0.0.1:%1").arg(free_port.serverPort()).toStdString()}};
    free_port.close();
    AppRig rig(settings);
    // Recording, before there is a tray to show it.
    rig.probe().set_icon(QStringLiteral("rec"));
    QTest::qWait(2000);

    QProcess waybar;
    waybar.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    waybar.setStandardOutputFile(QProcess::nullDevice());
    waybar.start(QStringLiteral("waybar"), QStringList());
    QVERIFY(waybar.waitForStarted(WAIT_MS));
    QTRY_VERIFY_WITH_TIMEOUT(has_item_of_this_process(registered_items()), WAIT_MS);
    // The icon shows what the program is doing now, with the menu as it is now.
    QSystemTrayIcon* tray = rig.probe().tray();
    QVERIFY(tray->isVisible());
    QCOMPARE(tray->icon().pixmap(32, 32).toImage().pixelColor(1, 1), QColor("#dc2626"));
    QCOMPARE(tray->contextMenu()->actions().last()->text(), QStringLiteral("🚪  종료"));

    waybar.terminate();
    QVERIFY(waybar.waitForFinished(WAIT_MS));
}

QTEST_MAIN(TstWaylandTray)
#include "tst_wayland_tray.moc"
