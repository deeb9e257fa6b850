// zelsv: the host program of the system on Linux. It plays the parts that
// Windows programs play for an in-process automation server: the
// registration tool, a client program that runs scripts against the
// components, and the web server whose pages create them.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/luarun.h"
#include "host/register.h"
#include "host/serve.h"

#ifndef ZELSV_VERSION
#define ZELSV_VERSION "unknown"
#endif

namespace {

struct Command {
    const char* name;
    const char* usage;  // the arguments, as `zelsv help` shows them
    int minArgs;
    int maxArgs;  // -1: any number
    int (*run)(const std::vector<std::string>& args);
};

int Help(const std::vector<std::string>&);

const Command kCommands[] = {
    {"help", "", 0, 0, Help},
    {"register", "LIB", 1, 1, [](const std::vector<std::string>& a) { return RegisterServerCommand(a[0], false); }},
    {"unregister", "LIB", 1, 1, [](const std::vector<std::string>& a) { return RegisterServerCommand(a[0], true); }},
    {"run", "SCRIPT.lua [ARGS...]", 1, -1,
     [](const std::vector<std::string>& a) {
         return RunClientScript(a[0], std::vector<std::string>(a.begin() + 1, a.end()));
     }},
    {"serve", "[--listen HOST:PORT] [--pages DIR] [--connections N] [--workers N] | --help", 0, 8, ServeCommand},
};

void PrintCommands(std::FILE* out) {
    std::fputs("usage: zelsv COMMAND [ARGUMENTS] | --help | --version\ncommands:\n", out);
    for (const Command& c : kCommands) std::fprintf(out, "  %s%s%s\n", c.name, *c.usage ? " " : "", c.usage);
}

int Help(const std::vector<std::string>&) {
    PrintCommands(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        PrintCommands(stderr);
        return 2;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h") return Help({});
    if (name == "--version") {
        std::printf("zelsv %s\n", ZELSV_VERSION);
        return 0;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    for (const Command& c : kCommands) {
        if (name != c.name) continue;
        const int n = static_cast<int>(args.size());
        if (n < c.minArgs || (c.maxArgs >= 0 && n > c.maxArgs)) {
            std::fprintf(stderr, "usage: zelsv %s%s%s\n", c.name, *c.usage ? " " : "", c.usage);
            return 2;
        }
        return c.run(args);
    }
    std::fprintf(stderr, "zelsv: unknown command '%s'\n", name.c_str());
    PrintCommands(stderr);
    return 2;
}
