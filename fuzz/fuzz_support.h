// What the fuzz targets share: a reader that takes typed values off the
// front of the fuzzer's bytes, a check that stops the run with a message,
// and a private folder tree for the targets that reach files.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

// A property the code under test must keep: when it fails, the run stops
// here and the fuzzer keeps the input that did it.
#define FUZZ_CHECK(cond, ...)                                                   \
    do {                                                                        \
        if (!(cond)) {                                                          \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                                  \
            std::fprintf(stderr, "\n");                                         \
            std::abort();                                                       \
        }                                                                       \
    } while (0)

namespace fuzz {

// Takes values off the front of the input; past its end every value is 0
// and every text empty.
class Input {
public:
    Input(const uint8_t* data, size_t size) : p_(data), left_(size) {}

    uint8_t Byte() {
        if (!left_) return 0;
        --left_;
        return *p_++;
    }
    uint32_t U32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
        return v;
    }
    // Up to `max` bytes, the count taken from the input.
    std::string Bytes(size_t max) {
        size_t n = Byte();
        if (max > 255) n = (n << 8 | Byte());
        n = std::min({n, max, left_});
        std::string s(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        left_ -= n;
        return s;
    }
    // Everything that is left.
    std::string Rest() {
        std::string s(reinterpret_cast<const char*>(p_), left_);
        p_ += left_;
        left_ = 0;
        return s;
    }
    // UTF-16 text from the bytes (little-endian pairs, NUL units dropped,
    // since the code under test takes terminated strings).
    static std::u16string Units(std::string_view bytes) {
        std::u16string s;
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            const char16_t u = static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                                     static_cast<uint8_t>(bytes[i + 1]) << 8);
            if (u) s.push_back(u);
        }
        return s;
    }
    size_t Left() const { return left_; }

private:
    const uint8_t* p_;
    size_t left_;
};

// A private folder made once per process under $TMPDIR (or /tmp) and
// removed at exit.
inline const std::string& ScratchFolder() {
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelsv-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        static const std::string removeAtExit = pattern;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(removeAtExit, ignored);
        });
        return pattern;
    }();
    return path;
}

// The folder tree of the targets that test confinement: drive C: maps to
// a private root holding the data folder "data" (a file and a subfolder),
// beside it a folder "Data" whose name differs only in case, a folder
// "data2" whose name starts with the data folder's, and a file. Nothing
// outside "data" may ever be named by a path that the tests accept.
struct DataTree {
    std::string root;        // Linux
    std::string data;        // Linux: root + "/data"
    std::u16string dataWin;  // Windows: C:\data
};

inline void WriteFile(const std::string& path, const std::string& content) {
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
}

// Lays the tree out (once) and points drive C: and the current folder at it.
// The caller's target reloads the drive map through the platform itself.
inline const DataTree& MakeDataTree() {
    static const DataTree tree = [] {
        DataTree t;
        t.root = ScratchFolder() + "/root";
        t.data = t.root + "/data";
        t.dataWin = u"C:\\data";
        for (const char* dir : {"", "/data", "/data/sub", "/Data", "/data2"}) mkdir((t.root + dir).c_str(), 0700);
        WriteFile(t.data + "/area.dat", "area");
        WriteFile(t.data + "/sub/s.dat", "s");
        WriteFile(t.root + "/Data/secret.dat", "secret");
        WriteFile(t.root + "/data2/x.dat", "x");
        WriteFile(t.root + "/outside.dat", "outside");
        setenv("ZELSV_DRIVES", ("C=" + t.root).c_str(), 1);
        return t;
    }();
    return tree;
}

// Links laid into the tree (once) for the targets that open what a name
// reaches under a file root of the data folder: beneath it, links that stay
// inside (to a file, to a folder, through "..") and links that lead out (to
// a file beside it, relative and absolute, at a compressed copy's name, to
// the folder beside it whose name differs only in case, to the folder whose
// name starts with its own, one whose name ends with a dot); beside it,
// links into it and out of it. Not part of MakeDataTree: a target that
// restores the data folder after each input would find them gone.
inline void AddLinks(const DataTree& t) {
    static const bool laid = [&] {
        const std::pair<std::string, std::string> links[] = {
            {"area.dat", "/data/lin.dat"},
            {"sub", "/data/lsub"},
            {"sub/../area.dat", "/data/ldots.dat"},
            {"../outside.dat", "/data/lout.dat"},
            {"../outside.dat", "/data/area.dat-cpz"},
            {t.root + "/Data/secret.dat", "/data/labs.dat"},
            {"../Data", "/data/lcase"},
            {"../data2", "/data/sub/lnext"},
            {"../../outside.dat", "/data/sub/ldot.dat."},
            {"lout.dat", "/data/lchain.dat"},
            {"data", "/ldata"},
            {"Data/secret.dat", "/lsecret.dat"},
        };
        for (const auto& [target, name] : links) symlink(target.c_str(), (t.root + name).c_str());
        return true;
    }();
    (void)laid;
}

// Whether a Linux path (".." already folded) is the folder or lies in it.
inline bool LinuxPathInside(const std::string& path, const std::string& folder) {
    return path == folder || path.rfind(folder + "/", 0) == 0;
}

}  // namespace fuzz
