// The real library build/bin/ZelSv2.so, copied into a folder of its own (so
// that its settings file and logs land there) and registered into a registry
// file of the test's own: what a host sees of it.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/comptr.h"
#include "platform/com/variant.h"
#include "platform/cstring.h"
#include "platform/pathmap.h"
#include "platform/registry.h"
#include "platform/web/memorypage.h"
#include "platform/wintime.h"
#include "server/factories.h"
#include "tests/support/helperprocess.h"
#include "tests/support/tempdir.h"
#include "tests/support/timezone.h"

using testsupport::ReadAll;
using testsupport::TempDir;

namespace {

constexpr CLSID kPageClsid = *ParseGuid(u"{A565F616-3742-46AD-BB97-327AFC62056E}");
const char16_t* const kPageClsidText = u"{A565F616-3742-46AD-BB97-327AFC62056E}";
const char16_t* const kPageIidText = u"{D1A306D1-A5EB-4997-A7C4-089796E73E05}";
const char16_t* const kLibidText = u"{00648A40-93A1-4012-8FA9-A24D856B5384}";

std::string BinDir() {
    const char* dir = getenv("ZELSV_TEST_BIN_DIR");
    const std::filesystem::path tests =
        dir && *dir ? std::filesystem::path(dir) : std::filesystem::read_symlink("/proc/self/exe").parent_path();
    return (tests.parent_path() / "bin").string();
}

// The default value (or a named one) of a key below HKEY_CLASSES_ROOT; empty
// when missing.
std::u16string ClassesValue(const std::u16string& key, const char16_t* name = nullptr) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return u"<no key>";
    char16_t buf[1024] = {};
    DWORD size = sizeof buf - 2, type = 0;
    const LSTATUS err = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(h);
    return err == ERROR_SUCCESS ? std::u16string(buf) : u"<no value>";
}

bool ClassesKeyExists(const std::u16string& key) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}

FILETIME Utc(int y, int mo, int d, int h, int mi, int s) {
    SYSTEMTIME t = {};
    t.wYear = WORD(y), t.wMonth = WORD(mo), t.wDay = WORD(d), t.wHour = WORD(h), t.wMinute = WORD(mi),
    t.wSecond = WORD(s);
    FILETIME ft = {};
    SystemTimeToFileTime(&t, &ft);
    return ft;
}

// A loaded copy of the library and its entry points.
struct Library {
    void* handle = nullptr;
    PFN_DLLGETCLASSOBJECT getClassObject = nullptr;
    PFN_DLLCANUNLOADNOW canUnloadNow = nullptr;
    PFN_DLLREGISTERSERVER registerServer = nullptr;
    PFN_DLLUNREGISTERSERVER unregisterServer = nullptr;

    explicit Library(const std::string& path) {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return;
        getClassObject = reinterpret_cast<PFN_DLLGETCLASSOBJECT>(dlsym(handle, "DllGetClassObject"));
        canUnloadNow = reinterpret_cast<PFN_DLLCANUNLOADNOW>(dlsym(handle, "DllCanUnloadNow"));
        registerServer = reinterpret_cast<PFN_DLLREGISTERSERVER>(dlsym(handle, "DllRegisterServer"));
        unregisterServer = reinterpret_cast<PFN_DLLUNREGISTERSERVER>(dlsym(handle, "DllUnregisterServer"));
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library() { Close(); }
    void Close() {
        if (handle) dlclose(handle);
        handle = nullptr;
    }
    bool ok() const { return handle && getClassObject && canUnloadNow && registerServer && unregisterServer; }
};

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        testsupport::SetTimeZone("JST-9");
        SetTestClock(Utc(2024, 3, 5, 1, 20, 30));  // 10:20:30 local
        lib_ = dir_.path() + "/ZelSv2.so";
        std::filesystem::copy_file(BinDir() + "/ZelSv2.so", lib_);
        // Last written at 06:00 local on 2 January 2004: build 120.
        const struct timespec times[2] = {{1072990800, 0}, {1072990800, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, lib_.c_str(), times, 0), 0);
        registry_ = dir_.path() + "/registry";
        RegistrySetFile(registry_);
        setenv("ZELSV_REGISTRY", registry_.c_str(), 1);
    }
    void TearDown() override {
        ClearTestClock();
        RegistrySetFile("");
        unsetenv("ZELSV_REGISTRY");
    }
    std::u16string WinLib() const { return WindowsPathFromLinux(lib_); }
    std::string Log() const { return ReadAll(dir_.path() + "/ZelSv2-2024-03-05.log"); }
    // Every day's log in the folder (a second process runs on the real clock).
    std::string AllLogs() const {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
            const std::string name = e.path().filename().string();
            if (name.starts_with("ZelSv2-") && name.ends_with(".log")) all += ReadAll(e.path().string());
        }
        return all;
    }
    static std::size_t Occurrences(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    testsupport::TimeZoneRestorer tz_;
    TempDir dir_{"module"};
    std::string lib_, registry_;
};

TEST_F(ModuleTest, LoadStartsAndUnloadReleases) {
    for (int load = 1; load <= 2; ++load) {
        Library lib(lib_);
        ASSERT_TRUE(lib.ok()) << dlerror();
        lib.Close();
        ASSERT_EQ(dlopen(lib_.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stays loaded";
        const std::string log = Log();
        EXPECT_EQ(Occurrences(log, ">>>>>>>>>> Plotwise SVX-QT2 Version 8.002 (Build 120) Start <<<<<<<<<<<<<"),
                  std::size_t(load));
        EXPECT_EQ(Occurrences(log, ">>> DEBUGLEVEL:1 BufferKB:1024 BufferMode:0 FileTxMode:1 <<"), std::size_t(load));
        EXPECT_EQ(Occurrences(log, ">>>>>>>>>> Plotwise SVX-QT2 Released <<<<<<<<<<<<<"), std::size_t(load));
        EXPECT_TRUE(log.ends_with("2024/03/05 10:20:30  >>>>>>>>>> Plotwise SVX-QT2 Released <<<<<<<<<<<<<\r\n"));
    }
    // The start counter is kept in the settings file next to the library.
    Library lib(lib_);
    ASSERT_TRUE(lib.ok());
    lib.Close();
    const std::string ini = ReadAll(dir_.path() + "/ZelSv2.ini");
    std::string narrow;
    for (std::size_t i = 0; i < ini.size(); ++i)
        if (ini[i] != '\0') narrow += ini[i];
    EXPECT_NE(narrow.find("Count=3"), std::string::npos) << narrow;
}

TEST_F(ModuleTest, RegistersAndUnregistersItsEntries) {
    Library lib(lib_);
    ASSERT_TRUE(lib.ok()) << dlerror();
    ASSERT_EQ(lib.registerServer(), S_OK);
    const std::u16string clsidKey = std::u16string(u"CLSID\\") + kPageClsidText;
    struct Entry {
        std::u16string key;
        const char16_t* name;
        std::u16string value;
    };
    const std::vector<Entry> entries = {
        {u"ZelSv2.Auto\\CLSID", nullptr, kPageClsidText},
        {clsidKey, nullptr, u"ZelSv2.Auto"},
        {clsidKey + u"\\ProgID", nullptr, u"ZelSv2.Auto"},
        {clsidKey + u"\\InprocServer32", nullptr, WinLib()},
        {clsidKey + u"\\InprocServer32", u"ThreadingModel", u"Apartment"},
        {std::u16string(u"TypeLib\\") + kLibidText + u"\\7.0", nullptr, u"ZelSv2"},
        {std::u16string(u"TypeLib\\") + kLibidText + u"\\7.0\\409\\win32", nullptr, WinLib()},
        {std::u16string(u"Interface\\") + kPageIidText, nullptr, u"IZelSv20Auto"},
        {std::u16string(u"Interface\\") + kPageIidText + u"\\TypeLib", nullptr, kLibidText},
    };
    for (const Entry& e : entries)
        EXPECT_EQ(ClassesValue(e.key, e.name), e.value) << CString(e.key).ToUtf8();
    // Every class that the library serves, and its dispinterface.
    for (const ServiceClassInfo& c : ServiceClasses()) {
        const std::u16string clsid = GuidToString(c.clsid);
        EXPECT_EQ(ClassesValue(std::u16string(c.progId) + u"\\CLSID"), clsid);
        EXPECT_EQ(ClassesValue(u"CLSID\\" + clsid + u"\\InprocServer32"), WinLib());
        EXPECT_EQ(ClassesValue(u"CLSID\\" + clsid + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
        const std::shared_ptr<const DispatchInterface>& itf = c.declaration();
        EXPECT_EQ(ClassesValue(u"Interface\\" + GuidToString(itf->Iid())), itf->Name());
    }

    const std::string once = ReadAll(registry_);
    ASSERT_EQ(lib.registerServer(), S_OK);
    EXPECT_EQ(ReadAll(registry_), once) << "registering again leaves the same entries";

    ASSERT_EQ(lib.unregisterServer(), S_OK);
    EXPECT_FALSE(ClassesKeyExists(std::u16string(u"TypeLib\\") + kLibidText));
    for (const ServiceClassInfo& c : ServiceClasses()) {
        for (const std::u16string& key : {std::u16string(c.progId), u"CLSID\\" + GuidToString(c.clsid),
                                          u"Interface\\" + GuidToString(c.declaration()->Iid())})
            EXPECT_FALSE(ClassesKeyExists(key)) << CString(key).ToUtf8();
    }
    EXPECT_EQ(lib.unregisterServer(), S_OK) << "nothing left to remove is no error";
}

// Calls a member by name; the HRESULT of Invoke.
HRESULT Call(IDispatch* obj, const char16_t* name, WORD flags, std::vector<ComVariant> args, VARIANT* result) {
    std::u16string n(name);
    LPOLESTR names[] = {n.data()};
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = obj->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    if (FAILED(hr)) return hr;
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params = {reversed.data(), flags == DISPATCH_PROPERTYPUT ? &put : nullptr,
                         static_cast<UINT>(reversed.size()), flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
    EXCEPINFO excep = {};
    UINT argErr = 0;
    hr = obj->Invoke(id, IID_NULL, 0, flags, &params, result, &excep, &argErr);
    ClearExcepInfo(&excep);
    return hr;
}

TEST_F(ModuleTest, ObjectsByProgIdKeepTheLibraryInUse) {
    {
        Library lib(lib_);
        ASSERT_TRUE(lib.ok());
        ASSERT_EQ(lib.registerServer(), S_OK);
    }
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    CLSID clsid = {};
    ASSERT_EQ(CLSIDFromProgID(u"ZelSv2.Auto", &clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, kPageClsid));
    ComPtr<IDispatch> obj;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                               reinterpret_cast<void**>(obj.Put())),
              S_OK)
        << CoGetActivationErrorText();

    Library lib(lib_);  // the copy activation loaded, for its entry points
    ASSERT_TRUE(lib.ok());
    EXPECT_EQ(lib.canUnloadNow(), S_FALSE) << "an object lives";

    ComPtr<ITypeInfo> info;
    ASSERT_EQ(obj->GetTypeInfo(0, 0, info.Put()), S_OK);
    ComBstr itfName;
    info->GetDocumentation(MEMBERID_NIL, itfName.Out());
    EXPECT_EQ(itfName.View(), u"IZelSv20Auto");
    std::u16string name = u"putfiledata";
    LPOLESTR names[] = {name.data()};
    DISPID id = 0;
    EXPECT_EQ(obj->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 7);

    // The page's objects through OnStartPage, released at OnEndPage.
    MemoryPage page({}, u"SESSION-9");
    const ULONG contextRefs = page.ContextRefs(), responseRefs = page.ResponseRefs();
    ComVariant hr;
    EXPECT_EQ(Call(obj.Get(), u"OnStartPage", DISPATCH_METHOD, {ComVariant(page.Context())}, nullptr), S_OK);
    EXPECT_EQ(page.ResponseRefs(), responseRefs + 1);
    EXPECT_EQ(Call(obj.Get(), u"SessionEnd", DISPATCH_METHOD, {}, nullptr), S_OK);
    EXPECT_EQ(Call(obj.Get(), u"OnEndPage", DISPATCH_METHOD, {}, nullptr), S_OK);
    EXPECT_EQ(page.ResponseRefs(), responseRefs);
    EXPECT_EQ(page.ContextRefs(), contextRefs);

    // The log methods and the level that the property sets for the process.
    EXPECT_EQ(Call(obj.Get(), u"DebugLevel", DISPATCH_PROPERTYPUT, {ComVariant(LONG(0))}, nullptr), S_OK);
    ComVariant level;
    EXPECT_EQ(Call(obj.Get(), u"DebugLevel", DISPATCH_PROPERTYGET, {}, level.Out()), S_OK);
    EXPECT_EQ(level.vt, VT_I4);
    EXPECT_EQ(level.lVal, 0);
    Call(obj.Get(), u"SysLogPrint", DISPATCH_METHOD, {ComVariant(u"not at level 0")}, nullptr);
    Call(obj.Get(), u"SysLogPrintEx", DISPATCH_METHOD, {ComVariant(u"ex 0 %s"), ComVariant(LONG(0))}, nullptr);
    Call(obj.Get(), u"SysLogPrintEx", DISPATCH_METHOD, {ComVariant(u"ex 1"), ComVariant(LONG(1))}, nullptr);
    Call(obj.Get(), u"DebugLevel", DISPATCH_PROPERTYPUT, {ComVariant(LONG(3))}, nullptr);  // flush each line
    Call(obj.Get(), u"SysLogPrint", DISPATCH_METHOD, {ComVariant(u"plain at 3")}, nullptr);
    const std::string log = Log();
    EXPECT_NE(log.find("10:20:30   SessionEnd (SESSION-9)\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("10:20:30  ex 0 %s\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("10:20:30  plain at 3\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("not at level 0"), std::string::npos);
    EXPECT_EQ(log.find("ex 1"), std::string::npos);

    // So does type information, whose declaration is the library's.
    obj.Reset();
    EXPECT_EQ(lib.canUnloadNow(), S_FALSE) << "type information is held";
    info.Reset();
    EXPECT_EQ(lib.canUnloadNow(), S_OK);

    // A held factory keeps the library in use as well.
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(factory.Put())),
              S_OK);
    EXPECT_EQ(lib.canUnloadNow(), S_FALSE) << "a factory is held";
    factory.Reset();
    EXPECT_EQ(lib.canUnloadNow(), S_OK);

    // A class this library does not have.
    IUnknown* none = reinterpret_cast<IUnknown*>(1);
    const CLSID other = *ParseGuid(u"{00000000-1111-2222-3333-444444444444}");
    EXPECT_EQ(lib.getClassObject(other, IID_IClassFactory, reinterpret_cast<void**>(&none)),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(none, nullptr);

    lib.Close();
    CoFreeUnusedLibraries();
    CoUninitialize();
    EXPECT_EQ(dlopen(lib_.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "unloaded once unused";
}

TEST_F(ModuleTest, RegistrationToolRegistersAndCountsStarts) {
    const std::string zelsv = BinDir() + "/zelsv";
    ASSERT_TRUE(std::filesystem::exists(zelsv)) << zelsv;
    for (int i = 0; i < 2; ++i) {
        testsupport::ChildProcess tool(zelsv, {"register", lib_}, false);
        ASSERT_TRUE(tool.started());
        EXPECT_EQ(tool.Wait(), 0);
    }
    EXPECT_EQ(ClassesValue(std::u16string(u"CLSID\\") + kPageClsidText + u"\\InprocServer32"), WinLib());
    const std::string log = AllLogs();
    EXPECT_EQ(Occurrences(log, "Version 8.002 (Build 120) Start"), 2u);
    EXPECT_EQ(Occurrences(log, "Plotwise SVX-QT2 Released"), 2u);

    testsupport::ChildProcess tool(zelsv, {"unregister", lib_}, false);
    ASSERT_TRUE(tool.started());
    EXPECT_EQ(tool.Wait(), 0);
    EXPECT_FALSE(ClassesKeyExists(u"ZelSv2.Auto"));
    EXPECT_EQ(Occurrences(AllLogs(), "Version 8.002 (Build 120) Start"), 3u);
}

}  // namespace
