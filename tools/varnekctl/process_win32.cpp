// The process figures on Windows, from a handle of the process with the rights to query it.
// clang-format off
#include <windows.h>
#include <psapi.h>  // after windows.h, whose types it uses
// clang-format on

#include "tools/varnekctl/process.h"

namespace varnekctl {
namespace {

uint64_t Ticks(const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// 100 ns ticks from 1601 to 1970.
constexpr uint64_t kEpochTicks = 116444736000000000ull;

}  // namespace

const SeriesName kOpenSeries = {"process_open_handles", "Number of open handles."};

bool ReadProcessFigures(uint64_t pid, ProcessFigures* out) {
    // The working set needs the right to read the process's memory as well; a process of
    // another account may grant only the query, and then gives its times and handles alone.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE,
                                 static_cast<DWORD>(pid));
    if (process == nullptr)
        process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr)
        return false;
    FILETIME created, ended, kernelTime, userTime;
    if (GetProcessTimes(process, &created, &ended, &kernelTime, &userTime)) {
        out->startTime = static_cast<double>(Ticks(created) - kEpochTicks) / 1e7;
        out->startKnown = Ticks(created) > kEpochTicks;
        out->cpuSeconds = static_cast<double>(Ticks(kernelTime) + Ticks(userTime)) / 1e7;
        out->cpuKnown = true;
    }
    PROCESS_MEMORY_COUNTERS memory{};
    if (K32GetProcessMemoryInfo(process, &memory, sizeof memory)) {
        out->residentBytes = memory.WorkingSetSize;
        out->residentKnown = true;
    }
    DWORD handles = 0;
    if (GetProcessHandleCount(process, &handles)) {
        out->open = handles;
        out->openKnown = true;
    }
    CloseHandle(process);
    return true;
}

}  // namespace varnekctl
