// varnekctl check as a real binary on real parameter files: a table of good and bad files with
// the finding each must name, the listing byte for byte as the reader prints it, and no key wait
// even on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "config/keyini.h"
#include "config/settings.h"
#include "tests/support/support.h"

namespace {

namespace ts = testsupport;

// Every setting of the gateway with a value it takes.
const std::vector<std::pair<std::string, std::string>> kGoodSettings = {
    {"SRVPORT", "6664"},         {"LOGDATEI", "VARNEK.LOG"}, {"MSGINDAT", "MSGIN.LOG"},
    {"MSGOUTDAT", "MSGOUT.LOG"}, {"TERMDAT", "TERM.DAT"},    {"MAXLOGSIZE", "2000"},
    {"ERRLEVEL", "1000"},        {"SRVTOUT", "5"},           {"BDETOUT", "3"},
    {"BCHGIP", "127.0.0.1"},     {"BCHGPORT", "3333"},       {"BCHGTOUT", "5"},
    {"TERMCHECK", "TRUE"},
};

// A parameter file of the good settings, with `changes` applied: a value replaces the good
// one, an empty value drops the key.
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

struct CheckCase {
    const char* name;
    std::string contents;
    int code;
    std::vector<std::string> says;  // lines of the output, each after "<file>: "
};

class CheckFiles : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckFiles, NamesWhatTheGatewayWouldMakeOfIt) {
    const CheckCase& c = GetParam();
    ts::TempDir dir;
    const std::string path = dir.File("varnek.ini");
    ts::WriteFile(path, c.contents);
    std::string out;
    EXPECT_EQ(ts::RunToEnd({ts::BinPath("varnekctl"), "check", path}, {}, &out), c.code) << out;
    for (const std::string& line : c.says)
        EXPECT_NE(out.find(path + ": " + line + "\n"), std::string::npos) << line << "\n" << out;
    if (c.code == 0) {
        EXPECT_EQ(
            out.rfind(path + ": good\nParameterliste fuer Programm-Initialisierungsdatei:\r\n", 0),
            0u)
            << out;
    } else {
        EXPECT_EQ(out.find("Parameterliste"), std::string::npos) << "no listing of a bad file";
    }
}

const std::string kLong51(51, 'L');

INSTANTIATE_TEST_SUITE_P(
    Files, CheckFiles,
    ::testing::Values(
        CheckCase{"Good", File(), 0, {"good"}},
        CheckCase{
            "GoodWithForeignGroupsAndComments",
            "// x\r\n/* head */KEYINI\n[OTHER]\nX = 1 ] y\n" + File().substr(7) + "[MORE]\nY=2\n",
            0,
            {"good"}},
        CheckCase{"BookingAddressOfFifteenCharacters",
                  File({{"BCHGIP", "192.168.100.200"}}),
                  0,
                  {"good"}},
        CheckCase{"UnknownKey",
                  "KEYINI\n/* settings\n   of the gateway */\n[VARNEK]\nSRVPORT = 6664\n\n"
                  "SRVPORTX = 1\n",
                  1,
                  {"line 7: unknown key SRVPORTX", "not good: the gateway does not start with it"}},
        CheckCase{"FirstWordNotKeyini",
                  "keyini\n[VARNEK]\nSRVPORT = 1\n",
                  1,
                  {"line 2: the file must begin with KEYINI, not 'keyini'"}},
        CheckCase{"NoGroupAfterKeyini",
                  "KEYINI\nSRVPORT = 1\n",
                  1,
                  {"line 2: a group ('[VARNEK]') must follow KEYINI, not 'SRVPORT'"}},
        CheckCase{"GroupNotClosed",
                  "KEYINI\n[VARNEK\nSRVPORT = 1\n",
                  1,
                  {"line 3: ']' missing after the group name VARNEK, found 'SRVPORT'"}},
        CheckCase{"EqualsMissing",
                  "KEYINI\n[VARNEK]\nSRVPORT 6664\n",
                  1,
                  {"line 4: '=' missing after SRVPORT, found '6664'"}},
        CheckCase{"LastValueWithoutLineBreak",
                  "KEYINI\n[VARNEK]\nSRVPORT = 6664",
                  1,
                  {"line 3: the file ends where it may not: inside a group header, in a group "
                   "without entries, after a name or '=', in a comment left open, or right "
                   "after the last word (a value needs a line break after it)"}},
        CheckCase{"WordTooLong",
                  "KEYINI\n[VARNEK]\nLOGDATEI = " + std::string(101, 'x') + "\n",
                  1,
                  {"line 4: a word longer than 100 characters"}},
        CheckCase{"PortZero",
                  File({{"SRVPORT", "0"}}),
                  1,
                  {"SRVPORT is 0 (its value '0' is not taken, it needs a number from 1 to 30000, "
                   "digits only): the gateway refuses to start",
                   "not good: 1 finding"}},
        CheckCase{"PortMissing",
                  File({{"SRVPORT", ""}}),
                  1,
                  {"SRVPORT is 0 (missing from the file): the gateway refuses to start"}},
        CheckCase{"BookingAddressTooLong",
                  File({{"BCHGIP", "192.168.100.2000"}}),
                  1,
                  {"BCHGIP '192.168.100.2000' has 16 characters, the gateway takes at most 15: "
                   "it refuses to start"}},
        CheckCase{"LogFileNotTaken",
                  File({{"LOGDATEI", kLong51}}),
                  1,
                  {"LOGDATEI is empty (its value '" + kLong51 +
                   "' is not taken, it needs 1 to 50 characters): the gateway cannot open its "
                   "log and ends without a word"}},
        CheckCase{"ValuesNotTaken",
                  File({{"TERMCHECK", "true"}, {"SRVTOUT", "+5"}}),
                  1,
                  {"SRVTOUT = +5 is not taken (it needs a number from 0 to 10000, digits only): "
                   "the gateway runs with 0",
                   "TERMCHECK = true is not taken (it needs exactly TRUE or FALSE): the gateway "
                   "runs with it off",
                   "not good: 2 findings"}},
        CheckCase{"KeyMissing",
                  File({{"MSGINDAT", ""}}),
                  1,
                  {"MSGINDAT is missing from the file: the gateway runs with the empty text"}}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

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

// The listing after "good" is the reader's own, byte for byte: the reader run here, in this
// process, on the same file, with its output caught in a file.
TEST(Check, ListingIsTheReadersOwn) {
    ts::TempDir dir;
    const std::string path = dir.File("varnek.ini");
    ts::WriteFile(path, File({{"BCHGIP", "192.168.100.200"}}));
    std::string out;
    ASSERT_EQ(ts::RunToEnd({ts::BinPath("varnekctl"), "check", path}, {}, &out), 0);

    const std::string caught = dir.File("listing");
    // The reader waits for keys when standard input is a console (a run from a terminal): not
    // here.
    const int savedIn = dup(STDIN_FILENO);
    const int nothing = open("/dev/null", O_RDONLY);
    ASSERT_GE(nothing, 0);
    dup2(nothing, STDIN_FILENO);
    close(nothing);
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int file = open(caught.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, STDOUT_FILENO);
    close(file);
    int err = 0;
    int line = 0;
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
    EXPECT_EQ(out, path + ": good\n" + ts::ReadFile(caught));
    EXPECT_NE(out.find("Inhalt_________: 192.168.100.200\r\n"), std::string::npos);
}

// On a terminal the reader's listing waits for a key after every parameter; check never does.
// `script` gives the command a pseudo-terminal as its standard input.
TEST(Check, DoesNotWaitForKeysOnATerminal) {
    if (access("/usr/bin/script", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/script to make a terminal";
    ts::TempDir dir;
    const std::string path = dir.File("varnek.ini");
    ts::WriteFile(path, File());
    std::string out;
    const int code = ts::RunToEnd(
        {"/usr/bin/script", "-qec", ts::BinPath("varnekctl") + " check " + path, "/dev/null"}, {},
        &out, std::chrono::seconds(20));
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("Kommentar______: Terminal Zeitsetzen/Download"), std::string::npos) << out;
}

struct UsageCase {
    std::vector<std::string> args;
    int code;
};

class CheckUsage : public ::testing::TestWithParam<UsageCase> {};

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
