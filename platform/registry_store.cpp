// The registry's key tree, its text file and the cached copy of it.
//
// File format (UTF-8 text, one record a line, fields separated by one blank):
//
//   ZELSV-REGISTRY 1 <stamp> <next-id>
//   K <id> "<path>" "<class>"
//   V <type> "<name>" <data>
//   ...
//   END
//
// - The first line names the format (version 1). <stamp> is 16 hex digits,
//   new random ones at every write, so a reader can tell by the first line
//   whether the file changed since it last parsed it. <next-id> is the id
//   the next new key receives (ids are never reused; they run from 1 to one
//   below the largest 64-bit number).
// - A K line is a key: its decimal id, its full path (components joined by
//   '\', the first one HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER) and its class
//   text. A key's parent comes before it; the V lines that follow a K line
//   are that key's values, in their enumeration order.
// - A V line is a value: its type as a decimal number, its name, and its
//   data as lowercase hex pairs, or "-" for no bytes.
// - Texts stand between double quotes and are UTF-16 written this way, so
//   that every name survives unchanged: printable ASCII other than '"', '%'
//   and '\' as itself; any other unit below 0x80 as %XX; a lone surrogate as
//   %uXXXX; everything else (surrogate pairs included) as UTF-8.
// - END is the last line; a file without it is incomplete and is refused.
//
// A missing or empty file is an empty store.
#include "platform/registry_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/changewatch.h"
#include "platform/lasterror.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

namespace regstore {

// ---------------------------------------------------------------- the tree

namespace {

bool NameLess(const std::unique_ptr<Key>& k, std::u16string_view name) {
    return WStrCompareNoCase(k->name, name) < 0;
}

}  // namespace

Key* Key::FindSubkey(std::u16string_view name) const {
    auto it = std::lower_bound(subkeys.begin(), subkeys.end(), name, NameLess);
    if (it == subkeys.end() || WStrCompareNoCase((*it)->name, name) != 0) return nullptr;
    return it->get();
}

Key* Key::AddSubkey(std::u16string_view name, std::uint64_t newId) {
    auto it = std::lower_bound(subkeys.begin(), subkeys.end(), name, NameLess);
    auto key = std::make_unique<Key>();
    key->name = std::u16string(name);
    key->id = newId;
    return subkeys.insert(it, std::move(key))->get();
}

bool Key::RemoveSubkey(std::u16string_view name) {
    auto it = std::lower_bound(subkeys.begin(), subkeys.end(), name, NameLess);
    if (it == subkeys.end() || WStrCompareNoCase((*it)->name, name) != 0) return false;
    subkeys.erase(it);
    return true;
}

Value* Key::FindValue(std::u16string_view name) {
    for (auto& v : values)
        if (WStrCompareNoCase(v.name, name) == 0) return &v;
    return nullptr;
}

Tree::Tree() { EnsureFixedKeys(); }

void Tree::EnsureFixedKeys() {
    auto need = [](Key* parent, std::u16string_view name, std::uint64_t id) {
        Key* k = parent->FindSubkey(name);
        return k ? k : parent->AddSubkey(name, id);
    };
    Key* machine = need(&top, kMachineRoot, kMachineId);
    Key* software = need(machine, u"Software", kMachineSoftwareId);
    need(software, u"Classes", kClassesId);
    need(&top, kUserRoot, kUserId);
}

Key* Tree::Find(const std::vector<std::u16string>& path) {
    Key* k = &top;
    for (const auto& name : path) {
        k = k->FindSubkey(name);
        if (!k) return nullptr;
    }
    return k;
}

// ---------------------------------------------------------- the text form

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// The permission bits of a store (and its lock file) made here.
constexpr mode_t kStoreMode = 0644;
constexpr std::string_view kMagic = "ZELSV-REGISTRY";

void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (cp & 0x3F));
}

void AppendEscaped(std::string& out, std::u16string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char16_t c = s[i];
        if (c >= 0x21 && c <= 0x7E && c != u'"' && c != u'%' && c != u'\\') {
            out += static_cast<char>(c);
        } else if (c < 0x80) {
            out += '%';
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 15];
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
                   s[i + 1] <= 0xDFFF) {
            AppendUtf8(out, 0x10000u + ((c - 0xD800u) << 10) + (s[i + 1] - 0xDC00u));
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            out += "%u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(c >> shift) & 15];
        } else {
            AppendUtf8(out, c);
        }
    }
}

void AppendQuoted(std::string& out, std::u16string_view s) {
    out += '"';
    AppendEscaped(out, s);
    out += '"';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ParseHexUnits(std::string_view s, std::size_t count, std::uint32_t& out) {
    if (s.size() < count) return false;
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
        int h = HexValue(s[i]);
        if (h < 0) return false;
        out = out * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
}

// Strict UTF-8: no overlong forms, no encoded surrogates.
bool DecodeUtf8(std::string_view s, std::size_t& i, std::u16string& out) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return false;
    if (cp >= 0x10000) {
        out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
        out += static_cast<char16_t>(cp);
    }
    i += len;
    return true;
}

bool Unescape(std::string_view s, std::u16string& out) {
    out.clear();
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::uint32_t unit;
        if (b == '%') {
            if (i + 1 < s.size() && s[i + 1] == 'u') {
                if (!ParseHexUnits(s.substr(i + 2), 4, unit)) return false;
                i += 6;
            } else {
                if (!ParseHexUnits(s.substr(i + 1), 2, unit)) return false;
                i += 3;
            }
            out += static_cast<char16_t>(unit);
        } else if (b >= 0x21 && b <= 0x7E && b != '"' && b != '\\') {
            out += static_cast<char16_t>(b);
            ++i;
        } else if (b >= 0x80) {
            if (!DecodeUtf8(s, i, out)) return false;
        } else {
            return false;
        }
    }
    return true;
}

bool Unquote(std::string_view token, std::string_view& inner) {
    if (token.size() < 2 || token.front() != '"' || token.back() != '"') return false;
    inner = token.substr(1, token.size() - 2);
    return true;
}

template <class T>
bool ParseDecimal(std::string_view s, T& out) {
    if (s.empty()) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

std::vector<std::string_view> SplitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t blank = line.find(' ', start);
        fields.push_back(line.substr(start, blank - start));
        if (blank == std::string_view::npos) return fields;
        start = blank + 1;
    }
}

void WriteKey(std::string& out, const Key& key, const std::string& path) {
    out += "K ";
    out += std::to_string(key.id);
    out += " \"";
    out += path;
    out += "\" ";
    AppendQuoted(out, key.className);
    out += '\n';
    for (const auto& v : key.values) {
        out += "V ";
        out += std::to_string(v.type);
        out += ' ';
        AppendQuoted(out, v.name);
        out += ' ';
        if (v.data.empty()) out += '-';
        for (BYTE b : v.data) {
            out += kHexDigits[b >> 4];
            out += kHexDigits[b & 15];
        }
        out += '\n';
    }
    for (const auto& sub : key.subkeys) {
        std::string subPath = path;
        subPath += '\\';
        AppendEscaped(subPath, sub->name);
        WriteKey(out, *sub, subPath);
    }
}

// Ids 1 and up; 0 means "no key" to the handles of the predefined roots,
// and the last value would leave no next id to hand out.
bool ValidId(std::uint64_t id) { return id != 0 && id != UINT64_MAX; }

bool ParseKeyLine(const std::vector<std::string_view>& f, Tree& tree, Key*& current,
                  std::uint64_t& maxId) {
    std::uint64_t id;
    std::string_view path, cls;
    if (f.size() != 4 || !ParseDecimal(f[1], id) || !ValidId(id) || !Unquote(f[2], path) ||
        !Unquote(f[3], cls))
        return false;
    Key* parent = &tree.top;
    std::u16string name;
    std::size_t start = 0;
    for (;;) {
        std::size_t sep = path.find('\\', start);
        if (!Unescape(path.substr(start, sep - start), name) || name.empty()) return false;
        if (sep == std::string_view::npos) break;
        parent = parent->FindSubkey(name);
        if (!parent) return false;
        start = sep + 1;
    }
    if (parent == &tree.top && WStrCompareNoCase(name, kMachineRoot) != 0 &&
        WStrCompareNoCase(name, kUserRoot) != 0)
        return false;
    if (parent->FindSubkey(name)) return false;
    current = parent->AddSubkey(name, id);
    if (!Unescape(cls, current->className)) return false;
    maxId = std::max(maxId, id);
    return true;
}

bool ParseValueLine(const std::vector<std::string_view>& f, Key* current) {
    Value v;
    std::string_view name;
    if (!current || f.size() != 4 || !ParseDecimal(f[1], v.type) || !Unquote(f[2], name) ||
        !Unescape(name, v.name) || current->FindValue(v.name))
        return false;
    std::string_view hex = f[3];
    if (hex != "-") {
        if (hex.empty() || hex.size() % 2 != 0) return false;
        v.data.reserve(hex.size() / 2);
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
            if (hi < 0 || lo < 0) return false;
            v.data.push_back(static_cast<BYTE>(hi * 16 + lo));
        }
    }
    current->values.push_back(std::move(v));
    return true;
}

// The stamp of a header line, or empty when the line is no header.
std::string_view HeaderStamp(std::string_view line, std::uint64_t* nextId) {
    auto f = SplitFields(line);
    std::uint64_t next;
    if (f.size() != 4 || f[0] != kMagic || f[1] != "1" || f[2].size() != 16 ||
        !ParseDecimal(f[3], next) || next == UINT64_MAX)
        return {};
    for (char c : f[2])
        if (HexValue(c) < 0) return {};
    if (nextId) *nextId = next;
    return f[2];
}

}  // namespace

std::string Serialize(const Tree& tree, std::string_view stamp) {
    std::string out;
    out += kMagic;
    out += " 1 ";
    out += stamp;
    out += ' ';
    out += std::to_string(tree.nextId);
    out += '\n';
    for (const auto& root : tree.top.subkeys) {
        std::string path;
        AppendEscaped(path, root->name);
        WriteKey(out, *root, path);
    }
    out += "END\n";
    return out;
}

bool Parse(std::string_view text, Tree& tree, std::string& stamp) {
    tree.top.subkeys.clear();
    tree.top.values.clear();
    tree.nextId = kFirstFreeId;
    if (text.empty()) {
        stamp.clear();
        tree.EnsureFixedKeys();
        return true;
    }
    if (text.back() != '\n') return false;
    text.remove_suffix(1);

    std::size_t eol = text.find('\n');
    std::uint64_t nextId = 0;
    std::string_view headerStamp = HeaderStamp(text.substr(0, eol), &nextId);
    if (headerStamp.empty() || eol == std::string_view::npos) return false;
    stamp = std::string(headerStamp);

    Key* current = nullptr;
    std::uint64_t maxId = 0;
    bool ended = false;
    std::size_t start = eol + 1;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end - start);
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;
        if (ended) return false;  // nothing may follow END
        if (line == "END") {
            ended = true;
            continue;
        }
        auto f = SplitFields(line);
        bool ok = f[0] == "K"   ? ParseKeyLine(f, tree, current, maxId)
                  : f[0] == "V" ? ParseValueLine(f, current)
                                : false;
        if (!ok) return false;
    }
    if (!ended) return false;
    tree.nextId = std::max({nextId, maxId + 1, kFirstFreeId});
    tree.EnsureFixedKeys();
    return true;
}

// ------------------------------------------------------- the shared file

namespace {

struct Cache {
    std::mutex mu;
    std::string fileOverride;  // set by SetFile
    // What the tree reflects: the file it came from and that file's stamp
    // (empty when the file was missing or empty). Invalid: read afresh.
    bool valid = false;
    std::string loadedPath;
    std::string stamp;
    struct stat fileState {};  // of the file the tree came from
    std::unique_ptr<Tree> tree = std::make_unique<Tree>();
    // Counts the trees the cache has held: a reader that kept what it found
    // in the tree of one generation may use it while the count stays.
    std::uint64_t generation = 1;
    // A watch over the store's file, for the path it was made for; the
    // watch's mark under which the file was last found as read (0: none).
    std::shared_ptr<ChangeWatch> watch;
    std::string watchedPath;
    std::uint64_t confirmedMark = 0;
};

Cache& TheCache() {
    static Cache* cache = new Cache;  // never destroyed: keys may be used during exit
    return *cache;
}

std::string PathLocked(const Cache& c) {
    if (!c.fileOverride.empty()) return c.fileOverride;
    const char* env = std::getenv("ZELSV_REGISTRY");
    if (env && *env) return env;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/zelsv/registry";
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    } else {
        home = "/tmp";
    }
    return home + "/.local/share/zelsv/registry";
}

// Reads until `out` holds a complete first line or the file ends (whole:
// read to the end). Returns 0 or errno.
int ReadInto(int fd, std::string& out, bool whole) {
    char buf[8192];
    for (;;) {
        if (!whole && out.find('\n') != std::string::npos) return 0;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

bool SameFileState(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Brings the cached tree up to the file's current state. `forChange`: the
// tree is about to be changed and written back, so the file's state alone
// is not trusted: a replacement written within one tick of the file clock
// may get the freed inode number and the same size and time, and changing
// the old tree would drop what it holds. Its stamp tells it apart.
DWORD LoadLocked(Cache& c, const std::string& path, bool forChange = false) {
    // The file as it was when read (same identity, size and time of
    // change): nothing to read.
    struct stat now {};
    if (!forChange && c.valid && c.loadedPath == path && !c.stamp.empty() &&
        ::stat(path.c_str(), &now) == 0 && SameFileState(now, c.fileState))
        return ERROR_SUCCESS;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err != ENOENT) {
            c.valid = false;
            return Win32ErrorFromErrno(err);
        }
        if (!(c.valid && c.loadedPath == path && c.stamp.empty())) {
            c.tree = std::make_unique<Tree>();
            ++c.generation;
            c.loadedPath = path;
            c.stamp.clear();
            c.valid = true;
        }
        return ERROR_SUCCESS;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        c.valid = false;
        return Win32ErrorFromErrno(e);
    }
    std::string text;
    int err = ReadInto(fd, text, false);
    // Our own writes replace the file with a new one carrying a new stamp;
    // the file's identity, size and time also catch edits made in place.
    if (err == 0 && c.valid && c.loadedPath == path && !c.stamp.empty() &&
        SameFileState(st, c.fileState)) {
        std::string_view stamp = HeaderStamp(std::string_view(text).substr(0, text.find('\n')), nullptr);
        if (stamp == c.stamp) {
            ::close(fd);
            return ERROR_SUCCESS;
        }
    }
    if (err == 0) err = ReadInto(fd, text, true);
    ::close(fd);
    c.valid = false;
    if (err != 0) return Win32ErrorFromErrno(err);
    auto tree = std::make_unique<Tree>();
    std::string stamp;
    if (!Parse(text, *tree, stamp)) return ERROR_REGISTRY_CORRUPT;
    c.tree = std::move(tree);
    ++c.generation;
    c.loadedPath = path;
    c.stamp = std::move(stamp);
    c.fileState = st;
    c.valid = true;
    return ERROR_SUCCESS;
}

std::string NewStamp() {
    std::uint64_t v = 0;
    if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
        static std::uint64_t counter = 0;
        v = static_cast<std::uint64_t>(
                std::chrono::steady_clock::now().time_since_epoch().count()) ^
            (static_cast<std::uint64_t>(getpid()) << 40) ^ (++counter * 0x9E3779B97F4A7C15ull);
    }
    std::string s(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = kHexDigits[v & 15];
    return s;
}

std::string FolderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// mkdir -p of the file's folder. Returns 0 or errno.
int MakeFolders(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return 0;
    std::string folder = path.substr(0, slash);
    for (std::size_t pos = 1; pos <= folder.size(); ++pos) {
        if (pos != folder.size() && folder[pos] != '/') continue;
        std::string part = folder.substr(0, pos);
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    }
    return 0;
}

int WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Replaces the file with the cached tree: a temporary file beside it is
// written and synced, then renamed over it. Only the holder of the file lock
// writes the temporary file, so one left by a crashed writer is simply
// overwritten. Returns 0 or errno.
int SaveLocked(Cache& c, const std::string& path) {
    std::string stamp = NewStamp();
    std::string text = Serialize(*c.tree, stamp);
    std::string tmp = path + ".tmp";
    // The store names the libraries that processes load: never writable by
    // others, whatever the umask. A new store is 0644; a store rewritten
    // keeps its owner's choice, less any write bit of group and others.
    mode_t mode = kStoreMode;
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 0755;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return errno;
    int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
    if (err == EPERM || err == ENOTSUP) err = 0;  // not ours to change, or no modes: as made
    if (err == 0) err = WriteAll(fd, text);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    struct stat st {};
    if (err == 0 && ::fstat(fd, &st) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return err;
    }
    // Make the rename itself durable; a failure here loses nothing already
    // visible, so it is not reported.
    int dirFd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    c.loadedPath = path;
    c.stamp = std::move(stamp);
    c.fileState = st;
    c.valid = true;
    ++c.generation;
    return 0;
}

}  // namespace

DWORD Read(const std::function<DWORD(Tree&)>& fn) {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> lock(c.mu);
    DWORD err = LoadLocked(c, PathLocked(c));
    return err != ERROR_SUCCESS ? err : fn(*c.tree);
}

std::uint64_t Generation() {
    Cache& c = TheCache();
    std::string path;
    std::shared_ptr<ChangeWatch> watch;
    {
        std::lock_guard<std::mutex> lock(c.mu);
        path = PathLocked(c);
        if (!c.watch || c.watchedPath != path) {
            c.watch = std::make_shared<ChangeWatch>();
            c.watch->AddEntry(path);
            c.watchedPath = path;
            c.confirmedMark = 0;
        }
        watch = c.watch;
    }
    // While the watch tells that nothing changed since the file was last
    // found as read, no look at the file is needed: every activation asks,
    // from every page worker at once.
    const std::uint64_t mark = watch->Mark();
    if (mark != 0) {
        std::lock_guard<std::mutex> lock(c.mu);
        if (c.valid && c.loadedPath == path && !c.stamp.empty() && c.confirmedMark == mark) return c.generation;
    }
    // Otherwise the common case, the file as it was read, is told without
    // holding the lock through the stat.
    struct stat now {};
    const bool statted = ::stat(path.c_str(), &now) == 0;
    std::lock_guard<std::mutex> lock(c.mu);
    const bool watched = c.watch == watch;
    // A store that is a link: the watch does not see where it leads.
    const bool trusted = watched && mark != 0 && IsNoLink(path);
    if (statted && c.valid && c.loadedPath == path && !c.stamp.empty() && SameFileState(now, c.fileState)) {
        if (watched) c.confirmedMark = trusted ? mark : 0;
        return c.generation;
    }
    if (LoadLocked(c, PathLocked(c)) != ERROR_SUCCESS) return 0;
    if (watched && c.loadedPath == path) c.confirmedMark = trusted ? mark : 0;
    return c.generation;
}

DWORD Modify(const std::function<DWORD(Tree&, bool&)>& fn) {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> lock(c.mu);
    const std::string path = PathLocked(c);
    if (int e = MakeFolders(path)) return Win32ErrorFromErrno(e, true);
    const std::string lockPath = path + ".lock";
    int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kStoreMode);
    if (lockFd >= 0) ::fchmod(lockFd, kStoreMode);  // made here: the store's mode, whatever the umask
    else if (errno == EEXIST) lockFd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    // flock needs no write access: an existing lock file in a folder we may
    // not write still serves (the change itself then fails on the rename).
    if (lockFd < 0 && (errno == EACCES || errno == EROFS))
        lockFd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (lockFd < 0) return Win32ErrorFromErrno(errno);
    while (::flock(lockFd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            int e = errno;
            ::close(lockFd);
            return Win32ErrorFromErrno(e);
        }
    }
    // Read-modify-write under the lock: whatever another process wrote
    // before we got the lock is in the tree we change.
    DWORD err = LoadLocked(c, path, true);
    if (err == ERROR_SUCCESS) {
        bool changed = false;
        err = fn(*c.tree, changed);
        if (changed) {
            if (err == ERROR_SUCCESS) {
                if (int e = SaveLocked(c, path)) err = Win32ErrorFromErrno(e);
            }
            // A change that did not reach the file must not linger here.
            if (err != ERROR_SUCCESS) c.valid = false;
        }
    }
    ::close(lockFd);  // releases the lock
    return err;
}

void SetFile(const std::string& path) {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> lock(c.mu);
    c.fileOverride = path;
    c.valid = false;
}

std::string FilePath() {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> lock(c.mu);
    return PathLocked(c);
}

}  // namespace regstore
