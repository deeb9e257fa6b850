// Resources of a module: typed byte blocks found by type and name, and
// string tables. A module declares them in a source file linked into it:
//
//   ZELSV_RESOURCES(
//       {RT_RCDATA, MAKEINTRESOURCEW(5), bytes, sizeof(bytes)},
//       {u"TEXT", u"README", text, textSize})
//   ZELSV_STRING_TABLE({101, u"Ready"}, {102, u"Cancelled"})
//
// The declarations enter themselves when the module is loaded and leave when
// it is unloaded; the data stays in the module's own memory. A module is
// named by its handle (its load address, as GetModuleFileNameW takes it);
// null names the program.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/wintypes.h"

using HRSRC = void*;

#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(static_cast<WORD>(i))))
#define IS_INTRESOURCE(p) ((reinterpret_cast<std::uintptr_t>(p) >> 16) == 0)
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_RCDATA MAKEINTRESOURCEW(10)

// Names and types compare as numbers (MAKEINTRESOURCEW) or as texts without
// regard to case. Null with ERROR_RESOURCE_TYPE_NOT_FOUND or
// ERROR_RESOURCE_NAME_NOT_FOUND.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);
DWORD SizeofResource(HMODULE module, HRSRC resource);

// Copies string `id` into `buffer`, cut to `size` - 1 characters, and returns
// the characters copied; 0 when there is no such string
// (ERROR_RESOURCE_NAME_NOT_FOUND) or no room.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size);

// The module the framework takes resources from (the program unless set).
HINSTANCE AfxGetResourceHandle();
void AfxSetResourceHandle(HINSTANCE instance);

namespace zelsv::winres {

struct ResourceEntry {
    LPCWSTR type;
    LPCWSTR name;
    const void* data;
    DWORD size;
};

struct StringEntry {
    UINT id;
    const char16_t* text;
};

// Enters a module's tables for its lifetime.
class ModuleResources {
public:
    ModuleResources(const ResourceEntry* entries, std::size_t count);
    ModuleResources(const StringEntry* strings, std::size_t count);
    ModuleResources(const ModuleResources&) = delete;
    ModuleResources& operator=(const ModuleResources&) = delete;
    ~ModuleResources();
};

}  // namespace zelsv::winres

#define ZELSV_RESOURCES(...)                                                                  \
    namespace {                                                                               \
    const ::zelsv::winres::ResourceEntry zelsv_resource_entries_[] = {__VA_ARGS__};           \
    const ::zelsv::winres::ModuleResources zelsv_resource_table_(                             \
        zelsv_resource_entries_, sizeof(zelsv_resource_entries_) / sizeof(zelsv_resource_entries_[0])); \
    }

#define ZELSV_STRING_TABLE(...)                                                               \
    namespace {                                                                               \
    const ::zelsv::winres::StringEntry zelsv_string_entries_[] = {__VA_ARGS__};               \
    const ::zelsv::winres::ModuleResources zelsv_string_table_(                               \
        zelsv_string_entries_, sizeof(zelsv_string_entries_) / sizeof(zelsv_string_entries_[0])); \
    }
