/*
 * Loads modules of two kinds through one table: system modules, whose handle is the address of a
 * token byte, and shared objects opened with dlopen, whose handle is their load address.
 * LoadLibraryW chooses the kind from the name and counts a reference; GetProcAddress then searches
 * the entered exports or calls dlsym, and FreeLibrary drops the entry with its last reference. One
 * mutex guards both the exports and the loaded modules. Exports are entered by static
 * initializers, such as those at the end.
 */
#include "platform/libloader.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/utf16.h"
#include "platform/winerror.h"
#include "platform/winpath.h"

namespace {

// The system modules whose exports the platform itself provides.
constexpr std::array<const char16_t*, 9> kSystemModules = {
    u"kernel32", u"user32", u"advapi32", u"imm32", u"shell32",
    u"dwmapi",   u"oleaut32", u"secur32", u"shcore"};

// A system module's handle is the address of its token.
char g_systemTokens[kSystemModules.size()];

// Once LoadLibraryW has filled an entry, either system is an index and dl is null, or system is -1
// and dl is set.
struct LoadedModule {
    int system = -1;          // index into kSystemModules, or -1
    void* dl = nullptr;       // dlopen handle of a shared object
    // Counts LoadLibraryW calls. The entry holds a single dlopen count however high this goes.
    unsigned references = 0;
};

struct LoaderState {
    std::mutex mutex;
    std::map<std::u16string, std::map<std::string, FARPROC>> exports;  // by module
    std::map<HMODULE, LoadedModule> loaded;
};

// Created on first use, so static initializers in other units can enter exports whatever order the
// units are initialized in.
LoaderState& State() {
    static LoaderState* state = new LoaderState;  // outlives every static user
    return *state;
}

// Folds ASCII letters only; other characters are kept as they are.
std::u16string Lower(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

// The system module a bare name stands for, or -1.
int SystemModuleIndex(std::u16string_view name) {
    std::u16string lower = Lower(name);
    // "KERNEL32.DLL" becomes "kernel32" and matches index 0. The length test keeps a bare ".dll"
    // from being cut to an empty name.
    if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, u".dll") == 0)
        lower.resize(lower.size() - 4);
    for (size_t i = 0; i < kSystemModules.size(); ++i)
        if (lower == kSystemModules[i]) return static_cast<int>(i);
    return -1;
}

// A colon counts too, so a drive-relative name such as "c:foo" is treated as a path.
bool HasFolder(std::u16string_view name) {
    return name.find_first_of(u"\\/:") != std::u16string_view::npos;
}

bool IsFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The Linux path of a library name, or empty with the error to report.
std::string FindLibrary(std::u16string name, DWORD& error) {
    // Set first, so that every way out without a file reports it.
    error = ERROR_MOD_NOT_FOUND;
    // Windows appends ".dll" to a name without an extension.
    size_t lastSep = name.find_last_of(u"\\/");
    size_t dot = name.find_last_of(u'.');
    // A dot before the last separator belongs to a folder: "a.b\foo" becomes "a.b\foo.dll".
    if (dot == std::u16string::npos || (lastSep != std::u16string::npos && dot < lastSep))
        name += u".dll";
    std::vector<std::u16string> candidates;
    if (HasFolder(name)) {
        candidates.push_back(name);
    } else {
        WCHAR program[MAX_PATH] = {};
        DWORD n = GetModuleFileNameW(nullptr, program, MAX_PATH);
        // A length of 0 means failure and MAX_PATH a cut-off path; either way the program's folder
        // is left out of the search.
        if (n > 0 && n < MAX_PATH) {
            std::u16string folder(program, n);
            size_t cut = folder.find_last_of(u'\\');
            if (cut != std::u16string::npos) candidates.push_back(folder.substr(0, cut + 1) + name);
        }
        candidates.push_back(name);  // the current folder
    }
    for (const auto& candidate : candidates) {
        WCHAR full[4096] = {};
        // A candidate that cannot be resolved or mapped is skipped, and the next one is still
        // tried.
        if (GetFullPathNameW(candidate.c_str(), 4096, full, nullptr) == 0) continue;
        std::string linux;
        if (!MapWindowsPath(full, linux)) continue;
        if (IsFile(linux)) {
            error = ERROR_SUCCESS;
            return linux;
        }
    }
    return {};
}

// The load address of a dlopen'ed object (what dladdr reports as its base).
HMODULE BaseOf(void* dl) {
    link_map* map = nullptr;
    if (dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || !map) return nullptr;
    // The dlopen handle is not an address inside the object, but l_ld points at its dynamic
    // section, which is, so dladdr can find the base from it.
    Dl_info info = {};
    if (!dladdr(reinterpret_cast<void*>(map->l_ld), &info)) return nullptr;
    return info.dli_fbase;
}

}  // namespace

void SetSystemExport(LPCWSTR module, LPCSTR name, FARPROC function) {
    if (!module || !name) return;
    LoaderState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Only case is folded here. An export entered under "kernel32.dll" would get a key that
    // GetProcAddress does not search.
    std::u16string key = Lower(module);
    if (function)
        state.exports[key][name] = function;
    else if (auto it = state.exports.find(key); it != state.exports.end())
        it->second.erase(name);
}

HMODULE LoadLibraryW(LPCWSTR fileName) {
    if (!fileName || !*fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string_view name(fileName);
    LoaderState& state = State();
    // Only a bare name can mean a system module; "C:\x\kernel32.dll" is looked up as a file.
    if (!HasFolder(name)) {
        int index = SystemModuleIndex(name);
        if (index >= 0) {
            std::lock_guard<std::mutex> lock(state.mutex);
            HMODULE handle = &g_systemTokens[index];
            LoadedModule& entry = state.loaded[handle];
            entry.system = index;
            ++entry.references;
            return handle;
        }
    }
    DWORD error;
    std::string path = FindLibrary(std::u16string(name), error);
    if (path.empty()) {
        SetLastError(error);
        return nullptr;
    }
    // Called without the mutex, because the library's static initializers may call
    // SetSystemExport, which locks it. RTLD_NOW makes unresolved functions fail here rather than
    // at their first call.
    void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    HMODULE base = BaseOf(dl);
    if (!base) {
        dlclose(dl);
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(state.mutex);
    // Loading the same object again yields the same base, and so the same entry.
    LoadedModule& entry = state.loaded[base];
    if (entry.dl) dlclose(dl);  // dlopen counted it once more; one count per entry is enough
    else entry.dl = dl;
    ++entry.references;
    return base;
}

BOOL FreeLibrary(HMODULE module) {
    LoaderState& state = State();
    // Set only when the last reference goes, and null for a system module. It is closed after the
    // lock is released, since the library's destructors may call back into the loader.
    void* dl = nullptr;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        auto it = state.loaded.find(module);
        if (it == state.loaded.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (--it->second.references == 0) {
            dl = it->second.dl;
            state.loaded.erase(it);
        }
    }
    if (dl) dlclose(dl);
    return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    // Tested before anything reads the name, as such a value cannot be used as a string. Null
    // falls in this range too and gets its own error.
    if (reinterpret_cast<std::uintptr_t>(procName) < 0x10000) {
        SetLastError(procName ? ERROR_PROC_NOT_FOUND : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    LoaderState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.loaded.find(module);
    if (it == state.loaded.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (it->second.system >= 0) {
        auto mod = state.exports.find(kSystemModules[it->second.system]);
        if (mod != state.exports.end()) {
            auto fn = mod->second.find(procName);
            if (fn != mod->second.end()) return fn->second;
        }
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    // The mutex is still held, so FreeLibrary on another thread cannot remove the entry during the
    // lookup. The returned address is usable only while the module stays loaded.
    void* symbol = dlsym(it->second.dl, procName);
    if (!symbol) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

// ---- kernel32 ------------------------------------------------------------------------
// The optional kernel32 functions this platform has.

#include "platform/sync.h"
#include "platform/sysinfo_win.h"
#include "platform/winproc.h"
#include "platform/wintime.h"

// Each entry needs its own source line, because the macro builds the variable's name from
// __LINE__.
ZELSV_SYSTEM_EXPORT(u"kernel32", "GetTickCount64", &GetTickCount64);
ZELSV_SYSTEM_EXPORT(u"kernel32", "GetSystemTimes", &GetSystemTimes);
ZELSV_SYSTEM_EXPORT(u"kernel32", "IsWow64Process", &IsWow64Process);
ZELSV_SYSTEM_EXPORT(u"kernel32", "TryEnterCriticalSection", &TryEnterCriticalSection);
ZELSV_SYSTEM_EXPORT(u"kernel32", "InitializeCriticalSectionAndSpinCount",
                    &InitializeCriticalSectionAndSpinCount);
