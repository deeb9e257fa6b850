// The settings store over the process-wide settings file.

#include "util/sys/profile.h"

#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/afxexcept.h"
#include "platform/afxfile.h"
#include "platform/afxwin.h"
#include "platform/file.h"
#include "platform/profileapi.h"
#include "platform/utf16.h"
#include "util/file/fileopen.h"
#include "util/file/hxfile.h"
#include "util/file/pathparts.h"
#include "util/file/semaphore.h"
#include "util/file/textstream.h"
#include "util/sys/debuglog.h"
#include "util/sys/profilelock.h"
#include "util/text/textutil.h"

namespace {

constexpr int kPathSize = 2048;        // paths of at most 2,047 characters
constexpr DWORD kValueSize = 8192;     // values of at most 8,191 characters
constexpr int kLineSize = 80000;       // line buffer of the conversion

using KeyMap = std::map<std::u16string, std::u16string>;
using SectionMap = std::map<std::u16string, KeyMap>;

// Process-wide state of the store.
CString g_path;                 // the settings path
int g_utf16Default = 0;         // default of [Profile] UTF16
int g_guardMode = 2;            // [Profile] Semaphore: 2 mutex, 1 lock files, else none
int g_readOnly = 0;             // 1 or more: no write reaches a file
WCHAR g_overridePath[kPathSize] = {};
WCHAR g_defaultPath[kPathSize] = {};
std::unique_ptr<SectionMap> g_overrideMap;
std::unique_ptr<SectionMap> g_defaultMap;
// Values put in by SetProfileCacheValue; they are never read again from
// the file, so a change of the file is not seen until ClearProfileMaps.
std::unique_ptr<SectionMap> g_cacheMap;

bool IsStore(LPCWSTR file, const char16_t* name) {
    return file && WStrCompareNoCase(WStrView(file), name) == 0;
}

// "@None": no store at all.
bool IsNoStore(LPCWSTR file) { return IsStore(file, u"@None"); }

// "@Reg": the application object's registry profile; null when the name is
// another or there is no application object (the name is then a file's).
CWinApp* RegistryProfile(LPCWSTR file) { return IsStore(file, u"@Reg") ? AfxGetApp() : nullptr; }

const std::u16string* Lookup(const SectionMap* map, const std::u16string& section, LPCWSTR key) {
    if (!map || !key) return nullptr;
    auto s = map->find(section);
    if (s == map->end()) return nullptr;
    auto k = s->second.find(key);
    return k == s->second.end() ? nullptr : &k->second;
}

// Decimal text: blanks, an optional sign, digits up to the first other
// character; clamped to 32 bits. A text without digits gives 0.
int ParseDecimal(const WCHAR* text) {
    while (*text == u' ' || *text == u'\t') ++text;
    bool negative = false;
    if (*text == u'-' || *text == u'+') negative = *text++ == u'-';
    long long value = 0;
    while (*text >= u'0' && *text <= u'9') {
        value = value * 10 + (*text++ - u'0');
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

void SetBoundedPath(WCHAR* buffer, LPCWSTR path) {
    if (!path || !*path || !FileExistsEx(path, FALSE)) {
        buffer[0] = 0;
        return;
    }
    SetStringN(buffer, path, kPathSize);
}

int WriteLine(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR file) {
    return WritePrivateProfileStringW(section, key, value, file) ? 1 : 0;
}

}  // namespace

// ---- opening -----------------------------------------------------------------------------

void HxProfile::InitProfile(LPCWSTR path) {
    _csLock lock(u"Profile");
    // Paths are kept whole: a cut path would name another file.
    g_path = (path && *path) ? CString(path) : GetModuleRelativePath(nullptr, u".ini");
    const int utf16 = GetProfileInt(u"Profile", u"UTF16", g_utf16Default, nullptr);
    g_guardMode = GetProfileInt(u"Profile", u"Semaphore", g_guardMode, nullptr);
    __ToUTF16(g_path, utf16);
}

CString HxProfile::GetProfilePath(BOOL initialise) {
    _csLock lock(u"Profile");
    if (g_path.IsEmpty() && initialise) InitProfile(nullptr);
    return g_path;
}

int __ToUTF16(LPCWSTR path, int flags) {
    // An empty path would give the mutex no name, so it is not named then.
    if (path && *path) g_csMutex.Create(path);
    _csLock lock(u"Profile");
    if (!path || !*path) return 0;

    // Released when the conversion ends, whatever the guard mode.
    _autoLock mutex;
    if (g_guardMode == 2 && !mutex.Lock()) {
        DebugPrintf(u"__ToUTF16(%s) Mutex NG", path);
        return 0;
    }

    HxSemaphore semaphore(path);
    if (!semaphore.IsLocked()) {
        DebugPrintf(u"__ToUTF16(%s) セマフォーNG", path);
        return -1;
    }

    std::vector<std::u16string> lines;
    if (CFile* file = OpenAnyForRead(path)) {
        std::unique_ptr<CFile> owned(file);
        if (!(flags & 1)) return 0;
        try {
            unsigned char head[16];
            const UINT got = file->Read(head, sizeof head);
            if (got >= 2 && head[0] == 0xFF && head[1] == 0xFE) return 0;
            file->Seek(0, CFile::begin);
            HxTextStream stream(owned.release());
            std::vector<WCHAR> buffer(kLineSize);
            while (stream.ReadLine(buffer.data(), kLineSize)) lines.emplace_back(buffer.data());
        } catch (const CException&) {
            return 0;  // a file that cannot be read is left as it is
        }
        // The old file stays as ".bak"; without that copy it is not replaced.
        CString backup(path);
        backup += u".bak";
        if (!CopyFileW(path, backup, FALSE)) return 0;
    } else if (FileExistsEx(path, FALSE)) {
        return 0;  // there but not readable: never replaced
    }

    std::string bytes = "\xFF\xFE\r";
    bytes += '\0';
    bytes += '\n';
    bytes += '\0';
    for (const std::u16string& line : lines) {
        for (char16_t c : line) {
            bytes += static_cast<char>(c & 0xFF);
            bytes += static_cast<char>(c >> 8);
        }
        bytes += std::string("\r\0\n\0", 4);
    }
    // The new file is written whole (and to the disk) beside the old one and
    // only then put in its place: a full disk or a crash while writing must
    // not leave a half-written settings file. The lock files held above keep
    // other converters away from the name beside it.
    CString fresh(path);
    fresh += u".tmp";
    std::unique_ptr<HxFile> out(CreateFileForWrite(fresh));
    if (!out) return -1;
    try {
        out->Write(bytes.data(), static_cast<UINT>(bytes.size()));
        out->Flush();
        out->Close();
    } catch (const CException&) {
        out->Abort();
        DeleteFileW(fresh);
        return -1;
    }
    if (!MoveFileExW(fresh, path, MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileW(fresh);
        return -1;
    }
    return 1;
}

// ---- reading ---------------------------------------------------------------------------------

BOOL HxProfile::IsIniFile(LPCWSTR path) {
    return path && *path && !IsNoStore(path) && !RegistryProfile(path) ? TRUE : FALSE;
}

BOOL HxProfile::ReadStoreText(LPCWSTR section, LPCWSTR key, LPCWSTR def, LPCWSTR file, DWORD size,
                              CString& text) {
    _csLock lock(u"Profile");
    const BOOL named = file && *file;
    const CString path = named ? CString(file) : GetProfilePath(0);
    if (path.IsEmpty() || IsNoStore(path) || size == 0) return FALSE;
    if (CWinApp* app = RegistryProfile(path)) {
        text = app->GetProfileString(section, key, def);
        if (static_cast<DWORD>(text.GetLength()) >= size) text = text.Left(static_cast<int>(size) - 1);
        return TRUE;
    }
    WCHAR* buffer = static_cast<WCHAR*>(std::calloc(size, sizeof(WCHAR)));
    if (!buffer) return FALSE;
    const DWORD n = ReadProfileString(section, key, def, buffer, size, path, named);
    text = CString(buffer, static_cast<int>(n));
    std::free(buffer);
    return TRUE;
}

CString HxProfile::GetProfileString(LPCWSTR section, LPCWSTR key, LPCWSTR def, LPCWSTR file) {
    CString text;
    if (!ReadStoreText(section, key, def, file, kValueSize, text)) return CString(def);
    return text;
}

int HxProfile::GetProfileInt(LPCWSTR section, LPCWSTR key, int def, LPCWSTR file) {
    CString text;
    if (!ReadStoreText(section, key, u"", file, kValueSize, text) || text.IsEmpty()) return def;
    return ParseDecimal(text);
}

DWORD HxProfile::ReadProfileString(LPCWSTR section, LPCWSTR key, LPCWSTR def, LPWSTR buffer,
                                   DWORD size, LPCWSTR file, BOOL named) {
    _csLock lock(u"Profile");
    if (!buffer || size == 0) return 0;
    std::u16string fallback = def ? std::u16string(def) : std::u16string();
    const std::u16string sectionName = section ? std::u16string(section) : std::u16string();
    if (!named) {
        if (g_overridePath[0]) {
            const DWORD n = GetPrivateProfileStringW(section, key, u"", buffer, size, g_overridePath);
            if (n > 0) return n;
        }
        if (g_defaultPath[0]) {
            std::vector<WCHAR> value(size);
            const DWORD n = GetPrivateProfileStringW(section, key, u"", value.data(), size, g_defaultPath);
            if (n > 0) fallback.assign(value.data(), n);
        }
        if (const std::u16string* v = Lookup(g_overrideMap.get(), sectionName, key)) {
            SetStringN(buffer, v->c_str(), static_cast<int>(size));
            return static_cast<DWORD>(WStrLen(buffer));
        }
        if (const std::u16string* v = Lookup(g_defaultMap.get(), sectionName, key)) fallback = *v;
    }
    if (g_cacheMap && file) {
        HxPathParts parts(file);
        const std::u16string cacheName = std::u16string(parts.title) + u"_@_" + sectionName;
        if (const std::u16string* v = Lookup(g_cacheMap.get(), cacheName, key)) {
            SetStringN(buffer, v->c_str(), static_cast<int>(size));
            return static_cast<DWORD>(WStrLen(buffer));
        }
    }
    return GetPrivateProfileStringW(section, key, fallback.c_str(), buffer, size, file);
}

// ---- writing ----------------------------------------------------------------------------------

int HxProfile::WriteProfileString(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR file) {
    _csLock lock(u"Profile");
    const CString path = (file && *file) ? CString(file) : GetProfilePath(1);
    if (IsNoStore(path)) return 1;
    if (CWinApp* app = RegistryProfile(path)) return app->WriteProfileString(section, key, value);
    return WritePrivateProfile(section, key, value, path);
}

int HxProfile::WriteProfileInt(LPCWSTR section, LPCWSTR key, int value, LPCWSTR file) {
    CString text;
    text.Format(u"%d", value);
    return WriteProfileString(section, key, text, file);
}

int HxProfile::WritePrivateProfile(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR file) {
    if (g_readOnly >= 1) return 2;
    if (g_guardMode == 2) {
        // The mutex named after the settings path guards every file.
        const int result = g_csMutex.Wait() ? WriteLine(section, key, value, file) : 0;
        g_csMutex.Release();
        return result;
    }
    if (g_guardMode == 1) {
        HxSemaphore semaphore(file);
        const int result = semaphore.IsLocked() ? WriteLine(section, key, value, file) : 0;
        semaphore.Release();
        return result;
    }
    return WriteLine(section, key, value, file);
}

// ---- override and default stores, maps, read-only flag ---------------------------------------

void HxProfile::SetOverrideProfile(LPCWSTR path) { SetBoundedPath(g_overridePath, path); }

void HxProfile::SetDefaultProfile(LPCWSTR path) { SetBoundedPath(g_defaultPath, path); }

void HxProfile::SetProfileValue(LPCWSTR section, LPCWSTR key, LPCWSTR value, BOOL override) {
    _csLock lock(u"Profile");
    std::unique_ptr<SectionMap>& map = override ? g_overrideMap : g_defaultMap;
    if (!map) map = std::make_unique<SectionMap>();
    (*map)[section ? section : u""][key ? key : u""] = value ? value : u"";
}

void HxProfile::SetProfileCacheValue(LPCWSTR section, LPCWSTR key, LPCWSTR value,
                                     LPCWSTR fileTitle) {
    _csLock lock(u"Profile");
    if (!g_cacheMap) g_cacheMap = std::make_unique<SectionMap>();
    std::u16string name = fileTitle ? fileTitle : u"";
    name += u"_@_";
    name += section ? section : u"";
    (*g_cacheMap)[name].emplace(key ? key : u"", value ? value : u"");
}

void HxProfile::ClearProfileMaps() {
    g_overrideMap.reset();
    g_defaultMap.reset();
    g_cacheMap.reset();
}

void HxProfile::SetProfileReadOnly(int flag) { g_readOnly = flag; }

int HxProfile::GetProfileReadOnly() { return g_readOnly; }

// ---- _csReadOnly ------------------------------------------------------------------------------

_csReadOnly::_csReadOnly(int flag) : m_saved(HxProfile::GetProfileReadOnly()) {
    HxProfile::SetProfileReadOnly(flag);
}

_csReadOnly::~_csReadOnly() { HxProfile::SetProfileReadOnly(m_saved); }
