// The fax codec's decoder on any data: it decodes into exactly the rows it
// is given (nothing written past them, padding bits left black), reads a
// fax DIB file of any content without fault, and what the encoder writes
// for an image decodes back to the same pixels.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/afxfile.h"
#include "util/crypt/faxcodec.h"

namespace {

constexpr BYTE kCanary = 0xA5;

int Pixel(const BYTE* row, int x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }

// Decodes `coded` as `height` rows of `width` pixels into rows followed by a
// canary block, and checks what the decoder promises about the rows.
std::vector<BYTE> DecodeRows(std::string coded, int width, int height, int* code) {
    const size_t rowBytes = FaxRowBytes(width, 1);
    const size_t bytes = rowBytes * static_cast<size_t>(height);
    std::vector<BYTE> rows(bytes + 64, kCanary);
    CMemFile file(reinterpret_cast<BYTE*>(coded.data()), static_cast<UINT>(coded.size()));
    const ULONGLONG n = FaxDecodeFileToBits(&file, rows.data(), width, height, nullptr, code);
    FUZZ_CHECK(n == 0 || n == bytes, "decoder reports %llu bytes for %zu", n, bytes);
    for (size_t i = bytes; i < rows.size(); ++i)
        FUZZ_CHECK(rows[i] == kCanary, "byte %zu past %d x %d rows written", i - bytes, width, height);
    for (int y = 0; y < height; ++y) {
        const BYTE* row = rows.data() + rowBytes * static_cast<size_t>(y);
        for (int x = width; x < static_cast<int>(rowBytes * 8); ++x)
            FUZZ_CHECK(Pixel(row, x) == 0, "padding bit %d of row %d set", x, y);
    }
    FUZZ_CHECK(file.GetPosition() <= coded.size(), "file left past its end");
    rows.resize(bytes);
    return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const int width = 1 + static_cast<int>((in.Byte() | in.Byte() << 8) % 1024);
    const int height = 1 + in.Byte() % 48;
    const uint8_t mode = in.Byte();
    const std::string rest = in.Rest();

    if (mode & 1) {
        // A fax DIB file. A header may claim an image of up to 2 GiB, which
        // the reader then allocates; the claim is kept small here so that
        // the run looks at the decoding.
        std::string dib = rest;
        if (dib.size() >= sizeof(BITMAPINFOHEADER)) {
            BITMAPINFOHEADER header;
            std::memcpy(&header, dib.data(), sizeof header);
            if (header.biWidth > 4096) header.biWidth = 1 + header.biWidth % 4096;
            if (header.biHeight > 256) header.biHeight = 1 + header.biHeight % 256;
            std::memcpy(dib.data(), &header, sizeof header);
        }
        CMemFile file(reinterpret_cast<BYTE*>(dib.data()), static_cast<UINT>(dib.size()));
        BITMAPINFOHEADER* bitmap = nullptr;
        int code = 0;
        BITMAPINFOHEADER* read = FaxReadDibFile(&file, &bitmap, nullptr, &code);
        FUZZ_CHECK(read == bitmap && (read != nullptr) == (code == 1), "result %p, code %d", static_cast<void*>(read),
                   code);
        std::free(read);
        return 0;
    }

    if (mode & 2) {
        // Coded data of any content.
        int code = 0;
        DecodeRows(rest, width, height, &code);
        return 0;
    }

    // An image of the input's bits: coded, then decoded to the same pixels.
    const size_t rowBytes = FaxRowBytes(width, 1);
    std::vector<BYTE> image(rowBytes * static_cast<size_t>(height), 0);
    for (size_t i = 0; i < image.size() && i < rest.size(); ++i) image[i] = static_cast<BYTE>(rest[i]);
    CMemFile coded(1024);
    int code = 0;
    const ULONGLONG written = FaxEncodeBitsToFile(image.data(), width, height, &coded, nullptr, &code);
    FUZZ_CHECK(written > 0 && code == 1, "encoding %d x %d failed (%d)", width, height, code);
    const ULONGLONG length = coded.GetLength();
    BYTE* block = coded.Detach();
    std::string bytes(reinterpret_cast<const char*>(block), static_cast<size_t>(length));
    std::free(block);
    const std::vector<BYTE> back = DecodeRows(bytes, width, height, &code);
    FUZZ_CHECK(code == 1, "decoding the encoder's %d x %d image failed (%d)", width, height, code);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            FUZZ_CHECK(Pixel(back.data() + rowBytes * y, x) == Pixel(image.data() + rowBytes * y, x),
                       "pixel %d,%d of %d x %d differs after the round trip", x, y, width, height);
    return 0;
}
