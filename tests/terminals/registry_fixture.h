// Shared by the registry tests: a fresh service log and an empty table for every test, and
// terminal-file lines as the journal writes them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "extern/mirlan/mirlan.h"
#include "terminals/registry.h"
#include "tests/support/support.h"

namespace registrytest {

// A terminal-file line of a LogOn: the IP text padded to 15, then the fixed columns up to 51,
// then the data (whose second character is the flag in column 53).
inline std::string TerminalLine(const std::string& ip, const std::string& data) {
    std::string line = ip;
    if (line.size() < 15)
        line.append(15 - line.size(), ' ');
    char length[4];
    std::snprintf(length, sizeof length, "%.3u", static_cast<unsigned>(data.size()));
    return line + "BDE-Terminal   " + "261212130501" + "001" + "0x80" + length + data;
}

// The incoming record of a LogOn from `ip` (already normalised), on the heap at its exact size
// so that AddressSanitizer catches a read past its end.
inline std::unique_ptr<MessageRecord> LogOnRecord(const char* ip, const char* data) {
    auto record = std::make_unique<MessageRecord>();
    std::memset(record.get(), 0, sizeof(MessageRecord));
    std::strcpy(record->deviceType, "BDE-Terminal");
    std::strncpy(record->ip, ip, sizeof record->ip - 1);
    record->echo = 1;
    record->type = 0x80;
    record->length = static_cast<unsigned char>(std::strlen(data));
    std::strncpy(record->data, data, sizeof record->data - 1);
    return record;
}

// "010.000.000.NNN" style IPs, one per index.
inline std::string NthIp(int n) {
    char ip[32];
    std::snprintf(ip, sizeof ip, "010.000.%.3u.%.3u", static_cast<unsigned>(n / 256) % 256,
                  static_cast<unsigned>(n % 256));
    return ip;
}

inline int Count() {
    return g_terminalTable.count.load(std::memory_order_acquire);
}

// True when `ip` is a text in the normalised form: 15 characters, then zeros to the end.
inline bool IsNormalisedEntry(const char (&ip)[16]) {
    for (int i = 0; i < 15; ++i) {
        const bool dot = i % 4 == 3;
        if (dot ? ip[i] != '.' : (ip[i] < '0' || ip[i] > '9'))
            return false;
    }
    return ip[15] == '\0';
}

class RegistryTest : public testing::Test {
  protected:
    void SetUp() override {
        logPath_ = dir_.File("varnek.log");
        ASSERT_NE(CLogInit(logPath_.c_str(), 1000, 0), 0);
        ResetTerminalTableForTesting();
    }
    void TearDown() override { ResetTerminalTableForTesting(); }

    // Every entry but the journal's trace lines.
    std::vector<testsupport::LogEntry> Errors() const {
        std::vector<testsupport::LogEntry> found;
        for (const auto& e : testsupport::ReadLog(logPath_)) {
            if (e.level < 1000)
                found.push_back(e);
        }
        return found;
    }

    std::string WriteTerminalFile(const std::string& content) {
        const std::string path = dir_.File("TERM.DAT");
        testsupport::WriteFile(path, content);
        return path;
    }

    testsupport::TempDir dir_;
    std::string logPath_;
};

}  // namespace registrytest
