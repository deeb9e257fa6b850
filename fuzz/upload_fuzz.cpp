// An upload body of any content, through the page component's UploadFile
// as the upload page calls it (data folder C:\data): the header and its
// information block are checked and, when they pass, the file is stored
// where the block's name says. Whatever the body, nothing outside the data
// folder is created, changed or removed.
//
// The input is one byte of switches, then the body. To reach past the
// checks that a random body never passes, the switches can have the
// harness put the right size, magic and version into the header, and take
// the information block from the input in plain text: the harness then sets
// the header's sum and enciphers the block with the service's key, as a
// client does.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/com/comptr.h"
#include "platform/cstring.h"
#include "platform/pathmap.h"
#include "platform/web/memorypage.h"
#include "platform/winpath.h"
#include "server/app.h"
#include "server/log.h"
#include "server/upload.h"
#include "server/zelsv20auto.h"
#include "util/crypt/streamcipher.h"

namespace fs = std::filesystem;

namespace {

const fuzz::DataTree* tree = nullptr;

// Every entry outside the data folder with its content ("" for a folder).
std::map<std::string, std::string> Outside() {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(tree->root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = it->path().string();
        if (fuzz::LinuxPathInside(path, tree->data)) {
            it.disable_recursion_pending();
            continue;
        }
        std::string content;
        if (it->is_regular_file()) {
            if (FILE* f = std::fopen(path.c_str(), "rb")) {
                char buffer[256];
                size_t n;
                while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) content.append(buffer, n);
                std::fclose(f);
            }
        }
        entries[path] = content;
    }
    return entries;
}

const std::map<std::string, std::string>* before = nullptr;

// The data folder as the tree lays it out, whatever an upload left in it.
void ResetData() {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(tree->data, ignored)) fs::remove_all(entry.path(), ignored);
    mkdir((tree->data + "/sub").c_str(), 0700);
    fuzz::WriteFile(tree->data + "/area.dat", "area");
    fuzz::WriteFile(tree->data + "/sub/s.dat", "s");
}

std::string Describe(const std::map<std::string, std::string>& entries) {
    std::string text;
    for (const auto& [path, content] : entries) text += path + " (" + std::to_string(content.size()) + " bytes)\n";
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tree = &fuzz::MakeDataTree();
    ReloadDriveMap();
    SetCurrentDirectoryW(tree->dataWin.c_str());
    const std::string logs = fuzz::ScratchFolder() + "/log";
    mkdir(logs.c_str(), 0700);
    LogFolder = CString(WindowsPathFromLinux(logs + "/"));
    DebugLevel = 0;
    before = new std::map<std::string, std::string>(Outside());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 16 * 1024) return 0;
    const uint8_t switches = data[0];
    std::vector<BYTE> body(data + 1, data + size);

    if (body.size() >= sizeof(FILEINFO_HD)) {
        FILEINFO_HD header = ReadFileInfoHeader(body.data());
        if (switches & 1) {
            header.nSize = kFileInfoHeaderSize;
            header.nMagic = kFileInfoMagic;
            header.nVer = kFileInfoVersion;
        }
        const size_t available = body.size() - sizeof header;
        if ((switches & 2) && header.nInfoLen >= 0 && static_cast<size_t>(header.nInfoLen) <= available) {
            BYTE* block = body.data() + sizeof header;
            UINT sum = 0;
            for (INT i = 0; i < header.nInfoLen; ++i) sum += block[i];
            header.nSum = static_cast<INT>(sum);
            EncipherBytes(block, static_cast<DWORD>(header.nInfoLen), UploadHeaderKey.data(),
                          static_cast<int>(UploadHeaderKey.size()));
        }
        std::memcpy(body.data(), &header, sizeof header);
    }

    // The user and password the block names, so that an accepted header
    // goes on to store its file.
    std::vector<BYTE> copy = body;
    FileInfoStrings strings;
    CString error;
    const BOOL accepted = CheckFileInfoHeader(copy.data(), static_cast<DWORD>(copy.size()),
                                              reinterpret_cast<const BYTE*>(UploadHeaderKey.data()),
                                              static_cast<int>(UploadHeaderKey.size()), strings, error);
    FUZZ_CHECK(accepted || !error.IsEmpty(), "refused without saying why");
    if (!accepted) return 0;

    {
        ComPtr<CZelSv20Auto> page = MakeCom<CZelSv20Auto>();
        MemoryPage memory(body, u"SESSION-1");
        page->OnStartPage(memory.Context());
        page->UploadFile(CString(tree->dataWin), strings.user, strings.password, 0);
        page->OnEndPage();
        memory.EndPage();
    }
    const std::map<std::string, std::string> after = Outside();
    FUZZ_CHECK(after == *before, "the upload of \"%s\" changed what lies outside the data folder; now:\n%s",
               strings.fileName.ToUtf8().c_str(), Describe(after).c_str());
    ResetData();
    return 0;
}
