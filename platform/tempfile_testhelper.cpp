// A writer of a temporary file in a second process, for tempfile_test:
//   tempfile_testhelper WINDOWS-PATH
// makes the file (exclusively), writes "partial" into it, marks it as its
// own (OpenTempFileMark) and prints "marked"; at a line on its input it
// takes the mark off again and prints "released". The test kills it to
// leave an orphan behind.
#include <cstdio>
#include <string>

#include "platform/file.h"
#include "platform/handles.h"
#include "platform/tempfile.h"
#include "platform/utf16.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::u16string path = Utf8ToUtf16(argv[1]);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    DWORD written = 0;
    WriteFile(file, "partial", 7, &written, nullptr);
    CloseHandle(file);
    HANDLE mark = OpenTempFileMark(path.c_str());
    if (mark == INVALID_HANDLE_VALUE) return 4;
    std::puts("marked");
    std::fflush(stdout);
    char line[16];
    if (!std::fgets(line, sizeof line, stdin)) return 5;
    CloseTempFileMark(mark);
    std::puts("released");
    std::fflush(stdout);
    return 0;
}
