// What varnekctl does differently on each platform, behind one set of calls: platform_posix.cpp
// (the named objects in a runtime folder) and platform_win32.cpp (the system's namespaces, a
// console that translates line ends). The commands themselves are portable.
#pragma once

#include <ctime>
#include <string>

namespace varnekctl {

// The help text of varnekctl up to its exit codes, which are the same everywhere
// (varnekctl.cpp); the options and the places looked at differ.
const char* UsageText();

// Whether a refused open of an object is worth saying: on Windows an object of another account
// exists and refuses; on Linux an object file of another user is not taken for one at all.
bool TellAccessDenied();

// --runtime-dir DIR: names the folder of the named objects; false where there is none to name.
bool UseRuntimeDir(const char* dir);

// Standard output from here on ends its lines in a line feed alone (the exposition format's).
void LineFeedsOnly();

// The first line of status: where the gateway's objects were looked for (`prefix` is the
// namespace the mutex was found under, `found` whether it was).
std::string WhereLine(const char* prefix, bool found);

// Where an object that was not found has been looked for.
std::string LookedWhere(const char* name);

// The device that reads as empty ("/dev/null", "NUL").
const char* NullDevice();

// The calendar fields of `t` in UTC.
std::tm UtcFields(std::time_t t);

}  // namespace varnekctl
