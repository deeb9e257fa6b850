// Names for new files, temporary files, relative paths, quoting,
// environment expansion and shortcuts.
#include "util/file/pathutil.h"

#include <cstdlib>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/comptr.h"
#include "platform/environ.h"
#include "platform/file.h"
#include "platform/shelllink.h"
#include "platform/tempfile.h"
#include "platform/wintime.h"
#include "platform/winpath.h"
#include "util/file/fileopen.h"
#include "util/file/hxfile.h"
#include "util/file/hxmemfile.h"
#include "util/file/pathparts.h"
#include "util/text/textutil.h"

namespace {

// Room for each text of the link object.
constexpr int kLinkTextChars = 2048;
constexpr int kRelativeChars = 4096;
constexpr int kExpandChars = 65000;

bool IsFree(const CString& name) {
    return !FileExistsFast(name) && !FileExistsFast(name + u"-");
}

// Gives 0 to 9999; the callers pad it with zeros, so 42 becomes "00042" or "0042".
int RandomNumber() { return std::abs(std::rand()) % 10000; }

// The extra character in the buffer leaves room for the backslash. If the system gives no folder
// the result is empty, AddBackslashBuffer leaves it so, and names built on it are relative to the
// current directory.
CString TempFolder() {
    WCHAR path[MAX_PATH + 1] = {};
    if (GetTempPathW(MAX_PATH, path) == 0) path[0] = 0;
    AddBackslashBuffer(path);
    return CString(path);
}

}  // namespace

// ---- unique and dated names -------------------------------------------------

CString MakeUniqueFileName(LPCWSTR folder, LPCWSTR prefix, LPCWSTR extension) {
    // A passed folder is joined as it stands: "C:\t" with the prefix "a" would give a name
    // beginning "C:\ta".
    const CString dir = (folder && *folder) ? CString(folder) : TempFolder();
    CString base;
    base.Format(u"%s%u", prefix ? prefix : u"zel", static_cast<unsigned>(GetProcessThreadNumber()));
    const LPCWSTR ext = extension ? extension : u".tmp";
    CString name;
    // With an empty extension the plain name is skipped and the search starts at the counter
    // 00000.
    if (*ext) {
        name.Format(u"%s%s%s", dir, base, ext);
        if (IsFree(name)) return name;
    }
    for (int n = 0; n < 10000; ++n) {
        name.Format(u"%s%s%05d%s", dir, base, n, ext);
        if (IsFree(name)) return name;
    }
    for (int tries = 0; tries < 10000; ++tries) {
        const int a = RandomNumber();
        const int b = RandomNumber();
        name.Format(u"%s%s%05d%05d%s", dir, base, a, b, ext);
        if (IsFree(name)) return name;
    }
    // OpenNamed takes this empty name as the sign to use a memory file.
    return CString();
}

CString MakeUniqueTempName(LPCWSTR prefix, LPCWSTR extension) {
    return MakeUniqueFileName(nullptr, prefix, extension);
}

BOOL MakeDatedName(CString& name, LPCWSTR folder, LPCWSTR extension) {
    CString base(folder);
    AddBackslash(base);
    // The clock is read once, so all names tried share one time stamp even if the search runs into
    // the next second.
    SYSTEMTIME now{};
    GetLocalTime(&now);
    base.AppendFormat(u"%04d%02d%02d-%02d%02d%02d", static_cast<int>(now.wYear), static_cast<int>(now.wMonth),
                      static_cast<int>(now.wDay), static_cast<int>(now.wHour), static_cast<int>(now.wMinute),
                      static_cast<int>(now.wSecond));
    LPCWSTR ext = extension ? extension : u"";
    for (int n = 0; n < 10000; ++n) {
        name.Format(u"%s-%d%s", base, n, ext);
        if (!FileExistsFast(name)) return TRUE;
    }
    for (int tries = 0; tries < 10000; ++tries) {
        // The padding keeps "-0042" apart from the counter's "-42".
        name.Format(u"%s-%04d%s", base, RandomNumber(), ext);
        if (!FileExistsFast(name)) return TRUE;
    }
    return FALSE;
}

// ---- temporary files -----------------------------------------------------------

namespace {

// Shared last step of both temporary-file functions. An empty name and a failed creation end
// alike, in a memory file with `name` emptied, so callers can tell the two kinds of result apart
// by the name.
CFile* OpenNamed(CString& name, DWORD flags) {
    HxFile* file = nullptr;
    if (!name.IsEmpty())
        file = (flags & HXFILE_MODE_TEMPORARY) ? CreateTempNamedFile(name) : CreateFileForWrite(name);
    if (file) return file;
    name.Empty();
    return new HxMemFile();
}

}  // namespace

CFile* OpenNewTempFile(CString& name, DWORD flags) {
    WCHAR folder[MAX_PATH + 1] = {};
    WCHAR made[MAX_PATH + 1] = {};
    CString prefix;
    prefix.Format(u"ZEL%u", static_cast<unsigned>(GetProcessThreadNumber()));
    // Emptied before the system calls, so a failure of either one reaches OpenNamed as an empty
    // name.
    name.Empty();
    // The unique number 0 makes the system choose the number and create the file, so the name is
    // already taken when OpenNamed opens it.
    if (GetTempPathW(MAX_PATH, folder) != 0 && GetTempFileNameW(folder, prefix, 0, made) != 0) name = made;
    return OpenNamed(name, flags);
}

CFile* OpenUniqueTempFile(LPCWSTR prefix, LPCWSTR extension, CString& name, DWORD flags) {
    name = MakeUniqueTempName(prefix, extension);
    return OpenNamed(name, flags);
}

// ---- relative paths, quoting, environment ------------------------------------------

CString MakeRelativePath(LPCWSTR from, BOOL fromIsFolder, LPCWSTR to, BOOL toIsFolder) {
    if (from && *from && to) {
        std::vector<WCHAR> out(kRelativeChars, 0);
        // Fails when the paths share no root, as with "C:\a" and "D:\b"; `to` is then returned
        // below.
        if (PathRelativePathToW(out.data(), from, fromIsFolder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL, to,
                                toIsFolder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL)) {
            // ".\b.txt" becomes "b.txt", while "..\b.txt" stays because its second character is a
            // dot.
            LPCWSTR p = out.data();
            while (p[0] == u'.' && p[1] == u'\\') p += 2;
            return CString(p);
        }
    }
    return CString(to);
}

CString QuoteIfSpaced(LPCWSTR path) {
    if (!path || !*path) return CString();
    CString s(path);
    // Only a space counts, and existing quotes are not looked at: a quoted path with a space gets
    // a second pair.
    if (s.Find(u' ') < 0) return s;
    CString quoted;
    quoted.Format(u"\"%s\"", path);
    return quoted;
}

CString Unquote(LPCWSTR path) {
    if (!path || !*path) return CString();
    CString s(path);
    const int n = s.GetLength();
    // In a lone quote the first and last character are the same one, so the length test keeps Mid
    // from getting a count of -1.
    if (s[0] == u'"' && s[n - 1] == u'"') return n >= 2 ? s.Mid(1, n - 2) : CString();
    return s;
}

LPCWSTR ExpandEnvironment(LPCWSTR text, CString& buffer) {
    // `buffer` is left untouched here and may still hold an earlier result, so use the returned
    // pointer.
    if (!text || !*text) return text;
    std::vector<WCHAR> out(kExpandChars, 0);
    const DWORD n = ExpandEnvironmentStringsW(text, out.data(), kExpandChars);
    // A count above the capacity means the expansion did not fit, which is handled like a failure.
    if (n == 0 || n > static_cast<DWORD>(kExpandChars))
        buffer = text;
    else
        buffer = out.data();
    return buffer;
}

DWORD ExpandEnvironmentToBuffer(LPCWSTR text, LPWSTR buffer, int size) {
    // This comes before `text` is read, so a `text` that points at `buffer` counts as empty and
    // gives 0.
    if (buffer && size > 0) buffer[0] = 0;
    if (!text || !*text || !buffer || size <= 0) return 0;
    SetStringN(buffer, text, size);
    // The system reads and writes one buffer here: expand from a copy.
    const CString source(buffer);
    return ExpandEnvironmentStringsW(source, buffer, static_cast<DWORD>(size));
}

// ---- shortcuts -------------------------------------------------------------------------

BOOL ResolveLnk(LPCWSTR path, CString& target, CString& arguments) {
    target.Empty();
    arguments.Empty();
    if (!path || !*path) return FALSE;
    ComPtr<IShellLinkW> link;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(link.Put()))))
        return FALSE;
    // The link object reads the file through its IPersistFile interface; what it loads is then
    // queried through `link`.
    ComPtr<IPersistFile> file;
    if (FAILED(link.As(file)) || FAILED(file->Load(path, STGM_READ))) return FALSE;
    // No window is ever shown, so the link needs no owner window.
    if (FAILED(link->Resolve(nullptr, 0))) return FALSE;
    std::vector<WCHAR> text(kLinkTextChars, 0);
    if (SUCCEEDED(link->GetPath(text.data(), kLinkTextChars, nullptr, SLGP_UNCPRIORITY))) target = text.data();
    // Cleared so that nothing of the target can show up in the arguments. Failing to read the
    // arguments just leaves them empty and does not change the result.
    text.assign(kLinkTextChars, 0);
    if (SUCCEEDED(link->GetArguments(text.data(), kLinkTextChars))) arguments = text.data();
    return !target.IsEmpty();
}

BOOL ResolveShortcut(LPCWSTR path, CString& target, CString& arguments) {
    // Returns before ResolveLnk runs, so `target` and `arguments` keep their old contents in this
    // case.
    if (!FileExistsEx(path, FALSE)) return FALSE;
    if (ResolveLnk(path, target, arguments)) return TRUE;
    HxPathParts parts(path);
    CString withLnk;
    // The extension is kept: "C:\d\app.exe" is tried as "C:\d\app.exe.lnk". The second ResolveLnk
    // empties both strings again, so nothing from the first attempt remains.
    withLnk.Format(u"%s%s%s%s.lnk", parts.drive, parts.folder, parts.title, parts.ext);
    return ResolveLnk(withLnk, target, arguments);
}
