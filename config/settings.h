// The service's thirteen settings: the parameter table of the group "VARNEK" and the settings
// record that every other part of the service reads.
#pragma once

#include <cstdint>

#include "config/keyini.h"

inline constexpr int kVarnekParamCount = 13;

// The settings record. One exists; WinMain owns it for the whole run. VarnekInit fills it,
// afterwards it is only read (main thread only). Field names are the keys' names.
struct VarnekConfig {
    int32_t TERMCHECK;     // 1: maintenance thread and download requests; 0: neither
    int32_t listenSocket;  // the listening socket (filled by VarnekInit)
    int32_t SRVPORT;
    int32_t SRVTOUT;
    int32_t BDETOUT;
    int32_t ERRLEVEL;
    int32_t MAXLOGSIZE;
    char localIP[16];      // this host's IP text (filled by VarnekInit)
    char BCHGIP[16];
    int32_t BCHGPORT;
    int32_t BCHGTOUT;
    char LOGDATEI[101];
    char MSGINDAT[101];
    char MSGOUTDAT[101];
    char TERMDAT[101];
};

// The service's parameter table, in static storage; zero fields as the process starts.
ParamDescriptor* VarnekParamTable();

// Copies the values of a table that KeyIniProcess has read into `config`'s setting fields
// (listenSocket and localIP are left alone). Returns 1, or 0 when a value cannot be taken
// as it stands (a BCHGIP longer than 15 characters); nothing is written beyond a field.
int CopySettings(const ParamDescriptor* table, VarnekConfig* config);
