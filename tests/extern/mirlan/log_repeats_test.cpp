// The service log's repeat filter: the collapse of repeated entries.
#include "extern/mirlan/log_repeats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mirlan::log::Entry;
using mirlan::log::RepeatFilter;

Entry Make(const std::string& text1, const std::string& text2 = "") {
    return Entry{"varnek", "HandleSession()", 1, 0, 0, text1, text2};
}

const Entry kA = Make("Fehler CheckClient(): Terminal: 192.000.002.007 nicht angemeldet!");
const Entry kB = Make("Fehler CheckClient(): Terminal: 192.000.002.008 nicht angemeldet!");

// What a summary of `n` repeats of `e` looks like.
Entry Summary(const Entry& e, long long n) {
    Entry s = e;
    s.text2 = "repeated " + std::to_string(n) + " times";
    if (!e.text2.empty())
        s.text2 += ": " + e.text2;
    return s;
}

std::string Show(const std::vector<Entry>& entries) {
    std::string s;
    for (const Entry& e : entries)
        s += "[" + e.text1.substr(e.text1.size() > 20 ? e.text1.size() - 20 : 0) + " | " + e.text2 +
             "] ";
    return s;
}

struct Offered {
    Entry entry;
    long long at;
};

TEST(RepeatFilter, WritesTheFirstOfARunAndItsCountOnceAMinuteAndAtTheEnd) {
    struct Case {
        const char* name;
        std::vector<Offered> offered;
        std::vector<Entry> written;  // by the offers, then by the flush at the end
    } cases[] = {
        {"a run cut by another entry keeps its count until the end",
         {{kA, 0}, {kA, 1}, {kA, 2}, {kB, 3}},
         {kA, kB, Summary(kA, 2)}},
        {"a minute after the first line the count so far is written",
         {{kA, 0}, {kA, 10}, {kA, 61}},
         {kA, Summary(kA, 1), Summary(kA, 1)}},
        {"an entry after a quiet minute is a first entry again", {{kA, 0}, {kA, 120}}, {kA, kA}},
        {"two addresses taking turns are both collapsed",
         {{kA, 0}, {kB, 0}, {kA, 1}, {kB, 1}, {kA, 2}, {kB, 2}},
         {kA, kB, Summary(kA, 2), Summary(kB, 2)}},
        {"the second text is kept after the count",
         {{Make("Fehler CSocketReadOfLen", "read: timed out"), 0},
          {Make("Fehler CSocketReadOfLen", "read: timed out"), 5}},
         {Make("Fehler CSocketReadOfLen", "read: timed out"),
          Summary(Make("Fehler CSocketReadOfLen", "read: timed out"), 1)}},
        {"a clock set back does not hold a summary back",
         {{kA, 1000}, {kA, 1001}, {kA, 500}},
         {kA, Summary(kA, 1), Summary(kA, 1)}},
        {"another level, code or function is another entry",
         {{kA, 0},
          {Entry{"varnek", "HandleSession()", 100, 0, 0, kA.text1, ""}, 0},
          {Entry{"varnek", "HandleSession()", 1, 0, 7, kA.text1, ""}, 0},
          {Entry{"varnek", "MldLog()", 1, 0, 0, kA.text1, ""}, 0}},
         {kA, Entry{"varnek", "HandleSession()", 100, 0, 0, kA.text1, ""},
          Entry{"varnek", "HandleSession()", 1, 0, 7, kA.text1, ""},
          Entry{"varnek", "MldLog()", 1, 0, 0, kA.text1, ""}}},
    };
    for (const Case& c : cases) {
        RepeatFilter filter;
        std::vector<Entry> written;
        for (const Offered& o : c.offered)
            filter.Offer(o.entry, o.at, &written);
        filter.Flush(&written);
        EXPECT_TRUE(written == c.written) << c.name << ": " << Show(written);
        std::vector<Entry> again;
        filter.Flush(&again);
        EXPECT_TRUE(again.empty()) << c.name;
    }
}

// A first entry that the disk did not take must not make its repeats mere counts behind a line
// that is nowhere: the next equal entry is written as a first entry.
TEST(RepeatFilter, AnEntryThatWasNotWrittenIsNoFirstEntry) {
    RepeatFilter filter;
    std::vector<Entry> out;
    filter.Offer(kA, 0, &out);
    ASSERT_EQ(out.size(), 1u);
    filter.Unwritten(kA);
    out.clear();
    filter.Offer(kA, 1, &out);
    EXPECT_EQ(out.size(), 1u) << Show(out);
    out.clear();
    filter.Offer(kA, 2, &out);  // written this time: the next is a repeat again
    EXPECT_TRUE(out.empty()) << Show(out);
}

TEST(RepeatFilter, AFloodGivesAtMostOneLineAMinuteAndLosesNoCount) {
    RepeatFilter filter;
    std::vector<Entry> written;
    constexpr long long kSeconds = 600;
    constexpr long long kPerSecond = 100;
    for (long long t = 0; t < kSeconds; ++t) {
        for (long long i = 0; i < kPerSecond; ++i)
            filter.Offer(kA, t, &written);
    }
    filter.Flush(&written);
    ASSERT_FALSE(written.empty());
    EXPECT_TRUE(written[0] == kA);
    EXPECT_LE(written.size(), static_cast<size_t>(kSeconds / 60 + 2));
    long long counted = 1;
    for (size_t i = 1; i < written.size(); ++i) {
        ASSERT_EQ(written[i].text2.rfind("repeated ", 0), 0u) << written[i].text2;
        counted += std::stoll(written[i].text2.substr(9));
    }
    EXPECT_EQ(counted, kSeconds * kPerSecond);
}

TEST(RepeatFilter, DueWritesOnlyWhatAMinuteHasPassedFor) {
    RepeatFilter filter;
    std::vector<Entry> written;
    filter.Offer(kA, 0, &written);
    filter.Offer(kA, 1, &written);
    filter.Offer(kB, 30, &written);
    filter.Offer(kB, 31, &written);
    ASSERT_TRUE(filter.Pending());
    written.clear();
    filter.Due(59, &written);
    EXPECT_TRUE(written.empty()) << Show(written);
    filter.Due(60, &written);
    EXPECT_TRUE(written == std::vector<Entry>{Summary(kA, 1)}) << Show(written);
    EXPECT_TRUE(filter.Pending());
    written.clear();
    filter.Due(90, &written);
    EXPECT_TRUE(written == std::vector<Entry>{Summary(kB, 1)}) << Show(written);
    EXPECT_FALSE(filter.Pending());
}

TEST(RepeatFilter, AnEntryPushedOutOfTheTableLeavesItsCountBehind) {
    RepeatFilter filter;
    std::vector<Entry> written;
    filter.Offer(kA, 0, &written);
    filter.Offer(kA, 0, &written);
    for (size_t i = 0; i < mirlan::log::kRepeatSlots; ++i)
        filter.Offer(Make("other " + std::to_string(i)), 1, &written);
    // kA was seen longest ago: the last new entry took its place, after its count.
    ASSERT_GE(written.size(), 3u);
    EXPECT_TRUE(written[written.size() - 2] == Summary(kA, 1)) << Show(written);
    written.clear();
    filter.Offer(kA, 2, &written);
    EXPECT_TRUE(written == std::vector<Entry>{kA}) << "a first entry again: " << Show(written);
}

TEST(RepeatFilter, EntriesThatDifferOnlyInTheCountsOfTheirErrorTextAreAlike) {
    struct Case {
        const char* a;
        const char* b;
        bool alike;
    } cases[] = {
        {"read: 17 of 200 bytes received", "read: 9 of 120 bytes received", true},
        {"read: 0 of 3 bytes received", "read: 252 of 253 bytes received", true},
        {"waited 5 s.", "waited 60 s.", true},
        {"length 7", "length 7x", false},
        {"read: 17 of 200 bytes received", "write: 17 of 200 bytes sent", false},
        {"17 bytes", "bytes", false},
        // Digits joined to a letter or by a dot to more digits are a name, not a count.
        {"open: No such file (D:\\COMM\\MSGIN2.LOG)", "open: No such file (D:\\COMM\\MSGIN3.LOG)",
         false},
        {"type 0x82", "type 0x83", false},
        {"connect: refused (192.000.002.007)", "connect: refused (192.000.002.008)", false},
        {"192.000.002.007 sent 4 bytes", "192.000.002.007 sent 12 bytes", true},
        {"refused (192.000.002.007)", "refused (7)", false},
        {"version 1.5", "version 1.6", false},
    };
    for (const Case& c : cases) {
        Entry a = Make("Fehler CSocketReadOfLen", c.a);
        Entry b = Make("Fehler CSocketReadOfLen", c.b);
        EXPECT_EQ(mirlan::log::Alike(a, b), c.alike) << c.a << " / " << c.b;
        EXPECT_EQ(mirlan::log::Alike(b, a), c.alike) << c.b << " / " << c.a;
    }
    // text1 is the gateway's own sentence with its data: a journal line kept in the log, or
    // a count the gateway wrote itself, is never folded into another.
    const std::string kept = "Fehler beim loggen (Mld-Dat): 127.000.000.010BDE-Terminal   ";
    EXPECT_FALSE(mirlan::log::Alike(Make(kept + "2612121305010070x80009FILL-1001"),
                                    Make(kept + "2612121305020080x80009FILL-1002")));
    EXPECT_FALSE(mirlan::log::Alike(Make("entry 1"), Make("entry 2")));
    EXPECT_TRUE(mirlan::log::Alike(Make("entry 1"), Make("entry 1")));
    // The numbers of the codes are no text: another code is another entry.
    EXPECT_FALSE(mirlan::log::Alike(Entry{"varnek", "f()", 1, 0, 104, "x", ""},
                                    Entry{"varnek", "f()", 1, 0, 110, "x", ""}));
}

// A flood of cut frames of every length: one line whole, then counts, and the summary carries
// the texts of the line that was written.
TEST(RepeatFilter, AFloodOfChangingCountsIsCollapsedBehindItsFirstLine) {
    RepeatFilter filter;
    std::vector<Entry> written;
    auto cut = [](int length) {
        return Make("Fehler CSocketReadOfLen", "read: " + std::to_string(length / 2) + " of " +
                                                   std::to_string(length) + " bytes received");
    };
    for (int i = 0; i < 3000; ++i)
        filter.Offer(cut(1 + i % 250), i / 100, &written);  // 100 a second, 30 s
    filter.Flush(&written);
    EXPECT_TRUE(written == (std::vector<Entry>{cut(1), Summary(cut(1), 2999)})) << Show(written);
}

}  // namespace
