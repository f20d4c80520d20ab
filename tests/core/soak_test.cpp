// Soak: many connections of mixed frames from many terminals, with bookings through the real
// booking program, against the real gateway binary. Afterwards nothing is lost, doubled or
// torn, and the gateway holds exactly the descriptors and about the memory it held before.
//
// The connection count comes from VARNEK_SOAK_CONNECTIONS (default 3000, which runs in a few
// seconds); bench/run-soak.sh runs the same test with 100,000.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "tests/core/harness.h"

namespace {

using namespace harness;

long EnvLong(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atol(v) : fallback;
}

// One planned connection and what must come back.
struct Planned {
    std::string source;
    unsigned char echo = 0, type = 0;
    std::string data;
    unsigned char replyType = 0;
    std::string replyData;
    bool booking = false;  // reaches the booking program
    char kind = 0;         // 'B' or 'Z'
    std::string id;        // unique per connection
};

constexpr unsigned char kAck = 0x85, kErr = 0x84, kData = 0x86;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
#else
constexpr bool kSanitizerBuild = false;
#endif
const char kAnswer[] = "ANSWER-OK";

std::string Ip(int last) {
    return "127.0.0." + std::to_string(last);
}

// Terminals 127.0.0.10..39 are in the terminal file at the start, 127.0.0.40..49 register by
// logging on during the warm-up; 127.0.0.200..209 are never listed.
constexpr int kFirstFiled = 10, kFirstRegistered = 40, kListedEnd = 50;
constexpr int kFirstUnlisted = 200, kUnlistedCount = 10;

std::string TerminalFileLine(int last) {
    // A log-on journal line with the download flag '0' in column 53.
    return benchnet::NormalisedIp(Ip(last)) + "BDE-Terminal   261212120000000" + "0x80002A0";
}

Planned Plan(long i) {
    Planned p;
    char id[24];
    std::snprintf(id, sizeof id, "%07ld", i);
    p.id = id;
    p.echo = static_cast<unsigned char>(i & 255);
    std::string listed = Ip(kFirstFiled + static_cast<int>(i % (kListedEnd - kFirstFiled)));
    std::string unlisted = Ip(kFirstUnlisted + static_cast<int>(i % kUnlistedCount));
    p.source = listed;
    p.replyType = kAck;
    switch (i % 10) {
        case 0:
        case 1:  // booking with answer, kind 'B'
            p.type = 0x81;
            p.data = "BK" + p.id + "-with-answer";
            p.replyType = kData;
            p.replyData = kAnswer;
            p.booking = true;
            p.kind = 'B';
            break;
        case 2:  // booking with answer, kind 'Z': 'N' at position 2, 30 characters
            p.type = 0x81;
            p.data = "ZZN" + p.id + std::string(20, '-');
            p.replyType = kData;
            p.replyData = kAnswer;
            p.booking = true;
            p.kind = 'Z';
            break;
        case 3:  // booking without answer
            p.type = 0x82;
            p.data = "BO" + p.id;
            p.booking = true;
            p.kind = 'B';
            break;
        case 4:
        case 9:  // log-on of a listed terminal
            p.type = 0x80;
            p.data = "L" + p.id;
            break;
        case 5:  // a type the gateway does not act on
            p.type = 0x20;
            p.data = "U" + p.id;
            break;
        case 6:  // download request with TERMCHECK off
            p.type = 0x83;
            p.data = "D" + p.id;
            break;
        case 7:  // booking from an unlisted terminal
            p.source = unlisted;
            p.type = 0x81;
            p.data = "BU" + p.id;
            p.replyType = kErr;
            p.replyData = "45";
            break;
        case 8:  // unknown type from an unlisted terminal
            p.source = unlisted;
            p.type = 0x7f;
            p.data = "X" + p.id;
            break;
    }
    return p;
}

// The key under which a message is counted: terminal, echo, type, length and data.
using Key = std::tuple<std::string, int, int, int, std::string>;

TEST(Soak, MixedLoadLosesNothingDoublesNothingAndLeavesNoTrace) {
    const long total = EnvLong("VARNEK_SOAK_CONNECTIONS", 3000);
    const int clients = static_cast<int>(EnvLong("VARNEK_SOAK_CLIENTS", 4));
    TempDir dir;
    GatewayOptions o;
    o.errLevel = 1000;
    o.maxLogSize = 10000;
    Gateway gw(dir, o);
    std::string filed;
    for (int t = kFirstFiled; t < kFirstRegistered; ++t)
        filed += TerminalFileLine(t) + "\n";
    testsupport::WriteFile(gw.TermDat(), filed);
    BookingSim sim(dir, gw.bookingPort(), {"normal", kAnswer, 0});
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(gw.Start());

    // Warm-up: the new terminals log on, and every kind of exchange runs once, so that what
    // the process sets up on first use is in place before the figures are taken.
    std::vector<Planned> warm;
    for (int t = kFirstRegistered; t < kListedEnd; ++t) {
        Planned p;
        p.source = Ip(t);
        p.echo = static_cast<unsigned char>(t);
        p.type = 0x80;
        p.data = "RG" + std::to_string(t);
        p.replyType = kAck;
        warm.push_back(p);
    }
    for (long i = 0; i < 10; ++i) {
        Planned p = Plan(i);
        p.id = "w" + p.id;
        p.data += "w";
        warm.push_back(p);
    }
    for (const auto& p : warm) {
        Reply r = Send(p.source, gw.port(), p.echo, p.type, p.data);
        ASSERT_TRUE(r.whole) << p.data;
        ASSERT_EQ(r.type(), p.replyType) << p.data;
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return LineCount(gw.MsgOut()) == warm.size(); }));
    const int fdsBefore = OpenFdCount(gw.pid());
    const long rssBefore = RssKb(gw.pid());
    ASSERT_GT(fdsBefore, 0);

    // The run: `clients` terminals at a time, each connection one planned frame.
    std::vector<Planned> plan;
    plan.reserve(static_cast<size_t>(total));
    for (long i = 0; i < total; ++i)
        plan.push_back(Plan(i));
    std::vector<Reply> replies(plan.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            for (size_t i; (i = next.fetch_add(1)) < plan.size();) {
                const Planned& p = plan[i];
                replies[i] = Send(p.source, gw.port(), p.echo, p.type, p.data);
            }
        });
    }
    for (auto& t : threads)
        t.join();

    // Every terminal got its own whole reply, its echo in byte 0.
    long wrong = 0;
    for (size_t i = 0; i < plan.size(); ++i) {
        const Reply& r = replies[i];
        bool ok = r.whole && r.echo() == plan[i].echo && r.type() == plan[i].replyType &&
                  r.data() == plan[i].replyData;
        if (!ok && ++wrong <= 5) {
            ADD_FAILURE() << "connection " << i << " (" << plan[i].data << "): reply of "
                          << r.bytes.size() << " bytes, type " << int(r.type());
        }
    }
    ASSERT_EQ(wrong, 0);

    const size_t connections = warm.size() + plan.size();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return LineCount(gw.MsgOut()) >= connections; }, 30s))
        << LineCount(gw.MsgOut());
    const int fdsAfter = OpenFdCount(gw.pid());
    const long rssAfter = RssKb(gw.pid());

    // Every frame exactly once in the incoming journal, every reply exactly once in the outgoing.
    std::map<Key, int> sentFrames, sentReplies;
    auto count = [](std::map<Key, int>& m, const std::string& src, int echo, int type,
                    const std::string& data) {
        m[Key{benchnet::NormalisedIp(src), echo, type, static_cast<int>(data.size()), data}]++;
    };
    for (const auto* list : {&warm, &plan}) {
        for (const auto& p : *list) {
            count(sentFrames, p.source, p.echo, p.type, p.data);
            count(sentReplies, p.source, p.echo, p.replyType, p.replyData);
        }
    }
    for (auto [path, expected] :
         {std::pair{gw.MsgIn(), &sentFrames}, std::pair{gw.MsgOut(), &sentReplies}}) {
        Journal j = ReadJournal(path);
        EXPECT_TRUE(j.torn.empty()) << path << ": " << j.torn.size()
                                    << " torn, first: " << (j.torn.empty() ? "" : j.torn.front());
        EXPECT_EQ(j.lines.size(), connections) << path;
        std::map<Key, int> seen;
        for (const auto& l : j.lines)
            seen[Key{l.ip, l.echo, l.type, l.length, l.data}]++;
        long missing = 0, extra = 0;
        for (const auto& [k, n] : *expected) {
            auto it = seen.find(k);
            int s = it == seen.end() ? 0 : it->second;
            if (s < n)
                missing += n - s;
            if (s > n)
                extra += s - n;
        }
        EXPECT_EQ(missing, 0) << path;
        EXPECT_EQ(extra, 0) << path;
    }

    // Every booking of a listed terminal exactly once at the booking program, of its kind.
    std::map<std::string, int> booked;
    std::map<std::string, char> kinds;
    for (const auto& line : sim.Records()) {
        size_t tab = line.find('\t');
        ASSERT_EQ(tab, 52u) << "torn booking record: " << line;
        std::string data = line.substr(tab + 1);
        std::string id = data.substr(0, 2) == "21" ? data.substr(4, 7) : data.substr(2, 7);
        if (data.back() == 'w')
            id = "w" + id;
        booked[id]++;
        kinds[id] = line[47];
    }
    long bookings = 0, doubled = 0, lost = 0;
    for (const auto* list : {&warm, &plan}) {
        for (const auto& p : *list) {
            if (!p.booking)
                continue;
            ++bookings;
            int n = booked.count(p.id) ? booked[p.id] : 0;
            if (n == 0)
                ++lost;
            if (n > 1)
                ++doubled;
            if (n >= 1) {
                EXPECT_EQ(kinds[p.id], p.kind) << p.id;
            }
        }
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(doubled, 0);
    EXPECT_EQ(static_cast<long>(sim.Records().size()), bookings);

    // The terminal file holds the 30 filed and the 10 registered terminals, nothing more.
    Journal terms = ReadJournal(gw.TermDat());
    EXPECT_TRUE(terms.torn.empty());
    EXPECT_EQ(terms.lines.size(), static_cast<size_t>(kListedEnd - kFirstFiled));

    // No torn entry in the service log (nor in its rotated part), and no failure but the
    // unlisted terminals' bookings and unknown types.
    for (const std::string& log : {gw.Log(), gw.Log() + ".1"}) {
        if (!testsupport::FileExists(log))
            continue;
        auto torn = TornLogLines(log);
        EXPECT_TRUE(torn.empty()) << log << ": " << torn.size()
                                  << " torn, first: " << (torn.empty() ? "" : torn.front());
    }
    for (const auto& e : gw.LogEntries()) {
        if (e.level != 1)
            continue;
        EXPECT_NE(e.text1.find("nicht angemeldet"), std::string::npos)
            << e.function << " " << e.text1 << " " << e.text2;
    }

    // The same descriptors as before, and about the same memory. A sanitizer build of the
    // gateway (the same preset as this test's) keeps freed memory in quarantine on purpose, so
    // there only the descriptors count.
    EXPECT_EQ(fdsAfter, fdsBefore);
    if (!kSanitizerBuild) {
        constexpr long kRssSlackKb = 512;
        EXPECT_LE(rssAfter, rssBefore + kRssSlackKb) << "before " << rssBefore << " kB";
    }
    RecordProperty("connections", static_cast<int>(connections));
    RecordProperty("fds", fdsAfter);
    RecordProperty("rss_before_kb", static_cast<int>(rssBefore));
    RecordProperty("rss_after_kb", static_cast<int>(rssAfter));
    std::printf("soak: %zu connections, %ld bookings; fds %d -> %d; VmRSS %ld -> %ld kB\n",
                connections, bookings, fdsBefore, fdsAfter, rssBefore, rssAfter);
}

}  // namespace
