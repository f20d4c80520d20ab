// The running gateway's counters as varnekctl shows them: exact counts for real traffic in both
// machine forms (the text exposition parsed back by a strict parser of that format), each listed
// terminal's facts in terminals --live and its series, every field of a view reaching its own
// series, the histogram's bounds, counters that never go down while a reader watches thousands
// of connections, a view of another layout, and the log's notices of start and end.
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "counters/counters.h"
#include "tests/core/gateway.h"

namespace gateway {
namespace {

namespace ts = testsupport;
using namespace std::chrono_literals;

// -- a small JSON reader: every scalar under its dotted path ("replies.88" -> "2"; an array's
// elements by their index, "terminals.0.ip") ---------------------------------------------------

class FlatJson {
  public:
    // Parses the whole text in one pass at construction: Value("") walks the top value, then only
    // blanks may follow, else the error records the position of the first extra character.
    explicit FlatJson(const std::string& text) : s_(text) {
        Value("");
        Blank();
        if (pos_ != s_.size())
            Fail("text after the value");
    }
    // ok() is true only while no error has been recorded; callers check it before reading values,
    // since a failed parse keeps whatever paths were stored before the failure.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::map<std::string, std::string>& values() const { return values_; }
    // An absent path yields the text "<missing>" rather than an empty string, so a failed
    // EXPECT_EQ shows that the path was not there at all, not that its value was empty.
    std::string operator[](const std::string& path) const {
        auto it = values_.find(path);
        return it == values_.end() ? "<missing>" : it->second;
    }

  private:
    // Keeps only the first error with its position, then moves pos_ to the end so every loop and
    // Take in the nested calls stops at once; later calls leave error_ unchanged.
    void Fail(const std::string& why) {
        if (error_.empty())
            error_ = why + " at " + std::to_string(pos_);
        pos_ = s_.size();
    }
    void Blank() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_])))
            ++pos_;
    }
    // Skips blanks before looking, so any structural character may be preceded by white space; on
    // a mismatch nothing but those blanks is consumed.
    bool Take(char c) {
        Blank();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // A backslash is dropped and the character after it kept as it stands, so an escaped quote
    // does not end the string; an unterminated string records an error and returns what was read.
    std::string String() {
        if (!Take('"')) {
            Fail("a string expected");
            return {};
        }
        std::string out;
        while (pos_ < s_.size() && s_[pos_] != '"') {
            if (s_[pos_] == '\\' && pos_ + 1 < s_.size())
                ++pos_;
            out += s_[pos_++];
        }
        if (!Take('"'))
            Fail("unterminated string");
        return out;
    }
    // Stores every value under its dotted path: an object or array marks its own path with "{}" or
    // "[]" and recurses with ".key" or ".index" appended; the top path is empty, so its keys stand
    // alone. For {"replies":{"88":2}} this gives "" = "{}", "replies" = "{}" and "replies.88" =
    // "2".
    void Value(const std::string& path) {
        Blank();
        if (Take('{')) {
            values_[path] = "{}";
            if (Take('}'))
                return;
            // A key repeated in an object overwrites the earlier value stored under the same path.
            do {
                std::string key = String();
                if (!Take(':'))
                    return Fail("':' expected");
                Value(path.empty() ? key : path + "." + key);
            } while (Take(','));
            if (!Take('}'))
                Fail("'}' expected");
            return;
        }
        if (Take('[')) {
            values_[path] = "[]";
            if (Take(']'))
                return;
            size_t index = 0;
            do {
                Value(path + "." + std::to_string(index++));
            } while (Take(','));
            // Written only for a non-empty array, after its last element: for [{"ip":"x"}] at
            // "terminals" the entries are "terminals.0" = "{}", "terminals.0.ip" = "x" and
            // "terminals.size" = "1"; an empty array returns earlier, so its ".size" reads as
            // "<missing>".
            values_[path + ".size"] = std::to_string(index);
            if (!Take(']'))
                Fail("']' expected");
            return;
        }
        // Checked without Take, since String() itself takes the opening quote.
        if (pos_ < s_.size() && s_[pos_] == '"') {
            values_[path] = String();
            return;
        }
        // Any other value is the run of letters, digits, '.', '-' and '+' kept as its text: true,
        // null and numbers such as 2 or 1e5 are stored as written, so the tests compare "null" and
        // "true" as strings.
        size_t begin = pos_;
        while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) ||
                                    s_[pos_] == '.' || s_[pos_] == '-' || s_[pos_] == '+'))
            ++pos_;
        // An empty run means no value starts here (a stray ',' or ']', for example), which is an
        // error rather than an empty value.
        if (begin == pos_)
            return Fail("a value expected");
        values_[path] = s_.substr(begin, pos_ - begin);
    }

    // The parsed text, and pos_ the index of the next unread character; pos_ only ever moves
    // forward.
    std::string s_;
    size_t pos_ = 0;
    std::string error_;
    // Path to scalar text, or to "{}" and "[]" for containers, plus a ".size" entry for each
    // non-empty array.
    std::map<std::string, std::string> values_;
};

// -- a strict reader of the text exposition format --------------------------------------------

struct Exposition {
    // Each key is the sample's name followed by its label block exactly as printed, so a test must
    // write labels in the order and quoting the gateway prints them.
    std::map<std::string, double> samples;  // "name{a=\"b\"}" -> value, labels as written
    // One message per broken rule, with the line number and the line itself, so a failing test
    // prints all of them at once.
    std::vector<std::string> errors;
};

// Reads the format as a scraper must: HELP and TYPE once per family and before its samples,
// valid metric and label names, quoted label values, numbers that parse, no series twice;
// counters end in _total; a histogram's buckets rise with `le`, are cumulative, and end in
// "+Inf" equal to _count.
Exposition ParseExposition(const std::string& text) {
    // State carried across lines: the names that had HELP, the families' TYPEs, and per histogram
    // its buckets in order of appearance, which are checked only after the last line.
    Exposition e;
    const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) (.+))");
    const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram))");
    // The sample pattern's groups: 1 the metric name, 2 the whole label block with braces, 3 the
    // labels inside, 4 the value text; a label value may hold escaped characters but no raw quote,
    // backslash or line end.
    const std::regex sample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\.)*"(?:,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\.)*")*)\})? (\S+))");
    std::map<std::string, std::string> types;
    std::set<std::string> helped;
    std::map<std::string, std::vector<std::pair<double, double>>> buckets;  // family -> (le, n)
    size_t start = 0;
    int lineNo = 0;
    // A text that is empty or lacks a final line feed is reported on its own; its lines are still
    // read.
    if (text.empty() || text.back() != '\n')
        e.errors.push_back("the text does not end with a line end");
    // Splits on line feeds; the final line feed ends the loop without an extra empty line, whereas
    // an empty line inside the text matches no pattern and is reported.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lineNo;
        std::smatch m;
        auto error = [&](const std::string& why) {
            e.errors.push_back("line " + std::to_string(lineNo) + ": " + why + ": " + line);
        };
        // A second HELP for the same name is reported, but the line is otherwise accepted.
        if (std::regex_match(line, m, help)) {
            if (!helped.insert(m[1]).second)
                error("HELP twice");
            continue;
        }
        // TYPE must follow its family's HELP and come once; a counter's name must end in _total,
        // so "varnek_connections_total" passes while a counter typed as "varnek_connections" is
        // reported.
        if (std::regex_match(line, m, type)) {
            if (types.count(m[1]) != 0)
                error("TYPE twice");
            if (helped.count(m[1]) == 0)
                error("TYPE before HELP");
            types[m[1]] = m[2];
            if (m[2] == "counter" && !std::string(m[1]).ends_with("_total"))
                error("a counter without _total");
            continue;
        }
        // Any other line, a comment that is neither HELP nor TYPE included, must be a sample.
        if (!std::regex_match(line, m, sample)) {
            error("not a line of the format");
            continue;
        }
        // A sample's family is its own name if that was typed, else the name with _bucket, _sum or
        // _count removed, so "varnek_booking_seconds_bucket" belongs to "varnek_booking_seconds".
        std::string name = m[1];
        std::string family = name;
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            if (types.count(family) == 0 && name.ends_with(suffix))
                family = name.substr(0, name.size() - std::string(suffix).size());
        }
        // A sample whose family has no TYPE yet is reported and skipped, so it is neither stored
        // nor checked as a bucket.
        if (types.count(family) == 0) {
            error("a sample before its TYPE");
            continue;
        }
        // strtod must consume every character of the value text, so "12x" is reported as not a
        // number.
        char* endNumber = nullptr;
        std::string valueText = m[4];
        double value = std::strtod(valueText.c_str(), &endNumber);
        if (endNumber == valueText.c_str() || *endNumber != '\0')
            error("not a number");
        std::string key = name + std::string(m[2]);
        // emplace fails for a key already present, so the same name with the same label block
        // twice is reported and the first value kept.
        if (!e.samples.emplace(key, value).second)
            error("the series twice");
        // Only a histogram's _bucket samples collect bounds; "+Inf" becomes HUGE_VAL so it lies
        // above every finite bound, other bounds are read with strtod.
        if (types[family] == "histogram" && name == family + "_bucket") {
            std::smatch le;
            std::string labels = m[3];
            // A bucket whose labels lack le is reported and left out of the bounds check.
            if (!std::regex_search(labels, le, std::regex(R"re(le="([^"]+)")re"))) {
                error("a bucket without le");
                continue;
            }
            double bound = le[1] == "+Inf" ? HUGE_VAL : std::strtod(le[1].str().c_str(), nullptr);
            buckets[family].emplace_back(bound, value);
        }
    }
    // After all lines, each histogram's bounds must strictly rise and its counts never fall, in
    // printed order: (0.00025, 1) then (0.0005, 3) passes, while falling counts or two equal
    // bounds are reported once per offending pair.
    for (const auto& [family, list] : buckets) {
        for (size_t i = 1; i < list.size(); ++i) {
            if (!(list[i].first > list[i - 1].first) || list[i].second < list[i - 1].second)
                e.errors.push_back(family + ": buckets not rising and cumulative");
        }
        // The last bucket must be +Inf and equal the family's _count sample; for the booking
        // histogram both hold the total of exchanges, those beyond the last finite bound included.
        if (list.empty() || list.back().first != HUGE_VAL)
            e.errors.push_back(family + ": no +Inf bucket");
        else if (e.samples[family + "_count"] != list.back().second)
            e.errors.push_back(family + ": +Inf is not _count");
    }
    return e;
}

// Fixture for tests that read counters through varnekctl: it adds an answering booking program and
// a helper that runs "varnekctl status".
class CountersTest : public GatewayTest {
  protected:
    // Starts bookingsim on the fixture's booking port with "HELLO" as answer data, kept in helpers
    // so it lives for the test; it waits up to ten seconds for "listening on", and a timeout is a
    // non-fatal failure, so the caller still gets the program back.
    ts::ChildProcess& StartBookingProgram() {
        helpers.push_back(std::make_unique<ts::ChildProcess>(
            std::vector<std::string>{ts::BinPath("bookingsim"), "--port",
                                     std::to_string(bookingPort), "--answer-data", "HELLO"},
            Environment(), "", dir.path()));
        auto& program = *helpers.back();
        EXPECT_TRUE(ts::WaitUntil(
            [&] { return program.Stdout().find("listening on") != std::string::npos; }, 10s));
        return program;
    }

    // Runs "varnekctl status" in the given form ("" for the words, "--json" or "--prometheus") and
    // checks its exit status; the tests below expect 3 once the gateway has ended.
    std::string Status(const std::string& form, int expectedExit = 0) {
        std::string out;
        std::vector<std::string> args = {"status"};
        if (!form.empty())
            args.push_back(form);
        EXPECT_EQ(RunTool("varnekctl", args, &out), expectedExit) << out;
        // The words and JSON come with the platform's line ends; the exposition format's lines
        // end in a line feed everywhere (its parser sees every byte).
        if (form != "--prometheus")
            std::erase(out, '\r');
        return out;
    }
};

// One frame to send and its expected reply; what names it in failure messages.
struct Traffic {
    const char* what;
    const char* from;
    unsigned char type;
    std::string data;
    std::string reply;  // type byte and data of the expected reply
};

TEST_F(CountersTest, StatusCountsTheTrafficExactlyInBothForms) {
    // The booking program runs before the gateway starts, so the first bookings reach it; stopping
    // it later produces the one failed forwarding.
    auto& bookingProgram = StartBookingProgram();
    auto& gateway = Start();
    ASSERT_TRUE(WaitStarted());

    const std::vector<Traffic> first = {
        {"log-on", "127.0.0.2", 0x80, "AB", "\x85"},
        {"booking with answer", "127.0.0.2", 0x81, "X1 4711", "\x86HELLO"},
        {"booking", "127.0.0.2", 0x82, "X1 4712", "\x85"},
        {"booking of an unlisted terminal", "127.0.0.3", 0x82, "X1 4713",
         "\x84"
         "45"},
        {"download request", "127.0.0.2", 0x83, "FEHL", "\x85"},
        {"download request of an unlisted terminal", "127.0.0.3", 0x83, "FEHL",
         "\x84"
         "45"},
        {"another type", "127.0.0.2", 0x05, "", "\x85"},
        // Declares 254 data bytes: the read fails, and a listed booking gets "88".
        {"frame too long", "127.0.0.2", 0x82, std::string(254, 'x'),
         "\x84"
         "88"},
    };
    const std::vector<Traffic> programDown = {
        {"booking with answer, program down", "127.0.0.2", 0x81, "X1 4714",
         "\x84"
         "88"},
    };
    // Compares the reply's type byte (byte 1, after the echo) and its data with the expected text,
    // e.g. "\x86HELLO" for the booking with answer.
    auto send = [&](const std::vector<Traffic>& traffic) {
        for (const Traffic& t : traffic) {
            Reply reply = SendFrame(srvPort, t.from, t.type, t.data);
            EXPECT_EQ(reply.bytes.substr(1, 1) + reply.data(), t.reply) << t.what;
        }
    };
    send(first);
    // From here on a listed booking with answer cannot reach the program and is answered "88".
    bookingProgram.Stop();
    send(programDown);

    FlatJson json(Status("--json"));
    ASSERT_TRUE(json.ok()) << json.error();
    const std::map<std::string, std::string> expected = {
        {"running", "true"},
        {"pid", std::to_string(gateway.pid())},
        {"connections", "9"},
        {"replies.ack", "4"},
        {"replies.answer", "1"},
        {"replies.45", "2"},
        {"replies.88", "2"},
        {"replies.94", "0"},
        {"frames.logon", "1"},
        {"frames.booking_answer", "2"},
        {"frames.booking", "2"},
        {"frames.download", "2"},
        {"frames.other", "1"},
        {"read_failures", "1"},
        {"bookings.forwarded", "2"},
        {"bookings.failed", "1"},
        {"booking_seconds.count", "3"},
        {"booking_seconds.buckets.+Inf", "3"},
        {"terminals.listed", "1"},
        {"terminals.capacity", "51"},
        {"terminals.registered", "1"},
        {"maintenance.runs", "0"},
        {"maintenance.last_start", "null"},
        {"lost_lines", "0"},
        {"unlisted_lines_held_back", "0"},
    };
    for (const auto& [path, value] : expected)
        EXPECT_EQ(json[path], value) << path;
    // The start time is a UTC stamp to whole seconds, ending in Z.
    EXPECT_TRUE(std::regex_match(json["started"], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << json["started"];
    // The last failure's text names the call that failed, here the connect to the stopped booking
    // program.
    EXPECT_NE(json["bookings.last_failure.text"].find("CSocketClientOpen"), std::string::npos)
        << json["bookings.last_failure.text"];

    // The exposition must pass every rule of the strict parser; the expected series below are a
    // subset, keyed with their labels as printed.
    Exposition p = ParseExposition(Status("--prometheus"));
    EXPECT_TRUE(p.errors.empty()) << ::testing::PrintToString(p.errors);
    const std::map<std::string, double> samples = {
        {"varnek_up", 1},
        {"varnek_counters_readable", 1},
        {"varnek_connections_total", 9},
        {"varnek_replies_total{kind=\"ack\"}", 4},
        {"varnek_replies_total{kind=\"88\"}", 2},
        {"varnek_frames_total{type=\"booking_answer\"}", 2},
        {"varnek_read_failures_total", 1},
        {"varnek_bookings_total{outcome=\"failed\"}", 1},
        {"varnek_booking_seconds_count", 3},
        {"varnek_booking_seconds_bucket{le=\"+Inf\"}", 3},
        {"varnek_terminals_listed", 1},
        {"varnek_registrations_total", 1},
        {"varnek_lost_lines_total", 0},
    };
    // Presence is asserted first because p.samples[series] would insert a zero, and a missing
    // series expected as 0 would then pass.
    for (const auto& [series, value] : samples) {
        ASSERT_EQ(p.samples.count(series), 1u) << series;
        EXPECT_EQ(p.samples[series], value) << series;
    }

    // The terminal its log-on registered has that log-on in its own slot.
    std::string out;
    EXPECT_EQ(RunTool("varnekctl", {"terminals", "--live", "--json"}, &out), 0) << out;
    FlatJson live(out);
    ASSERT_TRUE(live.ok()) << live.error();
    EXPECT_EQ(live["terminals.0.ip"], "127.000.000.002");
    EXPECT_EQ(live["terminals.0.frames.logon"], "1");
    EXPECT_TRUE(std::regex_match(live["terminals.0.last_frame"],
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << live["terminals.0.last_frame"];

    // The word form pads each label to a fixed column, so the expected lines carry the exact
    // spaces.
    std::string words = Status("");
    EXPECT_NE(words.find("connections:      9\n"), std::string::npos) << words;
    EXPECT_NE(words.find("bookings:         forwarded 2, failed 1\n"), std::string::npos) << words;

    // After the stop request status exits 3, the JSON holds only "running": false, and the
    // exposition stays valid with varnek_up 0.
    RequestStop();
    EXPECT_EQ(WaitEnded(), 0);
    EXPECT_EQ(Status("--json", 3), "{\"running\": false}\n");
    Exposition down = ParseExposition(Status("--prometheus", 3));
    EXPECT_TRUE(down.errors.empty()) << ::testing::PrintToString(down.errors);
    EXPECT_EQ(down.samples["varnek_up"], 0);

    // The log tells when the gateway ran, at the shipped level of notices.
    auto log = Log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.front().level, 100);
    EXPECT_EQ(log.front().function, "VarnekInit()");
    EXPECT_TRUE(std::regex_match(log.front().text1,
                                 std::regex("Hinweis: VARNEK gestartet! Version: [0-9.]+ Port: " +
                                            std::to_string(srvPort) + " Terminals: 0")))
        << log.front().text1;
    EXPECT_EQ(log.front().text2, "Parameterdatei: " + parameterFile);
    // Exactly one end notice, with its reason and exit status 0, logged from WinMain().
    auto end = ts::FindLog(log, "Hinweis: VARNEK beendet! Grund: Stopp angefordert Exitstatus: 0");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].level, 100);
    EXPECT_EQ(end[0].function, "WinMain()");
}

// -- each listed terminal: terminals --live and the per-terminal series ----------------------

const std::string kT1 = "127.000.000.001";
// The listed terminals in the zero-padded form in which the gateway's views and series name them.
const std::string kT2 = "127.000.000.002";
const std::string kT4 = "127.000.000.004";

// The lines of a tool's output, without their line feeds.
std::vector<std::string> Lines(const std::string& text) {
    // Splits on line feeds: "a\nb\n" and "a\nb" both give {"a", "b"}, an empty text gives no
    // lines; carriage returns must already be removed.
    std::vector<std::string> lines;
    for (size_t from = 0; from < text.size();) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return lines;
}

// Three listed terminals, one maintenance run and traffic that gives each field of a terminal
// its own value: T1 busy (its clock set), T2 with a failed download (FEHL is missing) that
// asked once itself, T4 silent with no terminal behind its address (its clock setting fails);
// 127.0.0.3 is not listed and sends too.
class LiveTerminalsTest : public CountersTest {
  protected:
    // TERMCHECK on makes the gateway run maintenance at start, whose clock and download results
    // the scene then checks.
    void SetUp() override {
        CountersTest::SetUp();
        settings["TERMCHECK"] = "TRUE";
        PinClockToMidHour();
    }

    void RunTheScene() {
        // T1 and T4 are filed with flag '0', T2 with '1'; the views later show T2's files as due
        // and the others' as done.
        ts::WriteFile(TerminalDat(),
                      TerminalLine(kT1, '0') + TerminalLine(kT2, '1') + TerminalLine(kT4, '0'));
        // Removing FEHL makes T2's download of it fail (code 10) and T2's own later request for it
        // get "94".
        std::remove((downloadDir + "/FEHL").c_str());
        // Only T1 and T2 get a simulated terminal; nothing answers at T4's address, so its clock
        // setting fails with code 13.
        StartTerminal("127.0.0.1");
        StartTerminal("127.0.0.2");
        Start();
        ASSERT_TRUE(WaitStarted());
        // The run at start; each terminal's slot is written before its log entry.
        ASSERT_TRUE(WaitLog("Hinweis: DuvrokSetClock! IP: " + kT1 + " Zeitsetzen erfolgreich!"));
        ASSERT_TRUE(WaitLog("Fehler: DuvrokDownload! IP:" + kT2 + " File:FEHL"));
        ASSERT_TRUE(WaitLog("Fehler: DuvrokSetClock! IP: " + kT4));

        // The booking program is down: every booking of a listed terminal gets "88".
        const std::vector<Traffic> first = {
            {"unlisted booking", "127.0.0.3", 0x82, "X1",
             "\x84"
             "45"},
            {"T2 asks for a missing file", "127.0.0.2", 0x83, "FEHL",
             "\x84"
             "94"},
            {"T2 books", "127.0.0.2", 0x81, "X1 1",
             "\x84"
             "88"},
        };
        Send(first);
        // T1's frames come a second later than T2's, so that the silences differ.
        const std::time_t t2 = std::time(nullptr);
        // Waits until the wall clock reaches the next whole second, at most five seconds, so T1's
        // frame stamps are at least a second later than T2's and the longest-silent order is
        // fixed.
        ASSERT_TRUE(ts::WaitUntil([&] { return std::time(nullptr) > t2; }, 5s));
        // T1 sends eleven frames: one log-on, two bookings with answer, three bookings, four of
        // another type and one cut; acks go to the log-on and the four others (5), "88" to the
        // five bookings and the cut frame (6).
        std::vector<Traffic> second = {{"T1 logs on", "127.0.0.1", 0x80, "A0", "\x85"}};
        for (int i = 0; i < 2; ++i)
            second.push_back({"T1 books with answer", "127.0.0.1", 0x81, "X1 2",
                              "\x84"
                              "88"});
        for (int i = 0; i < 3; ++i)
            second.push_back({"T1 books", "127.0.0.1", 0x82, "X1 3",
                              "\x84"
                              "88"});
        for (int i = 0; i < 4; ++i)
            second.push_back({"T1 sends another type", "127.0.0.1", 0x05, "", "\x85"});
        // Declares 254 data bytes: a frame not read whole, answered "88".
        second.push_back({"T1 sends too much", "127.0.0.1", 0x82, std::string(254, 'x'),
                          "\x84"
                          "88"});
        // The cut frame comes last, so T1's last frame type is "cut".
        Send(second);
    }

    void Send(const std::vector<Traffic>& traffic) {
        for (const Traffic& t : traffic) {
            Reply reply = SendFrame(srvPort, t.from, t.type, t.data);
            EXPECT_EQ(reply.bytes.substr(1, 1) + reply.data(), t.reply) << t.what;
        }
    }

    // Runs "varnekctl terminals --live" in the given form ("", "--json" or "--csv") and checks its
    // exit status; carriage returns are removed in every form.
    std::string Live(const std::string& form, int expectedExit = 0) {
        std::string out;
        std::vector<std::string> args = {"terminals", "--live"};
        if (!form.empty())
            args.push_back(form);
        EXPECT_EQ(RunTool("varnekctl", args, &out), expectedExit) << out;
        std::erase(out, '\r');
        return out;
    }
};

TEST_F(LiveTerminalsTest, EachListedTerminalLongestSilentFirstInEveryForm) {
    RunTheScene();
    // Checked because an ASSERT inside RunTheScene returns only from that helper, not from the
    // test.
    if (HasFatalFailure())
        return;

    FlatJson json(Live("--json"));
    ASSERT_TRUE(json.ok()) << json.error();
    // T4 never sent (first), T2 a second before T1; the unlisted sender is no entry.
    const std::map<std::string, std::string> expected = {
        {"running", "true"},
        {"listed", "3"},
        {"capacity", "51"},
        {"terminals.size", "3"},
        {"terminals.0.entry", "3"},
        {"terminals.0.ip", kT4},
        {"terminals.0.last_frame", "null"},
        {"terminals.0.silent_seconds", "null"},
        {"terminals.0.last_frame_type", "null"},
        {"terminals.0.last_reply", "null"},
        {"terminals.0.frames.logon", "0"},
        {"terminals.0.clock.result", "failed"},
        {"terminals.0.clock.code", "13"},  // nothing listens at its address
        {"terminals.0.download", "null"},
        {"terminals.0.flag", "0"},
        {"terminals.0.files", "done"},
        {"terminals.1.entry", "2"},
        {"terminals.1.ip", kT2},
        {"terminals.1.last_frame_type", "booking_answer"},
        {"terminals.1.last_reply", "88"},
        {"terminals.1.frames.download", "1"},
        {"terminals.1.frames.booking_answer", "1"},
        {"terminals.1.frames.logon", "0"},
        {"terminals.1.replies.94", "1"},
        {"terminals.1.replies.88", "1"},
        {"terminals.1.replies.45", "0"},
        {"terminals.1.clock", "null"},
        {"terminals.1.download.result", "failed"},
        {"terminals.1.download.code", "10"},
        {"terminals.1.download.failed_file", "FEHL"},
        {"terminals.1.flag", "1"},
        {"terminals.1.files", "due"},
        {"terminals.2.entry", "1"},
        {"terminals.2.ip", kT1},
        {"terminals.2.last_frame_type", "cut"},
        {"terminals.2.last_reply", "88"},
        {"terminals.2.frames.logon", "1"},
        {"terminals.2.frames.booking_answer", "2"},
        {"terminals.2.frames.booking", "3"},
        {"terminals.2.frames.download", "0"},
        {"terminals.2.frames.other", "4"},
        {"terminals.2.frames.cut", "1"},
        {"terminals.2.replies.ack", "5"},
        {"terminals.2.replies.answer", "0"},
        {"terminals.2.replies.88", "6"},
        {"terminals.2.replies.94", "0"},
        {"terminals.2.clock.result", "succeeded"},
        {"terminals.2.clock.code", "0"},
        {"terminals.2.download", "null"},
        {"terminals.2.flag", "0"},
    };
    for (const auto& [path, value] : expected)
        EXPECT_EQ(json[path], value) << path;
    const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    for (const char* path : {"terminals.0.clock.time", "terminals.1.last_frame",
                             "terminals.1.download.time", "terminals.2.last_frame"})
        EXPECT_TRUE(std::regex_match(json[path], stamp)) << path << ": " << json[path];
    // Silent seconds are whole numbers; T2's last frame is at least a second older, so its silence
    // is at least T1's.
    EXPECT_GT(std::stol(json["terminals.1.silent_seconds"]),
              std::stol(json["terminals.2.silent_seconds"]) - 1);
    // The stamps share one fixed width, so comparing them as strings compares them in time: T2's
    // frame is the earlier.
    EXPECT_LT(json["terminals.1.last_frame"], json["terminals.2.last_frame"]);

    // CSV: a header and one line per terminal in the same order; times as in the JSON.
    std::vector<std::string> csv = Lines(Live("--csv"));
    // A header and one line per terminal.
    ASSERT_EQ(csv.size(), 4u) << ::testing::PrintToString(csv);
    EXPECT_EQ(csv[0],
              "entry,ip,last_frame,silent_seconds,last_frame_type,last_reply,frames,replies_45,"
              "replies_88,replies_94,clock_time,clock_result,download_time,download_result,"
              "download_failed_file,flag");
    // T4 sent nothing, so its time, silence, type and reply fields are empty and its counts zero;
    // its clock time comes from the JSON, so both forms must agree.
    EXPECT_EQ(csv[1],
              "3," + kT4 + ",,,,,0,0,0,0," + json["terminals.0.clock.time"] + ",failed,,,,0");
    // The frames column sums all kinds: T2 has 2 (a download request and a booking with answer),
    // T1 has 11; the reply columns follow in the order 45, 88, 94.
    EXPECT_TRUE(
        std::regex_match(csv[2], std::regex("2," + kT2 + "," + json["terminals.1.last_frame"] +
                                            ",\\d+,booking_answer,88,2,0,1,1,,," +
                                            json["terminals.1.download.time"] + ",failed,FEHL,1")))
        << csv[2];
    EXPECT_TRUE(std::regex_match(
        csv[3],
        std::regex("1," + kT1 + "," + json["terminals.2.last_frame"] + ",\\d+,cut,88,11,0,6,0," +
                   json["terminals.2.clock.time"] + ",succeeded,,,,0")))
        << csv[3];

    // Text: the silent terminal says so, then the others by silence.
    std::vector<std::string> text = Lines(Live(""));
    // Six lines: the line with the pid and the listed count, one more line not checked here, the
    // three terminals and a closing count.
    ASSERT_EQ(text.size(), 6u) << ::testing::PrintToString(text);
    EXPECT_EQ(text[0].find("gateway pid "), 0u) << text[0];
    EXPECT_NE(text[0].find("3 of 51 terminals listed"), std::string::npos) << text[0];
    EXPECT_EQ(text[2].rfind(kT4 + " nothing since start", 0), 0u) << text[2];
    EXPECT_NE(text[2].find("failed " + json["terminals.0.clock.time"]), std::string::npos);
    EXPECT_EQ(text[3].rfind(kT2, 0), 0u) << text[3];
    // T2's line carries its 45, 88 and 94 reply counts as 0/1/1.
    EXPECT_NE(text[3].find(" 0/1/1 "), std::string::npos) << text[3];
    EXPECT_NE(text[3].find("failed FEHL " + json["terminals.1.download.time"]), std::string::npos)
        << text[3];
    EXPECT_EQ(text[4].rfind(kT1, 0), 0u) << text[4];
    EXPECT_NE(text[4].find(" cut "), std::string::npos) << text[4];
    EXPECT_EQ(text[5], "3 terminals, the longest silent first");

    // The same facts as series labelled by the terminal.
    Exposition p = ParseExposition(Status("--prometheus"));
    EXPECT_TRUE(p.errors.empty()) << ::testing::PrintToString(p.errors);
    auto t = [](const std::string& ip, const std::string& more = "") {
        return "{terminal=\"" + ip + "\"" + (more.empty() ? "" : "," + more) + "}";
    };
    // T4 never sent, so its last-frame timestamp is 0; T1's clock setting succeeded (1) and T4's
    // failed (0).
    const std::map<std::string, double> samples = {
        {"varnek_terminal_last_frame_timestamp_seconds" + t(kT4), 0},
        {"varnek_terminal_frames_total" + t(kT1, "type=\"logon\""), 1},
        {"varnek_terminal_frames_total" + t(kT1, "type=\"booking_answer\""), 2},
        {"varnek_terminal_frames_total" + t(kT1, "type=\"booking\""), 3},
        {"varnek_terminal_frames_total" + t(kT1, "type=\"download\""), 0},
        {"varnek_terminal_frames_total" + t(kT1, "type=\"other\""), 4},
        {"varnek_terminal_frames_total" + t(kT1, "type=\"cut\""), 1},
        {"varnek_terminal_frames_total" + t(kT2, "type=\"download\""), 1},
        {"varnek_terminal_replies_total" + t(kT1, "kind=\"ack\""), 5},
        {"varnek_terminal_replies_total" + t(kT1, "kind=\"answer\""), 0},
        {"varnek_terminal_replies_total" + t(kT1, "kind=\"45\""), 0},
        {"varnek_terminal_replies_total" + t(kT1, "kind=\"88\""), 6},
        {"varnek_terminal_replies_total" + t(kT1, "kind=\"94\""), 0},
        {"varnek_terminal_replies_total" + t(kT2, "kind=\"94\""), 1},
        {"varnek_terminal_files_due" + t(kT1), 0},
        {"varnek_terminal_files_due" + t(kT2), 1},
        {"varnek_terminal_clock_last_success" + t(kT1), 1},
        {"varnek_terminal_clock_last_success" + t(kT4), 0},
        {"varnek_terminal_download_last_success" + t(kT2, "file=\"FEHL\""), 0},
    };
    for (const auto& [series, value] : samples) {
        ASSERT_EQ(p.samples.count(series), 1u) << series;
        EXPECT_EQ(p.samples[series], value) << series;
    }
    // The unlisted sender is in no series; what a terminal never had is not shown as a failure.
    size_t terminalSeries = 0;
    // Any series naming the unlisted address fails; counting the varnek_terminal_ series gives 13
    // per terminal (1 + 6 + 5 + 1), so 39 + 4 + 2 = 45.
    for (const auto& [series, value] : p.samples) {
        EXPECT_EQ(series.find("127.000.000.003"), std::string::npos) << series;
        if (series.rfind("varnek_terminal_", 0) == 0)
            ++terminalSeries;
    }
    // Per terminal: the last frame, 6 frame types, 5 reply kinds, the flag; then T1 and T4 a
    // clock setting (time and result), T2 a download (time and result).
    EXPECT_EQ(terminalSeries, 3u * 13 + 2 * 2 + 2);
    // T1 sent last, so its last-frame timestamp is the larger.
    EXPECT_GT(p.samples["varnek_terminal_last_frame_timestamp_seconds" + t(kT1)],
              p.samples["varnek_terminal_last_frame_timestamp_seconds" + t(kT2)]);

    // The gateway's process as the system sees it.
    const std::string process = "{process=\"varnek\"}";
    // The process start time must lie within five seconds before and one second after the
    // gateway's own start time.
    EXPECT_GT(p.samples["process_start_time_seconds" + process],
              p.samples["varnek_start_time_seconds"] - 5);
    EXPECT_LE(p.samples["process_start_time_seconds" + process],
              p.samples["varnek_start_time_seconds"] + 1);
    // More than 100000 bytes resident; the CPU series need only exist.
    EXPECT_GT(p.samples["process_resident_memory_bytes" + process], 100000);
    EXPECT_EQ(p.samples.count("process_cpu_seconds_total" + process), 1u);
#ifdef _WIN32
    // Wine counts no handles (0); only a real Windows host shows the number.
    EXPECT_EQ(p.samples.count("process_open_handles" + process), 1u);
#else
    // Listening socket, journals and log, the shared view, the named objects' files.
    EXPECT_GT(p.samples["process_open_fds" + process], 3);
#endif

    RequestStop();
    EXPECT_EQ(WaitEnded(), 0);
    // With the gateway ended the live view exits 3 and prints nothing.
    EXPECT_EQ(Live("", 3), "");
}

// Every field that counts (not the header, the times or the failure text's sequence) as a
// reader sees it: none may ever be smaller than at the reader's look before.
std::vector<uint64_t> CountingWords(const GatewayCounters& c) {
    // The order only matters for the reader's message: indices 0 to 20 are the named fields in
    // this order (0 connections, 14 bookingMicros), 21 onward the buckets from the first bound.
    std::vector<uint64_t> words = {
        c.connections,       c.repliesAck,      c.repliesAnswer,    c.replies45,
        c.replies88,         c.replies94,       c.framesLogOn,      c.framesBookingAnswer,
        c.framesBooking,     c.framesDownload,  c.framesOther,      c.readFailures,
        c.bookingsForwarded, c.bookingsFailed,  c.bookingMicros,    c.bookingCount,
        c.registrations,     c.maintenanceRuns, c.maintenanceEnded, c.lostLines,
        c.unlistedLinesHeldBack};
    words.insert(words.end(), std::begin(c.bookingBucket), std::end(c.bookingBucket));
    return words;
}

TEST_F(CountersTest, AReaderNeverSeesACounterGoDown) {
    Start();
    ASSERT_TRUE(WaitStarted());
    ASSERT_EQ(SendFrame(srvPort, "127.0.0.2", 0x80, "AB").type(), 0x85);

    // The view is opened by its name beside the gateway and read from a second thread while this
    // thread sends.
    kernel::View* view = kernel::OpenSharedView(kCountersViewName);
    ASSERT_NE(view, nullptr);
    std::atomic<bool> done{false};
    std::atomic<long> looks{0};
    std::string problem;
    // problem is written only by the reader and read here only after join; the loop stops at the
    // first look that finds a drop or a failed read.
    std::thread reader([&] {
        std::vector<uint64_t> last;
        while (!done.load() && problem.empty()) {
            CountersSnapshot snapshot;
            std::string why;
            // A snapshot that ReadCounters refuses is a problem too, named by its reason.
            if (!ReadCounters(kernel::ViewAddress(view), kernel::ViewSize(view), &snapshot, &why)) {
                problem = why;
                break;
            }
            std::vector<uint64_t> now = CountingWords(snapshot.values);
            // The first look has nothing to compare with; each later look compares field by field
            // with the one before.
            for (size_t i = 0; i < now.size() && !last.empty(); ++i) {
                if (now[i] < last[i])
                    problem = "field " + std::to_string(i) + " went from " +
                              std::to_string(last[i]) + " to " + std::to_string(now[i]);
            }
            last = now;
            looks.fetch_add(1);
        }
    });
    // Bookings (the booking program is down: "88" after a refused connect), log-ons of a listed
    // terminal, frames of other types: most of the counters move.
    constexpr int kConnections = 3000;
    // The types cycle booking with answer, log-on, another type, so 1000 of the 3000 connections
    // are bookings, each failing with "88".
    const unsigned char types[] = {0x81, 0x80, 0x05};
    int sent = 0;
    for (int i = 0; i < kConnections; ++i)
        sent += SendFrame(srvPort, "127.0.0.2", types[i % 3], "X1").complete ? 1 : 0;
    done = true;
    reader.join();
    EXPECT_EQ(problem, "");
    // At least one look must have happened, or the check above proves nothing.
    EXPECT_GT(looks.load(), 0);
    EXPECT_EQ(sent, kConnections);

    CountersSnapshot end;
    std::string why;
    ASSERT_TRUE(ReadCounters(kernel::ViewAddress(view), kernel::ViewSize(view), &end, &why));
    // 3001 connections: these 3000 and the first log-on; 3000 / 3 = 1000 failed bookings.
    EXPECT_EQ(end.values.connections, static_cast<uint64_t>(kConnections + 1));
    EXPECT_EQ(end.values.bookingsFailed, static_cast<uint64_t>(kConnections / 3));
    kernel::CloseSharedView(view);
    RequestStop();
    EXPECT_EQ(WaitEnded(), 0);
}

// An exchange exactly as long as a bucket's bound lands in that bucket, a microsecond more in
// the next; beyond the last bound it counts only in the total (the exposition's le is "less
// than or equal").
TEST(BookingHistogramTest, BoundsAreInclusive) {
    // Microseconds and the bucket expected: 250 µs is bucket 0's bound, 1000 µs bucket 2's, one
    // second bucket 11's and five seconds the last, bucket 13's, as in the bounds listed in the
    // next test.
    struct Case {
        uint64_t micros;
        int bucket;  // -1: none
    };
    const Case cases[] = {{0, 0},        {250, 0},      {251, 1},      {1000, 2},
                          {1001, 3},     {2500, 3},     {5000000, 13}, {4999999, 13},
                          {5000001, -1}, {1000000, 11}, {1000001, 12}};
    for (const Case& c : cases) {
        // Counts in this test's own process; only the difference across each call is checked, so
        // counts from earlier cases do not matter.
        const GatewayCounters before = *Counters();
        CountBookingExchange(c.micros);
        const GatewayCounters& after = *Counters();
        for (int i = 0; i < kBookingBuckets; ++i) {
            EXPECT_EQ(after.bookingBucket[i] - before.bookingBucket[i], i == c.bucket ? 1u : 0u)
                << c.micros << " us, bucket " << i;
        }
        // Every exchange counts in the total and its time in the sum, whether or not a bucket
        // takes it.
        EXPECT_EQ(after.bookingCount - before.bookingCount, 1u) << c.micros;
        EXPECT_EQ(after.bookingMicros - before.bookingMicros, c.micros);
    }
}

// Every field of the view, each with a value of its own, reaches its own series and no other:
// a view filled by the test under the gateway's names, read by the real varnekctl.
TEST_F(CountersTest, EveryFieldReachesItsOwnSeries) {
    uint32_t lastError = 0;
    // The test itself holds the named mutex and creates the counters view, so varnekctl reads what
    // this process writes.
    kernel::Handle mutex = kernel::CreateNamedMutex("VARNEK_MTX", true, &lastError);
    ASSERT_NE(mutex, nullptr);
    kernel::View* view = kernel::CreateSharedView(kCountersViewName, sizeof(GatewayCounters));
    ASSERT_NE(view, nullptr);

    // Every field gets a value of its own (101 to 125 gateway-wide, 301 on and 311 on for a
    // terminal's kinds), so a field shown under another's series gives a wrong value there.
    GatewayCounters c{};
    c.layout = kCountersLayout;
    c.size = sizeof c;
    c.state = kCountersRunning;
    c.pid = kernel::ProcessId();
    c.started = 1700000001;
    c.connections = 101;
    c.repliesAck = 102, c.repliesAnswer = 103, c.replies45 = 104, c.replies88 = 105;
    c.replies94 = 106;
    c.framesLogOn = 107, c.framesBookingAnswer = 108, c.framesBooking = 109;
    c.framesDownload = 110, c.framesOther = 111;
    c.readFailures = 112;
    c.bookingsForwarded = 113, c.bookingsFailed = 114;
    c.lastFailure = 1700000115;
    // Bucket i gets 2^i; cumulative, bound i must show 1 + 2 + ... + 2^i = 2^(i+1) - 1, e.g. 7 at
    // bucket 2.
    uint64_t inBuckets = 0;
    for (int i = 0; i < kBookingBuckets; ++i)
        inBuckets += c.bookingBucket[i] = static_cast<uint64_t>(1) << i;  // 1, 2, 4, ...
    c.bookingCount = inBuckets + 50000;                                   // beyond the last bound
    // 123456789 µs must show as a sum of 123.456789 seconds.
    c.bookingMicros = 123456789;
    // terminalsListed 2 limits what is shown to the first two slots.
    c.terminalsListed = 2, c.terminalsCapacity = 51, c.registrations = 116;
    c.maintenanceRuns = 117, c.maintenanceEnded = 118;
    c.maintenanceStart = 1700000119, c.maintenanceEnd = 1700000120;
    c.maintenanceClocks = 121, c.maintenanceDownloads = 122, c.maintenanceFailures = 123;
    c.lostLines = 124;
    c.unlistedLinesHeldBack = 125;
    auto setIp = [](TerminalCounters& t, const char* ip) { std::memcpy(t.ip, ip, 15); };
    TerminalCounters& a = c.terminals[0];
    setIp(a, "010.000.000.001");
    a.lastFrame = 1700000300;
    for (int k = 0; k < kFrameKinds; ++k)
        a.frames[k] = 301 + k;
    for (int k = 0; k < kReplyKinds; ++k)
        a.replies[k] = 311 + k;
    a.lastClock = 1700000320, a.clockResult = kResultFailed, a.clockCode = 5;
    a.lastDownload = 1700000330, a.downloadResult = kResultFailed, a.downloadCode = 10;
    // The rest of the field stays zero from c's value-initialisation; the name becomes the file
    // label of T1's download series, while b's succeeded download has an empty file label.
    std::memcpy(&a.downloadFailedFile, "GRUND", 5);
    a.downloadFlag = '1';
    TerminalCounters& b = c.terminals[1];
    setIp(b, "010.000.000.002");
    b.lastClock = 1700000340, b.clockResult = kResultSucceeded;
    b.lastDownload = 1700000350, b.downloadResult = kResultSucceeded;
    b.downloadFlag = '0';
    // Beyond the listed ones: never shown.
    setIp(c.terminals[2], "010.000.000.003");
    c.terminals[2].lastFrame = 1700000400;
    auto* words = static_cast<uint64_t*>(kernel::ViewAddress(view));
    // The whole struct is copied first, then word 0 gets kCountersMagic, the word the other-layout
    // test writes first as well.
    std::memcpy(words, &c, sizeof c);
    words[0] = kCountersMagic;

    Exposition p = ParseExposition(Status("--prometheus"));
    EXPECT_TRUE(p.errors.empty()) << ::testing::PrintToString(p.errors);
    std::map<std::string, double> expected = {
        {"varnek_up", 1},
        {"varnek_counters_readable", 1},
        {"varnek_start_time_seconds", 1700000001},
        {"varnek_connections_total", 101},
        {"varnek_replies_total{kind=\"ack\"}", 102},
        {"varnek_replies_total{kind=\"answer\"}", 103},
        {"varnek_replies_total{kind=\"45\"}", 104},
        {"varnek_replies_total{kind=\"88\"}", 105},
        {"varnek_replies_total{kind=\"94\"}", 106},
        {"varnek_frames_total{type=\"logon\"}", 107},
        {"varnek_frames_total{type=\"booking_answer\"}", 108},
        {"varnek_frames_total{type=\"booking\"}", 109},
        {"varnek_frames_total{type=\"download\"}", 110},
        {"varnek_frames_total{type=\"other\"}", 111},
        {"varnek_read_failures_total", 112},
        {"varnek_bookings_total{outcome=\"forwarded\"}", 113},
        {"varnek_bookings_total{outcome=\"failed\"}", 114},
        {"varnek_booking_last_failure_time_seconds", 1700000115},
        {"varnek_booking_seconds_sum", 123.456789},
        {"varnek_booking_seconds_count", static_cast<double>(inBuckets + 50000)},
        {"varnek_booking_seconds_bucket{le=\"+Inf\"}", static_cast<double>(inBuckets + 50000)},
        {"varnek_terminals_listed", 2},
        {"varnek_terminals_capacity", 51},
        {"varnek_registrations_total", 116},
        {"varnek_maintenance_runs_total", 117},
        {"varnek_maintenance_runs_ended_total", 118},
        {"varnek_maintenance_last_start_time_seconds", 1700000119},
        {"varnek_maintenance_last_end_time_seconds", 1700000120},
        {"varnek_maintenance_last_run{kind=\"clocks\"}", 121},
        {"varnek_maintenance_last_run{kind=\"downloads\"}", 122},
        {"varnek_maintenance_last_run{kind=\"failures\"}", 123},
        {"varnek_lost_lines_total", 124},
        {"varnek_unlisted_lines_held_back_total", 125},
    };
    // Cumulative buckets: bound i holds 2^(i+1) - 1.
    const char* bounds[kBookingBuckets] = {"0.00025", "0.0005", "0.001", "0.0025", "0.005",
                                           "0.01",    "0.025",  "0.05",  "0.1",    "0.25",
                                           "0.5",     "1",      "2.5",   "5"};
    // (2 << i) - 1 is the cumulative count at bound i: 1 at 0.00025, 3 at 0.0005, 16383 at 5.
    for (int i = 0; i < kBookingBuckets; ++i)
        expected["varnek_booking_seconds_bucket{le=\"" + std::string(bounds[i]) + "\"}"] =
            static_cast<double>((uint64_t{2} << i) - 1);
    const std::string t1 = "{terminal=\"010.000.000.001\"";
    const std::string t2 = "{terminal=\"010.000.000.002\"";
    const char* frameTypes[] = {"logon", "booking_answer", "booking", "download", "other", "cut"};
    const char* replyKinds[] = {"ack", "answer", "45", "88", "94"};
    // Terminal b has no frames or replies set, so each of its frame and reply series must show 0.
    for (int k = 0; k < kFrameKinds; ++k) {
        const std::string type = std::string(",type=\"") + frameTypes[k] + "\"}";
        expected["varnek_terminal_frames_total" + t1 + type] = 301 + k;
        expected["varnek_terminal_frames_total" + t2 + type] = 0;
    }
    for (int k = 0; k < kReplyKinds; ++k) {
        const std::string kind = std::string(",kind=\"") + replyKinds[k] + "\"}";
        expected["varnek_terminal_replies_total" + t1 + kind] = 311 + k;
        expected["varnek_terminal_replies_total" + t2 + kind] = 0;
    }
    expected["varnek_terminal_last_frame_timestamp_seconds" + t1 + "}"] = 1700000300;
    expected["varnek_terminal_last_frame_timestamp_seconds" + t2 + "}"] = 0;
    expected["varnek_terminal_files_due" + t1 + "}"] = 1;
    expected["varnek_terminal_files_due" + t2 + "}"] = 0;
    expected["varnek_terminal_clock_last_timestamp_seconds" + t1 + "}"] = 1700000320;
    expected["varnek_terminal_clock_last_success" + t1 + "}"] = 0;
    expected["varnek_terminal_clock_last_timestamp_seconds" + t2 + "}"] = 1700000340;
    expected["varnek_terminal_clock_last_success" + t2 + "}"] = 1;
    expected["varnek_terminal_download_last_timestamp_seconds" + t1 + "}"] = 1700000330;
    expected["varnek_terminal_download_last_success" + t1 + ",file=\"GRUND\"}"] = 0;
    expected["varnek_terminal_download_last_timestamp_seconds" + t2 + "}"] = 1700000350;
    expected["varnek_terminal_download_last_success" + t2 + ",file=\"\"}"] = 1;

    // Only varnek_ series are compared both ways; process_ series describe whatever process the
    // view's pid names.
    std::map<std::string, double> shown;
    for (const auto& [series, value] : p.samples) {
        if (series.rfind("varnek_", 0) == 0)
            shown[series] = value;
    }
    // Every expected series must be shown with its value, and every shown varnek_ series must be
    // expected, so slot 2 beyond the listed count or a misplaced field fails.
    for (const auto& [series, value] : expected) {
        auto it = shown.find(series);
        if (it == shown.end()) {
            ADD_FAILURE() << "missing: " << series;
            continue;
        }
        // Compared as doubles with tolerance, since values like 123.456789 pass through decimal
        // text.
        EXPECT_DOUBLE_EQ(it->second, value) << series;
    }
    for (const auto& [series, value] : shown)
        EXPECT_EQ(expected.count(series), 1u) << "not expected: " << series << " " << value;
    // The process series of the pid the view names: this test's own process.
    EXPECT_EQ(p.samples.count("process_start_time_seconds{process=\"varnek\"}"), 1u);

    kernel::CloseSharedView(view);
    kernel::CloseHandle(mutex);
}

// A view of a layout this varnekctl does not know is named as such, never printed as counters.
TEST_F(CountersTest, CountersOfAnotherLayoutAreNamedNotShown) {
    uint32_t lastError = 0;
    // The same owned mutex, but a 4096-byte view whose layout word names a layout one above the
    // known one.
    kernel::Handle mutex = kernel::CreateNamedMutex("VARNEK_MTX", true, &lastError);
    ASSERT_NE(mutex, nullptr);
    kernel::View* view = kernel::CreateSharedView(kCountersViewName, 4096);
    ASSERT_NE(view, nullptr);
    auto* words = static_cast<uint64_t*>(kernel::ViewAddress(view));
    words[0] = kCountersMagic;
    words[1] = kCountersLayout + 1;
    words[2] = 4096;
    words[6] = 12345;  // where this layout keeps the connections

    // The JSON names the unknown layout in counters_problem, and 12345 must appear nowhere, so no
    // word of the foreign layout is read as a counter.
    std::string json = Status("--json");
    EXPECT_NE(json.find("\"counters_problem\": \"the gateway publishes counters of layout " +
                        std::to_string(kCountersLayout + 1)),
              std::string::npos)
        << json;
    EXPECT_EQ(json.find("12345"), std::string::npos) << json;
    std::string words_ = Status("");
    EXPECT_NE(words_.find("counters:         none: the gateway publishes counters of layout"),
              std::string::npos)
        << words_;
    // The exposition stays valid: the gateway counts as up, its counters as unreadable, and no
    // counter series is printed.
    Exposition p = ParseExposition(Status("--prometheus"));
    EXPECT_TRUE(p.errors.empty()) << ::testing::PrintToString(p.errors);
    EXPECT_EQ(p.samples["varnek_up"], 1);
    EXPECT_EQ(p.samples["varnek_counters_readable"], 0);
    EXPECT_EQ(p.samples.count("varnek_connections_total"), 0u);
    kernel::CloseSharedView(view);
    kernel::CloseHandle(mutex);
}

}  // namespace
}  // namespace gateway
