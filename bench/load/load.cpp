// varnek-load: a load generator for the terminal protocol (and, directly, for a booking
// program). It opens connections one after another, or from K concurrent clients, each from one
// of several source addresses on loopback, sends one request, reads the whole reply and reports
// connections per second and latency percentiles. Every run is bounded in count and in time.
//
// The last line of its output is machine-readable:
//   RESULT label=... mode=frame conns=1000 ok=1000 failed=0 seconds=0.412 cps=2427.2
//          p50_us=380 p99_us=1210 max_us=2890 mean_us=410
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/load/net.h"

namespace {

using benchnet::Clock;

// The record's fixed size: BookingRecord fills the first 52 bytes as the header and copies at most
// 256 data bytes after it, and the remaining bytes stay zero.
constexpr int kBookingHeader = 52;  // the booking record's header; its last 4 are the length
constexpr int kBookingRecord = 309;

const char kUsage[] =
    "usage: varnek-load --port N [options]\n"
    "Opens connections to a terminal gateway (or, with --booking-direct, to a booking program),\n"
    "one request per connection, and reports connections per second and latency percentiles.\n"
    "\n"
    "  --host IP          address to connect to (default 127.0.0.1)\n"
    "  --port N           port to connect to (required)\n"
    "  --src LIST         source addresses, used in turn: 127.0.0.A-B or 127.0.0.A-127.0.0.B\n"
    "                     (a range of the last number) or a comma list (default 127.0.0.1)\n"
    "  --count N          connections in all (default 1000)\n"
    "  --clients K        concurrent clients; 1 = strictly one after another (default 1)\n"
    "  --duration S       stop starting connections after S seconds (default 60)\n"
    "  --timeout MS       bound of one connection: connect, send and reply (default 5000)\n"
    "  --warmup N         connections made and thrown away before measuring (default 0)\n"
    "  --type T           frame type, decimal or 0x.. (default 0x80, log-on)\n"
    "  --echo E           echo byte, or 'seq' for the connection number mod 256 (default seq)\n"
    "  --data TEXT        frame data (default AB)\n"
    "  --expect T         reply type that counts as success (default: any whole reply)\n"
    "  --booking-direct   send the 309-byte booking record of the data to a booking program\n"
    "                     and read its answer (52-character header, then data)\n"
    "  --script FILE      replay FILE: one connection per line 'SRC TYPE ECHO DATAHEX'\n"
    "                     (DATAHEX '-' for no data); --count is the number of lines\n"
    "  --transcript FILE  write one line per connection: 'INDEX SRC TYPE ECHO DATAHEX STATUS\n"
    "                     LATENCY_US REPLYHEX' (STATUS ok, connect, write, timeout, closed,\n"
    "                     unexpected)\n"
    "  --label NAME       name put into the RESULT line (default: the mode)\n"
    "  --quiet            print only the RESULT line\n"
    "Exit code: 0 when every connection succeeded, 1 when any failed, 2 on bad arguments.\n";

// One connection's request. It is built from the options for every connection, or taken from one
// line of a script, in which case the echo is always an explicit 0–255 value.
struct Request {
    std::string source;
    unsigned type = 0x80;
    // Client resolves -1 per connection; with a warm-up of 10, the first measured connection is
    // number 10 and so gets echo 10.
    int echo = -1;  // -1: the connection number mod 256
    std::string data;
};

// Filled by ParseArgs and read by every client thread without locking. main changes count and
// label only before any thread starts.
struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::vector<std::string> sources{"127.0.0.1"};
    long count = 1000;
    int clients = 1;
    double duration = 60;
    int timeoutMs = 5000;
    long warmup = 0;
    // The source stays empty because in frame mode Client overwrites it from `sources` for each
    // connection.
    Request request{"", 0x80, -1, "AB"};
    // -1 accepts any whole reply. Otherwise byte 1 of the reply, its type, must equal this value.
    int expect = -1;
    bool bookingDirect = false;
    std::string scriptPath, transcriptPath, label;
    bool quiet = false;
};

// The enumerator order is also the index into ClientResult::perStatus, and main prints
// perStatus[1] to [5] as connect, write, timeout, closed and unexpected.
enum class Status { kOk, kConnect, kWrite, kTimeout, kClosed, kUnexpected };

const char* StatusName(Status s) {
    switch (s) {
        case Status::kOk:
            return "ok";
        case Status::kConnect:
            return "connect";
        case Status::kWrite:
            return "write";
        case Status::kTimeout:
            return "timeout";
        case Status::kClosed:
            return "closed";
        case Status::kUnexpected:
            return "unexpected";
    }
    return "?";
}

// Lower-case hex, two characters per byte. An empty string gives "-", which Unhex turns back into
// empty data, so transcript and script fields are never blank.
std::string Hex(const std::string& bytes) {
    if (bytes.empty())
        return "-";
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Reverses Hex: "-" gives empty data, an odd length fails, and each pair is parsed base 16 with
// any unparsed character failing the whole text. `out` is cleared first, so on failure it may hold
// a partial result.
bool Unhex(const std::string& text, std::string* out) {
    out->clear();
    if (text == "-")
        return true;
    if (text.size() % 2)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        std::string pair = text.substr(i, 2);
        long v = std::strtol(pair.c_str(), &end, 16);
        if (*end)
            return false;
        out->push_back(static_cast<char>(v));
    }
    return true;
}

// Base 0 accepts decimal, 0x.. hex and leading-0 octal. Overflow (errno), an empty string,
// trailing characters or a value outside [lo, hi] all fail and leave *out untouched.
bool ParseLong(const char* text, long lo, long hi, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 0);
    if (errno || end == text || *end || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

bool ParseSources(const std::string& list, std::vector<std::string>* out) {
    out->clear();
    // A dash is treated as a range only when there is no comma. A comma list that contains a dash
    // goes to the list branch, and its items then fail the IPv4 check.
    size_t dash = list.rfind('-');
    if (list.find(',') == std::string::npos && dash != std::string::npos) {
        // 127.0.0.A-B: a range of the last number.
        size_t dot = list.rfind('.', dash);
        if (dot == std::string::npos)
            return false;
        // The upper end may be written whole (127.0.0.2-127.0.0.9) or as its last number.
        std::string upper = list.substr(dash + 1);
        if (upper.rfind('.') != std::string::npos)
            upper = upper.substr(upper.rfind('.') + 1);
        long a = 0, b = 0;
        // Both ends must lie in 0–255 and the range must not run backwards; an equal pair gives a
        // single address.
        if (!ParseLong(list.substr(dot + 1, dash - dot - 1).c_str(), 0, 255, &a) ||
            !ParseLong(upper.c_str(), 0, 255, &b) || b < a)
            return false;
        for (long i = a; i <= b; ++i)
            out->push_back(list.substr(0, dot + 1) + std::to_string(i));
    } else {
        std::stringstream ss(list);
        std::string item;
        // Empty items, as in "a,,b" or a trailing comma, are skipped rather than rejected.
        while (std::getline(ss, item, ','))
            if (!item.empty())
                out->push_back(item);
    }
    // Every produced address must parse as dotted IPv4, so the range prefix is validated here too.
    // An empty result also fails.
    for (const auto& s : *out) {
        in_addr a{};
        if (!benchnet::ParseIPv4(s, &a))
            return false;
    }
    return !out->empty();
}

bool ParseArgs(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the argument that follows, for every option except the three flags handled
        // before it is called.
        auto next = [&](const char** v) {
            if (i + 1 >= argc)
                return false;
            *v = argv[++i];
            return true;
        };
        const char* v = nullptr;
        long n = 0;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (a == "--quiet") {
            o->quiet = true;
        } else if (a == "--booking-direct") {
            o->bookingDirect = true;
        } else if (!next(&v)) {
            std::fprintf(stderr, "varnek-load: %s needs a value (or is unknown)\n", a.c_str());
            return false;
        } else if (a == "--host") {
            o->host = v;
        } else if (a == "--port" && ParseLong(v, 1, 65535, &n)) {
            o->port = static_cast<int>(n);
        } else if (a == "--src") {
            if (!ParseSources(v, &o->sources)) {
                std::fprintf(stderr, "varnek-load: bad source addresses: %s\n", v);
                return false;
            }
        } else if (a == "--count" && ParseLong(v, 1, 100000000, &n)) {
            o->count = n;
        } else if (a == "--clients" && ParseLong(v, 1, 256, &n)) {
            o->clients = static_cast<int>(n);
        } else if (a == "--duration") {
            // atof yields 0 for text that is not a number, so that is rejected along with
            // negatives. No message is printed; main prints the usage.
            o->duration = std::atof(v);
            if (o->duration <= 0)
                return false;
        } else if (a == "--timeout" && ParseLong(v, 1, 600000, &n)) {
            o->timeoutMs = static_cast<int>(n);
        } else if (a == "--warmup" && ParseLong(v, 0, 1000000, &n)) {
            o->warmup = n;
        } else if (a == "--type" && ParseLong(v, 0, 255, &n)) {
            o->request.type = static_cast<unsigned>(n);
        } else if (a == "--echo") {
            if (std::string(v) == "seq") {
                o->request.echo = -1;
            } else if (ParseLong(v, 0, 255, &n)) {
                o->request.echo = static_cast<int>(n);
            } else {
                return false;
            }
        } else if (a == "--data") {
            o->request.data = v;
        } else if (a == "--expect" && ParseLong(v, 0, 255, &n)) {
            o->expect = static_cast<int>(n);
        } else if (a == "--script") {
            o->scriptPath = v;
        } else if (a == "--transcript") {
            o->transcriptPath = v;
        } else if (a == "--label") {
            o->label = v;
        } else {
            std::fprintf(stderr, "varnek-load: bad option or value: %s %s\n", a.c_str(), v);
            return false;
        }
    }
    // 0 can only mean --port was never given, since ParseLong rejects 0 for it.
    if (o->port == 0) {
        std::fprintf(stderr, "varnek-load: --port is required\n");
        return false;
    }
    // The frame's length byte holds at most 255.
    if (o->request.data.size() > 255) {
        std::fprintf(stderr, "varnek-load: --data holds at most 255 characters\n");
        return false;
    }
    return true;
}

// Every non-empty line that does not start with '#' must parse, or the whole script is refused.
// Fields past the fourth are ignored. Each accepted line becomes exactly one connection.
bool LoadScript(const std::string& path, std::vector<Request>* out) {
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream ls(line);
        std::string src, type, echo, hex;
        long t = 0, e = 0;
        Request r;
        if (!(ls >> src >> type >> echo >> hex) || !ParseLong(type.c_str(), 0, 255, &t) ||
            !ParseLong(echo.c_str(), 0, 255, &e) || !Unhex(hex, &r.data) || r.data.size() > 255)
            return false;
        r.source = src;
        r.type = static_cast<unsigned>(t);
        r.echo = static_cast<int>(e);
        out->push_back(std::move(r));
    }
    return true;
}

// The 309-byte record a gateway would send for a 'B' booking of `data` from `source`.
std::string BookingRecord(const std::string& source, const std::string& data) {
    // The string is zero-filled first, so the bytes after the copied data are zero.
    std::string rec(kBookingRecord, '\0');
    // The header is all ASCII '0' except the fields written below.
    std::memset(rec.data(), '0', kBookingHeader);
    std::string ip = benchnet::NormalisedIp(source);
    std::memcpy(rec.data() + 20, ip.data(), std::min<size_t>(ip.size(), 15));
    rec[47] = 'B';
    char len[8];
    // "%.4u" zero-pads to four digits, e.g. data "AB" gives "0002" at offsets 48–51. RunOne reads
    // the answer's length from the same offsets.
    std::snprintf(len, sizeof len, "%.4u", static_cast<unsigned>(data.size() & 255u));
    std::memcpy(rec.data() + 48, len, 4);
    std::memcpy(rec.data() + kBookingHeader, data.data(), std::min<size_t>(data.size(), 256));
    return rec;
}

// The reply keeps whatever bytes arrived, including a partial header or body, for the transcript.
struct Outcome {
    Status status = Status::kOk;
    long latencyUs = 0;
    std::string reply;
};

// One connection: connect, send, read the whole reply, close.
Outcome RunOne(const Options& o, const Request& r, int echo) {
    Outcome out;
    auto start = Clock::now();
    auto deadline = start + std::chrono::milliseconds(o.timeoutMs);
    int err = 0;
    int fd = benchnet::ConnectFrom(r.source, o.host, o.port, deadline, &err);
    if (fd < 0) {
        out.status = Status::kConnect;
    } else {
        std::string wire;
        if (o.bookingDirect) {
            wire = BookingRecord(r.source, r.data);
        } else {
            // The frame is echo, type, data length, then the data; data "AB" gives five bytes.
            wire.push_back(static_cast<char>(echo));
            wire.push_back(static_cast<char>(r.type));
            wire.push_back(static_cast<char>(r.data.size()));
            wire += r.data;
        }
        if (!benchnet::SendAll(fd, wire.data(), wire.size(), deadline)) {
            out.status = Status::kWrite;
        } else {
            bool timedOut = false;
            // The header is read first because the body length is known only from it: header byte
            // 2 in frame mode, or the four decimal characters at offsets 48–51 in booking mode.
            size_t headerLen = o.bookingDirect ? kBookingHeader : 3;
            std::string header(headerLen, '\0');
            size_t got = benchnet::RecvAll(fd, header.data(), headerLen, deadline, &timedOut);
            out.reply = header.substr(0, got);
            if (got == headerLen) {
                size_t dataLen = 0;
                if (o.bookingDirect) {
                    for (int i = kBookingHeader - 4; i < kBookingHeader; ++i)
                        dataLen = dataLen * 10 + static_cast<unsigned char>(header[i] - '0') % 10;
                } else {
                    dataLen = static_cast<unsigned char>(header[2]);
                }
                std::string body(dataLen, '\0');
                size_t bodyGot = benchnet::RecvAll(fd, body.data(), dataLen, deadline, &timedOut);
                out.reply += body.substr(0, bodyGot);
                got += bodyGot;
                // headerLen now counts the whole expected reply, so the single check below covers
                // a short header and a short body alike.
                headerLen += dataLen;
            }
            // timedOut reports only the last RecvAll. A short read without a time-out means the
            // peer closed, or a receive error occurred.
            if (got < headerLen) {
                out.status = timedOut ? Status::kTimeout : Status::kClosed;
            } else if (!o.bookingDirect && o.expect >= 0 &&
                       static_cast<unsigned char>(out.reply[1]) != o.expect) {
                out.status = Status::kUnexpected;
            }
        }
        close(fd);
    }
    // Latency is measured for failures as well, so failed connections enter the percentiles.
    out.latencyUs =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    return out;
}

// One per phase, shared by all client threads. Only `next` is written during the run; the other
// fields are set before the threads start.
struct Shared {
    const Options* o = nullptr;
    const std::vector<Request>* script = nullptr;
    long total = 0;
    long offset = 0;  // connection numbers start here (after the warm-up)
    bool record = false;
    Clock::time_point stopAt;
    // The atomic counter hands out each connection index exactly once, whatever the number of
    // clients.
    std::atomic<long> next{0};
};

// Each thread writes only its own ClientResult, so no lock is needed, and RunPhase merges them
// after join.
struct ClientResult {
    std::vector<long> latencies;
    long ok = 0, failed = 0;
    long perStatus[6] = {};
    std::vector<std::pair<long, std::string>> lines;
};

void Client(Shared* s, ClientResult* res) {
    for (;;) {
        // The deadline is checked only before claiming the next index, so connections already
        // started finish. A run cut short by time then makes main exit 1.
        if (Clock::now() >= s->stopAt)
            return;
        long i = s->next.fetch_add(1);
        if (i >= s->total)
            return;
        // n continues numbering after the warm-up: with warmup 10 and i 250, n is 260, the echo is
        // 4, and the source is sources[260 % sources.size()].
        long n = i + s->offset;
        Request r;
        if (s->script) {
            // In script mode i is both the line index and the connection index, and total equals
            // the script size, so the index stays in range.
            r = (*s->script)[static_cast<size_t>(i)];
        } else {
            r = s->o->request;
            r.source = s->o->sources[static_cast<size_t>(n) % s->o->sources.size()];
        }
        int echo = r.echo >= 0 ? r.echo : static_cast<int>(n & 255);
        Outcome out = RunOne(*s->o, r, echo);
        res->latencies.push_back(out.latencyUs);
        res->perStatus[static_cast<int>(out.status)]++;
        if (out.status == Status::kOk)
            res->ok++;
        else
            res->failed++;
        if (s->record) {
            char head[96];
            // Records the index i, not n. The pair key lets main sort the lines back into index
            // order.
            std::snprintf(head, sizeof head, "%ld %s %u %d ", i, r.source.c_str(), r.type, echo);
            res->lines.emplace_back(i, std::string(head) + Hex(r.data) + " " +
                                           StatusName(out.status) + " " +
                                           std::to_string(out.latencyUs) + " " + Hex(out.reply));
        }
    }
}

// The result is the nearest-rank element after rounding. With 1000 values, p 0.5 gives index 500
// (499.5 + 0.5) and p 0.99 gives 989 (989.01 + 0.5, truncated). An empty vector gives 0.
long Percentile(const std::vector<long>& sorted, double p) {
    if (sorted.empty())
        return 0;
    size_t idx = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(idx, sorted.size() - 1)];
}

// Runs `total` connections from o.clients clients; the results are merged.
ClientResult RunPhase(const Options& o, const std::vector<Request>* script, long total, long offset,
                      bool record, double* seconds) {
    Shared s;
    s.o = &o;
    s.script = script;
    s.total = total;
    s.offset = offset;
    s.record = record;
    auto start = Clock::now();
    // The duration is cut to whole milliseconds, e.g. 0.5 s gives 500 ms. Each phase gets its own
    // window from its own start.
    s.stopAt = start + std::chrono::milliseconds(static_cast<long>(o.duration * 1000));
    // The threads hold pointers into `parts`, so it is sized once before they start and never
    // grows.
    std::vector<ClientResult> parts(static_cast<size_t>(o.clients));
    std::vector<std::thread> threads;
    for (int c = 0; c < o.clients; ++c)
        threads.emplace_back(Client, &s, &parts[c]);
    for (auto& t : threads)
        t.join();
    *seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ClientResult all;
    for (auto& p : parts) {
        all.latencies.insert(all.latencies.end(), p.latencies.begin(), p.latencies.end());
        all.ok += p.ok;
        all.failed += p.failed;
        for (int k = 0; k < 6; ++k)
            all.perStatus[k] += p.perStatus[k];
        for (auto& l : p.lines)
            all.lines.push_back(std::move(l));
    }
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseArgs(argc, argv, &o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::vector<Request> script;
    if (!o.scriptPath.empty()) {
        if (!LoadScript(o.scriptPath, &script)) {
            std::fprintf(stderr, "varnek-load: cannot read script %s\n", o.scriptPath.c_str());
            return 2;
        }
        // With a script, its line count replaces --count, so the success test in main compares
        // against the number of lines.
        o.count = static_cast<long>(script.size());
    }
    const char* mode = o.bookingDirect ? "booking-direct" : (script.empty() ? "frame" : "script");
    if (o.label.empty())
        o.label = mode;

    // The warm-up runs only in frame and booking modes. It records nothing, and its connection
    // numbers 0..warmup-1 are why the measured phase starts at offset warmup.
    if (o.warmup > 0 && script.empty()) {
        double ignored = 0;
        RunPhase(o, nullptr, o.warmup, 0, false, &ignored);
    }
    double seconds = 0;
    ClientResult r = RunPhase(o, script.empty() ? nullptr : &script, o.count,
                              script.empty() ? o.warmup : 0, !o.transcriptPath.empty(), &seconds);

    if (!o.transcriptPath.empty()) {
        // Pairs sort by index first, undoing the thread interleaving; indices are unique, so the
        // text never decides the order.
        std::sort(r.lines.begin(), r.lines.end());
        FILE* f = std::fopen(o.transcriptPath.c_str(), "w");
        if (!f) {
            std::fprintf(stderr, "varnek-load: cannot write %s\n", o.transcriptPath.c_str());
            return 2;
        }
        for (const auto& l : r.lines)
            std::fprintf(f, "%s\n", l.second.c_str());
        std::fclose(f);
    }

    std::vector<long> lat = r.latencies;
    std::sort(lat.begin(), lat.end());
    // conns counts started connections, successful or not. It can fall below count when the
    // duration ran out.
    long conns = static_cast<long>(lat.size());
    double mean = 0;
    for (long v : lat)
        mean += static_cast<double>(v);
    if (conns)
        mean /= static_cast<double>(conns);
    // A zero elapsed time reports 0 rather than dividing by zero.
    double cps = seconds > 0 ? static_cast<double>(conns) / seconds : 0;
    if (!o.quiet) {
        std::printf("%s: %ld connections from %d client(s) in %.3f s: %.1f per second\n",
                    o.label.c_str(), conns, o.clients, seconds, cps);
        std::printf("  latency us: p50 %ld  p99 %ld  max %ld  mean %.0f\n", Percentile(lat, 0.5),
                    Percentile(lat, 0.99), lat.empty() ? 0 : lat.back(), mean);
        std::printf(
            "  ok %ld  failed %ld (connect %ld, write %ld, timeout %ld, closed %ld, "
            "unexpected %ld)\n",
            r.ok, r.failed, r.perStatus[1], r.perStatus[2], r.perStatus[3], r.perStatus[4],
            r.perStatus[5]);
    }
    std::printf(
        "RESULT label=%s mode=%s clients=%d conns=%ld ok=%ld failed=%ld seconds=%.3f "
        "cps=%.1f p50_us=%ld p99_us=%ld max_us=%ld mean_us=%.0f\n",
        o.label.c_str(), mode, o.clients, conns, r.ok, r.failed, seconds, cps, Percentile(lat, 0.5),
        Percentile(lat, 0.99), lat.empty() ? 0 : lat.back(), mean);
    // Exit 1 covers both any failed connection and a run stopped by the duration before all
    // connections were made.
    return r.failed == 0 && conns == o.count ? 0 : 1;
}
