// The service log's repeat filter: a flood of alike entries becomes its first line and a count.
#include "extern/mirlan/log_repeats.h"

#include <algorithm>

namespace mirlan::log {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Texts `a` and `b` are equal but for their counts: each run of digits and dots that has no
// digit on both sides of a dot, and no letter before or after it, is a count, and counts
// compare equal whatever their digits.
bool SameButCounts(const std::string& a, const std::string& b) {
    auto numberEnd = [](const std::string& s, size_t i) {
        while (i < s.size() && (IsDigit(s[i]) || s[i] == '.'))
            ++i;
        return i;
    };
    auto dotted = [](const std::string& s, size_t from, size_t to) {
        for (size_t i = from + 1; i + 1 < to; ++i) {
            if (s[i] == '.' && IsDigit(s[i - 1]) && IsDigit(s[i + 1]))
                return true;
        }
        return false;
    };
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            size_t ei = numberEnd(a, i);
            size_t ej = numberEnd(b, j);
            // The character before is the same in both texts (everything before matched).
            bool named = dotted(a, i, ei) || dotted(b, j, ej) || (i > 0 && IsLetter(a[i - 1])) ||
                         (ei < a.size() && IsLetter(a[ei])) || (ej < b.size() && IsLetter(b[ej]));
            if (named && a.compare(i, ei - i, b, j, ej - j) != 0)
                return false;
            if (!named) {
                // Only the digits are free: a trailing full stop must still be there.
                while (i < ei && IsDigit(a[i]))
                    ++i;
                while (j < ej && IsDigit(b[j]))
                    ++j;
                continue;
            }
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j])
            return false;
        ++i;
        ++j;
    }
    return i == a.size() && j == b.size();
}

}  // namespace

bool Alike(const Entry& a, const Entry& b) {
    return a.level == b.level && a.rc == b.rc && a.code == b.code && a.module == b.module &&
           a.function == b.function && a.text1 == b.text1 && SameButCounts(a.text2, b.text2);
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

void RepeatFilter::Unwritten(const Entry& entry) {
    auto found = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) {
        return s.pending == 0 && Alike(s.entry, entry);
    });
    if (found != slots_.end())
        slots_.erase(found);
}

void RepeatFilter::Offer(const Entry& entry, long long now, std::vector<Entry>* out) {
    Due(now, out);
    auto found = std::find_if(slots_.begin(), slots_.end(),
                              [&](const Slot& s) { return Alike(s.entry, entry); });
    if (found != slots_.end()) {
        found->lastUse = ++uses_;
        if (found->pending == 0 && Elapsed(found->lastLine, now)) {
            out->push_back(entry);
            found->entry = entry;  // the summaries that follow name the line written last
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
