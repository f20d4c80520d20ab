// The service log's bound per peer and call site, and for all peers together: a burst per
// interval, then a count.
#include "extern/mirlan/log_bursts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mirlan::log::BurstLimit;
using mirlan::log::Entry;
using mirlan::log::kBurstEntries;
using mirlan::log::kBurstIntervalSeconds;
using mirlan::log::kPeersEntries;

// A download error of the terminal at `ip` for the file `name`: each name a new entry.
Entry Download(const std::string& ip, const std::string& name) {
    return Entry{
        "varnek", "HandleSession()", 1, 10, 0, "Fehler: DuvrokDownload! IP:" + ip + " File:" + name,
        ""};
}

Entry Unlisted(const std::string& ip) {
    return Entry{"varnek", "HandleSession()",
                 1,        0,
                 0,        "Fehler CheckClient(): Terminal: " + ip + " nicht angemeldet!",
                 ""};
}

TEST(BurstLimit, ABurstPerPeerAndCallSiteThenOneSummaryWithTheCountWhenTheIntervalEnds) {
    // Each step offers `count` entries (distinct file names) at second `at`; `admitted` of them
    // pass, and the summaries written before them carry `summaries` counts.
    struct Step {
        const char* what;
        std::string peer;
        bool unlisted;  // the other call site
        int count;
        long long at;
        int admitted;
        std::vector<long long> summaries;
    };
    const long long end = kBurstIntervalSeconds;
    const std::vector<Step> steps = {
        {"a flood: the burst, the rest left out", "10.0.0.1", false, 1000, 0, kBurstEntries, {}},
        {"still in the interval: nothing more", "10.0.0.1", false, 5, end - 1, 0, {}},
        {"another peer has its own burst", "10.0.0.2", false, 3, end - 1, 3, {}},
        {"another call site of the flooding peer too", "10.0.0.1", true, 2, end - 1, 2, {}},
        {"the interval ends: its count, then a new burst",
         "10.0.0.1",
         false,
         1,
         end,
         1,
         {1000 - kBurstEntries + 5}},
        {"the new interval's burst",
         "10.0.0.1",
         false,
         kBurstEntries + 7,
         end + 1,
         kBurstEntries - 1,
         {}},
    };
    BurstLimit limit;
    int serial = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        std::vector<Entry> out;
        int admitted = 0;
        for (int i = 0; i < step.count; ++i) {
            Entry e = step.unlisted ? Unlisted(step.peer)
                                    : Download(step.peer, "F" + std::to_string(++serial));
            if (limit.Admit(e, step.peer, false, step.at, &out))
                ++admitted;
        }
        EXPECT_EQ(admitted, step.admitted);
        std::vector<long long> counts;
        for (const Entry& s : out) {
            // The summary keeps the first left-out entry's fields and names the peer.
            EXPECT_EQ(s.text1.rfind("Fehler: DuvrokDownload! IP:" + step.peer + " File:F", 0), 0u)
                << s.text1;
            const std::string tail = " entries of " + step.peer + " beyond " +
                                     std::to_string(kBurstEntries) + " in " +
                                     std::to_string(kBurstIntervalSeconds) + " s";
            ASSERT_EQ(s.text2.rfind("left out ", 0), 0u) << s.text2;
            ASSERT_GE(s.text2.size(), tail.size());
            EXPECT_EQ(s.text2.substr(s.text2.size() - tail.size()), tail);
            counts.push_back(std::stoll(s.text2.substr(9)));
        }
        EXPECT_EQ(counts, step.summaries);
    }
    // What is still counted comes out at close, and nothing after.
    EXPECT_TRUE(limit.Pending());
    std::vector<Entry> out;
    limit.Flush(&out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text2.substr(0, 12), "left out 8 e");
    EXPECT_FALSE(limit.Pending());
}

TEST(BurstLimit, EntriesOfNoPeerAreNeverCountedOrLeftOut) {
    BurstLimit limit;
    std::vector<Entry> out;
    for (int i = 0; i < 10 * kBurstEntries; ++i)
        EXPECT_TRUE(limit.Admit(Download("10.0.0.1", std::to_string(i)), "", false, 0, &out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(limit.Pending());
}

TEST(BurstLimit, AnEntryGivenBackLeavesItsPlaceInTheBurst) {
    BurstLimit limit;
    std::vector<Entry> out;
    // Repeats that the repeat filter collapses are given back: they cost the peer nothing.
    for (int i = 0; i < 5 * kBurstEntries; ++i) {
        ASSERT_TRUE(limit.Admit(Unlisted("10.0.0.1"), "10.0.0.1", false, 0, &out)) << i;
        if (i > 0)
            limit.GiveBack(Unlisted("10.0.0.1"), "10.0.0.1", false);
    }
    for (int i = 1; i < kBurstEntries; ++i)
        EXPECT_TRUE(limit.Admit(Unlisted("10.0.0.1"), "10.0.0.1", false, 0, &out)) << i;
    EXPECT_FALSE(limit.Admit(Unlisted("10.0.0.1"), "10.0.0.1", false, 0, &out));
}

TEST(BurstLimit, APeerPushedOutOfTheTableLeavesItsCountBehindAndAClockSetBackEndsTheInterval) {
    BurstLimit limit;
    std::vector<Entry> out;
    // The shares of all peers allow at most 2 x kPeersEntries new peers a minute: the table
    // fills over two of the unknown peers' intervals (from 100 and from 160), the flooding peer
    // from 130 still in its own.
    auto peer = [](int n) { return "10.0.1." + std::to_string(n); };
    int next = 0;
    limit.Admit(Download(peer(next), "X"), peer(next), false, 100, &out), ++next;
    for (int i = 0; i < kBurstEntries + 4; ++i)
        limit.Admit(Download("10.0.0.1", std::to_string(i)), "10.0.0.1", false, 130, &out);
    while (next < 1 + kPeersEntries - 1 - kBurstEntries)
        limit.Admit(Download(peer(next), "X"), peer(next), false, 131, &out), ++next;
    for (int k = 0; k < kPeersEntries; ++k, ++next)
        limit.Admit(Download(peer(next), "X"), peer(next), true, 131, &out);
    ASSERT_TRUE(out.empty());
    // From 160 the first peer's slot is gone; new peers fill the table, and one more pushes the
    // peer used longest ago out, with its count.
    const size_t inTable = 1 + static_cast<size_t>(next) - 1;
    for (size_t p = inTable; p <= mirlan::log::kBurstSlots; ++p, ++next)
        limit.Admit(Download(peer(next), "X"), peer(next), false, 160, &out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text2.substr(0, 26), "left out 4 entries of 10.0");
    out.clear();

    // A clock set back ends every interval: the counts come out, the peers start afresh.
    for (int i = 0; i < kBurstEntries + 2; ++i)
        limit.Admit(Download("10.0.2.0", std::to_string(i)), "10.0.2.0", false, 161, &out);
    ASSERT_TRUE(out.empty());
    EXPECT_TRUE(limit.Admit(Download("10.0.2.0", "Y"), "10.0.2.0", false, 50, &out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text2.substr(0, 12), "left out 2 e");
}

// Any number of peers taking turns, each within its burst: all of them together have
// kPeersEntries a minute, the rest is counted in one summary; the peers the caller knows have a
// share of their own that the others cannot spend.
TEST(BurstLimit, AllPeersTogetherHaveAShareAndTheKnownPeersOneOfTheirOwn) {
    BurstLimit limit;
    std::vector<Entry> out;
    constexpr int kPeers = 200;
    int admitted = 0;
    for (int round = 0; round < 3; ++round) {
        for (int p = 0; p < kPeers; ++p) {
            const std::string peer = "10.0." + std::to_string(p / 100) + "." + std::to_string(p);
            admitted += limit.Admit(Unlisted(peer), peer, false, 10 + round, &out) ? 1 : 0;
        }
    }
    EXPECT_EQ(admitted, kPeersEntries);
    // A known peer's first entries during the flood.
    for (int i = 0; i < kBurstEntries; ++i)
        EXPECT_TRUE(
            limit.Admit(Download("10.9.9.9", std::to_string(i)), "10.9.9.9", true, 20, &out));
    EXPECT_TRUE(out.empty()) << out[0].text2;
    // The interval's end: one summary of the shared count, shaped after the first left out.
    limit.Due(10 + kBurstIntervalSeconds, &out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text1, Unlisted("10.0.0." + std::to_string(kPeersEntries)).text1);
    EXPECT_EQ(out[0].text2, "left out " + std::to_string(3 * kPeers - kPeersEntries) +
                                " entries of all peers beyond " + std::to_string(kPeersEntries) +
                                " in " + std::to_string(kBurstIntervalSeconds) + " s");
    EXPECT_FALSE(limit.Pending());
    // A new interval, a new share.
    EXPECT_TRUE(
        limit.Admit(Unlisted("10.0.0.1"), "10.0.0.1", false, 10 + kBurstIntervalSeconds, &out));
}

TEST(BurstLimit, TheCallSiteIsTheTextUpToWhereItsDataBegins) {
    using mirlan::log::CallSite;
    EXPECT_EQ(CallSite(Download("10.0.0.1", "A")), CallSite(Download("10.0.0.9", "ZZZ")));
    EXPECT_NE(CallSite(Download("10.0.0.1", "A")), CallSite(Unlisted("10.0.0.1")));
    Entry other = Download("10.0.0.1", "A");
    other.level = 100;
    EXPECT_NE(CallSite(other), CallSite(Download("10.0.0.1", "A")));
    other = Download("10.0.0.1", "A");
    other.function = "BdeSetClockThread()";
    EXPECT_NE(CallSite(other), CallSite(Download("10.0.0.1", "A")));
}

}  // namespace
