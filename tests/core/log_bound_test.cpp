// The real gateway under a flood from one peer and from many: what they can write to the service
// log is bounded, so the log's history (the start notice, errors before the flood) stays in the
// rotated generations, and a listed terminal's errors are still written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/gateway.h"

namespace gateway {
namespace {

namespace ts = testsupport;

class LogBoundTest : public GatewayTest {};

// Every entry of the log and its generations, oldest first.
std::vector<ts::LogEntry> AllGenerations(const std::string& log) {
    std::vector<ts::LogEntry> all;
    for (int g = 5; g >= 0; --g) {
        auto part = ts::ReadLog(g == 0 ? log : log + "." + std::to_string(g));
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

TEST_F(LogBoundTest, AFloodOfDownloadRequestsFromOnePeerLeavesTheHistoryAndOtherPeersAlone) {
    // The package's settings: its bound and its level.
    settings["MAXLOGSIZE"] = "4096";
    settings["ERRLEVEL"] = "100";
    settings["TERMCHECK"] = "TRUE";
    ts::WriteFile(TerminalDat(),
                  TerminalLine("127.000.000.001", '0') + TerminalLine("127.000.000.002", '0'));
    Start();
    ASSERT_TRUE(WaitStarted());

    // An error before the flood.
    ASSERT_EQ(SendFrame(srvPort, "127.0.0.3", 0x82, "X1 1").data(), "45");
    const std::string earlier = "Fehler CheckClient(): Terminal: 127.000.000.003 nicht angemeldet!";
    ASSERT_TRUE(WaitLog(earlier));

    // Each frame names a file that is not there, each name another: every one is an error
    // entry of its own, which the repeat filter cannot fold. Long names: written whole, the
    // flood would be some 40 MB of log, past the six files' 24 MB.
    constexpr int kFlood = 150000;
    int answered = 0;
    for (int i = 0; i < kFlood; ++i) {
        std::string name = "N" + std::to_string(i) + "-";
        name.resize(200, 'x');
        if (SendFrame(srvPort, "127.0.0.1", 0x83, name).data() == "94")
            ++answered;
    }
    EXPECT_EQ(answered, kFlood) << "every request is answered all the same";

    // Another terminal's first error.
    ASSERT_EQ(SendFrame(srvPort, "127.0.0.2", 0x83, "FIRST").data(), "94");
    const std::string second = "Fehler: DuvrokDownload! IP:127.000.000.002 File:FIRST";
    ASSERT_TRUE(WaitLog(second));

    // The count of what was left out is written at the latest when the gateway ends.
    RequestStop();
    ASSERT_EQ(WaitEnded(), 0);

    const auto log = AllGenerations(LogPath());
    size_t starts = 0, earlierErrors = 0, secondErrors = 0;
    long long written = 0, leftOut = 0;
    const std::string flood = "Fehler: DuvrokDownload! IP:127.000.000.001 File:N";
    for (const ts::LogEntry& e : log) {
        starts += StartsWith(e.text1, "Hinweis: VARNEK gestartet!") ? 1 : 0;
        earlierErrors += e.text1 == earlier ? 1 : 0;
        secondErrors += e.text1 == second ? 1 : 0;
        if (!StartsWith(e.text1, flood))
            continue;
        if (e.text2.empty()) {
            ++written;
        } else {
            ASSERT_TRUE(StartsWith(e.text2, "left out ")) << e.text2;
            EXPECT_NE(e.text2.find(" entries of 127.0.0.1 "), std::string::npos) << e.text2;
            leftOut += std::stoll(e.text2.substr(9));
        }
    }
    EXPECT_EQ(starts, 1u);
    EXPECT_EQ(earlierErrors, 1u);
    EXPECT_EQ(secondErrors, 1u);
    // Nothing is lost without a count: every request's error is a line or in a summary.
    EXPECT_EQ(written + leftOut, kFlood);
    EXPECT_GT(written, 0);
    EXPECT_FALSE(ts::FileExists(LogPath() + ".1")) << "the flood cost a few lines, no rotation";
}

// Eighty addresses taking turns, more than the bound follows one by one, each frame a download
// request with a name of its own, at the package's bound: all peers together write a few entries
// a minute and one count, where each frame used to write an entry (2,000 of them cycled every
// generation of a small log many times over).
TEST_F(LogBoundTest, AFloodFromManyPeersLeavesTheHistoryAndAListedTerminalsErrors) {
    settings["MAXLOGSIZE"] = "8";
    settings["ERRLEVEL"] = "100";
    settings["TERMCHECK"] = "TRUE";
    ts::WriteFile(TerminalDat(), TerminalLine("127.000.000.002", '0'));
    Start();
    ASSERT_TRUE(WaitStarted());

    ASSERT_EQ(SendFrame(srvPort, "127.0.0.3", 0x82, "X1 1").data(), "45");
    const std::string earlier = "Fehler CheckClient(): Terminal: 127.000.000.003 nicht angemeldet!";
    ASSERT_TRUE(WaitLog(earlier));

    constexpr int kAddresses = 80;
    constexpr int kFlood = 2000;
    int refused = 0;
    const std::string second = "Fehler: DuvrokDownload! IP:127.000.000.002 File:FIRST";
    for (int i = 0; i < kFlood; ++i) {
        if (i == kFlood / 2) {
            EXPECT_EQ(SendFrame(srvPort, "127.0.0.2", 0x83, "FIRST").data(), "94");
        }
        const std::string from = "127.0.0." + std::to_string(100 + i % kAddresses);
        if (SendFrame(srvPort, from, 0x83, "N" + std::to_string(i)).data() == "45")
            ++refused;
    }
    EXPECT_EQ(refused, kFlood);
    RequestStop();
    ASSERT_EQ(WaitEnded(), 0);

    const auto log = AllGenerations(LogPath());
    size_t starts = 0, earlierErrors = 0, secondErrors = 0;
    long long written = 0, counted = 0;
    const std::string flood = "Fehler CheckClient(): Terminal: 127.000.000.1";
    for (const ts::LogEntry& e : log) {
        starts += StartsWith(e.text1, "Hinweis: VARNEK gestartet!") ? 1 : 0;
        earlierErrors += e.text1 == earlier ? 1 : 0;
        secondErrors += e.text1 == second ? 1 : 0;
        if (!StartsWith(e.text1, flood))
            continue;
        if (e.text2.empty())
            ++written;
        else if (StartsWith(e.text2, "left out "))
            counted += std::stoll(e.text2.substr(9));
        else if (StartsWith(e.text2, "repeated "))
            counted += std::stoll(e.text2.substr(9));
        else
            ADD_FAILURE() << e.text2;
    }
    EXPECT_GE(starts, 1u);
    EXPECT_EQ(earlierErrors, 1u);
    EXPECT_EQ(secondErrors, 1u);
    // Nothing is lost without a count: every frame's entry is a line or in a summary.
    EXPECT_EQ(written + counted, kFlood);
    EXPECT_LE(written, 2 * 30) << "all peers together write a few entries a minute";
}

}  // namespace
}  // namespace gateway
