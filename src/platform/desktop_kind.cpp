/*
 * Sorts the desktop into a DesktopKind: Qt's platform name settles Windows and X11, and only under
 * Wayland do the session's desktop names decide.
 */
#include "platform/desktop_kind.h"

#include <QGuiApplication>
#include <QStringList>

DesktopKind desktop_kind_for(const QString& qt_platform, const QString& current_desktop) {
    if (qt_platform == QLatin1String("windows"))
        return DesktopKind::Windows;
    // A prefix test, so "wayland-egl" counts too; any other name falls to X11.
    if (!qt_platform.startsWith(QLatin1String("wayland")))
        return DesktopKind::X11;
    // "ubuntu:GNOME" becomes "ubuntu" and "gnome"; lowercasing lets the plain comparisons below
    // match.
    const QStringList names = current_desktop.toLower().split(QLatin1Char(':'), Qt::SkipEmptyParts);
    const auto named = [&names](std::initializer_list<const char*> candidates) {
        for (const char* candidate : candidates)
            if (names.contains(QLatin1String(candidate)))
                return true;
        return false;
    };
    if (named({"kde"}))
        return DesktopKind::Kde;
    if (named({"gnome"}))
        return DesktopKind::Gnome;
    if (named({"sway", "wlroots", "river", "hyprland", "wayfire", "labwc", "dwl"}))
        return DesktopKind::Wlroots;
    // Also reached when XDG_CURRENT_DESKTOP is unset or empty.
    return DesktopKind::OtherWayland;
}

DesktopKind current_desktop_kind() {
    return desktop_kind_for(QGuiApplication::platformName(), qEnvironmentVariable("XDG_CURRENT_DESKTOP"));
}
