// varnekctl terminals --live: what each listed terminal of the running gateway did last, read
// from the gateway's live counters, the longest-silent terminal first.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "counters/counters.h"
#include "tools/varnekctl/commands.h"

namespace varnekctl {
namespace {

// Frame-kind names in the order of TerminalCounters::frames. FrameName also uses them for
// lastFrameKind, and prints "?" for any kind past the table.
const char* const kFrameNames[kFrameKinds] = {"logon",    "booking_answer", "booking",
                                              "download", "other",          "cut"};
// Reply names indexed by reply kind. replies[] is one lower, so replies[k-1] counts
// kReplyNames[k]. Entry 0 is never printed by the JSON loop, which starts at 1.
const char* const kReplyNames[kReplyKinds + 1] = {"", "ack", "answer", "45", "88", "94"};

// Points into the counter snapshot held by LiveTerminals, which outlives every print call. Sorting
// therefore moves only these small pairs.
struct Row {
    // Printed as slot + 1, so "entry" keeps the table position after rows are sorted by silence.
    int slot;  // index in the table, from 0
    const TerminalCounters* t;
};

// Adds the per-kind counters. For example, frames {3, 0, 2, 0, 1, 0} gives 6.
uint64_t Frames(const TerminalCounters& t) {
    uint64_t n = 0;
    for (uint64_t f : t.frames)
        n += f;
    return n;
}

const char* FrameName(uint64_t kind) {
    return kind < kFrameKinds ? kFrameNames[kind] : "?";
}

const char* ReplyName(uint64_t kind) {
    return kind <= kReplyKinds ? kReplyNames[kind] : "?";
}

// Any value other than kResultSucceeded reads as "failed", including values no writer defines.
const char* ResultName(uint64_t result) {
    return result == kResultSucceeded ? "succeeded" : "failed";
}

// "4 s", "12 min 5 s", "3 h 2 min", "2 d 4 h": how long ago, to the unit an operator reads.
std::string AgoText(int64_t seconds) {
    // A last frame later than now, as after the clock was set back, shows as "0 s" rather than a
    // negative age.
    if (seconds < 0)
        seconds = 0;
    // Only the two largest units survive. For example, 93784 s gives d = 1, h = 26 % 24 = 2, m =
    // 3, s = 4, and prints "1 d 2 h".
    const int64_t d = seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60,
                  s = seconds % 60;
    // Two 64-bit numbers take at most 40 digits, so each format, with its words, fits in 48 bytes.
    char text[48];
    if (d > 0)
        std::snprintf(text, sizeof text, "%lld d %lld h", static_cast<long long>(d),
                      static_cast<long long>(h));
    else if (h > 0)
        std::snprintf(text, sizeof text, "%lld h %lld min", static_cast<long long>(h),
                      static_cast<long long>(m));
    else if (m > 0)
        std::snprintf(text, sizeof text, "%lld min %lld s", static_cast<long long>(m),
                      static_cast<long long>(s));
    else
        std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(s));
    return text;
}

std::string FailedFile(const TerminalCounters& t) {
    return SlotText(&t.downloadFailedFile, 1);
}

std::string Flag(const TerminalCounters& t) {
    // The flag's low byte is taken as one character, which is why callers compare downloadFlag
    // with the character '0'.
    const char c = static_cast<char>(t.downloadFlag);
    return Escaped(std::string_view(&c, 1));
}

std::string ClockWords(const TerminalCounters& t) {
    // A zero time means the event never happened since the gateway started. The same rule holds
    // for lastDownload and lastFrame.
    if (t.lastClock == 0)
        return "-";
    return std::string(t.clockResult == kResultSucceeded ? "ok" : "failed") + " " +
           UtcText(t.lastClock);
}

std::string DownloadWords(const TerminalCounters& t) {
    if (t.lastDownload == 0)
        return "-";
    if (t.downloadResult == kResultSucceeded)
        return "ok " + UtcText(t.lastDownload);
    // Only a failed download names its file; a successful one shows just the time.
    return "failed " + FailedFile(t) + " " + UtcText(t.lastDownload);
}

// `now` comes from the caller, so every row's age is measured from the same instant.
void PrintText(const GatewayCounters& c, const std::vector<Row>& rows, int64_t now) {
    std::printf("gateway pid %llu, started %s; %llu of %llu terminals listed\n",
                static_cast<unsigned long long>(c.pid), UtcText(c.started).c_str(),
                static_cast<unsigned long long>(c.terminalsListed),
                static_cast<unsigned long long>(c.terminalsCapacity));
    // The header uses the same widths as the rows. Any longer value, such as an escaped address,
    // pushes the later columns right.
    std::printf("%-15s %-19s %-7s %-14s %-6s %-14s %-6s %-26s %s\n", "ADDRESS", "SEEN", "FRAMES",
                "LAST FRAME", "REPLY", "\"45\"/\"88\"/\"94\"", "FLAG", "CLOCK", "DOWNLOAD");
    for (const Row& r : rows) {
        const TerminalCounters& t = *r.t;
        const std::string ip = Escaped(SlotText(t.ip, 2));
        // '0' means no files are due; any other flag character is followed by "due".
        const std::string flag = Flag(t) + (t.downloadFlag == '0' ? "" : " due");
        // A terminal never heard from prints fixed zeros and dashes instead of its counters.
        if (t.lastFrame == 0) {
            std::printf("%-15s %-19s %-7s %-14s %-6s %-14s %-6s %-26s %s\n", ip.c_str(),
                        "nothing since start", "0", "-", "-", "0/0/0", flag.c_str(),
                        ClockWords(t).c_str(), DownloadWords(t).c_str());
            continue;
        }
        // The three error replies are printed as counts in the order 45/88/94.
        const std::string errors = std::to_string(t.replies[kReply45 - 1]) + "/" +
                                   std::to_string(t.replies[kReply88 - 1]) + "/" +
                                   std::to_string(t.replies[kReply94 - 1]);
        // kReplyNone is shown as "none" rather than passed to ReplyName.
        const char* reply = t.lastReply == kReplyNone ? "none" : ReplyName(t.lastReply);
        std::printf("%-15s %-19s %-7llu %-14s %-6s %-14s %-6s %-26s %s\n", ip.c_str(),
                    (AgoText(now - t.lastFrame) + " ago").c_str(),
                    static_cast<unsigned long long>(Frames(t)), FrameName(t.lastFrameKind), reply,
                    errors.c_str(), flag.c_str(), ClockWords(t).c_str(), DownloadWords(t).c_str());
    }
    // Adds "s" unless exactly one row was printed.
    std::printf("%zu terminal%s, the longest silent first\n", rows.size(),
                rows.size() == 1 ? "" : "s");
}

std::string JsonTimeOf(int64_t seconds) {
    // A zero time becomes JSON null; any other time becomes a quoted UTC string.
    return seconds == 0 ? "null" : "\"" + UtcText(seconds) + "\"";
}

void PrintJson(const GatewayCounters& c, const std::vector<Row>& rows, int64_t now) {
    std::printf(
        "{\"running\": true, \"pid\": %llu, \"started\": %s, \"now\": %s, \"listed\": %llu, "
        "\"capacity\": %llu, \"terminals\": [",
        static_cast<unsigned long long>(c.pid), JsonTimeOf(c.started).c_str(),
        JsonTimeOf(now).c_str(), static_cast<unsigned long long>(c.terminalsListed),
        static_cast<unsigned long long>(c.terminalsCapacity));
    // Each object after the first is preceded by a comma, so the array never ends in a trailing
    // comma.
    bool firstRow = true;
    for (const Row& r : rows) {
        const TerminalCounters& t = *r.t;
        std::string j = firstRow ? "\n  {" : ",\n  {";
        firstRow = false;
        j += "\"entry\": " + std::to_string(r.slot + 1);
        j += ", \"ip\": " + JsonString(SlotText(t.ip, 2));
        j += ", \"last_frame\": " + JsonTimeOf(t.lastFrame);
        // This clamps to zero like AgoText does, and is null when no frame was ever seen.
        j += ", \"silent_seconds\": " +
             (t.lastFrame == 0 ? std::string("null")
                               : std::to_string(std::max<int64_t>(0, now - t.lastFrame)));
        j += ", \"last_frame_type\": " +
             (t.lastFrame == 0 ? std::string("null") : JsonString(FrameName(t.lastFrameKind)));
        // The reply is null both for a terminal never seen and for kReplyNone.
        j += ", \"last_reply\": " + (t.lastFrame == 0 || t.lastReply == kReplyNone
                                         ? std::string("null")
                                         : JsonString(ReplyName(t.lastReply)));
        j += ", \"frames\": {";
        // Keys follow kFrameNames, so the JSON lists every kind, including those still at zero.
        for (uint64_t k = 0; k < kFrameKinds; ++k)
            j += std::string(k == 0 ? "\"" : ", \"") + kFrameNames[k] +
                 "\": " + std::to_string(t.frames[k]);
        j += "}, \"replies\": {";
        // The loop starts at 1 to skip name 0 and reads replies one index lower.
        for (int k = 1; k <= kReplyKinds; ++k)
            j += std::string(k == 1 ? "\"" : ", \"") + kReplyNames[k] +
                 "\": " + std::to_string(t.replies[k - 1]);
        j += "}, \"clock\": ";
        if (t.lastClock == 0)
            j += "null";
        else
            j += "{\"time\": " + JsonTimeOf(t.lastClock) + ", \"result\": \"" +
                 ResultName(t.clockResult) + "\", \"code\": " + std::to_string(t.clockCode) + "}";
        j += ", \"download\": ";
        if (t.lastDownload == 0)
            j += "null";
        else
            j += "{\"time\": " + JsonTimeOf(t.lastDownload) + ", \"result\": \"" +
                 ResultName(t.downloadResult) + "\", \"code\": " + std::to_string(t.downloadCode) +
                 ", \"failed_file\": " +
                 (t.downloadResult == kResultSucceeded ? std::string("null")
                                                       : JsonString(FailedFile(t))) +
                 "}";
        j += ", \"flag\": " + JsonString(Flag(t));
        // "files" repeats the flag test of the text form: '0' is "done", anything else is "due".
        j += ", \"files\": \"" + std::string(t.downloadFlag == '0' ? "done" : "due") + "\"}";
        std::fputs(j.c_str(), stdout);
    }
    // The newline before "]" is written only after rows, so an empty list prints as "[]".
    std::printf("%s]}\n", rows.empty() ? "" : "\n");
}

// CSV has no gateway line. Fields about events that never happened are left empty rather than
// null.
void PrintCsv(const std::vector<Row>& rows, int64_t now) {
    std::printf(
        "entry,ip,last_frame,silent_seconds,last_frame_type,last_reply,frames,replies_45,"
        "replies_88,replies_94,clock_time,clock_result,download_time,download_result,"
        "download_failed_file,flag\n");
    for (const Row& r : rows) {
        const TerminalCounters& t = *r.t;
        const bool seen = t.lastFrame != 0;
        // The c_str() pointers come from temporaries that live until the end of this full
        // expression, so printf still reads them intact.
        std::printf("%d,%s,%s,%s,%s,%s,%llu,%llu,%llu,%llu,%s,%s,%s,%s,%s,%s\n", r.slot + 1,
                    CsvField(SlotText(t.ip, 2)).c_str(), seen ? UtcText(t.lastFrame).c_str() : "",
                    seen ? std::to_string(std::max<int64_t>(0, now - t.lastFrame)).c_str() : "",
                    seen ? FrameName(t.lastFrameKind) : "",
                    seen && t.lastReply != kReplyNone ? ReplyName(t.lastReply) : "",
                    static_cast<unsigned long long>(Frames(t)),
                    static_cast<unsigned long long>(t.replies[kReply45 - 1]),
                    static_cast<unsigned long long>(t.replies[kReply88 - 1]),
                    static_cast<unsigned long long>(t.replies[kReply94 - 1]),
                    t.lastClock == 0 ? "" : UtcText(t.lastClock).c_str(),
                    t.lastClock == 0 ? "" : ResultName(t.clockResult),
                    t.lastDownload == 0 ? "" : UtcText(t.lastDownload).c_str(),
                    t.lastDownload == 0 ? "" : ResultName(t.downloadResult),
                    t.lastDownload == 0 || t.downloadResult == kResultSucceeded
                        ? ""
                        : CsvField(FailedFile(t)).c_str(),
                    CsvField(Flag(t)).c_str());
    }
}

}  // namespace

int LiveTerminals(LiveForm form) {
    // The gateway mutex must be owned by a running gateway before its counters are looked at.
    if (!GatewayRuns()) {
        std::fprintf(stderr, "varnekctl: no gateway runs (VARNEK_MTX not owned)\n");
        return kExitUnreadable;
    }
    // Whatever the look cannot read is reported through look.problem and gives the same exit code
    // as a stopped gateway.
    CountersLook look = LookAtCounters(ObjectNamespaces());
    if (!look.readable) {
        std::fprintf(stderr, "varnekctl: %s\n", look.problem.c_str());
        return kExitUnreadable;
    }
    const GatewayCounters& c = look.snapshot.values;
    // A single wall-clock reading serves every row's silence.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    std::vector<Row> rows;
    // Only the first terminalsListed entries are listed, even when the table's capacity is larger.
    for (uint64_t i = 0; i < c.terminalsListed; ++i)
        rows.push_back({static_cast<int>(i), &c.terminals[i]});
    // Nothing since the start is the longest silence; then the oldest last frame; the table's
    // order among equals.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.t->lastFrame < b.t->lastFrame; });
    // The sort above puts never-seen rows first, since their lastFrame is 0. Each form prints the
    // same sorted rows.
    switch (form) {
        case LiveForm::kText:
            PrintText(c, rows, now);
            break;
        case LiveForm::kJson:
            PrintJson(c, rows, now);
            break;
        case LiveForm::kCsv:
            PrintCsv(rows, now);
            break;
    }
    return kExitOk;
}

}  // namespace varnekctl
