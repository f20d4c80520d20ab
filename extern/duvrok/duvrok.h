// The terminal library: sets a terminal's clock and downloads files to it, over TCP.
//
// Declarations only; the calls are in duvrok.cpp, the backends in extern/duvrok/posix/ and
// win32/. The protocol, the environment and the result codes are described in docs/duvrok.md.
//
// Both calls are synchronous, bounded by a time-out, and safe when two threads call them at
// once. A call made on a thread that kernel::TerminateThread has asked to stop returns at once
// with kDuvrokStopped.
#pragma once

// Results: below 1 is success. 1 or more is a failure.
inline constexpr int kDuvrokOk = 0;
inline constexpr int kDuvrokNotFound = 10;     // the file is not in the download folder
inline constexpr int kDuvrokBadName = 11;      // file name refused (separator, "..", control...)
inline constexpr int kDuvrokBadAddress = 12;   // the terminal's IP text is not an IPv4 address
inline constexpr int kDuvrokUnreachable = 13;  // connect refused or failed
inline constexpr int kDuvrokTimeout = 14;      // the terminal did not answer in time
inline constexpr int kDuvrokRefused = 15;      // the terminal answered with an error
inline constexpr int kDuvrokBroken = 16;       // the transfer broke off or the answer was garbled
inline constexpr int kDuvrokReadError = 17;    // the file could not be read
inline constexpr int kDuvrokStopped = 18;      // the calling thread was asked to stop
inline constexpr int kDuvrokBadArgument = 19;  // mode or flag is not one printable word

// Sets the terminal's clock at `ip` (normalised "%.3u.%.3u.%.3u.%.3u" or plain dotted quad) to
// this host's local time. `mode` and `flag` are passed on to the terminal ("*SYSVAL     ", "1").
int DuvrokSetClock(const char* ip, const char* mode, const char* flag);

// Downloads the file `srcName` from the download folder to the terminal at `ip`, where it is
// stored under `dstName`. Names may carry trailing blanks, which are dropped. `flag` is passed on.
int DuvrokDownload(const char* ip, const char* srcName, const char* dstName, int flag);
