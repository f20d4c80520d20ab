// The service log's line: nine tab-separated fields, texts escaped, one line feed at the end.
// Pure; log.cpp brings the clock reading, the thread id and the file.
#pragma once

#include <ctime>
#include <string>

namespace mirlan::detail {

// Appends `text` with every control character (below 0x20, and 0x7F) escaped as "\xNN"; a
// backslash stays as it is unless an "x" follows it, then it is "\x5C". So "\x" and two hex
// digits is the one escape, and a reader that undoes it gets the text back. Null appends
// nothing.
void AppendEscaped(std::string& out, const char* text);

// Appends "YYYY-MM-DD HH:MM:SS.mmm" of the local time `local` and its milliseconds `ms`.
void AppendStamp(std::string& out, const std::tm& local, int ms);

// The whole entry, stamped `local`.`ms`, of the thread `threadId`.
std::string FormatEntry(const std::tm& local, int ms, long long threadId, const char* module,
                        const char* function, int level, int rc, int code, const char* text1,
                        const char* text2);

}  // namespace mirlan::detail
