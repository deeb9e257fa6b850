#include "host/register.h"

#include <dlfcn.h>

#include <cstdio>

#include "platform/com/activation.h"
#include "platform/winerror.h"

int RegisterServerCommand(const std::string& library, bool unregister) {
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    // dlopen searches the library path for a bare name; the command means
    // the file of that name here.
    const std::string path = library.find('/') == std::string::npos ? "./" + library : library;

    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        std::fprintf(stderr, "zelsv: cannot load %s: %s\n", library.c_str(), why ? why : "unknown error");
        return 1;
    }
    auto call = reinterpret_cast<PFN_DLLREGISTERSERVER>(dlsym(handle, entry));
    if (!call) {
        std::fprintf(stderr, "zelsv: %s does not export %s\n", library.c_str(), entry);
        dlclose(handle);
        return 1;
    }
    // A server may use COM while it registers itself, as it may on Windows.
    CoInitialize(nullptr);
    const HRESULT hr = call();
    CoUninitialize();
    // Unloading runs the library's exit code (its release banner and the
    // like), as the registration tool does on Windows.
    dlclose(handle);
    if (hr != S_OK) {
        std::fprintf(stderr, "zelsv: %s of %s failed: 0x%08X\n", entry, library.c_str(), static_cast<unsigned>(hr));
        return 1;
    }
    return 0;
}
