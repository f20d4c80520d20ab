// The operating system below the terminal library: the few calls in which POSIX and Win32
// differ, implemented once in posix/os_posix.cpp and once in win32/os_win32.cpp. Everything
// around them (deadlines, stop checks, the answer line, the size bound) is portable and lives
// in channel.cpp and files.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "extern/duvrok/poll_bits.h"

namespace duvrok_os {

// A socket or file of the system (a descriptor, a SOCKET, a HANDLE); kNone is none.
using Native = intptr_t;
inline constexpr Native kNone = -1;

// Fills the IPv4 socket address of address:port (host byte order) into either system's
// sockaddr_in, whose port and address are in network byte order on both.
template <class SockaddrIn>
void SetPeer(SockaddrIn* peer, int family, uint32_t address, int port) {
    peer->sin_family = static_cast<decltype(peer->sin_family)>(family);
    auto* p = reinterpret_cast<unsigned char*>(&peer->sin_port);
    p[0] = static_cast<unsigned char>(port >> 8);
    p[1] = static_cast<unsigned char>(port);
    auto* a = reinterpret_cast<unsigned char*>(&peer->sin_addr);
    for (int i = 0; i < 4; ++i)
        a[i] = static_cast<unsigned char>(address >> (24 - 8 * i));
}

// What a transfer or a wait gives besides a count of bytes: kAgain when nothing went through
// this time but the call may be repeated (interrupted, would block), kError when the socket
// or file is of no more use.
inline constexpr long kAgain = -1;
inline constexpr long kError = -2;

// A non-blocking TCP socket for IPv4, not inherited by child processes; kNone on failure.
Native OpenSocket();
// Starts a connect to address:port (host byte order): 1 connected, 0 under way, kError.
long StartConnect(Native s, uint32_t address, int port);
// Waits at most `ms` for a connect under way: 1 connected, 0 still under way, kError refused
// or failed.
long WaitConnected(Native s, int ms);
// Waits at most `ms` for one of `want` (kReadable, kWritable): the bits that came (kFailed
// among them), 0 when none came in time, kAgain when interrupted, kError when the wait failed.
long Wait(Native s, unsigned want, int ms);
// Sends or receives what the socket takes or has now, without blocking and without a signal:
// the count of bytes (0 from Receive: the peer closed), kAgain or kError.
long Send(Native s, const char* bytes, size_t size);
long Receive(Native s, char* bytes, size_t size);
void CloseSocket(Native s);

// The download folder when VARNEK_DOWNLOAD_DIR is not set.
extern const char* const kDefaultDownloadDir;
// Opens the file `name` (one plain name) in the folder `dir` for reading, only when it is a
// regular file that sits in the folder itself, never through a link and never blocking:
// kDuvrokOk with *file and *size, kDuvrokNotFound, or kDuvrokReadError.
int OpenFileInFolder(const std::string& dir, const std::string& name, Native* file,
                     long long* size);
// Reads up to `size` bytes: the count (0 at the end), kAgain or kError.
long ReadFromFile(Native file, char* bytes, size_t size);
void CloseFile(Native file);

}  // namespace duvrok_os
