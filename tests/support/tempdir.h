// For the tests: a fresh folder of their own that is gone again afterwards,
// and whole-file reads and writes of what they put there.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace testsupport {

// Removes a tree a test made. Folders and files are made writable first:
// tests make files read-only through the layer, and a folder without write
// bits would keep its entries for a user other than root. Never throws.
inline void RemoveTree(const std::string& path) {
    namespace fs = std::filesystem;
    if (path.empty()) return;
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ec);
    for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        if (!it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
    }
    fs::remove_all(path, ec);
}

// A folder "<parent>/zelsv-<tag>-XXXXXX" made by mkdtemp (mode 0700) when the
// object is made, and removed with all it holds when the object goes.
// ok() tells whether it could be made; path() is empty when not.
class TempDir {
public:
    explicit TempDir(std::string_view tag, std::string_view parent = "/tmp") {
        std::string tmpl(parent);
        if (tmpl.empty() || tmpl.back() != '/') tmpl += '/';
        tmpl += "zelsv-";
        tmpl += tag;
        tmpl += "-XXXXXX";
        if (mkdtemp(tmpl.data())) path_ = std::move(tmpl);
    }
    TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TempDir& operator=(TempDir&& other) noexcept {
        if (this != &other) {
            RemoveTree(path_);
            path_ = std::exchange(other.path_, {});
        }
        return *this;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() { RemoveTree(path_); }

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The whole file as bytes; empty when it cannot be read.
inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the file's content with `bytes`, making the file when missing.
inline void WriteAll(const std::string& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Whether anything, a dangling link included, stands at the path.
inline bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace testsupport
