#include "tests/connections/peers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "tests/connections/session_fixture.h"

namespace conntest {

using testsupport::BinPath;
using testsupport::ChildProcess;

BookingProgram::BookingProgram(const std::string& mode, const std::string& answerData) {
    port_ = testsupport::PickFreePort();
    testsupport::MakeDirs(dir_.File("raw"));
    std::vector<std::string> argv = {BinPath("bookingsim"),
                                     "--port",
                                     std::to_string(port_),
                                     "--bind",
                                     "127.0.0.1",
                                     "--record",
                                     dir_.File("record.txt"),
                                     "--raw-dir",
                                     dir_.File("raw"),
                                     "--mode",
                                     mode,
                                     "--answer-data",
                                     answerData};
    process_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{}, std::string{},
                                              dir_.path());
    ready_ = testsupport::WaitUntil(
        [&] { return process_->Stdout().find("listening on") != std::string::npos; });
}

size_t BookingProgram::Received() const {
    return testsupport::ReadLines(dir_.File("record.txt")).size();
}

std::vector<std::string> BookingProgram::RawRecords() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.File("raw"))) {
        names.push_back(entry.path().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> records;
    for (const auto& name : names)
        records.push_back(testsupport::ReadFile(name));
    return records;
}

TerminalServer::TerminalServer(const std::string& ip, int port) {
    store_ = dir_.File("store");
    testsupport::MakeDirs(store_);
    std::vector<std::string> argv = {
        BinPath("bdeterm"), "serve", "--listen", ip + ":" + std::to_string(port),
        "--store",          store_,  "--report", dir_.File("report.txt")};
    process_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{}, std::string{},
                                              dir_.path());
    ready_ = testsupport::WaitUntil(
        [&] { return process_->Stdout().find("listening") != std::string::npos; });
}

std::string TerminalServer::Stored(const std::string& name) const {
    return testsupport::ReadFile(store_ + "/" + name);
}

bool TerminalServer::Has(const std::string& name) const {
    return testsupport::FileExists(store_ + "/" + name);
}

void TerminalServer::Clear() {
    for (const auto& entry : std::filesystem::directory_iterator(store_)) {
        std::filesystem::remove_all(entry.path());
    }
}

AnswerPeer::AnswerPeer(std::string answer) : answer_(std::move(answer)) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listenFd_, 4) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            return;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (request_.size() < 309 && std::chrono::steady_clock::now() < deadline) {
            pollfd q{fd, POLLIN, 0};
            if (poll(&q, 1, 100) <= 0)
                continue;
            char buf[512];
            ssize_t n = recv(fd, buf, 309 - request_.size(), 0);
            if (n <= 0)
                break;
            request_.append(buf, static_cast<size_t>(n));
        }
        SendAll(fd, answer_);
        shutdown(fd, SHUT_WR);
        // Let the reader see the end before the descriptor goes, so no reset cuts the answer.
        ReceiveAll(fd, 2000);
        close(fd);
    });
}

AnswerPeer::~AnswerPeer() {
    if (thread_.joinable())
        thread_.join();
    if (listenFd_ >= 0)
        close(listenFd_);
}

std::string AnswerPeer::Request() {
    if (thread_.joinable())
        thread_.join();
    return request_;
}

}  // namespace conntest
