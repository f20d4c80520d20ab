// Micro-benchmarks of what the gateway does for every connection apart from its I/O, and of
// the one read of the parameter file at start-up. They tell whether any of these pure steps
// could matter next to a connection's system calls (tens of microseconds).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/keyini.h"
#include "config/settings.h"
#include "connections/forwarder.h"
#include "connections/frame.h"
#include "journal/journal.h"
#include "terminals/registry.h"

namespace {

MessageRecord SampleRecord(const char* data) {
    MessageRecord r{};
    std::snprintf(r.deviceType, sizeof r.deviceType, "BDE-Terminal");
    std::snprintf(r.ip, sizeof r.ip, "127.000.000.042");
    std::snprintf(r.date, sizeof r.date, "261212");
    std::snprintf(r.time, sizeof r.time, "141500");
    r.echo = 7;
    r.type = kBookingWithAnswer;
    r.length = static_cast<unsigned char>(std::strlen(data));
    std::snprintf(r.data, sizeof r.data, "%s", data);
    return r;
}

void BM_FormatJournalLine(benchmark::State& state) {
    std::string data(static_cast<size_t>(state.range(0)), 'A');
    MessageRecord r = SampleRecord(data.c_str());
    for (auto _ : state) {
        std::string line = FormatJournalLine(r);
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_FormatJournalLine)->Arg(2)->Arg(40)->Arg(253);

void BM_NormalizeIPString(benchmark::State& state) {
    const char* inputs[] = {"127.0.0.1", "10.1.20.255", "192.168.100.200", "1.2.3.4"};
    size_t i = 0;
    for (auto _ : state) {
        char ip[16];
        std::snprintf(ip, sizeof ip, "%s", inputs[i++ & 3]);
        NormalizeIPString(ip);
        benchmark::DoNotOptimize(ip);
    }
}
BENCHMARK(BM_NormalizeIPString);

void BM_BuildBookingRequest(benchmark::State& state) {
    // 'B' keeps the data; 'Z' (an 'N' at position 2) rewrites it with the "21 " prefix.
    const char* data = state.range(0) ? "01N4567890123456789012345678901234567890"
                                      : "0123456789012345678901234567890123456789";
    MessageRecord incoming = SampleRecord(data);
    for (auto _ : state) {
        TerminalFrame frame{};
        frame.echo = 7;
        frame.type = kBookingWithAnswer;
        frame.length = static_cast<unsigned char>(std::strlen(data));
        std::memcpy(frame.data, data, frame.length);
        BookingRecord request{};
        BuildBookingRequest(&frame, &incoming, &request);
        benchmark::DoNotOptimize(request);
    }
}
BENCHMARK(BM_BuildBookingRequest)->Arg(0)->Arg(1);

// The start-up read of the example parameter file into the service's table.
void BM_KeyIniProcessExample(benchmark::State& state) {
    std::string path = std::string(VARNEK_SOURCE_DIR) + "/examples/varnek.ini";
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
        std::fclose(f);
    } else {
        state.SkipWithError("examples/varnek.ini is missing");
        return;
    }
    ParamDescriptor* table = VarnekParamTable();
    for (auto _ : state) {
        int err = 0, errLine = 0;
        int r = KeyIniProcess(path.c_str(), KEYINI_READ, table, kVarnekParamCount, &err, &errLine);
        if (r != 1) {
            state.SkipWithError("KeyIniProcess failed on the example file");
            return;
        }
        benchmark::DoNotOptimize(table);
    }
}
BENCHMARK(BM_KeyIniProcessExample);

}  // namespace

BENCHMARK_MAIN();
