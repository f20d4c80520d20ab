// The journals' weekly turnover by rename.
#include "journal/journal_rotation.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "extern/kernel/kernel.h"
#include "extern/mirlan/mirlan.h"

namespace journal {
namespace {

constexpr const char* kModule = "varnek";
constexpr const char* kFunction = "MldLog()";

// Where the stamp stands in a journal line: IP and device type, 15 columns each, then yymmdd.
constexpr size_t kDateColumn = 30;
constexpr size_t kDateWidth = 6;

struct Watched {
    std::string path;
    long long week = -1;      // the week the current file belongs to; -1: not yet known
    std::string lastAttempt;  // "yymmddHHMM" of a rename that failed
};

// Main thread only (the contract of MldLog): no lock.
std::vector<Watched> s_watched;

std::string Generation(const std::string& path, int generation) {
    return path + "." + std::to_string(generation);
}

// The week of the file's first line; -1 when there is none (no file, empty, not a journal line),
// and then nothing older is in the file to turn over.
long long WeekOfFirstLine(const char* path) {
    std::FILE* in = kernel::OpenFileStream(path, false);
    if (in == nullptr)
        return -1;
    char head[kDateColumn + kDateWidth + 1] = {};
    const size_t got = std::fread(head, 1, kDateColumn + kDateWidth, in);
    std::fclose(in);
    if (got != kDateColumn + kDateWidth)
        return -1;
    return WeekOfStamp(head + kDateColumn);
}

// Shifts the generations and renames the journal to "<journal>.1". The older generations are
// shifted as far as they can be (one that cannot be moved is overwritten or stays); only the
// journal's own rename decides. A journal that does not exist has nothing to turn over.
bool TurnOver(const char* path) {
    for (int g = kJournalGenerations - 1; g >= 1; --g)
        kernel::RenameFile(Generation(path, g).c_str(), Generation(path, g + 1).c_str());
    errno = 0;
    if (!kernel::RenameFile(path, Generation(path, 1).c_str())) {
        const int error = errno != 0 ? errno : EIO;
        if (error == ENOENT)
            return true;
        std::string text = std::string("Fehler: Mld-Datei (") + path +
                           ") konnte zum Wochenwechsel nicht umbenannt werden";
        CLogWrite(kModule, kFunction, 1, 0, error, text.c_str(), std::strerror(error));
        return false;
    }
    std::string text = std::string("Mld-Datei (") + path + ") zum Wochenwechsel umbenannt in " +
                       Generation(path, 1);
    CLogWrite(kModule, kFunction, 100, 0, 0, text.c_str(), "");
    return true;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

void RotateWeekly(const char* path) {
    if (path == nullptr || path[0] == '\0')
        return;
    for (const Watched& w : s_watched) {
        if (w.path == path)
            return;
    }
    s_watched.push_back(Watched{path, -1, {}});
}

void ForgetRotations() {
    s_watched.clear();
}

long long WeekNumber(int year, int month, int day) {
    // Days since 1970-01-01 of the proleptic Gregorian calendar, counted from March so that the
    // leap day is the last day of its year.
    const long long y = month <= 2 ? year - 1 : year;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yearOfEra = y - era * 400;
    const long long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    const long long days = era * 146097 + dayOfEra - 719468;
    // 1970-01-01 was a Thursday: three days after the Monday that starts week 0.
    const long long sinceMonday = days + 3;
    return sinceMonday >= 0 ? sinceMonday / 7 : (sinceMonday - 6) / 7;
}

long long WeekOfStamp(const char* date) {
    if (date == nullptr)
        return -1;
    for (size_t i = 0; i < kDateWidth; ++i) {
        if (!IsDigit(date[i]))
            return -1;
    }
    auto two = [&](size_t i) { return (date[i] - '0') * 10 + (date[i + 1] - '0'); };
    const int month = two(2);
    const int day = two(4);
    if (month < 1 || month > 12 || day < 1 || day > 31)
        return -1;
    return WeekNumber(2000 + two(0), month, day);
}

void RotateIfDue(const char* path, const char* date, const char* time) {
    Watched* watched = nullptr;
    for (Watched& w : s_watched) {
        if (std::strcmp(w.path.c_str(), path) == 0)
            watched = &w;
    }
    if (watched == nullptr)
        return;
    const long long week = WeekOfStamp(date);
    if (week < 0)
        return;
    if (watched->week < 0) {
        // The first line of this run: the file may have been begun in an earlier week, by a run
        // that ended before the week did.
        const long long begun = WeekOfFirstLine(path);
        watched->week = begun >= 0 ? begun : week;
    }
    if (week == watched->week)
        return;
    // A rename that failed is tried again a minute later, not at every line.
    const std::string minute = std::string(date, kDateWidth) + std::string(time).substr(0, 4);
    if (minute == watched->lastAttempt)
        return;
    if (TurnOver(path)) {
        watched->week = week;
        watched->lastAttempt.clear();
    } else {
        watched->lastAttempt = minute;
    }
}

}  // namespace journal
