// Process entry on Windows: the service shell around WinMain. Started by the service control
// manager, the gateway runs as the service "VARNEK" and the manager's stop resets
// "StopVarnekEvent"; started any other way, it is the windowless program it always was. Either
// way WinMain gets the raw command line after the program name and its result is the exit
// status (and the service's exit code).
#include "core/varnek.h"
#include "extern/kernel/service.h"

namespace {

int RunGateway(char* commandLine) {
    return WinMain(nullptr, nullptr, commandLine, 0);
}

}  // namespace

int main() {
    return kernel::ServiceEntry("VARNEK", "StopVarnekEvent", RunGateway);
}
