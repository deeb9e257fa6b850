// Activation through the registry store with a real in-process server
// (build/tests/zelsv_testserver.so): names, loading, calls, unloading and
// the failures a caller can meet.
#include "platform/com/activation.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/comptr.h"
#include "platform/com/variant.h"
#include "platform/pathmap.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

namespace {

// The test server's class, as it registers it.
constexpr CLSID kEchoClsid = *ParseGuid(u"{5A0C2F3E-7B14-4C1D-9E62-3F8A1B0D4C77}");
// The server writes this name itself in DllRegisterServer, so the two spellings must agree. The
// case tests also look it up as "zelsvtest.ECHO".
constexpr const char16_t* kEchoProgId = u"ZelSvTest.Echo";
// A class the tests register by hand.
constexpr CLSID kOtherClsid = *ParseGuid(u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");

// An unset variable becomes an empty string, because building a std::string from a null pointer is
// undefined. The fixture's SetUp turns the empty result into a readable failure.
std::string TestBinDir() {
    const char* dir = getenv("ZELSV_TEST_BIN_DIR");
    return dir ? dir : "";
}
// Used both to load the server for registration and to ask whether activation has it mapped, so
// these uses must name the same file.
std::string ServerPath() { return TestBinDir() + "/zelsv_testserver.so"; }
// The programs' folder: ZELSV_BIN_DIR, else bin/ beside the tests' folder.
std::string BinDir() {
    const char* dir = getenv("ZELSV_BIN_DIR");
    // A variable that is set but empty counts as unset. With the tests in /b/tests, the fallback
    // is /b/tests/../bin.
    return dir && *dir ? dir : TestBinDir() + "/../bin";
}

// Is the library mapped into the process now? (RTLD_NOLOAD takes a
// reference when it is; give it back at once.)
bool IsLoaded(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    // A reference kept here would hold the library in memory past CoFreeUnusedLibraries, and the
    // later checks that it is gone would fail.
    if (h) dlclose(h);
    return h != nullptr;
}

// Calls one of the server's exports while it is loaded by activation.
template <class Fn>
auto CallExport(const char* name) {
    // RTLD_NOLOAD makes sure the question goes to the copy that activation loaded. A plain dlopen
    // could load a fresh copy, whose counts say nothing about the objects under test.
    void* h = dlopen(ServerPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(h, nullptr) << "the server is not loaded";
    auto fn = h ? reinterpret_cast<Fn>(dlsym(h, name)) : nullptr;
    EXPECT_NE(fn, nullptr) << name;
    // Without the export the result is a zero of the function's return type. For an HRESULT that
    // equals S_OK, so the expectations above, not the returned value, report the problem.
    auto result = fn ? fn() : decltype(fn())();
    // Given back after the call, so the extra reference keeps the code mapped while the export
    // runs.
    if (h) dlclose(h);
    return result;
}

// Sets the default value of a key under HKCR. The ASSERT leaves this helper only: on a failed
// write the test is marked as failed, but its next lines still run.
void SetClassesValue(const std::u16string& subkey, const std::u16string& value) {
    ASSERT_EQ(RegSetValueW(HKEY_CLASSES_ROOT, subkey.c_str(), REG_SZ, value.c_str(), 0), ERROR_SUCCESS);
}

// For kOtherClsid this gives CLSID\{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}; callers append
// \InprocServer32 to reach the library's path.
std::u16string ClassKey(REFCLSID clsid) { return u"CLSID\\" + GuidToString(clsid); }

// Late-bound calls as a client makes them.
DISPID IdOf(IDispatch* d, const char16_t* name) {
    // GetIDsOfNames takes non-const text although the names are input, hence the cast.
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    // A failed lookup leaves a defined "unknown" id, so the Invoke that follows in Call does not
    // get a random number.
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK) << Utf16ToUtf8(name);
    return id;
}

// Takes the arguments in the order a script writes them and turns them round, since DISPPARAMS
// holds them last first: Repeat("ab", 3) is passed as rgvarg[0] = 3, rgvarg[1] = "ab". The
// member's id is looked up anew on each call.
HRESULT Call(IDispatch* d, const char16_t* name, WORD flags, std::vector<ComVariant> args, ComVariant* result,
             EXCEPINFO* info = nullptr) {
    std::vector<VARIANT> rev;
    for (auto it = args.rbegin(); it != args.rend(); ++it) rev.push_back(*it);  // shallow: args keep ownership
    // Declared outside the branch because dp keeps a pointer to it until Invoke has returned.
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS dp{rev.data(), nullptr, static_cast<UINT>(rev.size()), 0};
    if (flags & DISPATCH_PROPERTYPUT) {
        // Automation requires the new value of a property put to be a named argument with the id
        // DISPID_PROPERTYPUT. The value is the last argument written, so after the reversal it
        // stands at index 0, where named arguments belong.
        dp.rgdispidNamedArgs = &put;
        dp.cNamedArgs = 1;
    }
    EXCEPINFO local{};
    UINT argErr = 0;
    HRESULT hr = d->Invoke(IdOf(d, name), IID_NULL, 0, flags, &dp, result ? result->Out() : nullptr,
                           info ? info : &local, &argErr);
    // The strings of an exception belong to the caller of Invoke. They are freed here when nobody
    // asked for them; a caller that passes info must clear it itself.
    if (!info) ClearExcepInfo(&local);
    return hr;
}

// Gives each test a registry store of its own in a temporary folder and puts the test's thread
// into an apartment. Tests add what they need with RegisterServer and SetClassesValue, and objects
// they create must be released by the end of the test body, so that TearDown can have the server
// unloaded.
class ActivationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(TestBinDir().empty()) << "ZELSV_TEST_BIN_DIR is not set";
        // A writable array, because mkdtemp replaces the six X characters in place.
        char tmpl[] = "/tmp/zelsv-activation-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        RegistrySetFile(dir_ + "/registry");
        // S_OK rather than S_FALSE also shows that no earlier test left this thread initialised.
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
    }
    void TearDown() override {
        // Objects held in the test body's ComPtrs are already released here, so the server can
        // agree to go. If it stayed mapped, the next test's check that registration leaves nothing
        // loaded would fail.
        CoFreeUnusedLibraries();
        CoUninitialize();
        // Switches away from the test's store before the folder that holds it is deleted.
        RegistrySetFile("");
        std::filesystem::remove_all(dir_);
    }

    // Registers the server the way the registration tool does: load it,
    // call DllRegisterServer, unload it.
    void RegisterServer() {
        // The server writes its keys through this process's registry, so SetUp must have selected
        // the temporary store first.
        void* h = dlopen(ServerPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(h, nullptr) << dlerror();
        auto reg = reinterpret_cast<PFN_DLLREGISTERSERVER>(dlsym(h, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        EXPECT_EQ(reg(), S_OK);
        // Drops the reference registration needed, so that from here on activation alone decides
        // whether the library is mapped.
        dlclose(h);
    }

    // On failure this records the reason and returns an empty pointer, since a function with a
    // return value cannot use ASSERT. A caller has to test the pointer before calling through it.
    ComPtr<IDispatch> Create() {
        ComPtr<IDispatch> obj;
        HRESULT hr = CoCreateInstance(kEchoClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                      reinterpret_cast<void**>(obj.Put()));
        EXPECT_EQ(hr, S_OK) << CoGetActivationErrorText();
        return obj;
    }

    // Holds the store's file and any file a test writes; removed with its contents in TearDown.
    std::string dir_;
};

TEST_F(ActivationTest, RegisteredServerIsCreatedCalledAndUnloadedWhenUnused) {
    RegisterServer();
    // Needed for the checks below to mean anything: with a reference left over from registration,
    // the server could never be seen to unload.
    ASSERT_FALSE(IsLoaded(ServerPath())) << "registration left the server loaded";

    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(kEchoProgId, &clsid), S_OK) << CoGetActivationErrorText();
    EXPECT_EQ(clsid, kEchoClsid);
    LPOLESTR progId = nullptr;
    ASSERT_EQ(ProgIDFromCLSID(kEchoClsid, &progId), S_OK);
    // WStrView looks into the block that ProgIDFromCLSID allocated, so the comparison has to come
    // before the block is freed.
    EXPECT_EQ(WStrView(progId), kEchoProgId);
    CoTaskMemFree(progId);

    ComPtr<IDispatch> obj = Create();
    ASSERT_TRUE(obj);
    EXPECT_TRUE(IsLoaded(ServerPath()));

    ComVariant r;
    ASSERT_EQ(Call(obj.Get(), u"Repeat", DISPATCH_METHOD, {ComVariant(u"ab"), ComVariant(LONG(3))}, &r), S_OK);
    ASSERT_EQ(r.vt, VT_BSTR);
    EXPECT_EQ(BstrView(r.bstrVal), u"ababab");
    ASSERT_EQ(Call(obj.Get(), u"Name", DISPATCH_PROPERTYPUT, {ComVariant(u"Zoë")}, nullptr), S_OK);
    ASSERT_EQ(Call(obj.Get(), u"Name", DISPATCH_PROPERTYGET, {}, &r), S_OK);
    EXPECT_EQ(BstrView(r.bstrVal), u"Zoë");

    // A second object comes from the same loaded copy: both are counted
    // by the one live count.
    ComPtr<IDispatch> second = Create();
    // The two objects give 2. If activation had loaded a second copy of the library, each copy
    // would count its own object and answer 1.
    ASSERT_EQ(Call(second.Get(), u"Live", DISPATCH_PROPERTYGET, {}, &r), S_OK);
    EXPECT_EQ(r.lVal, 2);
    second.Reset();

    // While an object lives the server refuses to go, and stays usable.
    EXPECT_EQ(CallExport<PFN_DLLCANUNLOADNOW>("DllCanUnloadNow"), S_FALSE);
    CoFreeUnusedLibraries();
    ASSERT_TRUE(IsLoaded(ServerPath()));
    ASSERT_EQ(Call(obj.Get(), u"Live", DISPATCH_PROPERTYGET, {}, &r), S_OK);
    EXPECT_EQ(r.lVal, 1);

    obj.Reset();
    // Releasing the last object does not unload anything by itself, so the exports can still be
    // asked here. The mapping goes with the CoFreeUnusedLibraries that follows.
    EXPECT_EQ(CallExport<PFN_DLLCANUNLOADNOW>("DllCanUnloadNow"), S_OK);
    EXPECT_EQ(CallExport<LONG (*)()>("ZelSvTestServerObjects"), 0);
    CoFreeUnusedLibraries();
    EXPECT_FALSE(IsLoaded(ServerPath()));

    // Unloaded libraries are loaded again on demand.
    obj = Create();
    ASSERT_TRUE(obj);
    ASSERT_EQ(Call(obj.Get(), u"Live", DISPATCH_PROPERTYGET, {}, &r), S_OK);
    EXPECT_EQ(r.lVal, 1);
}

// At the first CoFreeUnusedLibraries no object exists, just the factory reference, so the server
// has to count factories held by clients as well as objects.
TEST_F(ActivationTest, FactoryHeldByClientKeepsServerLoaded) {
    RegisterServer();
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(kEchoClsid, CLSCTX_ALL, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(factory.Put())),
              S_OK)
        << CoGetActivationErrorText();
    CoFreeUnusedLibraries();
    ASSERT_TRUE(IsLoaded(ServerPath()));

    ComPtr<IDispatch> obj;
    // Creating through the factory after the attempt to unload shows that its code is still there
    // to run.
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(obj.Put())), S_OK);
    obj.Reset();
    factory.Reset();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(IsLoaded(ServerPath()));
}

TEST_F(ActivationTest, ThrowingMemberReportsItsTextThroughExcepInfo) {
    RegisterServer();
    ComPtr<IDispatch> obj = Create();
    ASSERT_TRUE(obj);
    EXCEPINFO info{};
    ComVariant r;
    // The HRESULT says merely that the member raised an error; the text and the actual code,
    // E_FAIL, travel in info. The ASSERT keeps the test from reading a description that was never
    // filled in.
    ASSERT_EQ(Call(obj.Get(), u"Fail", DISPATCH_METHOD, {ComVariant(u"disk on fire")}, &r, &info),
              DISP_E_EXCEPTION);
    EXPECT_EQ(BstrView(info.bstrDescription), u"disk on fire");
    EXPECT_EQ(info.scode, E_FAIL);
    ClearExcepInfo(&info);
}

// Each row registers kOtherClsid (or not) and expects CoCreateInstance to
// fail in a particular way.
struct FailureCase {
    // Also becomes the last part of the test's name, so it must be unique in the table and made of
    // characters GoogleTest accepts there, such as letters and digits.
    const char* name;
    // The InprocServer32 value; null: the class key has no InprocServer32;
    // "-": no class key at all. "$SERVER", "$PLATFORM" and "$TEXT" stand
    // for the test server, the platform library (no DllGetClassObject) and
    // a text file.
    const char* server;
    DWORD context;
    HRESULT expected;
    // "$TEXT" is allowed here too and stands for the path of the text file, which is not known
    // until the test runs.
    const char* textHas;  // a piece of CoGetActivationErrorText()
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FailureCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ActivationFailureTest : public ActivationTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ActivationFailureTest, ReportsWhyTheClassCannotBeCreated) {
    const FailureCase& c = GetParam();
    // Null turns into an empty text, which is still different from "-". So NoInprocServer writes
    // the class key and stops there, while UnknownClass writes nothing; c.server is tested again
    // below to tell a missing path from a given one.
    std::string server = c.server ? c.server : "";
    std::string textHas = c.textHas;
    if (server == "$SERVER") server = ServerPath();
    if (server == "$PLATFORM") server = BinDir() + "/libzelsv_platform.so";
    if (server == "$TEXT") {
        server = dir_ + "/notalib.so";
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before activation tries to load it.
        std::ofstream(server) << "not a library\n";
    }
    // Has to follow the replacement above, because by now server holds the real path that the
    // message should contain.
    if (textHas == "$TEXT") textHas = server;

    if (server != "-") {
        SetClassesValue(ClassKey(kOtherClsid), u"a class for the test");
        if (c.server) SetClassesValue(ClassKey(kOtherClsid) + u"\\InprocServer32", Utf8ToUtf16(server));
    }
    // A non-null marker, never dereferenced: the check for null below proves that a failed
    // creation overwrites the caller's pointer.
    IUnknown* obj = reinterpret_cast<IUnknown*>(0x1);
    HRESULT hr = CoCreateInstance(kOtherClsid, nullptr, c.context, IID_IUnknown, reinterpret_cast<void**>(&obj));
    EXPECT_EQ(hr, c.expected) << std::hex << hr << " " << CoGetActivationErrorText();
    EXPECT_EQ(obj, nullptr);
    EXPECT_NE(CoGetActivationErrorText().find(textHas), std::string::npos) << CoGetActivationErrorText();
}

// Each row leaves one thing wrong. OnlyLocalServerWanted registers a library that loads, so the
// context alone makes it fail; ServerLacksClass points kOtherClsid at a server that does not offer
// it. MissingFile and NotALibrary share a result code but must each name their own path in the
// text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ActivationFailureTest,
    ::testing::Values(
        FailureCase{"UnknownClass", "-", CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG, "not registered"},
        FailureCase{"NoInprocServer", nullptr, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG, "not registered"},
        FailureCase{"OnlyLocalServerWanted", "$SERVER", CLSCTX_LOCAL_SERVER, REGDB_E_CLASSNOTREG, "in-process"},
        FailureCase{"RelativePath", "tests/zelsv_testserver.so", CLSCTX_INPROC_SERVER, CO_E_DLLNOTFOUND,
                    "not an absolute path"},
        FailureCase{"MissingFile", "/nonexistent/zelsv/x.so", CLSCTX_INPROC_SERVER, CO_E_DLLNOTFOUND,
                    "/nonexistent/zelsv/x.so"},
        FailureCase{"NotALibrary", "$TEXT", CLSCTX_INPROC_SERVER, CO_E_DLLNOTFOUND, "$TEXT"},
        FailureCase{"NoEntryPoint", "$PLATFORM", CLSCTX_ALL, CO_E_ERRORINDLL, "DllGetClassObject"},
        // The server loads but does not know the class.
        FailureCase{"ServerLacksClass", "$SERVER", CLSCTX_ALL, CLASS_E_CLASSNOTAVAILABLE, "DllGetClassObject"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ActivationTest, ServerRegisteredUnderWindowsPathIsCreated) {
    RegisterServer();
    // Replaces the Linux path that registration stored, so the creation below can reach the same
    // file only through the drive map.
    SetClassesValue(ClassKey(kEchoClsid) + u"\\InprocServer32", WindowsPathFromLinux(ServerPath()));
    ComPtr<IDispatch> obj = Create();
    ASSERT_TRUE(obj);
    ComVariant r;
    ASSERT_EQ(Call(obj.Get(), u"Repeat", DISPATCH_METHOD, {ComVariant(u"x"), ComVariant(LONG(2))}, &r), S_OK);
    EXPECT_EQ(BstrView(r.bstrVal), u"xx");
}

struct ProgIdCase {
    const char* name;
    const char16_t* text;
    HRESULT expected;
    // What the output must hold afterwards; for rows that fail this is GUID_NULL, not the value it
    // had before.
    CLSID clsid;
};

void PrintTo(const ProgIdCase& c, std::ostream* os) { *os << c.name; }

class ProgIdTest : public ActivationTest, public ::testing::WithParamInterface<ProgIdCase> {};

TEST_P(ProgIdTest, NamesResolveToClassIdentifiers) {
    RegisterServer();
    SetClassesValue(u"Broken.Thing\\CLSID", u"{not a guid}");
    const ProgIdCase& c = GetParam();
    // Starts as something other than GUID_NULL, so rows that expect GUID_NULL show that a failed
    // call clears the output.
    CLSID clsid = kOtherClsid;
    EXPECT_EQ(CLSIDFromProgID(c.text, &clsid), c.expected);
    EXPECT_EQ(clsid, c.clsid);
}

// RegisteredOtherCase shows that key names are matched without regard to case. BracedClass
// succeeds although no test line registers that class: braced text is converted, not looked up, so
// whether the class exists shows up at creation.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgIdTest,
    ::testing::Values(ProgIdCase{"Registered", u"ZelSvTest.Echo", S_OK, kEchoClsid},
                      ProgIdCase{"RegisteredOtherCase", u"zelsvtest.ECHO", S_OK, kEchoClsid},
                      ProgIdCase{"Unknown", u"No.Such.Thing", CO_E_CLASSSTRING, GUID_NULL},
                      ProgIdCase{"Empty", u"", CO_E_CLASSSTRING, GUID_NULL},
                      ProgIdCase{"GarbageClassValue", u"Broken.Thing", CO_E_CLASSSTRING, GUID_NULL},
                      ProgIdCase{"BracedClass", u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", S_OK, kOtherClsid},
                      ProgIdCase{"BadBracedClass", u"{0F1E2D3C-4B5A-6978-8796}", CO_E_CLASSSTRING, GUID_NULL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ActivationTest, ProgIdOfUnknownClassIsClassNotRegistered) {
    // A marker again, to show that the pointer is set to null on failure and nothing is left for
    // the caller to free.
    LPOLESTR progId = reinterpret_cast<LPOLESTR>(0x1);
    EXPECT_EQ(ProgIDFromCLSID(kOtherClsid, &progId), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(progId, nullptr);
}

TEST_F(ActivationTest, UnregisteringRemovesTheClass) {
    RegisterServer();
    // Registration unloaded the server, so it is loaded again here to reach its
    // DllUnregisterServer.
    void* h = dlopen(ServerPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr);
    auto unreg = reinterpret_cast<PFN_DLLUNREGISTERSERVER>(dlsym(h, "DllUnregisterServer"));
    ASSERT_NE(unreg, nullptr);
    EXPECT_EQ(unreg(), S_OK);
    EXPECT_EQ(unreg(), S_OK) << "unregistering what is gone is no failure";
    dlclose(h);
    CLSID clsid{};
    // The two checks cover the two halves of a registration: the name no longer leads to a class,
    // and the class asked for directly no longer leads to a library.
    EXPECT_EQ(CLSIDFromProgID(kEchoProgId, &clsid), CO_E_CLASSSTRING);
    IUnknown* obj = nullptr;
    EXPECT_EQ(CoCreateInstance(kEchoClsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&obj)),
              REGDB_E_CLASSNOTREG);
}

TEST_F(ActivationTest, NamesResolvedOnceFollowChangesOfTheStore) {
    RegisterServer();
    // The ProgID's class and the class's library are known now.
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(kEchoProgId, &clsid), S_OK);
    ASSERT_EQ(clsid, kEchoClsid);
    // The temporary pointer releases its object at the end of the statement, but nothing asks the
    // library to unload. The CO_E_DLLNOTFOUND below therefore shows that a changed path is
    // honoured even while the old library may still be loaded.
    ASSERT_TRUE(Create());
    SetClassesValue(std::u16string(kEchoProgId) + u"\\CLSID", GuidToString(kOtherClsid));
    EXPECT_EQ(CLSIDFromProgID(kEchoProgId, &clsid), S_OK);
    EXPECT_EQ(clsid, kOtherClsid);
    SetClassesValue(ClassKey(kEchoClsid) + u"\\InprocServer32", u"/no/such/library.so");
    IUnknown* obj = nullptr;
    EXPECT_EQ(CoCreateInstance(kEchoClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&obj)),
              CO_E_DLLNOTFOUND);
    EXPECT_EQ(obj, nullptr);
}

// Creation by ProgID in one call gives what CLSIDFromProgID and then
// CoCreateInstance give: the same result, the same words, no object on
// failure. Each row sets up the store (after the test server is
// registered) and names a ProgID.
struct ByProgIdCase {
    const char* name;
    const char16_t* progId;
    DWORD context;
    // Checked against the two separate calls; both single calls are then compared with what those
    // two gave.
    HRESULT expected;
};

void PrintTo(const ByProgIdCase& c, std::ostream* os) { *os << c.name; }

class ByProgIdTest : public ActivationTest, public ::testing::WithParamInterface<ByProgIdCase> {};

TEST_P(ByProgIdTest, CreatesAsTheTwoCallsDo) {
    const ByProgIdCase& c = GetParam();
    RegisterServer();
    SetClassesValue(u"Broken.Thing\\CLSID", u"{not a guid}");
    // A ProgID of a class without a class key, and one whose library is gone.
    SetClassesValue(u"Lonely.Thing\\CLSID", GuidToString(kOtherClsid));
    // Gets a library path but no ProgID entry and no value of its own, so the lookup passes the
    // class key and fails at loading the file.
    const CLSID kGoneClsid = *ParseGuid(u"{9D3B2A11-6C4E-4F70-8A15-2E7C0B9D4F31}");
    SetClassesValue(u"Gone.Thing\\CLSID", GuidToString(kGoneClsid));
    SetClassesValue(ClassKey(kGoneClsid) + u"\\InprocServer32", u"/nonexistent/zelsv/gone.so");

    // In one call first, while nothing of the store is known yet, then in
    // two; and once more in one call, with the names known.
    IUnknown* one = reinterpret_cast<IUnknown*>(0x1);
    const HRESULT oneHr = CoCreateInstanceByProgID(c.progId, nullptr, c.context, IID_IDispatch,
                                                   reinterpret_cast<void**>(&one));
    // Copied at once, because the next activation call on this thread replaces the text.
    const std::string oneText = CoGetActivationErrorText();
    CLSID clsid{};
    IUnknown* two = nullptr;
    // If the name does not resolve, CoCreateInstance is skipped, so twoText keeps the words of
    // CLSIDFromProgID. For "No.Such.Thing" the pair ends with CO_E_CLASSSTRING, and the single
    // call must give the same code and words.
    HRESULT twoHr = CLSIDFromProgID(c.progId, &clsid);
    if (SUCCEEDED(twoHr))
        twoHr = CoCreateInstance(clsid, nullptr, c.context, IID_IDispatch, reinterpret_cast<void**>(&two));
    const std::string twoText = CoGetActivationErrorText();
    IUnknown* again = reinterpret_cast<IUnknown*>(0x1);
    const HRESULT againHr = CoCreateInstanceByProgID(c.progId, nullptr, c.context, IID_IDispatch,
                                                     reinterpret_cast<void**>(&again));
    const std::string againText = CoGetActivationErrorText();

    EXPECT_EQ(twoHr, c.expected) << std::hex << twoHr << " " << twoText;
    EXPECT_EQ(oneHr, twoHr) << std::hex << oneHr << " " << oneText;
    EXPECT_EQ(againHr, twoHr) << std::hex << againHr << " " << againText;
    EXPECT_EQ(oneText, twoText);
    EXPECT_EQ(againText, twoText);
    // Ties the text to the result: a success must also clear whatever an earlier failure left
    // behind.
    EXPECT_EQ(twoText.empty(), SUCCEEDED(c.expected)) << twoText;
    // On failure the markers in one and again must have become null. On success each pointer is a
    // separate reference and is released, or the server could not unload in TearDown.
    for (IUnknown* obj : {one, two, again}) {
        EXPECT_EQ(obj != nullptr, SUCCEEDED(c.expected));
        if (SUCCEEDED(c.expected) && obj) obj->Release();
    }
}

// Rows fail at successive stages: the name (CO_E_CLASSSTRING), the class or the context
// (REGDB_E_CLASSNOTREG), then the library (CO_E_DLLNOTFOUND). The test itself writes no key for
// VBScript.RegExp, yet that row must succeed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ByProgIdTest,
    ::testing::Values(
        ByProgIdCase{"Registered", kEchoProgId, CLSCTX_INPROC_SERVER, S_OK},
        ByProgIdCase{"RegisteredOtherCase", u"zelsvtest.ECHO", CLSCTX_ALL, S_OK},
        ByProgIdCase{"BracedClass", u"{5A0C2F3E-7B14-4C1D-9E62-3F8A1B0D4C77}", CLSCTX_INPROC_SERVER, S_OK},
        ByProgIdCase{"Builtin", u"VBScript.RegExp", CLSCTX_INPROC_SERVER, S_OK},
        ByProgIdCase{"Unknown", u"No.Such.Thing", CLSCTX_INPROC_SERVER, CO_E_CLASSSTRING},
        ByProgIdCase{"Empty", u"", CLSCTX_INPROC_SERVER, CO_E_CLASSSTRING},
        ByProgIdCase{"GarbageClassValue", u"Broken.Thing", CLSCTX_INPROC_SERVER, CO_E_CLASSSTRING},
        ByProgIdCase{"BadBracedClass", u"{5A0C2F3E-7B14-4C1D-9E62}", CLSCTX_INPROC_SERVER, CO_E_CLASSSTRING},
        ByProgIdCase{"ClassNotRegistered", u"Lonely.Thing", CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG},
        ByProgIdCase{"LibraryGone", u"Gone.Thing", CLSCTX_INPROC_SERVER, CO_E_DLLNOTFOUND},
        ByProgIdCase{"OnlyLocalServerWanted", kEchoProgId, CLSCTX_LOCAL_SERVER, REGDB_E_CLASSNOTREG}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs `change` in a second process that writes the same store file, as a
// registration tool run beside a server does. True when it succeeded.
template <class Fn>
bool ChangeInAnotherProcess(Fn change) {
    const pid_t pid = fork();
    // _exit ends the child on the spot, without the fixture's TearDown, which would delete the
    // store the parent still uses, and without flushing output buffers copied from the parent.
    if (pid == 0) _exit(change() ? 0 : 1);
    int status = 0;
    // The test for pid > 0 comes first because waitpid with -1, fork's failure value, would wait
    // for any child. Waiting also guarantees that the change is complete before the parent goes
    // on, and the exit status is read only after a normal exit.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ActivationTest, CreationByProgIdSeesTheStoreAnotherProcessChanged) {
    RegisterServer();
    IUnknown* obj = nullptr;
    // Makes this process read the store once, so that the later calls have earlier knowledge that
    // could be out of date.
    ASSERT_EQ(CoCreateInstanceByProgID(kEchoProgId, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                       reinterpret_cast<void**>(&obj)),
              S_OK)
        << CoGetActivationErrorText();
    obj->Release();
    // Returns a bool instead of using SetClassesValue, because an assertion that fails in the
    // child is not recorded in the parent; the exit status is the way back.
    auto set = [](const std::u16string& subkey, const std::u16string& value) {
        return RegSetValueW(HKEY_CLASSES_ROOT, subkey.c_str(), REG_SZ, value.c_str(), 0) == ERROR_SUCCESS;
    };
    // The ProgID now names a class that is not registered...
    ASSERT_TRUE(ChangeInAnotherProcess(
        [&] { return set(std::u16string(kEchoProgId) + u"\\CLSID", GuidToString(kOtherClsid)); }));
    obj = reinterpret_cast<IUnknown*>(0x1);
    EXPECT_EQ(CoCreateInstanceByProgID(kEchoProgId, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                       reinterpret_cast<void**>(&obj)),
              REGDB_E_CLASSNOTREG)
        << CoGetActivationErrorText();
    EXPECT_EQ(obj, nullptr);
    // ...then its own class again, whose library has moved away.
    ASSERT_TRUE(ChangeInAnotherProcess([&] {
        // Both values must be written for the child to report success. The CO_E_DLLNOTFOUND
        // expected next needs both: with the ProgID still on the unregistered class the answer
        // would be REGDB_E_CLASSNOTREG again.
        return set(std::u16string(kEchoProgId) + u"\\CLSID", GuidToString(kEchoClsid)) &&
               set(ClassKey(kEchoClsid) + u"\\InprocServer32", u"/no/such/library.so");
    }));
    EXPECT_EQ(CoCreateInstanceByProgID(kEchoProgId, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                       reinterpret_cast<void**>(&obj)),
              CO_E_DLLNOTFOUND);
    EXPECT_NE(CoGetActivationErrorText().find("/no/such/library.so"), std::string::npos)
        << CoGetActivationErrorText();
}

// Apartment bookkeeping, each sequence on a fresh thread.
TEST(ActivationApartmentTest, InitialisationIsCountedPerThread) {
    // The count goes 0, 1 (S_OK), 2 (S_FALSE), stays 2 on the refused model change, then 1 and 0
    // with the two CoUninitialize calls. No store is set up here, so the middle creation is
    // checked merely for getting past the apartment test.
    std::thread([] {
        IUnknown* obj = nullptr;
        EXPECT_EQ(CoCreateInstance(kEchoClsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&obj)),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        // Still initialised once: activation goes on to the registry.
        EXPECT_NE(CoCreateInstance(kEchoClsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&obj)),
                  CO_E_NOTINITIALIZED);
        CoUninitialize();
        EXPECT_EQ(CoCreateInstance(kEchoClsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&obj)),
                  CO_E_NOTINITIALIZED);
        // The model can change once the thread has left its apartment.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    }).join();
}

// A library that another thread's apartment uses is that thread's to free,
// until its apartment ends.
TEST_F(ActivationTest, LibraryOfAnotherApartmentIsLeftToIt) {
    RegisterServer();
    // Two one-time signals fix the order: used says the other thread has activated the class,
    // ended lets it leave its apartment after this thread has looked.
    std::promise<void> used, ended;
    std::shared_future<void> mayEnd = ended.get_future().share();
    std::thread other([&] {
        CoInitialize(nullptr);
        IDispatch* obj = nullptr;
        EXPECT_EQ(CoCreateInstance(kEchoClsid, nullptr, CLSCTX_ALL, IID_IDispatch, reinterpret_cast<void**>(&obj)),
                  S_OK);
        // Released before the signal, so no object holds the server. What keeps it loaded during
        // the first check is the other thread still counting as its user.
        if (obj) obj->Release();
        used.set_value();
        mayEnd.wait();
        CoUninitialize();
    });
    used.get_future().wait();
    CoFreeUnusedLibraries();
    EXPECT_TRUE(IsLoaded(ServerPath()));
    ended.set_value();
    // The join makes sure the other thread's CoUninitialize has finished. That call ends its use
    // of the library but unloads nothing, so the next CoFreeUnusedLibraries has to do it.
    other.join();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(IsLoaded(ServerPath()));
}

// Threads that create, call and drop objects while others free unused
// libraries: no activation may find its library unloaded under it.
TEST_F(ActivationTest, ConcurrentActivationAndUnloading) {
    RegisterServer();
    // Threads count their failures here, and the total is checked once after they have all been
    // joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Four threads with 150 rounds each make 600 activations, with an attempt to unload after each
    // successful one, so loading and unloading keep overlapping.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&failures] {
            CoInitialize(nullptr);
            for (int i = 0; i < 150; ++i) {
                IDispatch* obj = nullptr;
                HRESULT hr = CoCreateInstance(kEchoClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                              reinterpret_cast<void**>(&obj));
                if (FAILED(hr)) {
                    ++failures;
                    continue;
                }
                LPOLESTR names[] = {const_cast<LPOLESTR>(u"Live")};
                DISPID id;
                // Runs code inside the server while other threads may be asking it to unload; this
                // thread's object must keep it mapped.
                if (obj->GetIDsOfNames(IID_NULL, names, 1, 0, &id) != S_OK) ++failures;
                // Released before the attempt to unload, so that this thread's own object does not
                // stop the server from going.
                obj->Release();
                CoFreeUnusedLibraries();
            }
            CoUninitialize();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // A thread's last attempt may have been refused because another thread still held an object.
    // With all of them finished no user is left, and this call must unload the library.
    CoFreeUnusedLibraries();
    EXPECT_FALSE(IsLoaded(ServerPath()));
}

}  // namespace
