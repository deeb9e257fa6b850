// The Reg* calls over the shared key tree (registry_store.h).
#include "platform/registry.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/registry_store.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

using regstore::Key;
using regstore::Tree;
using regstore::Value;

namespace {

// Access bits a caller may put in a REGSAM besides the KEY_ rights. GrantedAccess turns the
// generic ones into KEY_ rights, so a handle never stores them; the delete bit is kept as it is
// for DeleteKey.
constexpr DWORD kDeleteAccess = 0x00010000;
constexpr DWORD kMaximumAllowed = 0x02000000;
constexpr DWORD kGenericRead = 0x80000000u;
constexpr DWORD kGenericWrite = 0x40000000u;
constexpr DWORD kGenericExecute = 0x20000000u;
constexpr DWORD kGenericAll = 0x10000000u;

// An opened key: the path of the key it names (names in their stored case)
// and that key's id, so that a handle whose key was deleted stays dead even
// when a key of the same name appears again.
class RegKeyObject : public KernelObject {
public:
    // The fields are const: a handle keeps the path, id and access it was opened with, and GetBase
    // can copy them without a lock.
    RegKeyObject(std::vector<std::u16string> p, std::uint64_t i, DWORD a)
        : path(std::move(p)), id(i), access(a) {}
    const std::vector<std::u16string> path;
    const std::uint64_t id;
    const DWORD access;
};

// What a handle names: a predefined root or an opened key.
struct Base {
    // Starts with the name of a root (kMachineRoot or kUserRoot), so Tree::Find can take it from
    // the top of the tree.
    std::vector<std::u16string> path;
    std::uint64_t id = 0;  // 0 for the predefined roots: always present
    DWORD access = 0;
};

// Reg calls return their error, and this also leaves it as the last error. Success does not touch
// the last error, so an earlier code stays readable.
LSTATUS Finish(DWORD err) {
    if (err != ERROR_SUCCESS) SetLastError(err);
    return static_cast<LSTATUS>(err);
}

// Turns the access a caller asks for into the rights the handle will hold. A request for the
// maximum gives KEY_ALL_ACCESS whatever else is set; otherwise known bits are kept, generic ones
// are expanded and the rest are dropped. For example, kGenericRead | KEY_SET_VALUE gives KEY_READ
// | KEY_SET_VALUE. A request of 0 gives a handle that can still be used to open subkeys, but that
// OnKey refuses.
DWORD GrantedAccess(REGSAM sam) {
    if (sam & kMaximumAllowed) return KEY_ALL_ACCESS;
    DWORD access = sam & (KEY_ALL_ACCESS | kDeleteAccess);
    if (sam & kGenericRead) access |= KEY_READ;
    if (sam & kGenericWrite) access |= KEY_WRITE;
    if (sam & kGenericExecute) access |= KEY_EXECUTE;
    if (sam & kGenericAll) access |= KEY_ALL_ACCESS;
    return access;
}

// Expects a fresh Base: for a predefined root the id is not written and must still be 0. Only the
// handle is looked at here; whether its key still stands is for Resolve to say, under the store.
DWORD GetBase(HKEY h, Base& base) {
    const auto raw = reinterpret_cast<std::uintptr_t>(h);
    const std::uint64_t high = static_cast<std::uint64_t>(raw) >> 32;
    const DWORD low = static_cast<DWORD>(raw);
    // A predefined handle may arrive with its upper half zero or sign-extended: 0x80000002 and
    // 0xFFFFFFFF80000002 both mean the machine root. The mask takes in 0x80000000 to 0x8000000F,
    // and those without a case below are refused without a handle lookup.
    if ((high == 0 || high == 0xFFFFFFFFu) && (low & 0xFFFFFFF0u) == 0x80000000u) {
        base.access = KEY_ALL_ACCESS;
        switch (low) {
        case 0x80000000u:
            // The classes root has no tree of its own. It is a view of Software\Classes below the
            // machine root, so a change made through one is seen through the other.
            base.path = {std::u16string(regstore::kMachineRoot), u"Software", u"Classes"};
            return ERROR_SUCCESS;
        case 0x80000001u:
            base.path = {std::u16string(regstore::kUserRoot)};
            return ERROR_SUCCESS;
        case 0x80000002u:
            base.path = {std::u16string(regstore::kMachineRoot)};
            return ERROR_SUCCESS;
        default:
            return ERROR_INVALID_HANDLE;
        }
    }
    auto key = LookupHandleAs<RegKeyObject>(h);
    if (!key) return ERROR_INVALID_HANDLE;
    // Copies, so the rest of the call does not depend on the handle staying open.
    base.path = key->path;
    base.id = key->id;
    base.access = key->access;
    return ERROR_SUCCESS;
}

// Finds the key again by path on each call, and the id tells it from a later key of the same name.
// `err` is written only on failure. The pointer belongs to the tree, and callers use it only
// inside the callback that was given the tree.
Key* Resolve(Tree& tree, const Base& base, DWORD& err) {
    Key* key = tree.Find(base.path);
    if (!key || (base.id != 0 && key->id != base.id)) {
        err = ERROR_KEY_DELETED;
        return nullptr;
    }
    return key;
}

// Runs `body` on the key a handle names, once the handle is good, its key
// still stands and the handle holds `right`. A body that takes (Key&, bool&
// changed) changes the store, which is written when it sets `changed`; one
// that takes (Key&) only reads it.
template <class Body>
LSTATUS OnKey(HKEY h, DWORD right, Body body) {
    Base base;
    DWORD err = GetBase(h, base);
    if (err != ERROR_SUCCESS) return Finish(err);
    // The pack is empty when Read calls this and holds the `changed` flag when Modify does, so one
    // lambda serves both.
    auto run = [&](Tree& tree, auto&... changed) -> DWORD {
        DWORD e = ERROR_SUCCESS;
        Key* key = Resolve(tree, base, e);
        if (!key) return e;
        // Tested after Resolve, so a deleted key is reported as deleted even to a handle without
        // the right. One shared bit is enough to pass, so `right` should be a single right, as it
        // is in the calls below.
        if (!(base.access & right)) return ERROR_ACCESS_DENIED;
        return body(*key, changed...);
    };
    // The parameters of the body alone choose the path, so a body that edits the key must take the
    // flag.
    if constexpr (std::is_invocable_v<Body, Key&, bool&>)
        return Finish(regstore::Modify(run));
    else
        return Finish(regstore::Read(run));
}

// Splits a subkey path at '\'. A trailing '\' is allowed; a leading one or
// an empty name between two is not.
DWORD SplitSubkey(LPCWSTR subKey, std::vector<std::u16string>& names) {
    std::u16string_view s = WStrView(subKey);
    names.clear();
    // No names means the base key itself, which callers treat as a valid target.
    if (s.empty()) return ERROR_SUCCESS;
    if (s.front() == u'\\') return ERROR_BAD_PATHNAME;
    if (s.back() == u'\\') s.remove_suffix(1);
    std::size_t start = 0;
    for (;;) {
        std::size_t sep = s.find(u'\\', start);
        // When no separator is left, sep is npos and substr stops at the end of the text, which
        // gives the last name.
        std::u16string_view name = s.substr(start, sep - start);
        if (name.empty()) return ERROR_BAD_PATHNAME;
        names.emplace_back(name);
        if (sep == std::u16string_view::npos) return ERROR_SUCCESS;
        start = sep + 1;
    }
}

// The start of every call that takes a subkey path: what the handle names,
// and the names of the path.
DWORD BaseAndNames(HKEY h, LPCWSTR subKey, Base& base, std::vector<std::u16string>& names) {
    DWORD err = GetBase(h, base);
    if (err == ERROR_SUCCESS) err = SplitSubkey(subKey, names);
    return err;
}

// RegOpenKeyW and RegCreateKeyW with no subkey: the caller's own handle back,
// not a new one, once it is known to name a key.
LSTATUS SameKey(HKEY h, PHKEY result) {
    Base base;
    DWORD err = GetBase(h, base);
    *result = err == ERROR_SUCCESS ? h : nullptr;
    return Finish(err);
}

// Walks `names` below the base key. Missing keys are created when `create`
// is set (which needs KEY_CREATE_SUB_KEY on the base), else the walk fails
// with ERROR_FILE_NOT_FOUND. `path` receives the full path of the result.
DWORD Walk(Tree& tree, const Base& base, const std::vector<std::u16string>& names, bool create,
           std::u16string_view className, Key*& result, std::vector<std::u16string>& path,
           bool& created) {
    // The walk has two stages: follow the names that exist, then add the rest from the first
    // missing one. With only Software present, Software\X\Y stops at index 1, adds X and Y and
    // gives the class name to Y alone. `path` and `created` are reset on each run, so OpenKey can
    // walk a second time with the same variables.
    DWORD err = ERROR_SUCCESS;
    Key* key = Resolve(tree, base, err);
    if (!key) return err;
    path = base.path;
    created = false;
    std::size_t i = 0;
    for (; i < names.size(); ++i) {
        Key* sub = key->FindSubkey(names[i]);
        if (!sub) break;
        key = sub;
        // The stored spelling goes into the path, not the caller's, which may differ in case.
        path.push_back(sub->name);
    }
    if (i < names.size()) {
        if (!create) return ERROR_FILE_NOT_FOUND;
        // The right is needed only when something has to be made; reaching existing keys does not
        // ask for it.
        if (!(base.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
        for (; i < names.size(); ++i) {
            // Each new key takes the next id from the tree. An id must not be used twice, or a
            // handle to a deleted key would come alive on its successor.
            key = key->AddSubkey(names[i], tree.nextId++);
            path.push_back(names[i]);
        }
        key->className = std::u16string(className);
        created = true;
    }
    result = key;
    return ERROR_SUCCESS;
}

DWORD NewHandle(std::vector<std::u16string> path, std::uint64_t id, DWORD access,
                PHKEY result) {
    HANDLE h = InsertHandle(std::make_shared<RegKeyObject>(std::move(path), id, access));
    // `result` is written only on success, so the null that the caller stored there stays on
    // failure.
    if (!h) return GetLastError();
    *result = static_cast<HKEY>(h);
    return ERROR_SUCCESS;
}

// A new handle for the key at `subKey` below the handle's key. With `create`,
// missing keys are made (the last with the class name) and `created` says
// so. An existing key is found without taking the file lock, so that
// processes that may only read the store can still open keys, even through
// RegCreateKeyExW.
DWORD OpenKey(HKEY h, LPCWSTR subKey, bool create, std::u16string_view className, REGSAM sam,
              PHKEY result, bool& created) {
    Base base;
    std::vector<std::u16string> names;
    DWORD err = BaseAndNames(h, subKey, base, names);
    if (err != ERROR_SUCCESS) return err;
    std::vector<std::u16string> path;
    std::uint64_t id = 0;
    auto walk = [&](Tree& tree, bool mayCreate) -> DWORD {
        Key* key = nullptr;
        DWORD e = Walk(tree, base, names, mayCreate, className, key, path, created);
        // The id is copied out here, because the key pointer must not be used once the callback
        // has returned.
        if (e == ERROR_SUCCESS) id = key->id;
        return e;
    };
    err = regstore::Read([&](Tree& tree) { return walk(tree, false); });
    if (err == ERROR_FILE_NOT_FOUND && create) {
        // The walk starts again from the base, since another caller may have made the key after
        // the read. It is then simply found, `created` stays false and the store is not marked as
        // changed.
        err = regstore::Modify([&](Tree& tree, bool& changed) -> DWORD {
            DWORD e = walk(tree, true);
            changed = created;
            return e;
        });
    }
    // If the key is deleted before the handle exists, the handle still carries the old id, and
    // Resolve reports the key as deleted on first use.
    if (err == ERROR_SUCCESS) err = NewHandle(std::move(path), id, GrantedAccess(sam), result);
    return err;
}

// Sets a value; false when it already held exactly this.
bool StoreValue(Key& key, std::u16string_view name, DWORD type, const BYTE* data, DWORD size) {
    // Null data is fine with a size of 0 and gives an empty value.
    std::vector<BYTE> bytes(data, data + size);
    if (Value* v = key.FindValue(name)) {
        // Lets callers leave `changed` unset, so setting the same data again does not write the
        // store.
        if (v->type == type && v->data == bytes) return false;
        v->type = type;
        v->data = std::move(bytes);
        return true;
    }
    // New values go to the end, so the indexes RegEnumValueW uses for the others do not move.
    key.values.push_back(Value{std::u16string(name), type, std::move(bytes)});
    return true;
}

bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The roots, and HKLM\Software\Classes with the key above it, are never
// deleted: the predefined handles stand on them.
bool IsProtected(const std::vector<std::u16string>& path) {
    static const std::u16string_view classes[] = {regstore::kMachineRoot, u"Software", u"Classes"};
    // This also covers the parent path in DeleteKey, which drops the last name and so needs at
    // least two.
    if (path.size() <= 1) return true;
    if (path.size() > 3) return false;
    // Compares as many names as the path has: Software and Software\Classes below the machine root
    // both match, while Software below the user root differs at the first name. Longer paths were
    // let through above.
    for (std::size_t i = 0; i < path.size(); ++i)
        if (WStrCompareNoCase(path[i], classes[i]) != 0) return false;
    return true;
}

// Shared by RegDeleteKeyW and SHDeleteKeyW, which differ in whether a key with subkeys may go.
// Handles still open on a deleted key are not closed: later calls on them get ERROR_KEY_DELETED,
// and RegCloseKey still takes them.
DWORD DeleteKey(HKEY hKey, LPCWSTR subKey, bool recursive) {
    Base base;
    std::vector<std::u16string> names;
    DWORD err = BaseAndNames(hKey, subKey, base, names);
    if (err != ERROR_SUCCESS) return err;
    // The delete right is asked for only when the handle's own key is the target; a key named
    // below it is deleted without this test.
    if (names.empty() && !(base.access & kDeleteAccess)) return ERROR_ACCESS_DENIED;
    return regstore::Modify([&](Tree& tree, bool& changed) -> DWORD {
        Key* key = nullptr;
        std::vector<std::u16string> path;
        bool created;
        DWORD e = Walk(tree, base, names, false, {}, key, path, created);
        if (e != ERROR_SUCCESS) return e;
        if (IsProtected(path)) return ERROR_ACCESS_DENIED;
        if (!recursive && !key->subkeys.empty()) return ERROR_ACCESS_DENIED;
        // Keys are removed through their parent, so the parent is found by the path without its
        // last name. Everything below the key goes with it.
        std::vector<std::u16string> parentPath(path.begin(), path.end() - 1);
        Key* parent = tree.Find(parentPath);
        if (!parent || !parent->RemoveSubkey(key->name)) return ERROR_KEY_DELETED;
        changed = true;
        return ERROR_SUCCESS;
    });
}

// Copies a name and its terminator into a buffer of *cch characters.
DWORD PutName(std::u16string_view name, LPWSTR buffer, LPDWORD cch) {
    // On entry *cch counts room for the terminator, on return it does not: \"Run\" needs 4 and
    // reports 3. When the room is too small, neither the buffer nor *cch is changed.
    if (*cch < name.size() + 1) return ERROR_MORE_DATA;
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = 0;
    *cch = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

}  // namespace

// An empty path gives a new handle to the same key, with its own access, unlike in RegOpenKeyW.
// The result is cleared first, so a failure past the null check leaves null there.
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    if (!phkResult) return Finish(ERROR_INVALID_PARAMETER);
    *phkResult = nullptr;
    bool created = false;
    return Finish(OpenKey(hKey, lpSubKey, false, {}, samDesired, phkResult, created));
}

LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
    if (!phkResult) return Finish(ERROR_INVALID_PARAMETER);
    if (WStrView(lpSubKey).empty()) return SameKey(hKey, phkResult);
    return RegOpenKeyExW(hKey, lpSubKey, 0, kMaximumAllowed, phkResult);
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR lpClass, DWORD,
                        REGSAM samDesired, const SECURITY_ATTRIBUTES*, PHKEY phkResult,
                        LPDWORD lpdwDisposition) {
    // A null path is refused, but an empty one is not: it opens the handle's own key and reports
    // it as existing.
    if (!phkResult || !lpSubKey) return Finish(ERROR_INVALID_PARAMETER);
    *phkResult = nullptr;
    bool created = false;
    DWORD err = OpenKey(hKey, lpSubKey, true, WStrView(lpClass), samDesired, phkResult, created);
    if (err == ERROR_SUCCESS && lpdwDisposition)
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return Finish(err);
}

// Like RegOpenKeyW, this may return the caller's own handle. Closing the result then closes the
// handle that was passed in.
LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
    if (!phkResult) return Finish(ERROR_INVALID_PARAMETER);
    if (WStrView(lpSubKey).empty()) return SameKey(hKey, phkResult);
    return RegCreateKeyExW(hKey, lpSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, kMaximumAllowed,
                           nullptr, phkResult, nullptr);
}

LSTATUS RegCloseKey(HKEY hKey) {
    Base base;
    DWORD err = GetBase(hKey, base);
    // A handle of another kind fails in GetBase and so is not closed by this call. The key itself
    // is not looked up, so a handle to a deleted key can still be closed.
    if (err != ERROR_SUCCESS) return Finish(err);
    if (base.id == 0) return ERROR_SUCCESS;  // a predefined root
    return CloseHandle(hKey) ? ERROR_SUCCESS : Finish(GetLastError());
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
    if (lpData && !lpcbData) return Finish(ERROR_INVALID_PARAMETER);
    return OnKey(hKey, KEY_QUERY_VALUE, [&](Key& key) -> DWORD {
        const Value* v = key.FindValue(WStrView(lpValueName));
        if (!v) return ERROR_FILE_NOT_FOUND;
        const auto size = static_cast<DWORD>(v->data.size());
        if (lpType) *lpType = v->type;
        // Without a buffer this is a size query: the caller gets the type and the byte count, and
        // can call again with enough room.
        if (!lpData) {
            if (lpcbData) *lpcbData = size;
            return ERROR_SUCCESS;
        }
        // The caller's room is saved before the same variable takes the stored size, which is
        // reported on ERROR_MORE_DATA too.
        const DWORD room = *lpcbData;
        *lpcbData = size;
        if (room < size) return ERROR_MORE_DATA;
        if (size) std::memcpy(lpData, v->data.data(), size);
        // A string counts as terminated when its last two-byte unit is zero; an odd size never
        // does.
        const bool terminated = size >= 2 && size % 2 == 0 && v->data[size - 1] == 0 &&
                                v->data[size - 2] == 0;
        // Strings may be stored without a terminator, so one is added when there is room, without
        // counting it. Four bytes of text in a buffer of 6 get zeros at 4 and 5 and still report
        // 4; with room for 5 nothing is added and the call succeeds. The subtraction cannot wrap,
        // since room is at least size here.
        if (IsStringType(v->type) && !terminated && room - size >= 2) {
            lpData[size] = 0;
            lpData[size + 1] = 0;
        }
        return ERROR_SUCCESS;
    });
}

// Stores the bytes as given, with no check that they suit the type and no terminator added;
// RegQueryValueExW allows for that when reading. Null data is accepted only with a count of 0.
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
    if (!lpData && cbData) return Finish(ERROR_NOACCESS);
    return OnKey(hKey, KEY_SET_VALUE, [&](Key& key, bool& changed) -> DWORD {
        changed = StoreValue(key, WStrView(lpValueName), dwType, lpData, cbData);
        return ERROR_SUCCESS;
    });
}

// Sets the unnamed value of the key at the path and makes missing keys on the way.
LSTATUS RegSetValueW(HKEY hKey, LPCWSTR lpSubKey, DWORD dwType, LPCWSTR lpData, DWORD) {
    if (dwType != REG_SZ || !lpData) return Finish(ERROR_INVALID_PARAMETER);
    Base base;
    std::vector<std::u16string> names;
    DWORD err = BaseAndNames(hKey, lpSubKey, base, names);
    if (err != ERROR_SUCCESS) return Finish(err);
    // The caller's length is ignored and the text is measured instead, with its terminator: \"ab\"
    // gives (2 + 1) * 2 = 6 bytes.
    const auto size = static_cast<DWORD>((WStrLen(lpData) + 1) * sizeof(WCHAR));
    return Finish(regstore::Modify([&](Tree& tree, bool& changed) -> DWORD {
        Key* key = nullptr;
        std::vector<std::u16string> path;
        bool created = false;
        DWORD e = Walk(tree, base, names, true, {}, key, path, created);
        if (e != ERROR_SUCCESS) return e;
        // A subkey is opened with full access; the base's own value needs
        // KEY_SET_VALUE on it.
        if (names.empty() && !(base.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
        bool set = StoreValue(*key, {}, REG_SZ, reinterpret_cast<const BYTE*>(lpData), size);
        changed = created || set;
        return ERROR_SUCCESS;
    }));
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    return OnKey(hKey, KEY_SET_VALUE, [&](Key& key, bool& changed) -> DWORD {
        const Value* v = key.FindValue(WStrView(lpValueName));
        if (!v) return ERROR_FILE_NOT_FOUND;
        // The pointer from FindValue points into the vector, so its distance from the start is the
        // index to erase. Later values move down by one, so a caller that deletes while it counts
        // an index up would skip some.
        key.values.erase(key.values.begin() + (v - key.values.data()));
        changed = true;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    // Null is refused, but an empty path means the handle's own key, which needs the delete right.
    if (!lpSubKey) return Finish(ERROR_INVALID_PARAMETER);
    return Finish(DeleteKey(hKey, lpSubKey, false));
}

LSTATUS SHDeleteKeyW(HKEY hKey, LPCWSTR pszSubKey) {
    return Finish(DeleteKey(hKey, pszSubKey, true));
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD,
                      LPWSTR lpClass, LPDWORD lpcchClass, FILETIME* lpftLastWriteTime) {
    if (!lpName || !lpcchName || (lpClass && !lpcchClass)) return Finish(ERROR_INVALID_PARAMETER);
    return OnKey(hKey, KEY_ENUMERATE_SUB_KEYS, [&](Key& key) -> DWORD {
        // Callers count the index up from 0 until this error ends the listing. Nothing holds the
        // list still between calls, so adding or deleting keys meanwhile can shift it.
        if (dwIndex >= key.subkeys.size()) return ERROR_NO_MORE_ITEMS;
        const Key& sub = *key.subkeys[dwIndex];
        // Both buffers are checked before either is written. A failure therefore changes nothing,
        // and the results of PutName below need no check.
        if (*lpcchName < sub.name.size() + 1 ||
            (lpClass && *lpcchClass < sub.className.size() + 1))
            return ERROR_MORE_DATA;
        PutName(sub.name, lpName, lpcchName);
        if (lpClass) PutName(sub.className, lpClass, lpcchClass);
        else if (lpcchClass) *lpcchClass = static_cast<DWORD>(sub.className.size());
        if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (!lpValueName || !lpcchValueName || (lpData && !lpcbData))
        return Finish(ERROR_INVALID_PARAMETER);
    return OnKey(hKey, KEY_QUERY_VALUE, [&](Key& key) -> DWORD {
        if (dwIndex >= key.values.size()) return ERROR_NO_MORE_ITEMS;
        const Value& v = key.values[dwIndex];
        const auto size = static_cast<DWORD>(v.data.size());
        // Too little room for the name gives no hint of the size needed; RegQueryInfoKeyW reports
        // the longest name.
        if (*lpcchValueName < v.name.size() + 1) return ERROR_MORE_DATA;
        if (lpType) *lpType = v.type;
        // Here the needed byte count is returned, and the name is not yet copied, so the caller
        // can repeat the same index with a larger buffer.
        if (lpData && *lpcbData < size) {
            *lpcbData = size;
            return ERROR_MORE_DATA;
        }
        PutName(v.name, lpValueName, lpcchValueName);
        // The stored bytes are copied as they are, without the terminator that RegQueryValueExW
        // may add.
        if (lpData && size) std::memcpy(lpData, v.data.data(), size);
        if (lpcbData) *lpcbData = size;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD,
                         LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                         LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                         LPDWORD lpcbSecurityDescriptor, FILETIME* lpftLastWriteTime) {
    if (lpClass && !lpcchClass) return Finish(ERROR_INVALID_PARAMETER);
    return OnKey(hKey, KEY_QUERY_VALUE, [&](Key& key) -> DWORD {
        if (lpClass) {
            // A class buffer that is too small ends the call before any count is written.
            if (DWORD r = PutName(key.className, lpClass, lpcchClass)) return r;
        } else if (lpcchClass) {
            *lpcchClass = static_cast<DWORD>(key.className.size());
        }
        // The name and class lengths are in characters without the terminator, the data length in
        // bytes. Subkeys Run and Setup give 5, so a buffer for RegEnumKeyExW needs 6.
        std::size_t maxName = 0, maxClass = 0, maxValueName = 0, maxData = 0;
        for (const auto& sub : key.subkeys) {
            maxName = std::max(maxName, sub->name.size());
            maxClass = std::max(maxClass, sub->className.size());
        }
        for (const auto& v : key.values) {
            maxValueName = std::max(maxValueName, v.name.size());
            maxData = std::max(maxData, v.data.size());
        }
        if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(key.subkeys.size());
        if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = static_cast<DWORD>(maxName);
        if (lpcbMaxClassLen) *lpcbMaxClassLen = static_cast<DWORD>(maxClass);
        if (lpcValues) *lpcValues = static_cast<DWORD>(key.values.size());
        if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = static_cast<DWORD>(maxValueName);
        if (lpcbMaxValueLen) *lpcbMaxValueLen = static_cast<DWORD>(maxData);
        if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
        if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
        return ERROR_SUCCESS;
    });
}

// Modify writes the store as part of each change, so there is nothing left to write here: the call
// only checks that the handle is good and its key still stands.
LSTATUS RegFlushKey(HKEY hKey) {
    Base base;
    DWORD err = GetBase(hKey, base);
    if (err != ERROR_SUCCESS) return Finish(err);
    return Finish(regstore::Read([&](Tree& tree) -> DWORD {
        DWORD e = ERROR_SUCCESS;
        Resolve(tree, base, e);
        return e;
    }));
}

void RegistrySetFile(const std::string& path) { regstore::SetFile(path); }

std::string RegistryFilePath() { return regstore::FilePath(); }

std::uint64_t RegistryGeneration() { return regstore::Generation(); }
