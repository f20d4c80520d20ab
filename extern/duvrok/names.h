// Checks on what the terminal library is handed: file names that may come straight from a
// terminal's frame, the terminal's IP text, the words passed on to the terminal. Pure functions:
// none of them touches the file system or the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace duvrok_detail {

// Longest name accepted: the longest file name the host's file systems take.
inline constexpr size_t kMaxNameLength = 255;

// Drops trailing blanks from `raw` and checks that what is left is one plain file name: not
// empty, at most kMaxNameLength bytes, no '/' or '\\', no "..", not ".", no blank and no
// control character. True and the name in *clean when it passes; false otherwise. Never reads
// more than kMaxNameLength + 1 bytes of `raw` plus its trailing blanks' worth (at most 1024).
bool CleanFileName(const char* raw, std::string* clean);

// True when Windows would not read `name` (one plain name, already through CleanFileName) as a
// file of that name in a folder: a device ("CON", "nul.txt", "COM1", "LPT\xB9"...), a stream
// ("FEHL:x"), a pattern or a character Windows does not take in names, or a name whose
// trailing dot Windows drops ("FEHL." opens "FEHL"). The names are the bytes a terminal sent,
// handed to the ANSI calls: the superscript digits one to three that Windows also takes as
// device numbers are the bytes 0xB9, 0xB2 and 0xB3 (Windows-1252 and the other Windows code
// pages that have them). Pure, so that every host's tests hold it.
bool NotAWindowsFileName(const std::string& name);

// Reads "010.001.020.255" or "10.1.20.255": four decimal numbers 0..255 of one to three digits
// separated by dots, nothing else. Leading zeros never mean octal. At most 16 bytes are read.
// The address in host byte order.
bool ParseTerminalIP(const char* text, uint32_t* address);

// A word passed on to the terminal (the clock's mode and flag): trailing blanks dropped, then
// 1 to 32 printable characters without blanks.
bool CleanWord(const char* raw, std::string* clean);

}  // namespace duvrok_detail
