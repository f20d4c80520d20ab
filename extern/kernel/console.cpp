// The console key wait of the parameter reader's listing: a key press without Enter and
// without echo, written once above the console primitives of os.h.

#include "extern/kernel/kernel.h"
#include "extern/kernel/os.h"

namespace kernel {

bool ConsoleKeyWaiting() {
    if (!os::OpenConsoleKeys())
        return true;  // no console: nobody could ever press a key
    return os::WaitConsoleKey(0);
}

int ConsoleReadKey() {
    if (!os::OpenConsoleKeys())
        return -1;
    // Short slices so that a thread asked to stop does not sit in the read.
    constexpr uint32_t kSliceMs = 100;
    int key = -1;
    for (;;) {
        if (os::WaitConsoleKey(kSliceMs)) {
            key = os::TakeConsoleKey();
            break;
        }
        if (ThreadStopRequested())
            break;
    }
    os::CloseConsoleKeys();
    return key;
}

}  // namespace kernel
