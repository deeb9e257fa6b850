// A second process for the lock-file tests. Usage: semaphore_testhelper BASE.
// Reads one command a line from stdin and answers with one line on stdout:
//   lock      takes the lock of BASE (a new object)  -> "<IsLocked 0/1>"
//   release   releases it                            -> "released"
// End of input destroys the object (releasing the lock) and ends the
// process; a test that kills the process leaves the lock files behind.
#include <iostream>
#include <memory>
#include <string>

#include "platform/cstring.h"
#include "util/file/semaphore.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: semaphore_testhelper BASE\n";
        return 2;
    }
    const CString base = CString::FromUtf8(argv[1]);
    std::unique_ptr<HxSemaphore> lock;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "lock") {
            lock = std::make_unique<HxSemaphore>(base);
            std::cout << (lock->IsLocked() ? 1 : 0) << std::endl;
        } else if (line == "release") {
            lock.reset();
            std::cout << "released" << std::endl;
        } else {
            std::cout << "?" << std::endl;
        }
    }
    return 0;
}
