// The table between the two threads: the accept loop's thread registers terminals while a
// second thread walks the entries as the maintenance thread does (count read afresh before
// each entry, flags read and written). Run under ThreadSanitizer too (label "threads").

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/terminals/registry_fixture.h"

namespace {

using registrytest::Count;
using registrytest::IsNormalisedEntry;
using registrytest::LogOnRecord;
using registrytest::NthIp;
using registrytest::RegistryTest;

TEST_F(RegistryTest, WalkerSeesOnlyCompleteEntriesWhileTerminalsRegister) {
    // Several rounds, each filling the whole table while the walker runs, so that the walker
    // meets many appends under way.
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        ResetTerminalTableForTesting();
        const std::string path = dir_.File("TERM" + std::to_string(round) + ".DAT");
        std::atomic<bool> walking{false};
        std::atomic<bool> registering{true};
        std::atomic<int> incomplete{0};
        std::atomic<long> visits{0};

        std::thread walker([&] {
            walking.store(true);
            // Keeps walking until the registrations are over and one more full pass has run.
            bool lastPass = false;
            while (!lastPass) {
                lastPass = !registering.load(std::memory_order_acquire);
                for (int i = 0; i < g_terminalTable.count.load(std::memory_order_acquire); ++i) {
                    TerminalEntry& entry = g_terminalTable.entries[i];
                    const char flag = LoadDownloadFlag(entry);
                    if (!IsNormalisedEntry(entry.ip) || (flag != '0' && flag != '1')) {
                        incomplete.fetch_add(1);
                    }
                    StoreDownloadFlag(entry, flag == '0' ? '1' : '0');
                    visits.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
        while (!walking.load())
            std::this_thread::yield();

        for (int i = 0; i < kTerminalCapacity; ++i) {
            auto record = LogOnRecord(NthIp(i).c_str(), "X");
            ASSERT_EQ(CheckClient(record.get()), 0);
            RegisterTerminal(path.c_str(), record.get());
            ASSERT_EQ(CheckClient(record.get()), 1);
        }
        registering.store(false, std::memory_order_release);
        walker.join();

        EXPECT_EQ(incomplete.load(), 0);
        EXPECT_GE(visits.load(), kTerminalCapacity);
        ASSERT_EQ(Count(), kTerminalCapacity);
        for (int i = 0; i < kTerminalCapacity; ++i) {
            EXPECT_EQ(g_terminalTable.entries[i].ip, NthIp(i));
        }
        EXPECT_EQ(testsupport::ReadLines(path).size(), static_cast<size_t>(kTerminalCapacity));
    }
}

}  // namespace
