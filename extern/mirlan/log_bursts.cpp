// The service log's bound on what one peer can write: a burst per interval, then a count.
#include "extern/mirlan/log_bursts.h"

#include <algorithm>

namespace mirlan::log {

namespace {

struct ThreadPeer {
    int socket = -1;
    std::string ip;
};

ThreadPeer& Peer() {
    thread_local ThreadPeer peer;
    return peer;
}

}  // namespace

void BeginPeer(int socket, const char* ip) {
    Peer().socket = socket;
    Peer().ip = ip != nullptr ? ip : "";
}

void EndPeer(int socket) {
    if (Peer().socket == socket) {
        Peer().socket = -1;
        Peer().ip.clear();
    }
}

const std::string& PeerOfThisThread() {
    return Peer().ip;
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

bool BurstLimit::Ended(const Slot& slot, long long now) {
    // A clock set back counts as an interval gone, so that a count is never held back by it.
    return now < slot.start || now - slot.start >= kBurstIntervalSeconds;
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
        if (slot.left > 0 && Ended(slot, now))
            out->push_back(Summary(slot.firstLeft, slot.peer, slot.left));
    }
    // A slot whose interval ended holds nothing worth keeping: the peer's next entry opens a
    // new interval.
    std::erase_if(slots_, [&](const Slot& s) { return Ended(s, now); });
}

bool BurstLimit::Admit(const Entry& entry, const std::string& peer, long long now,
                       std::vector<Entry>* out) {
    Due(now, out);
    if (peer.empty())
        return true;
    const std::string site = CallSite(entry);
    Slot* slot = Find(peer, site);
    if (slot == nullptr)
        slot = Make(peer, site, now, out);
    slot->lastUse = ++uses_;
    if (slot->written < kBurstEntries) {
        ++slot->written;
        return true;
    }
    if (slot->left++ == 0)
        slot->firstLeft = entry;
    return false;
}

void BurstLimit::GiveBack(const Entry& entry, const std::string& peer) {
    if (peer.empty())
        return;
    Slot* slot = Find(peer, CallSite(entry));
    if (slot != nullptr && slot->written > 0)
        --slot->written;
}

void BurstLimit::Flush(std::vector<Entry>* out) {
    for (const Slot& slot : slots_) {
        if (slot.left > 0)
            out->push_back(Summary(slot.firstLeft, slot.peer, slot.left));
    }
    slots_.clear();
}

bool BurstLimit::Pending() const {
    return std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.left > 0; });
}

}  // namespace mirlan::log
