// varnekctl journal: the journals' fixed-column lines in columns an administrator can read, or
// as JSON or CSV for scripts; of files still being written too, and, with --follow, as they grow.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connections/frame.h"
#include "extern/kernel/kernel.h"
#include "journal/journal_line.h"
#include "tools/common/toolkit.h"
#include "tools/varnekctl/commands.h"

namespace varnekctl {
namespace {

constexpr const char* kJournalUsage =
    "Usage: varnekctl journal [OPTIONS] FILE...\n"
    "\n"
    "Decodes the journal lines of each FILE (MSGINDAT, MSGOUTDAT, or the terminal file) into\n"
    "columns: address, date and time, direction, echo, type, length, data. Several files are\n"
    "merged by time, each in its own order. The direction comes from the file's name: one with\n"
    "OUT in it is the outgoing journal, else one with IN the incoming; otherwise it shows '-'.\n"
    "A last line without its line feed is still being written and is held back.\n"
    "Data bytes outside printable ASCII, and the backslash, are shown as \\xNN.\n"
    "\n"
    "  --ip IP        only lines of this terminal (192.0.2.7 or 192.000.002.007)\n"
    "  --type TYPE    only lines of this type: a name (LogOn, BookingWithAnswer, Booking,\n"
    "                 DownloadRequest, ErrorReply, AckReply, DataReply) or a number (0x80, 128)\n"
    "  --since TIME   only lines at or after TIME: YYYY-MM-DD, or with HH:MM[:SS] after a blank\n"
    "                 or a T; a date alone is its first second\n"
    "  --until TIME   only lines at or before TIME; a date alone is its last second\n"
    "                 (--ip and --type may be given more than once: any of them matches)\n"
    "  --json         one JSON object per line\n"
    "  --csv          comma-separated values with a header line\n"
    "  --follow       go on reading as the files grow (every 0.2 s) until SIGINT or SIGTERM;\n"
    "                 a file that is rotated or cut is read again from its start\n"
    "\n"
    "Exit codes: 0 every line decoded, 1 some lines are no journal lines (each is named on\n"
    "standard error), 2 wrong command line, 3 a file could not be read.\n";

// How often --follow looks at the files: a journal line is written per terminal message, so a
// fifth of a second shows a line about as soon as a person looks for it, at no cost to speak of.
constexpr auto kFollowInterval = std::chrono::milliseconds(200);
constexpr size_t kReadSize = 65536;

enum class Format { kTable, kJson, kCsv };

struct Filters {
    std::vector<std::string> ips;  // normalised
    std::vector<unsigned> types;
    std::string since, until;  // "YYYYMMDDHHMMSS", empty: open
};

struct TypeName {
    unsigned char code;
    const char* name;
};

constexpr TypeName kTypeNames[] = {
    {kLogOn, "LogOn"},           {kBookingWithAnswer, "BookingWithAnswer"},
    {kBooking, "Booking"},       {kDownloadRequest, "DownloadRequest"},
    {kErrorReply, "ErrorReply"}, {kAckReply, "AckReply"},
    {kDataReply, "DataReply"},
};

std::string TypeCode(unsigned type) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", type);
    return text;
}

// The type by name; a type the gateway does not know by its number.
std::string TypeText(unsigned type) {
    for (const TypeName& t : kTypeNames) {
        if (t.code == type)
            return t.name;
    }
    return TypeCode(type);
}

bool SameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

bool ParseType(std::string_view text, unsigned* type) {
    for (const TypeName& t : kTypeNames) {
        if (SameLetters(text, t.name)) {
            *type = t.code;
            return true;
        }
    }
    long value = 0;
    if (!toolkit::ParseNumber(text, 0, 255, &value))
        return false;
    *type = static_cast<unsigned>(value);
    return true;
}

// Four numbers 0-255 of one to three digits, as the normalised text the journal holds.
bool ParseIp(std::string_view text, std::string* normalised) {
    unsigned values[4];
    size_t at = 0;
    for (int piece = 0; piece < 4; ++piece) {
        size_t digits = 0;
        unsigned value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 3) {
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || value > 255)
            return false;
        values[piece] = value;
        if (piece < 3) {
            if (at >= text.size() || text[at] != '.')
                return false;
            ++at;
        }
    }
    if (at != text.size())
        return false;
    char out[16];
    std::snprintf(out, sizeof out, "%.3u.%.3u.%.3u.%.3u", values[0], values[1], values[2],
                  values[3]);
    *normalised = out;
    return true;
}

// "YYYY-MM-DD[( |T)HH:MM[:SS]]" as "YYYYMMDDHHMMSS"; a missing time is the first second of
// the day, or its last when `endOfRange`.
bool ParseTime(std::string_view text, bool endOfRange, std::string* key) {
    auto digits = [&](size_t at, size_t n) {
        if (text.size() < at + n)
            return false;
        for (size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return false;
        }
        return true;
    };
    auto number = [&](size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    if (!digits(0, 4) || text.size() < 10 || text[4] != '-' || !digits(5, 2) || text[7] != '-' ||
        !digits(8, 2))
        return false;
    if (number(5) < 1 || number(5) > 12 || number(8) < 1 || number(8) > 31)
        return false;
    std::string out;
    out.append(text.substr(0, 4)).append(text.substr(5, 2)).append(text.substr(8, 2));
    if (text.size() == 10) {
        *key = out + (endOfRange ? "235959" : "000000");
        return true;
    }
    if ((text[10] != ' ' && text[10] != 'T') || !digits(11, 2) || text.size() < 16 ||
        text[13] != ':' || !digits(14, 2) || number(11) > 23 || number(14) > 59)
        return false;
    out.append(text.substr(11, 2)).append(text.substr(14, 2));
    if (text.size() == 16) {
        *key = out + (endOfRange ? "59" : "00");
        return true;
    }
    if (text.size() != 19 || text[16] != ':' || !digits(17, 2) || number(17) > 59)
        return false;
    *key = out.append(text.substr(17, 2));
    return true;
}

// "YYYYMMDDHHMMSS" of a decoded line, for ordering and the time filters.
std::string TimeKey(const JournalLine& line) {
    std::string date = DateText(line.date);  // "YYYY-MM-DD"
    return date.substr(0, 4) + date.substr(5, 2) + date.substr(8, 2) + line.time;
}

bool Contains(std::string_view text, std::string_view part) {
    if (part.size() > text.size())
        return false;
    for (size_t i = 0; i + part.size() <= text.size(); ++i) {
        if (SameLetters(text.substr(i, part.size()), part))
            return true;
    }
    return false;
}

// The direction of a file's lines, from its name.
const char* DirectionOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    const std::string_view name =
        std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    if (Contains(name, "OUT"))
        return "out";
    if (Contains(name, "IN"))
        return "in";
    return "-";
}

// One journal file, read in whole lines. A last line without its line feed stays in `buffer`
// until its line feed comes.
class Source {
  public:
    Source(std::string path, size_t index)
        : path_(std::move(path)),
          mapped_(kernel::MapPath(path_)),
          index_(index),
          direction_(DirectionOf(path_)) {}
    ~Source() { Close(); }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    const std::string& path() const { return path_; }
    size_t index() const { return index_; }
    const char* direction() const { return direction_; }
    int lineNumber() const { return lineNumber_; }
    size_t heldBack() const { return buffer_.size() - start_; }

    bool Open(std::string* error) {
        file_ = std::fopen(mapped_.c_str(), "rb");
        if (file_ == nullptr) {
            *error = std::strerror(errno);
            return false;
        }
        struct stat st {};
        if (fstat(fileno(file_), &st) == 0) {
            device_ = st.st_dev;
            inode_ = st.st_ino;
            if (S_ISDIR(st.st_mode)) {
                *error = std::strerror(EISDIR);
                Close();
                return false;
            }
        }
        return true;
    }

    // The next whole line without its line feed; false when none is complete yet.
    bool Next(std::string* line) {
        for (;;) {
            const size_t feed = buffer_.find('\n', start_);
            if (feed != std::string::npos) {
                line->assign(buffer_, start_, feed - start_);
                start_ = feed + 1;
                consumed_ += line->size() + 1;
                ++lineNumber_;
                return true;
            }
            if (!Fill())
                return false;
        }
    }

    // --follow: a file that was renamed away (rotation) or cut is read from its start again,
    // once the lines written to the old one before the rotation have been read.
    bool Replaced() {
        struct stat st {};
        if (file_ == nullptr || stat(mapped_.c_str(), &st) != 0)
            return false;
        return st.st_dev != device_ || st.st_ino != inode_ ||
               static_cast<unsigned long long>(st.st_size) < consumed_ + heldBack();
    }

    void Reopen() {
        Close();
        buffer_.clear();
        start_ = 0;
        consumed_ = 0;
        lineNumber_ = 0;
        std::string error;
        Open(&error);  // a file not there yet is looked for again at the next look
    }

    bool Closed() const { return file_ == nullptr; }
    // Why a read failed (a folder, an I/O error); empty while every read went well.
    const std::string& error() const { return error_; }

  private:
    bool Fill() {
        if (file_ == nullptr)
            return false;
        if (start_ > kReadSize) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        char chunk[kReadSize];
        // A stream that met the end once answers nothing more until told to look again.
        std::clearerr(file_);
        const size_t n = std::fread(chunk, 1, sizeof chunk, file_);
        buffer_.append(chunk, n);
        if (n == 0 && std::ferror(file_) && error_.empty())
            error_ = std::strerror(errno);
        return n > 0;
    }

    void Close() {
        if (file_ != nullptr)
            std::fclose(file_);
        file_ = nullptr;
    }

    std::string path_, mapped_;
    size_t index_;
    const char* direction_;
    std::FILE* file_ = nullptr;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::string buffer_;
    size_t start_ = 0;
    unsigned long long consumed_ = 0;
    int lineNumber_ = 0;
    std::string error_;
};

// Prints the lines that pass the filters, and names the lines that are no journal lines.
class Printer {
  public:
    Printer(Format format, Filters filters) : format_(format), filters_(std::move(filters)) {}

    bool undecoded() const { return undecoded_; }

    void Header() {
        if (format_ == Format::kTable) {
            std::printf("%-15s  %-10s %-8s  %-3s  %-4s  %-17s  %-3s  %s\n", "ADDRESS", "DATE",
                        "TIME", "DIR", "ECHO", "TYPE", "LEN", "DATA");
        } else if (format_ == Format::kCsv) {
            std::printf("ip,date,time,direction,echo,type,type_code,length,data\n");
        }
    }

    void Line(const Source& source, const std::string& text, const JournalLine* decoded,
              JournalLineError error) {
        if (decoded == nullptr) {
            undecoded_ = true;
            std::fflush(stdout);
            std::fprintf(stderr, "varnekctl: %s:%d: no journal line (%s): %s\n",
                         source.path().c_str(), source.lineNumber(), JournalLineErrorText(error),
                         Escaped(text).c_str());
            return;
        }
        if (!Passes(*decoded))
            return;
        const std::string date = DateText(decoded->date);
        const std::string time = TimeText(decoded->time);
        const std::string data = Escaped(decoded->data);
        switch (format_) {
            case Format::kTable: {
                char fixed[192];  // an address of 15 bytes takes 60 columns escaped
                std::snprintf(fixed, sizeof fixed, "%-15s  %-10s %-8s  %-3s  %.3u   %-17s  %.3u",
                              Escaped(decoded->ip).c_str(), date.c_str(), time.c_str(),
                              source.direction(), decoded->echo, TypeText(decoded->type).c_str(),
                              decoded->length);
                // No blanks at the end of a row without data.
                std::printf("%s%s%s\n", fixed, data.empty() ? "" : "  ", data.c_str());
                break;
            }
            case Format::kJson:
                std::printf(
                    "{\"file\": %s, \"line\": %d, \"ip\": %s, \"date\": %s, \"time\": %s, "
                    "\"direction\": %s, \"echo\": %u, \"type\": %s, \"type_code\": %u, "
                    "\"length\": %u, \"data\": %s}\n",
                    JsonPath(source.path()).c_str(), source.lineNumber(),
                    JsonString(decoded->ip).c_str(), JsonString(date).c_str(),
                    JsonString(time).c_str(), JsonString(source.direction()).c_str(), decoded->echo,
                    JsonString(TypeText(decoded->type)).c_str(), decoded->type, decoded->length,
                    JsonString(decoded->data).c_str());
                break;
            case Format::kCsv:
                std::printf("%s,%s,%s,%s,%u,%s,%s,%u,%s\n", CsvField(decoded->ip).c_str(),
                            date.c_str(), time.c_str(), source.direction(), decoded->echo,
                            CsvField(TypeText(decoded->type)).c_str(),
                            TypeCode(decoded->type).c_str(), decoded->length,
                            CsvField(decoded->data).c_str());
                break;
        }
    }

  private:
    bool Passes(const JournalLine& line) const {
        if (!filters_.ips.empty()) {
            bool any = false;
            for (const std::string& ip : filters_.ips)
                any = any || ip == line.ip;
            if (!any)
                return false;
        }
        if (!filters_.types.empty()) {
            bool any = false;
            for (unsigned type : filters_.types)
                any = any || type == line.type;
            if (!any)
                return false;
        }
        const std::string key = TimeKey(line);
        if (!filters_.since.empty() && key < filters_.since)
            return false;
        if (!filters_.until.empty() && key > filters_.until)
            return false;
        return true;
    }

    Format format_;
    Filters filters_;
    bool undecoded_ = false;
};

// The next line of one source, decoded, waiting for its turn in the merge.
struct Head {
    bool present = false;
    std::string text;
    JournalLine decoded;
    JournalLineError error = JournalLineError::kNone;
    std::string key;  // time key; an undecoded line keeps the one before it in its file
};

void Advance(Source& source, Head* head) {
    head->present = source.Next(&head->text);
    if (!head->present)
        return;
    head->error = DecodeJournalLine(head->text, &head->decoded);
    if (head->error == JournalLineError::kNone)
        head->key = TimeKey(head->decoded);
}

void Emit(Printer& printer, const Source& source, const Head& head) {
    printer.Line(source, head.text, head.error == JournalLineError::kNone ? &head.decoded : nullptr,
                 head.error);
}

// Every whole line the files hold now, merged by time: each file keeps its own order (a clock
// set back does not shuffle it). The journals stamp whole seconds, so lines of the same second
// take turns among the files, the file that gave a line least recently first (at the start the
// order of the command line): the gateway serves one connection at a time and writes its
// incoming line, then its reply, so within a second the two journals alternate.
void PrintMerged(std::vector<std::unique_ptr<Source>>& sources, Printer& printer) {
    std::vector<Head> heads(sources.size());
    std::vector<long long> lastTurn(sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
        Advance(*sources[i], &heads[i]);
        lastTurn[i] = static_cast<long long>(i) - static_cast<long long>(sources.size());
    }
    long long turn = 0;
    for (;;) {
        size_t best = heads.size();
        for (size_t i = 0; i < heads.size(); ++i) {
            if (!heads[i].present)
                continue;
            if (best == heads.size() || heads[i].key < heads[best].key ||
                (heads[i].key == heads[best].key && lastTurn[i] < lastTurn[best]))
                best = i;
        }
        if (best == heads.size())
            return;
        Emit(printer, *sources[best], heads[best]);
        lastTurn[best] = ++turn;
        Advance(*sources[best], &heads[best]);
    }
}

void Follow(std::vector<std::unique_ptr<Source>>& sources, Printer& printer) {
    toolkit::InstallStopHandlers();
    while (toolkit::SleepUnlessStopped(kFollowInterval)) {
        for (auto& source : sources) {
            Head head;
            for (Advance(*source, &head); head.present; Advance(*source, &head))
                Emit(printer, *source, head);
            if (source->Closed() || source->Replaced())
                source->Reopen();
        }
        std::fflush(stdout);
        if (std::ferror(stdout))
            return;  // the reader went away
    }
}

}  // namespace

int JournalCommand(int argc, char** argv) {
    Format format = Format::kTable;
    Filters filters;
    bool follow = false;
    std::vector<std::string> files;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg(argv[i]);
        // The value of an option that takes one; null (after the usage message) when it is missing.
        auto value = [&]() -> const char* {
            if (i + 1 < argc)
                return argv[++i];
            Usage("journal: " + std::string(arg) + " needs a value");
            return nullptr;
        };
        if (arg == "-h" || arg == "--help") {
            std::fputs(kJournalUsage, stdout);
            return kExitOk;
        } else if (arg == "--json" || arg == "--csv") {
            const Format wanted = arg == "--json" ? Format::kJson : Format::kCsv;
            if (format != Format::kTable && format != wanted)
                return Usage("journal: --json or --csv, not both");
            format = wanted;
        } else if (arg == "--follow") {
            follow = true;
        } else if (arg == "--ip") {
            const char* text = value();
            std::string ip;
            if (text == nullptr)
                return kExitUsage;
            if (!ParseIp(text, &ip))
                return Usage(std::string("journal: --ip needs an address like 192.0.2.7, not ") +
                             text);
            filters.ips.push_back(ip);
        } else if (arg == "--type") {
            const char* text = value();
            unsigned type = 0;
            if (text == nullptr)
                return kExitUsage;
            if (!ParseType(text, &type))
                return Usage(std::string("journal: unknown type ") + text);
            filters.types.push_back(type);
        } else if (arg == "--since" || arg == "--until") {
            const bool until = arg == "--until";
            const char* text = value();
            if (text == nullptr)
                return kExitUsage;
            if (!ParseTime(text, until, until ? &filters.until : &filters.since))
                return Usage("journal: " + std::string(arg) +
                             " needs YYYY-MM-DD or YYYY-MM-DD HH:MM[:SS], not " + text);
        } else if (arg.size() > 1 && arg[0] == '-') {
            return Usage("journal: unknown option " + std::string(arg));
        } else {
            files.emplace_back(arg);
        }
    }
    if (files.empty())
        return Usage("journal: name at least one journal file");

    std::vector<std::unique_ptr<Source>> sources;
    for (size_t i = 0; i < files.size(); ++i) {
        auto source = std::make_unique<Source>(files[i], i);
        std::string error;
        if (!source->Open(&error)) {
            std::fprintf(stderr, "varnekctl: %s: cannot be read: %s\n", files[i].c_str(),
                         error.c_str());
            return kExitUnreadable;
        }
        sources.push_back(std::move(source));
    }

    Printer printer(format, filters);
    printer.Header();
    PrintMerged(sources, printer);
    std::fflush(stdout);
    for (const auto& source : sources) {
        if (!source->error().empty()) {
            std::fprintf(stderr, "varnekctl: %s: cannot be read: %s\n", source->path().c_str(),
                         source->error().c_str());
            return kExitUnreadable;
        }
    }
    if (follow) {
        Follow(sources, printer);
    } else {
        for (const auto& source : sources) {
            if (source->heldBack() > 0) {
                std::fprintf(stderr,
                             "varnekctl: %s: the last line has no line feed yet (%zu bytes): "
                             "held back as still being written\n",
                             source->path().c_str(), source->heldBack());
            }
        }
    }
    return printer.undecoded() ? kExitFound : kExitOk;
}

}  // namespace varnekctl
