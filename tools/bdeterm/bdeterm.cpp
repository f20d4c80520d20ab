// bdeterm: a data-collection terminal for tests and for an operator's checks.
//
//   bdeterm send   one frame to the gateway, the reply printed on one line
//   bdeterm serve  the terminal's side of the terminal library: clock settings and files
//
// Exit codes: 0 done, 1 bad command line, 2 no whole reply (send) or the server could not
// start (serve). The formats are described in docs/tools.md.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/toolkit.h"

namespace {

using toolkit::Clock;
using toolkit::Io;

using toolkit::kExitFailed;
using toolkit::kExitOk;
using toolkit::kExitUsage;

// A request from the library is one short line; a file body is at most what the library sends
// (16 MiB). Both are read within this time once the connection is there.
constexpr size_t kMaxRequestLine = 512;
// The FILE size field is parsed within 0..kMaxFileSize, so a request can make ServeOne allocate a
// body buffer of at most 16777216 bytes.
constexpr long kMaxFileSize = 16 * 1024 * 1024;
// ServeOne takes one deadline from this for both the request line and the file body, so together
// they share the 10 seconds. Each answer written afterwards gets a fresh 10 seconds of its own.
constexpr std::chrono::seconds kRequestTimeout{10};
// A --silent server holds a connection until the library gives up; this bounds it otherwise.
constexpr std::chrono::seconds kSilentHold{60};
// Data given on the command line: enough for frames longer than the length byte can declare.
constexpr size_t kMaxSendData = 1024;

// main prints this text for --help, -h or help, and for --help given anywhere after the command.
const char kUsage[] =
    "usage:\n"
    "  bdeterm send --to IP:PORT [--from IP] --type T [--echo N]\n"
    "               [--data TEXT | --data-hex HEX] [--length N] [--partial] [--timeout S]\n"
    "  bdeterm serve --listen IP:PORT --store DIR [--report FILE] [--refuse] [--silent]\n"
    "                [--count N]\n"
    "  bdeterm --help\n"
    "\n"
    "send: sends one frame (echo, type, length byte, data) and prints the reply as\n"
    "  echo=7 type=0x86 length=5 data=HELLO\n"
    "  --type      0x.. or decimal, or logon (0x80), booking-answer (0x81), booking (0x82),\n"
    "              download (0x83)\n"
    "  --from      source address to bind, e.g. 127.0.0.5 (several terminals on loopback)\n"
    "  --echo      byte 0 of the frame, default 0\n"
    "  --length    the declared length byte, default the data's size\n"
    "  --partial   sends the header and half the data only, then waits for a reply\n"
    "  --timeout   seconds for the connect and for the reply, default 5\n"
    "  exit 0: a whole reply came; 2: no whole reply; 1: bad command line\n"
    "\n"
    "serve: listens where the terminal library connects, stores files as DIR/<name>, and\n"
    "  reports one line per request (to stdout and --report FILE):\n"
    "    clock 2026-12-12 13:00:05 mode=*SYSVAL flag=1\n"
    "    file FEHL 123 bytes flag=1\n"
    "  --refuse  answers every request with an error; --silent never answers\n"
    "  --count   serves N connections, then exits; otherwise runs until SIGTERM\n";

// Every command-line error goes through here, so all of them print the same hint and end with
// kExitUsage.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "bdeterm: %s\n(bdeterm --help shows the usage)\n", message.c_str());
    return kExitUsage;
}

// Options of one subcommand: "--name value" or a bare "--flag".
struct Options {
    // Keys are option names without the leading "--", e.g. "to" for --to. Callers test presence
    // with count(), never with operator[], which would insert an empty entry.
    std::map<std::string, std::string> values;
    // A flag's presence is all that matters; its stored value is always true.
    std::map<std::string, bool> flags;
};

// Parses argv[first..] against the allowed value options and flags; an error text otherwise.
std::optional<std::string> ParseOptions(int argc, char** argv, int first,
                                        const std::vector<std::string>& valueNames,
                                        const std::vector<std::string>& flagNames,
                                        Options* options) {
    // There are no positional arguments: every word must be an allowed option or the value just
    // after one.
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        bool isValue = false, isFlag = false;
        for (const auto& n : valueNames)
            isValue |= arg == "--" + n;
        for (const auto& n : flagNames)
            isFlag |= arg == "--" + n;
        // A name in both lists would be taken as a flag, since flags are checked first.
        if (isFlag) {
            // A repeated flag is accepted silently, unlike a repeated value option.
            options->flags[arg.substr(2)] = true;
        } else if (isValue) {
            if (i + 1 >= argc)
                return "option " + arg + " needs a value";
            if (options->values.count(arg.substr(2)))
                return "option " + arg + " given twice";
            // The next word is consumed as the value even if it starts with "--", so "--data
            // --partial" sends the text "--partial" as data.
            options->values[arg.substr(2)] = argv[++i];
        } else {
            return "unknown argument '" + arg + "'";
        }
    }
    // No text means success; callers write if (auto error = ...) so that only an error text
    // triggers UsageError.
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// send

bool ParseType(const std::string& text, long* type) {
    // The names are checked first. Any other text falls back to a number bounded to 0..255, so it
    // always fits the type byte.
    static const std::map<std::string, long> kNames = {
        {"logon", 0x80}, {"booking-answer", 0x81}, {"booking", 0x82}, {"download", 0x83}};
    if (auto it = kNames.find(text); it != kNames.end()) {
        *type = it->second;
        return true;
    }
    return toolkit::ParseNumber(text, 0, 255, type);
}

// argv[1] is "send", so the options start at index 2.
int Send(int argc, char** argv) {
    Options o;
    if (auto error = ParseOptions(
            argc, argv, 2, {"to", "from", "type", "echo", "data", "data-hex", "length", "timeout"},
            {"partial"}, &o)) {
        return UsageError(*error);
    }
    sockaddr_in target{};
    if (!o.values.count("to"))
        return UsageError("send needs --to IP:PORT");
    if (!toolkit::ParseEndpoint(o.values["to"], &target)) {
        return UsageError("--to: not IP:PORT: " + o.values["to"]);
    }
    std::optional<sockaddr_in> source;
    if (o.values.count("from")) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (!toolkit::ParseIPv4(o.values["from"], &from.sin_addr)) {
            return UsageError("--from: not an IPv4 address: " + o.values["from"]);
        }
        source = from;
    }
    long type = 0, echo = 0;
    if (!o.values.count("type"))
        return UsageError("send needs --type");
    if (!ParseType(o.values["type"], &type))
        return UsageError("--type: " + o.values["type"]);
    if (o.values.count("echo") && !toolkit::ParseNumber(o.values["echo"], 0, 255, &echo)) {
        return UsageError("--echo: not a number 0..255: " + o.values["echo"]);
    }
    if (o.values.count("data") && o.values.count("data-hex")) {
        return UsageError("--data and --data-hex exclude each other");
    }
    std::string data = o.values.count("data") ? o.values["data"] : "";
    if (o.values.count("data-hex") && !toolkit::ParseHex(o.values["data-hex"], &data)) {
        return UsageError("--data-hex: not an even number of hex digits");
    }
    // This cap is checked before the length rule, so data of 256..1024 bytes is allowed only
    // together with --length.
    if (data.size() > kMaxSendData)
        return UsageError("data longer than 1024 bytes");
    // The declared length may differ from the bytes sent. For example, --length 10 with 300 bytes
    // of data sends a header saying 10 followed by all 300 bytes.
    long length = static_cast<long>(data.size());
    if (o.values.count("length")) {
        if (!toolkit::ParseNumber(o.values["length"], 0, 255, &length)) {
            return UsageError("--length: not a number 0..255: " + o.values["length"]);
        }
    } else if (length > 255) {
        return UsageError("data longer than 255 bytes needs an explicit --length");
    }
    // ParseSeconds bounds the value to 3600 seconds and yields milliseconds.
    std::chrono::milliseconds timeout{5000};
    if (o.values.count("timeout") && !toolkit::ParseSeconds(o.values["timeout"], 3600, &timeout)) {
        return UsageError("--timeout: not a number of seconds: " + o.values["timeout"]);
    }

    // Frame layout: byte 0 echo, byte 1 type, byte 2 declared length, then the data. With
    // --partial and 5 data bytes, only 5/2 = 2 bytes follow while the header still says 5; with 1
    // data byte none follow.
    std::string frame;
    frame += static_cast<char>(echo);
    frame += static_cast<char>(type);
    frame += static_cast<char>(length);
    frame += o.flags.count("partial") ? data.substr(0, data.size() / 2) : data;

    toolkit::Fd sock;
    std::string error;
    // Without --from, nullptr leaves the choice of source address to the system. The connect gets
    // its own deadline.
    if (toolkit::Connect(source ? &*source : nullptr, target, Clock::now() + timeout, &sock,
                         &error) != Io::kOk) {
        std::fprintf(stderr, "bdeterm: %s\n", error.c_str());
        return kExitFailed;
    }
    // The deadline is taken again after connecting, so the write and both reply reads share a full
    // timeout that does not include the connect time.
    auto deadline = Clock::now() + timeout;
    if (Io r = toolkit::WriteAll(sock.get(), frame, deadline); r != Io::kOk) {
        std::fprintf(stderr, "bdeterm: sending the frame: %s\n", toolkit::IoText(r));
        return kExitFailed;
    }
    // A reply has the same three-byte header as the frame sent. On failure, got tells how many
    // header bytes did arrive.
    unsigned char header[3];
    size_t got = 0;
    if (Io r = toolkit::ReadExact(sock.get(), reinterpret_cast<char*>(header), 3, deadline, &got);
        r != Io::kOk) {
        std::fprintf(stderr, "bdeterm: no reply: %s after %zu of 3 header bytes\n",
                     toolkit::IoText(r), got);
        return kExitFailed;
    }
    // The reply body size comes from the reply's length byte, so it is 0..255. A zero length gives
    // an empty reply and a zero-byte read.
    std::string reply(header[2], '\0');
    if (Io r = toolkit::ReadExact(sock.get(), reply.data(), reply.size(), deadline, &got);
        r != Io::kOk) {
        std::fprintf(stderr, "bdeterm: reply incomplete: %s after %zu of %u data bytes\n",
                     toolkit::IoText(r), got, header[2]);
        return kExitFailed;
    }
    // Escape keeps the reply on one line whatever bytes it holds; the numbers print the raw header
    // bytes.
    std::printf("echo=%u type=0x%02x length=%u data=%s\n", header[0], header[1], header[2],
                toolkit::Escape(reply).c_str());
    std::fflush(stdout);
    return kExitOk;
}

// ---------------------------------------------------------------------------------------------
// serve

struct Server {
    // This folder is checked to exist at startup; Store writes into it directly.
    std::string storeDir;
    // An empty path means the report goes to stdout only.
    std::string reportPath;
    bool refuse = false;
    // --refuse and --silent are rejected together in Serve, so at most one of these is set.
    bool silent = false;
};

// stdout is flushed after each line so that a test reading the pipe sees it at once. A failed
// append to the report file only warns, and serving goes on.
void Report(const Server& server, const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (!server.reportPath.empty() && !toolkit::AppendLine(server.reportPath, line)) {
        std::fprintf(stderr, "bdeterm: cannot append to %s: %s\n", server.reportPath.c_str(),
                     std::strerror(errno));
    }
}

// The line is split at every single blank and empty words are kept. "A  B" gives "A", "", "B", and
// an empty line gives one empty word, so w[0] always exists in ServeOne.
std::vector<std::string> SplitBlanks(const std::string& line) {
    std::vector<std::string> words;
    size_t start = 0;
    // The <= lets a trailing blank yield a final empty word. The loop ends once start passes the
    // end, at size + 1.
    while (start <= line.size()) {
        size_t blank = line.find(' ', start);
        if (blank == std::string::npos)
            blank = line.size();
        words.push_back(line.substr(start, blank - start));
        start = blank + 1;
    }
    return words;
}

// The size checks plus the count of 3 reject any leftover character. For example, "2026-1-123" has
// 10 characters but reads 2026, 1, 12 and then '3' into tail, so sscanf returns 4 and the stamp is
// refused.
bool ValidStamp(const std::string& date, const std::string& time) {
    int y, mo, d, h, mi, s;
    char tail;
    if (date.size() != 10 || time.size() != 8)
        return false;
    if (std::sscanf(date.c_str(), "%4d-%2d-%2d%c", &y, &mo, &d, &tail) != 3)
        return false;
    if (std::sscanf(time.c_str(), "%2d:%2d:%2d%c", &h, &mi, &s, &tail) != 3)
        return false;
    // The ranges are loose: day 1..31 for any month, and a second of 60 is allowed.
    return mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h >= 0 && h <= 23 && mi >= 0 && mi <= 59 &&
           s >= 0 && s <= 60;
}

// The same rule as the terminal library's: one plain name, never a way out of the folder.
bool ValidName(const std::string& name) {
    // Any "..", even inside a name such as "a..b", is refused, as is a name of 256 or more bytes.
    if (name.empty() || name.size() > 255 || name == "." || name.find("..") != std::string::npos) {
        return false;
    }
    for (unsigned char c : name) {
        // Refused bytes are both slashes, blank and every control byte, and DEL. Bytes 0x80 and
        // above pass.
        if (c == '/' || c == '\\' || c <= 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

// Writes the file under a temporary name and renames it, so that a reader never sees half.
bool Store(const Server& server, const std::string& name, const std::string& body) {
    // The temporary file is placed in the same folder, so the rename stays inside one folder.
    std::string final = server.storeDir + "/" + name;
    std::string temp = server.storeDir + "/.part-" + name;
    {
        std::ofstream file(temp, std::ios::binary | std::ios::trunc);
        file.write(body.data(), static_cast<std::streamsize>(body.size()));
        file.close();
        // Checking after close() catches failures of both the write and the flush on close.
        if (!file)
            return false;
    }
    // filesystem::rename replaces an existing file on Windows too (std::rename does not there).
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing.
    std::filesystem::rename(temp, final, ec);
    return !ec;
}

// In silent mode nothing is ever written: the connection is held until the peer closes it or
// kSilentHold passes. The result of the write is not checked.
void Answer(const Server& server, int fd, const std::string& answer) {
    if (server.silent) {
        toolkit::WaitForClose(fd, Clock::now() + kSilentHold);
        return;
    }
    toolkit::WriteAll(fd, answer + "\n", Clock::now() + kRequestTimeout);
}

// The suffix marks report lines whose request was not stored or answered normally.
std::string Suffix(const Server& server) {
    return server.silent ? " unanswered" : server.refuse ? " refused" : "";
}

// Each connection carries exactly one request and is answered at most once.
void ServeOne(Server* server, int fd) {
    auto deadline = Clock::now() + kRequestTimeout;
    std::string line;
    // kError is taken to mean the line went over kMaxRequestLine, and only that case gets an
    // answer. A timeout or a closed connection is reported with no answer.
    if (Io r = toolkit::ReadLine(fd, kMaxRequestLine, deadline, &line); r != Io::kOk) {
        Report(*server, std::string("incomplete request: ") +
                            (r == Io::kError ? "line too long" : toolkit::IoText(r)));
        if (r == Io::kError)
            Answer(*server, fd, "ERR request line too long");
        return;
    }
    std::vector<std::string> w = SplitBlanks(line);
    // A clock request is exactly five words, e.g. "CLOCK 2026-12-12 13:00:05 *SYSVAL 1", which
    // reports "clock 2026-12-12 13:00:05 mode=*SYSVAL flag=1". Doubled blanks add empty words and
    // fail this test.
    if (w[0] == "CLOCK" && w.size() == 5 && ValidStamp(w[1], w[2]) && !w[3].empty() &&
        !w[4].empty()) {
        Report(*server,
               "clock " + w[1] + " " + w[2] + " mode=" + w[3] + " flag=" + w[4] + Suffix(*server));
        // With --silent, Answer ignores this text and only waits.
        Answer(*server, fd, server->refuse ? "ERR refused" : "OK");
        return;
    }
    long size = -1;
    // The digit-only check refuses any size form other than plain decimal digits, even if
    // ParseNumber would accept it. An example request is "FILE FEHL 123 1".
    if (w[0] == "FILE" && w.size() == 4 && toolkit::ParseNumber(w[2], 0, kMaxFileSize, &size) &&
        w[2].find_first_not_of("0123456789") == std::string::npos && !w[3].empty()) {
        // The body is read whatever the name, so that an error answer is not lost in a reset.
        std::string body(static_cast<size_t>(size), '\0');
        size_t got = 0;
        // An incomplete body gets no answer; it is only reported with the bytes that did arrive.
        if (Io r = toolkit::ReadExact(fd, body.data(), body.size(), deadline, &got); r != Io::kOk) {
            Report(*server, "incomplete request: file " + toolkit::Escape(w[1]) + " " +
                                std::to_string(got) + " of " + w[2] + " bytes, " +
                                toolkit::IoText(r));
            return;
        }
        if (!ValidName(w[1])) {
            Report(*server, "bad request: file name " + toolkit::Escape(w[1]));
            Answer(*server, fd, "ERR bad file name");
            return;
        }
        // The report comes before the answer and names the file even when it is then refused or
        // left unstored.
        Report(*server, "file " + w[1] + " " + w[2] + " bytes flag=" + w[3] + Suffix(*server));
        // A silent server never stores a file either; Answer just waits for the close.
        if (server->refuse || server->silent) {
            Answer(*server, fd, "ERR refused");
        } else if (!Store(*server, w[1], body)) {
            std::fprintf(stderr, "bdeterm: cannot store %s: %s\n", w[1].c_str(),
                         std::strerror(errno));
            Answer(*server, fd, "ERR cannot store");
        } else {
            Answer(*server, fd, "OK");
        }
        return;
    }
    // Any other line ends here, including an unknown word, a wrong word count or an invalid stamp
    // or size.
    Report(*server, "bad request: " + toolkit::Escape(line));
    Answer(*server, fd, "ERR bad request");
}

int Serve(int argc, char** argv) {
    Options o;
    if (auto error = ParseOptions(argc, argv, 2, {"listen", "store", "report", "count"},
                                  {"refuse", "silent"}, &o)) {
        return UsageError(*error);
    }
    sockaddr_in endpoint{};
    if (!o.values.count("listen"))
        return UsageError("serve needs --listen IP:PORT");
    if (!toolkit::ParseEndpoint(o.values["listen"], &endpoint)) {
        return UsageError("--listen: not IP:PORT: " + o.values["listen"]);
    }
    Server server;
    if (!o.values.count("store"))
        return UsageError("serve needs --store DIR");
    server.storeDir = o.values["store"];
    std::error_code ec;
    // The error_code overload does not throw; a missing path or a non-folder both give false.
    if (!std::filesystem::is_directory(server.storeDir, ec)) {
        return UsageError("--store: not a folder: " + server.storeDir);
    }
    server.reportPath = o.values.count("report") ? o.values["report"] : "";
    server.refuse = o.flags.count("refuse") > 0;
    server.silent = o.flags.count("silent") > 0;
    if (server.refuse && server.silent)
        return UsageError("--refuse and --silent exclude each other");
    // -1 means no limit: the loop below then runs until a stop.
    long count = -1;
    if (o.values.count("count") && !toolkit::ParseNumber(o.values["count"], 1, 1000000, &count)) {
        return UsageError("--count: not a number 1..1000000: " + o.values["count"]);
    }

    // The stop handlers are installed before listening, so a stop at any later point is seen by
    // Accept or by StopRequested.
    toolkit::InstallStopHandlers();
    std::string error;
    toolkit::Fd listener = toolkit::Listen(endpoint, &error);
    if (!listener.valid()) {
        std::fprintf(stderr, "bdeterm: %s\n", error.c_str());
        return kExitFailed;
    }
    std::printf("listening on %s\n", toolkit::FormatEndpoint(endpoint).c_str());
    std::fflush(stdout);

    // Every accepted connection counts toward --count, whether its request succeeded or not.
    for (long served = 0; count < 0 || served < count; ++served) {
        toolkit::Fd client;
        sockaddr_in peer{};
        // time_point::max() sets no deadline on the accept.
        Io r = toolkit::Accept(listener.get(), Clock::time_point::max(), &client, &peer);
        if (r == Io::kStopped)
            break;
        if (r != Io::kOk) {
            std::fprintf(stderr, "bdeterm: accept: %s\n", std::strerror(errno));
            return kExitFailed;
        }
        ServeOne(&server, client.get());
        // This is checked after each connection, so a stop that arrives while a request is being
        // served ends the loop before the next accept.
        if (toolkit::StopRequested())
            break;
    }
    return kExitOk;
}

}  // namespace

// The command must be argv[1]. --help anywhere after it wins before the command is checked, so
// "bdeterm foo --help" prints the usage and exits with kExitOk.
int main(int argc, char** argv) {
    if (argc < 2)
        return UsageError("missing command (send or serve)");
    std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
    }
    if (command == "send")
        return Send(argc, argv);
    if (command == "serve")
        return Serve(argc, argv);
    return UsageError("unknown command '" + command + "'");
}
