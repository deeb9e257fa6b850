// A small in-process server for the tests of activation and of the host: one
// class, "ZelSvTest.Echo", built with the dispatch-table helper, with the
// entry points and the self-registration that a real server has.
//
// Members of its dispatch interface ITestEcho:
//   Repeat(text, count) -> text repeated count times
//   Name                   read/write text property
//   Fail(message)          throws std::runtime_error(message)
//   WriteBytes(hFile, text) -> writes the UTF-8 bytes of text into the Win32
//                          handle with WriteFile; the number of bytes
//   Live                   read-only: objects of the class alive now
//   ConsoleCP              read-only: the process's console code page as
//                          the server sees it (GetConsoleCP)
//
// Besides the four entry points it exports ZelSvTestServerObjects() (the
// live-object count), and when ZELSV_TESTSERVER_LOG names a file, every
// destructor appends the count of objects left alive to it, one per line, so
// that a test can see destructors run in another process.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/com/activation.h"
#include "platform/codepage.h"
#include "platform/com/dispatch.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

namespace {

constexpr CLSID CLSID_TestEcho = *ParseGuid(u"{5A0C2F3E-7B14-4C1D-9E62-3F8A1B0D4C77}");
constexpr IID IID_ITestEcho = *ParseGuid(u"{5A0C2F3F-7B14-4C1D-9E62-3F8A1B0D4C77}");
constexpr const char16_t* kProgId = u"ZelSvTest.Echo";
constexpr const char16_t* kDescription = u"ZelSv test echo object";

std::atomic<LONG> g_objects{0};
std::atomic<LONG> g_factories{0};
std::atomic<LONG> g_serverLocks{0};

void NoteDestroyed(LONG left) {
    const char* path = getenv("ZELSV_TESTSERVER_LOG");
    if (!path || !*path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%d\n", static_cast<int>(left));
        std::fclose(f);
    }
}

class CTestEcho : public DispatchObject<CTestEcho> {
public:
    CTestEcho() { ++g_objects; }
    ~CTestEcho() override { NoteDestroyed(--g_objects); }

    static std::shared_ptr<const DispatchInterface> DeclareDispatch() {
        return DispatchBuilder<CTestEcho>(u"ITestEcho", IID_ITestEcho)
            .Method(1, u"Repeat", VT_BSTR, {{u"text", VT_BSTR}, {u"count", VT_I4}}, &CTestEcho::Repeat)
            .Property(2, u"Name", VT_BSTR, &CTestEcho::GetName, &CTestEcho::SetName)
            .Method(3, u"Fail", VT_EMPTY, {{u"message", VT_BSTR}}, &CTestEcho::Fail)
            .Method(4, u"WriteBytes", VT_I4, {{u"hFile", VT_I8}, {u"text", VT_BSTR}}, &CTestEcho::WriteBytes)
            .PropertyGet(5, u"Live", VT_I4, [](CTestEcho&) -> LONG { return g_objects.load(); })
            .PropertyGet(6, u"ConsoleCP", VT_I4, [](CTestEcho&) -> LONG { return LONG(GetConsoleCP()); })
            .Build();
    }

    std::u16string Repeat(std::u16string_view text, LONG count) {
        if (count < 0) throw std::invalid_argument("Repeat: negative count");
        std::u16string out;
        for (LONG i = 0; i < count; ++i) out += text;
        return out;
    }
    std::u16string GetName() { return name_; }
    void SetName(std::u16string_view name) { name_ = name; }
    void Fail(std::u16string_view message) { throw std::runtime_error(Utf16ToUtf8(message)); }
    LONG WriteBytes(LONGLONG hFile, std::u16string_view text) {
        const std::string bytes = Utf16ToUtf8(text);
        DWORD written = 0;
        if (!WriteFile(HandleFromValue(hFile), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
            throw std::runtime_error("WriteFile failed with error " + std::to_string(GetLastError()));
        return static_cast<LONG>(written);
    }

private:
    std::u16string name_;
};

class CEchoFactory : public ComObject<IClassFactory> {
public:
    CEchoFactory() { ++g_factories; }
    ~CEchoFactory() override { --g_factories; }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        try {
            ComPtr<CTestEcho> obj = MakeCom<CTestEcho>();
            return obj->QueryInterface(riid, ppv);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock)
            ++g_serverLocks;
        else
            --g_serverLocks;
        return S_OK;
    }
};

std::u16string ClassKey() { return u"CLSID\\" + GuidToString(CLSID_TestEcho); }

bool SetDefault(const std::u16string& subkey, const std::u16string& value) {
    return RegSetValueW(HKEY_CLASSES_ROOT, subkey.c_str(), REG_SZ, value.c_str(), 0) == ERROR_SUCCESS;
}

bool SetNamed(const std::u16string& subkey, const char16_t* name, const std::u16string& value) {
    HKEY key = nullptr;
    if (RegCreateKeyW(HKEY_CLASSES_ROOT, subkey.c_str(), &key) != ERROR_SUCCESS) return false;
    LSTATUS err = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
    return err == ERROR_SUCCESS;
}

// The library's own real path.
bool OwnPath(std::u16string& path) {
    Dl_info info = {};
    if (!dladdr(reinterpret_cast<void*>(&OwnPath), &info) || !info.dli_fname) return false;
    char* full = realpath(info.dli_fname, nullptr);
    if (!full) return false;
    path = Utf8ToUtf16(full);
    free(full);
    return true;
}

bool DeleteTree(const std::u16string& subkey) {
    LSTATUS err = SHDeleteKeyW(HKEY_CLASSES_ROOT, subkey.c_str());
    return err == ERROR_SUCCESS || err == ERROR_FILE_NOT_FOUND;
}

}  // namespace

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(clsid, CLSID_TestEcho)) return CLASS_E_CLASSNOTAVAILABLE;
    try {
        ComPtr<CEchoFactory> factory = MakeCom<CEchoFactory>();
        return factory->QueryInterface(riid, ppv);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

STDAPI DllCanUnloadNow() {
    return g_objects == 0 && g_factories == 0 && g_serverLocks == 0 ? S_OK : S_FALSE;
}

STDAPI DllRegisterServer() {
    std::u16string path;
    if (!OwnPath(path)) return SELFREG_E_CLASS;
    const std::u16string clsid = GuidToString(CLSID_TestEcho);
    const std::u16string progId = kProgId;
    bool ok = SetDefault(progId, kDescription) && SetDefault(progId + u"\\CLSID", clsid) &&
              SetDefault(ClassKey(), kDescription) && SetDefault(ClassKey() + u"\\ProgID", progId) &&
              SetDefault(ClassKey() + u"\\InprocServer32", path) &&
              SetNamed(ClassKey() + u"\\InprocServer32", u"ThreadingModel", u"Apartment");
    return ok ? S_OK : SELFREG_E_CLASS;
}

STDAPI DllUnregisterServer() {
    bool ok = DeleteTree(kProgId);
    ok = DeleteTree(ClassKey()) && ok;
    return ok ? S_OK : SELFREG_E_CLASS;
}

extern "C" __attribute__((visibility("default"))) LONG ZelSvTestServerObjects() { return g_objects.load(); }
