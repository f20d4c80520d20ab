// The support calls written once, above the few system calls of support_os.h.
// support_os.h first: it brings winsock2.h, which must come before windows.h.
#include "tests/support/support_os.h"

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace testsupport {
namespace {

std::mt19937& Random() {
    static std::mt19937 rng(os::ProcessId() * 7919u + static_cast<unsigned>(std::time(nullptr)));
    return rng;
}

sockaddr_in Address(const std::string& ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// A socket listening on ip:port; -1 when it cannot.
int ListenSocket(const std::string& ip, int port, bool quickRebind) {
    int fd = toolkit::os::NewSocket(true);
    if (fd < 0)
        return -1;
    if (quickRebind)
        toolkit::os::AllowQuickRebind(fd);
    if (toolkit::os::Bind(fd, Address(ip, port)) != 0 || toolkit::os::ListenOn(fd) != 0) {
        toolkit::os::CloseSocket(fd);
        return -1;
    }
    return fd;
}

}  // namespace

TempDir::TempDir() {
    std::string root = os::TempRoot();
    if (root.empty())
        std::abort();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = root + "varnek-test-" + std::to_string(os::ProcessId()) + "-" +
                                std::to_string(Random()() % 1000000);
        if (os::MakeDir(candidate) == 0) {
            path_ = candidate;
            return;
        }
    }
    std::abort();
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(std::string_view name) const {
    return path_ + "/" + std::string(name);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool FileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

void WriteFile(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void MakeDirs(const std::string& path) {
    std::filesystem::create_directories(path);
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::string all = ReadFile(path);
    size_t start = 0;
    while (start < all.size()) {
        size_t nl = all.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(all.substr(start));
            break;
        }
        size_t end = nl;
        if (os::kTextModeCr && end > start && all[end - 1] == '\r')
            --end;
        lines.push_back(all.substr(start, end - start));
        start = nl + 1;
    }
    return lines;
}

std::string BinPath(std::string_view name) {
    return std::string(VARNEK_BIN_DIR) + "/" + std::string(name) + VARNEK_EXE_SUFFIX;
}

std::string SourcePath(std::string_view relative) {
    return std::string(VARNEK_SOURCE_DIR) + "/" + std::string(relative);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int PickFreePort() {
    // A port handed out stays free until its user binds it, or for the whole test when nothing
    // is to listen there (a booking program that is down): it must not be handed out again.
    static std::set<int> handedOut;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int port = 20000 + static_cast<int>(Random()() % 10000);
        if (handedOut.count(port) != 0)
            continue;
        int fd = toolkit::os::NewSocket(true);
        if (fd < 0)
            continue;
        bool ok = toolkit::os::Bind(fd, Address("0.0.0.0", port)) == 0;
        toolkit::os::CloseSocket(fd);
        if (ok) {
            handedOut.insert(port);
            return port;
        }
    }
    std::abort();
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env,
                           std::string workDir, std::string outputDir) {
    if (!outputDir.empty()) {
        static std::atomic<int> serial = 0;
        std::string stem = outputDir + "/child" + std::to_string(++serial);
        stdoutPath_ = stem + ".out";
        stderrPath_ = stem + ".err";
    }
    if (os::Spawn(argv, env, workDir, stdoutPath_, stderrPath_, &pid_, &process_) != 0) {
        // As a program that cannot be started does on POSIX: a child that ended at once
        // with 127.
        reaped_ = true;
        status_ = 127;
    }
}

ChildProcess::~ChildProcess() {
    Stop();
}

bool ChildProcess::Running() {
    if (pid_ <= 0 || reaped_)
        return false;
    if (!os::Reap(pid_, &process_, &status_))
        return true;
    reaped_ = true;
    return false;
}

void ChildProcess::Signal(int signo) {
    if (Running())
        os::Signal(pid_, process_, signo);
}

bool ChildProcess::Wait(std::chrono::milliseconds timeout, int* exitCode) {
    bool ended = WaitUntil([this] { return !Running(); }, timeout);
    if (ended && exitCode != nullptr)
        *exitCode = status_;
    return ended;
}

void ChildProcess::Stop() {
    for (int signo : os::kStopSignals) {
        if (!Running())
            return;
        Signal(signo);
        Wait(os::kStopGrace);
    }
}

std::string ChildProcess::Stdout() const {
    return stdoutPath_.empty() ? "" : ReadFile(stdoutPath_);
}
std::string ChildProcess::Stderr() const {
    return stderrPath_.empty() ? "" : ReadFile(stderrPath_);
}

int RunToEnd(std::vector<std::string> argv, std::vector<std::string> env, std::string* out,
             std::chrono::milliseconds timeout) {
    TempDir outDir;
    int code = -1;
    {
        ChildProcess child(std::move(argv), std::move(env), {}, outDir.path());
        if (!child.Wait(timeout, &code)) {
            child.Stop();
            code = -1;
        }
        if (out != nullptr)
            *out = child.Stdout();
    }
    return code;
}

}  // namespace testsupport

namespace testsupport::net {

int Connect(const std::string& fromIp, const std::string& ip, int port) {
    int fd = toolkit::os::NewSocket(true);
    if (fd < 0)
        return -1;
    if (toolkit::os::Bind(fd, Address(fromIp, 0)) != 0 ||
        toolkit::os::StartConnect(fd, Address(ip, port)) != 0) {
        toolkit::os::CloseSocket(fd);
        return -1;
    }
    return fd;
}

int Listen(const std::string& ip, int port) {
    return ListenSocket(ip, port, false);
}

bool SendAll(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        long n = toolkit::os::Send(fd, bytes.data() + done, bytes.size() - done, true);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string ReadUntilClose(int fd, std::chrono::milliseconds timeout) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[512];
    while (std::chrono::steady_clock::now() < deadline) {
        if (toolkit::os::Wait(fd, toolkit::os::kReadable, 100) <= 0)
            continue;
        long n = toolkit::os::Receive(fd, buf, sizeof buf, true);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

void Close(int fd) {
    if (fd >= 0)
        toolkit::os::CloseSocket(fd);
}

}  // namespace testsupport::net

namespace testsupport {

ScriptedPeer::ScriptedPeer(int port, std::function<void(int fd)> script) {
    listenFd_ = ListenSocket("127.0.0.1", port, true);
    if (listenFd_ < 0) {
        ADD_FAILURE() << "scripted peer cannot listen on " << port;
        return;
    }
    thread_ = std::thread([this, script] {
        if (toolkit::os::Wait(listenFd_, toolkit::os::kReadable, 10000) <= 0)
            return;
        sockaddr_in peer{};
        int fd = static_cast<int>(toolkit::os::AcceptOne(listenFd_, &peer, true));
        if (fd < 0)
            return;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        peerIp_ = text;
        script(fd);
        toolkit::os::CloseSocket(fd);
    });
}

void ScriptedPeer::Join() {
    if (thread_.joinable())
        thread_.join();
    net::Close(listenFd_);
    listenFd_ = -1;
}

}  // namespace testsupport

namespace testsupport {
namespace {

std::string Unescape(const std::string& s) {
    // "\x" and two hex digits is the log's one escape; any other backslash is itself.
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && hex(s[i + 2]) &&
            hex(s[i + 3])) {
            out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

std::vector<LogEntry> ReadLog(const std::string& path) {
    std::vector<LogEntry> entries;
    for (const std::string& line : ReadLines(path)) {
        std::vector<std::string> f;
        size_t start = 0;
        while (true) {
            size_t tab = line.find('\t', start);
            f.push_back(
                line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos)
                break;
            start = tab + 1;
        }
        if (f.size() != 9)
            continue;
        try {
            LogEntry e;
            e.stamp = f[0];
            e.thread = std::stol(f[1]);
            e.level = std::stoi(f[2]);
            e.module = f[3];
            e.function = f[4];
            e.rc = std::stoi(f[5]);
            e.code = std::stoi(f[6]);
            e.text1 = Unescape(f[7]);
            e.text2 = Unescape(f[8]);
            entries.push_back(std::move(e));
        } catch (...) {
        }
    }
    return entries;
}

std::vector<LogEntry> FindLog(const std::vector<LogEntry>& log, std::string_view text1) {
    std::vector<LogEntry> found;
    for (const auto& e : log) {
        if (e.text1 == text1)
            found.push_back(e);
    }
    return found;
}

}  // namespace testsupport
