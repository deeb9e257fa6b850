// A host program that loads the library and ends without unloading it:
//   moduleexit_testhelper LIBRARY [main|thread]
// loads LIBRARY, calls its DllCanUnloadNow (on the main thread, or on a
// second thread that has ended before main returns) and returns 0 from main,
// so that the library ends during the process's exit. Exit code 2 when the
// library or its entry point cannot be had.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace {

using CanUnloadNow = long (*)();

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    auto entry = reinterpret_cast<CanUnloadNow>(dlsym(library, "DllCanUnloadNow"));
    if (!entry) return 2;
    if (argc > 2 && std::strcmp(argv[2], "thread") == 0) {
        std::thread([entry] { entry(); }).join();
    } else {
        entry();
    }
    return 0;
}
