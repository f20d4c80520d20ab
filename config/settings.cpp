// The service's parameter table and the copy of its values into the settings record.
#include "config/settings.h"

#include <cstring>

namespace {

constexpr ParamDescriptor Setting(int32_t tokenId, const char* paramToken, int32_t type, double min,
                                  double max, const char* defaultText, const char* comment) {
    ParamDescriptor d{};
    d.groupToken = "VARNEK";
    d.paramToken = paramToken;
    d.tokenId = tokenId;
    d.min = min;
    d.max = max;
    d.type = type;
    d.defaultText = defaultText;
    d.comment = comment;
    return d;
}

// Index of each setting in the table (its tokenId).
enum Index {
    kSrvPort = 0,
    kLogDatei,
    kMsgInDat,
    kMsgOutDat,
    kTermDat,
    kMaxLogSize,
    kErrLevel,
    kSrvTout,
    kBdeTout,
    kBchgIp,
    kBchgPort,
    kBchgTout,
    kTermCheck,
};

// The defaults and comments are shown by the reader's listing only; the service reads without
// KEYINI_CHECK, so a missing or unacceptable value leaves its setting zero.
constinit ParamDescriptor table[kVarnekParamCount] = {
    Setting(0, "SRVPORT", TYPINT, 1, 30000, "6664", "BDE-Empfangs-Port"),
    Setting(1, "LOGDATEI", TYPSTRING, 1, 50, "VARNEK.LOG", "VARNEK-Logdatei"),
    Setting(2, "MSGINDAT", TYPSTRING, 1, 50, "MSGIN.LOG", "MSGIN-Logdatei"),
    Setting(3, "MSGOUTDAT", TYPSTRING, 1, 50, "MSGOUT.LOG", "MSGOUT-Logdatei"),
    Setting(4, "TERMDAT", TYPSTRING, 1, 50, "TERM.DAT", "Terminaldatei"),
    Setting(5, "MAXLOGSIZE", TYPINT, 1, 10000, "2000", "max. Logdateigroesse"),
    Setting(6, "ERRLEVEL", TYPINT, 0, 10000, "1000", "ErrorLoglevel"),
    Setting(7, "SRVTOUT", TYPINT, 0, 10000, "60", "BDE-Server-TimeOut"),
    Setting(8, "BDETOUT", TYPINT, 0, 1000, "3", "BDE-Receive-TimeOut"),
    Setting(9, "BCHGIP", TYPSTRING, 0, 20, "0.0.0.0", "IP Buchungs-Prog."),
    Setting(10, "BCHGPORT", TYPINT, 1, 30000, "3333", "Port Buchungs-Prog."),
    Setting(11, "BCHGTOUT", TYPINT, 1, 1000, "5", "Timeout Buchung-Antw"),
    Setting(12, "TERMCHECK", TYPBOOL, 0, 0, "FALSE", "Terminal Zeitsetzen/Download"),
};

// Copies a text value into a field of `size` bytes. False, with the field left empty, when the
// text does not fit whole: a cut text would name a different file or host.
template <size_t size>
bool CopyText(const ParamDescriptor& d, char (&field)[size]) {
    size_t n = strnlen(d.value.text, sizeof d.value.text);
    if (n >= size) {
        field[0] = '\0';
        return false;
    }
    std::memcpy(field, d.value.text, n);
    field[n] = '\0';
    return true;
}

}  // namespace

ParamDescriptor* VarnekParamTable() {
    return table;
}

int CopySettings(const ParamDescriptor* t, VarnekConfig* config) {
    config->SRVPORT = t[kSrvPort].value.number;
    config->MAXLOGSIZE = t[kMaxLogSize].value.number;
    config->ERRLEVEL = t[kErrLevel].value.number;
    config->SRVTOUT = t[kSrvTout].value.number;
    config->BDETOUT = t[kBdeTout].value.number;
    config->BCHGPORT = t[kBchgPort].value.number;
    config->BCHGTOUT = t[kBchgTout].value.number;
    config->TERMCHECK = t[kTermCheck].value.number;
    bool whole = CopyText(t[kLogDatei], config->LOGDATEI);
    whole = CopyText(t[kMsgInDat], config->MSGINDAT) && whole;
    whole = CopyText(t[kMsgOutDat], config->MSGOUTDAT) && whole;
    whole = CopyText(t[kTermDat], config->TERMDAT) && whole;
    // BCHGIP admits 20 characters but its field holds 15: a cut address would send bookings to
    // another host, so such a value is refused and the service does not start.
    whole = CopyText(t[kBchgIp], config->BCHGIP) && whole;
    return whole ? 1 : 0;
}
