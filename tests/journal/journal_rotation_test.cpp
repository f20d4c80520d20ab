// The journals' weekly turnover on real files, with the service clock moved to chosen local
// times: which lines end up in which generation, the terminal file left alone, and a rename
// that fails.
#include "journal/journal_rotation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "extern/faults/faults.h"
#include "extern/kernel/kernel.h"
#include "extern/mirlan/mirlan.h"
#include "journal/journal.h"
#include "tests/support/support.h"

namespace {

// A local time "YYYY-MM-DD HH:MM", as the service clock is to show it.
struct At {
    int year, month, day, hour, minute;
};

// Moves the service clock so that it shows `at` now (give or take the seconds the test runs).
void SetClock(const At& at) {
    std::tm t{};
    t.tm_year = at.year - 1900;
    t.tm_mon = at.month - 1;
    t.tm_mday = at.day;
    t.tm_hour = at.hour;
    t.tm_min = at.minute;
    t.tm_isdst = -1;
    kernel::SetClockOffsetForTesting(static_cast<long long>(std::mktime(&t)) -
                                     static_cast<long long>(std::time(nullptr)));
}

int Log(const std::string& path, const char* data) {
    MessageRecord record;
    std::memset(&record, 0, sizeof record);
    std::strcpy(record.deviceType, "BDE-Terminal");
    std::strcpy(record.ip, "192.000.002.007");
    record.type = 0x82;
    record.length = static_cast<unsigned char>(std::strlen(data));
    std::strcpy(record.data, data);
    return MldLog(path.c_str(), &record);
}

// The dates (yymmdd) of a file's lines, in order; empty for a missing file.
std::vector<std::string> Dates(const std::string& path) {
    std::vector<std::string> dates;
    for (const std::string& line : testsupport::ReadLines(path))
        dates.push_back(line.substr(30, 6));
    return dates;
}

class JournalRotationTest : public testing::Test {
  protected:
    void SetUp() override {
        logPath_ = dir_.File("varnek.log");
        ASSERT_NE(CLogInit(logPath_.c_str(), 1000, 0), 0);
        journal_ = dir_.File("MSGIN.LOG");
        journal::ForgetRotations();
        journal::RotateWeekly(journal_.c_str());
    }
    void TearDown() override {
        journal::ForgetRotations();
        kernel::SetClockOffsetForTesting(0);
        CLogClose();
    }
    std::string Generation(int g) const {
        return g == 0 ? journal_ : journal_ + "." + std::to_string(g);
    }

    testsupport::TempDir dir_;
    std::string logPath_;
    std::string journal_;
};

TEST_F(JournalRotationTest, EachWeekKeepsItsLinesInItsOwnGeneration) {
    using Files = std::vector<std::vector<std::string>>;  // the journal, then .1, .2, ...
    struct Case {
        const char* name;
        std::string earlierRun;  // the journal as an earlier run left it
        std::vector<At> lines;
        Files files;
    } cases[] = {
        {"lines of one week stay in one file",
         "",
         {{2026, 12, 7, 8, 0}, {2026, 12, 9, 12, 0}, {2026, 12, 13, 23, 58}},
         {{"261207", "261209", "261213"}}},
        {"the first line after Sunday starts a new file",
         "",
         {{2026, 12, 13, 23, 58}, {2026, 12, 14, 0, 1}, {2026, 12, 14, 9, 0}},
         {{"261214", "261214"}, {"261213"}}},
        {"a quiet week turns over once, across a year's end",
         "",
         {{2026, 12, 21, 8, 0}, {2027, 1, 5, 8, 0}},
         {{"270105"}, {"261221"}}},
        {"a file an earlier run began last week turns over at this run's first line",
         "192.000.002.007BDE-Terminal   2612031200000070x82002AB\n",
         {{2026, 12, 7, 8, 0}},
         {{"261207"}, {"261203"}}},
        {"a file an earlier run began this week goes on",
         "192.000.002.007BDE-Terminal   2612070800000070x82002AB\n",
         {{2026, 12, 8, 8, 0}},
         {{"261207", "261208"}}},
        {"a clock set back into an earlier week turns over too",
         "",
         {{2026, 12, 14, 9, 0}, {2026, 12, 9, 9, 0}},
         {{"261209"}, {"261214"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        journal_ = dir.File("MSGIN.LOG");
        journal::ForgetRotations();
        journal::RotateWeekly(journal_.c_str());
        if (!c.earlierRun.empty())
            testsupport::WriteFile(journal_, c.earlierRun);
        for (const At& at : c.lines) {
            SetClock(at);
            ASSERT_EQ(Log(journal_, "AB"), 1);
        }
        for (size_t g = 0; g <= c.files.size(); ++g) {
            std::vector<std::string> want = g < c.files.size() ? c.files[g] : Files::value_type{};
            EXPECT_EQ(Dates(Generation(static_cast<int>(g))), want) << "generation " << g;
        }
    }
}

TEST_F(JournalRotationTest, TwelveGenerationsAreKeptAndTheOldestGoes) {
    // Fourteen weeks, one line each Monday from 2026-09-07 on.
    std::vector<std::string> mondays;
    for (int week = 0; week < 14; ++week) {
        std::tm t{};
        t.tm_year = 2026 - 1900;
        t.tm_mon = 8;
        t.tm_mday = 7 + 7 * week;
        t.tm_hour = 12;
        t.tm_isdst = -1;
        std::mktime(&t);  // normalises the day into its month
        SetClock({t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, 12, 0});
        ASSERT_EQ(Log(journal_, "AB"), 1);
        char date[8];
        std::strftime(date, sizeof date, "%y%m%d", &t);
        mondays.push_back(date);
    }
    for (int g = 0; g <= journal::kJournalGenerations; ++g) {
        EXPECT_EQ(Dates(Generation(g)), std::vector<std::string>{mondays[13 - g]})
            << "generation " << g;
    }
    EXPECT_FALSE(testsupport::FileExists(Generation(journal::kJournalGenerations + 1)));
    // Every turnover says so, as a notice.
    size_t notices = 0;
    for (const auto& e : testsupport::ReadLog(logPath_)) {
        if (e.text1.find("zum Wochenwechsel umbenannt") != std::string::npos) {
            EXPECT_EQ(e.level, 100);
            ++notices;
        }
    }
    EXPECT_EQ(notices, 13u);
}

TEST_F(JournalRotationTest, TheTerminalFileNeverTurnsOver) {
    const std::string terminals = dir_.File("TERMINAL.DAT");
    SetClock({2026, 12, 7, 8, 0});
    ASSERT_EQ(Log(terminals, "A1"), 1);
    SetClock({2027, 3, 1, 8, 0});
    ASSERT_EQ(Log(terminals, "A1"), 1);
    EXPECT_EQ(Dates(terminals), (std::vector<std::string>{"261207", "270301"}));
    EXPECT_FALSE(testsupport::FileExists(terminals + ".1"));
}

// A journal that cannot be renamed loses no line: the line goes on into the journal, the
// failure is logged with the system's reason, and a minute later the turnover is tried again.
// The rename fails because every generation's name is taken by a folder that is not empty (on
// Windows a reader that holds the file without sharing its deletion does the same), or because
// the system refuses it (the kernel's fault point).
struct RenameBlock {
    const char* name;
    bool throughFault;
};

class RenameFailureTest : public JournalRotationTest,
                          public testing::WithParamInterface<RenameBlock> {
  protected:
    void Block() {
        if (GetParam().throughFault) {
            faults::Arm("kernel.rename");
            return;
        }
        for (int g = 1; g <= journal::kJournalGenerations; ++g) {
            testsupport::MakeDirs(Generation(g));
            testsupport::WriteFile(Generation(g) + "/keep", "x");
        }
    }
    void Unblock() {
        faults::DisarmAll();
        std::error_code ec;
        for (int g = 1; g <= journal::kJournalGenerations; ++g)
            std::filesystem::remove_all(Generation(g), ec);
    }
    void TearDown() override {
        faults::DisarmAll();
        JournalRotationTest::TearDown();
    }
};

TEST_P(RenameFailureTest, LosesNoLineAndIsTriedAgainAMinuteLater) {
    SetClock({2026, 12, 13, 23, 58});
    ASSERT_EQ(Log(journal_, "AB"), 1);
    Block();
    SetClock({2026, 12, 14, 0, 1});
    ASSERT_EQ(Log(journal_, "AB"), 1);
    ASSERT_EQ(Log(journal_, "AB"), 1);  // the same minute: not tried again
    EXPECT_EQ(Dates(journal_), (std::vector<std::string>{"261213", "261214", "261214"}));
    size_t failures = 0;
    for (const auto& e : testsupport::ReadLog(logPath_)) {
        if (e.text1.find("konnte zum Wochenwechsel nicht umbenannt werden") != std::string::npos) {
            EXPECT_EQ(e.level, 1);
            EXPECT_NE(e.code, 0);
            EXPECT_EQ(e.text2, std::strerror(e.code));
            if (GetParam().throughFault) {
                EXPECT_EQ(e.code, EACCES);
            }
            ++failures;
        }
    }
    EXPECT_EQ(failures, 1u);

    Unblock();
    SetClock({2026, 12, 14, 0, 3});
    ASSERT_EQ(Log(journal_, "AB"), 1);
    EXPECT_EQ(Dates(journal_), std::vector<std::string>{"261214"});
    EXPECT_EQ(Dates(Generation(1)), (std::vector<std::string>{"261213", "261214", "261214"}));
}

INSTANTIATE_TEST_SUITE_P(Causes, RenameFailureTest,
                         testing::Values(RenameBlock{"FoldersInTheWay", false},
                                         RenameBlock{"SystemRefuses", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JournalWeeks, ADateBelongsToTheWeekThatBeganOnItsMonday) {
    struct Case {
        const char* a;
        const char* b;
        bool sameWeek;
    } cases[] = {
        {"261207", "261213", true},   // Monday and Sunday
        {"261213", "261214", false},  // Sunday and the next Monday
        {"261228", "270103", true},   // a week across the year's end
        {"240226", "240303", true},   // across a leap day
        {"000103", "000109", true},   // the first week of 2000
        {"261207", "271206", false},  // a year apart
    };
    for (const Case& c : cases) {
        EXPECT_EQ(journal::WeekOfStamp(c.a) == journal::WeekOfStamp(c.b), c.sameWeek)
            << c.a << " / " << c.b;
    }
    EXPECT_EQ(journal::WeekOfStamp("261207") + 1, journal::WeekOfStamp("261214"));
    for (const char* bad : {"", "26120", "261300", "261232", "2612x7", "261200"})
        EXPECT_EQ(journal::WeekOfStamp(bad), -1) << bad;
}

}  // namespace
