// varnekctl terminals as a real binary on real terminal files: a full table with broken lines,
// each named with its reason; the file found through a parameter file; --json; and, run by
// root, no file read that another account planted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace {

namespace ts = testsupport;

// A terminal-file line as a log-on leaves it: the flag is the second data character.
std::string Line(const std::string& ip, const std::string& data,
                 const char* stamp = "261212130501") {
    char length[4];
    std::snprintf(length, sizeof length, "%.3u", static_cast<unsigned>(data.size()));
    return ip + "BDE-Terminal   " + stamp + "001" + "0x80" + length + data + "\n";
}

std::string NthIp(int n) {
    char ip[16];
    std::snprintf(ip, sizeof ip, "010.000.000.%.3d", n);
    return ip;
}

class TerminalsTest : public ::testing::Test {
  protected:
    int Ctl(std::vector<std::string> args, std::string* out, std::vector<std::string> env = {}) {
        args.insert(args.begin(), {ts::BinPath("varnekctl"), "terminals"});
        return ts::RunToEnd(args, env, out);
    }
    ts::TempDir dir;
};

// 46 good lines and 5 broken ones fill the 51 places; three more lines do not fit.
TEST_F(TerminalsTest, FullTableWithBrokenLines) {
    std::string text;
    for (int i = 1; i <= 44; ++i)
        text += Line(NthIp(i), i % 2 == 0 ? "A0" : "A1");
    text += "\n";                                                   // line 45: empty
    text += Line("192.0.2.7      ", "A1");                          // 46: not normalised
    text += Line(NthIp(3), "A0");                                   // 47: line 3 again
    text += Line("300.000.000.001", "A1");                          // 48: 300 is no byte
    text += Line("192.000.002.045", "A0" + std::string(300, 'z'));  // 49: long, loads
    text += Line("192.000.002.046", "", "261213080910");            // 50: no flag column
    text += std::string("\x1b[31m", 5) + "\n";                      // 51: control bytes
    text += Line("192.000.002.052", "A1");                          // 52: table full
    text += Line("192.000.002.053", "A1");                          // 53
    text += Line("192.000.002.054", "A1");                          // 54, no line feed:
    text.pop_back();
    const std::string path = dir.File("TERMINAL.DAT");
    ts::WriteFile(path, text);

    std::string out;
    EXPECT_EQ(Ctl({path}, &out), 1) << out;
    const std::vector<std::string> expected = {
        "terminal file: " + path,
        "LINE  ADDRESS         FLAG FILES     LOGGED ON",
        "1     010.000.000.001 1    files due 2026-12-12 13:05:01",
        "2     010.000.000.002 0    done      2026-12-12 13:05:01",
        "49    192.000.002.045 0    done      2026-12-12 13:05:01",
        "50    192.000.002.046 -    files due 2026-12-13 08:09:10",
        "46 terminals; 8 lines not listing a terminal:",
        "line 45: empty line: takes a place in the table, lists no terminal",
        "line 46: columns 0-14 are no address of the form 000.000.000.000: takes a place in the "
        "table, lists no terminal: 192.0.2.7      BDE-Terminal   2612121305010010x80002A1",
        "line 47: the terminal of line 3 again: takes a place in the table of its own: " +
            Line(NthIp(3), "A0").substr(0, 54),
        "line 48: columns 0-14 are no address of the form 000.000.000.000: takes a place in the "
        "table, lists no terminal: 300.000.000.001BDE-Terminal   2612121305010010x80002A1",
        "line 51: columns 0-14 are no address of the form 000.000.000.000: takes a place in the "
        "table, lists no terminal: \\x1B[31m",
        "line 52: table full: the gateway loads the first 51 lines only: 192.000.002.052"
        "BDE-Terminal   2612121305010010x80002A1",
        "line 53: table full: the gateway loads the first 51 lines only: 192.000.002.053"
        "BDE-Terminal   2612121305010010x80002A1",
        "line 54: table full: the gateway loads the first 51 lines only: 192.000.002.054"
        "BDE-Terminal   2612121305010010x80002A1",
    };
    for (const std::string& line : expected)
        EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\n---\n" << out;
    // One row per terminal, in file order, and nothing else but the heading and the problems.
    EXPECT_EQ(static_cast<size_t>(std::count(out.begin(), out.end(), '\n')), 2u + 46u + 1u + 8u)
        << out;
}

TEST_F(TerminalsTest, EveryLineListingATerminalExitsZero) {
    const std::string path = dir.File("TERM.DAT");
    ts::WriteFile(path, Line("192.000.002.007", "X0") + Line("010.001.020.255", "X1"));
    std::string out;
    EXPECT_EQ(Ctl({path}, &out), 0) << out;
    EXPECT_NE(out.find("\n2 terminals\n"), std::string::npos) << out;
}

// The terminal file that the parameter file names, a drive path mapped as the gateway maps it.
TEST_F(TerminalsTest, FileNamedByTheParameterFileAsJson) {
    ts::MakeDirs(dir.File("drives/D/COMM"));
    ts::WriteFile(dir.File("drives/D/COMM/TERMINAL.DAT"),
                  Line("192.000.002.007", "X0") + Line("192.0.2.8      ", "\\\""));
    const std::string ini = dir.File("varnek.ini");
    ts::WriteFile(ini, "KEYINI\n[VARNEK]\nTERMDAT = D:\\COMM\\TERMINAL.DAT\n");
    std::string out;
    EXPECT_EQ(Ctl({"--json", "--ini", ini}, &out, {"VARNEK_DRIVES=" + dir.File("drives")}), 1);
    EXPECT_EQ(out,
              "{\"file\": \"" + dir.File("drives/D/COMM/TERMINAL.DAT") +
                  "\", \"capacity\": 51, \"terminals\": [\n"
                  "  {\"line\": 1, \"ip\": \"192.000.002.007\", \"flag\": \"0\", \"files\": "
                  "\"done\", \"date\": \"2026-12-12\", \"time\": \"13:05:01\"}\n"
                  "], \"problems\": [\n"
                  "  {\"line\": 2, \"reason\": \"columns 0-14 are no address of the form "
                  "000.000.000.000: takes a place in the table, lists no terminal\", \"text\": "
                  "\"192.0.2.8      BDE-Terminal   2612121305010010x80002\\\\x5C\\\"\"}\n"
                  "]}\n");
}

TEST_F(TerminalsTest, FilesThatCannotBeReadExitThree) {
    std::string out;
    EXPECT_EQ(Ctl({dir.File("none.dat")}, &out), 3);
    EXPECT_EQ(Ctl({dir.path()}, &out), 3);
    const std::string ini = dir.File("varnek.ini");
    ts::WriteFile(ini, "KEYINI\n[VARNEK]\nSRVPORT = 1\n");  // names no terminal file
    EXPECT_EQ(Ctl({"--ini", ini}, &out), 3);
    ts::WriteFile(ini, "KEYINI\n[VARNEK]\nTERMDATX = A\n");  // cannot be read
    EXPECT_EQ(Ctl({"--ini", ini}, &out), 3);
}

// Root's varnekctl against what the gateway's account (here uid 65534) can plant: a link to a
// file of root's alone, a parameter file naming one, a drives folder of its own under which the
// default parameter file lies. None is followed: the file or folder is named with its owner, and
// nothing of root's file is shown. Files that are root's all the way are read as ever.
TEST_F(TerminalsTest, RootReadsNoFileAnotherAccountPlanted) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, whose reads are the ones guarded";
    const std::string secretLine = NthIp(99);
    const std::string secret = dir.File("secret.dat");
    ts::WriteFile(secret, Line(secretLine, "X0"));
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    // A link of the other account's, in a folder of root's, to root's file.
    const std::string link = dir.File("planted.dat");
    ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    // A parameter file of the other account's naming root's file.
    const std::string foreignIni = dir.File("foreign.ini");
    ts::WriteFile(foreignIni, "KEYINI\n[VARNEK]\nTERMDAT = " + secret + "\n");
    ASSERT_EQ(chown(foreignIni.c_str(), 65534, 65534), 0);
    // The default parameter file in a drives folder of the other account's, root's itself.
    ts::MakeDirs(dir.File("drives/D/COMM"));
    ts::WriteFile(dir.File("drives/D/COMM/MIRLAN.INI"),
                  "KEYINI\n[VARNEK]\nTERMDAT = " + secret + "\n");
    ASSERT_EQ(chown(dir.File("drives").c_str(), 65534, 65534), 0);
    const std::string drives = "VARNEK_DRIVES=" + dir.File("drives");
    // The same files, root's all the way.
    const std::string rootIni = dir.File("root.ini");
    ts::WriteFile(rootIni, "KEYINI\n[VARNEK]\nTERMDAT = " + secret + "\n");

    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string named;  // the file or folder named as not followed; empty: read
    };
    const std::vector<Case> cases = {
        {{link}, {}, link},
        {{"--ini", foreignIni}, {}, foreignIni},
        {{}, {drives}, dir.File("drives")},
        {{"--ini", rootIni}, {}, ""},
        {{secret}, {}, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {ts::BinPath("varnekctl"), "terminals"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ts::ChildProcess ctl(argv, c.env, "", dir.path());
        int code = -1;
        ASSERT_TRUE(ctl.Wait(std::chrono::seconds(30), &code));
        const std::string where = c.args.empty() ? "(default)" : c.args.back();
        if (c.named.empty()) {
            EXPECT_EQ(code, 0) << where << ctl.Stderr();
            EXPECT_NE(ctl.Stdout().find(secretLine), std::string::npos) << where;
            continue;
        }
        EXPECT_EQ(code, 3) << where;
        EXPECT_EQ(ctl.Stdout().find(secretLine), std::string::npos) << where << ctl.Stdout();
        EXPECT_NE(ctl.Stderr().find(c.named + " belongs to nobody"), std::string::npos)
            << where << ": " << ctl.Stderr();
    }
    // check names the other account's parameter file, by its name or as the default.
    for (const Case& c :
         {Case{{foreignIni}, {}, foreignIni}, Case{{}, {drives}, dir.File("drives")}}) {
        std::vector<std::string> argv = {ts::BinPath("varnekctl"), "check"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string out;
        EXPECT_EQ(ts::RunToEnd(argv, c.env, &out), 1) << out;
        EXPECT_NE(out.find(c.named + " belongs to nobody"), std::string::npos) << out;
        EXPECT_NE(out.find("not good"), std::string::npos) << out;
    }
}

}  // namespace
