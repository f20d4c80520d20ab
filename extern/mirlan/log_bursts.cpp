// The service log's bound on what peers can write: a burst per interval for each, a share for
// all together, then a count.
#include "extern/mirlan/log_bursts.h"

#include <algorithm>

namespace mirlan::log {

namespace {

struct ThreadPeer {
    int socket = -1;
    std::string ip;
    bool known = false;
};

ThreadPeer& Peer() {
    thread_local ThreadPeer peer;
    return peer;
}

}  // namespace

void BeginPeer(int socket, const char* ip) {
    Peer().socket = socket;
    Peer().ip = ip != nullptr ? ip : "";
    Peer().known = false;
}

void EndPeer(int socket) {
    if (Peer().socket == socket) {
        Peer().socket = -1;
        Peer().ip.clear();
        Peer().known = false;
    }
}

const std::string& PeerOfThisThread() {
    return Peer().ip;
}

void MarkPeerKnown() {
    if (!Peer().ip.empty())
        Peer().known = true;
}

bool PeerOfThisThreadKnown() {
    return Peer().known;
}

std::string CallSite(const Entry& entry) {
    const size_t digit = entry.text1.find_first_of("0123456789");
    // The level is a number, the texts never hold a tab unescaped: the parts cannot run together.
    return entry.module + '\t' + entry.function + '\t' + std::to_string(entry.level) + '\t' +
           entry.text1.substr(0, digit);
}

Entry BurstLimit::Summary(const Entry& first, const std::string& peer, long long count) {
    Entry summary = first;
    summary.text2 = "left out " + std::to_string(count) + " entries of " + peer + " beyond " +
                    std::to_string(kBurstEntries) + " in " + std::to_string(kBurstIntervalSeconds) +
                    " s";
    return summary;
}

Entry BurstLimit::SharedSummary(const Entry& first, bool known, long long count) {
    Entry summary = first;
    summary.text2 = "left out " + std::to_string(count) + " entries of all " +
                    (known ? "known " : "") + "peers beyond " + std::to_string(kPeersEntries) +
                    " in " + std::to_string(kBurstIntervalSeconds) + " s";
    return summary;
}

bool BurstLimit::Ended(long long start, long long now) {
    // A clock set back counts as an interval gone, so that a count is never held back by it.
    return now < start || now - start >= kBurstIntervalSeconds;
}

void BurstLimit::DueShare(Share* share, bool known, long long now, std::vector<Entry>* out) {
    if (!share->open || !Ended(share->start, now))
        return;
    if (share->left > 0)
        out->push_back(SharedSummary(share->firstLeft, known, share->left));
    *share = Share{};
}

BurstLimit::Slot* BurstLimit::Find(const std::string& peer, const std::string& site) {
    auto found = std::find_if(slots_.begin(), slots_.end(),
                              [&](const Slot& s) { return s.peer == peer && s.site == site; });
    return found != slots_.end() ? &*found : nullptr;
}

BurstLimit::Slot* BurstLimit::Make(const std::string& peer, const std::string& site, long long now,
                                   std::vector<Entry>* out) {
    Slot* slot = nullptr;
    if (slots_.size() < kBurstSlots) {
        slot = &slots_.emplace_back();
    } else {
        // Due() ran first, so every slot is in its interval: the one used longest ago makes
        // room, and its count is written now rather than lost.
        slot = &*std::min_element(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) {
            return a.lastUse < b.lastUse;
        });
        if (slot->left > 0)
            out->push_back(Summary(slot->firstLeft, slot->peer, slot->left));
    }
    *slot = Slot{};
    slot->peer = peer;
    slot->site = site;
    slot->start = now;
    return slot;
}

void BurstLimit::Due(long long now, std::vector<Entry>* out) {
    for (Slot& slot : slots_) {
        if (slot.left > 0 && Ended(slot.start, now))
            out->push_back(Summary(slot.firstLeft, slot.peer, slot.left));
    }
    // A slot whose interval ended holds nothing worth keeping: the peer's next entry opens a
    // new interval.
    std::erase_if(slots_, [&](const Slot& s) { return Ended(s.start, now); });
    DueShare(&shares_[0], false, now, out);
    DueShare(&shares_[1], true, now, out);
}

bool BurstLimit::Admit(const Entry& entry, const std::string& peer, bool known, long long now,
                       std::vector<Entry>* out) {
    Due(now, out);
    if (peer.empty())
        return true;
    // The share first: once it is spent, no entry of any peer reaches the slots, so that no
    // number of addresses can make the slots give way and write their counts.
    Share* share = entry.level < kSharedBelowLevel ? &shares_[known ? 1 : 0] : nullptr;
    if (share != nullptr && !share->open) {
        share->open = true;
        share->start = now;
    }
    if (share != nullptr && share->written >= kPeersEntries) {
        if (share->left++ == 0)
            share->firstLeft = entry;
        return false;
    }
    const std::string site = CallSite(entry);
    Slot* slot = Find(peer, site);
    if (slot == nullptr)
        slot = Make(peer, site, now, out);
    slot->lastUse = ++uses_;
    if (slot->written < kBurstEntries) {
        ++slot->written;
        if (share != nullptr)
            ++share->written;
        return true;
    }
    if (slot->left++ == 0)
        slot->firstLeft = entry;
    return false;
}

void BurstLimit::GiveBack(const Entry& entry, const std::string& peer, bool known) {
    if (peer.empty())
        return;
    Slot* slot = Find(peer, CallSite(entry));
    if (slot != nullptr && slot->written > 0)
        --slot->written;
    Share& share = shares_[known ? 1 : 0];
    if (entry.level < kSharedBelowLevel && share.written > 0)
        --share.written;
}

void BurstLimit::Flush(std::vector<Entry>* out) {
    for (const Slot& slot : slots_) {
        if (slot.left > 0)
            out->push_back(Summary(slot.firstLeft, slot.peer, slot.left));
    }
    slots_.clear();
    for (bool known : {false, true}) {
        Share& share = shares_[known ? 1 : 0];
        if (share.left > 0)
            out->push_back(SharedSummary(share.firstLeft, known, share.left));
        share = Share{};
    }
}

bool BurstLimit::Pending() const {
    return shares_[0].left > 0 || shares_[1].left > 0 ||
           std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.left > 0; });
}

}  // namespace mirlan::log
