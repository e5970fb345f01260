#pragma once

#include <QString>
#include <Qt>

// Who runs the program and on which desktop: the same text for every program of one user in one
// desktop session, another for another user or session (X11: the user id and the display; Windows:
// the user name and the session id). Free-form; callers make names of their own from it.
QString desktop_session_key();

// How the desktop's display scale becomes Qt's factor. Windows gives the factor the user chose (125 %,
// 150 % ...), to be taken as it is; X11 gives a DPI (Xft.dpi, or one derived from the monitor's
// size), to be rounded to a whole factor.
Qt::HighDpiScaleFactorRoundingPolicy desktop_scale_rounding();
