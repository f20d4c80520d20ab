// The service's side of one terminal connection, set up the way the accept loop sets it up:
// a listening socket on loopback, the two records cleared and filled with the device type and
// the terminal's normalised IP, the settings pointing at journals and a log in a fresh folder.
// The terminal is a plain client socket of this process, bound to its own 127.0.0.x address.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/settings.h"
#include "tests/support/support.h"

namespace conntest {

// Loopback addresses of the test terminals and their normalised forms.
inline constexpr char kListedIp[] = "127.0.0.2";
inline constexpr char kListedNorm[] = "127.000.000.002";
inline constexpr char kUnlistedIp[] = "127.0.0.3";
inline constexpr char kUnlistedNorm[] = "127.000.000.003";

// echo, type, length (the data's size) and the data, as a terminal sends a frame.
std::string Frame(unsigned char echo, unsigned char type, const std::string& data);

// A terminal's client socket bound to `sourceIp`, connected to 127.0.0.1:port. -1 on failure.
int ConnectFrom(const char* sourceIp, int port);
// Sends all bytes (POSIX, bounded); false on failure.
bool SendAll(int fd, const std::string& bytes);
// Everything the peer sends until it closes, bounded by `timeoutMs`.
std::string ReceiveAll(int fd, int timeoutMs = 10000);

// A journal line without its date and time (columns 30 to 41), which differ from run to run.
// Empty when the line is too short to hold them or they are not 12 digits.
std::string WithoutStamp(const std::string& line);
// The line a record gets, without the stamp: ip, device type, echo, type, length, data text.
std::string JournalLine(const std::string& normIp, unsigned char echo, unsigned char type,
                        unsigned char length, const std::string& dataText);

// The log entries of the two functions of the connection handling, in order.
std::vector<testsupport::LogEntry> SessionEntries(const std::string& logPath);

class SessionFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Lists `ip` (normalised) in the registry with download flag '0'.
    void List(const char* normIp);

    // Serves one connection: the terminal at `sourceIp` sends `bytes` (half-closing its side
    // afterwards when `closeAfterSend`), HandleSession answers, and the reply bytes come back.
    std::string Exchange(const char* sourceIp, const std::string& bytes,
                         bool closeAfterSend = false);

    testsupport::TempDir dir_;
    VarnekConfig config_{};
    int listenSocket_ = -1;
    int port_ = 0;
    std::string logPath_, inPath_, outPath_, termPath_;
};

}  // namespace conntest
