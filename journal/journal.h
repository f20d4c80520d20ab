// The message journal: appends one fixed-column text line (journal/journal_line.h) per received
// or sent terminal message, under a floor of free space, turning the journals over weekly.
#pragma once

#include "journal/journal_line.h"

// Whether a line keeps the floor of free space on its volume (docs/journal.md): a listed
// terminal's journal line keeps the floor, an unlisted sender's line a floor twice as high, so
// that a flood from unlisted addresses stops first and the room between stays for the listed
// terminals; a terminal file's line, at most one per registered terminal, is always written.
enum class SpaceRule { kKeepFloor, kKeepUnlistedFloor, kAlways };

namespace journal {
// The floor of free space on a volume of `volumeBytes`: 15 % of it, at most 4 GiB. Pure.
unsigned long long FloorFor(unsigned long long volumeBytes);
}  // namespace journal

// Appends `record` to a journal as one line: stamps it with the local date and time and
// appends its line to the file at `path` (through kernel::MapPath), opened for this one line.
// Returns 1 when the line was appended and the file closed, 0 after any failure (logged under
// "MldLog()") and for a line that the floor of free space kept out (counted as lost; an unlisted
// sender's line also as held back). Main thread only.
int MldLog(const char* path, MessageRecord* record, SpaceRule rule = SpaceRule::kKeepFloor);
