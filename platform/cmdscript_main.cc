// zelsv-cmd SCRIPT [ARGUMENTS...]: runs a command script (".cmd", ".bat")
// in the platform's command interpreter. CreateProcessW starts it for a
// script; the script's path is a Windows path.
#include <string>
#include <vector>

#include "platform/cmdscript.h"
#include "platform/utf16.h"

int main(int argc, char** argv) {
    if (argc < 2) return 1;
    std::vector<std::u16string> arguments;
    for (int i = 2; i < argc; ++i) arguments.push_back(Utf8ToUtf16(argv[i]));
    const std::u16string script = Utf8ToUtf16(argv[1]);
    return RunCommandScript(script.c_str(), arguments);
}
