// Names a client puts in a download or upload request: byte-range names,
// compressed-copy names and version names, with the inside-folder test the
// pages and the upload run first. The input is the name (UTF-8), taken as
// the download page takes its path parameter: "/" read as "\", relative to
// the data folder unless absolute.
//
// Whatever name the inside-folder test accepts, the file that would really
// be opened for it (the Linux path the platform maps it to, with the file
// layer's own choice of spelling) must lie in the data folder; so must the
// real file of a byte range and the compressed copy of an accepted name,
// and the version name of a name accepted below the folder. A range's real
// file and a copy must also lie in the request's own folder.
//
// And whatever the name, accepted or not (a page may forget the test):
// opened for reading under a file root of the data folder, as the host
// runs its pages, it, its range's real file and its copies are never a file
// outside the data folder, through whatever links the tree holds beneath
// and beside it (fuzz::AddLinks).
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "fuzz/fuzz_support.h"
#include "platform/cstring.h"
#include "platform/file.h"
#include "platform/fileroot.h"
#include "platform/handles.h"
#include "platform/pathmap.h"
#include "platform/winpath.h"
#include "server/transfer.h"
#include "util/file/versions.h"

namespace {

const fuzz::DataTree* tree = nullptr;
// The data folder's file root, and every file of the tree outside it.
std::shared_ptr<const FileRoot>* root = nullptr;
std::set<std::pair<dev_t, ino_t>>* outsideFiles = nullptr;

void FindOutsideFiles() {
    outsideFiles = new std::set<std::pair<dev_t, ino_t>>;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(tree->root, ec), end; !ec && it != end; it.increment(ec)) {
        if (fuzz::LinuxPathInside(it->path().string(), tree->data)) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) outsideFiles->emplace(st.st_dev, st.st_ino);
    }
    FUZZ_CHECK(outsideFiles->size() >= 3, "the tree holds %zu files outside the data folder", outsideFiles->size());
}

// Opened for reading under the data folder's file root, `path` is no file
// outside the data folder (or opens nothing).
void CheckOpensNothingOutside(const CString& path, const char* what, const CString& request) {
    HANDLE h;
    {
        ScopedFileRoot confined(*root);
        h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) return;
    struct stat st {};
    const int fd = FileDescriptorOfHandle(h);
    const bool known = fd >= 0 && fstat(fd, &st) == 0;
    CloseHandle(h);
    FUZZ_CHECK(known, "%s \"%s\" opened, but its file cannot be looked at", what, path.ToUtf8().c_str());
    FUZZ_CHECK(outsideFiles->count({st.st_dev, st.st_ino}) == 0,
               "%s \"%s\" (request \"%s\") opened under the data folder's file root a file outside it (inode %lu)",
               what, path.ToUtf8().c_str(), request.ToUtf8().c_str(), static_cast<unsigned long>(st.st_ino));
}

std::string Linux(const CString& path) {
    std::string linux;
    return MapWindowsPath(path, linux) ? linux : std::string();
}

std::string Parent(const std::string& linux) {
    const size_t slash = linux.find_last_of('/', linux.size() > 1 ? linux.size() - 2 : 0);
    return slash == std::string::npos ? std::string() : linux.substr(0, slash);
}

// The file that `path` opens lies in the data folder (a path that maps
// nowhere opens nothing).
void CheckInData(const CString& path, const char* what, const CString& request) {
    const std::string linux = Linux(path);
    FUZZ_CHECK(linux.empty() || fuzz::LinuxPathInside(linux, tree->data),
               "%s \"%s\" (request \"%s\") opens %s, outside the data folder %s", what, path.ToUtf8().c_str(),
               request.ToUtf8().c_str(), linux.c_str(), tree->data.c_str());
}

// `path` names an entry of the folder that `request` is written in (the
// text up to its last backslash).
void CheckSameFolder(const CString& path, const CString& request, const char* what) {
    const std::u16string& text = request.Str();
    const size_t slash = text.rfind(u'\\');
    if (slash == std::u16string::npos) return;
    std::string a = Linux(path), b = Linux(CString(text.substr(0, slash + 1)));
    if (a.empty() || b.empty()) return;
    while (b.size() > 1 && b.back() == '/') b.pop_back();
    FUZZ_CHECK(Parent(a) == b, "%s \"%s\" lies in %s, the request \"%s\" in %s", what, path.ToUtf8().c_str(),
               Parent(a).c_str(), request.ToUtf8().c_str(), b.c_str());
}

bool IsAbsolute(const std::u16string& p) {
    return !p.empty() && (p[0] == u'\\' || (p.size() >= 2 && p[1] == u':' &&
                                            ((p[0] >= u'a' && p[0] <= u'z') || (p[0] >= u'A' && p[0] <= u'Z'))));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tree = &fuzz::MakeDataTree();
    fuzz::AddLinks(*tree);
    ReloadDriveMap();
    SetCurrentDirectoryW(tree->dataWin.c_str());
    root = new std::shared_ptr<const FileRoot>(FileRoot::Open(tree->data));
    FUZZ_CHECK(*root, "the data folder %s cannot be a file root", tree->data.c_str());
    FindOutsideFiles();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024) return 0;
    std::u16string p = CString::FromUtf8(std::string_view(reinterpret_cast<const char*>(data), size)).Str();
    if (p.find(u'\0') != std::u16string::npos) return 0;  // the pages pass terminated strings
    for (char16_t& c : p)
        if (c == u'/') c = u'\\';
    const CString folder(tree->dataWin);
    const CString request = IsAbsolute(p) ? CString(p) : folder + u"\\" + CString(p);

    CheckOpensNothingOutside(request, "name", request);
    const BOOL inside = IsPathInsideFolder(request, folder);
    const BOOL below = IsPathBelowFolder(request, folder);
    FUZZ_CHECK(!below || inside, "\"%s\" below the folder but not inside it", request.ToUtf8().c_str());
    if (inside) CheckInData(request, "accepted name", request);

    ByteRangeRequest range;
    if (ParseByteRangeName(request, range)) {
        CheckOpensNothingOutside(range.realPath, "range's real file", request);
        CheckSameFolder(range.realPath, request, "range's real file");
        // Only a file has a range or a copy, and a file lies below the
        // folder: the folder itself ("C:\\data\\..\\data..") names none.
        if (below) CheckInData(range.realPath, "range's real file", request);
    }
    for (LPCWSTR suffix : {u"cpz", u"cps"}) {
        const CString copy = MakeCompressedCopyName(request, suffix);
        if (copy.IsEmpty()) continue;
        CheckOpensNothingOutside(copy, "compressed copy", request);
        CheckSameFolder(copy, request, "compressed copy");
        if (below) CheckInData(copy, "compressed copy", request);
    }
    for (UINT number : {1u, 12u, 0xFFFFFFFFu}) {
        const CString version = MakeGenerationName(request, number, FALSE);
        if (below) CheckInData(version, "version name", request);
    }
    GetGenerationNumber(request);
    return 0;
}
