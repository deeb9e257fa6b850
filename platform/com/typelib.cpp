/*
 * Finds declarations in a type library by GUID, and writes or removes the library's registry
 * entries through the TypeLibRegistry sink that the caller passes in. Registration and removal
 * build their key paths with the same helpers, so the one finds what the other wrote. Nothing is
 * kept between calls; type information comes from CreateDispatchTypeInfo, made from the
 * declaration the library shares.
 */
#include "platform/com/typelib.h"

#include <cstdio>

#include "platform/com/typeinfo.h"
#include "platform/winerror.h"

namespace {

// The standard marshaller of dispatch interfaces.
constexpr CLSID CLSID_PSDispatch = {0x00020420, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Lower-case digits without prefix or padding: 0x0409 gives "409" and version 10 gives "a".
std::u16string Hex(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return std::u16string(buf, buf + std::char_traits<char>::length(buf));
}

std::u16string VersionText(const TypeLibDecl& lib) { return Hex(lib.majorVersion) + u"." + Hex(lib.minorVersion); }

std::u16string LibraryKey(const TypeLibDecl& lib) { return u"TypeLib\\" + GuidToString(lib.libid); }

std::u16string VersionKey(const TypeLibDecl& lib) { return LibraryKey(lib) + u"\\" + VersionText(lib); }

std::u16string InterfaceKey(const DispatchInterface& itf) { return u"Interface\\" + GuidToString(itf.Iid()); }

// Cuts at the last separator of either kind and drops it: "/opt/a/lib.so" gives "/opt/a", a bare
// file name gives an empty view. The result points into path and must not outlive it.
std::u16string_view FolderOf(std::u16string_view path) {
    std::size_t cut = path.find_last_of(u"\\/");
    return cut == std::u16string_view::npos ? std::u16string_view() : path.substr(0, cut);
}

}  // namespace

// The pointer is borrowed from the library's shared_ptr, so the caller must not delete it or keep
// it beyond the declaration's life.
const DispatchInterface* TypeLibDecl::FindInterface(REFIID iid) const {
    for (const auto& itf : dispinterfaces)
        if (itf && IsEqualIID(itf->Iid(), iid)) return itf.get();
    return nullptr;
}

const CoClassDecl* TypeLibDecl::FindCoClass(REFCLSID clsid) const {
    for (const CoClassDecl& c : coclasses)
        if (IsEqualCLSID(c.clsid, clsid)) return &c;
    return nullptr;
}

// Searches by itself instead of calling FindInterface, because CreateDispatchTypeInfo needs the
// shared_ptr and not a bare pointer.
HRESULT TypeLibDecl::GetTypeInfoOfGuid(REFGUID iid, ITypeInfo** ppTInfo) const {
    if (!ppTInfo) return E_INVALIDARG;
    *ppTInfo = nullptr;
    for (const auto& itf : dispinterfaces)
        if (itf && IsEqualIID(itf->Iid(), iid)) return CreateDispatchTypeInfo(itf, ppTInfo);
    return TYPE_E_ELEMENTNOTFOUND;
}

HRESULT RegisterTypeLibrary(const TypeLibDecl& lib, std::u16string_view modulePath, std::u16string_view helpDir,
                            TypeLibRegistry& registry) {
    try {
        const std::u16string version = VersionKey(lib);
        const std::u16string libid = GuidToString(lib.libid);
        struct Entry { std::u16string key, name, data; };
        // The whole list is built before the first write, so running out of memory while building
        // it leaves the registry untouched.
        std::vector<Entry> entries = {
            {version, u"", lib.name},
            {version + u"\\FLAGS", u"", u"0"},
            {version + u"\\HELPDIR", u"", std::u16string(helpDir.empty() ? FolderOf(modulePath) : helpDir)},
            {version + u"\\" + Hex(lib.lcid) + u"\\win32", u"", std::u16string(modulePath)},
        };
        for (const auto& itf : lib.dispinterfaces) {
            if (!itf) continue;
            const std::u16string key = InterfaceKey(*itf);
            entries.push_back({key, u"", itf->Name()});
            entries.push_back({key + u"\\ProxyStubClsid32", u"", GuidToString(CLSID_PSDispatch)});
            entries.push_back({key + u"\\TypeLib", u"", libid});
            entries.push_back({key + u"\\TypeLib", u"Version", VersionText(lib)});
        }
        for (const Entry& e : entries) {
            HRESULT hr = registry.SetString(e.key, e.name, e.data);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT UnregisterTypeLibrary(const TypeLibDecl& lib, TypeLibRegistry& registry) {
    try {
        for (const auto& itf : lib.dispinterfaces) {
            if (!itf) continue;
            HRESULT hr = registry.DeleteTree(InterfaceKey(*itf));
            if (FAILED(hr)) return hr;
        }
        // The version key has to go before HasSubkeys is asked; otherwise this version would
        // itself count as a subkey and the library key would stay.
        HRESULT hr = registry.DeleteTree(VersionKey(lib));
        if (FAILED(hr)) return hr;
        if (!registry.HasSubkeys(LibraryKey(lib))) return registry.DeleteTree(LibraryKey(lib));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
