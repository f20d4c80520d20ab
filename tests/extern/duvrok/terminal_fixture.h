// A fixture for the terminal library's tests: its environment pointed at a fresh download
// folder, a free port and a short time-out; real terminals (bdeterm serve) on loopback
// addresses; and a scripted peer for the misbehaviour bdeterm does not offer.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace duvroktest {

class TerminalFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts `bdeterm serve` on ip:port() with a store folder and a report file of its own and
    // waits until it listens. Extra arguments such as "--refuse" are appended.
    void StartTerminal(const std::string& ip, std::vector<std::string> extra = {});
    std::string StoreDir(const std::string& ip) const;
    std::vector<std::string> Report(const std::string& ip) const;
    // Writes a file into the download folder.
    void PutFile(const std::string& name, const std::string& content) const;

    int port() const { return port_; }
    const std::string& downloadDir() const { return downloadDir_; }
    const testsupport::TempDir& temp() const { return temp_; }

  private:
    testsupport::TempDir temp_;
    int port_ = 0;
    std::string downloadDir_;
    std::vector<std::unique_ptr<testsupport::ChildProcess>> terminals_;
};

using testsupport::ScriptedPeer;

// Reads from `fd` until a line feed (inclusive), the peer closes, or 5 s pass.
std::string ReadLineFrom(int fd);
// Reads `size` bytes (or what came before the peer closed or 5 s passed).
std::string ReadBytes(int fd, size_t size);
void WriteText(int fd, const std::string& text);

}  // namespace duvroktest
