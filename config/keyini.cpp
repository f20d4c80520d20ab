// The KEYINI reader.
//
// The file is read one character at a time through the kernel layer's unbuffered file access;
// a look-ahead notes position and line number and seeks back to them, so no copy of the file is
// ever held. Tokens, look-ahead and storing are separate small functions below; the state of
// one call lives in `g` and is set up afresh at the start of every call.
#include "config/keyini.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "extern/kernel/kernel.h"

namespace {

// Results of the token reader besides 0 (a token was read) and the file's error codes.
constexpr int kEndOfFile = 1;  // the file ended before a token began (inside a comment, too)
// A failed read or seek. The file may then hold more than we saw, so this is never taken for a
// normal end; the caller gets KEYINI_ERR_EOF for it.
constexpr int kIoError = -1000;

constexpr int kNoChar = -1;     // ReadChar: end of file
constexpr int kCharError = -2;  // ReadChar: the read failed

// A word's text is kept with its length: a zero byte is a word character, so the text is not
// a C string, and every comparison goes by length and bytes.
struct Text {
    char bytes[kKeyIniWordMax + 1];
    int length;
};

struct Mark {
    long long position;
    int line;
};

struct ReaderState {
    ParamDescriptor* table;
    int count;
    kernel::FileHandle file;
    long long position;  // characters consumed so far
    int line;
    Text token;
    int tokenLine;  // the line on which g.token begins
    Text group;
    Text param;
    int groupIndex;  // first descriptor of the current group
    bool dynamicMode;
    int64_t entryNumber;  // number of the next entry of the DYNAMIC block
};

ReaderState g;

// The line of each descriptor's stored value in the latest read (0: none), for a caller that
// names a setting's problem by its line. Kept apart from `g`, which every call resets.
std::vector<int> s_foundLines;

// ---------------------------------------------------------------------------------------------
// Characters

bool IsWhitespace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDelimiter(int c) {
    return c == '=' || c == '[' || c == ']';
}

int ReadChar() {
    unsigned char c = 0;
    long n = kernel::ReadFile(g.file, &c, 1);
    if (n == 0) {
        return kNoChar;
    }
    if (n != 1) {
        return kCharError;
    }
    ++g.position;
    if (c == '\n') {
        ++g.line;
    }
    return c;
}

// Gives back the delimiter that ended a word, so that it becomes the next token.
bool PutBack() {
    --g.position;
    return kernel::SeekFile(g.file, g.position);
}

Mark Note() {
    return Mark{g.position, g.line};
}

bool ReturnTo(const Mark& mark) {
    g.position = mark.position;
    g.line = mark.line;
    return kernel::SeekFile(g.file, mark.position);
}

// ---------------------------------------------------------------------------------------------
// Comments. Both are entered after their two opening characters; both answer 0 when closed,
// kEndOfFile when the file ends inside them, kIoError.

// Reads up to and including the first `opener` directly followed by `closer`: "*/" for a
// block comment (the "*" of its opening "/*" does not count, as the reading starts behind
// it), CR LF for a line comment (a lone LF is counted by ReadChar but ends nothing).
int SkipCommentUntil(char opener, char closer) {
    bool afterOpener = false;
    for (;;) {
        int c = ReadChar();
        if (c == kNoChar) {
            return kEndOfFile;
        }
        if (c == kCharError) {
            return kIoError;
        }
        if (afterOpener && c == closer) {
            return 0;
        }
        afterOpener = c == opener;
    }
}

int SkipBlockComment() {
    return SkipCommentUntil('*', '/');
}

int SkipLineComment() {
    return SkipCommentUntil('\r', '\n');
}

// ---------------------------------------------------------------------------------------------
// Tokens

// Skips whitespace and comments and reads the next token into g.token.
// 0: a token; kEndOfFile: the file ended between tokens or inside a comment;
// KEYINI_ERR_EOF: the file ended inside a word; KEYINI_ERR_WORDLEN; kIoError.
int ReadToken() {
    for (;;) {
        int c = ReadChar();
        if (c == kNoChar) {
            return kEndOfFile;
        }
        if (c == kCharError) {
            return kIoError;
        }
        if (IsWhitespace(c)) {
            continue;
        }
        g.token.bytes[0] = static_cast<char>(c);
        g.token.length = 1;
        g.tokenLine = g.line;  // before the line feed that may end the word is read
        if (IsDelimiter(c)) {
            g.token.bytes[1] = '\0';
            return 0;
        }
        // A word. It is complete only once the character after it has been read.
        int seen = 1;  // characters of the word so far; only the first 100 are kept
        bool comment = false;
        for (;;) {
            c = ReadChar();
            if (c == kNoChar) {
                return KEYINI_ERR_EOF;
            }
            if (c == kCharError) {
                return kIoError;
            }
            if (seen == 1 && g.token.bytes[0] == '/' && (c == '*' || c == '/')) {
                int r = c == '*' ? SkipBlockComment() : SkipLineComment();
                if (r != 0) {
                    return r;
                }
                comment = true;
                break;
            }
            if (seen > kKeyIniWordMax) {
                // The character after the 101st stays consumed: a skipped group goes on after it.
                return KEYINI_ERR_WORDLEN;
            }
            if (IsWhitespace(c)) {
                break;
            }
            if (IsDelimiter(c)) {
                if (!PutBack()) {
                    return kIoError;
                }
                break;
            }
            if (seen < kKeyIniWordMax) {
                g.token.bytes[seen] = static_cast<char>(c);
            }
            ++seen;
        }
        if (comment) {
            continue;  // a comment counts as whitespace
        }
        g.token.length = seen;
        g.token.bytes[seen] = '\0';
        return 0;
    }
}

// Reads a token where the end of the file is not allowed.
int ReadRequiredToken() {
    int r = ReadToken();
    return r == kEndOfFile ? KEYINI_ERR_EOF : r;
}

// Looks at the next token without consuming it: the position and line number are those from
// before, whatever was met. Returns what ReadToken answered.
int LookAhead() {
    Mark mark = Note();
    int r = ReadToken();
    if (!ReturnTo(mark)) {
        return kIoError;
    }
    return r;
}

bool TokenIs(const char* text) {
    size_t n = std::strlen(text);
    return static_cast<size_t>(g.token.length) == n && std::memcmp(g.token.bytes, text, n) == 0;
}

// Reads a required token that must be the delimiter or keyword `text`; `error` when it is not.
int ExpectToken(const char* text, int error) {
    int r = ReadRequiredToken();
    if (r != 0) {
        return r;
    }
    return TokenIs(text) ? 0 : error;
}

bool SameText(const char* name, const Text& text) {
    if (name == nullptr) {
        return false;
    }
    size_t n = std::strlen(name);
    return static_cast<size_t>(text.length) == n && std::memcmp(name, text.bytes, n) == 0;
}

bool HoldsZeroByte(const Text& text) {
    return std::memchr(text.bytes, '\0', static_cast<size_t>(text.length)) != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Table look-ups

int FindGroup() {
    for (int i = 0; i < g.count; ++i) {
        if (SameText(g.table[i].groupToken, g.group)) {
            return i;
        }
    }
    return KEYINI_ERR_FOREIGN;
}

int FindParam() {
    for (int i = 0; i < g.count; ++i) {
        if (SameText(g.table[i].groupToken, g.group) && SameText(g.table[i].paramToken, g.param)) {
            return i;
        }
    }
    return KEYINI_ERR_UNKNOWN;
}

// ---------------------------------------------------------------------------------------------
// Value checks and conversions

bool InBounds(const ParamDescriptor& d, double v) {
    return d.min <= v && v <= d.max;
}

// Digits only; a number beyond int32 fails rather than wrapping.
bool ConvertInt(const Text& text, int32_t* out) {
    int64_t v = 0;
    for (int i = 0; i < text.length; ++i) {
        char c = text.bytes[i];
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + (c - '0');
        if (v > INT32_MAX) {
            return false;
        }
    }
    *out = static_cast<int32_t>(v);
    return true;
}

// Digits and "." only; the longest leading part that forms a number counts ('1.2.3' is 1.2,
// "." is 0). from_chars, unlike strtod, does not depend on the C locale's decimal point.
bool ConvertDouble(const Text& text, double* out) {
    for (int i = 0; i < text.length; ++i) {
        char c = text.bytes[i];
        if ((c < '0' || c > '9') && c != '.') {
            return false;
        }
    }
    double v = 0.0;
    auto [end, ec] = std::from_chars(text.bytes, text.bytes + text.length, v);
    (void)end;
    if (ec != std::errc()) {
        v = 0.0;
    }
    *out = v;
    return true;
}

// Checks the value in g.token and converts it into the descriptor; a failed check leaves
// `valid` and `value` as they are.
void ConvertValue(ParamDescriptor& d) {
    const Text& t = g.token;
    // A zero byte cannot be handed on in a zero-terminated text, so such a value is never valid.
    if (HoldsZeroByte(t)) {
        return;
    }
    switch (d.type) {
        case TYPSTRING:
            if (InBounds(d, t.length)) {
                std::memcpy(d.value.text, t.bytes, static_cast<size_t>(t.length));
                d.value.text[t.length] = '\0';
                d.valid = 1;
            }
            break;
        case TYPCHAR:
            if (t.length == 1) {
                d.value.character = t.bytes[0];
                d.valid = 1;
            }
            break;
        case TYPBOOL:
            if (TokenIs("TRUE") || TokenIs("FALSE")) {
                d.value.number = TokenIs("TRUE") ? 1 : 0;
                d.valid = 1;
            }
            break;
        case TYPINT:
        case TYPLONG: {
            int32_t v = 0;
            if (ConvertInt(t, &v) && InBounds(d, v)) {
                d.value.number = v;
                d.valid = 1;
            }
            break;
        }
        case TYPDOUBLE: {
            double v = 0.0;
            if (ConvertDouble(t, &v) && InBounds(d, v)) {
                d.value.real = v;
                d.valid = 1;
            }
            break;
        }
        default:
            break;  // TYPDYN outside a DYNAMIC block and unknown codes: nothing to convert
    }
}

// ---------------------------------------------------------------------------------------------
// Storing

void StoreValue(int index) {
    ParamDescriptor& d = g.table[index];
    std::memcpy(d.content, g.token.bytes, static_cast<size_t>(g.token.length));
    d.content[g.token.length] = '\0';
    d.found = 1;
    if (static_cast<size_t>(index) < s_foundLines.size())
        s_foundLines[static_cast<size_t>(index)] = g.tokenLine;
    ConvertValue(d);
}

// Appends the entry just read (its name in g.param, its value in g.token) to the DYNAMIC list of
// the current group's first descriptor, g.entryNumber its number from 1. The first entry of a
// block drops the descriptor's default text. 0, KEYINI_ERR_NOTDYN when that descriptor is not
// TYPDYN (nothing stored), KEYINI_ERR_NOMEM.
int StoreDynEntry() {
    ParamDescriptor& d = g.table[g.groupIndex];
    if (d.type != TYPDYN) {
        return KEYINI_ERR_NOTDYN;
    }
    d.found = 1;
    d.valid = 1;
    DynEntry entry;
    std::memset(&entry, 0, sizeof entry);
    std::memcpy(entry.name, g.param.bytes, static_cast<size_t>(g.param.length));
    std::memcpy(entry.value, g.token.bytes, static_cast<size_t>(g.token.length));
    if (g.entryNumber == 1) {
        d.defaultText = nullptr;
    }
    // dynCount is an int32; a list that long could not be described, so it is refused like
    // storage that cannot be had.
    if (g.entryNumber > INT32_MAX) {
        return KEYINI_ERR_NOMEM;
    }
    // Grown by one entry at a time, as each entry is read. On failure the list read so far
    // stays in place, valid for dynCount entries.
    void* grown = std::realloc(d.value.list, static_cast<size_t>(g.entryNumber) * sizeof(DynEntry));
    if (grown == nullptr) {
        return KEYINI_ERR_NOMEM;
    }
    d.value.list = static_cast<DynEntry*>(grown);
    d.value.list[g.entryNumber - 1] = entry;
    d.dynCount = static_cast<int32_t>(g.entryNumber);
    ++g.entryNumber;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Parse

// Skips a foreign group up to the next "[" outside a comment, and stops in front of it (before
// the whitespace and comments that precede it). 0 there; kEndOfFile when the file ends first.
int SkipForeignGroup() {
    for (;;) {
        Mark mark = Note();
        int r = ReadToken();
        if (r == kEndOfFile || r == KEYINI_ERR_EOF) {
            return kEndOfFile;
        }
        if (r == kIoError) {
            return r;
        }
        if (r == 0 && TokenIs("[")) {
            return ReturnTo(mark) ? 0 : kIoError;
        }
        // Any other token, and an overlong word (dropped with the character after it), is
        // passed over.
    }
}

// Reads the body of a known group, after its "]": "DYNAMIC" first makes it a list of free
// name/value pairs; otherwise each "name = value" must name a parameter of the group and is
// stored in it. A body holds one entry at least (the file ending right after "]" or "DYNAMIC" is
// KEYINI_ERR_EOF) and ends at the file's end or in front of the next "[", which it leaves
// unread. 0, or the error of the entry that failed.
int ReadGroupBody() {
    g.dynamicMode = false;
    Mark mark = Note();
    int r = ReadToken();
    if (r == 0 && TokenIs("DYNAMIC")) {
        g.dynamicMode = true;
        g.entryNumber = 1;
    } else {
        // An error here is reported at once, with the line number of the group's "]".
        if (!ReturnTo(mark)) {
            return kIoError;
        }
        if (r == kEndOfFile) {
            return KEYINI_ERR_EOF;
        }
        if (r != 0) {
            return r;
        }
    }
    for (;;) {
        if ((r = ReadRequiredToken()) != 0) {
            return r;
        }
        g.param = g.token;
        int index = -1;
        if (!g.dynamicMode && (index = FindParam()) < 0) {
            return KEYINI_ERR_UNKNOWN;
        }
        if ((r = ExpectToken("=", KEYINI_ERR_NOEQUALS)) != 0) {
            return r;
        }
        if ((r = ReadRequiredToken()) != 0) {
            return r;
        }
        if (g.dynamicMode) {
            if ((r = StoreDynEntry()) != 0) {
                return r;
            }
        } else {
            StoreValue(index);
        }
        r = LookAhead();
        if (r == kEndOfFile || (r == 0 && TokenIs("["))) {
            return 0;
        }
        if (r == kIoError) {
            return r;
        }
        // Any other token, or an error that reading it for real will report, is the next entry.
    }
}

// The whole file: "KEYINI", then one or more groups "[name]" up to the file's end; a group the
// table does not know is skipped, a known one read by ReadGroupBody. 0 at a proper end, or the
// first error met (kIoError included), with g.line where it was met.
int ParseFile() {
    int r = ExpectToken("KEYINI", KEYINI_ERR_NOKEYINI);
    if (r != 0) {
        return r;
    }
    for (;;) {
        if ((r = ExpectToken("[", KEYINI_ERR_NOGROUP)) != 0) {
            return r;
        }
        if ((r = ReadRequiredToken()) != 0) {
            return r;
        }
        g.group = g.token;
        g.groupIndex = FindGroup();
        if (g.groupIndex == KEYINI_ERR_FOREIGN) {
            r = SkipForeignGroup();
            if (r == kEndOfFile) {
                return 0;
            }
            if (r != 0) {
                return r;
            }
            continue;
        }
        if ((r = ExpectToken("]", KEYINI_ERR_NOCLOSE)) != 0) {
            return r;
        }
        if ((r = ReadGroupBody()) != 0) {
            return r;
        }
        r = LookAhead();
        if (r == kEndOfFile) {
            return 0;
        }
        if (r == kIoError) {
            return r;
        }
    }
}

int Read(const char* path, int* err, int* errLine) {
    if (path == nullptr) {
        *err = KEYINI_ERR_NOPATH;
        return 0;
    }
    try {
        s_foundLines.assign(static_cast<size_t>(g.count), 0);
    } catch (...) {
        s_foundLines.clear();  // no memory for it: the lines are not known, the read goes on
    }
    g.file = kernel::OpenFileRead(path);
    if (g.file == kernel::kInvalidFile) {
        *err = KEYINI_ERR_OPEN;
        return 0;
    }
    int r = ParseFile();
    if (r != 0) {
        *err = r == kIoError ? KEYINI_ERR_EOF : r;
        *errLine = g.line;
        kernel::CloseFile(g.file);  // the parse error is the one to report
        g.file = kernel::kInvalidFile;
        return 0;
    }
    bool closed = kernel::CloseFile(g.file);
    g.file = kernel::kInvalidFile;
    if (!closed) {
        *err = KEYINI_ERR_CLOSE;
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Check, listing, release

// The C library's decimal conversion, without its undefined behaviour: leading whitespace and
// a sign are allowed, conversion stops at the first non-digit, a number beyond int32 is clamped.
int32_t DefaultInt(const char* text) {
    const char* p = text;
    while (IsWhitespace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
        ++p;
    }
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        if (v <= INT32_MAX) {
            v = v * 10 + (*p - '0');
        }
        ++p;
    }
    if (negative) {
        v = -v;
    }
    if (v > INT32_MAX) {
        return INT32_MAX;
    }
    if (v < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(v);
}

double DefaultDouble(const char* text) {
    const char* p = text;
    while (IsWhitespace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    if (*p == '+') {
        ++p;  // from_chars takes "-" but not "+"
    }
    double v = 0.0;
    auto [end, ec] = std::from_chars(p, p + std::strlen(p), v);
    (void)end;
    return ec == std::errc() ? v : 0.0;
}

void PutDefault(ParamDescriptor& d) {
    const char* text = d.defaultText != nullptr ? d.defaultText : "";
    switch (d.type) {
        case TYPSTRING: {
            size_t n = strnlen(text, kKeyIniWordMax);  // the field holds 100 at most
            std::memcpy(d.value.text, text, n);
            d.value.text[n] = '\0';
            break;
        }
        case TYPCHAR:
            d.value.character = text[0];
            break;
        case TYPBOOL:
            d.value.number = std::strcmp(text, "TRUE") == 0 ? 1 : 0;
            break;
        case TYPINT:
        case TYPLONG:
            d.value.number = DefaultInt(text);
            break;
        case TYPDOUBLE:
            d.value.real = DefaultDouble(text);
            break;
        default:
            break;
    }
}

int Check(int* err, int* errLine) {
    for (int i = 0; i < g.count; ++i) {
        ParamDescriptor& d = g.table[i];
        if (d.found == 0 && d.optional == 0) {
            *err = KEYINI_ERR_MISSING;
            *errLine = i;
            return 0;
        }
        if (d.valid == 0 && d.onError == 0) {
            *err = KEYINI_ERR_INVALID;
            *errLine = i;
            return 0;
        }
        if (d.onError != 0 && (d.valid == 0 || d.found == 0)) {
            PutDefault(d);
        }
    }
    return 1;
}

const char* TypeName(int32_t type) {
    switch (type) {
        case TYPSTRING:
            return "TYPSTRING";
        case TYPCHAR:
            return "TYPCHAR";
        case TYPBOOL:
            return "TYPBOOL";
        case TYPINT:
            return "TYPINT";
        case TYPLONG:
            return "TYPLONG";
        case TYPDOUBLE:
            return "TYPDOUBLE";
        case TYPDYN:
            return "TYPDYN";
        default:
            return "UNBEKANNT";
    }
}

const char* Printable(const char* text) {
    return text != nullptr ? text : "(null)";
}

void WaitForKey() {
    std::fflush(stdout);  // the operator must see the entry before we wait
    while (!kernel::ConsoleKeyWaiting()) {
        kernel::Sleep(500);
    }
    (void)kernel::ConsoleReadKey();
}

void List() {
    std::printf("Parameterliste fuer Programm-Initialisierungsdatei:\r\n");
    for (int i = 0; i < g.count; ++i) {
        const ParamDescriptor& d = g.table[i];
        std::printf("\r\n");
        std::printf("Nummer_________: %d\r\nGruppen-Token__: %s\r\n", i, Printable(d.groupToken));
        std::printf("Parameter-Token: %s\r\nToken-ID_______: %d\r\n", Printable(d.paramToken),
                    d.tokenId);
        std::printf("Optional_______: %d\r\nOnError________: %d\r\n", d.optional, d.onError);
        std::printf("Min____________: %f\r\nMax____________: %f\r\n", d.min, d.max);
        std::printf("Typ____________: %s\r\nDefault-Wert___: %s\r\n", TypeName(d.type),
                    Printable(d.defaultText));
        // content is always terminated by the reader; the bound guards a table filled elsewhere.
        std::printf("Inhalt_________: %.*s\r\nKommentar______: %s\r\n", kKeyIniWordMax, d.content,
                    Printable(d.comment));
        std::printf("\r\nBitte eine Taste druecken !\r\n");
        WaitForKey();
    }
    std::fflush(stdout);
}

void Free() {
    for (int i = 0; i < g.count; ++i) {
        ParamDescriptor& d = g.table[i];
        if (d.type == TYPDYN) {
            std::free(d.value.list);
            // Null and zero, so that a later read starts a new list instead of growing freed
            // storage.
            d.value.list = nullptr;
            d.dynCount = 0;
        }
    }
}

}  // namespace

int KeyIniProcess(const char* path, unsigned flags, ParamDescriptor* table, int count, int* err,
                  int* errLine) {
    // Out-arguments the caller leaves out are written to scratch, so that no path needs a test.
    int errScratch = 0;
    int lineScratch = 0;
    if (err == nullptr) {
        err = &errScratch;
    }
    if (errLine == nullptr) {
        errLine = &lineScratch;
    }

    g = ReaderState{};
    g.table = table;
    g.count = table != nullptr && count > 0 ? count : 0;
    g.file = kernel::kInvalidFile;
    g.line = 1;

    const unsigned operations = KEYINI_READ | KEYINI_CHECK | KEYINI_LIST | KEYINI_FREE;
    if ((flags & operations) == 0) {
        *err = KEYINI_ERR_NOFLAGS;
        return 0;
    }
    if ((flags & KEYINI_READ) != 0 && Read(path, err, errLine) == 0) {
        return 0;
    }
    if ((flags & KEYINI_CHECK) != 0 && Check(err, errLine) == 0) {
        return 0;
    }
    if ((flags & KEYINI_LIST) != 0) {
        List();
    }
    if ((flags & KEYINI_FREE) != 0) {
        Free();
    }
    if ((flags & (KEYINI_READ | KEYINI_CHECK)) != 0) {
        *err = 0;
    }
    return 1;
}

KeyIniStop KeyIniStoppedAt() {
    auto view = [](const Text& t) {
        return std::string_view(t.bytes, static_cast<size_t>(t.length));
    };
    return KeyIniStop{view(g.group), view(g.param), view(g.token)};
}

int KeyIniFoundOnLine(int index) {
    if (index < 0 || static_cast<size_t>(index) >= s_foundLines.size())
        return 0;
    return s_foundLines[static_cast<size_t>(index)];
}
