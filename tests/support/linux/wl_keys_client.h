#pragma once

#include "child_process.h"

#include <QString>
#include <QStringList>

// The keyboard of the headless Wayland test desktop (scripts/headless-wayland, $ONDEL_WL_KEYS), kept
// running for the whole test: one keyboard, as a person's, whose keys arrive in the order sent.
class WlKeys {
public:
    WlKeys();
    ~WlKeys();
    WlKeys(const WlKeys&) = delete;
    WlKeys& operator=(const WlKeys&) = delete;

    // Runs each command ("chord ctrl+alt+d", "press ctrl", "release m", "type abc") and waits until the
    // desktop has it; false when one failed.
    bool send(const QStringList& commands);
    // xdotool's key commands ("key ctrl+shift+m", "keydown ctrl+shift", "keyup m") in the tool's words.
    bool xdotool(const QStringList& args);

private:
    ChildProcess process_;
    QByteArray errors_;
};
