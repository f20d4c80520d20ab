// The few things the socket calls and the log ask of the system, one function each,
// implemented in posix/ and win32/. Everything above them (deadlines, loops, fault points,
// rotation, the error texts) is written once in sockets.cpp and log.cpp. Sockets are the
// library's ints; every function that fails returns the system's own code (never 0), and one
// that would have to wait returns kAgain. Private to the library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

namespace mirlan::os {

// The call would have to wait: nothing failed, the caller waits for the socket and tries again.
inline constexpr int kAgain = -1;

// The system's numbers for the failures the library itself names: the fault points' defaults.
// Each system's values stand in one table, MIRLAN_NAMED_CODES of system_errors.h.
struct Codes {
    int connectionReset;     // the peer reset the connection (read, write)
    int addressInUse;        // the port is taken (listen)
    int tooManySockets;      // no socket left for a new connection (accept)
    int networkUnreachable;  // no route to the peer (connect)
    int closeFailed;         // the system could not end the socket (close)
    int networkDown;         // the network stack went away (cleanup)
    int noMemory;            // no room for the interface list (local IP)
    int portHeld;            // bind: the port is held for another socket or reserved (0: never)
    int logDenied;           // the log file may not be opened (log init)
    int logDiskFull;         // no room for the entry (log write)
    int logNoMemory;         // no memory for the entry (log write)
};
extern const Codes kCodes;

// True where Recv may take more than a frame's header at once without cost: the frame reads then
// ask for up to their buffer and keep what lies beyond the frame. False: exactly what is needed.
extern const bool kReadsAhead;

// Makes the system's socket layer ready, once per process and never undone: 0, or the code of
// the failed start, which every call then reports.
int Start();

// Where a failed Connect stopped: the system call and, for some, a word on it.
struct Step {
    const char* call = "socket";
    const char* detail = nullptr;
};

// The listening socket, one system call each; sockets.cpp runs them in order, names the failed
// step after its call and closes the socket on failure.
//
// A new IPv4 TCP socket to listen on, not inherited by child processes: 0 with *socket, or the
// code.
int OpenListener(int* socket);
// The socket option that makes the port as much this program's alone as the system allows and
// free again at once after a restart: 0, or the code with *option naming the option where the
// error text should.
int ClaimPort(int socket, const char** option);
// Binds to every address at `port` (0: one the system picks): 0 or the code.
int BindAnyAddress(int socket, int port);
// Listens with the system's longest backlog: 0 or the code.
int StartListening(int socket);
// The port the socket is bound to: 0 with *port, or the code.
int BoundPort(int socket, int* port);
// Makes sure no accept on the socket can wait without end (a setsockopt where the accept
// blocks): 0 or the code.
int BoundListener(int socket);

// Bounds the wait of the next Accept on `listenSocket` by `wait`: 0 or the code.
int BoundAccept(int listenSocket, std::chrono::steady_clock::duration wait);

// Takes a waiting connection: 0 with a non-blocking, not inherited *socket, *ipv4 telling
// whether the peer is IPv4 and then its address in host order; kAgain when none is there (or
// it went away again), or the code.
int Accept(int listenSocket, int* socket, bool* ipv4, uint32_t* peer);

// Starts a connection to `address` (host order) : `port` on a new non-blocking socket, not
// inherited: 0 when it is made, kAgain with *socket when it goes on being made, or the code
// with *step saying where it failed (the socket is closed then).
int Connect(uint32_t address, int port, int* socket, Step* step);

// Waits at most `ms` milliseconds for a connection that goes on being made: 0 with *done when
// it is made, 0 without *done when it is not yet, or the code of its failure.
int ConnectDone(int socket, int ms, bool* done);

// One network interface address as the system lists it.
struct Interface {
    bool ipv4 = false;
    bool up = false;
    bool loopback = false;
    uint32_t address = 0;  // host order; IPv4 only
};
// The host's interface addresses in the system's order: 0 with *list, or the code.
int ListInterfaces(std::vector<Interface>* list);

// Receives up to `len` bytes without waiting: 0 with *got > 0, 0 with *got == 0 for the peer's
// end, kAgain, or the code. Interrupted calls are repeated.
int Recv(int socket, char* buf, int len, int* got);

// As Recv, and never waits even on a socket made blocking elsewhere.
int RecvNow(int socket, char* buf, int len, int* got);

// Sends up to `len` bytes without waiting: 0 with *sent > 0, kAgain, or the code. A peer that
// has gone gives a code, never a signal.
int Send(int socket, const char* buf, int len, int* sent);

// Waits at most `ms` milliseconds for `socket` to be readable (or writable): 0 with *ready
// telling whether it is, or the code. An interrupted wait is 0 with *ready false.
int Poll(int socket, bool writable, int ms, bool* ready);

// Ends our side of the connection: 0 or the code (a socket that is not connected).
int ShutdownSend(int socket);

// Frees the socket: 0 or the code. The socket is gone either way.
int Close(int socket);

// ---------------------------------------------------------------------------------------------
// The service log

// The log file: the descriptor here, the system handle there.
using File = std::intptr_t;
inline constexpr File kNoFile = -1;

// The one lock of the log's calls; usable from the first call to the exit handlers' last.
void LockLog();
void UnlockLog();

// Opens `path` for appending, creating it: every write lands at its end, the file is not
// inherited by child processes, and others may read, rename and delete it while it is open.
// 0 with *file, or the code with *file kNoFile.
int OpenLog(const char* path, File* file);
void CloseLog(File file);

// The size of the open log: 0 with *size and *gone (the file was deleted, or `path` now names
// another file or none), or the code.
int LogSize(File file, const char* path, long long* size, bool* gone);

// Appends up to `len` bytes at the end of the log: 0 with *written > 0, or the code.
// Interrupted calls are repeated.
int AppendLog(File file, const char* data, std::size_t len, std::size_t* written);

// Cuts the log back to `size` bytes; a failure leaves nothing more to be done.
void TruncateLog(File file, long long size);

// Renames `from` to `to`, replacing a file `to`: 0 or the code.
int Rename(const char* from, const char* to);

// The whole seconds by which the local time `local`, read when the system clock said `at`,
// stands ahead of the system's own local time (a test's clock offset; 0 without one).
long long ClockOffset(const std::tm& local, std::time_t at);

// The system's local time of `at`, safe to call from any thread.
void LocalTime(std::time_t at, std::tm* local);

// The system's id of the calling thread, as its tools show it.
long long ThreadId();

}  // namespace mirlan::os
