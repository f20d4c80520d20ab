#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {
namespace {

#ifdef _WIN32
// The C runtime's text mode writes a line feed as CR LF.
constexpr bool kTextModeCr = true;
#else
constexpr bool kTextModeCr = false;
#endif

}  // namespace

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
        if (kTextModeCr && end > start && all[end - 1] == '\r')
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

ChildProcess::~ChildProcess() {
    Stop();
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
