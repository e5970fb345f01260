#pragma once

#include <QString>

// The kinds of desktop whose services differ for the program.
enum class DesktopKind {
    Windows,
    X11,          // an X11 session, or the program runs through XWayland
    Wlroots,      // sway and the other wlroots compositors
    Kde,          // KWin on Wayland
    Gnome,        // mutter on Wayland
    OtherWayland, // any other Wayland compositor
};

// The kind for Qt's platform plugin name ("xcb", "wayland", "windows") and the session's
// XDG_CURRENT_DESKTOP (colon-separated names, e.g. "ubuntu:GNOME").
DesktopKind desktop_kind_for(const QString& qt_platform, const QString& current_desktop);

// The kind of the desktop this process runs on; needs the QGuiApplication.
DesktopKind current_desktop_kind();

// Whether the program talks Wayland to the desktop (rather than X11 or Win32).
inline bool is_wayland(DesktopKind kind) {
    return kind == DesktopKind::Wlroots || kind == DesktopKind::Kde || kind == DesktopKind::Gnome ||
           kind == DesktopKind::OtherWayland;
}
