// What the gateway checks of its settings before it serves, written once so that
// `varnekctl check` refuses exactly what the gateway refuses: the rules that fill a setting the
// file leaves unusable, and the settings it cannot run with (a port out of range, a booking
// address that does not parse, a file in a folder that does not exist). Also the look at a
// parameter file's line ends that both name when a `//` comment has run on over lines.
//
// Thread contract: none of its own; called on the main thread at start, and by the tool.
#pragma once

#include <string>
#include <vector>

#include "config/keyini.h"
#include "config/settings.h"

// The log's bound in KB when MAXLOGSIZE is missing or refused (the parameter's listed default):
// without it the log would grow without bound.
inline constexpr int kDefaultMaxLogSize = 2000;

// Fills the settings that a rule fills when the file leaves them unusable; today MAXLOGSIZE
// (kDefaultMaxLogSize when below 1). Returns the keys it filled, for the start's entry and
// for the tool's listing.
std::vector<const char*> ApplySettingRules(VarnekConfig* config);

// The gateway's entry (level 1) for a setting a rule filled, e.g. for MAXLOGSIZE
// "Fehler: MAXLOGSIZE fehlt oder ungueltig (1 bis 10000)! Es gilt: 2000 KB".
std::string RuleLogText(const char* key, const VarnekConfig& config);

// What a rule made of `key`, in the administrator's words ("missing or refused: the default
// 2000 KB"); empty when no rule applies to it.
std::string RuleText(const char* key);

// Why the gateway does not start with these settings.
enum class StartRefusal {
    kSetting,  // a setting it cannot run with: exit status 3, logged
    kLog,      // the log cannot be opened: exit status 4, nothing logged
};

struct StartupProblem {
    const char* key;  // the setting
    int line;         // its line in the file (KeyIniFoundOnLine); 0 when it is missing
    StartRefusal refusal;
    std::string logText;  // the gateway's log entry (text1), in the gateway's words
    std::string text;     // the same for the administrator (varnekctl check)
};

// The start-up checks of the settings that KeyIniProcess read into `table` and CopySettings
// copied into `config` (`copied`: its result), in the order the gateway meets them:
//   - LOGDATEI names a file whose folder exists (and is no folder itself);
//   - BCHGIP fits its field and is a dotted quad the socket library connects to;
//   - SRVPORT is 1..30000;
//   - MSGINDAT, MSGOUTDAT and TERMDAT name files whose folders exist.
// What follows them at start (the terminal file's read, the listener, the named objects) is the
// gateway's own step, each with its exit status.
// Paths are mapped as the gateway maps them (kernel::MapPath). Looks, never creates or writes.
std::vector<StartupProblem> StartupProblems(const ParamDescriptor* table,
                                            const VarnekConfig& config, bool copied);

// A `//` comment ends only at CR LF, so in a file with LF line ends without CR it runs on over
// the lines after it, up to the next CR LF or the file's end, and what stands there is not read.
struct SwallowedKey {
    const char* key;  // a key of the table (its paramToken), written as "KEY =" ...
    int line;         // ... at the start of this line
    int commentLine;  // the line on which the comment that runs over it begins
};

struct LineEndLook {
    bool lfWithoutCr = false;    // the file holds a LF that no CR precedes
    bool commentRunsOn = false;  // a `//` comment ran over such a LF
    std::vector<SwallowedKey> swallowed;
};

// Looks at the bytes of the parameter file `path` (through kernel::MapPath) with the reader's
// rules for words and comments: whether it has LF line ends without CR, and which keys of
// `table` a `//` comment ran over. Nothing found when the file cannot be read.
LineEndLook LookAtLineEnds(const char* path, const ParamDescriptor* table, int count);

// What LF line ends without CR mean to the reader and the way out, in the administrator's
// words: "... write the file with CR LF line ends: sed -i 's/$/\r/' FILE (or unix2dos FILE)",
// naming `path`.
std::string LineEndAdvice(const char* path);
