// varnekctl journal as a real binary: the journals of a real gateway run (frames sent with
// bdeterm) decoded column by column, the filters and output forms on a journal of known times,
// a file still being written, and --follow through a rotation until a signal ends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/core/gateway.h"

namespace gateway {
namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;

// Splits on line feeds only, and any tail after the last feed is dropped, so "a\nb" gives {"a"}.
// Output that ends each row with a feed gives exactly its rows, and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1)
        lines.push_back(text.substr(start, feed - start));
    return lines;
}

// "yymmdd" and "HHMMSS" of a raw journal line as the table shows them.
std::string When(const std::string& raw) {
    // The offsets follow the journal layout used throughout: a 15-character address, a
    // 15-character terminal column, then yymmdd at 30 and HHMMSS at 36. For example
    // "...2612112359590010x80..." gives "2026-12-11 23:59:59". The raw line must hold at least 42
    // characters or substr throws.
    return "20" + raw.substr(30, 2) + "-" + raw.substr(32, 2) + "-" + raw.substr(34, 2) + " " +
           raw.substr(36, 2) + ":" + raw.substr(38, 2) + ":" + raw.substr(40, 2);
}

// Adds to GatewayTest helpers that run the tools and turn each run into strings the tests compare.
class JournalTest : public GatewayTest {
  protected:
    // Puts the "journal" subcommand first. Because args is taken by value, the caller's vector is
    // untouched. The result is RunTool's exit code.
    int Journal(std::vector<std::string> args, std::string* out) {
        args.insert(args.begin(), "journal");
        return RunTool("varnekctl", args, out);
    }

    // One frame from `from` through bdeterm; its line of output, empty when no whole reply came.
    std::string Send(const std::string& from, const std::string& type, int echo,
                     std::vector<std::string> data) {
        // The gateway is reached on the loopback at srvPort, while --from sets the terminal
        // address the gateway sees and journals.
        std::vector<std::string> args = {"send",   "--to",   "127.0.0.1:" + std::to_string(srvPort),
                                         "--from", from,     "--type",
                                         type,     "--echo", std::to_string(echo)};
        args.insert(args.end(), data.begin(), data.end());
        std::string out;
        // A failing bdeterm yields the empty string, which the follow test uses as its check that
        // a reply came.
        return RunTool("bdeterm", args, &out) == 0 ? out : "";
    }

    // bookingsim serves bookingPort and answers with the given data. It is kept in helpers so it
    // lives as long as the fixture.
    void StartBookingProgram(const std::string& answer) {
        std::vector<std::string> argv = {ts::BinPath("bookingsim"), "--port",
                                         std::to_string(bookingPort), "--answer-data", answer};
        helpers.push_back(std::make_unique<ts::ChildProcess>(argv, Environment(), "", dir.path()));
        auto& program = *helpers.back();
        // Waits up to ten seconds for "listening on" in the program's standard output. A failed
        // ASSERT here returns only from this method, not from the calling test.
        ASSERT_TRUE(ts::WaitUntil(
            [&] { return program.Stdout().find("listening on") != std::string::npos; }, 10s));
    }

    // A journal of known times: the echo of each line is its number.
    std::string KnownJournal() {
        const std::string path = dir.File("MSGIN.LOG");
        ts::WriteFile(path,
                      "010.000.000.001BDE-Terminal   2612112359590010x80002AB\n"
                      "010.000.000.002BDE-Terminal   2612120000000020x82003a,b\n"
                      "010.000.000.001BDE-Terminal   2612121305010030x85000\n"
                      "010.000.000.003BDE-Terminal   2612130000000040x7001\"\n");
        return path;
    }

    // The echo column of each CSV row: which lines passed.
    std::vector<std::string> Echoes(const std::string& csv) {
        std::vector<std::string> echoes;
        std::vector<std::string> rows = Lines(csv);
        // Row 0 is the CSV header, so counting starts at 1.
        for (size_t i = 1; i < rows.size(); ++i) {
            size_t at = 0;
            // Skipping four commas lands on column 4, the echo, after ip, date, time and
            // direction. The data column comes later, so a comma inside quoted data cannot shift
            // it.
            for (int column = 0; column < 4; ++column)
                at = rows[i].find(',', at) + 1;
            echoes.push_back(rows[i].substr(at, rows[i].find(',', at) - at));
        }
        return echoes;
    }
};

// Four exchanges go through a real gateway and booking program. Each journal is then read alone,
// both are read merged, and the reply to the unlisted terminal is read as JSON and CSV.
TEST_F(JournalTest, JournalsOfARealGatewayRunInColumns) {
    StartBookingProgram("OK 4711");
    Start();
    ASSERT_TRUE(WaitStarted());
    // Sent as "logon", the frame is acknowledged with type 0x85 and no data.
    EXPECT_EQ(Send("127.0.0.2", "logon", 11, {"--data", "AB"}),
              "echo=11 type=0x85 length=0 data=\n");
    // A byte above 0x7F and a backslash: both kept by the journal, both shown escaped.
    EXPECT_EQ(Send("127.0.0.2", "booking-answer", 12, {"--data-hex", "583120E45C"}),
              "echo=12 type=0x86 length=7 data=OK 4711\n");
    EXPECT_EQ(Send("127.0.0.9", "booking", 13, {"--data", "X"}),
              "echo=13 type=0x84 length=2 data=45\n");
    // A type given as a bare number has no name, so the table shows it as "0x07"; the gateway
    // still acknowledges it.
    EXPECT_EQ(Send("127.0.0.2", "0x07", 14, {"--data", "12"}),
              "echo=14 type=0x85 length=0 data=\n");
    // The gateway is stopped before reading, so both journals hold every line.
    RequestStop();
    ASSERT_EQ(WaitEnded(), 0);

    // One line per frame: MSGIN.LOG holds the four requests and MSGOUT.LOG the four replies.
    const std::vector<std::string> in = ts::ReadLines(WorkFile("MSGIN.LOG"));
    const std::vector<std::string> out = ts::ReadLines(WorkFile("MSGOUT.LOG"));
    ASSERT_EQ(in.size(), 4u);
    ASSERT_EQ(out.size(), 4u);
    // Each address part is padded to three digits, and so are the echo and the length. Date and
    // time are taken from the raw lines because the run's clock is not fixed.
    const std::vector<std::string> inRows = {
        "127.000.000.002  " + When(in[0]) + "  in   011   LogOn              002  AB",
        "127.000.000.002  " + When(in[1]) + "  in   012   BookingWithAnswer  005  X1 \\xE4\\x5C",
        "127.000.000.009  " + When(in[2]) + "  in   013   Booking            001  X",
        "127.000.000.002  " + When(in[3]) + "  in   014   0x07               002  12",
    };
    // Replies without data end right after the length column, with no trailing spaces.
    const std::vector<std::string> outRows = {
        "127.000.000.002  " + When(out[0]) + "  out  011   AckReply           000",
        "127.000.000.002  " + When(out[1]) + "  out  012   DataReply          007  OK 4711",
        "127.000.000.009  " + When(out[2]) + "  out  013   ErrorReply         002  45",
        "127.000.000.002  " + When(out[3]) + "  out  014   AckReply           000",
    };
    const std::string header =
        "ADDRESS          DATE       TIME      DIR  ECHO  TYPE               LEN  DATA";
    std::string text;
    ASSERT_EQ(Journal({WorkFile("MSGIN.LOG")}, &text), 0) << text;
    std::vector<std::string> expected = {header};
    expected.insert(expected.end(), inRows.begin(), inRows.end());
    EXPECT_EQ(Lines(text), expected);
    ASSERT_EQ(Journal({WorkFile("MSGOUT.LOG")}, &text), 0) << text;
    expected = {header};
    expected.insert(expected.end(), outRows.begin(), outRows.end());
    EXPECT_EQ(Lines(text), expected);

    // Both files merged: each message followed by its reply, also within one second.
    ASSERT_EQ(Journal({WorkFile("MSGIN.LOG"), WorkFile("MSGOUT.LOG")}, &text), 0) << text;
    expected = {header};
    for (size_t i = 0; i < inRows.size(); ++i) {
        expected.push_back(inRows[i]);
        expected.push_back(outRows[i]);
    }
    EXPECT_EQ(Lines(text), expected);

    // Scripts: the unlisted terminal's exchange as JSON, the error replies as CSV.
    ASSERT_EQ(
        Journal({"--json", "--ip", "127.0.0.9", WorkFile("MSGIN.LOG"), WorkFile("MSGOUT.LOG")},
                &text),
        0);
    const std::vector<std::string> json = Lines(text);
    ASSERT_EQ(json.size(), 2u) << text;
    EXPECT_NE(json[0].find("\"line\": 3, \"ip\": \"127.000.000.009\""), std::string::npos);
    // JSON gives type_code in decimal (130 for 0x82), while CSV prints the code in hex, as 0x84
    // below.
    EXPECT_NE(json[0].find("\"direction\": \"in\", \"echo\": 13, \"type\": \"Booking\", "
                           "\"type_code\": 130, \"length\": 1, \"data\": \"X\"}"),
              std::string::npos)
        << json[0];
    EXPECT_NE(json[1].find("\"type\": \"ErrorReply\", \"type_code\": 132, \"length\": 2, "
                           "\"data\": \"45\"}"),
              std::string::npos)
        << json[1];
    ASSERT_EQ(Journal({"--csv", "--type", "ErrorReply", WorkFile("MSGOUT.LOG")}, &text), 0);
    // replace turns the space at index 10 of a value such as "2026-12-12 13:05:01" into a comma,
    // splitting date and time into their own CSV columns.
    EXPECT_EQ(Lines(text),
              (std::vector<std::string>{"ip,date,time,direction,echo,type,type_code,length,data",
                                        "127.000.000.009," + When(out[2]).replace(10, 1, ",") +
                                            ",out,13,ErrorReply,0x84,2,45"}));
}

// One case: name becomes the test name's suffix, args go between --csv and the file, and echoes
// lists the lines expected to pass, in order.
struct FilterCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> echoes;
};

class JournalFilters : public JournalTest, public ::testing::WithParamInterface<FilterCase> {};

// Each case runs on a fresh KnownJournal and compares only the echo column, so both the set and
// the order of passing lines are checked.
TEST_P(JournalFilters, PassTheLinesTheyName) {
    const std::string path = KnownJournal();
    std::vector<std::string> args = {"--csv"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    args.push_back(path);
    std::string text;
    ASSERT_EQ(Journal(args, &text), 0) << text;
    EXPECT_EQ(Echoes(text), GetParam().echoes) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalFilters,
    ::testing::Values(
        FilterCase{"None", {}, {"1", "2", "3", "4"}},
        FilterCase{"SinceADay", {"--since", "2026-12-12"}, {"2", "3", "4"}},
        FilterCase{"UntilADay", {"--until", "2026-12-12"}, {"1", "2", "3"}},
        FilterCase{
            "OneSecond", {"--since", "2026-12-12 13:05", "--until", "2026-12-12T13:05:01"}, {"3"}},
        FilterCase{"UntilAMinute", {"--until", "2026-12-12 13:04"}, {"1", "2"}},
        FilterCase{"Address", {"--ip", "10.0.0.1"}, {"1", "3"}},
        FilterCase{"AddressNormalised", {"--ip", "010.000.000.002"}, {"2"}},
        FilterCase{"TypeByNameInAnyCase", {"--type", "booking"}, {"2"}},
        FilterCase{
            "TypesByNumber", {"--type", "0x85", "--type", "128", "--type", "7"}, {"1", "3", "4"}},
        FilterCase{"AllTogether",
                   {"--ip", "10.0.0.1", "--type", "AckReply", "--since", "2026-12-12"},
                   {"3"}}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

// CSV wraps a field that holds a comma in quotes and doubles a quote inside it. An unnamed type
// shows its code in both type columns, and JSON escapes the quote with a backslash.
TEST_F(JournalTest, CsvQuotesAndJsonEscapes) {
    const std::string path = KnownJournal();
    std::string text;
    ASSERT_EQ(Journal({"--csv", "--type", "Booking", "--type", "7", path}, &text), 0);
    EXPECT_EQ(Lines(text)[1], "010.000.000.002,2026-12-12,00:00:00,in,2,Booking,0x82,3,\"a,b\"");
    EXPECT_EQ(Lines(text)[2], "010.000.000.003,2026-12-13,00:00:00,in,4,0x07,0x07,1,\"\"\"\"");
    ASSERT_EQ(Journal({"--json", "--type", "7", path}, &text), 0);
    EXPECT_NE(text.find("\"data\": \"\\\"\"}"), std::string::npos) << text;
}

// The second line is too short for the layout. The tool names it by file and line on stderr, still
// shows the other lines, and exits 1.
TEST_F(JournalTest, LinesThatAreNoJournalLinesAreNamedAndTheRestShown) {
    const std::string path = dir.File("MSGOUT.LOG");
    ts::WriteFile(path,
                  "010.000.000.001BDE-Terminal   2612121305010030x85000\n"
                  "a line by hand\n"
                  "010.000.000.001BDE-Terminal   2612121305020040x85000\n");
    // ChildProcess is used directly so that stdout and stderr can be checked apart.
    ts::ChildProcess tool({ts::BinPath("varnekctl"), "journal", path}, {}, "", dir.path());
    int code = -1;
    ASSERT_TRUE(tool.Wait(30s, &code));
    EXPECT_EQ(code, 1);
    // Three lines: the header and the two journal lines around the bad one.
    EXPECT_EQ(Lines(tool.Stdout()).size(), 3u) << tool.Stdout();
    EXPECT_EQ(tool.Stderr(),
              "varnekctl: " + path +
                  ":2: no journal line (the line is too short for a journal line): a line by "
                  "hand\n");
}

// A journal of a Windows gateway (CR LF), and one that mixes both line ends, read as the same
// lines as with LF: the columns and the data, never a CR.
TEST_F(JournalTest, CrLfAndMixedLineEndsReadAsTheSameLines) {
    // crlf gets a CR before every LF. mixed gets one only before the first and third feeds (n is 0
    // and 2), so both kinds of line end occur in one file.
    const std::string lf = ts::ReadFile(KnownJournal());
    std::string crlf, mixed;
    int n = 0;
    for (char c : lf) {
        if (c == '\n') {
            crlf += '\r';
            if (n++ % 2 == 0)
                mixed += '\r';
        }
        crlf += c;
        mixed += c;
    }
    std::string expected;
    // The LF file gives the reference output: the header and four rows.
    ASSERT_EQ(Journal({"--csv", dir.File("MSGIN.LOG")}, &expected), 0);
    ASSERT_EQ(Lines(expected).size(), 5u) << expected;
    for (const std::string* text : {&crlf, &mixed}) {
        // The same name in a folder of its own: the name tells the direction.
        const std::string folder = dir.File(text == &crlf ? "crlf" : "mixed");
        ts::MakeDirs(folder);
        const std::string path = folder + "/MSGIN.LOG";
        ts::WriteFile(path, *text);
        std::string out;
        EXPECT_EQ(Journal({"--csv", path}, &out), 0);
        // Output equal byte for byte shows that no CR leaks into the data column.
        EXPECT_EQ(out, expected);
    }
}

// The 41-byte tail is a line still being written. It is left out, a note goes to stderr, and the
// exit code stays 0.
TEST_F(JournalTest, ALastLineWithoutItsLineFeedIsHeldBack) {
    const std::string path = dir.File("MSGIN.LOG");
    ts::WriteFile(path,
                  "010.000.000.001BDE-Terminal   2612121305010030x80002AB\n"
                  "010.000.000.001BDE-Terminal   26121213050");
    ts::ChildProcess tool({ts::BinPath("varnekctl"), "journal", path}, {}, "", dir.path());
    int code = -1;
    ASSERT_TRUE(tool.Wait(30s, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Lines(tool.Stdout()).size(), 2u) << tool.Stdout();
    EXPECT_NE(tool.Stderr().find(path + ": the last line has no line feed yet (41 bytes): held "
                                        "back as still being written"),
              std::string::npos)
        << tool.Stderr();
}

// --follow: a line completed after the start, the gateway's own lines as they come, a rotation
// (the file renamed away and a new one begun), and the end on a signal.
TEST_F(JournalTest, FollowShowsLinesAsTheyComeUntilASignal) {
    // The gateway runs so that Send appends real lines to the very file being followed.
    Start();
    ASSERT_TRUE(WaitStarted());
    const std::string path = WorkFile("MSGIN.LOG");
    // Starts with one whole line and one partial line, so the first row shows while the second
    // waits.
    ts::WriteFile(path,
                  "010.000.000.001BDE-Terminal   2612121305010010x80002AB\n"
                  "010.000.000.001BDE-Terminal   26121213050");
    ts::ChildProcess tool({ts::BinPath("varnekctl"), "journal", "--follow", path}, {}, "",
                          dir.path());
    auto shows = [&](const std::string& text) {
        return ts::WaitUntil([&] { return tool.Stdout().find(text) != std::string::npos; }, 15s);
    };
    ASSERT_TRUE(shows("  in   001   LogOn              002  AB\n")) << tool.Stdout();

    // The rest of the line: shown whole, once.
    FILE* file = std::fopen(path.c_str(), "a");
    ASSERT_NE(file, nullptr);
    // These characters complete the held-back line as 261212 130502, echo 002, type 0x82, length
    // 001, data X, which is the Booking row expected next.
    std::fputs("20020x82001X\n", file);
    std::fclose(file);
    ASSERT_TRUE(shows("2026-12-12 13:05:02  in   002   Booking            001  X\n"))
        << tool.Stdout();

    // The gateway's next line lands in the same file.
    ASSERT_NE(Send("127.0.0.5", "download", 3, {"--data", "FEHL"}), "");
    ASSERT_TRUE(shows("127.000.000.005")) << tool.Stdout();
    EXPECT_NE(tool.Stdout().find("  in   003   DownloadRequest    004  FEHL\n"), std::string::npos)
        << tool.Stdout();

    // Rotated: the gateway opens the path afresh for its next line and begins a new file.
    ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
    // This line goes into the new file at path, so seeing its address shows that the tool moved to
    // it after the rename.
    ASSERT_NE(Send("127.0.0.6", "booking", 4, {"--data", "Y"}), "");
    ASSERT_TRUE(shows("127.000.000.006")) << tool.Stdout();

    tool.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(tool.Wait(10s, &code));
    EXPECT_EQ(code, 0);
    // Follow mode writes no note for the initial partial line, and nothing else reaches stderr.
    EXPECT_EQ(tool.Stderr(), "");
    const std::string text = tool.Stdout();
    // The header plus rows for echoes 1 to 4. Each row is shown once, and none repeats after the
    // rotation.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
}

TEST_F(JournalTest, FollowEndsOnAnInterruptToo) {
    const std::string path = KnownJournal();
    ts::ChildProcess tool({ts::BinPath("varnekctl"), "journal", "--follow", "--json", path}, {}, "",
                          dir.path());
    // JSON has no header, so four lines mean all four journal lines were shown before SIGINT is
    // sent.
    ASSERT_TRUE(ts::WaitUntil([&] { return Lines(tool.Stdout()).size() == 4; }, 15s))
        << tool.Stdout();
    tool.Signal(SIGINT);
    int code = -1;
    ASSERT_TRUE(tool.Wait(10s, &code));
    EXPECT_EQ(code, 0);
}

// A journal cut to nothing in place (rotation by copy and truncate) is read from its start.
TEST_F(JournalTest, FollowReadsAFileCutShortFromItsStart) {
    const std::string path = KnownJournal();
    ts::ChildProcess tool({ts::BinPath("varnekctl"), "journal", "--follow", "--csv", path}, {}, "",
                          dir.path());
    // Five lines: the CSV header and four rows.
    ASSERT_TRUE(ts::WaitUntil([&] { return Lines(tool.Stdout()).size() == 5; }, 15s))
        << tool.Stdout();
    // The rewritten file is shorter than what was already read, so this line only shows if the
    // tool starts again from the beginning.
    ts::WriteFile(path, "010.000.000.009BDE-Terminal   2612140101010090x85000\n");
    ASSERT_TRUE(ts::WaitUntil([&] { return Lines(tool.Stdout()).size() == 6; }, 15s))
        << tool.Stdout();
    // An empty data field leaves the row ending in a comma.
    EXPECT_EQ(Lines(tool.Stdout())[5], "010.000.000.009,2026-12-14,01:01:01,in,9,AckReply,0x85,0,");
    tool.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(tool.Wait(10s, &code));
    EXPECT_EQ(code, 0);
}

// A missing file among readable ones exits 3 with no output at all, not even the rows of the
// readable file. A directory given as the path also exits 3.
TEST_F(JournalTest, AFileThatCannotBeReadExitsThree) {
    std::string text;
    EXPECT_EQ(Journal({KnownJournal(), dir.File("none.log")}, &text), 3);
    EXPECT_EQ(text, "");
    EXPECT_EQ(Journal({dir.path()}, &text), 3);
}

}  // namespace
}  // namespace gateway
