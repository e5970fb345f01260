#pragma once

#include <QString>

// Who runs the program and on which desktop: the same text for every program of one user in one
// desktop session, another for another user or session (X11: the user id and the display; Windows:
// the user name and the session id). Free-form; callers make names of their own from it.
QString desktop_session_key();
