// The service's main module: WinMain, the process entry (on Linux through core/main.cpp), runs
// the three stages VarnekInit, VarnekWork and VarnekExit on the main thread.
#pragma once

#include "config/settings.h"

// Keeps the service to one instance ("VARNEK_MTX"), then runs start-up, the accept loop and
// shut-down. `commandLine` is the path of the parameter file, taken as it stands (empty: the
// default file). Prints nothing and always returns 0: the log and "StartVarnekEvent" tell the
// outcome. Only `commandLine` is used.
//
// The process entry on Windows, where the C runtime calls it by its plain name with the raw
// command line after the program name (hence C linkage; the handles are passed as void*, which
// is what they are there); on Linux, core/main.cpp calls it.
extern "C" int WinMain(void* instance, void* previousInstance, char* commandLine, int showMode);

// Start-up: parameter file, log, terminal registry, listening socket, the three events, and
// "StartVarnekEvent" set. 1 = started; 0 = failed at some step (nothing undone). Main thread,
// before any other thread.
int VarnekInit(const char* commandLine, VarnekConfig* config);

// The accept loop: serves one terminal connection at a time, starts the maintenance runs and
// watches "StopVarnekEvent". 1 = stopped on request; 0 = an accept call failed. Main thread.
int VarnekWork(VarnekConfig* config);

// Shut-down: listening socket, socket library, "StopVarnekEvent" set once more, the three event
// handles closed. Always 1. Main thread.
int VarnekExit(VarnekConfig* config);

// Parameter file read when the command line is empty.
inline constexpr const char kDefaultParameterFile[] = "D:\\COMM\\MIRLAN.INI";
