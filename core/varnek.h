// The service's main module: WinMain, the process entry (on Linux through core/main.cpp), runs
// the three stages on the main thread: VarnekInit (start-up), VarnekWork (the accept loop, which
// serves the terminals and decides when to stop) and VarnekExit (shut-down).
#pragma once

#include "config/settings.h"

// The process's exit status, one per cause, so that a supervisor's restart-on-failure fires and
// an operator can tell the causes apart without the log (which some of them never open).
enum VarnekExitStatus : int {
    kExitStopped = 0,         // stopped on request, or another instance already runs
    kExitAcceptFailed = 1,    // ran, then an accept call failed (logged)
    kExitParameterFile = 2,   // the parameter file cannot be opened or read (silent, but for
                              // a comment run on over LF line ends: kernel::ReportBeforeLog)
    kExitSettingRefused = 3,  // a setting the service cannot run with (logged)
    kExitLog = 4,             // the service log cannot be opened (silent)
    kExitTerminalFile = 5,    // the terminal file cannot be read (logged)
    kExitListen = 6,          // the listening socket cannot be opened (logged)
    kExitNamedObjects = 7,    // the mutex or an event cannot be created (silent)
    kExitForeignObject = 8,   // Windows: the mutex or an event exists with a foreign owner
                              // (Event Log; for an event also the log)
};

// Keeps the service to one instance ("VARNEK_MTX"), then runs start-up, the accept loop and
// shut-down. `commandLine` is the path of the parameter file, taken as it stands (empty: the
// default file). Prints nothing (but kernel::ReportBeforeLog's line when a parameter file cannot
// be read in which a `//` comment ran on over LF line ends without CR); returns the exit status
// (VarnekExitStatus), which the process entry passes on as it stands. Only `commandLine` is used.
//
// The program's entry point under the name the service's original platform gives it (hence C
// linkage; the handles are passed as void*, which is what they are there). On Windows
// core/entry_win32.cpp calls it, inside the service shell, with the raw command line after the
// program name, and the returned status ends the process (and is the service's exit code); on
// Linux, core/main.cpp calls it.
extern "C" int WinMain(void* instance, void* previousInstance, char* commandLine, int showMode);

// Start-up: parameter file, log, terminal registry, listening socket, the three events, and
// "StartVarnekEvent" set. 1 = started; 0 = failed at some step (nothing undone), whose exit
// status VarnekInitFailure() then tells. Main thread, before any other thread.
int VarnekInit(const char* commandLine, VarnekConfig* config);

// The exit status for the step at which the last VarnekInit failed. Main thread.
int VarnekInitFailure();

// The accept loop: serves one terminal connection at a time, starts the maintenance runs and
// watches "StopVarnekEvent". 1 = stopped on request; 0 = an accept call failed. Main thread.
int VarnekWork(VarnekConfig* config);

// Shut-down: listening socket, socket library, "StopVarnekEvent" set once more, the three event
// handles closed. Always 1. Main thread.
int VarnekExit(VarnekConfig* config);

// Parameter file read when the command line is empty.
inline constexpr const char kDefaultParameterFile[] = "D:\\COMM\\MIRLAN.INI";
