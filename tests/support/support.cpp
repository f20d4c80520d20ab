#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/varnek-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        std::abort();
    path_ = buf.data();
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
    return access(path.c_str(), F_OK) == 0;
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
        lines.push_back(all.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

int PickFreePort() {
    static std::mt19937 rng(static_cast<unsigned>(getpid()) * 7919u +
                            static_cast<unsigned>(time(nullptr)));
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int port = 20000 + static_cast<int>(rng() % 10000);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok)
            return port;
    }
    std::abort();
}

std::string BinPath(std::string_view name) {
    return std::string(VARNEK_BIN_DIR) + "/" + std::string(name);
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

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env,
                           std::string workDir, std::string outputDir) {
    if (!outputDir.empty()) {
        static int serial = 0;
        std::string stem = outputDir + "/child" + std::to_string(++serial);
        stdoutPath_ = stem + ".out";
        stderrPath_ = stem + ".err";
    }
    // Build argv and envp before fork: nothing but async-signal-safe calls in the child.
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (auto& add : env) {
            if (add.substr(0, add.find('=')) == name)
                replaced = true;
        }
        if (!replaced)
            envStrings.push_back(entry);
    }
    for (auto& add : env)
        envStrings.push_back(add);
    std::vector<char*> envp;
    for (auto& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = stdoutPath_.empty()
                      ? open("/dev/null", O_WRONLY)
                      : open(stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = stderrPath_.empty()
                      ? open("/dev/null", O_WRONLY)
                      : open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (!workDir.empty() && chdir(workDir.c_str()) != 0)
            _exit(126);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
}

ChildProcess::~ChildProcess() {
    Stop();
}

bool ChildProcess::Running() {
    if (pid_ <= 0 || reaped_)
        return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        status_ = status;
        return false;
    }
    return true;
}

void ChildProcess::Signal(int signo) {
    if (pid_ > 0 && !reaped_)
        kill(pid_, signo);
}

bool ChildProcess::Wait(std::chrono::milliseconds timeout, int* exitCode) {
    bool ended = WaitUntil([this] { return !Running(); }, timeout);
    if (ended && exitCode != nullptr) {
        *exitCode = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    return ended;
}

void ChildProcess::Stop() {
    if (pid_ <= 0 || reaped_)
        return;
    Signal(SIGTERM);
    if (!Wait(std::chrono::seconds(5))) {
        Signal(SIGKILL);
        Wait(std::chrono::seconds(5));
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

namespace testsupport {
namespace {

std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        switch (c) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            case 'x':
                if (i + 2 < s.size()) {
                    out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                }
                break;
            default:
                out += '\\';
                out += c;
                break;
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

namespace testsupport {

ScriptedPeer::ScriptedPeer(int port, std::function<void(int fd)> script) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listenFd_, 4) != 0) {
        ADD_FAILURE() << "scripted peer cannot listen on " << port;
        return;
    }
    thread_ = std::thread([this, script] {
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            return;
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        peerIp_ = text;
        script(fd);
        close(fd);
    });
}

void ScriptedPeer::Join() {
    if (thread_.joinable())
        thread_.join();
    if (listenFd_ >= 0)
        close(listenFd_);
    listenFd_ = -1;
}

}  // namespace testsupport
