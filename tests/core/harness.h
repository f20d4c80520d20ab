// The whole gateway as the outside world sees it, for the soak and fault runs: the real
// `varnek` (or `varnek_faulty`) binary with a generated parameter file in a temporary folder,
// the real `bookingsim` as the booking program, terminals as loopback connections from
// 127.0.0.x, and the process's own figures (/proc/PID: open descriptors, resident memory).
//
// A child counts as started when it says so itself (the gateway's "StartVarnekEvent", the
// booking program's "listening on"), or as failed as soon as it has ended. Nothing is inferred
// from the host's socket table: on a shared host it holds every socket of every run, tens of
// thousands of TIME_WAITs after load runs, and the waiting test scanned all of them over and
// over (a tenth of a second of CPU per scan) while its child needed the CPU to start.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bench/load/net.h"
#include "extern/kernel/kernel.h"
#include "tests/support/support.h"

namespace harness {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::TempDir;
using testsupport::WaitUntil;

// ---------------------------------------------------------------------------------------------
// The process's own figures

inline int OpenFdCount(int pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

// A "Name:   1234 kB" field of /proc/PID/status, in kB; -1 when missing.
inline long StatusKb(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            return std::atol(line.c_str() + field.size() + 1);
        }
    }
    return -1;
}

inline long RssKb(int pid) {
    return StatusKb(pid, "VmRSS");
}

// How long a child may take to say that it has started. Each wait ends as soon as the child has
// started or ended, so the bound only ends a child that hangs; on a loaded 2-core host a start
// may take seconds.
inline constexpr std::chrono::seconds kStartBound{60};

// ---------------------------------------------------------------------------------------------
// One terminal exchange

struct Reply {
    bool whole = false;  // a complete reply frame came
    std::string bytes;   // what came, header included
    long latencyUs = 0;
    unsigned char echo() const { return bytes.size() > 0 ? bytes[0] : 0; }
    unsigned char type() const { return bytes.size() > 1 ? bytes[1] : 0; }
    std::string data() const { return bytes.size() > 3 ? bytes.substr(3) : std::string(); }
};

// Connects from `source`, sends `wire` as it stands, reads one reply frame (3 bytes and the
// data they declare) within `timeout`.
inline Reply SendRaw(const std::string& source, int port, const std::string& wire,
                     std::chrono::milliseconds timeout = 5000ms) {
    using benchnet::Clock;
    Reply r;
    auto start = Clock::now();
    auto deadline = start + timeout;
    int err = 0;
    int fd = benchnet::ConnectFrom(source, "127.0.0.1", port, deadline, &err);
    if (fd < 0)
        return r;
    bool timedOut = false;
    if (benchnet::SendAll(fd, wire.data(), wire.size(), deadline)) {
        char head[3];
        size_t got = benchnet::RecvAll(fd, head, 3, deadline, &timedOut);
        r.bytes.assign(head, got);
        if (got == 3) {
            std::string body(static_cast<unsigned char>(head[2]), '\0');
            size_t n = benchnet::RecvAll(fd, body.data(), body.size(), deadline, &timedOut);
            r.bytes.append(body.data(), n);
            r.whole = n == body.size();
        }
    }
    close(fd);
    r.latencyUs =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    return r;
}

inline std::string Frame(unsigned char echo, unsigned char type, const std::string& data) {
    std::string w;
    w += static_cast<char>(echo);
    w += static_cast<char>(type);
    w += static_cast<char>(data.size());
    return w + data;
}

inline Reply Send(const std::string& source, int port, unsigned char echo, unsigned char type,
                  const std::string& data, std::chrono::milliseconds timeout = 5000ms) {
    return SendRaw(source, port, Frame(echo, type, data), timeout);
}

// ---------------------------------------------------------------------------------------------
// Journal lines

struct JournalLine {
    std::string ip, device, date, time;
    int echo = -1, type = -1, length = -1;
    std::string data;
};

// Parses one journal line; nullopt for a line that is not whole (torn, cut, mixed). Types
// 0x1..0xF are written with one hex digit, which makes the line ambiguous; the runs here send
// none of them.
inline std::optional<JournalLine> ParseJournalLine(const std::string& line) {
    static const std::regex kLine(
        R"(^(\d{3}\.\d{3}\.\d{3}\.\d{3})(BDE-Terminal   )(\d{6})(\d{6})(\d{3})(0|0x[0-9a-f]{2})(\d{3})(.*)$)");
    std::smatch m;
    if (!std::regex_match(line, m, kLine))
        return std::nullopt;
    JournalLine j;
    j.ip = m[1];
    j.device = m[2];
    j.date = m[3];
    j.time = m[4];
    j.echo = std::stoi(m[5]);
    j.type = m[6] == "0" ? 0 : std::stoi(m[6].str().substr(2), nullptr, 16);
    j.length = std::stoi(m[7]);
    j.data = m[8];
    return j;
}

// The lines of a file, and whether it ends with a line feed (a file cut in the middle of a
// line does not).
struct FileLines {
    std::vector<std::string> lines;
    bool endsWithNewline = true;
};

inline FileLines ReadAllLines(const std::string& path) {
    FileLines f;
    std::string all = testsupport::ReadFile(path);
    f.endsWithNewline = all.empty() || all.back() == '\n';
    size_t start = 0;
    while (start < all.size()) {
        size_t nl = all.find('\n', start);
        if (nl == std::string::npos)
            nl = all.size();
        f.lines.push_back(all.substr(start, nl - start));
        start = nl + 1;
    }
    return f;
}

// Service-log lines that do not split into the nine tab-separated fields of an entry.
inline std::vector<std::string> TornLogLines(const std::string& path) {
    std::vector<std::string> bad;
    FileLines f = ReadAllLines(path);
    static const std::regex kEntry(
        R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\t\d+\t\d+\t[^\t]*\t[^\t]*\t-?\d+\t-?\d+\t[^\t]*\t[^\t]*$)");
    for (const auto& l : f.lines)
        if (!std::regex_match(l, kEntry))
            bad.push_back(l);
    if (!f.endsWithNewline)
        bad.push_back("(the file ends inside a line)");
    return bad;
}

// ---------------------------------------------------------------------------------------------
// The booking program

struct BookingSimOptions {
    std::string mode = "normal";
    std::string answerData = "OK";
    int delaySeconds = 0;
};

class BookingSim {
  public:
    BookingSim(const TempDir& dir, int port, BookingSimOptions o = {})
        : port_(port), record_(dir.File("bookings-" + std::to_string(port) + ".txt")) {
        std::vector<std::string> argv = {testsupport::BinPath("bookingsim"),
                                         "--port",
                                         std::to_string(port),
                                         "--record",
                                         record_,
                                         "--answer-data",
                                         o.answerData,
                                         "--mode",
                                         o.mode};
        if (o.delaySeconds > 0) {
            argv.push_back("--delay");
            argv.push_back(std::to_string(o.delaySeconds));
        }
        std::string out = dir.File("bookingsim-" + std::to_string(port));
        testsupport::MakeDirs(out);
        child_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{}, "", out);
        // It prints "listening on" once it listens, and ends at once when it cannot (the port
        // taken, say), with the reason on its standard error.
        auto listening = [&] { return child_->Stdout().find("listening on") != std::string::npos; };
        ready_ = WaitUntil([&] { return listening() || !child_->Running(); }, kStartBound) &&
                 listening();
        if (!ready_)
            ADD_FAILURE() << "bookingsim did not listen on " << port << ": " << child_->Stderr();
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    const std::string& recordPath() const { return record_; }
    std::vector<std::string> Records() const { return ReadAllLines(record_).lines; }
    void Stop() { child_->Stop(); }

  private:
    int port_;
    std::string record_;
    std::unique_ptr<ChildProcess> child_;
    bool ready_ = false;
};

// ---------------------------------------------------------------------------------------------
// The gateway

struct GatewayOptions {
    int errLevel = 1000;
    int maxLogSize = 10000;  // KB
    int srvTimeout = 1;      // s
    int bdeTimeout = 1;      // s
    int bchgTimeout = 2;     // s
    int bchgPort = 0;        // 0: a port where nothing listens
    bool faulty = false;     // the varnek_faulty binary (VARNEK_FAULTS in `env`)
    std::vector<std::string> env;
    std::string msgIn = "MSGIN.LOG";  // relative: in the gateway's folder
    std::string msgOut = "MSGOUT.LOG";
    std::string termDat = "TERM.DAT";
    std::string logFile = "VARNEK.LOG";
};

class Gateway {
  public:
    // The gateway lives in dir/gw: its parameter file, journals, terminal file and log, and its
    // named objects, drives and download folder, so that runs never meet.
    // The test's own look at the gateway's named objects goes to the same runtime folder.
    Gateway(const TempDir& dir, GatewayOptions o) : o_(std::move(o)) {
        root_ = dir.File("gw");
        testsupport::MakeDirs(root_ + "/run");
        testsupport::SetEnv("VARNEK_RUNTIME_DIR", (root_ + "/run").c_str());
        testsupport::MakeDirs(root_ + "/drives");
        testsupport::MakeDirs(root_ + "/download");
        testsupport::MakeDirs(root_ + "/out");
        port_ = testsupport::PickFreePort();
        if (o_.bchgPort == 0)
            o_.bchgPort = testsupport::PickFreePort();
        std::ostringstream ini;
        ini << "KEYINI\r\n[VARNEK]\r\n"
            << "SRVPORT    = " << port_ << "\r\n"
            << "LOGDATEI   = " << o_.logFile << "\r\n"
            << "MSGINDAT   = " << o_.msgIn << "\r\n"
            << "MSGOUTDAT  = " << o_.msgOut << "\r\n"
            << "TERMDAT    = " << o_.termDat << "\r\n"
            << "MAXLOGSIZE = " << o_.maxLogSize << "\r\n"
            << "ERRLEVEL   = " << o_.errLevel << "\r\n"
            << "SRVTOUT    = " << o_.srvTimeout << "\r\n"
            << "BDETOUT    = " << o_.bdeTimeout << "\r\n"
            << "BCHGIP     = 127.0.0.1\r\n"
            << "BCHGPORT   = " << o_.bchgPort << "\r\n"
            << "BCHGTOUT   = " << o_.bchgTimeout << "\r\n"
            << "TERMCHECK  = FALSE\r\n";
        testsupport::WriteFile(File("varnek.ini"), ini.str());
    }
    ~Gateway() { Stop(); }

    // Starts the process and waits (bounded) until it has started: it signals
    // "StartVarnekEvent" once it listens; a start that fails ends the process.
    bool Start() {
        if (child_ && child_->Running())
            Stop();
        std::vector<std::string> env = {"VARNEK_RUNTIME_DIR=" + root_ + "/run",
                                        "VARNEK_DRIVES=" + root_ + "/drives",
                                        "VARNEK_DOWNLOAD_DIR=" + root_ + "/download"};
        env.insert(env.end(), o_.env.begin(), o_.env.end());
        std::string bin = testsupport::BinPath(o_.faulty ? "varnek_faulty" : "varnek");
        child_ = std::make_unique<ChildProcess>(std::vector<std::string>{bin, File("varnek.ini")},
                                                env, root_, root_ + "/out");
        auto started = [] {
            return kernel::ProbeNamedEvent("StartVarnekEvent") == kernel::ProbeResult::kSignalled;
        };
        return WaitUntil([&] { return started() || !child_->Running(); }, kStartBound) &&
               child_->Running() && started();
    }
    // Ends the process; a sanitizer build that reported anything fails the test.
    void Stop() {
        if (!child_)
            return;
        child_->Stop();
        CheckSanitizerReport();
    }
    void Kill() {
        if (!child_)
            return;
        child_->Signal(9);
        child_->Wait(5s);
        CheckSanitizerReport();
    }
    bool Running() { return child_ && child_->Running(); }
    int pid() const { return child_ ? child_->pid() : -1; }
    int port() const { return port_; }
    int bookingPort() const { return o_.bchgPort; }
    std::string File(const std::string& name) const { return root_ + "/" + name; }
    std::string MsgIn() const { return Resolve(o_.msgIn); }
    std::string MsgOut() const { return Resolve(o_.msgOut); }
    std::string TermDat() const { return Resolve(o_.termDat); }
    std::string Log() const { return Resolve(o_.logFile); }
    std::vector<testsupport::LogEntry> LogEntries() const { return testsupport::ReadLog(Log()); }

  private:
    std::string Resolve(const std::string& p) const { return p[0] == '/' ? p : File(p); }
    void CheckSanitizerReport() {
        std::string err = child_->Stderr();
        if (err.find("Sanitizer") != std::string::npos ||
            err.find("runtime error:") != std::string::npos) {
            ADD_FAILURE() << "the gateway's sanitizer reported:\n" << err.substr(0, 4000);
        }
    }
    GatewayOptions o_;
    std::string root_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> child_;
};

// The journal lines of a file that parse, with the torn ones counted apart.
struct Journal {
    std::vector<JournalLine> lines;
    std::vector<std::string> torn;
};

inline Journal ReadJournal(const std::string& path) {
    Journal j;
    FileLines f = ReadAllLines(path);
    for (const auto& l : f.lines) {
        if (auto p = ParseJournalLine(l))
            j.lines.push_back(*p);
        else
            j.torn.push_back(l);
    }
    if (!f.endsWithNewline)
        j.torn.push_back("(the file ends inside a line)");
    return j;
}

inline size_t LineCount(const std::string& path) {
    return ReadAllLines(path).lines.size();
}

}  // namespace harness
