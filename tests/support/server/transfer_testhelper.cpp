// A second process for the tests of compressed copies: it builds a copy and
// stops in the middle of it until the test kills it, as a crash would.
//
//   transfer_testhelper build <file> <copy> <bytes>
//       builds the copy <copy> of the whole file <file>; once <bytes> of the
//       file have gone to the compressor (and what it made of them has been
//       written), prints "stopped" and waits for a line that never comes.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/afxfile.h"
#include "platform/cstring.h"
#include "server/transfer.h"
#include "util/file/fileopen.h"
#include "util/file/hxfile.h"

namespace {

// The file's bytes until `stopAfter` of them were handed out; the next read
// stops the process.
class StoppingSource : public CFile {
public:
    StoppingSource(CFile* file, unsigned long long stopAfter) : file_(file), stopAfter_(stopAfter) {}
    UINT Read(void* buffer, UINT count) override {
        if (given_ >= stopAfter_) {
            std::fputs("stopped\n", stdout);
            std::fflush(stdout);
            char line[16];
            (void)std::fgets(line, sizeof line, stdin);
            std::_Exit(3);  // the test went away without killing us
        }
        const UINT n = file_->Read(buffer, count);
        given_ += n;
        return n;
    }

private:
    std::unique_ptr<CFile> file_;
    unsigned long long stopAfter_;
    unsigned long long given_ = 0;
};

int usage() {
    std::fprintf(stderr, "usage: transfer_testhelper build <file> <copy> <bytes>\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 || std::string(argv[1]) != "build") return usage();
    const CString file = CString::FromUtf8(argv[2]);
    const CString copyPath = CString::FromUtf8(argv[3]);
    CFile* opened = OpenLocalForRead(file);
    if (!opened) return 1;
    StoppingSource source(opened, std::strtoull(argv[4], nullptr, 10));
    CFile* copy = nullptr;
    int code = 0;
    const CopyBuild built = BuildCompressedCopy(&source, copyPath, &copy, &code);
    delete copy;
    std::printf("finished %d\n", static_cast<int>(built));
    return 0;
}
