// The terminal registry: the table of known terminals, its file, and the IP form in which
// terminals are listed.

#include "terminals/registry.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "counters/counters.h"
#include "extern/kernel/kernel.h"
#include "extern/mirlan/mirlan.h"

TerminalTable g_terminalTable{};

namespace {

constexpr const char* kModule = "varnek";

// Registry lines are journal lines: the IP in columns 0 to 14, the download flag in column 53.
constexpr size_t kIpColumns = 15;
constexpr size_t kFlagColumn = 53;
// A line is read at most 256 characters at a time, its line feed included.
constexpr size_t kChunkSize = 257;

// Flag of an entry whose line has no character in the flag column (a LogOn without data):
// its files are downloaded, which is what a freshly registered terminal gets too.
constexpr char kFlagWithoutColumn = '1';

std::string Format(const char* format, auto... args) {
    int size = std::snprintf(nullptr, 0, format, args...);
    std::string text(static_cast<size_t>(size > 0 ? size : 0), '\0');
    std::snprintf(text.data(), text.size() + 1, format, args...);
    return text;
}

// Appends an entry: its ip (at most 15 characters, cut at a zero) and flag first, then `count`
// raised with release order, so that a thread that loads `count` with acquire order sees the
// entry complete. Only the accept loop's thread (or start-up, before any thread) appends.
void AppendEntry(const char* ip, size_t ipLength, char flag) {
    const int n = g_terminalTable.count.load(std::memory_order_relaxed);
    TerminalEntry& entry = g_terminalTable.entries[n];
    std::memset(entry.ip, 0, sizeof entry.ip);
    std::memcpy(entry.ip, ip, strnlen(ip, std::min(ipLength, sizeof entry.ip - 1)));
    entry.downloadFlag = flag;
    g_terminalTable.count.store(n + 1, std::memory_order_release);
    ListTerminalSlot(n, entry.ip, flag);
}

// Every entry zero, `count` 0. Only before any thread uses the table.
void ClearTable() {
    std::memset(g_terminalTable.entries, 0, sizeof g_terminalTable.entries);
    g_terminalTable.count.store(0, std::memory_order_release);
    ClearTerminalSlots();
}

// Number of characters fgets stored in `chunk`, zero bytes of the file included: the buffer is
// pre-filled with non-zero bytes, so the last zero in it is the terminator fgets wrote.
size_t StoredLength(const char* chunk, size_t size) {
    size_t end = size;
    while (end > 0 && chunk[end - 1] != '\0')
        --end;
    return end > 0 ? end - 1 : 0;
}

// One piece of a dotted quad, at most its first 4 characters: white space, one sign, digits.
// A piece without digits is 0.
long ConvertPiece(const char* piece, size_t length) {
    size_t i = 0;
    while (i < length && (piece[i] == ' ' || (piece[i] >= '\t' && piece[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < length && (piece[i] == '+' || piece[i] == '-')) {
        negative = piece[i] == '-';
        ++i;
    }
    long value = 0;
    while (i < length && piece[i] >= '0' && piece[i] <= '9') {
        value = value * 10 + (piece[i] - '0');
        ++i;
    }
    return negative ? -value : value;
}

}  // namespace

char LoadDownloadFlag(const TerminalEntry& entry) {
    // The flag is only ever written whole, and nothing else is published through it: relaxed
    // order suffices. atomic_ref needs a non-const object; the load does not write.
    return std::atomic_ref<char>(const_cast<char&>(entry.downloadFlag))
        .load(std::memory_order_relaxed);
}

void StoreDownloadFlag(TerminalEntry& entry, char flag) {
    std::atomic_ref<char>(entry.downloadFlag).store(flag, std::memory_order_relaxed);
    NoteTerminalFlag(static_cast<int>(&entry - g_terminalTable.entries), flag);
}

void ResetTerminalTableForTesting() {
    ClearTable();
}

int LoadTerminalTable(const char* path) {
    // A missing file is the normal state before the first registration; it leaves the table
    // as it is and is not worth a log entry.
    std::FILE* file = kernel::OpenFileStream(path, false);
    if (file == nullptr && errno == EISDIR) {
        // A folder under the file's name is no missing file: nothing could ever be registered.
        CLogWrite(kModule, "VarnekInit()", 1, 0, EISDIR,
                  "Fehler: Terminalkonfiguration einlesen (fgets)!", std::strerror(EISDIR));
        return 0;
    }
    if (file == nullptr)
        return 1;

    ClearTable();

    char chunk[kChunkSize];
    bool continuesLine = false;  // the chunk is the rest of a line longer than 256 characters
    int ignoredLines = 0;
    while (true) {
        std::memset(chunk, 0x7f, sizeof chunk);
        if (std::fgets(chunk, sizeof chunk, file) == nullptr)
            break;
        const size_t length = StoredLength(chunk, sizeof chunk);
        const bool startsLine = !continuesLine;
        continuesLine = length > 0 && chunk[length - 1] != '\n' && length == kChunkSize - 1;
        // The rest of a long line is data of the line's message, not a line of the file: taken
        // as a line it would list whatever IP the sender put at that place of its data.
        if (!startsLine)
            continue;
        if (g_terminalTable.count.load(std::memory_order_relaxed) >= kTerminalCapacity) {
            ++ignoredLines;
            continue;
        }
        char flag = kFlagWithoutColumn;
        if (length > kFlagColumn) {
            const char c = chunk[kFlagColumn];
            if (c != '\n' && c != '\r' && c != '\0')
                flag = c;
        }
        AppendEntry(chunk, kIpColumns, flag);
    }
    const int readError = std::ferror(file) ? (errno != 0 ? errno : EIO) : 0;
    std::fclose(file);

    if (ignoredLines > 0) {
        // Nothing is written beyond the table; the operator learns which terminals are missing
        // from the file named here.
        CLogWrite(kModule, "VarnekInit()", 1, 0, 0,
                  Format("Fehler: Terminaltabelle voll! %d weitere Zeilen in %s ignoriert",
                         ignoredLines, path)
                      .c_str(),
                  "");
    }
    if (readError != 0) {
        CLogWrite(kModule, "VarnekInit()", 1, 0, readError,
                  "Fehler: Terminalkonfiguration einlesen (fgets)!", std::strerror(readError));
        return 0;
    }
    return 1;
}

void NormalizeIPString(char* ip) {
    unsigned values[4] = {};
    const char* piece = ip;
    for (unsigned& value : values) {
        const char* end = piece;
        while (*end != '\0' && *end != '.')
            ++end;
        // Each piece is converted from at most its first 4 characters (so "0255" is still 255);
        // the low 8 bits are kept, so -1 gives 255.
        const size_t length = std::min<size_t>(static_cast<size_t>(end - piece), 4);
        value = static_cast<unsigned>(ConvertPiece(piece, length)) & 0xFFu;
        // At the end of the text the remaining pieces are empty and give 0.
        piece = *end == '.' ? end + 1 : end;
    }
    char normalised[16];
    std::snprintf(normalised, sizeof normalised, "%.3u.%.3u.%.3u.%.3u", values[0], values[1],
                  values[2], values[3]);
    std::memcpy(ip, normalised, sizeof normalised);
}

int CheckClient(const MessageRecord* record, int* slot) {
    int found = -1;
    const int count = g_terminalTable.count.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        // Every entry's ip ends within its 16 characters, so the comparison stops there even
        // when the record's does not.
        if (std::strncmp(record->ip, g_terminalTable.entries[i].ip, sizeof record->ip) == 0) {
            found = i;
            break;
        }
    }
    if (slot != nullptr)
        *slot = found;
    return found >= 0 ? 1 : 0;
}

int RegisterTerminal(const char* path, MessageRecord* record) {
    if (g_terminalTable.count.load(std::memory_order_relaxed) >= kTerminalCapacity) {
        // Its line is not appended either: a restart loads 51 lines only, so the line would
        // never list the terminal, and the file would only grow with every log-on.
        CLogWrite(kModule, "RegisterTerminal()", 1, 0, 0,
                  Format("Fehler: Terminaltabelle voll! Terminal: %.*s nicht registriert",
                         static_cast<int>(strnlen(record->ip, sizeof record->ip)), record->ip)
                      .c_str(),
                  "");
        return 0;
    }
    // The flag travels in the terminal file as the second data character (column 53).
    record->data[1] = '1';
    // A failed write is logged by MldLog; the terminal is listed all the same until the
    // service stops.
    MldLog(path, record, SpaceRule::kAlways);
    AppendEntry(record->ip, sizeof record->ip, '1');
    Count(&GatewayCounters::registrations);
    return 1;
}
