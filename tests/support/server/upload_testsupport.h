// For the tests of uploads (and their second processes): what a client sends
// to the page component's UploadFile and puts on the server for the handle
// component's ProcUpload, one upload of either component as a single call,
// and the names a folder holds.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <zlib.h>

#include "platform/com/comptr.h"
#include "platform/cstring.h"
#include "platform/web/memorypage.h"
#include "server/app.h"
#include "server/transfer.h"
#include "server/upload.h"
#include "server/zelsv20auto.h"
#include "server/zelsv2auto.h"
#include "tests/support/server/handle_testsupport.h"
#include "tests/support/tempdir.h"
#include "util/crypt/cryptex.h"
#include "util/crypt/streamcipher.h"

namespace uploadtest {

// What a client puts into a page upload.
struct Upload {
    std::u16string fileName;
    std::u16string refPath = u"";  // empty: none
    std::u16string user = u"user";
    std::u16string password = u"secret";
    std::string data = "file data";
    UINT attr = 0;
    bool withName = true;
    bool withUser = true;
};

inline void AppendString(std::vector<BYTE>& block, const std::u16string& text) {
    for (char16_t unit : text) {
        block.push_back(static_cast<BYTE>(unit));
        block.push_back(static_cast<BYTE>(unit >> 8));
    }
    block.insert(block.end(), {0, 0});
}

// The body a client sends: header, enciphered block, data. `tweak` may
// change the header after it was made.
inline std::vector<BYTE> MakeBody(const Upload& u, const std::function<void(FILEINFO_HD&)>& tweak = nullptr) {
    std::vector<BYTE> block;
    FILEINFO_HD header{};
    auto add = [&](int entry, const std::u16string& text, bool present) {
        header.lpInfo[entry].nExist = present ? 1 : 0;
        header.lpInfo[entry].nOffset = static_cast<INT>(block.size());
        AppendString(block, text);
    };
    add(kInfoFileName, u.fileName, u.withName);
    if (!u.refPath.empty()) add(kInfoRefPath, u.refPath, true);
    add(kInfoUserName, u.user, u.withUser);
    add(kInfoPassword, u.password, true);
    header.nSize = 304;
    header.nMagic = 0x024B19BF;
    header.nVer = 1;
    header.nInfoLen = static_cast<INT>(block.size());
    header.nDataLen = static_cast<INT>(u.data.size());
    header.nAttr = u.attr;
    UINT sum = 0;
    for (BYTE b : block) sum += b;
    header.nSum = static_cast<INT>(sum);
    EncipherBytes(block.data(), static_cast<DWORD>(block.size()), UploadHeaderKey.data(),
                  static_cast<int>(UploadHeaderKey.size()));
    if (tweak) tweak(header);

    std::vector<BYTE> body(sizeof header + block.size());
    std::memcpy(body.data(), &header, sizeof header);
    std::copy(block.begin(), block.end(), body.begin() + sizeof header);
    body.insert(body.end(), u.data.begin(), u.data.end());
    return body;
}

// What a client puts on the server for ProcUpload: the content as a zlib
// stream, enciphered as one RC4 stream with the session key (`key`, its
// bytes). Empty when the content cannot be packed.
inline std::string UploadOf(const std::string& content, const std::vector<BYTE>& key) {
    uLongf size = compressBound(content.size());
    std::string packed(size, '\0');
    if (compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(content.data()),
                 content.size()) != Z_OK)
        return {};
    packed.resize(size);
    HxCryptEx cipher;
    if (!cipher.Init(key.data(), static_cast<DWORD>(key.size()))) return {};
    std::string out(packed.size(), '\0');
    if (cipher.Encrypt(packed.data(), static_cast<DWORD>(packed.size()), out.data(),
                       static_cast<DWORD>(out.size())) != packed.size())
        return {};
    return out;
}

// One page upload of `body` into `folder` by `page` (user "user", password
// "secret"), on a page of its own: the result and the status line.
struct PageUpload {
    LONG result = 0;
    std::u16string status;
};
inline PageUpload UploadThroughPage(CZelSv20Auto& page, const std::vector<BYTE>& body, const std::u16string& folder) {
    MemoryPage memory(body, u"SESSION-1");
    PageUpload out;
    if (FAILED(page.OnStartPage(memory.Context()))) return out;
    out.result = page.UploadFile(folder.c_str(), u"user", u"secret", 0);
    page.OnEndPage();
    memory.EndPage();
    out.status = memory.Client().status;
    return out;
}

// The names in a folder that begin with `prefix`, sorted.
inline std::vector<std::string> FolderNames(const std::string& folder, const std::string& prefix = "") {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        std::string name = e.path().filename().string();
        if (name.starts_with(prefix)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A content of `bytes` bytes that names itself in its first line ("<tag>\n")
// and goes on with bytes that depend on the tag: no two tags give contents
// that share a long run, so a file mixed of two uploads is seen.
inline std::string ContentOf(const std::string& tag, std::size_t bytes) {
    std::string s = tag + "\n";
    std::uint32_t x = 2166136261u;
    for (char c : tag) x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
    while (s.size() < bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s += static_cast<char>(x);
    }
    s.resize(std::max(bytes, tag.size() + 1));
    return s;
}

// The content of racing upload `tag`: ContentOf with a size of 20 to 60 KB
// that depends on the tag.
inline std::string RaceContent(const std::string& tag) {
    std::uint32_t x = 2166136261u;
    for (char c : tag) x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
    return ContentOf(tag, 20000 + x % 40000);
}

// One upload of `content` to `folder`/`name` (Linux paths) through a new
// object of the page component (`handle` false) or of the handle component,
// keeping the old file as a version. A handle upload puts its source into
// `scratch`, named after `tag`. The result, and the status line (page) or
// the Status code in decimal (handle).
inline PageUpload UploadOnce(bool handle, const std::string& folder, const std::string& name,
                             const std::string& content, const std::string& scratch, const std::string& tag) {
    const std::u16string target = CString::FromUtf8(folder + "/" + name).Str();
    if (!handle) {
        Upload u{target};
        u.data = content;
        ComPtr<CZelSv20Auto> page = MakeCom<CZelSv20Auto>();
        return UploadThroughPage(*page.Get(), MakeBody(u), CString::FromUtf8(folder).Str());
    }
    const std::string source = scratch + "/" + tag + ".bin";
    testsupport::WriteAll(source, UploadOf(content, handletest::SessionKey(u"UPLOADER")));
    ComPtr<CZelSv2Auto> obj = handletest::NewHandleObject(u"UPLOADER");
    PageUpload out;
    out.result = obj->ProcUpload(CString::FromUtf8(source).Str().c_str(), target.c_str(), 0);
    out.status = CString::FromUtf8(std::to_string(obj->GetStatusValue())).Str();
    std::remove(source.c_str());
    return out;
}

// While it lives, uploads wait for their folder's lock `folderSeconds` and
// for the readers of their target `readerSeconds`, and at most `waiting`
// of them wait at once.
class ScopedUploadWaits {
public:
    ScopedUploadWaits(LONG folderSeconds, LONG readerSeconds, LONG waiting = 0)
        : folder_(FolderLockWaitSeconds), readers_(ReaderWaitSeconds), waiting_(WaitingUploads) {
        FolderLockWaitSeconds = folderSeconds;
        ReaderWaitSeconds = readerSeconds;
        WaitingUploads = waiting;
    }
    ~ScopedUploadWaits() {
        FolderLockWaitSeconds = folder_;
        ReaderWaitSeconds = readers_;
        WaitingUploads = waiting_;
    }
    ScopedUploadWaits(const ScopedUploadWaits&) = delete;
    ScopedUploadWaits& operator=(const ScopedUploadWaits&) = delete;

private:
    LONG folder_, readers_, waiting_;
};

// While it lives, no file of the process can grow past `bytes` (writes
// beyond fail as on a full disk).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
    bool ok_ = false;
};

// Runs `ask` once, on a thread of its own, when the replacement that
// `upload` makes comes to `step`. An ask that has to wait for the turn of
// the process's lock requests (which the uploader holds at that step) is
// answered after the upload; any other is answered before the upload goes
// on. Gives how many times the step came.
inline int AskAtStep(ReplaceStep step, const std::function<void()>& ask, const std::function<void()>& upload) {
    // Whether some thread holds the turn (a lock asked for now would wait).
    auto turnTaken = [] {
        bool taken = false;
        std::thread probe([&] {
            std::unique_lock<std::mutex> turn(LockRequestTurn(), std::try_to_lock);
            taken = !turn.owns_lock();
        });
        probe.join();
        return taken;
    };
    static std::function<void(ReplaceStep)> atStep;
    std::thread asking;
    int came = 0;
    atStep = [&](ReplaceStep at) {
        if (at != step || came++ > 0) return;
        const bool waits = turnTaken();
        asking = std::thread(ask);
        if (!waits) asking.join();
    };
    SetReplaceStepObserver([](ReplaceStep at, LPCWSTR) { atStep(at); });
    upload();
    SetReplaceStepObserver(nullptr);
    atStep = nullptr;
    if (asking.joinable()) asking.join();
    return came;
}

}  // namespace uploadtest
