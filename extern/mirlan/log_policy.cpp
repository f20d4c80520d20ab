// The service log's policy: collapse of repeated entries and the names of the generations.
#include "extern/mirlan/log_policy.h"

#include <algorithm>

namespace mirlan::log {
std::string GenerationName(const std::string& log, int generation) {
    return log + "." + std::to_string(generation);
}

std::vector<std::pair<std::string, std::string>> RotationRenames(const std::string& log) {
    std::vector<std::pair<std::string, std::string>> renames;
    for (int g = kGenerations - 1; g >= 1; --g)
        renames.emplace_back(GenerationName(log, g), GenerationName(log, g + 1));
    renames.emplace_back(log, GenerationName(log, 1));
    return renames;
}

bool RepeatFilter::Elapsed(long long since, long long now) {
    return now < since || now - since >= kRepeatWindowSeconds;
}

Entry RepeatFilter::Summary(const Slot& slot) {
    Entry summary = slot.entry;
    summary.text2 = "repeated " + std::to_string(slot.pending) + " times";
    if (!slot.entry.text2.empty())
        summary.text2 += ": " + slot.entry.text2;
    return summary;
}

void RepeatFilter::Due(long long now, std::vector<Entry>* out) {
    for (Slot& slot : slots_) {
        if (slot.pending > 0 && Elapsed(slot.lastLine, now)) {
            out->push_back(Summary(slot));
            slot.pending = 0;
            slot.lastLine = now;
        }
    }
}

void RepeatFilter::Offer(const Entry& entry, long long now, std::vector<Entry>* out) {
    Due(now, out);
    auto found = std::find_if(slots_.begin(), slots_.end(),
                              [&](const Slot& s) { return s.entry == entry; });
    if (found != slots_.end()) {
        found->lastUse = ++uses_;
        if (found->pending == 0 && Elapsed(found->lastLine, now)) {
            out->push_back(entry);
            found->lastLine = now;
        } else {
            ++found->pending;
        }
        return;
    }
    Slot* slot = nullptr;
    if (slots_.size() < kRepeatSlots) {
        slot = &slots_.emplace_back();
    } else {
        // The entry seen longest ago makes room; its count is not lost but written now.
        slot = &*std::min_element(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) {
            return a.lastUse < b.lastUse;
        });
        if (slot->pending > 0)
            out->push_back(Summary(*slot));
    }
    *slot = Slot{entry, 0, now, ++uses_};
    out->push_back(entry);
}

bool RepeatFilter::Pending() const {
    return std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.pending > 0; });
}

void RepeatFilter::Flush(std::vector<Entry>* out) {
    for (const Slot& slot : slots_) {
        if (slot.pending > 0)
            out->push_back(Summary(slot));
    }
    slots_.clear();
}

}  // namespace mirlan::log
