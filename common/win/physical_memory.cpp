/*
 * Asks Windows for the total physical memory in bytes; 0 means the query failed.
 */
#include "model_catalog.h"

#include <windows.h>

namespace models {

std::uint64_t physical_memory() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status))
        return 0;
    return status.ullTotalPhys;
}

} // namespace models
