/*
 * Keeps a process-wide registry of the resource and string tables that modules declare, and
 * answers lookups from it. ModuleResources objects enter their tables under the load address of
 * the module that holds them, and destruction removes that module's entry. FindResourceW and
 * LoadStringW turn a null module into the program and search tables in order of entry, so the
 * first match wins. An HRSRC is the address of the ResourceEntry itself and is good only while its
 * module stays loaded. One mutex guards the map and the framework's resource handle.
 */
#include "platform/winres.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/lasterror.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

namespace {

// Holds pointers and counts, not copies. There can be several tables because more than one source
// file of a module may declare some.
struct Tables {
    std::vector<std::pair<const zelsv::winres::ResourceEntry*, std::size_t>> resources;
    std::vector<std::pair<const zelsv::winres::StringEntry*, std::size_t>> strings;
};

struct ResourceState {
    std::mutex mutex;
    std::map<HMODULE, Tables> modules;
    HINSTANCE resourceHandle = nullptr;
};

ResourceState& State() {
    // Built on first use, since static tables in other source files may register before this
    // file's own statics are initialized.
    static ResourceState* state = new ResourceState;  // outlives every static table
    return *state;
}

HMODULE ModuleOf(const void* address) {
    Dl_info info = {};
    return dladdr(address, &info) ? info.dli_fbase : nullptr;
}

// Adds the lowest PT_LOAD address to the load bias. A program linked at a fixed address has bias
// 0, so a lowest segment at 0x400000 gives the base by itself. The nonzero return stops the
// iteration after one object.
int FirstObject(dl_phdr_info* info, size_t, void* data) {
    ElfW(Addr) lowest = ~ElfW(Addr){0};
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_LOAD) lowest = std::min(lowest, info->dlpi_phdr[i].p_vaddr);
    *static_cast<void**>(data) = reinterpret_cast<void*>(info->dlpi_addr + lowest);
    return 1;  // the program comes first
}

// The program's load address: what dladdr reports for addresses inside it.
HMODULE ProgramModule() {
    static HMODULE program = [] {
        void* base = nullptr;
        dl_iterate_phdr(&FirstObject, &base);
        return static_cast<HMODULE>(base);
    }();
    return program;
}

HMODULE Resolve(HMODULE module) { return module ? module : ProgramModule(); }

bool SameId(LPCWSTR a, LPCWSTR b) {
    // A number is a pointer value below 0x10000 and must not be followed as text; comparing the
    // pointers also means a number never equals a text.
    if (IS_INTRESOURCE(a) || IS_INTRESOURCE(b)) return a == b;
    return WStrCompareNoCase(a, b) == 0;
}

}  // namespace

namespace zelsv::winres {

ModuleResources::ModuleResources(const ResourceEntry* entries, std::size_t count) {
    ResourceState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.modules[ModuleOf(entries)].resources.emplace_back(entries, count);
}

ModuleResources::ModuleResources(const StringEntry* strings, std::size_t count) {
    ResourceState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.modules[ModuleOf(strings)].strings.emplace_back(strings, count);
}

ModuleResources::~ModuleResources() {
    // The tables of this object's module go: it is being unloaded.
    ResourceState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The first destructor of a module drops all of its tables; a later one finds no key, and
    // erase then does nothing.
    s.modules.erase(ModuleOf(this));
}

}  // namespace zelsv::winres

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
    ResourceState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.modules.find(Resolve(module));
    // Tells a missing name from a missing type. A null name or type skips the search and so
    // reports the type as not found.
    bool typeSeen = false;
    if (it != s.modules.end() && name && type) {
        for (const auto& [entries, count] : it->second.resources)
            for (std::size_t i = 0; i < count; ++i) {
                if (!SameId(entries[i].type, type)) continue;
                typeSeen = true;
                if (SameId(entries[i].name, name))
                    return const_cast<zelsv::winres::ResourceEntry*>(&entries[i]);
            }
    }
    SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

HGLOBAL LoadResource(HMODULE, HRSRC resource) {
    if (!resource) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    // The entry already holds the address, so the module is not needed, and LockResource can hand
    // the same pointer back.
    return const_cast<void*>(static_cast<const zelsv::winres::ResourceEntry*>(resource)->data);
}

LPVOID LockResource(HGLOBAL data) { return data; }

DWORD SizeofResource(HMODULE, HRSRC resource) {
    if (!resource) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    return static_cast<const zelsv::winres::ResourceEntry*>(resource)->size;
}

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size) {
    if (!buffer || size <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Emptied before the search, so a failed lookup leaves a terminated empty string.
    buffer[0] = u'\0';
    ResourceState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.modules.find(Resolve(instance));
    if (it != s.modules.end()) {
        for (const auto& [strings, count] : it->second.strings)
            for (std::size_t i = 0; i < count; ++i) {
                if (strings[i].id != id || !strings[i].text) continue;
                std::u16string_view text(strings[i].text);
                // With size 5, "Cancelled" is cut to n = 4, "Canc", and the terminator takes the
                // fifth place.
                int n = static_cast<int>(std::min<std::size_t>(text.size(), static_cast<std::size_t>(size - 1)));
                std::copy_n(text.begin(), n, buffer);
                buffer[n] = u'\0';
                return n;
            }
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
}

HINSTANCE AfxGetResourceHandle() {
    ResourceState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.resourceHandle;
}

void AfxSetResourceHandle(HINSTANCE instance) {
    ResourceState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.resourceHandle = instance;
}
