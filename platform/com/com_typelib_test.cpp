/*
 * Checks that a type library declaration can be searched by GUID, and that registering and
 * unregistering it adds and removes the right registry entries. Registration writes through a
 * registry kept in memory, so a test can read entries back, compare whole states and make a chosen
 * write fail. Two small dispatch objects supply the interface declarations, and Library() bundles
 * them with two classes under one GUID, with the version left to the caller. Libraries of
 * different versions therefore share their interface keys, which the unregistration test depends
 * on.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/com/comptr.h"
#include "platform/com/typelib.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

namespace {

// A registry kept in memory: key paths (compared without case) with their
// string values.
class MemoryRegistry : public TypeLibRegistry {
public:
    HRESULT SetString(std::u16string_view key, std::u16string_view name, std::u16string_view data) override {
        // With failAfter at 3, calls one to three see writes at 0, 1 and 2 and succeed; the fourth
        // sees 3, fails before storing anything and leaves writes at 4. The negative default
        // switches this off, and && then skips the counting too.
        if (failAfter >= 0 && writes++ >= failAfter) return E_ACCESSDENIED;
        std::u16string path;
        // Gives every parent an entry of its own, as a registry does: a\b\c creates a, a\b and
        // a\b\c. On the last part cut is npos, so substr takes the whole rest and the loop ends.
        for (std::u16string_view rest = key; !rest.empty();) {
            std::size_t cut = rest.find(u'\\');
            path += (path.empty() ? u"" : u"\\") + std::u16string(rest.substr(0, cut));
            keys[Fold(path)];
            rest = cut == std::u16string_view::npos ? std::u16string_view() : rest.substr(cut + 1);
        }
        keys[Fold(key)][Fold(name)] = data;
        return S_OK;
    }
    HRESULT DeleteTree(std::u16string_view key) override {
        std::u16string k = Fold(key);
        // The added backslash keeps siblings apart: deleting ...\7.0 takes ...\7.0\FLAGS along but
        // would leave ...\7.01. erase returns the next iterator, so the loop never steps from an
        // erased element.
        for (auto it = keys.begin(); it != keys.end();)
            it = (it->first == k || it->first.starts_with(k + u"\\")) ? keys.erase(it) : std::next(it);
        return S_OK;
    }
    bool HasSubkeys(std::u16string_view key) override {
        // The trailing backslash keeps the key itself from counting as its own subkey.
        std::u16string k = Fold(key) + u"\\";
        for (const auto& [path, values] : keys)
            if (path.starts_with(k)) return true;
        return false;
    }
    // The value, or "<none>".
    std::u16string Get(std::u16string_view key, std::u16string_view name = u"") const {
        auto it = keys.find(Fold(key));
        if (it == keys.end()) return u"<no key>";
        auto v = it->second.find(Fold(name));
        return v == it->second.end() ? u"<none>" : v->second;
    }
    static std::u16string Fold(std::u16string_view s) {
        std::u16string r(s);
        for (char16_t& c : r) c = WCharUpper(c);
        return r;
    }

    // Folded key path to folded value name to data; the empty name is the key's default value.
    // Only the data keeps its case.
    std::map<std::u16string, std::map<std::u16string, std::u16string>> keys;
    int failAfter = -1;
    int writes = 0;
};

// Only the declaration matters here; no test creates a Doc or a View.
class Doc : public DispatchObject<Doc> {
public:
    static std::shared_ptr<const DispatchInterface> DeclareDispatch() {
        return DispatchBuilder<Doc>(u"IDoc", *ParseGuid(u"{11111111-2222-3333-4444-555555555555}"))
            .Method(1, u"Open", VT_I4, {{u"lpPath", VT_BSTR}}, [](Doc&, LPCOLESTR) { return LONG(1); })
            .Build();
    }
};
class View : public DispatchObject<View> {
public:
    static std::shared_ptr<const DispatchInterface> DeclareDispatch() {
        return DispatchBuilder<View>(u"IView", *ParseGuid(u"{66666666-7777-8888-9999-AAAAAAAAAAAA}"))
            .Property(1, u"Zoom", VT_R8, [](View&) { return 1.0; }, [](View&, double) {})
            .Build();
    }
};

// The language 1033 is 0x409, hence the \409 key that the registration test expects.
TypeLibDecl Library(WORD major = 7, WORD minor = 0) {
    return TypeLibDecl{*ParseGuid(u"{00648A40-93A1-4012-8FA9-A24D856B5384}"),
                       u"DocLib",
                       major,
                       minor,
                       1033,
                       {Doc::Declaration(), View::Declaration()},
                       {{u"Doc", *ParseGuid(u"{A565F616-3742-46AD-BB97-327AFC62056E}"), {Doc::Declaration()}},
                        {u"View", *ParseGuid(u"{764824B1-CBB8-41A8-A4C7-C9067BFCCD65}"), {View::Declaration()}}}};
}

TEST(TypeLib, FindsItsInterfacesAndClasses) {
    TypeLibDecl lib = Library();
    EXPECT_EQ(lib.FindInterface(*ParseGuid(u"{66666666-7777-8888-9999-aaaaaaaaaaaa}")), View::Declaration().get());
    EXPECT_EQ(lib.FindInterface(IID_IDispatch), nullptr);
    const CoClassDecl* c = lib.FindCoClass(*ParseGuid(u"{A565F616-3742-46AD-BB97-327AFC62056E}"));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->name, u"Doc");
    EXPECT_EQ(c->interfaces.front(), Doc::Declaration());
    EXPECT_EQ(lib.FindCoClass(GUID_NULL), nullptr);

    // Its type information is that of the objects' own declaration.
    ComPtr<ITypeInfo> ti;
    ASSERT_EQ(lib.GetTypeInfoOfGuid(Doc::Declaration()->Iid(), ti.Put()), S_OK);
    // Declared as "Open", so the lookup has to ignore case.
    LPOLESTR name = const_cast<LPOLESTR>(u"OPEN");
    MEMBERID id = 0;
    ASSERT_EQ(ti->GetIDsOfNames(&name, 1, &id), S_OK);
    EXPECT_EQ(id, 1);
    // ti held Doc's type information before this call, so a failed lookup must not leave the old
    // pointer behind.
    EXPECT_EQ(lib.GetTypeInfoOfGuid(IID_IUnknown, ti.Put()), TYPE_E_ELEMENTNOTFOUND);
    EXPECT_FALSE(ti);
}

TEST(TypeLib, RegistrationWritesTheLibraryAndItsInterfaces) {
    MemoryRegistry reg;
    TypeLibDecl lib = Library();
    ASSERT_EQ(RegisterTypeLibrary(lib, u"C:\\srv\\ZelSv2.dll", u"", reg), S_OK);
    const std::u16string v = u"TypeLib\\{00648A40-93A1-4012-8FA9-A24D856B5384}\\7.0";
    const std::u16string doc = u"Interface\\{11111111-2222-3333-4444-555555555555}";
    struct Case { std::u16string key, name, data; };
    // The help folder was passed empty, so HELPDIR is expected to be the library file's own
    // folder.
    const Case cases[] = {
        {v, u"", u"DocLib"},
        {v + u"\\FLAGS", u"", u"0"},
        {v + u"\\HELPDIR", u"", u"C:\\srv"},
        {v + u"\\409\\win32", u"", u"C:\\srv\\ZelSv2.dll"},
        {doc, u"", u"IDoc"},
        {doc + u"\\ProxyStubClsid32", u"", u"{00020420-0000-0000-C000-000000000046}"},
        {doc + u"\\TypeLib", u"", u"{00648A40-93A1-4012-8FA9-A24D856B5384}"},
        {doc + u"\\TypeLib", u"Version", u"7.0"},
        {u"Interface\\{66666666-7777-8888-9999-AAAAAAAAAAAA}", u"", u"IView"},
    };
    for (const Case& c : cases) EXPECT_EQ(reg.Get(c.key, c.name), c.data) << Utf16ToUtf8(c.key);

    // Registering again leaves the same entries.
    auto before = reg.keys;
    ASSERT_EQ(RegisterTypeLibrary(lib, u"C:\\srv\\ZelSv2.dll", u"", reg), S_OK);
    EXPECT_EQ(reg.keys, before);

    // Versions are written in hexadecimal, and a help folder given is kept.
    MemoryRegistry other;
    // 10 and 11 become a.b. Get folds case, so the case of these digits is not checked.
    ASSERT_EQ(RegisterTypeLibrary(Library(10, 11), u"/srv/zelsv2.so", u"/srv/help", other), S_OK);
    EXPECT_EQ(other.Get(u"TypeLib\\{00648A40-93A1-4012-8FA9-A24D856B5384}\\a.b\\HELPDIR"), u"/srv/help");
}

TEST(TypeLib, UnregistrationRemovesOnlyItsOwnVersion) {
    MemoryRegistry reg;
    reg.SetString(u"Interface\\{00000000-0000-0000-0000-00000000000A}", u"", u"Unrelated");
    ASSERT_EQ(RegisterTypeLibrary(Library(7, 0), u"C:\\a.dll", u"", reg), S_OK);
    ASSERT_EQ(RegisterTypeLibrary(Library(6, 0), u"C:\\old.dll", u"", reg), S_OK);
    ASSERT_EQ(UnregisterTypeLibrary(Library(7, 0), reg), S_OK);
    const std::u16string libKey = u"TypeLib\\{00648A40-93A1-4012-8FA9-A24D856B5384}";
    EXPECT_EQ(reg.Get(libKey + u"\\7.0"), u"<no key>");
    EXPECT_EQ(reg.Get(libKey + u"\\6.0"), u"DocLib");  // the other version stays
    // Both versions declare the same interface GUIDs, so the shared Interface keys go with the
    // first version unregistered, although 6.0 is still registered.
    EXPECT_EQ(reg.Get(u"Interface\\{11111111-2222-3333-4444-555555555555}"), u"<no key>");
    ASSERT_EQ(UnregisterTypeLibrary(Library(6, 0), reg), S_OK);
    EXPECT_EQ(reg.Get(libKey), u"<no key>");  // nothing left below it
    EXPECT_EQ(reg.Get(u"Interface\\{00000000-0000-0000-0000-00000000000A}"), u"Unrelated");
    // Unregistering what is gone already is fine.
    EXPECT_EQ(UnregisterTypeLibrary(Library(6, 0), reg), S_OK);
}

TEST(TypeLib, RegistrationReportsTheRegistrysFailure) {
    for (int n : {0, 3, 6}) {
        MemoryRegistry reg;
        reg.failAfter = n;
        EXPECT_EQ(RegisterTypeLibrary(Library(), u"C:\\a.dll", u"", reg), E_ACCESSDENIED) << n;
        EXPECT_EQ(reg.writes, n + 1) << "stops at the first failure";
    }
}

}  // namespace
