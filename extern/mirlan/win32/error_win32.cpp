#include "extern/mirlan/win32/error_win32.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "extern/mirlan/os.h"
#include "extern/mirlan/system_errors.h"

namespace mirlan::detail {

const CodeText kKnownSystemErrors[] = {MIRLAN_SYSTEM_ERRORS(MIRLAN_WINDOWS_COLUMN)};
const size_t kKnownSystemErrorCount = std::size(kKnownSystemErrors);

// A failure Windows did not name reads like POSIX's EIO.
const int kUnnamedSystemError = ERROR_GEN_FAILURE;

const char* UnknownSystemErrorText(int err, char* buf, size_t size) {
    // The system's own text in English when it has one (the message tables of a German host
    // would otherwise give German texts), else the number.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(err), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             buf, static_cast<DWORD>(size), nullptr);
    while (n > 0 &&
           (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ' || buf[n - 1] == '.')) {
        buf[--n] = '\0';
    }
    if (n == 0)
        std::snprintf(buf, size, "system error %d", err);
    return buf;
}

int WsaCode() {
    int code = WSAGetLastError();
    return code != 0 ? code : kUnnamedSystemError;
}

int Win32Code() {
    DWORD code = GetLastError();
    return code != 0 ? static_cast<int>(code) : kUnnamedSystemError;
}

int WinsockReady() {
    static const int started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return started;
}

}  // namespace mirlan::detail

namespace mirlan::os {

const Codes kCodes = {MIRLAN_NAMED_CODES(MIRLAN_WINDOWS_CODE)};

}  // namespace mirlan::os
