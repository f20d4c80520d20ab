// The library's error state: each thread's last error, the code-to-text table, and the fault
// points of the test build. Private to the POSIX backend.
//
// Codes are errno values for what the system reported and kMirlan* values (from
// kMirlanErrorBase on) for what the library found itself, so one int carries both and they
// never collide. A time-out is no error: it leaves code 0 and only a text that says what ran out.
#pragma once

namespace mirlan::detail {

// Room for "call: text (detail)"; CSocketGetError cuts it to the caller's buffer.
inline constexpr int kErrorTextSize = 200;

// A call succeeded: code 0, empty text.
void ClearError();

// The system reported `err` (an errno value) in `call`: code err, text "call: strerror(err)"
// and " (detail)" when given. Returns the code, for `return SetSystemError(...)`.
int SetSystemError(const char* call, int err, const char* detail = nullptr);

// The library itself found `code` (a kMirlan* value) in `call`: text "call: table text".
int SetOwnError(const char* call, int code, const char* detail = nullptr);

// The call ran out of time: code 0, text "call: timed out" (+ detail). Returns kMirlanTimeout.
int SetTimeout(const char* call, const char* detail = nullptr);

// The calling thread's last code and text.
int LastCode();
const char* LastText();

// The fixed text of one of the library's own codes; nullptr for any other number.
const char* OwnCodeText(int code);

// A value that is never 0 for a failed system call: errno, or EIO when errno says nothing.
int ErrnoCode();

// In the *_faulty build: when `point` is armed, the errno value the call is to fail with (the
// armed value, or `defaultErrno` when none was given); 0 when the point is not armed. Always 0
// in the shipped build.
int FaultErrno(const char* point, int defaultErrno);

}  // namespace mirlan::detail
