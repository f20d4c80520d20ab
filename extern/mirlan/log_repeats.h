// The service log's repeat filter, the same for every backend: which entries of a flood are
// collapsed into a "repeated N times" summary. Pure C++ without a system call; the caller brings
// the clock and the lock.
//
// Thread contract: none of its own. The backend calls it under the log's one lock.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mirlan::log {

// A summary of collapsed repeats is written at most this often per kind of entry.
inline constexpr long long kRepeatWindowSeconds = 60;

// How many different entries are watched for repeats at once. A frame from one address gives
// up to three different error entries, so 32 follows about ten addresses that take turns.
inline constexpr size_t kRepeatSlots = 32;

// One entry as the caller handed it over; the stamp and the thread id are the backend's.
struct Entry {
    std::string module;
    std::string function;
    int level = 0;
    int rc = 0;
    int code = 0;
    std::string text1;
    std::string text2;

    bool operator==(const Entry&) const = default;
};

// Two entries are alike when they are equal in every field but the counts in their text2: the
// text of the error the library or the system gave (a cut frame's "read: 17 of 200 bytes
// received" and "read: 9 of 120 bytes received" are alike). A count is a number standing on
// its own: digits joined to a letter ("MSGIN2", "0x82") or by a dot to more digits
// ("192.000.002.007") are a name and must be equal. text1 is the gateway's own sentence and
// carries its data (an address, a file name, a journal line kept in the log): it must be equal.
bool Alike(const Entry& a, const Entry& b);

// Collapses repeats. An entry alike (above) to one seen before is a repeat: the
// first is written whole, the repeats are counted, and the count is written as a summary entry with
// the same fields but text2 "repeated N times" (followed by ": " and the original text2 when
// that was not empty). A summary falls due a minute after the last line written for that
// entry; it is written at the next call of Offer or Due from then on, when the entry's slot is
// needed for another entry, and at Flush. A repeat that comes a minute or more after its
// entry's last line, with nothing pending, is written again as a first entry. A summary carries
// the texts of the entry written whole, the counts of the repeats are not kept.
//
// `now` is in seconds of any clock the caller keeps to; a clock that went back counts as a
// minute gone, so a summary is never held back by a clock set back.
class RepeatFilter {
  public:
    // The entries to write for `entry`, in order, appended to *out: summaries that fell due,
    // then the entry itself unless it is a repeat.
    void Offer(const Entry& entry, long long now, std::vector<Entry>* out);

    // The summaries that fell due by `now` (for calls whose own entry is not written).
    void Due(long long now, std::vector<Entry>* out);

    // Every pending summary, whether due or not; then forgets every entry (at close).
    void Flush(std::vector<Entry>* out);

    // The backend could not write `entry` (a full disk): it is no first entry, so the next equal
    // one is written instead of being counted behind a line that is not in the file.
    void Unwritten(const Entry& entry);
    // True while some summary waits to be written.
    bool Pending() const;

  private:
    struct Slot {
        Entry entry;
        long long pending = 0;   // repeats not yet written in a summary
        long long lastLine = 0;  // `now` of the last line written for this entry
        unsigned long long lastUse = 0;
    };

    static bool Elapsed(long long since, long long now);
    static Entry Summary(const Slot& slot);

    std::vector<Slot> slots_;
    unsigned long long uses_ = 0;
};

}  // namespace mirlan::log
