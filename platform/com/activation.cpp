#include "platform/com/activation.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/builtin.h"
#include "platform/fileroot.h"
#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

namespace {

// ---- apartments ------------------------------------------------------------

struct Apartment {
    int inits = 0;
    bool multithreaded = false;
};
thread_local Apartment t_apartment;

// ---- error text ------------------------------------------------------------

thread_local std::string t_errorText;

HRESULT Fail(HRESULT hr, std::string text) {
    t_errorText = std::move(text);
    return hr;
}

std::string ClassText(REFCLSID clsid) { return Utf16ToUtf8(GuidToString(clsid)); }

// Why the registry store could not be read, with the file and the way out:
// an operator who sees it must know which file to look at.
std::string StoreReadError(DWORD err) {
    const std::string store = RegistryFilePath();
    if (err == ERROR_REGISTRY_CORRUPT)
        return "the registry store " + store + " is damaged: move it away and register the library again (zelsv register LIB)";
    return "the registry store " + store + " cannot be read (error " + std::to_string(err) +
           "): check its permissions, or set ZELSV_REGISTRY to a store this user can read";
}

// A class or ProgID missing from the store: which store was looked at, and
// how an entry gets there.
std::string NotRegistered(const std::string& what) {
    return what + " is not registered in the registry store " + RegistryFilePath() +
           ": register its library with zelsv register LIB (the same ZELSV_REGISTRY as here)";
}

// ---- registry --------------------------------------------------------------

// Reads a string value of HKCR\<subkey> (null name: the default value).
// ERROR_FILE_NOT_FOUND when the key or the value is missing,
// ERROR_INVALID_DATA when the value is not a string.
DWORD ReadClassesString(const std::u16string& subkey, LPCWSTR valueName, std::u16string& out) {
    HKEY key = nullptr;
    DWORD err = RegOpenKeyExW(HKEY_CLASSES_ROOT, subkey.c_str(), 0, KEY_QUERY_VALUE, &key);
    if (err != ERROR_SUCCESS) return err;
    DWORD type = 0, size = 0;
    err = RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &size);
    std::vector<BYTE> data;
    // The value can change between the size query and the read; ask again
    // with the new size then.
    while (err == ERROR_SUCCESS || err == ERROR_MORE_DATA) {
        data.assign(size + 2, 0);
        DWORD got = static_cast<DWORD>(data.size());
        err = RegQueryValueExW(key, valueName, nullptr, &type, data.data(), &got);
        if (err == ERROR_SUCCESS) {
            size = got;
            break;
        }
        if (err == ERROR_MORE_DATA) size = got;
    }
    RegCloseKey(key);
    if (err != ERROR_SUCCESS) return err;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
    out.assign(reinterpret_cast<const char16_t*>(data.data()), size / 2);
    while (!out.empty() && out.back() == u'\0') out.pop_back();
    return ERROR_SUCCESS;
}

std::u16string ClassKey(REFCLSID clsid) { return u"CLSID\\" + GuidToString(clsid); }

// ---- server libraries --------------------------------------------------------

struct ServerLibrary {
    void* handle = nullptr;
    PFN_DLLGETCLASSOBJECT getClassObject = nullptr;
    PFN_DLLCANUNLOADNOW canUnloadNow = nullptr;  // a library without it stays loaded
    // The threads whose apartments activated classes of the library and
    // have not yet found it unused. Apartment objects run only on the thread
    // that made them, so a thread that runs code of the library is among
    // these; while any is left, no other thread may unload the library
    // (an object's destructor can still be on its way out of the code when
    // DllCanUnloadNow already answers S_OK).
    std::set<std::thread::id> apartments;
};

// Keyed by real path. Recursive: a library's constructors, run inside
// dlopen, may themselves activate classes on this thread.
std::recursive_mutex g_mutex;
std::map<std::string, ServerLibrary> g_libraries;

// Windows absolute forms: "X:\...", "X:/...", "\\server\share\...".
bool IsWindowsAbsolute(std::u16string_view p) {
    if (p.size() >= 3 && p[1] == u':' && (p[2] == u'\\' || p[2] == u'/') &&
        ((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z')))
        return true;
    return p.size() >= 2 && (p[0] == u'\\' || p[0] == u'/') && (p[1] == u'\\' || p[1] == u'/');
}

// The real Linux path of a registered InprocServer32 path.
HRESULT ResolveServerPath(const std::u16string& registered, std::string& real) {
    // The registered library is the host's to load, wherever a page's file
    // root may keep the page's own files.
    ScopedFileRoot ownFiles(nullptr);
    std::string linuxPath;
    if (!registered.empty() && registered[0] == u'/' && !IsWindowsAbsolute(registered)) {
        linuxPath = Utf16ToUtf8(registered);
    } else if (IsWindowsAbsolute(registered)) {
        if (!MapWindowsPath(registered.c_str(), linuxPath))
            return Fail(CO_E_DLLNOTFOUND, "server path " + Utf16ToUtf8(registered) +
                                              " cannot be mapped (error " + std::to_string(GetLastError()) + ")");
    } else {
        return Fail(CO_E_DLLNOTFOUND, "server path \"" + Utf16ToUtf8(registered) + "\" is not an absolute path");
    }
    char* full = realpath(linuxPath.c_str(), nullptr);
    if (!full) {
        int e = errno;
        SetLastErrorFromErrno(e);
        return Fail(CO_E_DLLNOTFOUND, "cannot load " + linuxPath + ": " + std::strerror(e));
    }
    real = full;
    free(full);
    return S_OK;
}

// The libraries this thread's apartment has entered, with their entry
// points. While the thread is among a library's apartments no thread
// unloads it, and only the thread itself leaves (LeaveLibraries,
// CoFreeUnusedLibraries): so it finds them here again without the lock.
// Plain values only: an apartment that ends in a thread's exit (a
// thread-local object's destructor) may still clear them.
struct EnteredLibrary {
    const std::string* path;  // the key of its entry in g_libraries
    PFN_DLLGETCLASSOBJECT getClassObject;
};
constexpr int kEnteredKept = 8;
thread_local EnteredLibrary t_entered[kEnteredKept];
thread_local int t_enteredCount = 0;

void ForgetEntered(const std::string* path) {
    for (int i = 0; i < t_enteredCount; ++i)
        if (t_entered[i].path == path) t_entered[i--] = t_entered[--t_enteredCount];
}

// Loads (or finds) the library and enters the calling thread among its
// users.
HRESULT AcquireLibrary(const std::string& real, PFN_DLLGETCLASSOBJECT& getClassObject) {
    for (int i = 0; i < t_enteredCount; ++i)
        if (*t_entered[i].path == real) {
            getClassObject = t_entered[i].getClassObject;
            return S_OK;
        }
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    auto it = g_libraries.find(real);
    if (it == g_libraries.end()) {
        // A library's start reads and writes its own files (settings beside
        // it, its log), not files of the page's data folder.
        ScopedFileRoot ownFiles(nullptr);
        dlerror();
        void* handle = dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            SetLastError(ERROR_MOD_NOT_FOUND);
            return Fail(CO_E_DLLNOTFOUND, why ? why : "cannot load " + real);
        }
        auto get = reinterpret_cast<PFN_DLLGETCLASSOBJECT>(dlsym(handle, "DllGetClassObject"));
        if (!get) {
            dlclose(handle);
            SetLastError(ERROR_PROC_NOT_FOUND);
            return Fail(CO_E_ERRORINDLL, real + " does not export DllGetClassObject");
        }
        auto canUnload = reinterpret_cast<PFN_DLLCANUNLOADNOW>(dlsym(handle, "DllCanUnloadNow"));
        // A constructor of the library may have activated one of its own
        // classes and so entered it already; keep one entry and one load.
        auto [pos, added] = g_libraries.try_emplace(real);
        if (added) {
            pos->second.handle = handle;
            pos->second.getClassObject = get;
            pos->second.canUnloadNow = canUnload;
        } else {
            dlclose(handle);
        }
        it = pos;
    }
    it->second.apartments.insert(std::this_thread::get_id());
    getClassObject = it->second.getClassObject;
    if (t_enteredCount < kEnteredKept) t_entered[t_enteredCount++] = {&it->first, getClassObject};
    return S_OK;
}

// What the store said, kept while it stays as it was: a ProgID's class and
// a class's server library (its real path). Activation then reads nothing
// but the store's state; a change of the store drops it all.
// ProgIDs are looked up by the caller's text as it is, without a copy.
struct ProgIdHash {
    using is_transparent = void;
    std::size_t operator()(std::u16string_view s) const noexcept { return std::hash<std::u16string_view>{}(s); }
};
struct ResolvedNames {
    std::uint64_t generation = 0;
    std::unordered_map<std::u16string, CLSID, ProgIdHash, std::equal_to<>> classes;  // by ProgID
    std::unordered_map<CLSID, std::string> servers;           // by class
};
// Each thread keeps its own: activations on every page thread at once then
// share no lock for it.
thread_local ResolvedNames t_names;

// The names resolved in the store's current generation (0: not kept).
std::uint64_t CurrentNames() {
    const std::uint64_t generation = RegistryGeneration();
    if (t_names.generation != generation) {
        t_names.classes.clear();
        t_names.servers.clear();
        t_names.generation = generation;
    }
    return generation;
}

// The store's generation for one activation call: asked (one look at the
// store's file) when the first name is to be found, then used for every
// name of the call, so that ProgID, class and library are resolved in one
// state of the store.
class StoreLook {
public:
    std::uint64_t Generation() {
        if (!asked_) {
            generation_ = CurrentNames();
            asked_ = true;
        }
        return generation_;
    }

private:
    bool asked_ = false;
    std::uint64_t generation_ = 0;
};

// The thread's apartment ends: it no longer runs any library's code.
void LeaveLibraries() {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    for (auto& [path, lib] : g_libraries) lib.apartments.erase(std::this_thread::get_id());
    t_enteredCount = 0;
}

}  // namespace

// ---- apartments ---------------------------------------------------------------

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
    const DWORD known = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;
    if (coInit & ~known) return E_INVALIDARG;
    const bool multithreaded = (coInit & COINIT_APARTMENTTHREADED) == 0;
    Apartment& a = t_apartment;
    if (a.inits > 0) {
        if (a.multithreaded != multithreaded) return RPC_E_CHANGED_MODE;
        ++a.inits;
        return S_FALSE;
    }
    a.inits = 1;
    a.multithreaded = multithreaded;
    return S_OK;
}

void CoUninitialize() {
    if (t_apartment.inits > 0 && --t_apartment.inits == 0) LeaveLibraries();
}

// ---- memory -------------------------------------------------------------------

LPVOID CoTaskMemAlloc(SIZE_T cb) { return malloc(cb ? cb : 1); }

void CoTaskMemFree(LPVOID pv) { free(pv); }

// ---- names and activation, one look at the store per call -----------------------

namespace {

// CLSIDFromProgID with the call's look at the store.
HRESULT ResolveProgID(LPCOLESTR progId, LPCLSID clsid, StoreLook& store) {
    t_errorText.clear();
    if (!progId || !clsid) return Fail(E_INVALIDARG, "no ProgID or no place for the class identifier");
    *clsid = GUID_NULL;
    std::u16string_view name = WStrView(progId);
    if (!name.empty() && name[0] == u'{') {
        auto g = ParseGuid(name);
        if (!g) return Fail(CO_E_CLASSSTRING, "\"" + Utf16ToUtf8(name) + "\" is not a class identifier");
        *clsid = *g;
        return S_OK;
    }
    if (name.empty()) return Fail(CO_E_CLASSSTRING, "empty ProgID");
    if (const BuiltinClass* builtin = FindBuiltinClass(name)) {
        *clsid = builtin->clsid;
        return S_OK;
    }
    const std::uint64_t generation = store.Generation();
    if (generation != 0) {
        if (auto it = t_names.classes.find(name); it != t_names.classes.end()) {
            *clsid = it->second;
            return S_OK;
        }
    }
    std::u16string text;
    DWORD err = ReadClassesString(std::u16string(name) + u"\\CLSID", nullptr, text);
    if (err == ERROR_FILE_NOT_FOUND)
        return Fail(CO_E_CLASSSTRING, NotRegistered("ProgID " + Utf16ToUtf8(name)));
    if (err == ERROR_INVALID_DATA)
        return Fail(CO_E_CLASSSTRING, "cannot read the class of ProgID " + Utf16ToUtf8(name) + " (error " +
                                          std::to_string(err) + ")");
    if (err != ERROR_SUCCESS)
        return Fail(REGDB_E_READREGDB, "cannot read the class of ProgID " + Utf16ToUtf8(name) + ": " + StoreReadError(err));
    auto g = ParseGuid(text);
    if (!g)
        return Fail(CO_E_CLASSSTRING,
                    "ProgID " + Utf16ToUtf8(name) + " names no valid class identifier: " + Utf16ToUtf8(text));
    *clsid = *g;
    if (generation != 0 && t_names.generation == generation) t_names.classes.emplace(std::u16string(name), *g);
    return S_OK;
}

// CoGetClassObject with the call's look at the store.
HRESULT GetClassObject(REFCLSID clsid, DWORD clsContext, LPVOID serverInfo, REFIID riid, LPVOID* ppv,
                       StoreLook& store) {
    t_errorText.clear();
    if (!ppv) return Fail(E_POINTER, "no place for the interface pointer");
    *ppv = nullptr;
    if (serverInfo) return Fail(E_INVALIDARG, "remote servers are not supported");
    if (t_apartment.inits == 0) return Fail(CO_E_NOTINITIALIZED, "CoInitialize has not been called on this thread");
    if (!(clsContext & CLSCTX_INPROC_SERVER))
        return Fail(REGDB_E_CLASSNOTREG, "class " + ClassText(clsid) + ": only in-process servers exist");
    if (FindBuiltinClass(clsid)) return GetBuiltinClassObject(clsid, riid, ppv);

    const std::uint64_t generation = store.Generation();
    std::string real;
    if (generation != 0) {
        if (auto it = t_names.servers.find(clsid); it != t_names.servers.end()) real = it->second;
    }
    HRESULT hr = S_OK;
    if (real.empty()) {
        std::u16string registered;
        DWORD err = ReadClassesString(ClassKey(clsid) + u"\\InprocServer32", nullptr, registered);
        if (err == ERROR_FILE_NOT_FOUND || (err == ERROR_SUCCESS && registered.empty()))
            return Fail(REGDB_E_CLASSNOTREG, NotRegistered("class " + ClassText(clsid)));
        if (err != ERROR_SUCCESS)
            return Fail(REGDB_E_READREGDB,
                        "cannot read the server of class " + ClassText(clsid) + ": " + StoreReadError(err));
        hr = ResolveServerPath(registered, real);
        if (FAILED(hr)) return hr;
        if (generation != 0 && t_names.generation == generation) t_names.servers.emplace(clsid, real);
    }
    PFN_DLLGETCLASSOBJECT get = nullptr;
    hr = AcquireLibrary(real, get);
    if (FAILED(hr)) return hr;
    hr = get(clsid, riid, ppv);
    if (FAILED(hr)) {
        *ppv = nullptr;
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
        return Fail(hr, real + ": DllGetClassObject failed with " + code + " for class " + ClassText(clsid));
    }
    return hr;
}

// CoCreateInstance with the call's look at the store.
HRESULT CreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID riid, LPVOID* ppv,
                       StoreLook& store) {
    if (!ppv) {
        t_errorText = "no place for the interface pointer";
        return E_POINTER;
    }
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = GetClassObject(clsid, clsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory),
                                store);
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(outer, riid, ppv);
    factory->Release();
    if (FAILED(hr)) {
        *ppv = nullptr;
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
        return Fail(hr, "the factory of class " + ClassText(clsid) + " failed with " + code);
    }
    return hr;
}

}  // namespace

HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid) {
    StoreLook store;
    return ResolveProgID(progId, clsid, store);
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId) {
    t_errorText.clear();
    if (!progId) return Fail(E_INVALIDARG, "no place for the ProgID");
    *progId = nullptr;
    std::u16string text;
    DWORD err = ReadClassesString(ClassKey(clsid) + u"\\ProgID", nullptr, text);
    if (err == ERROR_FILE_NOT_FOUND || (err == ERROR_SUCCESS && text.empty()))
        return Fail(REGDB_E_CLASSNOTREG, "class " + ClassText(clsid) + " has no ProgID");
    if (err != ERROR_SUCCESS)
        return Fail(REGDB_E_READREGDB,
                    "cannot read the ProgID of class " + ClassText(clsid) + " (error " + std::to_string(err) + ")");
    auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
    if (!out) return Fail(E_OUTOFMEMORY, "out of memory");
    text.copy(out, text.size());
    out[text.size()] = u'\0';
    *progId = out;
    return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, LPVOID serverInfo, REFIID riid, LPVOID* ppv) {
    StoreLook store;
    return GetClassObject(clsid, clsContext, serverInfo, riid, ppv, store);
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID riid, LPVOID* ppv) {
    StoreLook store;
    return CreateInstance(clsid, outer, clsContext, riid, ppv, store);
}

HRESULT CoCreateInstanceByProgID(LPCOLESTR progId, LPUNKNOWN outer, DWORD clsContext, REFIID riid, LPVOID* ppv) {
    if (ppv) *ppv = nullptr;
    StoreLook store;
    CLSID clsid{};
    HRESULT hr = ResolveProgID(progId, &clsid, store);
    if (FAILED(hr)) return hr;
    return CreateInstance(clsid, outer, clsContext, riid, ppv, store);
}

// ---- unloading --------------------------------------------------------------------

void CoFreeUnusedLibraries() {
    const std::thread::id self = std::this_thread::get_id();
    // Loading and unloading both happen under the lock, as a library's
    // constructors and destructors then see one order of events (the
    // recursive lock lets them activate classes themselves).
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    std::vector<void*> unload;
    for (auto it = g_libraries.begin(); it != g_libraries.end();) {
        ServerLibrary& lib = it->second;
        // Libraries that other apartments still use are theirs to free.
        const bool mine = lib.apartments.count(self) != 0;
        if ((mine || lib.apartments.empty()) && lib.canUnloadNow && lib.canUnloadNow() == S_OK) {
            lib.apartments.erase(self);
            ForgetEntered(&it->first);
            if (lib.apartments.empty()) {
                unload.push_back(lib.handle);
                it = g_libraries.erase(it);
                continue;
            }
        }
        ++it;
    }
    // After the walk over the table: a destructor may come back here.
    ScopedFileRoot ownFiles(nullptr);  // as for the library's start
    for (void* handle : unload) dlclose(handle);
}

std::string CoGetActivationErrorText() { return t_errorText; }
