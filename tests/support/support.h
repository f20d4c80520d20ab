// Shared support for the tests: a temporary folder per test, files, free ports below 30000,
// the built binaries as child processes, and bounded waits. Tests use real resources only.
//
// The same calls serve the Linux build and the Windows build under Wine: support.cpp holds what
// both share, above the few system calls of support_os.h that support_posix.cpp and
// support_win32.cpp implement.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// A fresh folder under $TMPDIR (Windows: the user's temporary folder), removed with everything
// in it when the object goes away.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path()/name
    std::string File(std::string_view name) const;

  private:
    std::string path_;
};

std::string ReadFile(const std::string& path);  // empty when missing
bool FileExists(const std::string& path);
void WriteFile(const std::string& path, std::string_view content);
void MakeDirs(const std::string& path);
// The lines without their line feeds; on Windows also without the CR that the C runtime's text
// mode writes before each.
std::vector<std::string> ReadLines(const std::string& path);

// A TCP port in 20000..29999 that nothing listens on right now, and never one this process was
// handed before. Ports are picked at random per process so that parallel test processes rarely
// meet.
int PickFreePort();

// Full path of a built executable in the build's bin folder ("varnek" is varnek.exe on Windows).
std::string BinPath(std::string_view name);
// Full path of a file in the source tree.
std::string SourcePath(std::string_view relative);

// A meeting point for `count` threads: each waits in ArriveAndWait until all have arrived; once.
// Used instead of std::barrier, whose wait in libstdc++ 12 can miss its wake-up on a platform
// without futexes (mingw-w64) and then hangs for ever.
class Rendezvous {
  public:
    explicit Rendezvous(int count) : left_(count) {}
    void ArriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--left_ <= 0)
            allThere_.notify_all();
        else
            allThere_.wait(lock, [this] { return left_ <= 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable allThere_;
    int left_;
};

// Polls `condition` every 10 ms until it holds or `timeout` has passed.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Sets (or, with `value` null, removes) a variable of this process's environment.
void SetEnv(const char* name, const char* value);

// A child process running a real binary. Standard output and error go to files in the
// given folder (or the null device). The destructor ends a child that still runs: SIGTERM, then
// SIGKILL after a grace period (Windows: TerminateProcess at once).
class ChildProcess {
  public:
    // argv[0] is the executable path. `env` entries "NAME=value" are added to (or replace in)
    // this process's environment. `workDir` empty: the current folder.
    // On Windows the words become one command line: a word with a blank or tab is put in
    // quotes, and a word that holds a quote character is passed as it stands, so that a test
    // can hand a program exactly the raw text a user would type (the gateway takes its command
    // line raw).
    ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {},
                 std::string workDir = {}, std::string outputDir = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }
    bool Running();
    // POSIX: sends the signal. Windows has no signals to send to another process: any signal
    // ends the child at once with the exit code 128 + signo.
    void Signal(int signo);
    // Waits for the end; true when it ended in time. *exitCode gets the exit status, or
    // 128 + signal for a child ended by a signal.
    bool Wait(std::chrono::milliseconds timeout, int* exitCode = nullptr);
    // Ends it (SIGTERM, then SIGKILL) and reaps it.
    void Stop();
    std::string Stdout() const;
    std::string Stderr() const;

  private:
    int pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;           // the exit code, or 128 + the signal that ended it
    void* process_ = nullptr;  // Windows: the process handle
    std::string stdoutPath_, stderrPath_;
};

// Runs a binary to its end (bounded) and returns its exit code (-1 on time-out); its standard
// output goes to *out when given.
int RunToEnd(std::vector<std::string> argv, std::vector<std::string> env = {},
             std::string* out = nullptr,
             std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace testsupport

namespace testsupport {

// One entry of the service log, its texts unescaped.
struct LogEntry {
    std::string stamp;  // "YYYY-MM-DD HH:MM:SS.mmm"
    long thread = 0;
    int level = 0;
    std::string module, function;
    int rc = 0, code = 0;
    std::string text1, text2;
};

// Every entry of the log file at `path` (lines that do not parse are skipped).
std::vector<LogEntry> ReadLog(const std::string& path);

// The entries whose text1 equals `text1`.
std::vector<LogEntry> FindLog(const std::vector<LogEntry>& log, std::string_view text1);

}  // namespace testsupport

namespace testsupport {

// Loopback TCP for test clients. A socket is an int on both platforms (a Winsock SOCKET is an
// index into the process's handle table and fits one); -1 is no socket.
namespace net {
// Connects from `fromIp` (any port) to ip:port; -1 when it cannot.
int Connect(const std::string& fromIp, const std::string& ip, int port);
// A listening socket bound to ip:port; -1 when it cannot.
int Listen(const std::string& ip, int port);
bool SendAll(int fd, std::string_view bytes);
// Reads until the peer closes or `timeout` has passed; everything read.
std::string ReadUntilClose(int fd, std::chrono::milliseconds timeout);
void Close(int fd);
}  // namespace net

// A scripted peer on 127.0.0.1:port that takes one connection (within 10 s), runs `script` on
// its socket and closes it. Listens before the constructor returns; Join (or the destructor)
// waits for the script.
class ScriptedPeer {
  public:
    ScriptedPeer(int port, std::function<void(int fd)> script);
    ~ScriptedPeer() { Join(); }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    void Join();
    // The connected peer's address; valid after Join.
    const std::string& peerIp() const { return peerIp_; }

  private:
    int listenFd_ = -1;
    std::string peerIp_;
    std::thread thread_;
};

}  // namespace testsupport
