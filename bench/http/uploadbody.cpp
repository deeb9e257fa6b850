// Writes the head of an upload body to stdout: the 304-byte information
// header and the enciphered information block for a file of DATALEN bytes,
// as a client builds them. The benchmark appends the file's bytes.
//
//   zelsv-bench-uploadbody NAME USER PASSWORD DATALEN > head
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/utf16.h"
#include "server/upload.h"
#include "util/crypt/streamcipher.h"

namespace {

void AppendString(std::string& block, const std::u16string& text) {
    for (char16_t c : text) {
        block += static_cast<char>(c & 0xFF);
        block += static_cast<char>(c >> 8);
    }
    block.append(2, '\0');
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: zelsv-bench-uploadbody NAME USER PASSWORD DATALEN\n", stderr);
        return 2;
    }
    FILEINFO_HD header{};
    std::string block;
    const std::u16string strings[4] = {Utf8ToUtf16(argv[1]), u"", Utf8ToUtf16(argv[2]), Utf8ToUtf16(argv[3])};
    for (int i = 0; i < 4; ++i) {
        if (i == kInfoRefPath) continue;
        header.lpInfo[i].nExist = 1;
        header.lpInfo[i].nOffset = static_cast<INT>(block.size());
        AppendString(block, strings[i]);
    }
    std::uint32_t sum = 0;
    for (char c : block) sum += static_cast<unsigned char>(c);
    static const char kHeaderKey[] = "Dwoq8r1547";
    EncipherBytes(block.data(), static_cast<DWORD>(block.size()), kHeaderKey, 10);
    header.nSize = kFileInfoHeaderSize;
    header.nMagic = kFileInfoMagic;
    header.nVer = kFileInfoVersion;
    header.nInfoLen = static_cast<INT>(block.size());
    header.nDataLen = static_cast<INT>(std::strtoll(argv[4], nullptr, 10));
    header.nSum = static_cast<INT>(sum);
    std::fwrite(&header, sizeof header, 1, stdout);
    std::fwrite(block.data(), 1, block.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
