// Processes, folders and sockets of the tests on Windows (the Windows build runs them under
// Wine): CreateProcess with the child's standard output and error in files, the user's
// temporary folder, Winsock on loopback.
// winsock2.h before anything that brings windows.h (GoogleTest does), or the old winsock.h
// comes in with it.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

namespace testsupport {
namespace {

// Winsock is started once for the test process and stays up until it ends.
void NeedWinsock() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started)
        std::abort();
}

// Sockets of the test are not inherited: a gateway started meanwhile would otherwise hold the
// test's listening socket (and its port) beyond the test's close.
SOCKET NewSocket() {
    NeedWinsock();
    return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

std::mt19937& Random() {
    static std::mt19937 rng(static_cast<unsigned>(GetCurrentProcessId()) * 7919u +
                            static_cast<unsigned>(GetTickCount()));
    return rng;
}

// The rules by which the C runtime splits a command line into argv: backslashes are literal
// unless they precede a quote.
std::string Quote(const std::string& word) {
    if (!word.empty() && word.find_first_of(" \t") == std::string::npos)
        return word;
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, '\\');
    return out + "\"";
}

std::string CommandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i > 0)
            line += ' ';
        // A word with quotes in it is the caller's raw text (see support.h).
        line += (i > 0 && argv[i].find('"') != std::string::npos) ? argv[i] : Quote(argv[i]);
    }
    return line;
}

std::string Upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// This process's environment with `add` merged in, as the block CreateProcess takes: names
// compare without case, and the block is sorted by name as Windows keeps it.
std::string EnvironmentBlock(const std::vector<std::string>& add) {
    std::vector<std::string> entries;
    char* block = GetEnvironmentStringsA();
    for (const char* e = block; e != nullptr && *e != '\0'; e += std::strlen(e) + 1)
        entries.emplace_back(e);
    FreeEnvironmentStringsA(block);
    auto nameOf = [](const std::string& entry) {
        // Entries such as "=C:=C:\..." keep the leading '=' in their name.
        return Upper(entry.substr(0, entry.find('=', 1)));
    };
    for (const auto& entry : add) {
        std::erase_if(entries, [&](const std::string& e) { return nameOf(e) == nameOf(entry); });
        entries.push_back(entry);
    }
    std::stable_sort(
        entries.begin(), entries.end(),
        [&](const std::string& a, const std::string& b) { return nameOf(a) < nameOf(b); });
    std::string out;
    for (const auto& e : entries) {
        out += e;
        out += '\0';
    }
    out += '\0';
    return out;
}

HANDLE OpenForChild(const std::string& path, bool write) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileA(path.empty() ? "NUL" : path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

TempDir::TempDir() {
    char base[MAX_PATH + 1] = {};
    DWORD n = GetTempPathA(sizeof base, base);
    if (n == 0 || n > MAX_PATH)
        std::abort();
    std::string root(base, n);
    while (!root.empty() && (root.back() == '\\' || root.back() == '/'))
        root.pop_back();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = root + "\\varnek-test-" + std::to_string(GetCurrentProcessId()) +
                                "-" + std::to_string(Random()() % 1000000);
        if (CreateDirectoryA(candidate.c_str(), nullptr)) {
            path_ = candidate;
            return;
        }
    }
    std::abort();
}

int PickFreePort() {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int port = 20000 + static_cast<int>(Random()() % 10000);
        SOCKET s = NewSocket();
        if (s == INVALID_SOCKET)
            continue;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<u_short>(port));
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        bool ok = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        closesocket(s);
        if (ok)
            return port;
    }
    std::abort();
}

void SetEnv(const char* name, const char* value) {
    // _putenv_s keeps the C runtime's copy (getenv) and the process environment (children) in
    // step; an empty value removes the variable.
    _putenv_s(name, value != nullptr ? value : "");
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env,
                           std::string workDir, std::string outputDir) {
    if (!outputDir.empty()) {
        static std::atomic<int> serial = 0;
        std::string stem = outputDir + "/child" + std::to_string(++serial);
        stdoutPath_ = stem + ".out";
        stderrPath_ = stem + ".err";
    }
    HANDLE in = OpenForChild("", false);
    HANDLE out = OpenForChild(stdoutPath_, true);
    HANDLE err = OpenForChild(stderrPath_, true);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    std::string line = CommandLine(argv);
    std::string block = EnvironmentBlock(env);
    PROCESS_INFORMATION info{};
    if (CreateProcessA(argv[0].c_str(), line.data(), nullptr, nullptr, TRUE, 0, block.data(),
                       workDir.empty() ? nullptr : workDir.c_str(), &startup, &info)) {
        CloseHandle(info.hThread);
        process_ = info.hProcess;
        pid_ = static_cast<int>(info.dwProcessId);
    } else {
        // As a failed exec does on POSIX: a child that ended at once with 127.
        reaped_ = true;
        status_ = 127;
    }
    for (HANDLE h : {in, out, err}) {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
}

bool ChildProcess::Running() {
    if (process_ == nullptr || reaped_)
        return false;
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0)
        return true;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    status_ = static_cast<int>(code);
    reaped_ = true;
    CloseHandle(process_);
    process_ = nullptr;
    return false;
}

void ChildProcess::Signal(int signo) {
    if (Running())
        TerminateProcess(process_, static_cast<UINT>(128 + signo));
}

bool ChildProcess::Wait(std::chrono::milliseconds timeout, int* exitCode) {
    bool ended = WaitUntil([this] { return !Running(); }, timeout);
    if (ended && exitCode != nullptr)
        *exitCode = status_;
    return ended;
}

void ChildProcess::Stop() {
    if (!Running())
        return;
    TerminateProcess(process_, 128 + 9);
    Wait(std::chrono::seconds(10));
}

}  // namespace testsupport

namespace testsupport::net {
namespace {

sockaddr_in Address(const std::string& ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

}  // namespace

int Connect(const std::string& fromIp, const std::string& ip, int port) {
    SOCKET s = NewSocket();
    if (s == INVALID_SOCKET)
        return -1;
    sockaddr_in from = Address(fromIp, 0);
    sockaddr_in to = Address(ip, port);
    if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        closesocket(s);
        return -1;
    }
    return static_cast<int>(s);
}

int Listen(const std::string& ip, int port) {
    SOCKET s = NewSocket();
    if (s == INVALID_SOCKET)
        return -1;
    sockaddr_in a = Address(ip, port);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0) {
        closesocket(s);
        return -1;
    }
    return static_cast<int>(s);
}

bool SendAll(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        int n = send(static_cast<SOCKET>(fd), bytes.data() + done,
                     static_cast<int>(bytes.size() - done), 0);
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
        WSAPOLLFD p{static_cast<SOCKET>(fd), POLLRDNORM, 0};
        if (WSAPoll(&p, 1, 100) <= 0)
            continue;
        int n = recv(static_cast<SOCKET>(fd), buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

void Close(int fd) {
    if (fd >= 0)
        closesocket(static_cast<SOCKET>(fd));
}

}  // namespace testsupport::net

namespace testsupport {

ScriptedPeer::ScriptedPeer(int port, std::function<void(int fd)> script) {
    listenFd_ = net::Listen("127.0.0.1", port);
    if (listenFd_ < 0) {
        ADD_FAILURE() << "scripted peer cannot listen on " << port;
        return;
    }
    thread_ = std::thread([this, script] {
        WSAPOLLFD p{static_cast<SOCKET>(listenFd_), POLLRDNORM, 0};
        if (WSAPoll(&p, 1, 10000) != 1)
            return;
        sockaddr_in peer{};
        int size = sizeof peer;
        SOCKET s =
            accept(static_cast<SOCKET>(listenFd_), reinterpret_cast<sockaddr*>(&peer), &size);
        if (s == INVALID_SOCKET)
            return;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        peerIp_ = text;
        script(static_cast<int>(s));
        closesocket(s);
    });
}

void ScriptedPeer::Join() {
    if (thread_.joinable())
        thread_.join();
    net::Close(listenFd_);
    listenFd_ = -1;
}

}  // namespace testsupport
