// Started by versions_test: `versions_testhelper PATH` asks for the deferred
// deletion of PATH and ends at once; exit code 0 when the script started.
#include "platform/cstring.h"
#include "util/file/versions.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    return DeleteFileDeferred(CString::FromUtf8(argv[1])) ? 0 : 1;
}
