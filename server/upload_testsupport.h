// For the tests of uploads (and their second processes): what a client sends
// to the page component's UploadFile and puts on the server for the handle
// component's ProcUpload, one upload of either component as a single call,
// and the names a folder holds.
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <zlib.h>

#include "platform/com/comptr.h"
#include "platform/cstring.h"
#include "platform/web/memorypage.h"
#include "server/app.h"
#include "server/upload.h"
#include "server/zelsv20auto.h"
#include "server/zelsv2auto.h"
#include "util/crypt/cryptex.h"
#include "util/crypt/streamcipher.h"

namespace uploadtest {

// What a client puts into a page upload.
struct Upload {
    std::u16string fileName;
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

}  // namespace uploadtest
