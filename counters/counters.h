// The running gateway's counters: what it has done since its start, kept where each event
// happens and published in the shared view "VarnekCounters", which varnekctl reads. Beside the
// totals, one slot per entry of the terminal table tells what each listed terminal did last.
//
// Every field is a 64-bit word, written and read only with relaxed atomic operations: a reader
// may see one counter already raised and another not yet (a torn read of two counters is
// harmless), but never half of one. The writers are few and fixed: the accept loop's thread
// for everything but the maintenance fields, the maintenance thread for those (and for a
// terminal's clock, download and download flag in its slot). Nobody waits on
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
inline constexpr uint64_t kCountersLayout = 3;

// Upper bounds of the booking exchange's histogram, in microseconds; an exchange that takes
// longer lands in no bucket and counts only in the total. From a quarter of a millisecond (an
// answer on the same host) up to five seconds (BCHGTOUT's usual value).
inline constexpr int kBookingBuckets = 14;
inline constexpr uint64_t kBookingBucketMicros[kBookingBuckets] = {
    250,   500,    1000,   2500,   5000,    10000,   25000,
    50000, 100000, 250000, 500000, 1000000, 2500000, 5000000};

// Room for the text of the last booking-program failure, terminator included.
inline constexpr size_t kFailureTextWords = 16;

// One slot per entry of the terminal table, in the table's order; as many as it holds.
inline constexpr int kTerminalSlots = 51;

// A frame's kind in a terminal's slot: the frame types the gateway knows, the others, and a
// frame that could not be read whole (whatever its type byte said).
enum FrameKind : uint64_t {
    kFrameLogOn,
    kFrameBookingAnswer,
    kFrameBooking,
    kFrameDownload,
    kFrameOther,
    kFrameCut,
};
inline constexpr int kFrameKinds = kFrameCut + 1;
// A reply's kind; kReplyNone for "none yet" (or none sent: the write failed).
enum ReplyKind : uint64_t { kReplyNone, kReplyAck, kReplyAnswer, kReply45, kReply88, kReply94 };
inline constexpr int kReplyKinds = 5;  // without kReplyNone
// The outcome of a clock setting or a download attempt.
enum MaintenanceResult : uint64_t { kResultNone, kResultSucceeded, kResultFailed };

// What one listed terminal did last. The address is written before terminalsListed counts the
// slot (release), and never changes afterwards. Frames and replies are the accept loop's; the
// clock, the download and the flag the maintenance thread's (the flag also the accept loop's
// when it registers the terminal, before the maintenance thread can see the entry).
struct TerminalCounters {
    uint64_t ip[2];          // the normalised address and its terminator, as the table holds it
    int64_t lastFrame;       // time of the last frame, 0: none since the start
    uint64_t lastFrameKind;  // FrameKind of the last frame
    uint64_t lastReply;      // ReplyKind of the reply to it
    uint64_t frames[kFrameKinds];   // by FrameKind
    uint64_t replies[kReplyKinds];  // by ReplyKind - 1
    int64_t lastClock;  // the last clock setting: time, MaintenanceResult, library's result
    uint64_t clockResult;
    int64_t clockCode;
    int64_t lastDownload;     // the last download attempt: time, result, library's result, and
    uint64_t downloadResult;  // the file that failed (up to 8 characters, zero-padded; 0
    int64_t downloadCode;     // when it succeeded)
    uint64_t downloadFailedFile;
    uint64_t downloadFlag;  // the table's flag character ('0': clock only; else files due)
};
static_assert(sizeof(TerminalCounters) == 24 * sizeof(uint64_t));
static_assert(offsetof(TerminalCounters, lastFrame) == 16);
static_assert(offsetof(TerminalCounters, frames) == 40);
static_assert(offsetof(TerminalCounters, replies) == 88);
static_assert(offsetof(TerminalCounters, lastClock) == 128);
static_assert(offsetof(TerminalCounters, downloadFlag) == 184);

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
    // Of those, unlisted senders' lines held back by their higher floor of free space.
    uint64_t unlistedLinesHeldBack;

    TerminalCounters terminals[kTerminalSlots];  // the first terminalsListed are in use
};
static_assert(sizeof(GatewayCounters) % sizeof(uint64_t) == 0);
static_assert(offsetof(GatewayCounters, layout) == 8 && offsetof(GatewayCounters, size) == 16);
static_assert(offsetof(GatewayCounters, terminalsListed) == 432);
static_assert(offsetof(GatewayCounters, terminals) == 528);
static_assert(sizeof(GatewayCounters) == 528 + kTerminalSlots * sizeof(TerminalCounters));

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

// The terminal table's entry `slot` now holds `ip` (up to 15 characters) with `flag`: the slot
// starts empty, and the slots in use become slot + 1. The appending thread only.
void ListTerminalSlot(int slot, const char* ip, char flag);
// The table holds no terminal any more (every slot empty). Before any thread but the main one.
void ClearTerminalSlots();
// Entry `slot`'s download flag is now `flag`. The thread that changed it in the table.
void NoteTerminalFlag(int slot, char flag);
// The listed terminal of `slot` sent a frame of `kind` now and got a reply of `reply`. The accept
// loop's thread; no system call (the time comes from the clock the C library reads in-process)
// and no lock.
void NoteTerminalFrame(int slot, FrameKind kind, ReplyKind reply);
// The maintenance thread set the clock of `slot`'s terminal now; `code` the library's result.
void NoteTerminalClock(int slot, bool succeeded, int64_t code);
// The maintenance thread tried the downloads to `slot`'s terminal now; `failedFile` names the
// file that failed (nullptr when both arrived), `code` the library's result.
void NoteTerminalDownload(int slot, const char* failedFile, int64_t code);

// -- the reader's side ----------------------------------------------------------------------

// A copy of the counters, each field read whole, and the failure text.
struct CountersSnapshot {
    GatewayCounters values;
    std::string failureText;  // empty when none or when it could not be read whole
};

// The address of a slot, and the name of a failed file, as text.
std::string SlotText(const uint64_t* words, size_t count);

// Reads the view at `view` of `size` bytes. False, with a sentence in *problem, when it is not
// a view of the counters or is of another layout. Slots at and beyond values.terminalsListed
// (as read before the slots) are left zero: a reader never shows half a listed terminal.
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
