// bookingsim: the booking program for tests. It takes one 309-byte booking per connection,
// records it, and answers with a 52-character header (48 '0' and the four-digit data length)
// and the data; or misbehaves as asked. One connection at a time.
//
// Exit codes: 0 done (--count reached or SIGTERM), 1 bad command line, 2 cannot listen.
// The formats are described in docs/tools.md.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tools/common/toolkit.h"

namespace {

using toolkit::Clock;
using toolkit::Io;

using toolkit::kExitFailed;
using toolkit::kExitOk;
using toolkit::kExitUsage;

// The record the gateway sends: 52 header characters and a 257-byte data area.
constexpr size_t kBookingSize = 309;
constexpr size_t kHeaderSize = 52;
// An answer's length field has four digits.
constexpr size_t kMaxAnswerData = 9999;
// What the "oversize" mode declares: more than any 309-byte answer buffer holds.
constexpr size_t kOversizeData = 300;
// A gateway sends its booking right after connecting; this bounds a peer that does not.
constexpr std::chrono::seconds kReadTimeout{10};
// Silent mode holds a connection until the peer gives up, but not forever.
constexpr std::chrono::seconds kSilentHold{60};

const char kUsage[] =
    "usage: bookingsim --port P [--bind IP] [--answer-data TEXT] [--record FILE]\n"
    "                  [--raw-dir DIR] [--mode MODE] [--delay S] [--count N]\n"
    "\n"
    "Listens on IP:P (default IP 127.0.0.1), reads one 309-byte booking per connection and\n"
    "answers with 48 '0', the four-digit data length and the data (default \"OK\").\n"
    "  --record FILE  appends one line per booking: the 52 header characters, a tab, the data\n"
    "                 up to its first zero byte (other bytes than printable ASCII and the\n"
    "                 backslash as \\xNN)\n"
    "  --raw-dir DIR  also stores each booking as DIR/booking-NNNNNN.bin\n"
    "  --mode         normal     answer at once (default)\n"
    "                 silent     never answer; hold the connection until the peer closes\n"
    "                 late       answer after --delay seconds (default 3)\n"
    "                 close      close right after reading, no answer\n"
    "                 close-mid  send half of the answer, then close\n"
    "                 bad-header the length field is \"abcd\"\n"
    "                 oversize   declare 300 data bytes (and send them)\n"
    "  --count N      serve N bookings, then exit; otherwise run until SIGTERM\n"
    "Prints \"listening on IP:PORT\" when ready.\n";

enum class Mode { kNormal, kSilent, kLate, kClose, kCloseMid, kBadHeader, kOversize };

struct Settings {
    sockaddr_in endpoint{};
    std::string answerData = "OK";
    std::string recordPath;
    std::string rawDir;
    Mode mode = Mode::kNormal;
    std::chrono::milliseconds delay{3000};
    long count = -1;
};

int UsageError(const std::string& message) {
    std::fprintf(stderr, "bookingsim: %s\n(bookingsim --help shows the usage)\n", message.c_str());
    return kExitUsage;
}

std::optional<std::string> ParseArguments(int argc, char** argv, Settings* s) {
    static const std::map<std::string, Mode> kModes = {
        {"normal", Mode::kNormal},      {"silent", Mode::kSilent},
        {"late", Mode::kLate},          {"close", Mode::kClose},
        {"close-mid", Mode::kCloseMid}, {"bad-header", Mode::kBadHeader},
        {"oversize", Mode::kOversize}};
    std::map<std::string, std::string> v;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        static const char* kNames[] = {"--port",    "--bind", "--answer-data", "--record",
                                       "--raw-dir", "--mode", "--delay",       "--count"};
        bool known = false;
        for (const char* n : kNames)
            known |= arg == n;
        if (!known)
            return "unknown argument '" + arg + "'";
        if (i + 1 >= argc)
            return "option " + arg + " needs a value";
        if (v.count(arg))
            return "option " + arg + " given twice";
        v[arg] = argv[++i];
    }
    long port = 0;
    if (!v.count("--port"))
        return std::string("--port is required");
    if (!toolkit::ParseNumber(v["--port"], 1, 65535, &port))
        return "--port: " + v["--port"];
    s->endpoint.sin_family = AF_INET;
    s->endpoint.sin_port = htons(static_cast<uint16_t>(port));
    std::string bind = v.count("--bind") ? v["--bind"] : "127.0.0.1";
    if (!toolkit::ParseIPv4(bind, &s->endpoint.sin_addr))
        return "--bind: " + bind;
    if (v.count("--answer-data"))
        s->answerData = v["--answer-data"];
    if (s->answerData.size() > kMaxAnswerData) {
        return std::string("--answer-data: longer than 9999 bytes");
    }
    if (v.count("--record"))
        s->recordPath = v["--record"];
    if (v.count("--raw-dir")) {
        s->rawDir = v["--raw-dir"];
        std::error_code ec;
        if (!std::filesystem::is_directory(s->rawDir, ec)) {
            return "--raw-dir: not a folder: " + s->rawDir;
        }
    }
    if (v.count("--mode")) {
        auto it = kModes.find(v["--mode"]);
        if (it == kModes.end())
            return "--mode: unknown mode " + v["--mode"];
        s->mode = it->second;
    }
    if (v.count("--delay") && !toolkit::ParseSeconds(v["--delay"], 3600, &s->delay)) {
        return "--delay: not a number of seconds: " + v["--delay"];
    }
    if (v.count("--count") && !toolkit::ParseNumber(v["--count"], 1, 1000000, &s->count)) {
        return "--count: not a number 1..1000000: " + v["--count"];
    }
    return std::nullopt;
}

// The record line: header, tab, data up to its first zero byte, both escaped.
std::string RecordLine(const char* booking) {
    std::string_view header(booking, kHeaderSize);
    std::string_view area(booking + kHeaderSize, kBookingSize - kHeaderSize);
    std::string_view data = area.substr(0, area.find('\0'));
    return toolkit::Escape(header) + "\t" + toolkit::Escape(data);
}

// Stores the raw booking under the next free number, so that runs sharing a folder never
// overwrite one another's files.
void StoreRaw(const Settings& s, const char* booking, long* next) {
    for (int attempt = 0; attempt < 1000000; ++attempt, ++*next) {
        char name[48];
        std::snprintf(name, sizeof name, "/booking-%06ld.bin", *next);
        std::string path = s.rawDir + name;
        toolkit::NewFile result =
            toolkit::WriteNewFile(path, std::string_view(booking, kBookingSize));
        if (result == toolkit::NewFile::kExists)
            continue;
        if (result == toolkit::NewFile::kFailed)
            break;
        ++*next;
        return;
    }
    std::fprintf(stderr, "bookingsim: cannot store the raw booking in %s\n", s.rawDir.c_str());
}

std::string Answer(const Settings& s) {
    std::string data = s.answerData;
    std::string length;
    if (s.mode == Mode::kOversize) {
        while (data.size() < kOversizeData)
            data += 'X';
        data.resize(kOversizeData);
    }
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04zu", data.size());
    length = s.mode == Mode::kBadHeader ? "abcd" : digits;
    return std::string(kHeaderSize - 4, '0') + length + data;
}

// Serves one connection; true when a whole booking came.
bool ServeOne(const Settings& s, int fd, long* nextRaw) {
    char booking[kBookingSize] = {};
    size_t got = 0;
    if (Io r = toolkit::ReadExact(fd, booking, kBookingSize, Clock::now() + kReadTimeout, &got);
        r != Io::kOk) {
        std::fprintf(stderr, "bookingsim: incomplete booking: %zu of 309 bytes, %s\n", got,
                     toolkit::IoText(r));
        return false;
    }
    // Recorded before the answer goes out: a test then sees the booking even when the answer
    // is meant to fail.
    std::string line = RecordLine(booking);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (!s.recordPath.empty() && !toolkit::AppendLine(s.recordPath, line)) {
        std::fprintf(stderr, "bookingsim: cannot append to %s: %s\n", s.recordPath.c_str(),
                     std::strerror(errno));
    }
    if (!s.rawDir.empty())
        StoreRaw(s, booking, nextRaw);

    std::string answer = Answer(s);
    auto deadline = Clock::now() + kReadTimeout;
    Io r = Io::kOk;
    switch (s.mode) {
        case Mode::kSilent:
            toolkit::WaitForClose(fd, Clock::now() + kSilentHold);
            return true;
        case Mode::kClose:
            return true;
        case Mode::kCloseMid:
            r = toolkit::WriteAll(fd, std::string_view(answer).substr(0, answer.size() / 2),
                                  deadline);
            break;
        case Mode::kLate:
            if (!toolkit::SleepUnlessStopped(s.delay))
                return true;
            r = toolkit::WriteAll(fd, answer, Clock::now() + kReadTimeout);
            break;
        default:
            r = toolkit::WriteAll(fd, answer, deadline);
            break;
    }
    if (r != Io::kOk) {
        std::fprintf(stderr, "bookingsim: answer not sent: %s\n", toolkit::IoText(r));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
    }
    Settings settings;
    if (auto error = ParseArguments(argc, argv, &settings))
        return UsageError(*error);

    toolkit::InstallStopHandlers();
    std::string error;
    toolkit::Fd listener = toolkit::Listen(settings.endpoint, &error);
    if (!listener.valid()) {
        std::fprintf(stderr, "bookingsim: %s\n", error.c_str());
        return kExitFailed;
    }
    std::printf("listening on %s\n", toolkit::FormatEndpoint(settings.endpoint).c_str());
    std::fflush(stdout);

    long served = 0, nextRaw = 1;
    while (settings.count < 0 || served < settings.count) {
        toolkit::Fd client;
        sockaddr_in peer{};
        Io r = toolkit::Accept(listener.get(), Clock::time_point::max(), &client, &peer);
        if (r == Io::kStopped)
            break;
        if (r != Io::kOk) {
            std::fprintf(stderr, "bookingsim: accept: %s\n", std::strerror(errno));
            return kExitFailed;
        }
        if (ServeOne(settings, client.get(), &nextRaw))
            ++served;
        if (toolkit::StopRequested())
            break;
    }
    return kExitOk;
}
