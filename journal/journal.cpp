// The message journal: one fixed-column line per terminal message, appended whole.

#include "journal/journal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "extern/kernel/kernel.h"
#include "extern/mirlan/mirlan.h"
#include "journal/counters.h"
#include "journal/journal_rotation.h"

namespace {

constexpr const char* kModule = "varnek";
constexpr const char* kFunction = "MldLog()";

// Length of a text field that bad input may have left without its terminator: never looks
// past the field's own bytes.
int FieldLength(const char* field, size_t width) {
    return static_cast<int>(strnlen(field, width));
}

// One journal line per message: a line break inside the terminal's data would split the
// record in two, and in the terminal file the second half would be read back as a line of its
// own, whose first 15 characters the sender chose. The other control bytes (escape sequences,
// backspace, bell) would reach an operator's screen through cat or tail. So every byte below
// 0x20, and 0x7F, is written as '?'; bytes from 0x80 up stay (umlauts of booking texts).
void MaskControlBytes(char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            text[i] = '?';
    }
}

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

}  // namespace

std::string FormatJournalLine(const MessageRecord& record) {
    // The fixed columns: at most 16 + 16 + 7 + 7 characters of the text fields (when none is
    // terminated) and 3 + 4 + 3 for the numbers.
    char fixed[64];
    int written =
        std::snprintf(fixed, sizeof fixed, "%-15.*s%-15.*s%.*s%.*s%.3u%#x%.3u",
                      FieldLength(record.ip, sizeof record.ip), record.ip,
                      FieldLength(record.deviceType, sizeof record.deviceType), record.deviceType,
                      FieldLength(record.date, sizeof record.date), record.date,
                      FieldLength(record.time, sizeof record.time), record.time,
                      static_cast<unsigned>(record.echo), static_cast<unsigned>(record.type),
                      static_cast<unsigned>(record.length));
    if (written < 0)
        written = 0;
    std::string line(fixed, std::min(static_cast<size_t>(written), sizeof fixed - 1));
    const size_t dataStart = line.size();
    line.append(record.data, static_cast<size_t>(FieldLength(record.data, sizeof record.data)));
    MaskControlBytes(line.data() + dataStart, line.size() - dataStart);
    return line;
}

int MldLog(const char* path, MessageRecord* record) {
    bool failed = false;

    StampRecord(record);
    journal::RotateIfDue(path, record->date, record->time);  // a new week starts a new file

    // The file is opened for this one line only, so that nothing stays open between messages
    // and another program may move or read the journal at any time.
    const std::string mapped = kernel::MapPath(path);
    std::FILE* file = kernel::OpenAppendStream(path);
    if (file == nullptr) {
        LogFileError("fopen() Fehler: Mld-Datei oeffnen: %s", path, errno);
        failed = true;
    }

    const std::string line = FormatJournalLine(*record);
    CLogWrite(kModule, kFunction, 1000, 0, 0, ("Meldung: " + line).c_str(), "");

    if (file != nullptr) {
        // Unbuffered, and the line with its line break handed over in one piece: the stream
        // then issues a single append for it, so a crash or a second writer never leaves
        // half a line in the file (the file is opened for appending, so every write lands at
        // its end).
        std::setvbuf(file, nullptr, _IONBF, 0);
        const std::string whole = line + '\n';
        errno = 0;
        size_t taken = std::fwrite(whole.data(), 1, whole.size(), file);
        bool written = taken == whole.size();
        if (!written) {
            LogFileError("Daten konnten nicht in Mld-Datei (%s) geschrieben werden", path,
                         errno != 0 ? errno : EIO);
            failed = true;
        }
        errno = 0;
        if (std::fclose(file) != 0) {
            LogFileError("Mld-Datei (%s) konnte nicht geschlossen werden", path,
                         errno != 0 ? errno : EIO);
            failed = true;
        }
        if (!written && taken > 0) {
            // A disk that fills up in the middle of the line leaves a part of it: cut that
            // off again, so that the file keeps whole lines only and the next line, once
            // there is room, does not continue this one. The main thread is the journal's
            // only writer, so the part is the file's last `taken` bytes.
            std::error_code ec;
            auto size = std::filesystem::file_size(mapped, ec);
            if (!ec && size >= taken)
                std::filesystem::resize_file(mapped, size - taken, ec);
        }
    }

    // The line survives in the service log when its file failed.
    const bool kept =
        !failed || CLogWrite(kModule, kFunction, 1, 0, 0,
                             ("Fehler beim loggen (Mld-Dat): " + line).c_str(), "") == 0;
    if (!kept) {
        ++s_lostLines;
        Count(&GatewayCounters::lostLines);
    } else if (s_lostLines > 0) {
        ReportLostLines();
    }
    return failed ? 0 : 1;
}
