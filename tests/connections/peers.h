// The two peers of a connection, as real processes (bookingsim, bdeterm serve) and as a small
// in-process booking program that answers with exactly the bytes a test gives it.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace conntest {

// bookingsim on 127.0.0.1:port() in the given mode; it records what it received.
class BookingProgram {
  public:
    BookingProgram(const std::string& mode, const std::string& answerData);
    BookingProgram(const BookingProgram&) = delete;
    BookingProgram& operator=(const BookingProgram&) = delete;

    bool ready() const { return ready_; }
    int port() const { return port_; }
    // Bookings received so far (lines of its record file).
    size_t Received() const;
    // The raw 309-byte records received so far, in order.
    std::vector<std::string> RawRecords() const;

  private:
    testsupport::TempDir dir_;
    int port_ = 0;
    bool ready_ = false;
    std::unique_ptr<testsupport::ChildProcess> process_;
};

// bdeterm serve at ip:port, the terminal side of the terminal library; keeps what it receives
// in its store folder.
class TerminalServer {
  public:
    TerminalServer(const std::string& ip, int port);
    TerminalServer(const TerminalServer&) = delete;
    TerminalServer& operator=(const TerminalServer&) = delete;

    bool ready() const { return ready_; }
    std::string Stored(const std::string& name) const;  // empty when missing
    bool Has(const std::string& name) const;
    void Clear();  // forgets what was stored

  private:
    testsupport::TempDir dir_;
    std::string store_;
    bool ready_ = false;
    std::unique_ptr<testsupport::ChildProcess> process_;
};

// A booking program in this process: accepts one connection on 127.0.0.1:port(), reads the
// 309-byte request, sends `answer` and closes. Test code, plain POSIX.
class AnswerPeer {
  public:
    explicit AnswerPeer(std::string answer);
    ~AnswerPeer();
    AnswerPeer(const AnswerPeer&) = delete;
    AnswerPeer& operator=(const AnswerPeer&) = delete;

    int port() const { return port_; }
    // Waits for the exchange to end and returns the request it read.
    std::string Request();

  private:
    int listenFd_ = -1;
    int port_ = 0;
    std::string answer_, request_;
    std::thread thread_;
};

}  // namespace conntest
