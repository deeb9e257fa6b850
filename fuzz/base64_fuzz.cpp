// Base64 decoding of any text: it never fails and never reads or writes out
// of bounds; the wide and the narrow decoder agree on ASCII text; what the
// encoder writes decodes back to the same bytes.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/afxcoll.h"
#include "util/crypt/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const std::string text = in.Bytes(4096);
    const std::string bytes = in.Rest();

    std::vector<BYTE> narrow;
    Base64DecodeNarrow(text.data(), static_cast<DWORD>(text.size()), narrow);
    FUZZ_CHECK(narrow.size() <= text.size() * 3 / 4 + 1, "%zu bytes from %zu characters", narrow.size(),
               text.size());

    // The same characters as a wide, terminated text (a NUL ends it).
    std::u16string wide;
    for (char c : text) {
        if (!c) break;
        wide.push_back(static_cast<unsigned char>(c));
    }
    CByteArray decoded;
    Base64Decode(wide.c_str(), decoded);
    if (wide.size() == text.size()) {
        FUZZ_CHECK(static_cast<size_t>(decoded.GetSize()) == narrow.size() &&
                       std::equal(narrow.begin(), narrow.end(), decoded.GetData()),
                   "wide and narrow decoders disagree");
    }

    CByteArray encoded;
    const INT_PTR n = Base64Encode(bytes.data(), static_cast<DWORD>(bytes.size()), encoded);
    FUZZ_CHECK(static_cast<size_t>(n) == 4 * ((bytes.size() + 2) / 3), "encoded length %zd", static_cast<ssize_t>(n));
    std::vector<BYTE> back;
    Base64DecodeNarrow(reinterpret_cast<const char*>(encoded.GetData()), static_cast<DWORD>(n), back);
    FUZZ_CHECK(std::string(back.begin(), back.end()) == bytes, "round trip of %zu bytes", bytes.size());
    return 0;
}
