#include "tools/common/toolkit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

namespace toolkit {
namespace {

// A stop signal is noticed within this time by every sleep of the tools.
constexpr std::chrono::milliseconds kSlice{50};

bool IsDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool ParseIPv4(std::string_view text, in_addr* address) {
    uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        size_t dot = part < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos)
            return false;
        std::string_view number = text.substr(0, dot);
        if (!IsDigits(number) || number.size() > 3)
            return false;
        unsigned n = 0;
        for (char c : number)
            n = n * 10 + static_cast<unsigned>(c - '0');
        if (n > 255)
            return false;
        value = (value << 8) | n;
        text.remove_prefix(part < 3 ? dot + 1 : dot);
    }
    address->s_addr = htonl(value);
    return true;
}

bool ParseEndpoint(std::string_view text, sockaddr_in* endpoint, bool allowZero) {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    long port = 0;
    if (!IsDigits(text.substr(colon + 1)) ||
        !ParseNumber(text.substr(colon + 1), allowZero ? 0 : 1, 65535, &port)) {
        return false;
    }
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(static_cast<uint16_t>(port));
    if (!ParseIPv4(text.substr(0, colon), &result.sin_addr))
        return false;
    *endpoint = result;
    return true;
}

bool ParseNumber(std::string_view text, long min, long max, long* value) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 18)
        return false;
    long result = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        result = result * base + digit;
        if (result > max)
            return false;
    }
    if (result < min)
        return false;
    *value = result;
    return true;
}

bool ParseSeconds(std::string_view text, double max, std::chrono::milliseconds* value) {
    std::string copy(text);
    if (copy.empty())
        return false;
    char* end = nullptr;
    double seconds = std::strtod(copy.c_str(), &end);
    if (*end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > max)
        return false;
    *value = std::chrono::milliseconds(std::max(1LL, std::llround(seconds * 1000)));
    return true;
}

bool ParseHex(std::string_view text, std::string* bytes) {
    if (text.size() % 2 != 0)
        return false;
    std::string result;
    for (size_t i = 0; i < text.size(); i += 2) {
        long byte = 0;
        std::string pair = "0x" + std::string(text.substr(i, 2));
        if (!ParseNumber(pair, 0, 255, &byte))
            return false;
        result += static_cast<char>(byte);
    }
    *bytes = std::move(result);
    return true;
}

std::string FormatEndpoint(const sockaddr_in& endpoint) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &endpoint.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(endpoint.sin_port));
}

std::string Escape(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

bool SleepUnlessStopped(std::chrono::milliseconds duration) {
    auto deadline = Clock::now() + duration;
    while (!StopRequested()) {
        auto now = Clock::now();
        if (now >= deadline)
            return true;
        std::this_thread::sleep_for(
            std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now), kSlice));
    }
    return false;
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        Reset();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

const char* IoText(Io io) {
    switch (io) {
        case Io::kOk:
            return "ok";
        case Io::kClosed:
            return "connection closed by the peer";
        case Io::kTimeout:
            return "timed out";
        case Io::kStopped:
            return "stopped";
        case Io::kError:
            return "socket error";
    }
    return "?";
}

Io ReadLine(int fd, size_t maxLength, Clock::time_point deadline, std::string* line) {
    line->clear();
    while (true) {
        char c = 0;
        size_t got = 0;
        Io r = ReadExact(fd, &c, 1, deadline, &got);
        if (r != Io::kOk)
            return r;
        if (c == '\n')
            return Io::kOk;
        if (line->size() >= maxLength)
            return Io::kError;
        *line += c;
    }
}

}  // namespace toolkit
