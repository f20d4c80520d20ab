// The running gateway's counters: what it has done since its start, kept where each event
// happens and published in the shared view "VarnekCounters", which varnekctl reads.
//
// Every field is a 64-bit word, written and read only with relaxed atomic operations: a reader
// may see one counter already raised and another not yet (a torn read of two counters is
// harmless), but never half of one. The writers are few and fixed: the accept loop's thread
// for everything but the maintenance fields, the maintenance thread for those. Nobody waits on
// anybody; the cost on the path of a connection is a handful of uncontended increments.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// The view's name, beside the mutex and the three events.
inline constexpr char kCountersViewName[] = "VarnekCounters";

// The first word of the view; a view that does not start with it is not ours.
inline constexpr uint64_t kCountersMagic = 0x5352544E4B4E5256ull;  // "VRNKNTRS" on little endian
// Raised with every change of the fields below that a reader would misread: a reader of another
// layout says so instead of printing the wrong fields.
inline constexpr uint64_t kCountersLayout = 1;

// Upper bounds of the booking exchange's histogram, in microseconds; an exchange that takes
// longer lands in no bucket and counts only in the total. From a quarter of a millisecond (an
// answer on the same host) up to five seconds (BCHGTOUT's usual value).
inline constexpr int kBookingBuckets = 14;
inline constexpr uint64_t kBookingBucketMicros[kBookingBuckets] = {
    250,   500,    1000,   2500,   5000,    10000,   25000,
    50000, 100000, 250000, 500000, 1000000, 2500000, 5000000};

// Room for the text of the last booking-program failure, terminator included.
inline constexpr size_t kFailureTextWords = 16;

// The layout of the view. Times are seconds since 1970 (UTC), 0 for "not yet".
struct GatewayCounters {
    uint64_t magic;   // kCountersMagic
    uint64_t layout;  // kCountersLayout
    uint64_t size;    // sizeof(GatewayCounters) of the writer
    uint64_t state;   // kCountersRunning, then kCountersEnded
    uint64_t pid;
    int64_t started;

    uint64_t connections;
    uint64_t repliesAck, repliesAnswer, replies45, replies88, replies94;
    uint64_t framesLogOn, framesBookingAnswer, framesBooking, framesDownload, framesOther;
    uint64_t readFailures;

    uint64_t bookingsForwarded, bookingsFailed;
    // The last failure: time and text, written by the accept loop's thread between two raises
    // of failureSequence (odd while writing), so that a reader can tell a text it read whole.
    uint64_t failureSequence;
    int64_t lastFailure;
    uint64_t failureText[kFailureTextWords];

    uint64_t bookingBucket[kBookingBuckets];  // each bucket on its own (not cumulative)
    uint64_t bookingMicros;                   // sum of all exchanges
    uint64_t bookingCount;                    // all exchanges

    uint64_t terminalsListed, terminalsCapacity, registrations;

    uint64_t maintenanceRuns, maintenanceEnded;
    int64_t maintenanceStart, maintenanceEnd;  // of the last run; End 0 while it runs
    uint64_t maintenanceClocks, maintenanceDownloads, maintenanceFailures;  // of the last run

    uint64_t lostLines;  // journal lines that reached neither their file nor the log
};
static_assert(sizeof(GatewayCounters) % sizeof(uint64_t) == 0);
static_assert(offsetof(GatewayCounters, layout) == 8 && offsetof(GatewayCounters, size) == 16);

inline constexpr uint64_t kCountersRunning = 1;
inline constexpr uint64_t kCountersEnded = 2;

// -- the gateway's side ---------------------------------------------------------------------

// The counters the gateway writes: its own memory until PublishCounters, the view afterwards.
// Set before any thread but the main one runs, and never again.
extern GatewayCounters* g_counters;
inline GatewayCounters* Counters() {
    return g_counters;
}

// Creates the view and fills its header (magic, layout, size, state); the counts so far move
// into it. 0, or the error number when the view cannot be made: counting then goes on in the
// process's own memory, which nobody outside sees. Main thread, before any other.
int PublishCounters();

// Marks the view as left by a gateway that has ended. Main thread, after every other.
void EndCounters();

// One more of the event `field`.
inline void Count(uint64_t GatewayCounters::*field, uint64_t n = 1);
// Sets the value `field` (a level, a time): a whole word, never half of one.
inline void SetCounter(uint64_t GatewayCounters::*field, uint64_t value);
inline void SetTime(int64_t GatewayCounters::*field, int64_t value);

// One exchange with the booking program took `micros`: the histogram.
void CountBookingExchange(uint64_t micros);
// The booking program failed: the time (now) and `text1`/`text2` joined as the last failure.
// Accept loop's thread only.
void NoteBookingFailure(const char* text1, const char* text2);

// Maintenance runs: begun (start now, the run's counts back to 0) and ended whole.
// Maintenance thread only.
void BeginMaintenanceRun();
void EndMaintenanceRun();

// -- the reader's side ----------------------------------------------------------------------

// A copy of the counters, each field read whole, and the failure text.
struct CountersSnapshot {
    GatewayCounters values;
    std::string failureText;  // empty when none or when it could not be read whole
};

// Reads the view at `view` of `size` bytes. False, with a sentence in *problem, when it is not
// a view of the counters or is of another layout.
bool ReadCounters(const void* view, size_t size, CountersSnapshot* out, std::string* problem);

// ---------------------------------------------------------------------------------------------

inline void Count(uint64_t GatewayCounters::*field, uint64_t n) {
    std::atomic_ref<uint64_t>(Counters()->*field).fetch_add(n, std::memory_order_relaxed);
}

inline void SetCounter(uint64_t GatewayCounters::*field, uint64_t value) {
    std::atomic_ref<uint64_t>(Counters()->*field).store(value, std::memory_order_relaxed);
}

inline void SetTime(int64_t GatewayCounters::*field, int64_t value) {
    std::atomic_ref<int64_t>(Counters()->*field).store(value, std::memory_order_relaxed);
}
