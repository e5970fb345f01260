#pragma once

// The headless Wayland desktop's view for the tests that run inside scripts/headless-wayland: sway's
// window tree, screenshots, the desktop's keyboard and mouse, the Wayland clipboard and the tray host,
// each through the desktop's own tools.
#include "e2e_common.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace wayland_desktop {

// Keys and clicks through the desktop's virtual devices: "chord ctrl+shift+m", "type abc", "click X Y".
inline bool input(const QStringList& commands) {
    return run(qEnvironmentVariable("ONDEL_WL_KEYS"), commands);
}

// A sway command, as the user's configuration would give it.
inline bool sway(const QString& command) {
    return run(QStringLiteral("swaymsg"), {command});
}

// The text on the Wayland clipboard; nothing when it holds none or cannot be read.
inline std::optional<QString> clipboard_text() {
    QByteArray out;
    if (!run(QStringLiteral("wl-paste"), {QStringLiteral("--no-newline")}, &out))
        return std::nullopt;
    return QString::fromUtf8(out);
}

namespace detail {
inline std::optional<qint64> focused_pid_in(const QJsonObject& node) {
    if (node.value(QStringLiteral("focused")).toBool() && node.contains(QStringLiteral("pid")))
        return node.value(QStringLiteral("pid")).toVariant().toLongLong();
    for (const char* children : {"nodes", "floating_nodes"})
        for (const QJsonValue& child : node.value(QLatin1String(children)).toArray())
            if (const std::optional<qint64> pid = focused_pid_in(child.toObject()))
                return pid;
    return std::nullopt;
}
} // namespace detail

// The process whose window has the keyboard focus in sway; nothing when no window has it (or on KDE).
inline std::optional<qint64> focused_pid() {
    QByteArray tree;
    if (!run(QStringLiteral("swaymsg"), {QStringLiteral("-t"), QStringLiteral("get_tree")}, &tree))
        return std::nullopt;
    return detail::focused_pid_in(QJsonDocument::fromJson(tree).object());
}

// The whole output as the user sees it (layer surfaces included): grim on sway, KWin's own screenshot
// service on KDE (the test desktop lets any client use it).
inline QImage screenshot() {
    if (!qEnvironmentVariableIsEmpty("SWAYSOCK")) {
        QTemporaryDir dir;
        const QString file = QDir(dir.path()).filePath(QStringLiteral("shot.png"));
        if (!run(QStringLiteral("grim"), {file}))
            return QImage();
        return QImage(file).convertToFormat(QImage::Format_RGB32);
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return QImage();
    QDBusInterface kwin(QStringLiteral("org.kde.KWin"), QStringLiteral("/org/kde/KWin/ScreenShot2"),
                        QStringLiteral("org.kde.KWin.ScreenShot2"), QDBusConnection::sessionBus());
    const QDBusReply<QVariantMap> reply = kwin.call(QStringLiteral("CaptureWorkspace"), QVariantMap(),
                                                    QVariant::fromValue(QDBusUnixFileDescriptor(fds[1])));
    ::close(fds[1]);
    QByteArray pixels;
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0)
        pixels.append(buffer, int(got));
    ::close(fds[0]);
    if (!reply.isValid())
        return QImage();
    const QVariantMap info = reply.value();
    const int width = info.value(QStringLiteral("width")).toInt();
    const int height = info.value(QStringLiteral("height")).toInt();
    const int stride = info.value(QStringLiteral("stride")).toInt();
    const auto format = QImage::Format(info.value(QStringLiteral("format")).toInt());
    if (width <= 0 || height <= 0 || pixels.size() < qint64(stride) * height)
        return QImage();
    return QImage(reinterpret_cast<const uchar*>(pixels.constData()), width, height, stride, format)
        .convertToFormat(QImage::Format_RGB32);
}

// The centre of the largest block of pixels within `tolerance` of `colour` inside `area`, found on a
// coarse grid; a null point when there are too few.
inline QPoint find_colour(const QImage& image, QRgb colour, const QRect& area, int tolerance = 12) {
    qint64 sum_x = 0, sum_y = 0, count = 0;
    const QRect within = area.intersected(image.rect());
    for (int y = within.top(); y <= within.bottom(); y += 2)
        for (int x = within.left(); x <= within.right(); x += 2) {
            const QRgb pixel = image.pixel(x, y);
            if (qAbs(qRed(pixel) - qRed(colour)) <= tolerance &&
                qAbs(qGreen(pixel) - qGreen(colour)) <= tolerance &&
                qAbs(qBlue(pixel) - qBlue(colour)) <= tolerance) {
                sum_x += x;
                sum_y += y;
                ++count;
            }
        }
    if (count < 40)
        return QPoint();
    return QPoint(int(sum_x / count), int(sum_y / count));
}

// The items the tray host shows ("<bus name>/<path>").
inline QStringList tray_items() {
    QDBusInterface watcher(QStringLiteral("org.kde.StatusNotifierWatcher"),
                           QStringLiteral("/StatusNotifierWatcher"),
                           QStringLiteral("org.freedesktop.DBus.Properties"), QDBusConnection::sessionBus());
    const QDBusReply<QDBusVariant> reply =
        watcher.call(QStringLiteral("Get"), QStringLiteral("org.kde.StatusNotifierWatcher"),
                     QStringLiteral("RegisteredStatusNotifierItems"));
    return reply.isValid() ? reply.value().variant().toStringList() : QStringList();
}

} // namespace wayland_desktop
