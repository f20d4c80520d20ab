#include "tests/extern/duvrok/terminal_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "extern/faults/faults.h"
#include "tests/extern/raw_socket.h"

namespace duvroktest {

using testsupport::ChildProcess;

void TerminalFixture::SetUp() {
    faults::DisarmAll();
    port_ = testsupport::PickFreePort();
    downloadDir_ = temp_.File("download");
    testsupport::MakeDirs(downloadDir_);
    testsupport::SetEnv("VARNEK_DOWNLOAD_DIR", downloadDir_.c_str());
    testsupport::SetEnv("VARNEK_TERMINAL_PORT", std::to_string(port_).c_str());
    testsupport::SetEnv("VARNEK_TERMINAL_TIMEOUT", "1");
}

void TerminalFixture::TearDown() {
    terminals_.clear();
    testsupport::SetEnv("VARNEK_DOWNLOAD_DIR", nullptr);
    testsupport::SetEnv("VARNEK_TERMINAL_PORT", nullptr);
    testsupport::SetEnv("VARNEK_TERMINAL_TIMEOUT", nullptr);
    faults::DisarmAll();
}

void TerminalFixture::StartTerminal(const std::string& ip, std::vector<std::string> extra) {
    testsupport::MakeDirs(StoreDir(ip));
    std::vector<std::string> argv = {testsupport::BinPath("bdeterm"),
                                     "serve",
                                     "--listen",
                                     ip + ":" + std::to_string(port_),
                                     "--store",
                                     StoreDir(ip),
                                     "--report",
                                     temp_.File("report-" + ip)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto child = std::make_unique<ChildProcess>(argv, std::vector<std::string>{}, "", temp_.path());
    ChildProcess* raw = child.get();
    terminals_.push_back(std::move(child));
    ASSERT_TRUE(testsupport::WaitUntil([raw] {
        return raw->Stdout().find("listening on") != std::string::npos || !raw->Running();
    })) << "bdeterm did not start";
    ASSERT_TRUE(raw->Running()) << raw->Stderr();
}

std::string TerminalFixture::StoreDir(const std::string& ip) const {
    return temp_.File("store-" + ip);
}

std::vector<std::string> TerminalFixture::Report(const std::string& ip) const {
    return testsupport::ReadLines(temp_.File("report-" + ip));
}

void TerminalFixture::PutFile(const std::string& name, const std::string& content) const {
    testsupport::WriteFile(downloadDir_ + "/" + name, content);
}

namespace {

bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return false;
    return rawsocket::Poll(fd, rawsocket::kIn, static_cast<int>(left.count())) == 1;
}

}  // namespace

std::string ReadLineFrom(int fd) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char c = 0;
    while (WaitReadable(fd, deadline) && rawsocket::Recv(fd, &c, 1) == 1) {
        line += c;
        if (c == '\n')
            break;
    }
    return line;
}

std::string ReadBytes(int fd, size_t size) {
    std::string bytes;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buffer[4096];
    while (bytes.size() < size && WaitReadable(fd, deadline)) {
        int n = rawsocket::Recv(fd, buffer, std::min(sizeof buffer, size - bytes.size()));
        if (n <= 0)
            break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

void WriteText(int fd, const std::string& text) {
    rawsocket::SendAll(fd, text);
}

}  // namespace duvroktest
