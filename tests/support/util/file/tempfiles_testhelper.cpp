// A writer of a temporary file in a second process, for tempfiles_test:
//   tempfiles_testhelper
// opens a temporary file (OpenTempFile(1)) in the temporary folder that
// TMPDIR leads to, writes "partial" into it, prints its Windows path and
// waits for a line on its input. The test kills it to leave an orphan.
#include <cstdio>
#include <memory>

#include "util/file/tempfiles.h"

int main() {
    std::unique_ptr<HxFile> file(OpenTempFile(1));
    if (file->IsMemory()) return 3;
    file->Write("partial", 7);
    std::printf("%s\n", file->GetTempName().ToUtf8().c_str());
    std::fflush(stdout);
    char line[16];
    (void)std::fgets(line, sizeof line, stdin);
    return 0;
}
