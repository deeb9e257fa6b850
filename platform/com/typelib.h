// A type library as plain data: its identity (LIBID, name, version, locale)
// and the dispinterfaces and coclasses it publishes, each dispinterface being
// the very declaration its objects dispatch through (dispatch.h). The server
// declares its own library with it and registers it through a small registry
// sink, so this file needs no registry of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/dispatch.h"
#include "platform/com/guid.h"

struct CoClassDecl {
    std::u16string name;
    CLSID clsid;
    // The interfaces the class implements; the first is its default.
    std::vector<std::shared_ptr<const DispatchInterface>> interfaces;
};

struct TypeLibDecl {
    GUID libid;
    std::u16string name;
    WORD majorVersion = 1;
    WORD minorVersion = 0;
    LCID lcid = 0;
    std::vector<std::shared_ptr<const DispatchInterface>> dispinterfaces;
    std::vector<CoClassDecl> coclasses;

    // By IID / CLSID; null when the library has none such.
    const DispatchInterface* FindInterface(REFIID iid) const;
    const CoClassDecl* FindCoClass(REFCLSID clsid) const;
    // Type information of one of the library's dispinterfaces
    // (TYPE_E_ELEMENTNOTFOUND for another IID).
    HRESULT GetTypeInfoOfGuid(REFGUID iid, ITypeInfo** ppTInfo) const;
};

// Where registration writes. Key paths are relative to HKEY_CLASSES_ROOT,
// with backslashes: "TypeLib\{...}\7.0".
class TypeLibRegistry {
public:
    virtual ~TypeLibRegistry() = default;
    // Creates the key and those on the way to it and sets one string value
    // (an empty name sets the key's default value).
    virtual HRESULT SetString(std::u16string_view keyPath, std::u16string_view valueName,
                              std::u16string_view data) = 0;
    // Removes a key with everything below it; a missing key is no error.
    virtual HRESULT DeleteTree(std::u16string_view keyPath) = 0;
    // Whether the key exists and has at least one subkey.
    virtual bool HasSubkeys(std::u16string_view keyPath) = 0;
};

// Writes the entries by which callers find the library and its interfaces:
//   TypeLib\{LIBID}\<major>.<minor>                 (default) = name
//   TypeLib\{LIBID}\<major>.<minor>\FLAGS           (default) = "0"
//   TypeLib\{LIBID}\<major>.<minor>\HELPDIR         (default) = helpDir, or the module's folder
//   TypeLib\{LIBID}\<major>.<minor>\<lcid>\win32    (default) = modulePath
//   Interface\{IID}                                 (default) = interface name
//   Interface\{IID}\ProxyStubClsid32                (default) = the automation marshaller's CLSID
//   Interface\{IID}\TypeLib                         (default) = {LIBID}, Version = "<major>.<minor>"
// Version numbers and the locale are written in hexadecimal ("7.0", "409").
// Registering again rewrites the same entries. The first failure of the
// sink is returned.
HRESULT RegisterTypeLibrary(const TypeLibDecl& lib, std::u16string_view modulePath, std::u16string_view helpDir,
                            TypeLibRegistry& registry);

// Removes the interfaces' keys and the library's version key, and the
// library's key when no other version is left. Entries that are missing
// already are no error.
HRESULT UnregisterTypeLibrary(const TypeLibDecl& lib, TypeLibRegistry& registry);
