// Second process for the registry tests: writes values into the registry
// file while the test process (and other copies of this program) write too.
//
//   registry_testhelper FILE PREFIX COUNT
//
// Opens (creating when missing) HKCU\Software\ZelSvTest\Race in FILE and,
// COUNT times, sets the REG_DWORD value PREFIX<i> to i, opening and closing
// the key each time. Exit code 0 when every call succeeded, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s FILE PREFIX COUNT\n", argv[0]);
        return 2;
    }
    RegistrySetFile(argv[1]);
    const std::u16string prefix = Utf8ToUtf16(argv[2]);
    const int count = std::atoi(argv[3]);
    for (int i = 0; i < count; ++i) {
        HKEY key = nullptr;
        LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\ZelSvTest\\Race", 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
        if (rc != ERROR_SUCCESS) {
            std::fprintf(stderr, "RegCreateKeyExW: %d\n", rc);
            return 1;
        }
        const std::u16string name = prefix + Utf8ToUtf16(std::to_string(i));
        const DWORD data = static_cast<DWORD>(i);
        rc = RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                            sizeof data);
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS) {
            std::fprintf(stderr, "RegSetValueExW: %d\n", rc);
            return 1;
        }
    }
    return 0;
}
