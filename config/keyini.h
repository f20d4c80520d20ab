// KEYINI parameter files: the generic reader that fills a caller's table of parameters.
//
// KeyIniProcess does up to four operations in one call, chosen by bits of `flags` and always
// done in this order: read the file into the table, check mandatory parameters and put
// defaults in place, list the table on the console, release the dynamic lists.
//
// Not reentrant: calls are made one at a time, never from two threads at once.
// The caller owns the table and every text its descriptors point to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Type codes of a descriptor. No type has the code -7.
inline constexpr int32_t TYPSTRING = -1;
inline constexpr int32_t TYPCHAR = -2;
inline constexpr int32_t TYPBOOL = -3;
inline constexpr int32_t TYPINT = -4;
inline constexpr int32_t TYPLONG = -5;
inline constexpr int32_t TYPDOUBLE = -6;
inline constexpr int32_t TYPDYN = -8;

// Operation bits of `flags`; other bits are ignored.
inline constexpr unsigned KEYINI_READ = 1;
inline constexpr unsigned KEYINI_CHECK = 2;
inline constexpr unsigned KEYINI_LIST = 4;
inline constexpr unsigned KEYINI_FREE = 8;

// Longest word, group name and parameter name of a file.
inline constexpr int kKeyIniWordMax = 100;

// One entry of a DYNAMIC list: two fixed fields, zero-filled before the texts are copied in; a
// text of exactly 100 characters fills its field without terminator.
struct DynEntry {
    char name[100];
    char value[100];
};
static_assert(sizeof(DynEntry) == 200);

// One parameter of the caller's table.
struct ParamDescriptor {
    const char* groupToken;   // caller: the group that holds the parameter
    const char* paramToken;   // caller: the parameter's name
    int32_t tokenId;          // caller: printed by the listing only
    int32_t found;            // reader: 1 once the parameter occurred in the file
    int32_t optional;         // caller: nonzero = may be missing (KEYINI_CHECK)
    int32_t onError;          // caller: nonzero = KEYINI_CHECK puts the default in place
    int32_t valid;            // reader: 1 once a value passed its check
    double min;               // caller: lower bound (number, or length for TYPSTRING)
    double max;               // caller: upper bound
    int32_t type;             // caller: TYPSTRING ... TYPDYN
    const char* defaultText;  // caller: the default as text (set to null by a DYNAMIC read)
    char content[kKeyIniWordMax + 1];  // reader: the value as written in the file
    union {
        char text[kKeyIniWordMax + 1];  // TYPSTRING
        char character;                 // TYPCHAR
        int32_t number;                 // TYPBOOL, TYPINT, TYPLONG
        double real;                    // TYPDOUBLE
        DynEntry* list;                 // TYPDYN: entries in file order, null before a read
    } value;
    const char* comment;  // caller: printed by the listing only
    // reader: number of entries in `value.list` (TYPDYN). The reader sets it with every entry it
    // stores and to 0 when it releases the list.
    int32_t dynCount;
};

// Error codes through `err`.
inline constexpr int KEYINI_ERR_NOFLAGS = -1;
inline constexpr int KEYINI_ERR_OPEN = -2;
inline constexpr int KEYINI_ERR_CLOSE = -3;
inline constexpr int KEYINI_ERR_NOPATH = -5;
inline constexpr int KEYINI_ERR_EOF = -11;
inline constexpr int KEYINI_ERR_WORDLEN = -12;
inline constexpr int KEYINI_ERR_NOKEYINI = -20;
inline constexpr int KEYINI_ERR_NOGROUP = -21;
inline constexpr int KEYINI_ERR_NOCLOSE = -22;
inline constexpr int KEYINI_ERR_NOEQUALS = -23;
inline constexpr int KEYINI_ERR_FOREIGN = -30;  // internal: the group is skipped
inline constexpr int KEYINI_ERR_UNKNOWN = -31;
inline constexpr int KEYINI_ERR_MISSING = -40;
inline constexpr int KEYINI_ERR_INVALID = -41;
inline constexpr int KEYINI_ERR_NOTDYN = -50;
inline constexpr int KEYINI_ERR_NOMEM = -51;

// Returns 1 on success, 0 on failure. See docs/config.md for every result and error.
//   path     the parameter file (needed with KEYINI_READ only); mapped through kernel::MapPath
//   err      0 or a negative code above; errLine the line of a read error, or the descriptor's
//            index after a failed check; not written on success
int KeyIniProcess(const char* path, unsigned flags, ParamDescriptor* table, int count, int* err,
                  int* errLine);

// Where the latest call's read stopped: the current group name, the current parameter name and
// the last token read (texts may hold zero bytes). A caller names the place of a failed read with
// them, e.g. the unknown name of KEYINI_ERR_UNKNOWN (`param`) or the token found where "=" was
// due (`token`). Empty before a read; valid until the next call.
struct KeyIniStop {
    std::string_view group;
    std::string_view param;
    std::string_view token;
};
KeyIniStop KeyIniStoppedAt();

// The line on which the latest read stored the value of the table's descriptor `index` (the
// last one, when a key occurs twice); 0 when the read stored none. Valid until the next read.
int KeyIniFoundOnLine(int index);
