// Numbered older versions of a file, and deferred replacement scripts.
#include "util/file/versions.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/afxexcept.h"
#include "platform/afxfile.h"
#include "platform/codepage.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/process.h"
#include "platform/tempfile.h"
#include "platform/winerror.h"
#include "platform/winuser.h"
#include "platform/utf16.h"
#include "util/file/fileopen.h"
#include "util/file/hxfile.h"
#include "util/file/pathparts.h"
#include "util/file/pathutil.h"
#include "util/file/textstream.h"

namespace {

// The integer value of a text: optional leading blanks and a sign, then
// decimal digits up to the first other character; 0 without digits. Values
// beyond the 32-bit range stop at its ends.
int IntegerValue(LPCWSTR text) {
    if (!text) return 0;
    while (*text == u' ' || (*text >= u'\t' && *text <= u'\r')) ++text;
    bool negative = false;
    if (*text == u'+' || *text == u'-') negative = *text++ == u'-';
    long long value = 0;
    for (; *text >= u'0' && *text <= u'9'; ++text) {
        value = value * 10 + (*text - u'0');
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// The title of a file name: up to its last dot (the whole name without one).
CString TitleOf(LPCWSTR fileName) {
    HxPathParts parts(fileName);
    return CString(parts.title);
}

ULONGLONG Ticks(const FILETIME& t) {
    return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

int Order(ULONGLONG a, ULONGLONG b) {
    return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

namespace {

// Every entry of the folder named like a version of the file (TITLE$*EXT),
// folders too.
void ForEachVersionEntry(const HxPathParts& parts, const std::function<void(const WIN32_FIND_DATAW&)>& fn) {
    CString pattern;
    pattern.Format(u"%s%s%s$*%s", parts.drive, parts.folder, parts.title, parts.ext);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        fn(found);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

}  // namespace

void ListGenerations(LPCWSTR path, HxFindDataArray& list) {
    list.RemoveAll();
    if (!path) return;
    HxPathParts parts(path);
    const int titleLength = static_cast<int>(std::char_traits<char16_t>::length(parts.title));
    ForEachVersionEntry(parts, [&](const WIN32_FIND_DATAW& found) {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return;
        // Only a name of a version's own form, TITLE$N.EXT with N digits
        // alone and the file's own extension: "area$10$40-cps" (a byte
        // range's copy of "area") or "area$5.bak" is no version of "area".
        HxPathParts foundParts(found.cFileName);
        if (CString(foundParts.ext).CompareNoCase(parts.ext) != 0) return;
        const CString title(foundParts.title);
        if (title.GetLength() <= titleLength + 1 || title[titleLength] != u'$') return;
        for (int i = titleLength + 1; i < title.GetLength(); ++i)
            if (title[i] < u'0' || title[i] > u'9') return;
        if (IntegerValue(title.GetString() + titleLength + 1) <= 0) return;
        list.Add(found);
    });

    if (list.GetSize() > 1) {
        WIN32_FIND_DATAW* first = list.GetData();
        std::sort(first, first + list.GetSize(), [](const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) {
            return CompareFindData(&a, &b) < 0;
        });
    }
}

int CompareFindData(const WIN32_FIND_DATAW* a, const WIN32_FIND_DATAW* b) {
    if (int r = Order(Ticks(a->ftLastWriteTime), Ticks(b->ftLastWriteTime))) return r;
    if (int r = Order(Ticks(a->ftCreationTime), Ticks(b->ftCreationTime))) return r;
    if (int r = Order(Ticks(a->ftLastAccessTime), Ticks(b->ftLastAccessTime))) return r;
    std::u16string_view na(a->cFileName, std::char_traits<char16_t>::length(a->cFileName));
    std::u16string_view nb(b->cFileName, std::char_traits<char16_t>::length(b->cFileName));
    int c = na.compare(nb);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int GetGenerationNumber(LPCWSTR fileName) {
    if (!fileName) return 0;
    CString title = TitleOf(fileName);
    int dollar = title.ReverseFind(u'$');
    if (dollar < 0) return 0;
    return IntegerValue(title.GetString() + dollar + 1);
}

UINT GetHighestGeneration(LPCWSTR path, CString* name) {
    if (name) name->Empty();
    if (!path) return 0;
    HxPathParts parts(path);
    const std::u16string_view title(parts.title);
    const std::u16string_view ext(parts.ext);
    std::u16string prefix(title);
    prefix.push_back(u'$');
    CString folder;
    folder.Format(u"%s%s", parts.drive, parts.folder);
    // The folder's names alone, without a look at each file: a folder of
    // many files, or of many versions, costs one reading of its listing.
    // A name counts as ListGenerations counts it: a version's own form,
    // TITLE$N.EXT with N digits alone (not all zeros) and the file's own
    // extension, and no folder.
    UINT highest = 0;
    LPCWSTR listed = folder.IsEmpty() ? u"." : folder.GetString();
    ListFolderNamesW(listed, prefix.c_str(), [&](std::u16string_view found, bool isFolder) {
        if (isFolder) return;
        const std::size_t dot = found.rfind(u'.');
        const std::u16string_view foundExt =
            dot == std::u16string_view::npos ? std::u16string_view() : found.substr(dot);
        const std::u16string_view foundTitle = found.substr(0, found.size() - foundExt.size());
        if (foundExt.size() != ext.size() || foundTitle.size() <= prefix.size()) return;
        for (std::size_t i = 0; i < ext.size(); ++i)
            if (WCharUpper(foundExt[i]) != WCharUpper(ext[i])) return;
        long long value = 0;
        for (std::size_t i = prefix.size(); i < foundTitle.size(); ++i) {
            const char16_t c = foundTitle[i];
            if (c < u'0' || c > u'9') return;
            value = std::min<long long>(value * 10 + (c - u'0'), INT_MAX);
        }
        if (value <= 0) return;
        if (static_cast<UINT>(value) > highest) {
            highest = static_cast<UINT>(value);
            if (name) name->Format(u"%s%s", folder, CString(std::u16string(found)));
        }
    });
    return highest;
}

UINT GetNextGeneration(LPCWSTR path) { return GetHighestGeneration(path) + 1; }

namespace {

CString VersionName(const HxPathParts& parts, UINT number) {
    CString name;
    name.Format(u"%s%s%s$%u%s", parts.drive, parts.folder, parts.title, number, parts.ext);
    return name;
}

}  // namespace

CString MakeGenerationName(LPCWSTR path, UINT number, BOOL findExisting) {
    if (number == 0) return CString(path);
    if (!path || !*path) return CString();
    HxPathParts parts(path);
    CString name = VersionName(parts, number);
    if (!findExisting || FileExistsEx(name, 0)) return name;
    const UINT next = GetNextGeneration(path);
    // The numbers between may be far apart (up to two thousand million):
    // only those that a name in the folder carries are looked at, in
    // ascending order, each as its own version name.
    std::vector<UINT> present;
    ForEachVersionEntry(parts, [&](const WIN32_FIND_DATAW& found) {
        const int n = GetGenerationNumber(found.cFileName);
        if (n > 0 && static_cast<UINT>(n) > number && static_cast<UINT>(n) < next)
            present.push_back(static_cast<UINT>(n));
    });
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
    for (UINT n : present) {
        name = VersionName(parts, n);
        if (FileExistsEx(name, 0)) return name;
    }
    return CString(path);
}

CString StripGenerationNumber(LPCWSTR path) {
    if (!path || !*path) return CString();
    HxPathParts parts(path);
    CString title(parts.title);
    int dollar = title.ReverseFind(u'$');
    if (dollar > 0 && IntegerValue(title.GetString() + dollar + 1) > 0) title.Truncate(dollar);
    CString result;
    result.Format(u"%s%s%s%s", parts.drive, parts.folder, title, parts.ext);
    return result;
}

// ---- deferred replacement scripts ----------------------------------------------

namespace {

// A path as the command interpreter must read it inside double quotes: a
// percent sign is doubled so that no part of a file name is taken for a
// variable. A path holding a double quote or a line break could end the
// quoted name and add commands: such paths are refused.
bool QuotablePath(const CString& path, CString& quoted) {
    if (path.IsEmpty() || path.FindOneOf(u"\"\r\n") >= 0) return false;
    quoted = path;
    quoted.Replace(u"%", u"%%");
    return true;
}

// Whether the script's lines can carry the text unchanged: they are written
// in the OEM code page, where a character the page cannot hold becomes "?"
// (a wildcard to the command interpreter) or a look-alike such as "\" for
// the yen sign, and the line would then name other files.
bool OemCodePageHolds(const CString& text) {
    const int units = text.GetLength();
    if (units == 0) return true;
    const int bytes = WideCharToMultiByte(CP_OEMCP, 0, text, units, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return false;
    std::string narrow(static_cast<size_t>(bytes), '\0');
    if (WideCharToMultiByte(CP_OEMCP, 0, text, units, narrow.data(), bytes, nullptr, nullptr) != bytes) return false;
    return MultiByteToUtf16String(CP_OEMCP, narrow) == text.Str();
}

}  // namespace

BOOL WriteReplaceScript(const CStringArray& paths, int flags, LPCWSTR command) {
    // Every path, and the command, is checked before anything is written.
    CStringArray quoted;
    for (INT_PTR i = 0; i < paths.GetSize(); ++i) {
        CString q;
        if (!QuotablePath(paths[i], q) || !OemCodePageHolds(paths[i])) {
            SetLastError(ERROR_INVALID_NAME);
            return FALSE;
        }
        quoted.Add(q);
    }
    if (command && !OemCodePageHolds(CString(command))) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }

    WCHAR tempFolder[MAX_PATH + 1] = {};
    DWORD length = GetTempPathW(MAX_PATH + 1, tempFolder);
    if (length == 0 || length > MAX_PATH) return FALSE;
    // A dated name is only found free, not reserved: another thread or
    // process may find the same one in the same second, and a script written
    // over another would leave that one's files in place. The name is taken
    // by making the file only where none is, and the script is written
    // through that very handle.
    CString scriptName;
    HANDLE made = INVALID_HANDLE_VALUE;
    for (int tries = 0; tries < 100 && made == INVALID_HANDLE_VALUE; ++tries) {
        if (!MakeDatedName(scriptName, tempFolder, u".cmd")) return FALSE;
        // Shared for reading: a process that another thread is starting
        // holds a copy of this handle until it runs its program, and the
        // interpreter of a script started meanwhile must still read it.
        made = CreateFileW(scriptName, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
        if (made == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return FALSE;
        }
    }
    if (made == INVALID_HANDLE_VALUE) return FALSE;
    CString scriptQuoted;
    if (!QuotablePath(scriptName, scriptQuoted) || !OemCodePageHolds(scriptName)) {
        CloseHandle(made);
        DeleteFileW(scriptName);
        return FALSE;
    }

    // Closed by its Close (the stream's, or the one below).
    CFile* file = new CFile(made);
    {
        // Lines go through the stream's text conversion: the OEM code page
        // of the command interpreter.
        HxTextStream stream(file);
        try {
            for (INT_PTR i = 0; i < quoted.GetSize(); ++i) {
                const CString& p = quoted[i];
                HxPathParts parts(paths[i]);
                CString title(parts.title), ext(parts.ext);
                title.Replace(u"%", u"%%");
                ext.Replace(u"%", u"%%");
                const int number = static_cast<int>(i) + 1;
                if (flags & HXREPLACE_KEEP_VERSION) {
                    // The file is kept under its new name. While another
                    // program holds it open the rename is refused, and the
                    // delete loop below would then remove the only copy of
                    // the old content: the rename is retried for as long as
                    // the file is there and its new name is still free.
                    UINT next = GetNextGeneration(paths[i]);
                    // A name taken by something that is no version (a
                    // folder, say) would make the rename fail: step over it.
                    while (next > 0 && FileExistsEx(VersionName(parts, next), FALSE)) ++next;
                    CString kept;
                    if (next > 0) {
                        QuotablePath(VersionName(parts, next), kept);
                        stream.WriteFormat(u":Keep%d\r\nRENAME \"%s\" \"%s$%u%s\"\r\n", number, p, title, next, ext);
                    } else {
                        kept = p + u"~";
                        stream.WriteFormat(u"ATTRIB -R -S -H \"%s~\"\r\nDEL \"%s~\"\r\n", p, p);
                        stream.WriteFormat(u":Keep%d\r\nRENAME \"%s\" \"%s%s~\"\r\n", number, p, title, ext);
                    }
                    stream.WriteFormat(u"IF EXIST \"%s\" IF NOT EXIST \"%s\" GOTO Keep%d\r\n", p, kept, number);
                    // Still there, so its new name was taken by another
                    // (between the writing of this script and now): the
                    // file holds the only copy of its content, and is left
                    // as it is, the prepared file beside it.
                    stream.WriteFormat(u"IF EXIST \"%s\" GOTO Kept%d\r\n", p, number);
                }
                stream.WriteFormat(u":Repeat%d\r\nATTRIB -R -S -H \"%s\"\r\nDEL \"%s\"\r\nIF EXIST \"%s\" GOTO Repeat%d\r\n",
                                   number, p, p, p, number);
                if (flags & HXREPLACE_RENAME_PREPARED)
                    stream.WriteFormat(u"RENAME \"%s-\" \"%s%s\"\r\n", p, title, ext);
                if (flags & HXREPLACE_KEEP_VERSION) stream.WriteFormat(u":Kept%d\r\n", number);
            }
            if (command && *command) stream.WriteFormat(u"%s\r\n", command);
            stream.WriteFormat(u"DEL \"%s\"\r\n", scriptQuoted);
            stream.Detach();
        } catch (const CException&) {
            // The stream still holds the file and closes it; a script that
            // could not be written whole is not started.
            DeleteFileW(scriptName);
            return FALSE;
        }
    }
    try {
        file->Close();
    } catch (const CException&) {
        delete file;
        DeleteFileW(scriptName);
        return FALSE;
    }
    delete file;

    CString commandLine;
    commandLine.Format(u"\"%s\"", scriptName);
    return RunHidden(commandLine);
}

BOOL DeleteFileDeferred(LPCWSTR path) {
    CStringArray paths;
    paths.Add(CString(path));
    return WriteReplaceScript(paths, 0, nullptr);
}

BOOL DeleteFilesDeferred(const CStringArray& paths) {
    return WriteReplaceScript(paths, 0, nullptr);
}

BOOL ReplaceFileDeferred(LPCWSTR path, LPCWSTR command, BOOL keepVersion) {
    if (!command || !*command) return FALSE;
    CStringArray paths;
    paths.Add(CString(path));
    return WriteReplaceScript(paths, keepVersion ? 3 : 1, command);
}

BOOL ReplaceFilesDeferred(const CStringArray& paths, LPCWSTR command, BOOL keepVersion) {
    return WriteReplaceScript(paths, keepVersion ? 3 : 1, command);
}

BOOL RunHidden(LPCWSTR commandLine) {
    if (!commandLine) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION info{};
    std::u16string line(commandLine);  // the command line may be written into
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | IDLE_PRIORITY_CLASS,
                        nullptr, nullptr, &startup, &info))
        return FALSE;
    SetThreadPriority(info.hThread, THREAD_PRIORITY_IDLE);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return TRUE;
}
