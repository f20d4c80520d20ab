// The terminal file line by line, as LoadTerminalTable takes it at start-up, for the tools
// that show an administrator what the gateway will load. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "terminals/registry.h"

// One line of the terminal file.
struct TerminalFileLine {
    int number = 0;           // line of the file, from 1
    std::string text;         // what the registry reads of it: at most 256 characters, line feed
                              // included when it falls among them
    bool longLine = false;    // longer than that: the rest is skipped, not read as a line
    bool loaded = false;      // takes a place in the table (one of the first 51 lines)
    TerminalEntry entry{};    // what the registry stores for a loaded line
    bool flagColumn = false;  // column 53 holds a flag character; else the flag is '1'
};

// Splits the contents of a terminal file into its lines, read as LoadTerminalTable reads them:
// chunks of at most 256 characters up to and including a line feed, the rest of a longer line
// skipped, every line an entry (an empty one and a last one without line feed too) until the
// table's 51 places are taken.
std::vector<TerminalFileLine> SplitTerminalFile(std::string_view contents);

// True when the 15 characters of `ip` up to its terminator are a normalised address, four
// numbers 000-255 of three digits each, as NormalizeIPString writes it. An entry in any other
// form takes its place in the table but lists no terminal.
bool IsNormalizedIP(const char* ip);
