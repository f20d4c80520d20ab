// The console primitives on a Windows console: its input records give a key press without
// Enter and without echo as they are, so no mode is changed.
//
// The gateway itself is a GUI-subsystem program and has no console: the key wait answers at
// once there, and what it says before its log is open goes to the Event Log. A console program
// of this layer (a test, a tool) reads the keys of its console.
#include "extern/kernel/os.h"
#include "extern/kernel/win32/kernel_win32.h"

namespace kernel::os {
namespace {

// The console's input handle, or null when standard input is no console.
HANDLE ConsoleInput() {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (in == nullptr || in == INVALID_HANDLE_VALUE || !::GetConsoleMode(in, &mode))
        return nullptr;
    return in;
}

// A key press that gives a character: what a "press a key" wait counts. Releases, a modifier
// pressed alone, mouse and window events do not.
bool IsKeyPress(const INPUT_RECORD& record) {
    return record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
           record.Event.KeyEvent.uChar.AsciiChar != 0;
}

// True when a key press is the next input record. Records before it that are not key presses
// are taken away, so that they cannot hide a key behind them.
bool KeyPressFirst(HANDLE in) {
    for (;;) {
        INPUT_RECORD record{};
        DWORD n = 0;
        if (!::PeekConsoleInputA(in, &record, 1, &n) || n == 0)
            return false;
        if (IsKeyPress(record))
            return true;
        ::ReadConsoleInputA(in, &record, 1, &n);
    }
}

}  // namespace

bool OpenConsoleKeys() {
    return ConsoleInput() != nullptr;
}

bool WaitConsoleKey(uint32_t ms) {
    HANDLE in = ConsoleInput();
    if (in == nullptr)
        return false;
    if (KeyPressFirst(in))
        return true;
    if (ms == 0)
        return false;
    ::WaitForSingleObject(in, ms);
    return KeyPressFirst(in);
}

int TakeConsoleKey() {
    HANDLE in = ConsoleInput();
    INPUT_RECORD record{};
    DWORD n = 0;
    if (in == nullptr || !::ReadConsoleInputA(in, &record, 1, &n) || n != 1)
        return -1;
    return static_cast<unsigned char>(record.Event.KeyEvent.uChar.AsciiChar);
}

void CloseConsoleKeys() {}

}  // namespace kernel::os

namespace kernel {

void ReportBeforeLog(const std::string& text) {
    win32::ReportToEventLog(text);
}

}  // namespace kernel
