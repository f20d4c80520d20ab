// The running gateway's counters as varnekctl shows them: exact counts for real traffic in both
// machine forms (the text exposition parsed back by a strict parser of that format), counters
// that never go down while a reader watches thousands of connections, a view of another layout,
// and the log's notices of start and end.
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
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

// -- a small JSON reader: every scalar under its dotted path ("replies.88" -> "2") -------------

class FlatJson {
  public:
    explicit FlatJson(const std::string& text) : s_(text) {
        Value("");
        Blank();
        if (pos_ != s_.size())
            Fail("text after the value");
    }
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::map<std::string, std::string>& values() const { return values_; }
    std::string operator[](const std::string& path) const {
        auto it = values_.find(path);
        return it == values_.end() ? "<missing>" : it->second;
    }

  private:
    void Fail(const std::string& why) {
        if (error_.empty())
            error_ = why + " at " + std::to_string(pos_);
        pos_ = s_.size();
    }
    void Blank() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_])))
            ++pos_;
    }
    bool Take(char c) {
        Blank();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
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
    void Value(const std::string& path) {
        Blank();
        if (Take('{')) {
            values_[path] = "{}";
            if (Take('}'))
                return;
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
        if (pos_ < s_.size() && s_[pos_] == '"') {
            values_[path] = String();
            return;
        }
        size_t begin = pos_;
        while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) ||
                                    s_[pos_] == '.' || s_[pos_] == '-' || s_[pos_] == '+'))
            ++pos_;
        if (begin == pos_)
            return Fail("a value expected");
        values_[path] = s_.substr(begin, pos_ - begin);
    }

    std::string s_;
    size_t pos_ = 0;
    std::string error_;
    std::map<std::string, std::string> values_;
};

// -- a strict reader of the text exposition format --------------------------------------------

struct Exposition {
    std::map<std::string, double> samples;  // "name{a=\"b\"}" -> value, labels as written
    std::vector<std::string> errors;
};

// Reads the format as a scraper must: HELP and TYPE once per family and before its samples,
// valid metric and label names, quoted label values, numbers that parse, no series twice;
// counters end in _total; a histogram's buckets rise with `le`, are cumulative, and end in
// "+Inf" equal to _count.
Exposition ParseExposition(const std::string& text) {
    Exposition e;
    const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) (.+))");
    const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram))");
    const std::regex sample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\.)*"(?:,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\.)*")*)\})? (\S+))");
    std::map<std::string, std::string> types;
    std::set<std::string> helped;
    std::map<std::string, std::vector<std::pair<double, double>>> buckets;  // family -> (le, n)
    size_t start = 0;
    int lineNo = 0;
    if (text.empty() || text.back() != '\n')
        e.errors.push_back("the text does not end with a line end");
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
        if (std::regex_match(line, m, help)) {
            if (!helped.insert(m[1]).second)
                error("HELP twice");
            continue;
        }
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
        if (!std::regex_match(line, m, sample)) {
            error("not a line of the format");
            continue;
        }
        std::string name = m[1];
        std::string family = name;
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            if (types.count(family) == 0 && name.ends_with(suffix))
                family = name.substr(0, name.size() - std::string(suffix).size());
        }
        if (types.count(family) == 0) {
            error("a sample before its TYPE");
            continue;
        }
        char* endNumber = nullptr;
        std::string valueText = m[4];
        double value = std::strtod(valueText.c_str(), &endNumber);
        if (endNumber == valueText.c_str() || *endNumber != '\0')
            error("not a number");
        std::string key = name + std::string(m[2]);
        if (!e.samples.emplace(key, value).second)
            error("the series twice");
        if (types[family] == "histogram" && name == family + "_bucket") {
            std::smatch le;
            std::string labels = m[3];
            if (!std::regex_search(labels, le, std::regex(R"re(le="([^"]+)")re"))) {
                error("a bucket without le");
                continue;
            }
            double bound = le[1] == "+Inf" ? HUGE_VAL : std::strtod(le[1].str().c_str(), nullptr);
            buckets[family].emplace_back(bound, value);
        }
    }
    for (const auto& [family, list] : buckets) {
        for (size_t i = 1; i < list.size(); ++i) {
            if (!(list[i].first > list[i - 1].first) || list[i].second < list[i - 1].second)
                e.errors.push_back(family + ": buckets not rising and cumulative");
        }
        if (list.empty() || list.back().first != HUGE_VAL)
            e.errors.push_back(family + ": no +Inf bucket");
        else if (e.samples[family + "_count"] != list.back().second)
            e.errors.push_back(family + ": +Inf is not _count");
    }
    return e;
}

class CountersTest : public GatewayTest {
  protected:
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

struct Traffic {
    const char* what;
    const char* from;
    unsigned char type;
    std::string data;
    std::string reply;  // type byte and data of the expected reply
};

TEST_F(CountersTest, StatusCountsTheTrafficExactlyInBothForms) {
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
    auto send = [&](const std::vector<Traffic>& traffic) {
        for (const Traffic& t : traffic) {
            Reply reply = SendFrame(srvPort, t.from, t.type, t.data);
            EXPECT_EQ(reply.bytes.substr(1, 1) + reply.data(), t.reply) << t.what;
        }
    };
    send(first);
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
    };
    for (const auto& [path, value] : expected)
        EXPECT_EQ(json[path], value) << path;
    EXPECT_TRUE(std::regex_match(json["started"], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << json["started"];
    EXPECT_NE(json["bookings.last_failure.text"].find("CSocketClientOpen"), std::string::npos)
        << json["bookings.last_failure.text"];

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
    for (const auto& [series, value] : samples) {
        ASSERT_EQ(p.samples.count(series), 1u) << series;
        EXPECT_EQ(p.samples[series], value) << series;
    }

    std::string words = Status("");
    EXPECT_NE(words.find("connections:      9\n"), std::string::npos) << words;
    EXPECT_NE(words.find("bookings:         forwarded 2, failed 1\n"), std::string::npos) << words;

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
    auto end = ts::FindLog(log, "Hinweis: VARNEK beendet! Grund: Stopp angefordert Exitstatus: 0");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].level, 100);
    EXPECT_EQ(end[0].function, "WinMain()");
}

// Every field that counts (not the header, the times or the failure text's sequence) as a
// reader sees it: none may ever be smaller than at the reader's look before.
std::vector<uint64_t> CountingWords(const GatewayCounters& c) {
    std::vector<uint64_t> words = {
        c.connections,       c.repliesAck,      c.repliesAnswer,    c.replies45,
        c.replies88,         c.replies94,       c.framesLogOn,      c.framesBookingAnswer,
        c.framesBooking,     c.framesDownload,  c.framesOther,      c.readFailures,
        c.bookingsForwarded, c.bookingsFailed,  c.bookingMicros,    c.bookingCount,
        c.registrations,     c.maintenanceRuns, c.maintenanceEnded, c.lostLines};
    words.insert(words.end(), std::begin(c.bookingBucket), std::end(c.bookingBucket));
    return words;
}

TEST_F(CountersTest, AReaderNeverSeesACounterGoDown) {
    Start();
    ASSERT_TRUE(WaitStarted());
    ASSERT_EQ(SendFrame(srvPort, "127.0.0.2", 0x80, "AB").type(), 0x85);

    kernel::View* view = kernel::OpenSharedView(kCountersViewName);
    ASSERT_NE(view, nullptr);
    std::atomic<bool> done{false};
    std::atomic<long> looks{0};
    std::string problem;
    std::thread reader([&] {
        std::vector<uint64_t> last;
        while (!done.load() && problem.empty()) {
            CountersSnapshot snapshot;
            std::string why;
            if (!ReadCounters(kernel::ViewAddress(view), kernel::ViewSize(view), &snapshot, &why)) {
                problem = why;
                break;
            }
            std::vector<uint64_t> now = CountingWords(snapshot.values);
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
    const unsigned char types[] = {0x81, 0x80, 0x05};
    int sent = 0;
    for (int i = 0; i < kConnections; ++i)
        sent += SendFrame(srvPort, "127.0.0.2", types[i % 3], "X1").complete ? 1 : 0;
    done = true;
    reader.join();
    EXPECT_EQ(problem, "");
    EXPECT_GT(looks.load(), 0);
    EXPECT_EQ(sent, kConnections);

    CountersSnapshot end;
    std::string why;
    ASSERT_TRUE(ReadCounters(kernel::ViewAddress(view), kernel::ViewSize(view), &end, &why));
    EXPECT_EQ(end.values.connections, static_cast<uint64_t>(kConnections + 1));
    EXPECT_EQ(end.values.bookingsFailed, static_cast<uint64_t>(kConnections / 3));
    kernel::CloseSharedView(view);
    RequestStop();
    EXPECT_EQ(WaitEnded(), 0);
}

// A view of a layout this varnekctl does not know is named as such, never printed as counters.
TEST_F(CountersTest, CountersOfAnotherLayoutAreNamedNotShown) {
    uint32_t lastError = 0;
    kernel::Handle mutex = kernel::CreateNamedMutex("VARNEK_MTX", true, &lastError);
    ASSERT_NE(mutex, nullptr);
    kernel::View* view = kernel::CreateSharedView(kCountersViewName, 4096);
    ASSERT_NE(view, nullptr);
    auto* words = static_cast<uint64_t*>(kernel::ViewAddress(view));
    words[0] = kCountersMagic;
    words[1] = kCountersLayout + 1;
    words[2] = 4096;
    words[6] = 12345;  // where this layout keeps the connections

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
