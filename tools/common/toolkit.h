// Shared pieces of the tools: the peer tools (bdeterm, bookingsim) take the sockets and all the
// rest, varnekctl the number parsing, the escaping and the stop signals of --follow, the tests
// the socket calls of toolkit_os.h. These helpers keep every wait bounded and every socket
// owned; the tools reach sockets, stop signals and new files only through them. The sockets are written once (toolkit_sockets.cpp) over the few calls of toolkit_os.h,
// implemented for POSIX (toolkit_posix.cpp) and Windows (toolkit_win32.cpp).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <chrono>
#include <csignal>
#include <string>
#include <string_view>

namespace toolkit {

// Exit codes of the peer tools: done, a wrong command line, the work itself failed.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 1;
inline constexpr int kExitFailed = 2;

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Command-line values

// "10.1.2.3" or "010.001.002.003": four decimal numbers 0..255 (leading zeros are decimal).
bool ParseIPv4(std::string_view text, in_addr* address);
// "IP:PORT" with a port 1..65535 (0 allowed when `allowZero`).
bool ParseEndpoint(std::string_view text, sockaddr_in* endpoint, bool allowZero = false);
// A whole decimal number, or hexadecimal with "0x", within [min, max].
bool ParseNumber(std::string_view text, long min, long max, long* value);
// Seconds, fractions allowed, within (0, max].
bool ParseSeconds(std::string_view text, double max, std::chrono::milliseconds* value);
// "48454C4C4F" (upper or lower case, even length) into bytes.
bool ParseHex(std::string_view text, std::string* bytes);

// "a.b.c.d:port"
std::string FormatEndpoint(const sockaddr_in& endpoint);

// Printable ASCII stays as it is; every other byte and the backslash become "\xNN", so that the
// result is one line and can be turned back into the bytes.
std::string Escape(std::string_view bytes);

// ---------------------------------------------------------------------------------------------
// Stop signals

// SIGTERM and SIGINT set the stop flag (and interrupt blocking calls); SIGPIPE is ignored.
// Windows: Ctrl-C, Ctrl-Break and the closing of the console set it.
void InstallStopHandlers();
bool StopRequested();

// Sleeps up to `duration`, in short slices; false when a stop was requested meanwhile.
bool SleepUnlessStopped(std::chrono::milliseconds duration);

// ---------------------------------------------------------------------------------------------
// Sockets

// Owns a socket (an int on both platforms: a Winsock SOCKET fits one).
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void Reset();

  private:
    int fd_ = -1;
};

enum class Io { kOk, kClosed, kTimeout, kStopped, kError };

const char* IoText(Io io);

// A listening TCP socket bound to exactly `endpoint` (so that servers on 127.0.0.1 and
// 127.0.0.2 can share a port). *error gets the reason on failure.
Fd Listen(const sockaddr_in& endpoint, std::string* error);

// Waits for one connection until `deadline` (Clock::time_point::max() for no limit) or a stop.
Io Accept(int listenFd, Clock::time_point deadline, Fd* client, sockaddr_in* peer);

// Connects from `source` (port 0 for any; null: any address) to `target` before `deadline`.
Io Connect(const sockaddr_in* source, const sockaddr_in& target, Clock::time_point deadline,
           Fd* sock, std::string* error);

// Reads exactly `size` bytes. *got receives the count read (also when it fails).
Io ReadExact(int fd, char* buffer, size_t size, Clock::time_point deadline, size_t* got);

// Reads up to and without the line feed, at most `maxLength` bytes before it (kError beyond).
// Reads byte by byte so that nothing after the line feed is taken from the socket.
Io ReadLine(int fd, size_t maxLength, Clock::time_point deadline, std::string* line);

// Writes all bytes (MSG_NOSIGNAL: a closed peer gives kClosed, no SIGPIPE).
Io WriteAll(int fd, std::string_view bytes, Clock::time_point deadline);

// Waits until the peer closes its end (reading and dropping what it still sends).
Io WaitForClose(int fd, Clock::time_point deadline);

// Appends `line` and a line feed to the file `path` and closes it again, so that a reader sees
// every line whole at once. False on failure.
bool AppendLine(const std::string& path, std::string_view line);

// Creates the file `path` with `bytes` in it; an existing file is left alone (kExists).
enum class NewFile { kWritten, kExists, kFailed };
NewFile WriteNewFile(const std::string& path, std::string_view bytes);

}  // namespace toolkit
