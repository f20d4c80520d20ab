#include "extern/mirlan/error.h"

#include <cstdio>
#include <cstring>

#include "extern/faults/faults.h"
#include "extern/mirlan/mirlan.h"

namespace mirlan::detail {
namespace {

// Each thread's own last error: the accept loop and the maintenance thread must never read each
// other's. Trivially destructible, so a thread that ends mid-call leaves nothing to tear down.
struct LastError {
    int code = 0;
    char text[kErrorTextSize] = {};
};

thread_local LastError t_last;

void Store(int code, const char* call, const char* what, const char* detail) {
    t_last.code = code;
    if (detail != nullptr && detail[0] != '\0') {
        std::snprintf(t_last.text, sizeof t_last.text, "%s: %s (%s)", call, what, detail);
    } else {
        std::snprintf(t_last.text, sizeof t_last.text, "%s: %s", call, what);
    }
}

// One line per own code; the test walks this range and expects a text for each.
constexpr CodeText kOwnCodes[] = {
    {kMirlanTimeout, "timed out"},
    {kMirlanPeerClosed, "peer closed the connection before the frame was complete"},
    {kMirlanFrameTooLarge, "frame declares more data than the buffer holds"},
    {kMirlanBadLength, "length field is not a decimal number"},
    {kMirlanBadArgument, "bad argument"},
    {kMirlanNotInitialised, "socket library shut down (CSocketCleanup), not initialised again"},
    {kMirlanLogLeftOut, "log entry left out: the peer's share of the log is spent"},
};

}  // namespace

void ClearError() {
    t_last.code = 0;
    t_last.text[0] = '\0';
}

int SetSystemError(const char* call, int err, const char* detail) {
    if (err == 0)
        err = kUnnamedSystemError;
    char buf[128];
    Store(err, call, SystemErrorText(err, buf, sizeof buf), detail);
    return err;
}

int SetOwnError(const char* call, int code, const char* detail) {
    const char* what = OwnCodeText(code);
    Store(code, call, what != nullptr ? what : "unknown error", detail);
    return code;
}

int SetTimeout(const char* call, const char* detail) {
    Store(0, call, "timed out", detail);
    return kMirlanTimeout;
}

int LastCode() {
    return t_last.code;
}

const char* LastText() {
    return t_last.text;
}

const char* OwnCodeText(int code) {
    for (const CodeText& own : kOwnCodes) {
        if (own.code == code)
            return own.text;
    }
    return nullptr;
}

const char* SystemErrorText(int err, char* buf, size_t size) {
    for (size_t i = 0; i < kKnownSystemErrorCount; ++i) {
        if (kKnownSystemErrors[i].code == err)
            return kKnownSystemErrors[i].text;
    }
    return UnknownSystemErrorText(err, buf, size);
}

int FaultErrno(const char* point, int defaultErrno) {
    (void)point;  // unused in the shipped build, where the check below is constant false
    int value = 0;
    if (VARNEK_FAULT_VALUE(point, &value))
        return value != 0 ? value : defaultErrno;
    return 0;
}

}  // namespace mirlan::detail

int CSocketGetError(int* code, char* text, int size) {
    using namespace mirlan::detail;
    int last = LastCode();
    if (code != nullptr)
        *code = last;
    if (text != nullptr && size > 0) {
        std::snprintf(text, static_cast<size_t>(size), "%s", LastText());
    }
    return last;
}
