// One terminal connection from its frame to its reply.
#pragma once

#include "config/settings.h"
#include "journal/journal.h"

// The incoming and the reply record of the connection being served, in static storage.
// VarnekWork zero-fills both before each connection and fills the incoming record's
// deviceType, ip and the ip in its bookingHeader; HandleSession fills the rest. Main thread.
extern MessageRecord g_incomingRecord;
extern MessageRecord g_replyRecord;

// Reads one frame from `clientSocket`, journals it, acts on it and writes exactly one reply,
// which it journals. Always returns 1; does not close the socket. Main thread.
int HandleSession(const VarnekConfig* config, int clientSocket);
