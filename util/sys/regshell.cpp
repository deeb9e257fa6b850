/*
 * Registry and shell helpers, and a small store of key and value lines kept in one string.
 * Registry trees are deleted, exported to a file and imported from it by pairs of functions that
 * call each other: one opens a key by name, the other works on the open key and goes back to the
 * first for its subkeys. Export and import share one record format, so a change to either needs
 * the same change in the other. File types are registered through SetClassesRegKey, which writes
 * to the current user's classes when per-user registration is on.
 */
#include "util/sys/regshell.h"

#include <cstring>
#include <vector>

#include "platform/afxreg.h"
#include "platform/file.h"
#include "platform/winerror.h"
#include "platform/winpath.h"
#include "util/file/pathparts.h"
#include "util/sys/profile.h"
#include "util/sys/sysinfo.h"
#include "util/text/numtext.h"
#include "util/text/textutil_runtime.h"

namespace {

constexpr DWORD kNameChars = 2048;      // name and class buffers, with terminator
// One less than the name buffer, which also holds the terminator, so a name that fits the export
// buffer is also accepted on import.
constexpr DWORD kMaxRecordName = 2047;  // longest name or class a record may carry
// Used on both sides: export skips larger values, and import stops at a record that claims more.
constexpr DWORD kDataBytes = 8192;      // value data buffer

// These numbers are written to the file; changing one makes existing exports unreadable.
constexpr DWORD kTagKey = 0;
constexpr DWORD kTagValue = 1;
constexpr DWORD kTagEnd = 2;

// Opens the key, creating it when missing. An empty key name opens a handle
// of its own to `root`'s key, so that closing it never closes the caller's
// handle.
LSTATUS OpenOrCreate(HKEY root, LPCWSTR key, HKEY* result) {
    if (!key || !*key) return RegOpenKeyExW(root, nullptr, 0, KEY_ALL_ACCESS, result);
    return RegCreateKeyExW(root, key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                           nullptr, result, nullptr);
}

void WriteDword(CFile* file, DWORD value) {
    // Lowest byte first, whatever the machine's own order: 0x0102 is written as 02 01 00 00.
    BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                     static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
    file->Write(bytes, 4);
}

void WriteText(CFile* file, LPCWSTR text, DWORD length) {
    // The length counts characters, not bytes, and no terminator follows: "ab" becomes 02 00 00 00
    // 61 00 62 00.
    WriteDword(file, length);
    std::vector<BYTE> bytes(static_cast<size_t>(length) * 2);
    for (DWORD i = 0; i < length; ++i) {
        bytes[2 * i] = static_cast<BYTE>(text[i]);
        bytes[2 * i + 1] = static_cast<BYTE>(text[i] >> 8);
    }
    if (length > 0) file->Write(bytes.data(), static_cast<UINT>(bytes.size()));
}

bool ReadDword(CFile* file, DWORD* value) {
    BYTE bytes[4];
    // At the end of the file or after a partial read `value` stays unset, so callers must check
    // the result first.
    if (file->Read(bytes, 4) != 4) return false;
    *value = static_cast<DWORD>(bytes[0]) | (static_cast<DWORD>(bytes[1]) << 8) |
             (static_cast<DWORD>(bytes[2]) << 16) | (static_cast<DWORD>(bytes[3]) << 24);
    return true;
}

// A length-prefixed UTF-16LE text of at most kMaxRecordName characters.
bool ReadText(CFile* file, CString& text) {
    DWORD length;
    // The bound is checked before the buffer is allocated, so a damaged length cannot ask for more
    // than 4094 bytes.
    if (!ReadDword(file, &length) || length > kMaxRecordName) return false;
    std::vector<BYTE> bytes(static_cast<size_t>(length) * 2);
    if (length > 0 && file->Read(bytes.data(), static_cast<UINT>(bytes.size())) != bytes.size())
        return false;
    std::u16string units(length, u'\0');
    for (DWORD i = 0; i < length; ++i)
        units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    text = CString(std::move(units));
    return true;
}

bool IsLineBreak(WCHAR c) { return c == u'\r' || c == u'\n'; }

}  // namespace

// ---- registry ----------------------------------------------------------------

void RedirectClassesRoot(HKEY& root, CString& key) {
    // With per-user registration, ".abc" below the classes root becomes "Software\Classes\.abc"
    // below the current user; other roots stay as they are. Root and path change together and must
    // be used together. A root already redirected is not redirected again, so a second path needs
    // a fresh HKEY_CLASSES_ROOT.
    if (root == HKEY_CLASSES_ROOT && AfxGetPerUserRegistration()) {
        key = CString(u"Software\\Classes\\") + key;
        root = HKEY_CURRENT_USER;
    }
}

BOOL SetClassesRegKey(LPCWSTR key, LPCWSTR value, CString& error, LPCWSTR valueName) {
    HKEY root = HKEY_CLASSES_ROOT;
    CString path(key);
    RedirectClassesRoot(root, path);
    CString text(value);
    // No value name means the key's default value; RegSetValueW also creates the key when it is
    // missing.
    if (!valueName) {
        if (RegSetValueW(root, path, REG_SZ, text, static_cast<DWORD>(text.GetLength()) * 2) ==
            ERROR_SUCCESS)
            return TRUE;
        error.Format(u"registration database update failed for key '%s'", key ? key : u"");
        return FALSE;
    }
    HKEY opened = nullptr;
    if (RegCreateKeyW(root, path, &opened) == ERROR_SUCCESS) {
        // An empty name names no subkey: deleting it would delete the key
        // itself with all its values.
        if (*valueName) RegDeleteKeyW(opened, valueName);
        // The byte count includes the terminator here, as RegSetValueExW expects for a string;
        // RegSetValueW above is given the length without it.
        LSTATUS set = RegSetValueExW(opened, valueName, 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(text.GetString()),
                                     static_cast<DWORD>(text.GetLength() + 1) * 2);
        // For an empty path RegCreateKeyW hands back `root` itself, which is not ours to close.
        LSTATUS closed = opened == root ? ERROR_SUCCESS : RegCloseKey(opened);
        if (set == ERROR_SUCCESS && closed == ERROR_SUCCESS) return TRUE;
    }
    error.Format(u"registration database update failed for key '%s'\r\n", key ? key : u"");
    return FALSE;
}

// RegDeleteKeyW refuses a key that still has subkeys, so those go first, by mutual recursion with
// DeleteRegSubkeys. A missing key is created by the opening and deleted again at the end. An empty
// key stands for `root` itself and would clear all of its subkeys, so callers must rule it out.
void DeleteRegKeyTree(HKEY root, LPCWSTR key) {
    HKEY opened = nullptr;
    if (OpenOrCreate(root, key, &opened) != ERROR_SUCCESS) return;
    DeleteRegSubkeys(opened);
    RegCloseKey(opened);
    RegDeleteKeyW(root, key);
}

// Removes the subkeys and leaves the key's own values in place.
void DeleteRegSubkeys(HKEY key) {
    for (;;) {
        WCHAR name[kNameChars] = {};
        DWORD length = kNameChars;
        // Index 0 every time: each deletion moves the remaining subkeys down, so a rising index
        // would skip every second one.
        if (RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            return;
        DeleteRegKeyTree(key, name);
        // A subkey that survived would come back at index 0 for ever.
        HKEY survivor = nullptr;
        if (RegOpenKeyExW(key, name, 0, KEY_READ, &survivor) == ERROR_SUCCESS) {
            RegCloseKey(survivor);
            // Gives up the loop, so subkeys that come after the surviving one remain too.
            return;
        }
    }
}

namespace {

// `contents` run on the key opened (or made) below `root` and `file`; the key
// is closed again, also when `contents` throws. Nothing when it cannot be
// opened.
void WithOpenedKey(HKEY root, LPCWSTR key, CFile* file, void (*contents)(HKEY, CFile*)) {
    HKEY opened = nullptr;
    if (OpenOrCreate(root, key, &opened) != ERROR_SUCCESS) return;
    // File operations can throw from deep inside the recursion; each level closes its own key as
    // the exception passes.
    try {
        contents(opened, file);
    } catch (...) {
        RegCloseKey(opened);
        throw;
    }
    RegCloseKey(opened);
}

}  // namespace

void ExportRegKey(HKEY root, LPCWSTR key, CFile* file) { WithOpenedKey(root, key, file, ExportRegKeyContents); }

// Writes subkeys first, then values, then the end tag, an order the import depends on. A key with
// one empty subkey A and one value gives: key tag, "A", class, end tag, value tag, type, name,
// data length, data, end tag.
void ExportRegKeyContents(HKEY key, CFile* file) {
    // A name, class or data block too long for the record buffers is left
    // out; the entries after it are still written.
    for (DWORD index = 0;; ++index) {
        WCHAR name[kNameChars] = {};
        WCHAR keyClass[kNameChars] = {};
        // Set anew for each entry, because the call replaces the buffer sizes with the actual
        // lengths.
        DWORD nameLength = kNameChars, classLength = kNameChars;
        FILETIME written;
        LSTATUS rc = RegEnumKeyExW(key, index, name, &nameLength, nullptr, keyClass,
                                   &classLength, &written);
        if (rc == ERROR_MORE_DATA) continue;
        if (rc != ERROR_SUCCESS) break;
        WriteDword(file, kTagKey);
        WriteText(file, name, nameLength);
        WriteText(file, keyClass, classLength);
        // Writes the subkey's whole contents, its end tag included, before the next sibling.
        ExportRegKey(key, name, file);
    }
    // Allocated after the recursion above, so nested levels do not each hold a data buffer at the
    // same time.
    std::vector<BYTE> data(kDataBytes);
    for (DWORD index = 0;; ++index) {
        WCHAR name[kNameChars] = {};
        DWORD nameLength = kNameChars, type = 0, dataLength = kDataBytes;
        LSTATUS rc = RegEnumValueW(key, index, name, &nameLength, nullptr, &type, data.data(),
                                   &dataLength);
        if (rc == ERROR_MORE_DATA) continue;
        if (rc != ERROR_SUCCESS) break;
        WriteDword(file, kTagValue);
        WriteDword(file, type);
        WriteText(file, name, nameLength);
        // This length is in bytes, unlike the character counts in front of the texts.
        WriteDword(file, dataLength);
        if (dataLength > 0) file->Write(data.data(), dataLength);
    }
    WriteDword(file, kTagEnd);
}

void ImportRegKey(HKEY root, LPCWSTR key, CFile* file) { WithOpenedKey(root, key, file, ImportRegKeyContents); }

// Reads records until the end tag and merges them into the key: values with the same name are
// overwritten, and other existing entries stay.
void ImportRegKeyContents(HKEY key, CFile* file) {
    bool valueRead = false;
    std::vector<BYTE> data(kDataBytes);
    for (;;) {
        DWORD tag;
        // A file that ends here simply ends the import; what was read before it remains in the
        // registry.
        if (!ReadDword(file, &tag)) return;
        if (tag == kTagKey) {
            // Subkeys come before values within one key, so a key tag after a value belongs to the
            // enclosing key. Going back 4 bytes lets the caller's loop read that tag itself.
            if (valueRead) {
                file->Seek(-4, CFile::current);
                return;
            }
            CString name, keyClass;
            // The class has to be read to reach the next record, but it is not used: the key is
            // created without one.
            if (!ReadText(file, name) || !ReadText(file, keyClass)) return;
            // Comes back when the subkey's end tag has been consumed, so the loop goes on with the
            // next sibling.
            ImportRegKey(key, name, file);
        } else if (tag == kTagValue) {
            DWORD type, length;
            CString name;
            if (!ReadDword(file, &type) || !ReadText(file, name)) return;
            // The check protects the fixed data buffer, which the next read fills.
            if (!ReadDword(file, &length) || length > kDataBytes) return;
            if (length > 0 && file->Read(data.data(), length) != length) return;
            RegSetValueExW(key, name, 0, type, data.data(), length);
            valueRead = true;
        } else {
            // The end tag lands here, and so does a tag that is not known.
            return;
        }
    }
}

void SetBrowserEmulation(int version) {
    WCHAR program[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::vector<WCHAR> title(HXPATH_PART_SIZE), ext(HXPATH_PART_SIZE);
    SplitPathEx(program, nullptr, nullptr, title.data(), ext.data());
    CString valueName;
    // The entry is named after the running program's file, title and extension without the folder,
    // such as "app.exe".
    valueName.Format(u"%s%s", title.data(), ext.data());

    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER,
                        u"Software\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\"
                        u"FEATURE_BROWSER_EMULATION",
                        0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return;
    // Zero means choose: the installed major version times 1000, so 11 gives 11000, or a guess
    // from the Windows version when none is known. An entry in the settings overrides either.
    if (version == 0) {
        int fallback = WcsToI(HxSystemInfo.ieVersion) * 1000;
        if (fallback == 0) {
            if (HxSystemInfo.is10OrLater)
                fallback = 11000;
            else if (HxSystemInfo.is8OrLater)
                fallback = 10000;
            else
                fallback = 9000;
        }
        version = HxProfile::GetProfileInt(u"BROWSER2", u"VER", fallback);
    }
    // Done for every version, so a negative one just removes the entry and writes none.
    RegDeleteValueW(key, valueName);
    if (version >= 1) {
        DWORD value = static_cast<DWORD>(version);
        RegSetValueExW(key, valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    }
    RegCloseKey(key);
}

// ---- shell -------------------------------------------------------------------------

BOOL RegisterShellFileType(LPCWSTR typeKey, LPCWSTR extension, int iconIndex, LPCWSTR program,
                           DWORD flags, CString& error) {
    // An empty name would stand for the classes root itself, and clearing
    // the extension's old tree would then clear every registered class.
    if (!typeKey || !*typeKey || !extension || !*extension) {
        error.Format(u"registration database update failed for key '%s'",
                     extension ? extension : u"");
        return FALSE;
    }
    WCHAR given[MAX_PATH] = {};
    if (!program || !*program) {
        GetModuleFileNameW(nullptr, given, MAX_PATH);
    } else {
        CString copy(program);
        // Leaves room for the terminator, which the zeroed array supplies.
        std::u16string_view view = copy.View().substr(0, MAX_PATH - 1);
        std::copy(view.begin(), view.end(), given);
    }
    WCHAR full[MAX_PATH] = {};
    // If the path cannot be made absolute, it is used as given.
    if (GetFullPathNameW(given, MAX_PATH, full, nullptr) == 0) std::copy(given, given + MAX_PATH, full);

    // Has to come before the extension's key is written, or it would delete the new entry.
    DeleteRegKeyTree(HKEY_CLASSES_ROOT, extension);
    // Collects each message apart, so `error` changes only on a failure and ends up with the last
    // one.
    CString failure;
    if (!SetClassesRegKey(extension, typeKey, failure)) error = failure;

    HKEY root = HKEY_CLASSES_ROOT;
    CString ddeexec;
    ddeexec.Format(u"%s\\shell\\open\\ddeexec", typeKey);
    RedirectClassesRoot(root, ddeexec);
    // While a ddeexec key exists the shell tries DDE for the open command, so an old one has to go
    // for the plain command line to be used.
    SHDeleteKeyW(root, ddeexec);

    CString key, value;
    key.Format(u"%s\\DefaultIcon", typeKey);
    value.Format(u"%s,%d", full, iconIndex);
    if (!SetClassesRegKey(key, value, failure)) error = failure;

    key.Format(u"%s\\shell\\open\\command", typeKey);
    // The doubled percent sign comes out as one: "C:\My Apps\a.exe" "%1", quotes included. The
    // quotes keep paths with blanks in one piece.
    value.Format(u"\"%s\" \"%%1\"", full);
    // The open command alone decides the result; failures of the other entries show only in
    // `error`.
    BOOL result = SetClassesRegKey(key, value, failure);
    if (!result) error = failure;

    // The lowest bit adds the print and printto verbs; both start the program with -Print.
    if (flags & 1) {
        key.Format(u"%s\\shell\\print\\command", typeKey);
        value.Format(u"\"%s\" -Print \"%%1\"", full);
        if (!SetClassesRegKey(key, value, failure)) error = failure;
        key.Format(u"%s\\shell\\printto\\command", typeKey);
        value.Format(u"\"%s\" -Print \"%%1\" \"%%2\" \"%%3\" \"%%4\" \"%%5\"", full);
        if (!SetClassesRegKey(key, value, failure)) error = failure;
    }
    return result;
}

BOOL UnregisterShellFileType(LPCWSTR typeKey, LPCWSTR extension) {
    // An empty name would delete the whole classes root.
    if (!typeKey || !*typeKey || !extension || !*extension) return FALSE;
    HKEY root = HKEY_CLASSES_ROOT;
    CString key(extension);
    RedirectClassesRoot(root, key);
    // Deletes the extension's key only if it has no subkeys, unlike the whole tree removed for the
    // type below.
    RegDeleteKeyW(root, key);
    // The first redirection may have changed the root, and only HKEY_CLASSES_ROOT is redirected,
    // so it is set back for the second path.
    root = HKEY_CLASSES_ROOT;
    key = typeKey;
    RedirectClassesRoot(root, key);
    DeleteRegKeyTree(root, key);
    return TRUE;
}

// ---- key texts ---------------------------------------------------------------------

BOOL GetTextKeyValue(LPCWSTR key, LPCWSTR text, CString& value) {
    // Emptied first, so a caller's old text does not survive a failed search.
    value.Empty();
    if (!key || !*key || !text || !*text) return FALSE;
    std::u16string_view haystack(text);
    std::u16string_view needle(key);
    size_t at = haystack.find(needle);
    while (at != std::u16string_view::npos) {
        // Counts only at the start of a line: "B=" is found in "A=1\r\nB=2" but not in "AB=1". The
        // value starts right after the key, so the key has to include its separator.
        if (at == 0 || IsLineBreak(haystack[at - 1])) {
            size_t begin = at + needle.size();
            size_t end = begin;
            // Takes at most 4095 characters of the line.
            while (end < haystack.size() && !IsLineBreak(haystack[end]) && end - begin < 4095)
                ++end;
            value = CString(haystack.substr(begin, end - begin));
            // The first matching line decides. An empty value counts as not found, so the getters
            // below return their default for it.
            return value.IsEmpty() ? FALSE : TRUE;
        }
        at = haystack.find(needle, at + needle.size());
    }
    return FALSE;
}

CString GetTextKeyString(LPCWSTR key, LPCWSTR text, LPCWSTR def) {
    CString value;
    if (GetTextKeyValue(key, text, value)) return value;
    return CString(def);
}

int GetTextKeyInt(LPCWSTR key, LPCWSTR text, int def) {
    CString value;
    // The default stands for a missing or empty value; text that is present goes to the
    // conversion, whatever it holds.
    if (GetTextKeyValue(key, text, value)) return WcsToI(value);
    return def;
}

double GetTextKeyDouble(LPCWSTR key, LPCWSTR text, double def) {
    CString value;
    if (GetTextKeyValue(key, text, value)) return WcsToD(value);
    return def;
}

BOOL RemoveTextKeyLine(LPCWSTR key, CString& text) {
    if (!key || !*key) return FALSE;
    std::u16string_view needle(key);
    std::u16string units = text.Str();
    const size_t length = units.size();
    // A key that ends exactly at the end of the text is not looked at.
    for (size_t p = 0; p + needle.size() < length; ++p) {
        if (std::u16string_view(units).substr(p, needle.size()) != needle) continue;
        size_t end = p + needle.size();
        while (end < length && !IsLineBreak(units[end])) ++end;
        while (end < length && IsLineBreak(units[end])) ++end;
        // Removes the line breaks after the line as well, including empty lines that follow:
        // "A=1\r\n\r\nB=2" without "A=" is "B=2".
        units.erase(p, end - p);
        text = CString(std::move(units));
        return TRUE;
    }
    return FALSE;
}

void SetTextKeyString(LPCWSTR key, LPCWSTR value, CString& text) {
    // Repeats until no line is left, so duplicates go too; it ends because each removal shortens
    // the text.
    while (RemoveTextKeyLine(key, text)) {
    }
    // A null value only removes the key. Otherwise the line is added at the end and not in its old
    // place: setting "A=" to 3 in "A=1\r\nB=2\r\n" gives "B=2\r\nA=3\r\n".
    if (value) {
        text += key;
        text += value;
        text += u"\r\n";
    }
}

void SetTextKeyInt(LPCWSTR key, int value, CString& text) {
    CString number;
    // Plain decimal digits, which GetTextKeyInt can read back.
    number.Format(u"%d", value);
    SetTextKeyString(key, number, text);
}

void SetTextKeyDouble(LPCWSTR key, double value, CString& text) {
    SetTextKeyString(key, FormatDouble(value, 20), text);
}
