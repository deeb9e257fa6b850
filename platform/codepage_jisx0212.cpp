#include "platform/codepage_jisx0212.h"

#include <iconv.h>

#include <bit>
#include <cstddef>

namespace {

constexpr int kRows = 94;

// The whole table, read from iconv once for the process; every cell of
// JIS X 0212 lies in the Basic Multilingual Plane.
struct Table {
    WCHAR cell[kRows][kRows] = {};

    Table() {
        const char* utf16 = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
        iconv_t cd = iconv_open(utf16, "EUC-JP");
        if (cd == reinterpret_cast<iconv_t>(-1)) return;  // no table: every code unknown
        for (int r = 0; r < kRows; ++r) {
            for (int c = 0; c < kRows; ++c) {
                char euc[3] = {static_cast<char>(0x8F), static_cast<char>(0xA1 + r), static_cast<char>(0xA1 + c)};
                char16_t out[2] = {};
                char* in = euc;
                char* to = reinterpret_cast<char*>(out);
                std::size_t inLeft = sizeof euc, outLeft = sizeof out;
                iconv(cd, nullptr, nullptr, nullptr, nullptr);
                if (iconv(cd, &in, &inLeft, &to, &outLeft) != static_cast<std::size_t>(-1) && outLeft == 2)
                    cell[r][c] = out[0];
            }
        }
        iconv_close(cd);
    }
};

}  // namespace

WCHAR JisX0212ToUnicode(int j1, int j2) {
    if (j1 < 0x21 || j1 > 0x7E || j2 < 0x21 || j2 > 0x7E) return 0;
    static const Table table;
    return table.cell[j1 - 0x21][j2 - 0x21];
}
