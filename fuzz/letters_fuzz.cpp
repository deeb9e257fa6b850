// The letter codec on any text: the counting and the writing decoder agree
// and write no more than they count; the codec's decoder (decipher, then
// decompress) takes any letters without fault; what the codec encodes, with
// or without compression and key, decodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/cstring.h"
#include "util/crypt/letters.h"

namespace {

std::u16string Widen(const std::string& text) {
    std::u16string wide;
    for (char c : text) wide.push_back(static_cast<unsigned char>(c));
    return wide;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t flags = in.Byte();
    const std::string key = in.Bytes(32);
    const int width = static_cast<int8_t>(in.Byte());
    std::string text = in.Bytes(8192);
    const std::string bytes = in.Rest();
    text = text.substr(0, text.find('\0'));  // the decoders take terminated text
    const std::string keyText = key.substr(0, key.find('\0'));

    const int counted = DecodeLettersA(text.c_str(), nullptr);
    std::vector<BYTE> out(static_cast<size_t>(counted));
    FUZZ_CHECK(DecodeLettersA(text.c_str(), out.data()) == counted, "writing decoder differs from count %d", counted);
    const std::u16string wide = Widen(text);
    FUZZ_CHECK(DecodeLettersW(wide.c_str(), nullptr) == counted, "wide decoder differs");

    HxLetterCodec codec;
    codec.compress = (flags & 1) != 0;
    if (flags & 2) codec.SetKey(keyText.c_str());
    int length = 0;
    BYTE* decoded = (flags & 4) ? codec.DecodeW(wide.c_str(), &length) : codec.Decode(text.c_str(), &length);
    FUZZ_CHECK(length >= 0 && (decoded || length == 0), "decoded %d bytes into %p", length, static_cast<void*>(decoded));
    std::free(decoded);

    if (!keyText.empty()) {
        const CString plain = DecipherFromLetters(wide.c_str(), keyText.c_str());
        (void)plain;
    }

    // Round trip.
    LPSTR letters = codec.Encode(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<int>(bytes.size()), width);
    FUZZ_CHECK(letters != nullptr, "encoding %zu bytes failed", bytes.size());
    int backLength = 0;
    BYTE* back = codec.Decode(letters, &backLength);
    FUZZ_CHECK(std::string(reinterpret_cast<const char*>(back), back ? static_cast<size_t>(backLength) : 0) == bytes,
               "round trip of %zu bytes (compress %d, key %d, width %d) gave %d bytes", bytes.size(),
               codec.compress, codec.encrypt, width, backLength);
    std::free(back);
    std::free(letters);
    return 0;
}
