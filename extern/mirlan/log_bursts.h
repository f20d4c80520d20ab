// The service log's bound on what peers can write, the same for every backend: per peer
// address and call site a burst of entries within an interval, and for all peers together a
// share per interval (one for the peers the caller knows, one for every other); beyond either,
// the entries are left out and counted, and one summary entry gives the count when the interval
// ends. Without it a peer that makes each of its entries new (a terminal's own file name in the
// text), or many peers taking turns, could shift every earlier entry out of the rotated
// generations. Pure C++ without a system call; the caller brings the clock and the lock.
//
// Thread contract: the filter has none of its own (the log calls it under its one lock). The
// peer of a thread (PeerOfThisThread) is each thread's own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "extern/mirlan/log_repeats.h"

namespace mirlan::log {

// A peer may have this many entries written per call site within one interval. Why these
// numbers: docs/mirlan.md, "One peer's share of the log".
inline constexpr int kBurstEntries = 10;
inline constexpr long long kBurstIntervalSeconds = 60;

// How many peers and call sites are followed at once; when all are in their interval, the one
// used longest ago gives way and its count is written at once.
inline constexpr size_t kBurstSlots = 64;

// All peers together may have this many entries written within one interval (of
// kBurstIntervalSeconds, from the first entry), the known peers (MarkPeerKnown) a share of the
// same size of their own, which no other peer can spend. Why these numbers: docs/mirlan.md,
// "All peers' share of the log".
inline constexpr int kPeersEntries = 30;
// Trace entries (this level and above) are bounded per peer only: the trace writes a line per
// message by design, for an operator who wants to see every one.
inline constexpr int kSharedBelowLevel = 1000;

// The connection a thread serves now: entries the thread writes until EndPeer are the peer's.
// Set by the accept call, ended by the close of that socket.
void BeginPeer(int socket, const char* ip);
void EndPeer(int socket);
// The calling thread's peer address, or "" when it serves none.
const std::string& PeerOfThisThread();
// The caller knows the calling thread's peer (a listed terminal): its entries draw on the known
// peers' share. Until EndPeer.
void MarkPeerKnown();
bool PeerOfThisThreadKnown();

// The call site of an entry: its module, function and level, and its text1 up to the first
// digit (where the data of the gateway's sentences begins: an address, a count, a name).
std::string CallSite(const Entry& entry);

class BurstLimit {
  public:
    // Whether `entry` of `peer` (`known` to the caller or not) may be written at `now`
    // (seconds of any clock); summaries of intervals that ended are appended to *out first. An
    // entry without a peer is always admitted and not counted. An admitted entry counts
    // against its burst and against its share of all peers'.
    bool Admit(const Entry& entry, const std::string& peer, bool known, long long now,
               std::vector<Entry>* out);

    // An admitted entry that did not become a line after all (a repeat the repeat filter
    // collapsed, a failed write): it no longer counts against its burst and share.
    void GiveBack(const Entry& entry, const std::string& peer, bool known);

    // The summaries of the intervals that ended by `now`.
    void Due(long long now, std::vector<Entry>* out);

    // Every pending summary, ended or not; then forgets every peer (at close).
    void Flush(std::vector<Entry>* out);

    // True while some count of left-out entries waits to be written.
    bool Pending() const;

    // The summary of `count` entries of `peer` left out, shaped after the first left out.
    static Entry Summary(const Entry& first, const std::string& peer, long long count);
    // The summary of `count` entries of all peers (`known` ones or the others) left out.
    static Entry SharedSummary(const Entry& first, bool known, long long count);

  private:
    struct Slot {
        std::string peer;
        std::string site;
        long long start = 0;  // `now` of the interval's first entry
        int written = 0;      // entries admitted in this interval
        long long left = 0;   // entries left out in this interval
        Entry firstLeft;      // the first of them, for the summary's fields
        unsigned long long lastUse = 0;
    };

    // One share of all peers': the entries it admitted in its interval, and those it left out.
    struct Share {
        bool open = false;
        long long start = 0;
        int written = 0;
        long long left = 0;
        Entry firstLeft;
    };

    static bool Ended(long long start, long long now);
    void DueShare(Share* share, bool known, long long now, std::vector<Entry>* out);
    Slot* Find(const std::string& peer, const std::string& site);
    Slot* Make(const std::string& peer, const std::string& site, long long now,
               std::vector<Entry>* out);

    std::vector<Slot> slots_;
    unsigned long long uses_ = 0;
    Share shares_[2];  // [known]
};

}  // namespace mirlan::log
