// Booking frames and the booking records they must give, written out by hand; used for the
// pure builder and for what the booking program receives over the wire.
#pragma once

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace conntest {

struct BookingCase {
    const char* name;
    std::string data;          // the frame's data
    unsigned char lengthByte;  // the frame's length byte
    char kind;                 // 'B' or 'Z'
    std::string bookingText;   // the record's data text
};

inline void PrintTo(const BookingCase& c, std::ostream* os) {
    *os << c.name;
}

inline std::vector<BookingCase> BookingCases() {
    const std::string d30 = "12N4567890123456789012345678AB";  // 30 characters, 'N' at 2
    const std::string d25 = "99N4567890123456789012345";       // exactly 25
    const std::string d26 = "99N45678901234567890123456";      // exactly 26
    const std::string d24 = "99N456789012345678901234";        // 24: unchanged
    const std::string long253 = "ABN" + std::string(250, 'x');
    return {
        {"TwoCharsB", "AB", 2, 'B', "AB"},
        {"ThreeCharsZ", "ABN", 3, 'Z', "21 N"},
        {"ThirtyCharsZ", d30, 30, 'Z', "21 " + d30.substr(2, 23) + " " + d30.substr(26)},
        {"TwentyFiveCharsZGainsSpace", d25, 25, 'Z', "21 " + d25.substr(2) + " "},
        {"TwentySixCharsZ", d26, 26, 'Z', "21 " + d26.substr(2, 23) + " "},
        {"TwentyFourCharsZUnchanged", d24, 24, 'Z', "21 " + d24.substr(2)},
        {"TwentyFiveCharsB", "ABC4567890123456789012345", 25, 'B', "ABC4567890123456789012345"},
        {"NFirstIsB", "NAB", 3, 'B', "NAB"},
        {"NSecondIsB", "ANB", 3, 'B', "ANB"},
        {"EmptyB", "", 0, 'B', ""},
        {"LengthByteCountsZeroBytes", std::string("AB\0CD", 5), 5, 'B', "AB"},
        {"LongestZ", long253, 253, 'Z',
         "21 N" + std::string(22, 'x') + " " + std::string(227, 'x')},
    };
}

// The 309 bytes of the record for `c` from the terminal `normIp`.
inline std::string ExpectedRecord(const std::string& normIp, const BookingCase& c) {
    char digits[5];
    std::snprintf(digits, sizeof digits, "%.4u", static_cast<unsigned>(c.lengthByte));
    std::string record = std::string(20, '0') + normIp + std::string(12, '0') + c.kind + digits;
    record += c.bookingText;
    record.resize(309, '\0');
    return record;
}

}  // namespace conntest
