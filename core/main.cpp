// Process entry on Linux: hands WinMain the command line the way the service's original platform
// does, the text after the program name as one path. (On Windows core/entry_win32.cpp's main
// does it, through the service shell kernel::ServiceEntry; this file is not part of that build.)
#include <string>

#include "core/varnek.h"

int main(int argc, char** argv) {
    // The shell has already split the line into words; joining them with single blanks gives
    // the one path back. Quotes are not removed: they stay part of the path.
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            commandLine += ' ';
        commandLine += argv[i];
    }
    // WinMain's result is the exit status on every platform.
    return WinMain(nullptr, nullptr, commandLine.data(), 0);
}
