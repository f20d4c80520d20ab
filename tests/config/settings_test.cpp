// The service's parameter table, read from small parameter files as VarnekInit reads it, and
// the copy into VarnekConfig.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "config/settings.h"
#include "tests/support/support.h"

namespace {

// One row holds the descriptor fields expected for one setting in the service table.
struct Row {
    int32_t tokenId;
    const char* paramToken;
    int32_t type;
    double min, max;
    const char* defaultText;
    const char* comment;
};

// The rows are in table order, and tokenId equals the index; the ranges are what the reader
// checks, for example a length of 0 to 20 for BCHGIP and 1 to 30000 for SRVPORT.
const Row kRows[kVarnekParamCount] = {
    {0, "SRVPORT", TYPINT, 1, 30000, "6664", "BDE-Empfangs-Port"},
    {1, "LOGDATEI", TYPSTRING, 1, 50, "VARNEK.LOG", "VARNEK-Logdatei"},
    {2, "MSGINDAT", TYPSTRING, 1, 50, "MSGIN.LOG", "MSGIN-Logdatei"},
    {3, "MSGOUTDAT", TYPSTRING, 1, 50, "MSGOUT.LOG", "MSGOUT-Logdatei"},
    {4, "TERMDAT", TYPSTRING, 1, 50, "TERM.DAT", "Terminaldatei"},
    {5, "MAXLOGSIZE", TYPINT, 1, 10000, "2000", "max. Logdateigroesse"},
    {6, "ERRLEVEL", TYPINT, 0, 10000, "1000", "ErrorLoglevel"},
    {7, "SRVTOUT", TYPINT, 0, 10000, "60", "BDE-Server-TimeOut"},
    {8, "BDETOUT", TYPINT, 0, 1000, "3", "BDE-Receive-TimeOut"},
    {9, "BCHGIP", TYPSTRING, 0, 20, "0.0.0.0", "IP Buchungs-Prog."},
    {10, "BCHGPORT", TYPINT, 1, 30000, "3333", "Port Buchungs-Prog."},
    {11, "BCHGTOUT", TYPINT, 1, 1000, "5", "Timeout Buchung-Antw"},
    {12, "TERMCHECK", TYPBOOL, 0, 0, "FALSE", "Terminal Zeitsetzen/Download"},
};

// Each entry is compared field by field with its row, and the fields the reader fills must still
// be zero.
TEST(ServiceTable, ThirteenSettingsOfGroupVarnek) {
    const ParamDescriptor* t = VarnekParamTable();
    for (int i = 0; i < kVarnekParamCount; ++i) {
        // The trace names the setting in any failure inside this iteration.
        SCOPED_TRACE(kRows[i].paramToken);
        EXPECT_STREQ(t[i].groupToken, "VARNEK");
        EXPECT_EQ(t[i].tokenId, kRows[i].tokenId);
        EXPECT_STREQ(t[i].paramToken, kRows[i].paramToken);
        EXPECT_EQ(t[i].type, kRows[i].type);
        EXPECT_EQ(t[i].min, kRows[i].min);
        EXPECT_EQ(t[i].max, kRows[i].max);
        EXPECT_STREQ(t[i].defaultText, kRows[i].defaultText);
        EXPECT_STREQ(t[i].comment, kRows[i].comment);
        // No setting has optional or onError set.
        EXPECT_EQ(t[i].optional, 0);
        EXPECT_EQ(t[i].onError, 0);
        // What the reader fills is zero as the process starts.
        EXPECT_EQ(t[i].found, 0);
        EXPECT_EQ(t[i].valid, 0);
        EXPECT_EQ(t[i].content[0], '\0');
        EXPECT_EQ(t[i].value.text[0], '\0');
        EXPECT_EQ(t[i].value.number, 0);
    }
}

// Reads a file into a fresh copy of the service table, as VarnekInit does, and copies it.
class ServiceSettingsTest : public ::testing::Test {
  protected:
    // The static table is copied into the member array before each read, so the reader writes only
    // the copy and each test starts from zeroed reader fields.
    int Read(const std::string& text) {
        testsupport::WriteFile(path, text);
        std::memcpy(table.data(), VarnekParamTable(), sizeof(ParamDescriptor) * table.size());
        // Only READ is passed, with no CHECK, so settings the file lacks or holds in an invalid
        // form keep zero values, which is what Zero() expects.
        return KeyIniProcess(path.c_str(), KEYINI_READ, table.data(), kVarnekParamCount, &err,
                             &errLine);
    }

    // Config with every byte set, so that a field the copy misses shows.
    static VarnekConfig Filled() {
        VarnekConfig c;
        // Every byte is 0x5A, so a field CopySettings does not write keeps that pattern and fails
        // the comparison with the zeroed expectation.
        std::memset(&c, 0x5A, sizeof c);
        return c;
    }

    testsupport::TempDir dir;
    std::string path = dir.File("varnek.ini");
    std::array<ParamDescriptor, kVarnekParamCount> table{};
    // err starts at 1 and errLine at 0, so a successful read shows err written as 0.
    int err = 1;
    int errLine = 0;
};

// Every setting zero, the two fields that the copy leaves alone as Filled() left them.
VarnekConfig Zero() {
    VarnekConfig c;
    std::memset(&c, 0, sizeof c);
    std::memset(&c.listenSocket, 0x5A, sizeof c.listenSocket);
    std::memset(c.localIP, 0x5A, sizeof c.localIP);
    return c;
}

// localIP is compared by bytes because in the 0x5A pattern it has no terminator.
void ExpectSame(const VarnekConfig& got, const VarnekConfig& want) {
    EXPECT_EQ(got.TERMCHECK, want.TERMCHECK);
    EXPECT_EQ(got.listenSocket, want.listenSocket);
    EXPECT_EQ(got.SRVPORT, want.SRVPORT);
    EXPECT_EQ(got.SRVTOUT, want.SRVTOUT);
    EXPECT_EQ(got.BDETOUT, want.BDETOUT);
    EXPECT_EQ(got.ERRLEVEL, want.ERRLEVEL);
    EXPECT_EQ(got.MAXLOGSIZE, want.MAXLOGSIZE);
    EXPECT_EQ(std::memcmp(got.localIP, want.localIP, sizeof got.localIP), 0);
    EXPECT_STREQ(got.BCHGIP, want.BCHGIP);
    EXPECT_EQ(got.BCHGPORT, want.BCHGPORT);
    EXPECT_EQ(got.BCHGTOUT, want.BCHGTOUT);
    EXPECT_STREQ(got.LOGDATEI, want.LOGDATEI);
    EXPECT_STREQ(got.MSGINDAT, want.MSGINDAT);
    EXPECT_STREQ(got.MSGOUTDAT, want.MSGOUTDAT);
    EXPECT_STREQ(got.TERMDAT, want.TERMDAT);
}

struct SettingsCase {
    const char* name;
    std::string file;
    int copied;                               // CopySettings' result
    std::function<void(VarnekConfig&)> want;  // changes to the all-zero record
};

const std::string kHead = "KEYINI\r\n[VARNEK]\r\n";

// Values that are not valid leave their setting at zero, as in: 40000 above SRVPORT's max of
// 30000, 0 below its min, a leading "+", and 4294973960 = 4294967296 + 6664, which would wrap to a
// valid port; likewise lower-case "true", the digit 1, and 51 characters for LOGDATEI, whose max
// is 50. Lines in [OTHER], a group the table lacks, are skipped, even the "X" with no "=".
const SettingsCase kSettingsCases[] = {
    {"OnlySrvport", "KEYINI\r\n[VARNEK]\r\nSRVPORT = 7000\r\n", 1,
     [](VarnekConfig& c) { c.SRVPORT = 7000; }},
    {"EverySetting",
     "KEYINI\r\n/* settings of the gateway */\r\n[VARNEK]\r\n"
     "SRVPORT   = 6664\r\n"
     "LOGDATEI  = VARNEK.LOG      // log file\r\n"
     "MSGINDAT  = D:\\COMM\\MSGIN.LOG\r\n"
     "MSGOUTDAT = MSGOUT.LOG\r\n"
     "TERMDAT   = TERM.DAT\r\n"
     "MAXLOGSIZE = 2000\r\n"
     "ERRLEVEL  = 1000\r\n"
     "SRVTOUT   = 60\r\n"
     "BDETOUT   = 3\r\n"
     "BCHGIP    = 192.168.100.200\r\n"
     "BCHGPORT  = 3333\r\n"
     "BCHGTOUT  = 5\r\n"
     "TERMCHECK = TRUE\r\n",
     1,
     [](VarnekConfig& c) {
         c.SRVPORT = 6664;
         std::strcpy(c.LOGDATEI, "VARNEK.LOG");
         std::strcpy(c.MSGINDAT, "D:\\COMM\\MSGIN.LOG");
         std::strcpy(c.MSGOUTDAT, "MSGOUT.LOG");
         std::strcpy(c.TERMDAT, "TERM.DAT");
         c.MAXLOGSIZE = 2000;
         c.ERRLEVEL = 1000;
         c.SRVTOUT = 60;
         c.BDETOUT = 3;
         std::strcpy(c.BCHGIP, "192.168.100.200");
         c.BCHGPORT = 3333;
         c.BCHGTOUT = 5;
         c.TERMCHECK = 1;
     }},
    {"SrvportAboveMax", kHead + "SRVPORT = 40000\r\n", 1, [](VarnekConfig&) {}},
    {"SrvportZero", kHead + "SRVPORT = 0\r\n", 1, [](VarnekConfig&) {}},
    {"SrvportSigned", kHead + "SRVPORT = +6664\r\n", 1, [](VarnekConfig&) {}},
    {"SrvportOverflow", kHead + "SRVPORT = 4294973960\r\n", 1, [](VarnekConfig&) {}},
    {"ErrlevelZeroAndMaxlogsizeZero", kHead + "ERRLEVEL = 0\r\nMAXLOGSIZE = 0\r\nSRVTOUT = 0\r\n",
     1, [](VarnekConfig&) {}},
    {"TermcheckFalse", kHead + "TERMCHECK = FALSE\r\n", 1, [](VarnekConfig&) {}},
    {"TermcheckLowerCase", kHead + "TERMCHECK = true\r\n", 1, [](VarnekConfig&) {}},
    {"TermcheckDigit", kHead + "TERMCHECK = 1\r\n", 1, [](VarnekConfig&) {}},
    {"Logdatei50", kHead + "LOGDATEI = " + std::string(50, 'L') + "\r\n", 1,
     [](VarnekConfig& c) { std::memset(c.LOGDATEI, 'L', 50); }},
    {"Logdatei51", kHead + "LOGDATEI = " + std::string(51, 'L') + "\r\n", 1, [](VarnekConfig&) {}},
    {"Bchgip15", kHead + "BCHGIP = 192.168.100.200\r\n", 1,
     [](VarnekConfig& c) { std::strcpy(c.BCHGIP, "192.168.100.200"); }},
    // 16 to 20 characters pass the parameter's check but not into the field: refused, empty.
    {"Bchgip16", kHead + "BCHGIP = 192.168.100.2001\r\nSRVPORT = 7000\r\n", 0,
     [](VarnekConfig& c) { c.SRVPORT = 7000; }},
    {"Bchgip20", kHead + "BCHGIP = 192.168.100.200:3333\r\n", 0, [](VarnekConfig&) {}},
    {"Bchgip21", kHead + "BCHGIP = 192.168.100.200:33333\r\n", 1, [](VarnekConfig&) {}},
    {"LongBchgipAfterValidOne", kHead + "BCHGIP = 10.0.0.1\r\nBCHGIP = 192.168.100.200:3333\r\n", 0,
     [](VarnekConfig&) {}},
    {"LaterInvalidValueKeepsEarlier",
     kHead + "SRVPORT = 7000\r\nSRVTOUT = 1\r\nSRVPORT = 99999\r\n", 1,
     [](VarnekConfig& c) {
         // The later 99999 is not valid, so the earlier 7000 stays, and so does SRVTOUT.
         c.SRVPORT = 7000;
         c.SRVTOUT = 1;
     }},
    {"OtherGroupsChangeNothing",
     "KEYINI\r\n[OTHER]\r\nSRVPORT = 1\r\nTERMCHECK = TRUE\r\n[VARNEK]\r\nSRVPORT = 7000\r\n"
     "[OTHER]\r\nSRVPORT = 2\r\nX\r\n",
     1, [](VarnekConfig& c) { c.SRVPORT = 7000; }},
    {"VarnekTwice", kHead + "SRVPORT = 7000\r\n[VARNEK]\r\nBDETOUT = 9\r\n", 1,
     [](VarnekConfig& c) {
         // The second [VARNEK] header continues the same group: BDETOUT is added, and SRVPORT from
         // the first block stays.
         c.SRVPORT = 7000;
         c.BDETOUT = 9;
     }},
};

class SettingsFromFile : public ServiceSettingsTest,
                         public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsFromFile, WhatEachSettingBecomes) {
    const SettingsCase& c = GetParam();
    // Every case's file has to read without error; only CopySettings' result and the record differ
    // between cases.
    ASSERT_EQ(Read(c.file), 1) << "err " << err << " line " << errLine;
    EXPECT_EQ(err, 0);
    VarnekConfig got = Filled();
    EXPECT_EQ(CopySettings(table.data(), &got), c.copied);
    VarnekConfig want = Zero();
    c.want(want);
    ExpectSame(got, want);
}

// Each instance takes its case's name field.
INSTANTIATE_TEST_SUITE_P(Service, SettingsFromFile, ::testing::ValuesIn(kSettingsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ERRLEVEL (index 6) is valid at its minimum of 0, while MAXLOGSIZE (index 5) at 0 lies below its
// minimum of 1: found, but not valid.
TEST_F(ServiceSettingsTest, ZeroLowerBoundIsTakenAndBelowLowerBoundIsNot) {
    ASSERT_EQ(Read(kHead + "ERRLEVEL = 0\r\nMAXLOGSIZE = 0\r\n"), 1);
    EXPECT_EQ(table[6].valid, 1);
    EXPECT_EQ(table[5].found, 1);
    EXPECT_EQ(table[5].valid, 0);
}

TEST_F(ServiceSettingsTest, UnknownKeyFailsTheRead) {
    // The read fails on the unknown key, and errLine is its file line: 1 KEYINI, 2 [VARNEK], 3
    // SRVPORT, 4 SRVPORTX.
    EXPECT_EQ(Read(kHead + "SRVPORT = 7000\r\nSRVPORTX = 1\r\n"), 0);
    EXPECT_EQ(err, KEYINI_ERR_UNKNOWN);
    EXPECT_EQ(errLine, 4);
}

TEST_F(ServiceSettingsTest, MissingFileFailsTheRead) {
    // Read() would write a file first, so the table is copied by hand for a path that does not
    // exist.
    std::memcpy(table.data(), VarnekParamTable(), sizeof(ParamDescriptor) * table.size());
    std::string missing = dir.File("none.ini");
    EXPECT_EQ(KeyIniProcess(missing.c_str(), KEYINI_READ, table.data(), kVarnekParamCount, &err,
                            &errLine),
              0);
    EXPECT_EQ(err, KEYINI_ERR_OPEN);
}

TEST_F(ServiceSettingsTest, CopyLeavesListenSocketAndLocalIpAlone) {
    ASSERT_EQ(Read(kHead + "SRVPORT = 7000\r\n"), 1);
    VarnekConfig c = Filled();
    // Known values go into the two fields before the copy, so the test can tell that the copy kept
    // them.
    c.listenSocket = 42;
    std::strcpy(c.localIP, "010.000.000.001");
    ASSERT_EQ(CopySettings(table.data(), &c), 1);
    EXPECT_EQ(c.listenSocket, 42);
    EXPECT_STREQ(c.localIP, "010.000.000.001");
}

}  // namespace
