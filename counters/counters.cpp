#include "counters/counters.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "extern/kernel/kernel.h"

namespace {

// Until the view is there (and for good when it cannot be made), the counts live here.
GatewayCounters s_private{};
// The view, kept for the life of the process once made. Main thread only.
kernel::View* s_view = nullptr;

int64_t Now() {
    return static_cast<int64_t>(std::time(nullptr));
}

uint64_t Load(const uint64_t& word) {
    // Only loads: a read-only mapping serves them as well as a writable one.
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(word)).load(std::memory_order_relaxed);
}

void Store(uint64_t& word, uint64_t value) {
    std::atomic_ref<uint64_t>(word).store(value, std::memory_order_relaxed);
}

// The fields as an array of words: every field is one.
constexpr size_t kWords = sizeof(GatewayCounters) / sizeof(uint64_t);

}  // namespace

GatewayCounters* g_counters = &s_private;

int PublishCounters() {
    kernel::View* view = kernel::CreateSharedView(kCountersViewName, sizeof(GatewayCounters));
    if (view == nullptr)
        return errno != 0 ? errno : EIO;
    auto* shared = static_cast<GatewayCounters*>(kernel::ViewAddress(view));
    // Nothing reads the private block any more once the pointer moves: the main thread is
    // the only thread yet.
    std::memcpy(shared, &s_private, sizeof s_private);
    g_counters = shared;
    s_view = view;
    SetCounter(&GatewayCounters::pid, kernel::ProcessId());
    SetTime(&GatewayCounters::started, Now());
    SetCounter(&GatewayCounters::size, sizeof(GatewayCounters));
    SetCounter(&GatewayCounters::state, kCountersRunning);
    SetCounter(&GatewayCounters::layout, kCountersLayout);
    // The magic last: a reader that finds it finds the rest of the header too.
    std::atomic_ref<uint64_t>(shared->magic).store(kCountersMagic, std::memory_order_release);
    return 0;
}

void EndCounters() {
    SetCounter(&GatewayCounters::state, kCountersEnded);
}

void CountBookingExchange(uint64_t micros) {
    for (int i = 0; i < kBookingBuckets; ++i) {
        if (micros <= kBookingBucketMicros[i]) {
            std::atomic_ref<uint64_t>(Counters()->bookingBucket[i])
                .fetch_add(1, std::memory_order_relaxed);
            break;
        }
    }
    Count(&GatewayCounters::bookingMicros, micros);
    Count(&GatewayCounters::bookingCount);
}

void NoteBookingFailure(const char* text1, const char* text2) {
    char text[kFailureTextWords * sizeof(uint64_t)] = {};
    std::snprintf(text, sizeof text, "%s%s%s", text1, *text2 != '\0' ? ": " : "", text2);
    GatewayCounters* c = Counters();
    // The sequence is odd while the text is written; a reader that sees it odd, or changed
    // across its read, reads again.
    std::atomic_ref<uint64_t> sequence(c->failureSequence);
    uint64_t begin = sequence.load(std::memory_order_relaxed) + 1;
    sequence.store(begin, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t i = 0; i < kFailureTextWords; ++i) {
        uint64_t word = 0;
        std::memcpy(&word, text + i * sizeof word, sizeof word);
        Store(c->failureText[i], word);
    }
    SetTime(&GatewayCounters::lastFailure, Now());
    sequence.store(begin + 1, std::memory_order_release);
}

void BeginMaintenanceRun() {
    SetTime(&GatewayCounters::maintenanceStart, Now());
    SetTime(&GatewayCounters::maintenanceEnd, 0);
    SetCounter(&GatewayCounters::maintenanceClocks, 0);
    SetCounter(&GatewayCounters::maintenanceDownloads, 0);
    SetCounter(&GatewayCounters::maintenanceFailures, 0);
    Count(&GatewayCounters::maintenanceRuns);
}

void EndMaintenanceRun() {
    SetTime(&GatewayCounters::maintenanceEnd, Now());
    Count(&GatewayCounters::maintenanceEnded);
}

namespace {

// `text` (at most `bytes` characters, cut at a zero) as zero-padded words, each stored whole.
void StoreText(uint64_t* words, size_t count, const char* text) {
    char padded[2 * sizeof(uint64_t)] = {};
    const size_t bytes = std::min(count * sizeof(uint64_t), sizeof padded);
    std::memcpy(padded, text, strnlen(text, bytes));
    for (size_t i = 0; i < count && i < 2; ++i) {
        uint64_t word = 0;
        std::memcpy(&word, padded + i * sizeof word, sizeof word);
        Store(words[i], word);
    }
}

// The slot of a listed terminal, or nullptr for an index that is none (the caller's lookup
// failed): nothing then is counted for any terminal.
TerminalCounters* Slot(int slot) {
    if (slot < 0 || slot >= kTerminalSlots)
        return nullptr;
    return &Counters()->terminals[slot];
}

void StoreTime(int64_t& word, int64_t value) {
    std::atomic_ref<int64_t>(word).store(value, std::memory_order_relaxed);
}

void Raise(uint64_t& word) {
    std::atomic_ref<uint64_t>(word).fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void ListTerminalSlot(int slot, const char* ip, char flag) {
    TerminalCounters* t = Slot(slot);
    if (t == nullptr)
        return;
    StoreText(t->ip, 2, ip);
    Store(t->downloadFlag, static_cast<unsigned char>(flag));
    // The address first: a reader that sees the slot counted sees it whole.
    std::atomic_ref<uint64_t>(Counters()->terminalsListed)
        .store(static_cast<uint64_t>(slot) + 1, std::memory_order_release);
}

void ClearTerminalSlots() {
    std::atomic_ref<uint64_t>(Counters()->terminalsListed).store(0, std::memory_order_release);
    for (TerminalCounters& t : Counters()->terminals) {
        auto* words = reinterpret_cast<uint64_t*>(&t);
        for (size_t i = 0; i < sizeof t / sizeof(uint64_t); ++i)
            Store(words[i], 0);
    }
}

void NoteTerminalFlag(int slot, char flag) {
    if (TerminalCounters* t = Slot(slot))
        Store(t->downloadFlag, static_cast<unsigned char>(flag));
}

void NoteTerminalFrame(int slot, FrameKind kind, ReplyKind reply) {
    TerminalCounters* t = Slot(slot);
    if (t == nullptr || kind >= kFrameKinds)
        return;
    StoreTime(t->lastFrame, Now());
    Store(t->lastFrameKind, kind);
    Store(t->lastReply, reply);
    Raise(t->frames[kind]);
    if (reply != kReplyNone && reply <= kReplyKinds)
        Raise(t->replies[reply - 1]);
}

void NoteTerminalClock(int slot, bool succeeded, int64_t code) {
    TerminalCounters* t = Slot(slot);
    if (t == nullptr)
        return;
    StoreTime(t->lastClock, Now());
    Store(t->clockResult, succeeded ? kResultSucceeded : kResultFailed);
    StoreTime(t->clockCode, code);
}

void NoteTerminalDownload(int slot, const char* failedFile, int64_t code) {
    TerminalCounters* t = Slot(slot);
    if (t == nullptr)
        return;
    StoreTime(t->lastDownload, Now());
    Store(t->downloadResult, failedFile == nullptr ? kResultSucceeded : kResultFailed);
    StoreTime(t->downloadCode, code);
    StoreText(&t->downloadFailedFile, 1, failedFile == nullptr ? "" : failedFile);
}

std::string SlotText(const uint64_t* words, size_t count) {
    std::string text(count * sizeof(uint64_t), '\0');
    std::memcpy(text.data(), words, text.size());
    text.resize(strnlen(text.data(), text.size()));
    return text;
}

bool ReadCounters(const void* view, size_t size, CountersSnapshot* out, std::string* problem) {
    const auto* words = static_cast<const uint64_t*>(view);
    if (size < 3 * sizeof(uint64_t) || Load(words[0]) != kCountersMagic) {
        *problem = "the view holds no counters of this gateway";
        return false;
    }
    uint64_t layout = Load(words[1]);
    uint64_t written = Load(words[2]);
    if (layout != kCountersLayout || written != sizeof(GatewayCounters) ||
        size < sizeof(GatewayCounters)) {
        *problem = "the gateway publishes counters of layout " + std::to_string(layout) +
                   "; this varnekctl reads layout " + std::to_string(kCountersLayout) +
                   " (use the varnekctl of the gateway's version)";
        return false;
    }
    const auto* counters = static_cast<const GatewayCounters*>(view);
    // A few tries are plenty: the text changes at most once per booking.
    constexpr int kTextTries = 100;
    out->failureText.clear();
    for (int attempt = 0; attempt < kTextTries; ++attempt) {
        uint64_t before = Load(counters->failureSequence);
        std::atomic_thread_fence(std::memory_order_acquire);
        char text[kFailureTextWords * sizeof(uint64_t) + 1] = {};
        for (size_t i = 0; i < kFailureTextWords; ++i) {
            uint64_t word = Load(counters->failureText[i]);
            std::memcpy(text + i * sizeof word, &word, sizeof word);
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (before % 2 == 0 && Load(counters->failureSequence) == before) {
            out->failureText = text;
            break;
        }
    }
    // The slots in use first, with acquire order: every slot below the count is whole.
    const uint64_t listed = std::min<uint64_t>(
        std::atomic_ref<uint64_t>(const_cast<uint64_t&>(counters->terminalsListed))
            .load(std::memory_order_acquire),
        kTerminalSlots);
    uint64_t copy[kWords];
    for (size_t i = 0; i < kWords; ++i)
        copy[i] = Load(words[i]);
    std::memcpy(&out->values, copy, sizeof copy);
    out->values.terminalsListed = listed;
    for (uint64_t i = listed; i < kTerminalSlots; ++i)
        out->values.terminals[i] = TerminalCounters{};
    return true;
}
