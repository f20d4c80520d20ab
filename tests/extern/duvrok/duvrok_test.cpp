// The terminal library against real terminals on loopback: name rules, addresses, result codes,
// a real transfer and a clock setting, misbehaving terminals, and the fault points.
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "extern/duvrok/duvrok.h"
#include "extern/duvrok/names.h"
#include "extern/faults/faults.h"
#include "extern/kernel/kernel.h"
#include "tests/extern/duvrok/terminal_fixture.h"

namespace {

using duvroktest::ReadBytes;
using duvroktest::ReadLineFrom;
using duvroktest::ScriptedPeer;
using duvroktest::WriteText;
using testsupport::ReadFile;
using testsupport::SetEnv;

class DuvrokTest : public duvroktest::TerminalFixture {};

std::string Stamp(const std::tm& t) {
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
    return text;
}

// A file of every byte value, long enough to take many send() calls.
std::string BinaryContent(size_t size) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i)
        content[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return content;
}

// ---------------------------------------------------------------------------------------------
// Names

TEST_F(DuvrokTest, NamesThatCouldLeaveTheFolderAreRefusedWithoutTouchingFilesOrNetwork) {
    StartTerminal("127.0.0.1");
    // Each refused name would lead to a real file if it reached the file system, so a check
    // that came too late would show up as a success or a transfer.
    testsupport::WriteFile(temp().File("x"), "outside");
    testsupport::MakeDirs(downloadDir() + "/a");
    PutFile("a/b", "below");
    PutFile("a\\b", "backslash");
    PutFile("x\x01", "control");
    PutFile("FEHL", "fehl");
    struct Case {
        const char* label;
        const char* src;
        const char* dst;
    };
    const Case cases[] = {
        {"parent", "../x", "../x"},
        {"slash", "a/b", "a/b"},
        {"backslash", "a\\b", "a\\b"},
        {"dot-dot", "..", ".."},
        {"dot", ".", "."},
        {"dots inside", "x..y", "x..y"},
        {"absolute", "/etc/passwd", "/etc/passwd"},
        {"blanks only", "   ", "   "},
        {"empty", "", ""},
        {"control character", "x\x01", "x\x01"},
        {"tab as padding", "FEHL\t", "FEHL\t"},
        {"blank inside", "FE HL", "FE HL"},
        {"null source", nullptr, "FEHL"},
        {"good source, bad target", "FEHL    ", "../FEHL"},
        {"bad source, good target", "../x", "FEHL    "},
        {"null target", "FEHL", nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DuvrokDownload("127.000.000.001", c.src, c.dst, 1), kDuvrokBadName) << c.label;
    }
    std::string tooLong(256, 'A');
    EXPECT_EQ(DuvrokDownload("127.0.0.1", tooLong.c_str(), "FEHL", 1), kDuvrokBadName);
    EXPECT_TRUE(Report("127.0.0.1").empty()) << "a refused name reached the terminal";
}

TEST_F(DuvrokTest, PaddedNamesLoseTheirBlanksAndTheFilesArriveWhole) {
    const std::string fehl = "E01;Maschine steht\nE02;Material fehlt\n";
    const std::string grund = BinaryContent(300000);
    PutFile("FEHL", fehl);
    PutFile("GRUND", grund);
    StartTerminal("127.0.0.1");

    EXPECT_EQ(DuvrokDownload("127.000.000.001", "FEHL    ", "FEHL    ", 1), kDuvrokOk);
    EXPECT_EQ(DuvrokDownload("127.0.0.1", "GRUND   ", "GRUND   ", 1), kDuvrokOk);

    EXPECT_EQ(ReadFile(StoreDir("127.0.0.1") + "/FEHL"), fehl);
    EXPECT_TRUE(ReadFile(StoreDir("127.0.0.1") + "/GRUND") == grund);
    EXPECT_EQ(Report("127.0.0.1"), (std::vector<std::string>{
                                       "file FEHL " + std::to_string(fehl.size()) + " bytes flag=1",
                                       "file GRUND 300000 bytes flag=1"}));
}

TEST_F(DuvrokTest, AnEmptyFileIsAFileToo) {
    PutFile("LEER", "");
    StartTerminal("127.0.0.1");
    EXPECT_EQ(DuvrokDownload("127.0.0.1", "LEER", "LEER", 0), kDuvrokOk);
    EXPECT_TRUE(testsupport::FileExists(StoreDir("127.0.0.1") + "/LEER"));
    EXPECT_EQ(Report("127.0.0.1"), std::vector<std::string>{"file LEER 0 bytes flag=0"});
}

// ---------------------------------------------------------------------------------------------
// Clock

TEST_F(DuvrokTest, SetClockSendsTheServicesLocalTimeModeAndFlag) {
    // Moved by 400 days, so that only the kernel's clock can give the date the terminal sees.
    kernel::SetClockOffsetForTesting(400LL * 86400);
    StartTerminal("127.0.0.1");
    std::string before = Stamp(kernel::LocalNow());
    int r = DuvrokSetClock("127.000.000.001", "*SYSVAL     ", "1");
    std::string after = Stamp(kernel::LocalNow());
    kernel::SetClockOffsetForTesting(0);

    EXPECT_EQ(r, kDuvrokOk);
    auto report = Report("127.0.0.1");
    ASSERT_EQ(report.size(), 1u);
    const std::string& line = report[0];
    ASSERT_EQ(line.size(),
              std::string("clock ").size() + 19 + std::string(" mode=*SYSVAL flag=1").size())
        << line;
    EXPECT_EQ(line.substr(0, 6), "clock ");
    std::string stamp = line.substr(6, 19);
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(line.substr(25), " mode=*SYSVAL flag=1");
}

TEST_F(DuvrokTest, ModeAndFlagMustEachBeOneWord) {
    StartTerminal("127.0.0.1");
    EXPECT_EQ(DuvrokSetClock("127.0.0.1", "", "1"), kDuvrokBadArgument);
    EXPECT_EQ(DuvrokSetClock("127.0.0.1", "*SYS VAL", "1"), kDuvrokBadArgument);
    EXPECT_EQ(DuvrokSetClock("127.0.0.1", "*SYSVAL", "\n"), kDuvrokBadArgument);
    EXPECT_EQ(DuvrokSetClock("127.0.0.1", nullptr, "1"), kDuvrokBadArgument);
    EXPECT_EQ(DuvrokSetClock("127.0.0.1", "*SYSVAL", nullptr), kDuvrokBadArgument);
    EXPECT_TRUE(Report("127.0.0.1").empty());
}

// ---------------------------------------------------------------------------------------------
// Addresses

TEST_F(DuvrokTest, TheNormalisedIpIsReadAsDecimal) {
    // Read as octal, "010" would be 8: nobody listens on 127.0.0.8.
    StartTerminal("127.0.0.10");
    PutFile("FEHL", "x");
    EXPECT_EQ(DuvrokSetClock("127.000.000.010", "*SYSVAL     ", "1"), kDuvrokOk);
    EXPECT_EQ(DuvrokDownload("127.000.000.010", "FEHL    ", "FEHL    ", 1), kDuvrokOk);
    EXPECT_EQ(Report("127.0.0.10").size(), 2u);
}

TEST_F(DuvrokTest, AddressesThatAreNotIPv4AreRefusedWithoutTraffic) {
    StartTerminal("127.0.0.1");
    PutFile("FEHL", "x");
    const char* const cases[] = {"",           "127.0.0",    "127.0.0.1.1",      "256.0.0.1",
                                 "127.0.0.1 ", " 127.0.0.1", "0127.0.0.1",       "127..0.1",
                                 "a.b.c.d",    "127.0.0.-1", "127.000.000.0001", "127.0.0.1\n"};
    for (const char* ip : cases) {
        EXPECT_EQ(DuvrokSetClock(ip, "*SYSVAL", "1"), kDuvrokBadAddress) << ip;
        EXPECT_EQ(DuvrokDownload(ip, "FEHL", "FEHL", 1), kDuvrokBadAddress) << ip;
    }
    EXPECT_EQ(DuvrokSetClock(nullptr, "*SYSVAL", "1"), kDuvrokBadAddress);
    EXPECT_EQ(DuvrokDownload(nullptr, "FEHL", "FEHL", 1), kDuvrokBadAddress);
    // The port is part of the terminal's address.
    for (const char* port : {"abc", "0", "70000", "66 65"}) {
        SetEnv("VARNEK_TERMINAL_PORT", port);
        EXPECT_EQ(DuvrokSetClock("127.0.0.1", "*SYSVAL", "1"), kDuvrokBadAddress) << port;
        EXPECT_EQ(DuvrokDownload("127.0.0.1", "FEHL", "FEHL", 1), kDuvrokBadAddress) << port;
    }
    EXPECT_TRUE(Report("127.0.0.1").empty());
}

TEST_F(DuvrokTest, ThePortIsReadAtEveryCall) {
    StartTerminal("127.0.0.1");
    SetEnv("VARNEK_TERMINAL_PORT", std::to_string(testsupport::PickFreePort()).c_str());
    EXPECT_EQ(DuvrokSetClock("127.0.0.1", "*SYSVAL", "1"), kDuvrokUnreachable);
    SetEnv("VARNEK_TERMINAL_PORT", std::to_string(port()).c_str());
    EXPECT_EQ(DuvrokSetClock("127.0.0.1", "*SYSVAL", "1"), kDuvrokOk);
}

// ---------------------------------------------------------------------------------------------
// Result codes

// What Windows would open as something else than the file of that name. Pure, so held on
// every host; the Windows build applies it before it opens anything.
TEST(DownloadNames, WhatWindowsReadsAsADeviceOrAnotherFileIsNoFileName) {
    struct Case {
        const char* name;
        bool refused;
    } cases[] = {
        {"FEHL", false},
        {"GRUND.TXT", false},
        {"COM", false},
        {"COM10", false},
        {"COMX", false},
        {"LPT\xB4", false},
        {"CONSOLE", false},
        {"\xB9"
         "COM",
         false},
        {"CON", true},
        {"nul.txt", true},
        {"Aux", true},
        {"conout$", true},
        {"COM1", true},
        {"com0.dat", true},
        {"LPT9", true},
        {"COM\xB9", true},
        {"com\xB2.txt", true},
        {"LPT\xB3", true},
        {"lpt\xB9.x.y", true},
        {"FEHL.", true},
        {"FEHL:x", true},
        {"F*", true},
        {"F?", true},
        {"a<b", true},
        {"a|b", true},
        {"\"q\"", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(duvrok_detail::NotAWindowsFileName(c.name), c.refused) << c.name;
}

TEST_F(DuvrokTest, WhatIsNotARegularFileInTheFolderIsNotFound) {
    StartTerminal("127.0.0.1");
    testsupport::WriteFile(temp().File("outside"), "outside");
    testsupport::MakeDirs(downloadDir() + "/DIR");
#ifdef _WIN32
    // Names Windows would read as a device, a stream, or as another file: never a file here.
    PutFile("FEHL", "fehl");
    // Files that the test can make under these names where the system lets it: Windows would
    // open the device, so they are refused before anything is opened.
    for (const char* device : {"COM\xB9", "LPT\xB3.txt"})
        PutFile(device, "device");
    const char* const names[] = {"MISSING", "DIR",    "CON",     "nul.txt",     "COM1",
                                 "FEHL.",   "FEHL:x", "COM\xB9", "LPT\xB3.txt", "com\xB2"};
#else
    ASSERT_EQ(symlink(temp().File("outside").c_str(), (downloadDir() + "/LINK").c_str()), 0);
    // A FIFO must not hang the call in open().
    ASSERT_EQ(mkfifo((downloadDir() + "/FIFO").c_str(), 0600), 0);
    const char* const names[] = {"MISSING", "LINK", "DIR", "FIFO"};
#endif
    for (const char* name : names) {
        EXPECT_EQ(DuvrokDownload("127.0.0.1", name, name, 1), kDuvrokNotFound) << name;
    }
    SetEnv("VARNEK_DOWNLOAD_DIR", temp().File("no-such-folder").c_str());
    EXPECT_EQ(DuvrokDownload("127.0.0.1", "FEHL    ", "FEHL    ", 1), kDuvrokNotFound);
    EXPECT_TRUE(Report("127.0.0.1").empty());
}

TEST_F(DuvrokTest, NobodyListeningIsUnreachable) {
    PutFile("FEHL", "x");
    EXPECT_EQ(DuvrokSetClock("127.0.0.1", "*SYSVAL", "1"), kDuvrokUnreachable);
    EXPECT_EQ(DuvrokDownload("127.0.0.1", "FEHL", "FEHL", 1), kDuvrokUnreachable);
}

TEST_F(DuvrokTest, ARefusingTerminalIsRefusedAndKeepsNothing) {
    PutFile("FEHL", "x");
    StartTerminal("127.0.0.1", {"--refuse"});
    EXPECT_EQ(DuvrokSetClock("127.0.0.1", "*SYSVAL", "1"), kDuvrokRefused);
    EXPECT_EQ(DuvrokDownload("127.0.0.1", "FEHL", "FEHL", 1), kDuvrokRefused);
    EXPECT_FALSE(testsupport::FileExists(StoreDir("127.0.0.1") + "/FEHL"));
}

TEST_F(DuvrokTest, ASilentTerminalTimesOutAfterTheConfiguredTime) {
    PutFile("FEHL", "x");
    StartTerminal("127.0.0.1", {"--silent"});
    for (int call = 0; call < 2; ++call) {
        auto start = std::chrono::steady_clock::now();
        int r = call == 0 ? DuvrokSetClock("127.0.0.1", "*SYSVAL", "1")
                          : DuvrokDownload("127.0.0.1", "FEHL", "FEHL", 1);
        auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r, kDuvrokTimeout);
        // VARNEK_TERMINAL_TIMEOUT is 1 s: the call waited for it, and not without bound.
        EXPECT_GE(elapsed, std::chrono::milliseconds(900));
        EXPECT_LT(elapsed, std::chrono::seconds(5));
    }
}

// Terminals that break the exchange off or answer nonsense, scripted per case.
TEST_F(DuvrokTest, BrokenExchangesAndGarbledAnswersAreBroken) {
    PutFile("FEHL", BinaryContent(100000));
    struct Case {
        const char* label;
        int expected;
        std::function<void(int)> script;
    };
    const Case cases[] = {
        {"closes after the request line", kDuvrokBroken, [](int fd) { ReadLineFrom(fd); }},
        {"closes in the middle of the file", kDuvrokBroken,
         [](int fd) {
             ReadLineFrom(fd);
             ReadBytes(fd, 1000);
         }},
        {"answers nonsense", kDuvrokBroken,
         [](int fd) {
             ReadLineFrom(fd);
             ReadBytes(fd, 100000);
             WriteText(fd, "YES\n");
         }},
        {"answers OK without a line feed", kDuvrokBroken,
         [](int fd) {
             ReadLineFrom(fd);
             ReadBytes(fd, 100000);
             WriteText(fd, "OK");
         }},
        {"answers an endless line", kDuvrokBroken,
         [](int fd) {
             ReadLineFrom(fd);
             ReadBytes(fd, 100000);
             WriteText(fd, std::string(1000, 'E'));
             ReadBytes(fd, 1);
         }},
        {"refuses before the file is through", kDuvrokRefused,
         [](int fd) {
             ReadLineFrom(fd);
             WriteText(fd, "ERR disk full\n");
             ReadBytes(fd, 100000);
         }},
        {"answers OK after the whole file", kDuvrokOk,
         [](int fd) {
             ReadLineFrom(fd);
             ReadBytes(fd, 100000);
             WriteText(fd, "OK\n");
         }},
    };
    for (const Case& c : cases) {
        ScriptedPeer peer(port(), c.script);
        EXPECT_EQ(DuvrokDownload("127.0.0.1", "FEHL", "FEHL", 1), c.expected) << c.label;
    }
}

// Every path closes what it opened: the service calls the library for weeks without a restart.
TEST_F(DuvrokTest, NoDescriptorIsLeftOpenOnAnyPath) {
    auto openDescriptors = [] {
#ifdef _WIN32
        DWORD count = 0;
        GetProcessHandleCount(GetCurrentProcess(), &count);
        return static_cast<int>(count);
#else
        int count = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator("/proc/self/fd")) {
            ++count;
        }
        return count;
#endif
    };
    PutFile("FEHL", BinaryContent(50000));
    testsupport::MakeDirs(downloadDir() + "/DIR");
    int before = openDescriptors();
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(DuvrokDownload("127.0.0.1", "FEHL", "FEHL", 1), kDuvrokUnreachable);
        EXPECT_EQ(DuvrokDownload("127.0.0.1", "DIR", "DIR", 1), kDuvrokNotFound);
        EXPECT_EQ(DuvrokDownload("127.0.0.1", "MISSING", "MISSING", 1), kDuvrokNotFound);
        {
            ScriptedPeer peer(port(), [](int fd) { ReadLineFrom(fd); });
            EXPECT_EQ(DuvrokDownload("127.0.0.1", "FEHL", "FEHL", 1), kDuvrokBroken);
        }
        {
            ScriptedPeer peer(port(), [](int fd) {
                ReadLineFrom(fd);
                WriteText(fd, "ERR no\n");
            });
            EXPECT_EQ(DuvrokSetClock("127.0.0.1", "*SYSVAL", "1"), kDuvrokRefused);
        }
    }
    EXPECT_EQ(openDescriptors(), before);
}

// ---------------------------------------------------------------------------------------------
// Fault points

TEST_F(DuvrokTest, ArmedFaultPointsHandBackTheirValueWithoutTraffic) {
    struct Case {
        const char* point;
        int value;
    };
    const Case cases[] = {{"duvrok.download", 3}, {"duvrok.download", 10}, {"duvrok.download", -5},
                          {"duvrok.download", 0}, {"duvrok.setclock", 3},  {"duvrok.setclock", -5}};
    // Nobody listens: a call that went to the network would be unreachable.
    for (const Case& c : cases) {
        faults::Arm(c.point, 1, c.value);
        bool download = std::string(c.point) == "duvrok.download";
        auto call = [download] {
            return download ? DuvrokDownload("127.0.0.1", "../x", "../x", 1)
                            : DuvrokSetClock("127.0.0.1", "*SYSVAL", "1");
        };
        EXPECT_EQ(call(), c.value) << c.point;
        EXPECT_EQ(call(), download ? kDuvrokBadName : kDuvrokUnreachable) << c.point;
    }
}

}  // namespace
