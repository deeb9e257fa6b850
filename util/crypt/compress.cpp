// Compression streams over zlib: two pumps between a read and a write
// callback, and the file and memory operations built on them.
#include "util/crypt/compress.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "platform/afxfile.h"
#include "util/sys/progress.h"

namespace {

constexpr UINT kChunk = 4096;

// Ends the zlib stream when the pump is left by an exception of a write
// callback, so that its state is not leaked.
class StreamGuard {
public:
    StreamGuard(z_stream& stream, int (*end)(z_streamp)) : m_stream(stream), m_end(end) {}
    StreamGuard(const StreamGuard&) = delete;
    StreamGuard& operator=(const StreamGuard&) = delete;
    ~StreamGuard() {
        if (m_end) m_end(&m_stream);
    }
    // Ends the stream now and returns the code of the end call.
    int End() {
        int rc = m_end(&m_stream);
        m_end = nullptr;
        return rc;
    }

private:
    z_stream& m_stream;
    int (*m_end)(z_streamp);
};

void WriteOut(HxWriteCallback write, const BYTE* buffer, UINT count, HxCompressContext* context) {
    if (count == 0) return;
    UINT size = count;
    write(buffer, &size, context);
}

HxCompressContext EmptyContext(HxProgress* progress) {
    HxCompressContext context;
    std::memset(&context, 0, sizeof context);
    context.progress = progress;
    return context;
}

// The operations' result: the low 32 bits of the bytes produced on success.
int Finish(int rc, const HxCompressContext& context, int* code) {
    if (code) *code = rc;
    if (rc != Z_OK) return 0;
    return static_cast<int>(static_cast<DWORD>(context.produced));
}

bool IsEmptyFile(CFile* file) {
    return file->GetLength() == 0;
}

}  // namespace

namespace {

// Feeds `step` blocks of the source and hands its output on in blocks of the
// same size, until the stream ends; any result other than Z_OK ends the pump
// with that result. With finishOnShortRead, a read that comes back short marks
// the source as run out: it is not asked again and `step` learns it.
template <class Step>
int RunPump(z_stream& stream, StreamGuard& guard, HxReadCallback read, HxWriteCallback write,
            HxCompressContext* context, bool finishOnShortRead, Step step) {
    BYTE input[kChunk];
    BYTE output[kChunk];
    stream.avail_in = 0;
    stream.next_out = output;
    stream.avail_out = kChunk;
    bool exhausted = false;

    for (;;) {
        if (stream.avail_in == 0 && !exhausted) {
            UINT wanted = kChunk;
            UINT got = read(input, &wanted, context);
            if (context->cancelled) {
                // What was compressed so far is no stream of the source.
                guard.End();
                return Z_BUF_ERROR;
            }
            if (got > kChunk) got = kChunk;
            stream.next_in = input;
            stream.avail_in = got;
            if (finishOnShortRead && got < kChunk) exhausted = true;
        }
        int rc = step(exhausted);
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK) {
            guard.End();
            return rc;
        }
        if (stream.avail_out == 0) {
            WriteOut(write, output, kChunk, context);
            stream.next_out = output;
            stream.avail_out = kChunk;
        }
    }
    WriteOut(write, output, kChunk - stream.avail_out, context);
    return guard.End();
}

}  // namespace

int DeflatePump(HxReadCallback read, HxWriteCallback write, int level, HxCompressContext* context) {
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    int rc = deflateInit_(&stream, level, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
    if (rc != Z_OK) return rc;
    StreamGuard guard(stream, deflateEnd);
    // The flush mode follows only whether a read came back short: the stream
    // is finished once the source has run out, never earlier.
    return RunPump(stream, guard, read, write, context, true,
                   [&](bool exhausted) { return deflate(&stream, exhausted ? Z_FINISH : Z_NO_FLUSH); });
}

int InflatePump(HxReadCallback read, HxWriteCallback write, HxCompressContext* context) {
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    int rc = inflateInit_(&stream, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
    if (rc != Z_OK) return rc;
    StreamGuard guard(stream, inflateEnd);
    // A source that ends before the stream leaves inflate without input or
    // progress: Z_BUF_ERROR.
    return RunPump(stream, guard, read, write, context, false,
                   [&](bool) { return inflate(&stream, Z_NO_FLUSH); });
}

// ---- callbacks ----------------------------------------------------------------

// With a progress sink the read callbacks report how far the source has been
// read and stop (a count of 0, the context marked cancelled) when the sink
// asks to: the pump then fails.
UINT ReadFileCallback(BYTE* buffer, UINT* size, HxCompressContext* context) {
    if (!context->srcFile || *size == 0) return 0;
    UINT count = context->srcFile->Read(buffer, *size);
    if (HxProgress* progress = context->progress) {
        progress->SetProgress(context->srcFile->GetPosition(), context->srcFile->GetLength());
        if (progress->IsCancelled()) {
            context->cancelled = TRUE;
            return 0;
        }
    }
    return count;
}

UINT ReadMemCallback(BYTE* buffer, UINT* size, HxCompressContext* context) {
    ULONGLONG left = context->srcSize > context->srcPos ? context->srcSize - context->srcPos : 0;
    UINT count = static_cast<UINT>(std::min<ULONGLONG>(*size, left));
    if (count > 0) {
        std::memcpy(buffer, context->srcMem + context->srcPos, count);
        context->srcPos += count;
    }
    if (HxProgress* progress = context->progress) {
        progress->SetProgress(context->srcPos, context->srcSize);
        if (progress->IsCancelled()) {
            context->cancelled = TRUE;
            return 0;
        }
    }
    return count;
}

void WriteFileCallback(const BYTE* buffer, UINT* size, HxCompressContext* context) {
    context->dstFile->Write(buffer, *size);
    context->produced += *size;
}

void WriteMemCallback(const BYTE* buffer, UINT* size, HxCompressContext* context) {
    // Only the room left below the capacity is filled; a capacity of 0 has none.
    const ULONGLONG room = context->dstCapacity > context->produced ? context->dstCapacity - context->produced : 0;
    const ULONGLONG take = std::min<ULONGLONG>(*size, room);
    if (take > 0 && context->dstMem) std::memcpy(context->dstMem + context->produced, buffer, static_cast<size_t>(take));
    // The full size is counted: a count above the capacity tells the caller
    // that the output was cut.
    context->produced += *size;
}

// ---- operations --------------------------------------------------------------------

int CompressFileToFile(CFile* destination, CFile* source, HxProgress* progress, int* code) {
    HxCompressContext context = EmptyContext(progress);
    context.srcFile = source;
    context.dstFile = destination;
    int rc = DeflatePump(ReadFileCallback, WriteFileCallback, HX_DEFAULT_COMPRESSION, &context);
    return Finish(rc, context, code);
}

int UncompressFile(CFile* destination, CFile* source, HxProgress* progress, int* code) {
    if (IsEmptyFile(source)) return 0;
    HxCompressContext context = EmptyContext(progress);
    context.srcFile = source;
    context.dstFile = destination;
    int rc = InflatePump(ReadFileCallback, WriteFileCallback, &context);
    return Finish(rc, context, code);
}

int CompressMemToFile(const BYTE* source, UINT length, CFile* destination, HxProgress* progress,
                      int* code) {
    HxCompressContext context = EmptyContext(progress);
    context.srcMem = source;
    context.srcSize = source ? length : 0;
    context.dstFile = destination;
    int rc = DeflatePump(ReadMemCallback, WriteFileCallback, HX_DEFAULT_COMPRESSION, &context);
    return Finish(rc, context, code);
}

int CompressMemToMem(const BYTE* source, UINT length, BYTE* destination, ULONGLONG capacity,
                     HxProgress* progress, int* code) {
    HxCompressContext context = EmptyContext(progress);
    context.srcMem = source;
    context.srcSize = source ? length : 0;
    context.dstMem = destination;
    context.dstCapacity = capacity;
    int rc = DeflatePump(ReadMemCallback, WriteMemCallback, HX_DEFAULT_COMPRESSION, &context);
    return Finish(rc, context, code);
}

int UncompressMemToMem(const BYTE* source, UINT length, BYTE* destination, ULONGLONG capacity,
                       HxProgress* progress, int* code) {
    HxCompressContext context = EmptyContext(progress);
    context.srcMem = source;
    context.srcSize = source ? length : 0;
    context.dstMem = destination;
    context.dstCapacity = capacity;
    int rc = InflatePump(ReadMemCallback, WriteMemCallback, &context);
    return Finish(rc, context, code);
}

int UncompressFileToMem(CFile* source, BYTE* destination, ULONGLONG capacity,
                        HxProgress* progress, int* code) {
    HxCompressContext context = EmptyContext(progress);
    context.srcFile = source;
    context.dstMem = destination;
    context.dstCapacity = capacity;
    int rc = InflatePump(ReadFileCallback, WriteMemCallback, &context);
    return Finish(rc, context, code);
}

int CompressToCache(CFile* source, CFile* destination, int* code) {
    return CompressFileToFile(destination, source, nullptr, code) > 0 ? 1 : 0;
}

// ---- flat entries ----------------------------------------------------------------------

int CompressFileChecked(CFile* destination, CFile* source, HxProgress* progress) {
    if (!destination || !source) return 0;
    return CompressFileToFile(destination, source, progress, nullptr);
}

int UncompressFileChecked(CFile* destination, CFile* source, HxProgress* progress) {
    if (!destination || !source) return 0;
    return UncompressFile(destination, source, progress, nullptr);
}

int CompressMemChecked(BYTE* destination, const BYTE* source, UINT length, HxProgress* progress) {
    return CompressMemToMem(source, length, destination, static_cast<ULONGLONG>(length) + 256,
                            progress, nullptr);
}

int UncompressMemChecked(BYTE* destination, const BYTE* source, UINT length, ULONGLONG capacity,
                         HxProgress* progress) {
    return UncompressMemToMem(source, length, destination, capacity, progress, nullptr);
}

int CompressMemToFileChecked(const BYTE* source, UINT length, CFile* destination,
                             HxProgress* progress, int* code) {
    return CompressMemToFile(source, length, destination, progress, code);
}

int UncompressFileToMemChecked(CFile* source, BYTE* destination, ULONGLONG capacity,
                               HxProgress* progress, int* code) {
    return UncompressFileToMem(source, destination, capacity, progress, code);
}

// ---- the outside decompression library ------------------------------------------------

// "Nai4lib.dll" is a Windows module; no build of it exists for this system,
// so its entries behave as they do where the library is not installed.
int UncompressMemPk(void*, void*, void*, void*, void*, int*) {
    return 0;
}

int ExplodeFileToMem(CFile*, void*, BYTE*, ULONGLONG, HxProgress*, int*) {
    return 0;
}
