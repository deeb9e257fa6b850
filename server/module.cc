// The module's load and unload, and its four exported entry points.
//
// The application starts from an ELF constructor. This file is linked after
// every other object of the library (see CMakeLists.txt), so its constructor
// runs after all static objects of the service and the utility library are
// built, as the framework's library start runs after the runtime's static
// construction. The end is registered with the runtime at the close of a
// successful start, so it runs before any of those static objects is
// destroyed: at dlclose as well as at process exit (an ELF destructor would
// run after them at process exit).
#include "platform/com/activation.h"
#include "platform/winerror.h"
#include "server/app.h"
#include "server/factories.h"

namespace {

// Whether the start ran through: until it has, the entry points answer as
// a library that does not load, and only then does the end run ExitInstance.
bool g_started = false;

struct ModuleEnd {
    ModuleEnd() = default;
    ModuleEnd(const ModuleEnd&) = delete;
    ModuleEnd& operator=(const ModuleEnd&) = delete;
    ~ModuleEnd() {
        if (!g_started) return;
        g_started = false;
        theApp.ExitInstance();
    }
};

__attribute__((constructor)) void ModuleStart() {
    // Any address inside the library names it for GetModuleFileNameW.
    theApp.m_hInstance = reinterpret_cast<HINSTANCE>(reinterpret_cast<void*>(&ModuleStart));
    if (!theApp.InitInstance()) {
        theApp.ExitInstance();
        return;
    }
    g_started = true;
    static ModuleEnd end;
}

}  // namespace

// A library whose start failed offers nothing: its callers see what they
// see of a library that does not load.
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!g_started) {
        if (ppv) *ppv = nullptr;
        return CO_E_DLLNOTFOUND;
    }
    return GetServiceClassObject(rclsid, riid, ppv);
}

STDAPI DllCanUnloadNow() { return g_started ? CanUnloadService() : S_OK; }

STDAPI DllRegisterServer() { return g_started ? RegisterService() : CO_E_DLLNOTFOUND; }

STDAPI DllUnregisterServer() { return g_started ? UnregisterService() : CO_E_DLLNOTFOUND; }
