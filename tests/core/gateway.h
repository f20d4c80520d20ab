// The real gateway as a child process: a fresh folder per test with its parameter file, runtime
// folder (named objects), drive folder (D:\COMM\...), download folder and clock offset file;
// free ports below 30000; bounded waits on "StartVarnekEvent" and on log entries.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "extern/kernel/kernel.h"
#include "tests/support/support.h"

namespace gateway {

// A reply frame as the terminal sees it.
struct Reply {
    bool complete = false;  // a whole frame (header and declared data) came before the close
    std::string bytes;      // everything read
    unsigned char echo() const { return bytes.size() > 0 ? bytes[0] : 0; }
    unsigned char type() const { return bytes.size() > 1 ? bytes[1] : 0; }
    unsigned char length() const { return bytes.size() > 2 ? bytes[2] : 0; }
    std::string data() const { return bytes.size() > 3 ? bytes.substr(3) : ""; }
};

// Sends one frame from `fromIp` (a loopback address) to 127.0.0.1:port and reads the reply up
// to the gateway's close (bounded).
Reply SendFrame(int port, const std::string& fromIp, unsigned char type, const std::string& data,
                unsigned char echo = 7);

// Sends `bytes` from `fromIp` and ends the sending side at once, as a terminal whose frame was
// cut short; reads the reply up to the gateway's close (bounded).
Reply SendAndEnd(int port, const std::string& fromIp, const std::string& bytes);

// A terminal-file line as a log-on leaves it: IP in columns 0-14, the two data characters
// at 52 and 53 (the second is the download flag), and a line feed.
std::string TerminalLine(const std::string& ip, char flag, const std::string& moreData = "");

// A listening socket on 127.0.0.1:port held by the test (to make a port busy).
class Listener {
  public:
    explicit Listener(int port);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    bool ok() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// True when something accepts connections on ip:port.
bool Listening(int port, const std::string& ip = "127.0.0.1");

class GatewayTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Settings written by WriteParameterFile; every key of the gateway has a quick value.
    std::map<std::string, std::string> settings;
    // Extra "NAME=value" entries for the gateway's environment.
    std::vector<std::string> extraEnv;

    testsupport::TempDir dir;
    std::string runtimeDir, drivesDir, commDir, downloadDir, workDir, storeDir;
    std::string parameterFile, clockOffsetFile;
    long long clockBase = 0;  // seconds added to every offset the test sets
    int srvPort = 0, bookingPort = 0, terminalPort = 0;

    std::string WorkFile(const std::string& name) const { return workDir + "/" + name; }
    std::string LogPath() const { return WorkFile("VARNEK.LOG"); }
    // D:\COMM\TERMINAL.DAT as the gateway sees it.
    std::string TerminalDat() const { return commDir + "/TERMINAL.DAT"; }

    void WriteParameterFile(const std::string& path = {});
    std::vector<std::string> Environment() const;

    // Starts the gateway (`binary` in the build's bin folder) with `args` (default: the
    // parameter file), from workDir.
    testsupport::ChildProcess& Start(const std::string& binary = "varnek",
                                     std::vector<std::string> args = {"<ini>"});
    // Waits (bounded) until "StartVarnekEvent" is signalled.
    bool WaitStarted();
    // Resets "StopVarnekEvent" the way varnekctl does.
    void RequestStop();
    // Waits (bounded) for the gateway to end; its exit code.
    int WaitEnded(std::chrono::milliseconds bound = std::chrono::seconds(15));

    std::vector<testsupport::LogEntry> Log() const { return testsupport::ReadLog(LogPath()); }
    size_t CountLog(const std::string& text1) const;
    // Waits (bounded) until at least `n` entries with `text1` are in the log.
    bool WaitLog(const std::string& text1, size_t n = 1,
                 std::chrono::milliseconds bound = std::chrono::seconds(20));
    // Moves the gateway's clock by `seconds` from now on (from the pinned base, when pinned).
    void SetClockOffset(long long seconds);
    // Puts the gateway's clock at half past the current hour, as the base of every later
    // offset: a test that reckons with the changes of the hour it makes itself must not meet
    // the real one in its waits.
    void PinClockToMidHour();

    // Runs a tool of the build's bin folder with the gateway's environment; its exit code.
    int RunTool(const std::string& tool, std::vector<std::string> args, std::string* out = nullptr);
    // Starts `bdeterm serve` for the terminal `ip` on the terminal library's port.
    testsupport::ChildProcess& StartTerminal(const std::string& ip,
                                             std::vector<std::string> extra = {});

    std::unique_ptr<testsupport::ChildProcess> child;
    std::vector<std::unique_ptr<testsupport::ChildProcess>> helpers;
};

}  // namespace gateway
