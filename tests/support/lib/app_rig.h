#pragma once

#include "app_probe.h"
#include "fake/fake_desktop_input.h"
#include "fake/fake_hotkey_hook.h"
#include "json_util.h"
#include "test_env.h"

#include <QSignalSpy>
#include <QStringList>
#include <memory>

// The command line of a controller under test: the program's name alone. Static, as QApplication
// keeps a reference to argc for its whole life.
int& test_argc();
char** test_argv();

// A controller on a settings file of the test's own, with fakes for the hotkey hook and the paste
// target, and the notifications it shows.
class AppRig {
public:
    // Writes `settings` as the settings file and starts the controller on it.
    explicit AppRig(const Json& settings);
    ~AppRig();
    AppRig(const AppRig&) = delete;
    AppRig& operator=(const AppRig&) = delete;

    AppProbe probe() const { return AppProbe(*app); }

    // The notifications shown with this title: their texts, or "text|kind" with `with_kind`.
    QStringList notes_titled(const QString& title, bool with_kind = false) const;
    int note_count() const { return notes_->count(); }
    void forget_notes() { notes_->clear(); }

    TestEnv env;
    FakeHotkeyHook hotkeys;
    FakeDesktopInput desktop;
    std::unique_ptr<VoiceTypingApp> app;

private:
    std::unique_ptr<QSignalSpy> notes_;
};
