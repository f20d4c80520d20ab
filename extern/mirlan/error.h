// The library's error state: each thread's last error, the texts of the library's own numbers,
// and the fault points of the test build. For the portable files, and the backends' error
// helpers (error_posix.h, error_win32.h) that turn a system's number into a code; private to the
// library.
//
// Codes are the system's numbers for what the system reported (errno values on POSIX, the
// WSA and Win32 error codes on Windows) and kMirlan* values (from kMirlanErrorBase on) for what
// the library found itself, so one int carries both and they never collide. A time-out is no
// error: it leaves code 0 and only a text that says what ran out.
#pragma once

#include <cstddef>

namespace mirlan::detail {

// Room for "call: text (detail)"; CSocketGetError cuts it to the caller's buffer.
inline constexpr int kErrorTextSize = 200;

// A call succeeded: code 0, empty text.
void ClearError();

// The system reported `err` in `call`: code err, text "call: <system text>" and " (detail)"
// when given. Returns the code, for `return SetSystemError(...)`.
int SetSystemError(const char* call, int err, const char* detail = nullptr);

// The library itself found `code` (a kMirlan* value) in `call`: text "call: table text".
int SetOwnError(const char* call, int code, const char* detail = nullptr);

// The call ran out of time: code 0, text "call: timed out" (+ detail). Returns kMirlanTimeout.
int SetTimeout(const char* call, const char* detail = nullptr);

// The calling thread's last code and text.
int LastCode();
const char* LastText();

// A number and the library's text for it: the library's own codes, the system's known ones.
struct CodeText {
    int code;
    const char* text;
};

// The fixed text of one of the library's own codes; nullptr for any other number.
const char* OwnCodeText(int code);

// The text of the system's code `err`: the library's words for it from system_errors.h, else
// the system's own (in `buf` or a static string); never null.
const char* SystemErrorText(int err, char* buf, size_t size);

// In the *_faulty build: when `point` is armed, the code the call is to fail with (the armed
// value, or `defaultCode` when none was given); 0 when the point is not armed. Always 0 in the
// shipped build.
int FaultErrno(const char* point, int defaultCode);

// ---------------------------------------------------------------------------------------------
// From the backend

// The system's column of the table in system_errors.h; a row the system has no number for
// carries 0, which no failure reports.
extern const CodeText kKnownSystemErrors[];
extern const size_t kKnownSystemErrorCount;

// The code that stands for a failure the system did not name (EIO on POSIX), so that a failed
// system call never reports 0.
extern const int kUnnamedSystemError;

// The system's own text of a code the table does not know, in `buf` or a static string; never
// null.
const char* UnknownSystemErrorText(int err, char* buf, size_t size);

}  // namespace mirlan::detail
