// A second process for the file tests: it opens, deletes or moves a file
// through the file layer and prints the Win32 result code (0 for success) on
// one line of its standard output.
//
//   file_testhelper open   <linux path> <access> <share> <disposition>
//   file_testhelper hold   <linux path> <access> <share> <disposition>
//   file_testhelper delete <linux path>
//   file_testhelper move   <linux from> <linux to> <flags>
//   file_testhelper lockfolder <linux path> <wait>
//
// Numbers may be written in hexadecimal with 0x. "open" closes the file at
// once; "hold" keeps it open until its standard input ends (or a line
// arrives), so that the test decides when the second process lets go.
// "lockfolder" takes the update lock of the path's folder and holds it the
// same way.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/file.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/pathmap.h"

namespace {

DWORD number(const char* text) { return static_cast<DWORD>(std::strtoul(text, nullptr, 0)); }

void report(DWORD code) {
    std::printf("%u\n", static_cast<unsigned>(code));
    std::fflush(stdout);
}

int usage() {
    std::fprintf(stderr, "usage: file_testhelper open|hold|delete|move ...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    std::string verb = argv[1];
    std::u16string path = WindowsPathFromLinux(argv[2]);
    if ((verb == "open" || verb == "hold") && argc == 6) {
        HANDLE h = CreateFileW(path.c_str(), number(argv[3]), number(argv[4]), nullptr,
                               number(argv[5]), FILE_ATTRIBUTE_NORMAL, nullptr);
        report(h == INVALID_HANDLE_VALUE ? GetLastError() : 0);
        if (h != INVALID_HANDLE_VALUE && verb == "hold") {
            char line[64];
            (void)std::fgets(line, sizeof line, stdin);
        }
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        return 0;
    }
    if (verb == "delete" && argc == 3) {
        report(DeleteFileW(path.c_str()) ? 0 : GetLastError());
        return 0;
    }
    if (verb == "move" && argc == 5) {
        std::u16string to = WindowsPathFromLinux(argv[3]);
        report(MoveFileExW(path.c_str(), to.c_str(), number(argv[4])) ? 0 : GetLastError());
        return 0;
    }
    if (verb == "lockfolder" && argc == 4) {
        HANDLE h = LockFolderOfPath(path.c_str(), number(argv[3]) != 0);
        report(h == INVALID_HANDLE_VALUE ? GetLastError() : 0);
        if (h != INVALID_HANDLE_VALUE) {
            char line[64];
            (void)std::fgets(line, sizeof line, stdin);
            CloseHandle(h);
        }
        return 0;
    }
    return usage();
}
