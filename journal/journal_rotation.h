// The journals' weekly turnover: at the first line of a new week (Monday 00:00 local time, by
// the service clock) the journal is renamed to "<journal>.1", the older generations shift up
// to "<journal>.12", and the line starts a new file under the journal's own name. The same on
// every platform, so that no outside scheduler is needed. Why the gateway does it itself:
// docs/journal.md, Decisions.
//
// Thread contract: main thread only, like MldLog.
#pragma once

#include <string>

namespace journal {

// Generations kept beside a journal: "<journal>.1" (last week) to "<journal>.12".
inline constexpr int kJournalGenerations = 12;

// Makes the journal at `path` (as MldLog is given it) turn over weekly. The terminal file is
// written by MldLog too and is never turned over, so only the paths named here are.
void RotateWeekly(const char* path);

// Forgets every path RotateWeekly was given (a new start of the service, and tests).
void ForgetRotations();

// Called by MldLog with the stamp of the line about to be appended ("yymmdd"): turns the
// journal over when that line opens a new week. Costs no system call unless it turns over, and
// once per journal and run, at its first line, a read of the file's first line (which week the
// file began in). A rename that fails leaves the journal as it is and is logged; the line goes
// into it all the same, and the next attempt comes a minute later.
void RotateIfDue(const char* path, const char* date, const char* time);

// The week of a date, counted in whole weeks from Monday 1969-12-29: two dates share a number
// exactly when they lie in the same Monday-to-Sunday week. Pure.
long long WeekNumber(int year, int month, int day);

// The week of a journal stamp "yymmdd" (20yy); -1 when the text is no such date.
long long WeekOfStamp(const char* date);

}  // namespace journal
