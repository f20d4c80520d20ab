// Shared pieces of the reader's tests: a table with every type, and a fixture that writes a
// parameter file into a fresh folder and reads it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config/keyini.h"
#include "tests/support/support.h"

namespace keyinitest {

inline ParamDescriptor Descriptor(const char* group, const char* name, int32_t type, double min,
                                  double max, const char* defaultText = nullptr) {
    ParamDescriptor d{};
    d.groupToken = group;
    d.paramToken = name;
    d.type = type;
    d.min = min;
    d.max = max;
    d.defaultText = defaultText;
    d.comment = "Kommentar";
    return d;
}

// Group "G" holds one parameter of each scalar type; "H" a second known group; "D" a DYNAMIC
// list; "N" a group whose first descriptor is no list.
inline std::vector<ParamDescriptor> TestTable() {
    return {
        Descriptor("G", "S", TYPSTRING, 1, 5, "dflt"),   // 0
        Descriptor("G", "C", TYPCHAR, 0, 0, "c"),        // 1
        Descriptor("G", "B", TYPBOOL, 0, 0, "TRUE"),     // 2
        Descriptor("G", "I", TYPINT, 1, 30000, "42"),    // 3
        Descriptor("G", "L", TYPLONG, 0, 1e12, "-7"),    // 4
        Descriptor("G", "D", TYPDOUBLE, 0, 10, "2.5"),   // 5
        Descriptor("H", "X", TYPINT, 0, 100, "1"),       // 6
        Descriptor("D", "list", TYPDYN, 0, 0, "keine"),  // 7
        Descriptor("N", "I", TYPINT, 0, 10, "0"),        // 8
    };
}

struct Outcome {
    int result;
    int err;
    int errLine;
};

class ReaderTest : public ::testing::Test {
  protected:
    ~ReaderTest() override {
        KeyIniProcess(nullptr, KEYINI_FREE, table.data(), static_cast<int>(table.size()), nullptr,
                      nullptr);
    }

    // Writes `text` as the parameter file and runs the reader with `flags` on the table.
    // err and errLine start with markers, so that a test sees whether they were written.
    Outcome Run(std::string_view text, unsigned flags = KEYINI_READ) {
        testsupport::WriteFile(path, text);
        return RunOnFile(path.c_str(), flags);
    }

    Outcome RunOnFile(const char* file, unsigned flags) {
        Outcome o{-99, kUntouched, kUntouched};
        o.result = KeyIniProcess(file, flags, table.data(), static_cast<int>(table.size()), &o.err,
                                 &o.errLine);
        return o;
    }

    ParamDescriptor& Param(std::string_view group, std::string_view name) {
        for (auto& d : table) {
            if (group == d.groupToken && name == d.paramToken) {
                return d;
            }
        }
        ADD_FAILURE() << "no descriptor " << group << "/" << name;
        return table.front();
    }

    static constexpr int kUntouched = 12345;
    testsupport::TempDir dir;
    std::string path = dir.File("param.ini");
    std::vector<ParamDescriptor> table = TestTable();
};

}  // namespace keyinitest
