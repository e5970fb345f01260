#include "child_process.h"

#include <windows.h>

namespace {

// One job for all children of the test process. Its handle is never closed by the test: Windows closes
// it when the process ends, however it ends, and the job then ends every process still in it.
HANDLE children_job() {
    static const HANDLE job = [] {
        HANDLE created = CreateJobObjectW(nullptr, nullptr);
        if (created) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
        }
        return created;
    }();
    return job;
}

} // namespace

ChildProcess::ChildProcess() {
    connect(this, &QProcess::started, this, [this] {
        const HANDLE job = children_job();
        const HANDLE process =
            OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(processId()));
        if (!process)
            return;
        if (job)
            AssignProcessToJobObject(job, process);
        CloseHandle(process);
    });
}

// Only called on Unix.
void ChildProcess::setupChildProcess() {}
