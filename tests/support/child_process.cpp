/*
 * Has Linux send the child SIGTERM when the thread that started it ends; this is set between fork
 * and exec.
 */
#include "child_process.h"

#include <csignal>
#include <sys/prctl.h>

void ChildProcess::setupChildProcess() {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
}
