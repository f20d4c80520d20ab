// varnekctl check as a real binary on real parameter files: a table of good and bad files with
// the finding each must name, the listing byte for byte as the reader prints it, and no key wait
// even on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "config/keyini.h"
#include "config/settings.h"
#include "tests/support/support.h"

namespace {

namespace ts = testsupport;

// Every setting of the gateway with a value it takes (SRVPORT is the test's free port).
const std::vector<std::pair<std::string, std::string>> kGoodSettings = {
    {"SRVPORT", "6664"},         {"LOGDATEI", "VARNEK.LOG"}, {"MSGINDAT", "MSGIN.LOG"},
    {"MSGOUTDAT", "MSGOUT.LOG"}, {"TERMDAT", "TERM.DAT"},    {"MAXLOGSIZE", "2000"},
    {"ERRLEVEL", "1000"},        {"SRVTOUT", "1"},           {"BDETOUT", "3"},
    {"BCHGIP", "127.0.0.1"},     {"BCHGPORT", "3333"},       {"BCHGTOUT", "5"},
    {"TERMCHECK", "TRUE"},
};

// A parameter file of the good settings, with `changes` applied: a value replaces the good
// one, an empty value drops the key. KEYINI is line 1, [VARNEK] line 2, SRVPORT line 3, and
// so on in the order above.
std::string File(const std::map<std::string, std::string>& changes = {}) {
    std::string text = "KEYINI\n[VARNEK]\n";
    for (const auto& [key, value] : kGoodSettings) {
        auto change = changes.find(key);
        if (change == changes.end())
            text += key + " = " + value + "\n";
        else if (!change->second.empty())
            text += key + " = " + change->second + "\n";
    }
    return text;
}

// A setting's line of check's output: its name, the value the gateway runs with, and where
// that came from.
std::string Setting(std::string key, std::string value, const std::string& origin) {
    key.resize(std::max<size_t>(key.size(), 10), ' ');
    value.resize(std::max<size_t>(value.size(), 24), ' ');
    return "  " + key + " " + value + " " + origin;
}

// A status no process can exit with, so it stands for a gateway that started.
constexpr int kStarts = -1;  // the gateway starts and serves

struct CheckCase {
    const char* name;
    std::string contents;
    int gateway;                    // the real gateway's exit status, or kStarts
    // The lines that check's output must contain; lines starting with two spaces are matched
    // without the file prefix.
    std::vector<std::string> says;  // lines of check's output (after "<file>: " when they
                                    // begin with a finding or the verdict)
    const char* logged = nullptr;   // an entry (level 1) the started gateway writes at start
};

class CheckFiles : public ::testing::TestWithParam<CheckCase> {};

// Each file is given to check and to the real gateway, in the same folder: check says "good"
// exactly when the gateway starts, and names the exit status the gateway ends with otherwise.
TEST_P(CheckFiles, RefusesExactlyWhatTheGatewayRefuses) {
    // The same file goes through varnekctl check and then the real gateway, with the same
    // environment and working folder. check's verdict and exit status must match whether the
    // gateway starts or the status it ends with.
    const CheckCase& c = GetParam();
    ts::TempDir dir;
    const std::string port = std::to_string(ts::PickFreePort());
    std::string contents = c.contents;
    // Puts the test's free port in place of 6664 everywhere, so the gateway can bind its port.
    for (size_t at = contents.find("6664"); at != std::string::npos; at = contents.find("6664"))
        contents.replace(at, 4, port);
    const std::string path = dir.File("varnek.ini");
    ts::WriteFile(path, contents);
    // The runtime folder and drive root come from the environment. drives/D/COMM exists, so D:
    // maps and E: does not. afolder.log is a folder, for the cases that name it as a file.
    ts::MakeDirs(dir.File("runtime"));
    ts::MakeDirs(dir.File("drives/D/COMM"));
    ts::MakeDirs(dir.File("afolder.log"));
    const std::vector<std::string> env = {"VARNEK_RUNTIME_DIR=" + dir.File("runtime"),
                                          "VARNEK_DRIVES=" + dir.File("drives")};

    int checkCode = -1;
    std::string out;
    {
        ts::ChildProcess check({ts::BinPath("varnekctl"), "check", path}, env, dir.path(),
                               dir.path());
        ASSERT_TRUE(check.Wait(std::chrono::seconds(30), &checkCode));
        out = check.Stdout();
    }
    // Each expected line gets the real port and folder. It must then appear as a whole line ending
    // in a line feed, prefixed by "path: " unless it is a setting line.
    for (std::string line : c.says) {
        // The test's own port and folder, where the table cannot know them.
        for (auto [from, to] : {std::pair<std::string, std::string>{"6664", port},
                                std::pair<std::string, std::string>{"<dir>", dir.path()}}) {
            for (size_t at = line.find(from); at != std::string::npos; at = line.find(from))
                line.replace(at, from.size(), to);
        }
        const bool own = line.rfind("  ", 0) == 0;  // a setting's line stands on its own
        EXPECT_NE(out.find((own ? "" : path + ": ") + line + "\n"), std::string::npos)
            << line << "\n"
            << out;
    }
    // Without --listing, check must not print the reader's parameter list.
    EXPECT_EQ(out.find("Parameterliste"), std::string::npos) << "the listing only on request";

    int status = kStarts;
    {
        // Waits up to 20 s until the gateway ends or its log shows the start entry. A started
        // gateway is stopped with SIGTERM and must exit 0, and `status` stays kStarts.
        ts::ChildProcess gateway({ts::BinPath("varnek"), path}, env, dir.path(), dir.path());
        const std::string log = dir.File("VARNEK.LOG");
        bool ended = false;
        ASSERT_TRUE(ts::WaitUntil(
            [&] {
                // Set inside the predicate so the branch below knows which of the two conditions
                // held.
                ended = !gateway.Running();
                return ended || ts::ReadFile(log).find("VARNEK gestartet!") != std::string::npos;
            },
            std::chrono::seconds(20)));
        if (ended) {
            ASSERT_TRUE(gateway.Wait(std::chrono::seconds(5), &status));
        } else {
            gateway.Signal(SIGTERM);
            int stopped = -1;
            EXPECT_TRUE(gateway.Wait(std::chrono::seconds(15), &stopped));
            EXPECT_EQ(stopped, 0);
        }
    }
    EXPECT_EQ(status, c.gateway);
    // The entries of the gateway's own start-up checks; the MAXLOGSIZE rule's is the only one
    // of a start that goes on.
    const auto log = ts::ReadLog(dir.File("VARNEK.LOG"));
    // Counts the level-1 VarnekInit() entries that start with the MAXLOGSIZE rule. There must be
    // exactly one for cases named LogBound… and none for any other case.
    const size_t ruled = std::count_if(log.begin(), log.end(), [](const ts::LogEntry& e) {
        return e.level == 1 && e.function == "VarnekInit()" &&
               e.text1.rfind("Fehler: MAXLOGSIZE", 0) == 0;
    });
    // When a case names a log entry, it must appear exactly once and at level 1.
    if (c.logged != nullptr) {
        ASSERT_EQ(ts::FindLog(log, c.logged).size(), 1u) << ts::ReadFile(dir.File("VARNEK.LOG"));
        EXPECT_EQ(ts::FindLog(log, c.logged)[0].level, 1);
    }
    EXPECT_EQ(ruled, std::string(c.name).rfind("LogBound", 0) == 0 ? 1u : 0u);
    // A started gateway needs check to exit 0 with output beginning "path: good". Otherwise check
    // must exit 1 with a line ending in the gateway's exit status.
    if (c.gateway == kStarts) {
        EXPECT_EQ(checkCode, 0) << out;
        EXPECT_EQ(out.rfind(path + ": good\n", 0), 0u) << out;
    } else {
        EXPECT_EQ(checkCode, 1) << out;
        EXPECT_NE(out.find("exit status " + std::to_string(c.gateway) + ")\n"), std::string::npos)
            << out;
    }
}

// One character over the 50 that LOGDATEI takes.
const std::string kLong51(51, 'L');

// substr(7) drops File()'s own "KEYINI\n", so comments can come first. A // comment ended by CR LF
// and a block comment before KEYINI are both accepted, and foreign groups are skipped. Fifteen
// characters is the longest BCHGIP taken, and sixteen is refused. "+5" and a lowercase "true" are
// not taken, yet the gateway starts. A missing key's finding carries no line number. Line numbers
// count comment and blank lines.
INSTANTIATE_TEST_SUITE_P(
    Files, CheckFiles,
    ::testing::Values(
        CheckCase{"Good",
                  File(),
                  kStarts,
                  {"good", Setting("LOGDATEI", "VARNEK.LOG", "line 4"),
                   Setting("MAXLOGSIZE", "2000", "line 8"), Setting("TERMCHECK", "TRUE", "line 15"),
                   Setting("BCHGIP", "127.0.0.1", "line 12")}},
        CheckCase{
            "GoodWithForeignGroupsAndComments",
            "// x\r\n/* head */KEYINI\n[OTHER]\nX = 1 ] y\n" + File().substr(7) + "[MORE]\nY=2\n",
            kStarts,
            {"good"}},
        CheckCase{"BookingAddressOfFifteenCharacters",
                  File({{"BCHGIP", "192.168.100.200"}}),
                  kStarts,
                  {"good", Setting("BCHGIP", "192.168.100.200", "line 12")}},
        CheckCase{"ValuesNotTakenAreRunWithZero",
                  File({{"TERMCHECK", "true"}, {"SRVTOUT", "+5"}}),
                  kStarts,
                  {"good",
                   Setting("SRVTOUT", "0",
                           "line 10: its value '+5' is not taken (it needs a number from 0 to "
                           "10000, digits only): the gateway runs with 0"),
                   Setting("TERMCHECK", "FALSE",
                           "line 15: its value 'true' is not taken (it needs exactly TRUE or "
                           "FALSE): the gateway runs with it off")}},
        CheckCase{"LogBoundMissing",
                  File({{"MAXLOGSIZE", ""}}),
                  kStarts,
                  {"good", Setting("MAXLOGSIZE", "2000",
                                   "missing from the file; missing or not taken: the default "
                                   "2000 KB applies, and the gateway's log says so at start")},
                  "Fehler: MAXLOGSIZE fehlt oder ungueltig (1 bis 10000)! Es gilt: 2000 KB"},
        CheckCase{"LogBoundZero",
                  File({{"MAXLOGSIZE", "0"}}),
                  kStarts,
                  {"good", Setting("MAXLOGSIZE", "2000",
                                   "line 8: its value '0' is not taken (it needs a number from 1 "
                                   "to 10000, digits only); missing or not taken: the default "
                                   "2000 KB applies, and the gateway's log says so at start")},
                  "Fehler: MAXLOGSIZE fehlt oder ungueltig (1 bis 10000)! Es gilt: 2000 KB"},
        CheckCase{"LogBoundOutOfRange",
                  File({{"MAXLOGSIZE", "10001"}}),
                  kStarts,
                  {"good"},
                  "Fehler: MAXLOGSIZE fehlt oder ungueltig (1 bis 10000)! Es gilt: 2000 KB"},
        CheckCase{"UnknownKey",
                  "KEYINI\n/* settings\n   of the gateway */\n[VARNEK]\nSRVPORT = 6664\n\n"
                  "SRVPORTX = 1\n",
                  2,
                  {"line 7: unknown key SRVPORTX",
                   "not good: the gateway does not start with it (exit status 2)"}},
        CheckCase{"FirstWordNotKeyini",
                  "keyini\n[VARNEK]\nSRVPORT = 1\n",
                  2,
                  {"line 2: the file must begin with KEYINI, not 'keyini'"}},
        CheckCase{"NoGroupAfterKeyini",
                  "KEYINI\nSRVPORT = 1\n",
                  2,
                  {"line 2: a group ('[VARNEK]') must follow KEYINI, not 'SRVPORT'"}},
        CheckCase{"GroupNotClosed",
                  "KEYINI\n[VARNEK\nSRVPORT = 1\n",
                  2,
                  {"line 3: ']' missing after the group name VARNEK, found 'SRVPORT'"}},
        CheckCase{"EqualsMissing",
                  "KEYINI\n[VARNEK]\nSRVPORT 6664\n",
                  2,
                  {"line 4: '=' missing after SRVPORT, found '6664'"}},
        CheckCase{"LastValueWithoutLineBreak",
                  "KEYINI\n[VARNEK]\nSRVPORT = 6664",
                  2,
                  {"line 3: the file ends where it may not: inside a group header, in a group "
                   "without entries, after a name or '=', in a comment left open, or right "
                   "after the last word (a value needs a line break after it)"}},
        CheckCase{"WordTooLong",
                  "KEYINI\n[VARNEK]\nLOGDATEI = " + std::string(101, 'x') + "\n",
                  2,
                  {"line 4: a word longer than 100 characters"}},
        CheckCase{"PortZero",
                  File({{"SRVPORT", "0"}}),
                  3,
                  {"line 3: SRVPORT is 0: the terminals' port must be 1 to 30000 (its value '0' "
                   "is not taken, it needs a number from 1 to 30000, digits only): the gateway "
                   "refuses to start (exit status 3)",
                   "not good: 1 finding"}},
        CheckCase{"PortMissing",
                  File({{"SRVPORT", ""}}),
                  3,
                  {"SRVPORT is 0: the terminals' port must be 1 to 30000 (missing from the "
                   "file): the gateway refuses to start (exit status 3)"}},
        CheckCase{"BookingAddressTooLong",
                  File({{"BCHGIP", "192.168.100.2000"}}),
                  3,
                  {"line 12: BCHGIP 192.168.100.2000 has 16 characters, the gateway takes at "
                   "most 15: the gateway refuses to start (exit status 3)"}},
        CheckCase{"BookingAddressNoAddress",
                  File({{"BCHGIP", "buchung.local"}}),
                  3,
                  {"line 12: BCHGIP buchung.local is no address (four numbers 0 to 255 joined by "
                   "dots): the gateway refuses to start (exit status 3)"},
                  "Fehler: BCHGIP ungueltig: buchung.local"},
        CheckCase{"BookingAddressMissing",
                  File({{"BCHGIP", ""}}),
                  3,
                  {"BCHGIP is empty: the booking program has no address (missing from the "
                   "file): the gateway refuses to start (exit status 3)"}},
        CheckCase{"LogInAFolderThatDoesNotExist",
                  File({{"LOGDATEI", "nope/VARNEK.LOG"}}),
                  4,
                  {"line 4: LOGDATEI nope/VARNEK.LOG: the folder nope does not exist: the "
                   "gateway cannot open its log: the gateway ends without a word (exit status "
                   "4)"}},
        CheckCase{"LogInAFolderThatIsAFile",
                  File({{"LOGDATEI", "varnek.ini/VARNEK.LOG"}}),
                  4,
                  {"line 4: LOGDATEI varnek.ini/VARNEK.LOG: the folder varnek.ini does not exist: "
                   "the gateway cannot open its log: the gateway ends without a word (exit status "
                   "4)"}},
        CheckCase{"LogIsAFolder",
                  File({{"LOGDATEI", "afolder.log"}}),
                  4,
                  {"line 4: LOGDATEI afolder.log is a folder: the gateway cannot open its log: "
                   "the gateway ends without a word (exit status 4)"}},
        CheckCase{
            "LogFileNotTaken",
            File({{"LOGDATEI", kLong51}}),
            4,
            {"line 4: LOGDATEI is empty: the gateway cannot open its log (its value '" + kLong51 +
             "' is not taken, it needs 1 to 50 characters): the gateway ends without a "
             "word (exit status 4)"}},
        CheckCase{"JournalInAFolderThatDoesNotExist",
                  File({{"MSGINDAT", "nope/MSGIN.LOG"}}),
                  3,
                  {"line 5: MSGINDAT nope/MSGIN.LOG: the folder nope does not exist: the "
                   "gateway refuses to start (exit status 3)"},
                  "Fehler: Ordner fehlt: MSGINDAT = nope/MSGIN.LOG"},
        CheckCase{"JournalMissing",
                  File({{"MSGOUTDAT", ""}}),
                  3,
                  {"MSGOUTDAT is empty: it names no file (missing from the file): the gateway "
                   "refuses to start (exit status 3)"},
                  "Fehler: MSGOUTDAT fehlt!"},
        CheckCase{"TerminalFileOnADriveThatDoesNotExist",
                  File({{"TERMDAT", "E:\\COMM\\TERMINAL.DAT"}}),
                  3,
                  {"line 7: TERMDAT E:\\COMM\\TERMINAL.DAT: the folder <dir>/drives/E/COMM does "
                   "not exist: the gateway refuses to start (exit status 3)"}},
        CheckCase{"TerminalFileIsAFolder",
                  File({{"TERMDAT", "afolder.log"}}),
                  5,
                  {"line 7: TERMDAT afolder.log: the terminal file cannot be read: the gateway "
                   "ends (exit status 5)"}},
        CheckCase{"TerminalFileOnTheMappedDrive",
                  File({{"TERMDAT", "D:\\COMM\\TERMINAL.DAT"}}),
                  kStarts,
                  {"good"}}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// A parameter file with LF line ends without CR: a `//` comment ends only at CR LF, so it runs
// on over the lines after it. The format stays; check names the line ends whatever its verdict,
// names each key a comment swallowed and is never "good" over one, and a gateway that cannot
// read a file because such a comment ran on says why on standard error.
struct LineEndCase {
    // A line-end case: the file's contents, the gateway's status, check's status, the lines check
    // must print, whether check gives the line-end advice, and whether the gateway's stderr
    // explains a run-on comment.
    const char* name;
    std::string contents;
    int gateway;                    // the real gateway's exit status, or kStarts
    int check;                      // check's exit status
    std::vector<std::string> says;  // lines of check's output, after "<file>: " (but "  " lines)
    bool namesLineEnds;             // check's advice line
    bool gatewayNames = false;      // the failing gateway's line: a comment ran on
};

class CheckLineEnds : public ::testing::TestWithParam<LineEndCase> {};

// Puts a CR before every LF. The search resumes at at + 2, past the inserted CR and that LF, so
// each LF gets one CR; "a\nb\n" becomes "a\r\nb\r\n".
std::string WithCrLf(std::string text) {
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2))
        text.insert(at, "\r");
    return text;
}

// check's status and lines are compared as in CheckFiles. In addition, "good" must appear exactly
// when check exits 0, and the advice line exactly when the case asks for it. The gateway then runs
// as before, and its stderr is kept for the line-end checks.
TEST_P(CheckLineEnds, NamedByCheckAndByTheGateway) {
    const LineEndCase& c = GetParam();
    ts::TempDir dir;
    const std::string port = std::to_string(ts::PickFreePort());
    std::string contents = c.contents;
    for (size_t at = contents.find("6664"); at != std::string::npos; at = contents.find("6664"))
        contents.replace(at, 4, port);
    const std::string path = dir.File("varnek.ini");
    ts::WriteFile(path, contents);
    ts::MakeDirs(dir.File("runtime"));
    const std::vector<std::string> env = {"VARNEK_RUNTIME_DIR=" + dir.File("runtime"),
                                          "VARNEK_DRIVES=" + dir.File("drives")};
    // The exact advice line, which names the file three times.
    const std::string advice = path +
                               ": the file has LF line ends without CR: a // comment ends only "
                               "at CR LF and would run on over the lines after it, unread; write "
                               "the file with CR LF line ends: sed -i 's/$/\\r/' " +
                               path + " (or unix2dos " + path + ")\n";

    std::string out;
    EXPECT_EQ(ts::RunToEnd({ts::BinPath("varnekctl"), "check", path}, {}, &out), c.check) << out;
    for (std::string line : c.says) {
        for (size_t at = line.find("6664"); at != std::string::npos; at = line.find("6664"))
            line.replace(at, 4, port);
        const bool own = line.rfind("  ", 0) == 0;
        EXPECT_NE(out.find((own ? "" : path + ": ") + line + "\n"), std::string::npos)
            << line << "\n"
            << out;
    }
    EXPECT_EQ(out.find(path + ": good\n") != std::string::npos, c.check == 0) << out;
    EXPECT_EQ(out.find(advice) != std::string::npos, c.namesLineEnds) << out;

    int status = kStarts;
    std::string stderrText;
    {
        ts::ChildProcess gateway({ts::BinPath("varnek"), path}, env, dir.path(), dir.path());
        bool ended = false;
        ASSERT_TRUE(ts::WaitUntil(
            [&] {
                ended = !gateway.Running();
                return ended || ts::ReadFile(dir.File("VARNEK.LOG")).find("VARNEK gestartet!") !=
                                    std::string::npos;
            },
            std::chrono::seconds(20)));
        if (ended) {
            ASSERT_TRUE(gateway.Wait(std::chrono::seconds(5), &status));
        } else {
            gateway.Signal(SIGTERM);
            int stopped = -1;
            EXPECT_TRUE(gateway.Wait(std::chrono::seconds(15), &stopped));
            EXPECT_EQ(stopped, 0);
        }
        stderrText = gateway.Stderr();
    }
    EXPECT_EQ(status, c.gateway);
    if (c.gatewayNames) {
        EXPECT_NE(stderrText.find("varnek: the parameter file " + path + " cannot be read (line "),
                  std::string::npos)
            << stderrText;
        // Cutting path.size() + 2 drops the "path: " prefix, leaving only the advice's text, which
        // the gateway must also print.
        EXPECT_NE(stderrText.find(advice.substr(path.size() + 2)), std::string::npos) << stderrText;
    } else {
        // A gateway not expected to name a run-on comment must not mention line ends at all.
        EXPECT_EQ(stderrText.find("line ends"), std::string::npos) << stderrText;
    }
}

// The good file without TERMCHECK, then a comment and TERMCHECK: lines 15 and 16.
const std::string kTermcheckAfterComment =
    File({{"TERMCHECK", ""}}) + "// maintenance runs\nTERMCHECK = TRUE\n";

INSTANTIATE_TEST_SUITE_P(
    Files, CheckLineEnds,
    ::testing::Values(
        LineEndCase{
            "CommentSwallowsTheLastKey",
            kTermcheckAfterComment,
            kStarts,
            1,
            {"line 16: TERMCHECK stands in the // comment of line 15, which runs on to "
             "the next CR LF: the gateway does not read it",
             "not good: 1 finding",
             Setting("TERMCHECK", "FALSE", "missing from the file: the gateway runs with it off")},
            true},
        LineEndCase{"CommentSwallowsTheBookingAddress",
                    File().substr(0, File().find("BCHGIP")) + "// the booking program\n" +
                        File().substr(File().find("BCHGIP")),
                    3,
                    1,
                    {"BCHGIP is empty: the booking program has no address (missing from the "
                     "file): the gateway refuses to start (exit status 3)",
                     "line 13: BCHGIP stands in the // comment of line 12, which runs on to the "
                     "next CR LF: the gateway does not read it",
                     "line 16: TERMCHECK stands in the // comment of line 12, which runs on to "
                     "the next CR LF: the gateway does not read it"},
                    true},
        LineEndCase{"CommentLeftOpenFailsTheRead",
                    "KEYINI\n// the gateway's settings\n" + File().substr(7),
                    2,
                    1,
                    {"line 17: the file ends where it may not: inside a group header, in a group "
                     "without entries, after a name or '=', in a comment left open, or right "
                     "after the last word (a value needs a line break after it)",
                     "line 4: SRVPORT stands in the // comment of line 2, which runs on to the "
                     "next CR LF: the gateway does not read it",
                     "not good: the gateway does not start with it (exit status 2)"},
                    true,
                    true},
        // A read error that no comment caused leaves the gateway as silent as ever.
        LineEndCase{"UnknownKeyWithoutAComment",
                    "KEYINI\n[VARNEK]\nSRVPORTX = 1\n",
                    2,
                    1,
                    {"line 3: unknown key SRVPORTX",
                     "not good: the gateway does not start with it (exit status 2)"},
                    true},
        LineEndCase{"LfWithoutACommentIsGoodAndNamed", File(), kStarts, 0, {"good"}, true},
        LineEndCase{"CrLfStaysGood",
                    WithCrLf(kTermcheckAfterComment),
                    kStarts,
                    0,
                    {"good", Setting("TERMCHECK", "TRUE", "line 16")},
                    false},
        LineEndCase{"BlockCommentOverLfIsGood",
                    "KEYINI\n/* the gateway's\n   settings */\n" + File().substr(7),
                    kStarts,
                    0,
                    {"good"},
                    true}),
    [](const ::testing::TestParamInfo<LineEndCase>& info) { return info.param.name; });

// A path is printed with its bytes as the file holds them (an umlaut of the system's code page
// stays one byte), as the service log writes it: only a control byte, and a backslash that would
// begin "\x", become \xNN. Both in a setting's line and in a finding.
struct PathCase {
    // A path case: the folder name as the file writes it, as check shows it, and as check shows
    // the whole TERMDAT value.
    const char* name;
    std::string folder;   // a folder's name as the parameter file writes it
    std::string shown;    // as check shows it
    std::string termdat;  // TERMDAT "D:\<folder>\TERM.DAT" as check shows it
};

class CheckPaths : public ::testing::TestWithParam<PathCase> {};

// The folder exists under drives/D with an empty TERM.DAT. MSGINDAT points into a missing "nope"
// inside it, so check exits 1 with a finding that shows the path. terminals --ini must then name
// the mapped file with the same escaping.
TEST_P(CheckPaths, ShownAsWritten) {
    const PathCase& c = GetParam();
    ts::TempDir dir;
    ts::MakeDirs(dir.File("drives/D/" + c.folder));
    ts::WriteFile(dir.File("drives/D/" + c.folder + "/TERM.DAT"), "");
    const std::string path = dir.File("varnek.ini");
    ts::WriteFile(path, File({{"TERMDAT", "D:\\" + c.folder + "\\TERM.DAT"},
                              {"MSGINDAT", c.folder + "/nope/MSGIN.LOG"}}));
    const std::vector<std::string> env = {"VARNEK_DRIVES=" + dir.File("drives")};
    std::string out;
    {
        ts::ChildProcess check({ts::BinPath("varnekctl"), "check", path}, env, dir.path(),
                               dir.path());
        int code = -1;
        ASSERT_TRUE(check.Wait(std::chrono::seconds(30), &code));
        EXPECT_EQ(code, 1);
        out = check.Stdout();
    }
    EXPECT_NE(out.find(Setting("TERMDAT", c.termdat, "line 7") + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(path + ": line 5: MSGINDAT " + c.shown + "/nope/MSGIN.LOG: the folder " +
                       c.shown + "/nope does not exist"),
              std::string::npos)
        << out;

    // terminals names the terminal file that the parameter file gives (as mapped) the same way.
    std::string listed;
    {
        ts::ChildProcess terminals({ts::BinPath("varnekctl"), "terminals", "--ini", path}, env,
                                   dir.path(), dir.path());
        ASSERT_TRUE(terminals.Wait(std::chrono::seconds(30)));
        listed = terminals.Stdout();
    }
    EXPECT_EQ(listed.rfind("terminal file: " + dir.File("drives/D/" + c.shown + "/TERM.DAT\n"), 0),
              0u)
        << listed;
}

// The single code-page byte and the two UTF-8 bytes are both shown unchanged. The ESC byte becomes
// \x1B. In TERMDAT, the backslash before "xfer" becomes \x5C, while the MSGINDAT path has no
// backslash before it and stays plain.
INSTANTIATE_TEST_SUITE_P(
    Bytes, CheckPaths,
    ::testing::Values(PathCase{"UmlautOfTheCodePage",
                               "\xDC"
                               "bergabe",
                               "\xDC"
                               "bergabe",
                               "D:\\\xDC"
                               "bergabe\\TERM.DAT"},
                      PathCase{"Utf8",
                               "\xC3\x9C"
                               "bergabe",
                               "\xC3\x9C"
                               "bergabe",
                               "D:\\\xC3\x9C"
                               "bergabe\\TERM.DAT"},
                      PathCase{"ControlByte",
                               "a\x1B"
                               "b",
                               "a\\x1Bb", "D:\\a\\x1Bb\\TERM.DAT"},
                      PathCase{"BackslashBeforeX", "xfer", "xfer", "D:\\x5Cxfer\\TERM.DAT"}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; });

// A missing file and a folder each end check with status 1, with their own reason.
TEST(Check, FilesThatCannotBeOpenedAreNamedWithTheReason) {
    ts::TempDir dir;
    std::string out;
    const std::string missing = dir.File("none.ini");
    EXPECT_EQ(ts::RunToEnd({ts::BinPath("varnekctl"), "check", missing}, {}, &out), 1);
    EXPECT_NE(out.find(missing + ": cannot be opened: there is no file " + missing),
              std::string::npos)
        << out;
    EXPECT_EQ(ts::RunToEnd({ts::BinPath("varnekctl"), "check", dir.path()}, {}, &out), 1);
    EXPECT_NE(out.find("is not a regular file"), std::string::npos) << out;
}

// Without a file argument, check reads D:\COMM\MIRLAN.INI mapped under VARNEK_DRIVES and names it
// by its D: path.
TEST(Check, WithoutAFileReadsTheGatewaysDefaultUnderTheDrives) {
    ts::TempDir dir;
    ts::MakeDirs(dir.File("D/COMM"));
    ts::WriteFile(dir.File("D/COMM/MIRLAN.INI"), File());
    std::string out;
    EXPECT_EQ(
        ts::RunToEnd({ts::BinPath("varnekctl"), "check"}, {"VARNEK_DRIVES=" + dir.path()}, &out),
        0);
    EXPECT_EQ(out.rfind("D:\\COMM\\MIRLAN.INI: good\n", 0), 0u) << out;
}

// The listing that --listing adds after the settings is the reader's own, byte for byte: the
// reader run here, in this process, on the same file, with its output caught in a file.
TEST(Check, ListingIsTheReadersOwn) {
    // check --listing must succeed first. The reader is then run in this process on the same file,
    // and its listing must be the exact tail of check's output.
    ts::TempDir dir;
    const std::string path = dir.File("varnek.ini");
    ts::WriteFile(path, File({{"BCHGIP", "192.168.100.200"}}));
    std::string out;
    ASSERT_EQ(ts::RunToEnd({ts::BinPath("varnekctl"), "check", "--listing", path}, {}, &out), 0);

    const std::string caught = dir.File("listing");
    // The reader waits for keys when standard input is a console (a run from a terminal): not
    // here.
    const int savedIn = dup(STDIN_FILENO);
    const int nothing = open("/dev/null", O_RDONLY);
    ASSERT_GE(nothing, 0);
    dup2(nothing, STDIN_FILENO);
    close(nothing);
    // Flushes before swapping descriptors so earlier buffered output stays out of the file. The
    // flush at the end pushes the listing into the file before stdout is restored.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int file = open(caught.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, STDOUT_FILENO);
    close(file);
    int err = 0;
    int line = 0;
    // KEYINI_READ fills the table from the file, and KEYINI_LIST with no path then prints it; both
    // must return 1.
    const int read = KeyIniProcess(path.c_str(), KEYINI_READ, VarnekParamTable(), kVarnekParamCount,
                                   &err, &line);
    const int listed =
        KeyIniProcess(nullptr, KEYINI_LIST, VarnekParamTable(), kVarnekParamCount, &err, &line);
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    if (savedIn >= 0) {
        dup2(savedIn, STDIN_FILENO);
        close(savedIn);
    }
    ASSERT_EQ(read, 1);
    ASSERT_EQ(listed, 1);
    const std::string listing = ts::ReadFile(caught);
    ASSERT_FALSE(listing.empty());
    EXPECT_EQ(out.rfind(path + ": good\n", 0), 0u) << out;
    ASSERT_GE(out.size(), listing.size());
    EXPECT_EQ(out.substr(out.size() - listing.size()), listing);
    // The listing's lines end in CR LF and show the BCHGIP value given.
    EXPECT_NE(out.find("Inhalt_________: 192.168.100.200\r\n"), std::string::npos);
}

// On a terminal the reader's listing waits for a key after every parameter; check never does.
// `script` gives the command a pseudo-terminal as its standard input.
TEST(Check, DoesNotWaitForKeysOnATerminal) {
    // Without script there is no way to give the command a pseudo-terminal here.
    if (access("/usr/bin/script", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/script to make a terminal";
    ts::TempDir dir;
    const std::string path = dir.File("varnek.ini");
    ts::WriteFile(path, File());
    std::string out;
    // script -q -e -c runs the command on a pseudo-terminal with its typescript sent to /dev/null,
    // and -e passes the command's exit status on. It must be 0 within the 20 s given.
    const int code =
        ts::RunToEnd({"/usr/bin/script", "-qec",
                      ts::BinPath("varnekctl") + " check --listing " + path, "/dev/null"},
                     {}, &out, std::chrono::seconds(20));
    EXPECT_EQ(code, 0) << out;
    // The last parameter's comment line shows the listing ran to its end.
    EXPECT_NE(out.find("Kommentar______: Terminal Zeitsetzen/Download"), std::string::npos) << out;
}

// Standard input and output no terminal, as in a script or a pipe to a pager: the listing reads
// nothing (its input stays open and silent, so a read would hang), and every entry is printed.
TEST(Check, ListingThroughPipesNeedsNoInput) {
    ts::TempDir dir;
    const std::string path = dir.File("varnek.ini");
    ts::WriteFile(path, File());
    const std::string outPath = dir.File("listing");
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    const std::string ctl = ts::BinPath("varnekctl");
    const pid_t pid = fork();
    // The child reads from a pipe whose write end the parent keeps open, so a read would block
    // instead of seeing end of file. Its stdout goes to the listing file. 126 marks a file that
    // could not be opened, and 127 an exec that failed.
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0)
            _exit(126);
        dup2(input[0], STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        close(input[1]);
        execl(ctl.c_str(), ctl.c_str(), "check", "--listing", path.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // The parent holds input[1] until the child has ended, then polls waitpid for up to 20 s and
    // kills the child if it is still running.
    close(input[0]);
    int status = 0;
    const bool ended = ts::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                     std::chrono::seconds(20));
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(input[1]);
    ASSERT_TRUE(ended) << "check --listing waited for input";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string out = ts::ReadFile(outPath);
    size_t entries = 0;
    // Counts the entries by their number field; there must be one per parameter in the table.
    for (size_t at = out.find("Nummer_________: "); at != std::string::npos;
         at = out.find("Nummer_________: ", at + 1))
        ++entries;
    EXPECT_EQ(entries, static_cast<size_t>(kVarnekParamCount)) << out;
    // Entry 12 is TERMCHECK in group VARNEK.
    EXPECT_NE(out.find("Nummer_________: 12\r\nGruppen-Token__: VARNEK\r\nParameter-Token: "
                       "TERMCHECK\r\n"),
              std::string::npos)
        << out;
    // The last entry is still followed by the key prompt, although nothing is read.
    EXPECT_NE(out.rfind("Kommentar______: Terminal Zeitsetzen/Download\r\n\r\nBitte eine Taste "
                        "druecken !\r\n"),
              std::string::npos)
        << out;
}

struct UsageCase {
    std::vector<std::string> args;
    int code;
};

class CheckUsage : public ::testing::TestWithParam<UsageCase> {};

// Help requests exit 0 and print a usage line first, also with the global --runtime-dir before the
// command. Misused commands and options exit 2.
TEST_P(CheckUsage, CommandLine) {
    std::vector<std::string> argv = {ts::BinPath("varnekctl")};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    std::string out;
    EXPECT_EQ(ts::RunToEnd(argv, {}, &out), GetParam().code);
    if (GetParam().code == 0) {
        EXPECT_EQ(out.rfind("Usage: varnekctl ", 0), 0u) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckUsage,
    ::testing::Values(UsageCase{{"check", "--help"}, 0}, UsageCase{{"terminals", "-h"}, 0},
                      UsageCase{{"journal", "--help"}, 0},
                      UsageCase{{"--runtime-dir", "/x", "check", "-h"}, 0},
                      UsageCase{{"check", "a.ini", "b.ini"}, 2}, UsageCase{{"check", "--json"}, 2},
                      UsageCase{{"terminals", "a", "--ini", "b"}, 2},
                      UsageCase{{"terminals", "--ini"}, 2}, UsageCase{{"journal"}, 2},
                      UsageCase{{"journal", "--json", "--csv", "f"}, 2},
                      UsageCase{{"journal", "--ip", "1.2.3", "f"}, 2},
                      UsageCase{{"journal", "--ip", "1.2.3.256", "f"}, 2},
                      UsageCase{{"journal", "--type", "Hello", "f"}, 2},
                      UsageCase{{"journal", "--type", "256", "f"}, 2},
                      UsageCase{{"journal", "--since", "2026-13-01", "f"}, 2},
                      UsageCase{{"journal", "--until", "yesterday", "f"}, 2},
                      UsageCase{{"journal", "--since"}, 2}));

}  // namespace
