// The socket-and-log library: IPv4 TCP sockets as plain ints, and the service log.
//
// Each call is written once, in sockets.cpp and log.cpp, above the primitives of os.h, which
// extern/mirlan/posix/ and win32/ implement. docs/mirlan.md gives each call's synopsis,
// results, errors and time-out rules.
//
// Conventions
//   - Every socket call returns 0 for success, else a nonzero error number; CLogInit is the
//     exception (nonzero for success).
//   - After a failed call, CSocketGetError tells the calling thread's last error: it returns
//     nonzero for a real error and 0 when the call only timed out. Each thread has its own
//     last error.
//   - Time-outs are in seconds and bound the whole call, as a deadline: a peer that dribbles a
//     byte at a time cannot stretch a read past it.
//   - Every call may be made from two threads at once on different sockets.
//
// The service log: one entry per line, nine fields separated by one tab each:
//   2026-12-12 13:05:01.123  4711  1  varnek  HandleSession()  -3  104  text1  text2
//   local date and time to the ms, thread id, level, module, function, rc, code, text1, text2.
// In the texts every control character is escaped as "\xNN" (a tab "\x09", a line feed
// "\x0A"), so an entry never spans two lines and the fields always split; a backslash stays as
// written (a path reads "D:\COMM\MIRLAN.INI"), except before an "x", where it is "\x5C".
#pragma once

// Library-specific error numbers, above every errno value so that they never collide.
inline constexpr int kMirlanErrorBase = 20000;
inline constexpr int kMirlanTimeout = kMirlanErrorBase + 1;        // the time-out ran out
inline constexpr int kMirlanPeerClosed = kMirlanErrorBase + 2;     // closed before the frame ended
inline constexpr int kMirlanFrameTooLarge = kMirlanErrorBase + 3;  // declared length > buffer
inline constexpr int kMirlanBadLength = kMirlanErrorBase + 4;      // length field not decimal
inline constexpr int kMirlanBadArgument = kMirlanErrorBase + 5;    // bad socket, size, address...
inline constexpr int kMirlanNotInitialised = kMirlanErrorBase + 6;
// CLogWrite: the peer's share of the log in this interval is spent; the entry is counted, not
// written.
inline constexpr int kMirlanLogLeftOut = kMirlanErrorBase + 7;

// Opens the listening socket on `port` (all local IPv4 addresses). On success stores it in
// *listenSocket and the port actually bound in *portField (which may point at the same int as
// `port` came from). Reuses the address at once after a restart.
int CSocketServerInit(int* listenSocket, int port, int* portField);

// Waits up to `timeout` s for a connection. On success stores its socket in *clientSocket and
// the peer's dotted-quad text in clientIP (16 bytes). A timeout returns kMirlanTimeout and
// leaves CSocketGetError at 0.
int CSocketServerOpen(int listenSocket, int* clientSocket, char* clientIP, int timeout);

// Connects to ip:port within `timeout` s. `ip` is a dotted quad; leading zeros are decimal.
int CSocketClientOpen(int* socket, const char* ip, int port, int timeout);

// Sends all `len` bytes; *out receives the count sent.
int CSocketWrite(int socket, const char* buf, int len, int* out);

// Reads one frame: `headerLen` bytes whose last byte is the binary count of data bytes that
// follow, then the data; header and data from the start of buf. Never stores beyond `size`:
// a frame that declares more than fits fails with kMirlanFrameTooLarge (the header is stored).
int CSocketReadOfLen(int socket, char* buf, int size, int headerLen, int timeout);

// Reads one record: `headerLen` bytes whose last `lenWidth` characters are the decimal count of
// data bytes that follow, then the data. Never stores beyond `size`.
int CSocketReadVarLen(int socket, char* buf, int size, int headerLen, int lenWidth, int timeout);

int CSocketClose(int socket);

// Shuts the library down; calls afterwards fail with kMirlanNotInitialised until the next
// CSocketServerInit.
int CSocketCleanup();

// This host's IPv4 text (16 bytes with terminator).
int CGetLocalIPString(char* buf, int size);

// The calling thread's last error: code and text (cut to size-1 characters, terminated).
// Returns the code: nonzero for a real error, 0 when the last call only timed out or succeeded.
int CSocketGetError(int* code, char* text, int size);

// Opens the service log (path through kernel::MapPath). Entries whose level is above errLevel
// are not written; maxLogSize (KB) bounds the file, which is rotated before it would pass it.
// Returns nonzero on success.
int CLogInit(const char* logFile, int errLevel, int maxLogSize);

// Writes one entry as one whole line; it is in the file when the call returns. Safe from any
// thread. A failing write never stops the caller. An entry of a peer whose share of the log is
// spent is counted instead (kMirlanLogLeftOut; docs/mirlan.md).
int CLogWrite(const char* module, const char* function, int level, int rc, int code,
              const char* text1, const char* text2);

// ---------------------------------------------------------------------------------------------
// Additions of this backend (not called by the service itself).

// Closes the service log; CLogWrite writes nothing until the next CLogInit. Returns 0.
int CLogClose();

// CLogWrite for an entry that is the only copy of data (a journal's line whose file failed):
// it never counts against its peer's share of the log and is never left out for it. Repeats
// are collapsed as ever.
int CLogWriteKept(const char* module, const char* function, int level, int rc, int code,
                  const char* text1, const char* text2);

// CLogWrite for the entry that heads the log (the service's start notice): written now, outside
// every share, and written again as it stands at the top of every new file the log begins (a
// rotation, a file renamed or deleted under it), so that every generation tells which run
// wrote it. Until the next CLogInit.
int CLogWriteHeader(const char* module, const char* function, int level, int rc, int code,
                    const char* text1, const char* text2);

// The peer of the connection the calling thread serves is one the caller knows (a listed
// terminal): until that connection is closed, its entries draw on the known peers' share of
// the log, which no other peer can spend (docs/mirlan.md). No system call.
void CLogPeerKnown();

// CSocketWrite has no time-out argument; it is bounded by this process-wide limit instead
// (default kMirlanDefaultWriteTimeout s; values below 1 mean 1). Returns the previous value.
inline constexpr int kMirlanDefaultWriteTimeout = 10;
int CSocketSetWriteTimeout(int seconds);

// 1 when CSocketClientOpen takes `ip` as an address (a dotted quad, leading zeros decimal),
// else 0; for a caller that checks a setting before it connects.
int CIsIPString(const char* ip);
