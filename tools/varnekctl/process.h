// What the system knows of a running process, for the standard process series that every
// exporter gives: read from the system by the process's id, not from the process itself.
#pragma once

#include <cstdint>

namespace varnekctl {

struct ProcessFigures {
    bool startKnown = false;
    double startTime = 0;  // seconds since 1970 (UTC)
    bool cpuKnown = false;
    double cpuSeconds = 0;  // user and system time together
    bool residentKnown = false;
    uint64_t residentBytes = 0;
    bool openKnown = false;
    uint64_t open = 0;  // open file descriptors (Linux) or handles (Windows)
};

// The standard series of the process's open descriptors or handles, as the exporters' client
// libraries name it on this platform.
struct SeriesName {
    const char* name;
    const char* help;
};
extern const SeriesName kOpenSeries;

// Reads what the system tells another account of process `pid`; each figure it withholds (a
// process of another user hides its descriptors) stays unknown. False when the process cannot
// be looked at at all.
bool ReadProcessFigures(uint64_t pid, ProcessFigures* out);

}  // namespace varnekctl
