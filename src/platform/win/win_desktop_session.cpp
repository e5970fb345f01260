/*
 * Builds a key from the user name and session number, and has Qt keep fractional display scales as
 * they are.
 */
#include "platform/desktop_session.h"

#include <windows.h>

QString desktop_session_key() {
    wchar_t name[257] = {};
    DWORD length = sizeof(name) / sizeof(name[0]);
    // A failed lookup leaves the user part empty: session 2 then gives "-2".
    const QString user = GetUserNameW(name, &length) ? QString::fromWCharArray(name) : QString();
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session))
        session = 0;
    return QStringLiteral("%1-%2").arg(user).arg(static_cast<qulonglong>(session));
}

Qt::HighDpiScaleFactorRoundingPolicy desktop_scale_rounding() {
    // The display settings offer 125 %, 150 %, 175 % ...: rounded, 150 % would draw at 200 %.
    return Qt::HighDpiScaleFactorRoundingPolicy::PassThrough;
}
