#include "host/register.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/com/activation.h"
#include "platform/registry.h"
#include "platform/winerror.h"

namespace {

// Whether a file at `path` can be written: the file itself when it exists,
// else its folder (the nearest existing one, which the file's folders would
// be made in). errno-style reason in `why`.
bool CanWrite(const std::string& path, std::string& why) {
    namespace fs = std::filesystem;
    fs::path p = fs::absolute(path);
    std::error_code ec;
    if (!fs::exists(p, ec)) {
        do p = p.parent_path();
        while (!p.empty() && p != p.root_path() && !fs::exists(p, ec));
        // Folders cannot be made below a file.
        if (!fs::is_directory(p, ec)) {
            why = std::strerror(ENOTDIR);
            return false;
        }
    }
    if (access(p.c_str(), W_OK) == 0) return true;
    why = std::strerror(errno);
    return false;
}

}  // namespace

std::string SettingsFilePath(const std::string& library) {
    namespace fs = std::filesystem;
    const char* dir = std::getenv("ZELSV_SETTINGS_DIR");
    const fs::path folder = dir && *dir ? fs::path(dir) : fs::absolute(library).parent_path();
    return (folder / "ZelSv2.ini").lexically_normal().string();
}

std::string SettingsWriteProblem(const std::string& library) {
    const std::string settings = SettingsFilePath(library);
    std::string why;
    if (CanWrite(settings, why)) return {};
    return "cannot write the settings file " + settings + " (" + why +
           "), nor the daily log beside it: set ZELSV_SETTINGS_DIR to a folder this user can write";
}

std::string RegistryStoreProblem(bool forWriting) {
    const std::string store = RegistryFilePath();
    HKEY key = nullptr;
    const LSTATUS err = RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, &key);
    if (err == ERROR_SUCCESS) RegCloseKey(key);
    if (err == ERROR_REGISTRY_CORRUPT)
        return "the registry store " + store + " is damaged: move it away and register again";
    // A store that is not there yet (nor its folder) is made by the first
    // registration: whether it can be is the question below.
    if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
        return "cannot read the registry store " + store + " (error " + std::to_string(err) +
               "): check its permissions, or set ZELSV_REGISTRY to another file";
    std::string why;
    if (forWriting && !CanWrite(store, why))
        return "cannot write the registry store " + store + " (" + why +
               "): set ZELSV_REGISTRY to a file in a folder this user can write";
    return {};
}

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
    // Said before the library writes anything: where its settings and log
    // cannot go is no reason to refuse the registration, but it is the
    // first thing an operator of a system-wide install needs to know.
    if (const std::string settings = SettingsWriteProblem(path); !settings.empty())
        std::fprintf(stderr, "zelsv: %s\n", settings.c_str());
    // A server may use COM while it registers itself, as it may on Windows.
    CoInitialize(nullptr);
    const HRESULT hr = call();
    CoUninitialize();
    // Unloading runs the library's exit code (its release banner and the
    // like), as the registration tool does on Windows.
    dlclose(handle);
    if (hr != S_OK) {
        std::fprintf(stderr, "zelsv: %s of %s failed: 0x%08X\n", entry, library.c_str(), static_cast<unsigned>(hr));
        if (const std::string store = RegistryStoreProblem(true); !store.empty())
            std::fprintf(stderr, "zelsv: %s\n", store.c_str());
        return 1;
    }
    return 0;
}
