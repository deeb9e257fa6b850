#include "host/serve.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "host/httpserver.h"
#include "host/pagehost.h"
#include "host/register.h"
#include "platform/com/activation.h"
#include "platform/cpus.h"
#include "platform/pathmap.h"
#include "platform/utf16.h"

std::string DefaultPagesDir() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "pages";
    return (exe.parent_path() / "pages").string();
}

namespace {
constexpr const char* kServeUsage =
    "usage: zelsv serve [--listen HOST:PORT] [--pages DIR] [--connections N] [--workers N]\n"
    "                   [--page-timeout S] [--body-memory MIB] [--body-disk MIB]\n"
    "Serves the Lua pages of DIR (default: pages beside the program) on HOST:PORT\n"
    "(default 127.0.0.1:8080; all interfaces: 0.0.0.0:PORT or [::]:PORT) until\n"
    "SIGTERM, SIGINT or SIGHUP, which let the running requests finish.\n"
    "  --connections N      connections kept open at most (default 16384, within the\n"
    "                       descriptor limit); beyond, 503\n"
    "  --workers N          pages that run at once (default: two per CPU it may use)\n"
    "  --page-timeout S     a page that runs longer ends with 500 (default 90; at a\n"
    "                       stop, running pages get 10 more at most)\n"
    "  --body-memory MIB    request bodies and slow clients' answers held in memory,\n"
    "                       all connections together (default 64)\n"
    "  --body-disk MIB      the same in unnamed files under TMPDIR (default 2048);\n"
    "                       beyond either, 503 with Retry-After (413 past the whole)\n"
    "Settings from the environment:\n"
    "  ZELSV_DATA           the data folder of the shipped pages (default: ./data)\n"
    "  ZELSV_UPLOAD_USER, ZELSV_UPLOAD_PASS   what an upload must carry (unset: uploads off)\n"
    "  ZELSV_REGISTRY       the registry store of the component\n"
    "  ZELSV_SETTINGS_DIR   the folder of the settings file and daily log (default: the library's)\n";

// The pages beside the program (the build's bin/), else those of an
// installed tree (share/zelsv/pages relative to the program's bin/).
std::string ServedPagesDir() {
    namespace fs = std::filesystem;
    const std::string beside = DefaultPagesDir();
    std::error_code ec;
    if (fs::is_directory(beside, ec)) return beside;
#ifdef ZELSV_PAGES_FROM_BIN
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path installed = (exe.parent_path() / ZELSV_PAGES_FROM_BIN).lexically_normal();
        if (fs::is_directory(installed, ec)) return installed.string();
    }
#endif
    return beside;
}

// The ProgIDs that the pages of the folder create by a literal name
// (Server.CreateObject("...")), each once, in the order found.
std::vector<std::string> PageProgIds(const std::string& pagesDir) {
    namespace fs = std::filesystem;
    std::vector<std::string> ids;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(pagesDir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->path().extension() != ".lua") continue;
        std::ifstream in(it->path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        static constexpr std::string_view kCall = "CreateObject(\"";
        for (std::size_t at = text.find(kCall); at != std::string::npos; at = text.find(kCall, at + 1)) {
            const std::size_t from = at + kCall.size(), to = text.find('"', from);
            if (to == std::string::npos) break;
            std::string id = text.substr(from, to - from);
            if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
        }
    }
    return ids;
}

// Creates one object of each component the pages use, so that a component
// that cannot be made stops the start instead of failing every page with
// 500; and says where its settings file and log cannot be written. false
// after a message on stderr.
bool CheckPageComponents(const std::string& pagesDir) {
    bool ok = true;
    std::string settingsLibrary;
    CoInitialize(nullptr);
    for (const std::string& id : PageProgIds(pagesDir)) {
        IDispatch* object = nullptr;
        std::string why;
        if (FAILED(CreateRegisteredObject(Utf8ToUtf16(id), &object, why)) || !object) {
            std::fprintf(stderr, "zelsv serve: the pages' component %s cannot be created: %s\n", id.c_str(),
                         why.empty() ? "no reason given" : why.c_str());
            ok = false;
            continue;
        }
        // The object's code lies in the library that was registered for it.
        Dl_info info{};
        if (settingsLibrary.empty() && dladdr(*reinterpret_cast<void**>(object), &info) && info.dli_fname &&
            std::string_view(info.dli_fname).find('/') != std::string_view::npos)
            settingsLibrary = info.dli_fname;
        object->Release();
    }
    CoUninitialize();
    if (!settingsLibrary.empty())
        if (const std::string problem = SettingsWriteProblem(settingsLibrary); !problem.empty())
            std::fprintf(stderr, "zelsv serve: %s\n", problem.c_str());
    return ok;
}
}  // namespace

int ServeCommand(const std::vector<std::string>& args) {
    namespace fs = std::filesystem;
    std::string listen = "127.0.0.1:8080", pagesDir = ServedPagesDir();
    HttpServerOptions serverOptions;
    int pageTimeoutSeconds = static_cast<int>(kDefaultPageTimeout.count());
    int mebibytes = 0;
    const auto count = [&](std::size_t i, int& into) {
        const std::string& v = args[i];
        if (v.empty() || v.size() > 7 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(v) == 0)
            return false;
        into = std::stoi(v);
        return true;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--connections" && i + 1 < args.size() && count(i + 1, serverOptions.maxConnections)) {
            ++i;
        } else if (args[i] == "--workers" && i + 1 < args.size() && count(i + 1, serverOptions.workers)) {
            ++i;
        } else if (args[i] == "--page-timeout" && i + 1 < args.size() && count(i + 1, pageTimeoutSeconds)) {
            ++i;
        } else if ((args[i] == "--body-memory" || args[i] == "--body-disk") && i + 1 < args.size() &&
                   count(i + 1, mebibytes)) {
            (args[i] == "--body-memory" ? serverOptions.bodyMemoryBudget : serverOptions.bodyDiskBudget) =
                static_cast<std::uint64_t>(mebibytes) << 20;
            ++i;
        } else if (args[i] == "--listen" && i + 1 < args.size()) {
            listen = args[++i];
        } else if (args[i] == "--pages" && i + 1 < args.size()) {
            pagesDir = args[++i];
        } else if (args[i] == "--help" || args[i] == "-h") {
            std::fputs(kServeUsage, stdout);
            return 0;
        } else {
            std::fputs(kServeUsage, stderr);
            return 2;
        }
    }
    {
        // The upload page takes uploads only with both a user and a
        // password; one of them alone is most likely a mistake.
        const char* user = std::getenv("ZELSV_UPLOAD_USER");
        const char* password = std::getenv("ZELSV_UPLOAD_PASS");
        const bool hasUser = user && *user, hasPassword = password && *password;
        if (hasUser != hasPassword) {
            const char* set = hasUser ? "ZELSV_UPLOAD_USER" : "ZELSV_UPLOAD_PASS";
            const char* missing = hasUser ? "ZELSV_UPLOAD_PASS" : "ZELSV_UPLOAD_USER";
            std::fprintf(stderr, "zelsv serve: %s is set but %s is not: uploads are refused until %s is set\n", set,
                         missing, missing);
        }
    }
    std::string address;
    std::uint16_t port = 0;
    if (!ParseListenAddress(listen, address, port)) {
        std::fprintf(stderr, "zelsv serve: '%s' is not HOST:PORT\n", listen.c_str());
        return 2;
    }
    std::error_code ec;
    if (!fs::is_directory(pagesDir, ec)) {
        std::fprintf(stderr, "zelsv serve: no pages folder '%s'\n", pagesDir.c_str());
        return 1;
    }
    const auto absolute = [](const std::string& path) {
        std::string p = fs::absolute(path).lexically_normal().string();
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        return p;
    };
    pagesDir = absolute(pagesDir);
    // The shipped pages find their data folder in the page host, as an
    // absolute path. They pass it to the components, which take Windows
    // paths: they get it in that form (Server.DataFolder), which the drive
    // map must reach.
    const char* dataSetting = std::getenv("ZELSV_DATA");
    const std::string dataDir = absolute(dataSetting && *dataSetting ? dataSetting : "data");
    if (!fs::is_directory(dataDir, ec))
        std::fprintf(stderr, "zelsv serve: the data folder %s does not exist (ZELSV_DATA): nothing is served until it does\n",
                     dataDir.c_str());
    const std::string dataWindows = Utf16ToUtf8(WindowsPathFromLinux(dataDir));
    if (dataWindows.starts_with("\\\\?\\")) {
        std::fprintf(stderr, "zelsv serve: the data folder %s lies outside the drive map (ZELSV_DRIVES)\n",
                     dataDir.c_str());
        return 1;
    }
    // Without TZ the C library looks at /etc/localtime again for every local
    // time (each log line); named once, the zone is read once.
    if (!std::getenv("TZ")) setenv("TZ", ":/etc/localtime", 1);
    // Every connection, spilled body and held file takes a descriptor: the
    // server takes all that its hard limit allows, as servers do.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // What the descriptor limit leaves for connections (the server keeps
    // some for the pages' files) is what is in force; a larger request is
    // lowered, and said so, for the limit is the operator's to raise.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const std::size_t limit = files.rlim_cur;
        const std::size_t reserve = static_cast<std::size_t>(std::max(serverOptions.reservedDescriptors, 0));
        const std::size_t fit = limit > 2 * reserve ? limit - reserve : limit / 2;
        if (static_cast<std::size_t>(serverOptions.maxConnections) > fit) {
            std::fprintf(stderr,
                         "zelsv serve: %d connections do not fit the descriptor limit of %zu: %zu in force "
                         "(raise the limit, e.g. LimitNOFILE= or ulimit -n)\n",
                         serverOptions.maxConnections, limit, fit);
            serverOptions.maxConnections = static_cast<int>(fit);
        }
    }
    if (serverOptions.workers <= 0) serverOptions.workers = 2 * UsableCpuCount();

    // The signals that stop the server are taken by sigwait below; every
    // thread started from here on inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!CheckPageComponents(pagesDir)) return 1;

    PageHostOptions pageOptions;
    pageOptions.pagesDir = pagesDir;
    pageOptions.dataDir = dataDir;
    pageOptions.pageTimeout = std::chrono::seconds(pageTimeoutSeconds);
    PageHost pages(pageOptions);
    // The requests of one session run one at a time, in order.
    serverOptions.orderKey = SessionKey;
    HttpServer server([&pages](HttpExchange& exchange) { pages.Handle(exchange); }, serverOptions);
    pages.EndSessionsOn(server);
    std::string error;
    if (!server.Listen(address, port, error)) {
        std::fprintf(stderr, "zelsv serve: %s\n", error.c_str());
        return 1;
    }
    std::printf("zelsv serve: listening on http://%s/ data %s connections %d workers %d pages %s\n",
                server.Address().c_str(), dataDir.c_str(), serverOptions.maxConnections, serverOptions.workers,
                pagesDir.c_str());
    std::fflush(stdout);
    server.Start();
    int signalNumber = 0;
    sigwait(&stopSignals, &signalNumber);
    std::printf("zelsv serve: %s: stopping after the running requests\n", strsignal(signalNumber));
    std::fflush(stdout);
    // A page that would run on (a loop) does not hold the stop up.
    pages.EndPagesWithin(std::chrono::seconds(10));
    server.Stop();
    return 0;
}
