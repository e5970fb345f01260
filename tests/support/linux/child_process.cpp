/*
 * Has the kernel send SIGTERM to the child when its parent dies.
 */
#include "child_process.h"

#include <csignal>
#include <sys/prctl.h>

ChildProcess::ChildProcess() = default;

void ChildProcess::setupChildProcess() {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
}
