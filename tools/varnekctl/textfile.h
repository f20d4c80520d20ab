// What the two writers of varnek.prom (textfile_posix.cpp, textfile_win32.cpp) share with each
// other (textfile.cpp): the file's name, the exit codes of --textfile, the temporary names.
#pragma once

#include <string>

#include "tools/varnekctl/commands.h"

namespace varnekctl {

inline constexpr const char* kTextfileName = "varnek.prom";

// Random temporary names: a name taken already (planted by whoever may write the folder) is
// skipped; this many in a row means the folder is being flooded, and the write gives up.
inline constexpr int kNameTries = 64;

// The exit codes of --textfile: status's own 0 (running) and 3 (not running) both mean that the
// file was written, varnek_up tells which; 4 (the gateway could not be looked at) removes it.
inline constexpr int kExitWritten = 0;
inline constexpr int kExitNotWritten = 1;
inline constexpr int kStatusNotRunning = 3;

// Whether status's exit code `rc` comes with figures to write.
inline bool StatusHasFigures(int rc) {
    return rc == kExitOk || rc == kStatusNotRunning;
}

// "varnekctl: DIR/varnek.prom: <what>: <strerror(err)>" on stderr; returns kExitNotWritten.
int TextfileFailed(const TextfileTarget& target, const std::string& what, int err);

// "varnek.prom." and 12 random hexadecimal digits.
std::string TemporaryName();

}  // namespace varnekctl
