#pragma once

#include <QString>
#include <functional>

// Starts the save-loop helper (tests/support/programs/save_loop.cpp) in `mode` ("history" or "settings")
// against `app_dir` `rounds` times and kills it (SIGKILL, TerminateProcess) each time after a varying number
// of completed saves, often in the middle of the next one. After every kill `check` is called with the number
// of the last save the helper reported as complete; it inspects the file with QtTest checks.
void kill_during_save(const QString& mode, const QString& app_dir, int rounds,
                      const std::function<void(qint64 last_reported)>& check);
