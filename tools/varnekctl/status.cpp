// The running gateway's counters in the three forms of `varnekctl status`: aligned words, one
// JSON object, and the text exposition format of the monitoring systems' textfile collectors.
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "counters/counters.h"
#include "extern/kernel/kernel.h"
#include "tools/varnekctl/commands.h"
#include "tools/varnekctl/process.h"

namespace varnekctl {
namespace {

using Snapshot = GatewayCounters;

// A time of the counters as "YYYY-MM-DDTHH:MM:SSZ"; empty for 0 ("not yet").
std::string TimeText(int64_t seconds) {
    return UtcText(seconds);
}

// An empty text, which TimeText gives for time 0, becomes JSON null rather than an empty string,
// so a reader can tell "not yet" from a time; any other text is quoted.
std::string JsonTime(int64_t seconds) {
    std::string text = TimeText(seconds);
    return text.empty() ? "null" : "\"" + text + "\"";
}

std::string Number(uint64_t value) {
    return std::to_string(value);
}

// A bucket's upper bound in seconds, as the label and the JSON key show it.
std::string BoundText(uint64_t micros) {
    // %g keeps at most six significant digits and drops trailing zeros: 250000 micros gives "0.25"
    // and 1000000 gives "1". The label and the JSON key both use this form, so they show the same
    // bound.
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(micros) / 1e6);
    return text;
}

std::string SecondsText(uint64_t micros) {
    char text[32];
    // Six decimals give whole microseconds: 1500 micros prints as "0.001500". The average, the
    // JSON sum and the exposition sum all use this form.
    std::snprintf(text, sizeof text, "%.6f", static_cast<double>(micros) / 1e6);
    return text;
}

// The histogram as upper bound -> count of exchanges at most that long (cumulative), "+Inf"
// last. Read while the gateway counts, the total may lag behind its buckets: it is never shown
// smaller than they are.
std::vector<std::pair<std::string, uint64_t>> Buckets(const Snapshot& c, uint64_t* count) {
    std::vector<std::pair<std::string, uint64_t>> buckets;
    uint64_t sum = 0;
    for (int i = 0; i < kBookingBuckets; ++i) {
        // The running sum turns each bucket's own count into a cumulative one. Per-bucket counts
        // 3, 5, 0 become 3, 8, 8.
        sum += c.bookingBucket[i];
        buckets.emplace_back(BoundText(kBookingBucketMicros[i]), sum);
    }
    *count = c.bookingCount > sum ? c.bookingCount : sum;
    buckets.emplace_back("+Inf", *count);
    return buckets;
}

// Each label is paired with the terminal's frames[] entry at the same index, so this order decides
// which count each type label gets.
const char* const kFrameLabels[kFrameKinds] = {"logon",    "booking_answer", "booking",
                                               "download", "other",          "cut"};
// Each label is paired with the terminal's replies[] entry at the same index.
const char* const kReplyLabels[kReplyKinds] = {"ack", "answer", "45", "88", "94"};

// The listed terminals' series, labelled by the terminal's address as the table holds it. The
// label's values are bounded by the table: at most 51 terminals, and a sender that is not
// listed never becomes one, so no stranger on the network can make a new series.
void TerminalSeries(const Snapshot& c, std::string* p) {
    // The name is the part after "varnek_terminal_". Every line of the family uses it, the header
    // lines included.
    struct Family {
        const char* name;
        const char* type;
        const char* help;
    };
    auto family = [p](const Family& f) {
        *p += std::string("# HELP varnek_terminal_") + f.name + " " + f.help + "\n";
        *p += std::string("# TYPE varnek_terminal_") + f.name + " " + f.type + "\n";
    };
    auto sample = [p](const char* name, const std::string& labels, const std::string& value) {
        *p += std::string("varnek_terminal_") + name + "{" + labels + "} " + value + "\n";
    };
    // The label text is built once per listed terminal and reused by every family. Index i matches
    // c.terminals[i].
    std::vector<std::string> terminal;
    for (uint64_t i = 0; i < c.terminalsListed; ++i)
        terminal.push_back("terminal=\"" + SlotText(c.terminals[i].ip, 2) + "\"");
    // All of a family's samples follow its one HELP/TYPE header, as the exposition format groups
    // them. That is why output goes family by family and not terminal by terminal. `value` may
    // write zero, one or several samples per terminal.
    auto each = [&](const Family& f, auto value) {
        family(f);
        for (uint64_t i = 0; i < c.terminalsListed; ++i)
            value(c.terminals[i], terminal[i]);
    };
    // The signed time is printed as an unsigned number, the same cast the gateway-wide times get.
    auto seconds = [](int64_t t) { return Number(static_cast<uint64_t>(t)); };
    each({"last_frame_timestamp_seconds", "gauge",
          "Time of the terminal's last frame, seconds since 1970 (0: none since the start)."},
         [&](const TerminalCounters& t, const std::string& l) {
             sample("last_frame_timestamp_seconds", l, seconds(t.lastFrame));
         });
    each({"frames_total", "counter", "Frames from the terminal, by type (cut: not read whole)."},
         [&](const TerminalCounters& t, const std::string& l) {
             // One sample per frame kind for each terminal, with the kind in a second label:
             // terminal="…",type="logon", and so on.
             for (uint64_t k = 0; k < kFrameKinds; ++k)
                 sample("frames_total", l + ",type=\"" + kFrameLabels[k] + "\"",
                        Number(t.frames[k]));
         });
    each({"replies_total", "counter", "Replies sent to the terminal, by kind."},
         [&](const TerminalCounters& t, const std::string& l) {
             for (int k = 0; k < kReplyKinds; ++k)
                 sample("replies_total", l + ",kind=\"" + kReplyLabels[k] + "\"",
                        Number(t.replies[k]));
         });
    each({"files_due", "gauge",
          "Whether the terminal's download flag asks for the files (1) or not (0)."},
         [&](const TerminalCounters& t, const std::string& l) {
             // Any flag other than '0' counts as due. This matches FlagWords in the terminals
             // command.
             sample("files_due", l, t.downloadFlag == '0' ? "0" : "1");
         });
    // The maintenance results only for terminals that had one: a 0 would read as a failure.
    each({"clock_last_timestamp_seconds", "gauge",
          "Time of the last clock setting, seconds since 1970."},
         [&](const TerminalCounters& t, const std::string& l) {
             // The family's header is still written when no terminal has had a clock setting. It
             // then simply has no samples.
             if (t.lastClock != 0)
                 sample("clock_last_timestamp_seconds", l, seconds(t.lastClock));
         });
    each({"clock_last_success", "gauge",
          "Whether the last clock setting succeeded (1) or failed (0)."},
         [&](const TerminalCounters& t, const std::string& l) {
             if (t.lastClock != 0)
                 sample("clock_last_success", l, t.clockResult == kResultSucceeded ? "1" : "0");
         });
    each({"download_last_timestamp_seconds", "gauge",
          "Time of the last download attempt, seconds since 1970."},
         [&](const TerminalCounters& t, const std::string& l) {
             if (t.lastDownload != 0)
                 sample("download_last_timestamp_seconds", l, seconds(t.lastDownload));
         });
    each({"download_last_success", "gauge",
          "Whether the last download attempt brought both files (1) or not (0; file: the one "
          "that failed)."},
         [&](const TerminalCounters& t, const std::string& l) {
             // No sample at all for a terminal without a download attempt. A 0 would read as a
             // failed one.
             if (t.lastDownload == 0)
                 return;
             // The file label is present on success too, but empty. Every sample of the family
             // then carries the same label names.
             if (t.downloadResult == kResultSucceeded)
                 sample("download_last_success", l + ",file=\"\"", "1");
             else
                 sample("download_last_success",
                        l + ",file=\"" + SlotText(&t.downloadFailedFile, 1) + "\"", "0");
         });
}

// Seconds to the millisecond: the system counts in clock ticks (Linux) or 100 ns (Windows).
std::string Decimal(double value) {
    char text[48];
    // Three decimals, to the millisecond: 12.34567 s prints as "12.346".
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// The standard series of a process, as every exporter's client library gives them (names and
// help texts), read from the system for the gateway's process. The label keeps them apart
// from the same series of the program that serves the file (a node exporter's own).
void ProcessSeries(uint64_t pid, std::string* p) {
    ProcessFigures f;
    // Pid 0, or a process the system will not show, adds no process series at all. The gateway's
    // own series are unaffected.
    if (pid == 0 || !ReadProcessFigures(pid, &f))
        return;
    // Each process series is one family of one sample. All carry process="varnek".
    auto one = [p](const char* name, const char* type, const char* help, const std::string& value) {
        *p += std::string("# HELP ") + name + " " + help + "\n";
        *p += std::string("# TYPE ") + name + " " + type + "\n";
        *p += std::string(name) + "{process=\"varnek\"} " + value + "\n";
    };
    // Each figure is written only when known. A figure the system withholds is absent from the
    // output, never a 0.
    if (f.cpuKnown)
        one("process_cpu_seconds_total", "counter",
            "Total user and system CPU time spent in seconds.", Decimal(f.cpuSeconds));
    // Name and help come from the platform's kOpenSeries: process_open_fds on Linux,
    // process_open_handles on Windows.
    if (f.openKnown)
        one(kOpenSeries.name, "gauge", kOpenSeries.help, Number(f.open));
    if (f.residentKnown)
        one("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
            Number(f.residentBytes));
    if (f.startKnown)
        one("process_start_time_seconds", "gauge",
            "Start time of the process since unix epoch in seconds.", Decimal(f.startTime));
}

}  // namespace

// The prefixes are tried in order and the first view that opens is used. With no prefixes, or none
// that opens, the look carries only the problem text and readable stays false.
CountersLook LookAtCounters(std::span<const char* const> namespaces) {
    CountersLook look;
    kernel::View* view = nullptr;
    for (const char* prefix : namespaces) {
        view = kernel::OpenSharedView((std::string(prefix) + kCountersViewName).c_str());
        if (view != nullptr)
            break;
    }
    if (view == nullptr) {
        look.problem = "the gateway publishes no counters (" + std::string(kCountersViewName) +
                       " not found: a gateway of an older version, or one still starting)";
        return look;
    }
    // ReadCounters decides readability from the view's address and size. It fills the snapshot or
    // the problem text.
    look.readable = ReadCounters(kernel::ViewAddress(view), kernel::ViewSize(view), &look.snapshot,
                                 &look.problem);
    // The view is closed whether or not the read succeeded. The look keeps only what ReadCounters
    // wrote into it.
    kernel::CloseSharedView(view);
    return look;
}

void PrintCountersWords(const CountersLook& look) {
    if (!look.readable) {
        std::printf("counters:         none: %s\n", look.problem.c_str());
        return;
    }
    const Snapshot& c = look.snapshot.values;
    // The label is padded to 18 columns so the values line up: "pid:" is followed by 14 blanks.
    auto line = [](const char* label, const std::string& value) {
        std::printf("%-18s%s\n", label, value.c_str());
    };
    line("pid:", Number(c.pid));
    line("started at:", TimeText(c.started));
    line("connections:", Number(c.connections));
    line("replies:", "ack " + Number(c.repliesAck) + ", answer " + Number(c.repliesAnswer) +
                         ", \"45\" " + Number(c.replies45) + ", \"88\" " + Number(c.replies88) +
                         ", \"94\" " + Number(c.replies94));
    line("frames:", "log-on " + Number(c.framesLogOn) + ", booking with answer " +
                        Number(c.framesBookingAnswer) + ", booking " + Number(c.framesBooking) +
                        ", download " + Number(c.framesDownload) + ", other " +
                        Number(c.framesOther));
    line("read failures:", Number(c.readFailures));
    line("bookings:",
         "forwarded " + Number(c.bookingsForwarded) + ", failed " + Number(c.bookingsFailed));
    line("last failure:",
         c.lastFailure == 0 ? "none" : TimeText(c.lastFailure) + " " + look.snapshot.failureText);
    uint64_t count = 0;
    // `count` is the larger of the total and the buckets' sum, the same figure JSON and the
    // exposition show.
    auto buckets = Buckets(c, &count);
    std::string exchange = Number(count) + " exchanges";
    // Integer division in microseconds, done only when there were exchanges. For example, 3000000
    // micros over 4 exchanges gives 750000, shown as "0.750000 s on average".
    if (count > 0)
        exchange += ", " + SecondsText(c.bookingMicros / count) + " s on average";
    line("booking time:", exchange);
    std::string spread;
    // The cumulative counts are turned back into per-bucket counts, and empty buckets are skipped.
    // Take bounds 0.1, 0.5 and 1 with cumulative 3, 8, 8 and +Inf 10. That gives "3 <= 0.1 s, 5 <=
    // 0.5 s, 2 longer".
    uint64_t below = 0;
    for (const auto& [bound, cumulative] : buckets) {
        if (cumulative == below)
            continue;
        spread += (spread.empty() ? "" : ", ") + Number(cumulative - below) +
                  (bound == "+Inf" ? " longer" : " <= " + bound + " s");
        below = cumulative;
    }
    // The spread goes on a line of its own under an empty label, and only when some exchange was
    // counted.
    if (!spread.empty())
        line("", spread);
    line("terminals:", Number(c.terminalsListed) + " of " + Number(c.terminalsCapacity) +
                           " listed, " + Number(c.registrations) + " registered since the start");
    std::string maintenance =
        Number(c.maintenanceRuns) + " runs, " + Number(c.maintenanceEnded) + " ended";
    // The last run's details appear only after a first run. An end of 0 means that run has not
    // ended.
    if (c.maintenanceRuns > 0) {
        maintenance += "; last from " + TimeText(c.maintenanceStart) + " " +
                       (c.maintenanceEnd == 0 ? "(running)" : "to " + TimeText(c.maintenanceEnd)) +
                       ": clocks " + Number(c.maintenanceClocks) + ", downloads " +
                       Number(c.maintenanceDownloads) + ", failures " +
                       Number(c.maintenanceFailures);
    }
    line("maintenance:", maintenance);
    line("lost lines:", Number(c.lostLines) + " (unlisted senders' held back: " +
                            Number(c.unlistedLinesHeldBack) + ")");
}

std::string CountersJson(const CountersLook& look) {
    // Both forms say running: true. Only whether the counters could be read differs.
    if (!look.readable)
        return "{\"running\": true, \"counters_problem\": " + JsonString(look.problem) + "}\n";
    const Snapshot& c = look.snapshot.values;
    std::string j = "{\"running\": true";
    j += ", \"pid\": " + Number(c.pid);
    j += ", \"started\": " + JsonTime(c.started);
    j += ", \"connections\": " + Number(c.connections);
    j += ", \"replies\": {\"ack\": " + Number(c.repliesAck) +
         ", \"answer\": " + Number(c.repliesAnswer) + ", \"45\": " + Number(c.replies45) +
         ", \"88\": " + Number(c.replies88) + ", \"94\": " + Number(c.replies94) + "}";
    j += ", \"frames\": {\"logon\": " + Number(c.framesLogOn) +
         ", \"booking_answer\": " + Number(c.framesBookingAnswer) +
         ", \"booking\": " + Number(c.framesBooking) +
         ", \"download\": " + Number(c.framesDownload) + ", \"other\": " + Number(c.framesOther) +
         "}";
    j += ", \"read_failures\": " + Number(c.readFailures);
    j += ", \"bookings\": {\"forwarded\": " + Number(c.bookingsForwarded) +
         ", \"failed\": " + Number(c.bookingsFailed) + ", \"last_failure\": ";
    // last_failure is null when there was none, else an object with its time and the failure text.
    if (c.lastFailure == 0) {
        j += "null}";
    } else {
        j += "{\"time\": " + JsonTime(c.lastFailure) +
             ", \"text\": " + JsonString(look.snapshot.failureText) + "}}";
    }
    uint64_t count = 0;
    j += ", \"booking_seconds\": {\"buckets\": {";
    bool first = true;
    // Buckets sets `count` at the loop's start, before the line after the loop writes it. The JSON
    // count therefore equals the "+Inf" bucket.
    for (const auto& [bound, cumulative] : Buckets(c, &count)) {
        j += (first ? "\"" : ", \"") + bound + "\": " + Number(cumulative);
        first = false;
    }
    // The sum is in seconds with six decimals, from the total microseconds of all exchanges.
    j += "}, \"sum\": " + SecondsText(c.bookingMicros) + ", \"count\": " + Number(count) + "}";
    j += ", \"terminals\": {\"listed\": " + Number(c.terminalsListed) +
         ", \"capacity\": " + Number(c.terminalsCapacity) +
         ", \"registered\": " + Number(c.registrations) + "}";
    j += ", \"maintenance\": {\"runs\": " + Number(c.maintenanceRuns) +
         ", \"ended\": " + Number(c.maintenanceEnded) +
         ", \"last_start\": " + JsonTime(c.maintenanceStart) +
         ", \"last_end\": " + JsonTime(c.maintenanceEnd) +
         ", \"clocks\": " + Number(c.maintenanceClocks) +
         ", \"downloads\": " + Number(c.maintenanceDownloads) +
         ", \"failures\": " + Number(c.maintenanceFailures) + "}";
    j += ", \"lost_lines\": " + Number(c.lostLines);
    j += ", \"unlisted_lines_held_back\": " + Number(c.unlistedLinesHeldBack);
    j += "}\n";
    return j;
}

std::string CountersPrometheus(bool running, const CountersLook& look) {
    // up and counters_readable are written in every case, so a scraper sees a stopped gateway or
    // unreadable counters as 0 rather than as missing series.
    std::string p;
    auto family = [&p](const char* name, const char* type, const char* help) {
        p += std::string("# HELP varnek_") + name + " " + help + "\n";
        p += std::string("# TYPE varnek_") + name + " " + type + "\n";
    };
    auto sample = [&p](const std::string& name, const std::string& value) {
        p += "varnek_" + name + " " + value + "\n";
    };
    family("up", "gauge", "Whether the gateway runs (1) or not (0).");
    sample("up", running ? "1" : "0");
    family("counters_readable", "gauge",
           "Whether the running gateway's counters could be read (1) or not (0).");
    // A gateway that does not run reports 0 here, whatever the look holds.
    sample("counters_readable", running && look.readable ? "1" : "0");
    // With nothing to read, the text ends after these two families.
    if (!running || !look.readable)
        return p;
    const Snapshot& c = look.snapshot.values;
    family("start_time_seconds", "gauge", "Start of the gateway, seconds since 1970.");
    sample("start_time_seconds", Number(static_cast<uint64_t>(c.started)));
    family("connections_total", "counter", "Terminal connections served.");
    sample("connections_total", Number(c.connections));
    family("replies_total", "counter", "Replies sent to terminals, by kind.");
    sample("replies_total{kind=\"ack\"}", Number(c.repliesAck));
    sample("replies_total{kind=\"answer\"}", Number(c.repliesAnswer));
    sample("replies_total{kind=\"45\"}", Number(c.replies45));
    sample("replies_total{kind=\"88\"}", Number(c.replies88));
    sample("replies_total{kind=\"94\"}", Number(c.replies94));
    family("frames_total", "counter", "Frames read whole from terminals, by type.");
    sample("frames_total{type=\"logon\"}", Number(c.framesLogOn));
    sample("frames_total{type=\"booking_answer\"}", Number(c.framesBookingAnswer));
    sample("frames_total{type=\"booking\"}", Number(c.framesBooking));
    sample("frames_total{type=\"download\"}", Number(c.framesDownload));
    sample("frames_total{type=\"other\"}", Number(c.framesOther));
    family("read_failures_total", "counter", "Frames that could not be read whole.");
    sample("read_failures_total", Number(c.readFailures));
    family("bookings_total", "counter", "Exchanges with the booking program, by outcome.");
    sample("bookings_total{outcome=\"forwarded\"}", Number(c.bookingsForwarded));
    sample("bookings_total{outcome=\"failed\"}", Number(c.bookingsFailed));
    family("booking_last_failure_time_seconds", "gauge",
           "Time of the booking program's last failure, seconds since 1970 (0: none).");
    // A failure time of 0 means none so far, as the help text says.
    sample("booking_last_failure_time_seconds", Number(static_cast<uint64_t>(c.lastFailure)));
    family("booking_seconds", "histogram", "Time of the exchanges with the booking program.");
    uint64_t count = 0;
    // The buckets are cumulative with their bound in the le label, "+Inf" last. Then come sum and
    // count, the order a histogram family takes.
    for (const auto& [bound, cumulative] : Buckets(c, &count))
        sample("booking_seconds_bucket{le=\"" + bound + "\"}", Number(cumulative));
    sample("booking_seconds_sum", SecondsText(c.bookingMicros));
    sample("booking_seconds_count", Number(count));
    family("terminals_listed", "gauge", "Terminals in the terminal table.");
    sample("terminals_listed", Number(c.terminalsListed));
    family("terminals_capacity", "gauge", "Size of the terminal table.");
    sample("terminals_capacity", Number(c.terminalsCapacity));
    family("registrations_total", "counter", "Terminals registered by a log-on.");
    sample("registrations_total", Number(c.registrations));
    family("maintenance_runs_total", "counter", "Maintenance runs started.");
    sample("maintenance_runs_total", Number(c.maintenanceRuns));
    family("maintenance_runs_ended_total", "counter", "Maintenance runs that went through.");
    sample("maintenance_runs_ended_total", Number(c.maintenanceEnded));
    family("maintenance_last_start_time_seconds", "gauge", "Start of the last maintenance run.");
    sample("maintenance_last_start_time_seconds",
           Number(static_cast<uint64_t>(c.maintenanceStart)));
    family("maintenance_last_end_time_seconds", "gauge",
           "End of the last maintenance run (0 while it runs).");
    sample("maintenance_last_end_time_seconds", Number(static_cast<uint64_t>(c.maintenanceEnd)));
    family("maintenance_last_run", "gauge", "What the last maintenance run did, by kind.");
    sample("maintenance_last_run{kind=\"clocks\"}", Number(c.maintenanceClocks));
    sample("maintenance_last_run{kind=\"downloads\"}", Number(c.maintenanceDownloads));
    sample("maintenance_last_run{kind=\"failures\"}", Number(c.maintenanceFailures));
    family("lost_lines_total", "counter",
           "Journal lines that reached neither their file nor the log.");
    sample("lost_lines_total", Number(c.lostLines));
    family("unlisted_lines_held_back_total", "counter",
           "Of the lost journal lines, unlisted senders' lines held back by their floor.");
    sample("unlisted_lines_held_back_total", Number(c.unlistedLinesHeldBack));
    // The per-terminal and process series follow the gateway-wide ones in the same text.
    TerminalSeries(c, &p);
    // The process series are looked up by the pid the counters hold, so they describe the process
    // that published them.
    ProcessSeries(c.pid, &p);
    return p;
}

}  // namespace varnekctl
