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
#include "tests/support/comclient.h"
#include "tests/support/filetime.h"
#include "tests/support/helperprocess.h"
#include "tests/support/scopedenv.h"
#include "tests/support/server/service_testsupport.h"
#include "tests/support/tempdir.h"
#include "tests/support/timezone.h"

using testsupport::CallByName;
using testsupport::ClassesKeyExists;
using testsupport::ClassesValue;
using testsupport::ReadAll;
using testsupport::TempDir;
using servicetest::BuiltBinDir;
using servicetest::DailyLogs;

namespace {

constexpr CLSID kPageClsid = *ParseGuid(u"{A565F616-3742-46AD-BB97-327AFC62056E}");
const char16_t* const kPageClsidText = u"{A565F616-3742-46AD-BB97-327AFC62056E}";
const char16_t* const kPageIidText = u"{D1A306D1-A5EB-4997-A7C4-089796E73E05}";
const char16_t* const kLibidText = u"{00648A40-93A1-4012-8FA9-A24D856B5384}";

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
        SetTestClock(testsupport::UtcFileTime(2024, 3, 5, 1, 20, 30));  // 10:20:30 local
        lib_ = dir_.path() + "/ZelSv2.so";
        std::filesystem::copy_file(BuiltBinDir() + "/ZelSv2.so", lib_);
        // The library finds the platform beside itself, as in an installed tree.
        std::filesystem::copy_file(BuiltBinDir() + "/libzelsv_platform.so", dir_.path() + "/libzelsv_platform.so");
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
    std::string AllLogs() const { return DailyLogs(dir_.path()); }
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
    EXPECT_EQ(CallByName(obj.Get(), u"OnStartPage", DISPATCH_METHOD, {ComVariant(page.Context())}, nullptr), S_OK);
    EXPECT_EQ(page.ResponseRefs(), responseRefs + 1);
    EXPECT_EQ(CallByName(obj.Get(), u"SessionEnd", DISPATCH_METHOD, {}, nullptr), S_OK);
    EXPECT_EQ(CallByName(obj.Get(), u"OnEndPage", DISPATCH_METHOD, {}, nullptr), S_OK);
    EXPECT_EQ(page.ResponseRefs(), responseRefs);
    EXPECT_EQ(page.ContextRefs(), contextRefs);

    // The log methods and the level that the property sets for the process.
    EXPECT_EQ(CallByName(obj.Get(), u"DebugLevel", DISPATCH_PROPERTYPUT, {ComVariant(LONG(0))}, nullptr), S_OK);
    ComVariant level;
    EXPECT_EQ(CallByName(obj.Get(), u"DebugLevel", DISPATCH_PROPERTYGET, {}, level.Out()), S_OK);
    EXPECT_EQ(level.vt, VT_I4);
    EXPECT_EQ(level.lVal, 0);
    CallByName(obj.Get(), u"SysLogPrint", DISPATCH_METHOD, {ComVariant(u"not at level 0")}, nullptr);
    CallByName(obj.Get(), u"SysLogPrintEx", DISPATCH_METHOD, {ComVariant(u"ex 0 %s"), ComVariant(LONG(0))}, nullptr);
    CallByName(obj.Get(), u"SysLogPrintEx", DISPATCH_METHOD, {ComVariant(u"ex 1"), ComVariant(LONG(1))}, nullptr);
    CallByName(obj.Get(), u"DebugLevel", DISPATCH_PROPERTYPUT, {ComVariant(LONG(3))}, nullptr);  // flush each line
    CallByName(obj.Get(), u"SysLogPrint", DISPATCH_METHOD, {ComVariant(u"plain at 3")}, nullptr);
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
    const std::string zelsv = BuiltBinDir() + "/zelsv";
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

TEST_F(ModuleTest, HostThatExitsWithTheLibraryLoadedEndsCleanlyWithItsLog) {
    // Freed memory is poisoned and never reused at once in the host, so a
    // use of something already destroyed during the exit shows as a crash.
    testsupport::ScopedEnv poison("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0:glibc.malloc.perturb=165");
    const std::string helper = testsupport::TestHelperPath("moduleexit_testhelper");
    for (const char* where : {"main", "thread"}) {
        SCOPED_TRACE(where);
        for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
            if (e.path().extension() == ".log") std::filesystem::remove(e.path());
        testsupport::ChildProcess host(helper, {lib_, where}, false);
        ASSERT_TRUE(host.started());
        EXPECT_EQ(host.Wait(), 0);
        const std::vector<std::string> lines = servicetest::LogTexts(AllLogs());
        const std::vector<std::string> expected = {
            ">>>>>>>>>> Plotwise SVX-QT2 Version 8.002 (Build 120) Start <<<<<<<<<<<<<",
            ">>> DEBUGLEVEL:1 BufferKB:1024 BufferMode:0 FileTxMode:1 <<",
            ">>>>>>>>>> Plotwise SVX-QT2 Released <<<<<<<<<<<<<",
        };
        EXPECT_EQ(lines, expected);
    }
}

}  // namespace
