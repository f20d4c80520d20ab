// The message journal: one fixed-column line per terminal message, appended whole.

#include "journal/journal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "counters/counters.h"
#include "extern/kernel/kernel.h"
#include "extern/mirlan/mirlan.h"
#include "journal/journal_rotation.h"

namespace {

constexpr const char* kModule = "varnek";
constexpr const char* kFunction = "MldLog()";

void StampRecord(MessageRecord* record) {
    std::tm now = kernel::LocalNow();
    // strftime leaves the buffer undefined when the text does not fit; an empty stamp then
    // keeps the line well-formed.
    if (std::strftime(record->date, sizeof record->date, "%y%m%d", &now) == 0) {
        record->date[0] = '\0';
    }
    if (std::strftime(record->time, sizeof record->time, "%H%M%S", &now) == 0) {
        record->time[0] = '\0';
    }
}

// text1 of a file-error entry: `format` holds one %s for the path.
std::string WithPath(const char* format, const char* path) {
    int size = std::snprintf(nullptr, 0, format, path);
    std::string text(static_cast<size_t>(size > 0 ? size : 0), '\0');
    std::snprintf(text.data(), text.size() + 1, format, path);
    return text;
}

// Lines that reached neither their file nor the service log (a full disk takes both): counted,
// and the count is logged as soon as a line is kept again, so that the gap in the journal is
// known. MldLog's only caller is the accept loop's thread.
unsigned long s_lostLines = 0;

void ReportLostLines() {
    char text[96];
    std::snprintf(text, sizeof text,
                  "Fehler: %lu Meldungszeilen verloren (weder Mld-Datei noch Log geschrieben)",
                  s_lostLines);
    if (CLogWrite(kModule, kFunction, 1, 0, 0, text, "") == 0)
        s_lostLines = 0;
}

void LogFileError(const char* format, const char* path, int error) {
    CLogWrite(kModule, kFunction, 1, 0, error, WithPath(format, path).c_str(),
              std::strerror(error));
}

// The free space the journals leave on their volume. A terminal that reconnects in a tight
// loop writes gigabytes of journal a day, and a full volume takes the service log, the package
// manager and the system's own journal down with it; so below the floor journal lines are not
// written but counted as lost, and the terminals are served as ever.
//
// The floor, unless VARNEK_KEEP_FREE gives it in bytes (0: none): 15 % of the volume's size,
// at most 4 GiB (journal::FloorFor), what the system's own journal keeps free by default, so
// that the two agree on what a full volume is. An unlisted sender's line keeps twice the floor.
constexpr unsigned long long kFloorPercent = 15;
constexpr unsigned long long kFloorCap = 4ULL << 30;
constexpr unsigned long long kUnlistedFloorFactor = 2;
// Looked at once a second at most while lines are written...
constexpr auto kLookInterval = std::chrono::seconds(1);
// ...or sooner, when the lines written since the last look may have used up the room above the
// floor. The room counted is what the look found less this margin, which stands for what the
// count does not see: the partly filled allocation block of each file and the service log's
// entries of one second. Each line is charged twice its length and an entry's overhead, as if
// traced into a log on the same volume.
constexpr unsigned long long kMargin = 64ULL << 10;
constexpr unsigned long long kEntryOverhead = 128;

unsigned long long ConfiguredFloorFor(unsigned long long totalBytes) {
    static const long long configured = [] {
        std::string text;
        if (!kernel::Environment("VARNEK_KEEP_FREE", &text) || text.empty())
            return -1LL;
        char* end = nullptr;
        errno = 0;
        unsigned long long value = std::strtoull(text.c_str(), &end, 10);
        if (errno != 0 || *end != '\0' || value > static_cast<unsigned long long>(LLONG_MAX))
            return -1LL;
        return static_cast<long long>(value);
    }();
    if (configured >= 0)
        return static_cast<unsigned long long>(configured);
    return journal::FloorFor(totalBytes);
}

// The room above `keep` and the margin on a volume with `freeBytes` free.
unsigned long long RoomAbove(unsigned long long freeBytes, unsigned long long keep) {
    return freeBytes > keep + kMargin ? freeBytes - keep - kMargin : 0;
}

// Main thread only, as MldLog.
class SpaceFloor {
  public:
    // True when a line of `size` bytes may go to `path` under `rule` (kKeepFloor or
    // kKeepUnlistedFloor).
    bool Allows(const char* path, size_t size, SpaceRule rule) {
        const unsigned long long cost = 2 * static_cast<unsigned long long>(size) + kEntryOverhead;
        bool known = std::find(paths_.begin(), paths_.end(), path) != paths_.end();
        if (!known)
            paths_.emplace_back(path);
        Level& level = rule == SpaceRule::kKeepUnlistedFloor ? unlisted_ : listed_;
        auto now = std::chrono::steady_clock::now();
        // Below the floor the look waits for its second: the lines meanwhile are lost anyway.
        if (!known || now - lastLook_ >= kLookInterval || (!level.below && level.room < cost))
            Look(now);
        const bool fits = level.room >= cost;
        if (fits == level.below)
            Crossed(&level, !fits);
        if (!fits)
            return false;
        // The listed terminals' room holds the unlisted senders' room and more: a line written
        // uses up both.
        listed_.room -= std::min(listed_.room, cost);
        unlisted_.room -= std::min(unlisted_.room, cost);
        return true;
    }

  private:
    // One floor's state: the room above it, and what the last look found on the volume with
    // the least room, for its entry.
    struct Level {
        unsigned long long room = 0;  // bytes that may still be charged before the next look
        bool below = false;
        unsigned long long seenFree = 0;
        unsigned long long seenFloor = 0;
        size_t seenPath = 0;
    };

    // Sets both levels' room from the free space of every journal's volume: the least room
    // above a floor.
    void Look(std::chrono::steady_clock::time_point now) {
        lastLook_ = now;
        listed_.room = unlisted_.room = ~0ULL;
        for (size_t i = 0; i < paths_.size(); ++i) {
            unsigned long long freeBytes = 0;
            unsigned long long totalBytes = 0;
            // A volume that cannot tell its space is no reason to stop: the write says more.
            if (!kernel::VolumeSpace(paths_[i].c_str(), &freeBytes, &totalBytes))
                continue;
            const unsigned long long keep = ConfiguredFloorFor(totalBytes);
            if (keep == 0)
                continue;
            Update(&listed_, freeBytes, keep, i);
            Update(&unlisted_, freeBytes, keep * kUnlistedFloorFactor, i);
        }
    }

    static void Update(Level* level, unsigned long long freeBytes, unsigned long long keep,
                       size_t path) {
        const unsigned long long here = RoomAbove(freeBytes, keep);
        if (here < level->room) {
            level->room = here;
            level->seenFree = freeBytes;
            level->seenFloor = keep;
            level->seenPath = path;
        }
    }

    // One entry when a floor is reached, one notice when lines fit again.
    void Crossed(Level* level, bool below) {
        level->below = below;
        const bool unlisted = level == &unlisted_;
        char text[200];
        if (below) {
            std::snprintf(text, sizeof text,
                          unlisted ? "Fehler: Freier Platz unter der Grenze fuer nicht "
                                     "angemeldete Terminals (%llu Bytes frei, Grenze %llu): "
                                     "deren Meldungszeilen werden nicht geschrieben"
                                   : "Fehler: Freier Platz unter der Grenze (%llu Bytes frei, "
                                     "Grenze %llu): Meldungszeilen werden nicht geschrieben",
                          level->seenFree, level->seenFloor);
            CLogWrite(kModule, kFunction, 1, 0, 0, text,
                      level->seenPath < paths_.size() ? paths_[level->seenPath].c_str() : "");
        } else {
            CLogWrite(kModule, kFunction, 100, 0, 0,
                      unlisted ? "Meldungszeilen nicht angemeldeter Terminals werden wieder "
                                 "geschrieben (freier Platz ueber der Grenze)"
                               : "Meldungszeilen werden wieder geschrieben (freier Platz ueber "
                                 "der Grenze)",
                      "");
        }
    }

    std::vector<std::string> paths_;  // every path MldLog was given, each looked at
    std::chrono::steady_clock::time_point lastLook_{};
    Level listed_;    // kKeepFloor
    Level unlisted_;  // kKeepUnlistedFloor
};

SpaceFloor s_floor;

}  // namespace

unsigned long long journal::FloorFor(unsigned long long volumeBytes) {
    return std::min(volumeBytes / 100 * kFloorPercent, kFloorCap);
}

int MldLog(const char* path, MessageRecord* record, SpaceRule rule) {
    bool failed = false;

    StampRecord(record);
    journal::RotateIfDue(path, record->date, record->time);  // a new week starts a new file
    const std::string line = FormatJournalLine(*record);

    // The line ends as this platform's programs end a text line (CR LF on Windows).
    const std::string_view lineEnd = kernel::TextLineEnd();
    if (rule != SpaceRule::kAlways && path != nullptr &&
        !s_floor.Allows(path, line.size() + lineEnd.size(), rule)) {
        // Neither the file nor the log: a copy in the log would fill the same volume.
        ++s_lostLines;
        Count(&GatewayCounters::lostLines);
        if (rule == SpaceRule::kKeepUnlistedFloor)
            Count(&GatewayCounters::unlistedLinesHeldBack);
        return 0;
    }

    // The file is opened for this one line only, so that nothing stays open between messages
    // and another program may move or read the journal at any time.
    kernel::FileHandle file = kernel::OpenAppendFile(path);
    if (file == kernel::kInvalidFile) {
        LogFileError("fopen() Fehler: Mld-Datei oeffnen: %s", path, errno);
        failed = true;
    }

    CLogWrite(kModule, kFunction, 1000, 0, 0, ("Meldung: " + line).c_str(), "");

    if (file != kernel::kInvalidFile) {
        // The line with its line break in one write on a descriptor opened for appending: a
        // crash or a second writer never leaves half a line in the file, and every line lands
        // at the file's end.
        const std::string whole = line + std::string(lineEnd);
        errno = 0;
        long taken = kernel::WriteFile(file, whole.data(), whole.size());
        bool written = taken == static_cast<long>(whole.size());
        if (!written) {
            LogFileError("Daten konnten nicht in Mld-Datei (%s) geschrieben werden", path,
                         taken >= 0 || errno == 0 ? ENOSPC : errno);
            failed = true;
        }
        errno = 0;
        if (!kernel::CloseFile(file)) {
            LogFileError("Mld-Datei (%s) konnte nicht geschlossen werden", path,
                         errno != 0 ? errno : EIO);
            failed = true;
        }
        if (!written && taken > 0) {
            // A disk that fills up in the middle of the line leaves a part of it: cut that
            // off again, so that the file keeps whole lines only and the next line, once
            // there is room, does not continue this one. The main thread is the journal's
            // only writer, so the part is the file's last `taken` bytes.
            kernel::CutFileEnd(path, static_cast<unsigned long long>(taken));
        }
    }

    // The line survives in the service log when its file failed.
    const bool kept =
        !failed || CLogWriteKept(kModule, kFunction, 1, 0, 0,
                                 ("Fehler beim loggen (Mld-Dat): " + line).c_str(), "") == 0;
    if (!kept) {
        ++s_lostLines;
        Count(&GatewayCounters::lostLines);
    } else if (s_lostLines > 0) {
        ReportLostLines();
    }
    return failed ? 0 : 1;
}
