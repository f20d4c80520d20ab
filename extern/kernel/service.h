// The system service: the one piece of the kernel layer that only Windows has. A program that
// the service control manager may start calls ServiceEntry from its process entry; started any
// other way, the program runs as it always did. Built only for Windows (extern/kernel/win32/).
#pragma once

namespace kernel {

// The body of the program: takes the command line after the program name, as the system holds
// it (the raw text, blanks and quotes included), and returns the process's exit status.
using ServiceBody = int (*)(char* commandLine);

// Runs `body` and returns its result, which the process entry returns as the exit status.
//
// Started by the service control manager as the service `serviceName`: `body` runs on a thread
// of its own while the calling thread serves the manager. The service reports "running" at once
// and takes the manager's stop and the system's pre-shutdown: either resets the existing event
// `stopEventName` exactly as an outside program's stop request does (after the same owner
// check), and while `body` still runs the service reports "stop pending" with a checkpoint that
// grows every second, so that the manager waits for the program's own orderly end instead of
// ending the process. A stop that comes before the program has made the event is delivered as
// soon as the event exists. When `body` returns, its result is the service's exit code: 0 is a
// normal stop, any other value is reported as a service-specific exit code (the manager's
// failure actions then apply).
//
// Started any other way: `body` runs on the calling thread, as if the program had no service
// part. Call it once, from the process entry.
int ServiceEntry(const char* serviceName, const char* stopEventName, ServiceBody body);

}  // namespace kernel
