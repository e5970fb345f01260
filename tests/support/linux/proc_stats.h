#pragma once

#include <QString>

// Figures of a process from /proc, for the benchmarks. `pid` is a process id or "self"; -1 when the
// process is gone.

// User and system CPU seconds so far, all threads.
double process_cpu_seconds(const QString& pid);
// A memory field of /proc/<pid>/status ("VmRSS", "VmHWM"), in MiB.
double process_memory_mb(const QString& pid, const char* field);
