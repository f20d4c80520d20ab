// Arbitrary bytes as a parameter file. The reader must answer every file with a result and an
// error code that agree, report a line that exists in the file, and never touch storage it does
// not own (AddressSanitizer watches that): the content and text fields stay terminated, and a
// dynamic list holds exactly dynCount entries.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/keyini.h"
#include "config/settings.h"

namespace {

// Prints the reason to stderr and aborts, so libFuzzer keeps the input as a crash together with
// what was broken.
void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_keyini: %s\n", what);
        std::abort();
    }
}

const std::string& InputPath() {
    // Created once per process under TMPDIR, or /tmp when TMPDIR is unset or empty; every input
    // then rewrites this same file, so no file is made per run.
    static const std::string path = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/fuzz-keyini-XXXXXX";
        int fd = mkstemp(pattern.data());
        Require(fd >= 0, "cannot create the input file");
        close(fd);
        return pattern;
    }();
    return path;
}

// The codes that must name a line of the file in errLine; CheckOutcome holds them to the range 1
// to the counted lines.
bool IsParseError(int err) {
    switch (err) {
        case KEYINI_ERR_EOF:
        case KEYINI_ERR_WORDLEN:
        case KEYINI_ERR_NOKEYINI:
        case KEYINI_ERR_NOGROUP:
        case KEYINI_ERR_NOCLOSE:
        case KEYINI_ERR_NOEQUALS:
        case KEYINI_ERR_UNKNOWN:
        case KEYINI_ERR_NOTDYN:
        case KEYINI_ERR_NOMEM:
            return true;
        default:
            return false;
    }
}

// Stored in err and errLine before each call, so CheckOutcome can tell whether the reader wrote
// errLine at all.
constexpr int kUntouched = -424242;

// result, err and errLine of one call agree with each other and with the file.
void CheckOutcome(int result, int err, int errLine, int lines, int count) {
    Require(result == 0 || result == 1, "result is neither 0 nor 1");
    Require((result == 1) == (err == 0), "result and err disagree");
    if (result == 1) {
        Require(errLine == kUntouched, "errLine written on success");
    } else if (IsParseError(err)) {
        // A file "a\nb" counts 2 lines, so errLine may be 1 or 2 here and 3 fails.
        Require(errLine >= 1 && errLine <= lines, "line number outside the file");
    } else if (err == KEYINI_ERR_MISSING || err == KEYINI_ERR_INVALID) {
        // These two codes give the index of a table entry in errLine, from 0 to count - 1, not a
        // line of the file.
        Require(errLine >= 0 && errLine < count, "check index outside the table");
    } else {
        Require(err == KEYINI_ERR_OPEN || err == KEYINI_ERR_CLOSE, "unknown error code");
        Require(errLine == kUntouched, "errLine written for an open or close error");
    }
}

// Reads every byte the reader may have written, so that AddressSanitizer sees an overrun.
size_t Touch(const ParamDescriptor& d) {
    // strnlen stops at the array's end, so a result above kKeyIniWordMax means no terminator
    // within the word limit.
    size_t sum = strnlen(d.content, sizeof d.content);
    Require(sum <= static_cast<size_t>(kKeyIniWordMax), "content not terminated");
    if (d.type == TYPSTRING && d.valid) {
        Require(strnlen(d.value.text, sizeof d.value.text) <= kKeyIniWordMax,
                "text not terminated");
    }
    if (d.type == TYPDYN) {
        // Checked before the loop, which reads dynCount entries through list.
        Require((d.value.list == nullptr) == (d.dynCount == 0), "list and dynCount disagree");
        for (int i = 0; i < d.dynCount; ++i) {
            for (size_t k = 0; k < sizeof(DynEntry); ++k) {
                // Adding up every byte reads it, so AddressSanitizer reports a list shorter than
                // dynCount.
                sum += reinterpret_cast<const unsigned char*>(&d.value.list[i])[k];
            }
        }
    }
    return sum;
}

ParamDescriptor Entry(const char* group, const char* name, int32_t type, double min, double max,
                      const char* defaultText) {
    // optional and onError are 1 for every built entry; ReadEveryType sets B's optional back to 0.
    ParamDescriptor d{};
    d.groupToken = group;
    d.paramToken = name;
    d.type = type;
    d.min = min;
    d.max = max;
    d.defaultText = defaultText;
    d.optional = 1;
    d.onError = 1;
    return d;
}

void ReadServiceTable(const char* path, int lines) {
    ParamDescriptor table[kVarnekParamCount];
    // The reader writes into a local copy, so VarnekParamTable's table itself is left as it was
    // between inputs.
    std::memcpy(table, VarnekParamTable(), sizeof table);
    int err = kUntouched;
    int errLine = kUntouched;
    int result = KeyIniProcess(path, KEYINI_READ, table, kVarnekParamCount, &err, &errLine);
    CheckOutcome(result, err, errLine, lines, kVarnekParamCount);
    size_t sum = 0;
    for (const ParamDescriptor& d : table) {
        sum += Touch(d);
    }
    VarnekConfig config;
    // A byte CopySettings leaves unwritten stays 0x5A, not zero, so an unterminated string field
    // makes strnlen reach the array size below.
    std::memset(&config, 0x5A, sizeof config);
    int copied = CopySettings(table, &config);
    Require(copied == 0 || copied == 1, "CopySettings result");
    Require(strnlen(config.BCHGIP, sizeof config.BCHGIP) < sizeof config.BCHGIP, "BCHGIP");
    Require(strnlen(config.LOGDATEI, sizeof config.LOGDATEI) < sizeof config.LOGDATEI, "LOGDATEI");
    Require(config.TERMCHECK == 0 || config.TERMCHECK == 1, "TERMCHECK");
    (void)sum;
}

void ReadEveryType(const char* path, int lines) {
    // One entry per type, an unknown type -7, two lists of the same name in different groups, and
    // a VARNEK entry with range 1 to 3 and an empty default.
    ParamDescriptor table[] = {
        Entry("G", "S", TYPSTRING, 0, 100, "text"),
        Entry("G", "C", TYPCHAR, 0, 0, "c"),
        Entry("G", "B", TYPBOOL, 0, 0, "TRUE"),
        Entry("G", "I", TYPINT, 0, 2147483647, "1"),
        Entry("G", "L", TYPLONG, 5, 10, "-3"),
        Entry("G", "D", TYPDOUBLE, 0, 1e300, "2.5"),
        Entry("G", "U", -7, 0, 0, "u"),
        Entry("D", "list", TYPDYN, 0, 0, "none"),
        Entry("G", "list", TYPDYN, 0, 0, nullptr),
        Entry("VARNEK", "SRVPORT", TYPINT, 1, 3, ""),
    };
    table[2].optional = 0;  // a missing B fails the check with -40
    const int count = static_cast<int>(sizeof table / sizeof table[0]);
    int err = kUntouched;
    int errLine = kUntouched;
    int result = KeyIniProcess(path, KEYINI_READ | KEYINI_CHECK, table, count, &err, &errLine);
    CheckOutcome(result, err, errLine, lines, count);
    size_t sum = 0;
    for (const ParamDescriptor& d : table) {
        sum += Touch(d);
    }
    (void)sum;
    // The same file read again into the same table grows or replaces the lists in place.
    err = kUntouched;
    errLine = kUntouched;
    // The second read reuses the lists the first one left in the table, so growing or replacing
    // them is checked for overruns too.
    result = KeyIniProcess(path, KEYINI_READ, table, count, &err, &errLine);
    CheckOutcome(result, err, errLine, lines, count);
    err = kUntouched;
    // KEYINI_FREE takes no path; it must succeed without writing err, and afterwards every list is
    // null with a zero count.
    result = KeyIniProcess(nullptr, KEYINI_FREE, table, count, &err, &errLine);
    Require(result == 1 && err == kUntouched, "KEYINI_FREE");
    for (const ParamDescriptor& d : table) {
        Require(d.type != TYPDYN || (d.value.list == nullptr && d.dynCount == 0), "not released");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = InputPath();
    FILE* f = std::fopen(path.c_str(), "wb");
    Require(f != nullptr, "cannot write the input file");
    Require(std::fwrite(data, 1, size, f) == size, "short write");
    Require(std::fclose(f) == 0, "cannot close the input file");

    // Starts at 1 because a file without a newline is still one line; "a\nb\n" has two newlines
    // and counts 3, so an error reported after the last newline stays in range.
    int lines = 1;
    for (size_t i = 0; i < size; ++i) {
        lines += data[i] == '\n';
    }
    // Both readers get the same file; ReadEveryType's table is built anew for each input, so
    // nothing carries over from ReadServiceTable.
    ReadServiceTable(path.c_str(), lines);
    ReadEveryType(path.c_str(), lines);
    return 0;
}
