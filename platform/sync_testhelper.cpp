// A second process for the named-mutex tests. Usage: sync_testhelper NAME.
// Reads one command a line from stdin and answers with one line on stdout:
//   create OWNER   CreateMutexW(NAME, OWNER)  -> "<got a handle 0/1> <last error>"
//   open           OpenMutexW(NAME)           -> "<got a handle 0/1> <last error>"
//   wait MS        WaitForSingleObject        -> "<wait result>"
//   release        ReleaseMutex               -> "1", or "0 <last error>"
//   exit           ends the process at once, releasing nothing
// End of input ends it the same way. Commands run on the main thread, so a
// mutex taken by one command is still owned by the thread at the next.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/lasterror.h"
#include "platform/sync.h"
#include "platform/utf16.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: sync_testhelper NAME\n";
        return 2;
    }
    const std::u16string name = Utf8ToUtf16(argv[1]);
    HANDLE h = nullptr;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "create" || cmd == "open") {
            int owner = 0;
            in >> owner;
            if (h) CloseHandle(h);
            h = cmd == "create" ? CreateMutexW(nullptr, owner, name.c_str())
                                : OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name.c_str());
            DWORD err = GetLastError();
            std::cout << (h ? 1 : 0) << ' ' << err << std::endl;
        } else if (cmd == "wait") {
            DWORD ms = 0;
            in >> ms;
            std::cout << WaitForSingleObject(h, ms) << std::endl;
        } else if (cmd == "release") {
            if (ReleaseMutex(h))
                std::cout << 1 << std::endl;
            else
                std::cout << 0 << ' ' << GetLastError() << std::endl;
        } else if (cmd == "exit") {
            break;
        } else {
            std::cout << "?" << std::endl;
        }
    }
    return 0;
}
