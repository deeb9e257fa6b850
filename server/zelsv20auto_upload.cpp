// The page component's upload: the request body is a FILEINFO_HD header,
// its enciphered information block and the file's bytes (upload.h).
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/file.h"
#include "platform/tempfile.h"
#include "server/log.h"
#include "server/settings.h"
#include "server/status.h"
#include "server/transfer.h"
#include "server/upload.h"
#include "server/zelsv20auto.h"
#include "util/crypt/compress.h"
#include "util/file/fileopen.h"
#include "util/file/hxfile.h"
#include "util/file/pathparts.h"

namespace {

// The value of DebugLevel that writes the call line of UploadFile.
constexpr LONG kUploadTraceLevel = 5145;

// Bytes asked of BinaryRead at once: the body passes through blocks of this
// size on its way to the file, never gathered whole in memory. Small blocks
// are still in the processor's cache when the writer copies them into the
// file, and the few in flight need little fresh memory (each new page of
// it costs a fault); measured, 1 MiB blocks took a 256 MiB upload in about
// four fifths of the time of 4 MiB blocks.
constexpr LONG kBodyBlock = 1024 * 1024;

// One array that BinaryRead handed out, its bytes open for reading until the
// last user lets it go.
class BodyBlock {
public:
    BodyBlock() = default;
    BodyBlock(const BodyBlock&) = delete;
    BodyBlock& operator=(const BodyBlock&) = delete;
    ~BodyBlock() {
        if (data_) SafeArrayUnaccessData(array_.parray);
    }
    VARIANT* Out() { return &array_; }
    // Opens the bytes of a one-dimensional byte array; FALSE for anything
    // else and for an empty array.
    bool Open() {
        LONG lower = 0, upper = -1;
        void* data = nullptr;
        if (array_.vt != (VT_ARRAY | VT_UI1) || !array_.parray ||
            FAILED(SafeArrayGetLBound(array_.parray, 1, &lower)) ||
            FAILED(SafeArrayGetUBound(array_.parray, 1, &upper)) || upper < lower ||
            FAILED(SafeArrayAccessData(array_.parray, &data)))
            return false;
        data_ = static_cast<const BYTE*>(data);
        size_ = upper - lower + 1;
        return true;
    }
    const BYTE* Data() const { return data_; }
    LONG Size() const { return size_; }

private:
    ComVariant array_;
    const BYTE* data_ = nullptr;
    LONG size_ = 0;
};

// Bytes of the body where they lie in their block, which they keep alive.
struct BodyPiece {
    std::shared_ptr<const BodyBlock> block;
    const BYTE* data = nullptr;
    LONG count = 0;
};

// The request's body, taken block by block as BinaryRead hands it out; its
// bytes are used where they lie in the block handed out. A read that fails
// marks the body failed; one that brings nothing ends it early.
class BodyBlocks {
public:
    BodyBlocks(IRequest* request, LONG total) : request_(request), total_(total) {}
    BodyBlocks(const BodyBlocks&) = delete;
    BodyBlocks& operator=(const BodyBlocks&) = delete;

    // Up to `most` of the next bytes; count 0 at the end of what comes
    // (failed or not).
    BodyPiece Next(LONG most) {
        if (most <= 0 || (pos_ == size_ && !Fetch())) return {};
        BodyPiece piece{block_, block_->Data() + pos_, std::min(most, size_ - pos_)};
        pos_ += piece.count;
        return piece;
    }
    // Copies up to `count` next bytes into `into`; the count copied.
    LONG Copy(BYTE* into, LONG count) {
        LONG done = 0;
        while (done < count) {
            const BodyPiece piece = Next(count - done);
            if (piece.count == 0) break;
            std::memcpy(into + done, piece.data, static_cast<size_t>(piece.count));
            done += piece.count;
        }
        return done;
    }
    // Takes the rest of the body and drops it. FALSE when a read failed.
    bool Drain() {
        while (Next(kBodyBlock).count > 0) {
        }
        return !failed_;
    }
    bool Failed() const { return failed_; }
    // A read brought nothing before the announced end.
    bool Ended() const { return ended_; }
    // Bytes handed out by BinaryRead so far.
    LONG Received() const { return received_; }

private:
    bool Fetch() {
        block_.reset();
        size_ = pos_ = 0;
        if (failed_ || ended_ || received_ >= total_) return false;
        try {
            auto block = std::make_shared<BodyBlock>();
            ComVariant count(std::min(total_ - received_, kBodyBlock));
            if (FAILED(request_->BinaryRead(&count, block->Out()))) {
                failed_ = true;
                return false;
            }
            if (!block->Open()) {
                ended_ = true;  // nothing came
                return false;
            }
            block_ = std::move(block);
        } catch (const std::bad_alloc&) {
            failed_ = true;
            return false;
        } catch (const CException&) {
            failed_ = true;
            return false;
        }
        size_ = std::min(block_->Size(), total_ - received_);
        received_ += size_;
        return true;
    }

    IRequest* request_;
    LONG total_;
    LONG received_ = 0;
    std::shared_ptr<const BodyBlock> block_;
    LONG size_ = 0;
    LONG pos_ = 0;
    bool failed_ = false;
    bool ended_ = false;
};

// Takes the header and the information block off the front of the body:
// the header's 304 bytes (fewer when the body is shorter), then the block
// when the header announces one that the body can hold. FALSE when a read
// failed.
bool ReadHead(BodyBlocks& body, LONG total, std::vector<BYTE>& head) {
    try {
        head.resize(static_cast<size_t>(std::min<LONG>(total, kFileInfoHeaderSize)));
        head.resize(static_cast<size_t>(body.Copy(head.data(), static_cast<LONG>(head.size()))));
        if (head.size() == static_cast<size_t>(kFileInfoHeaderSize)) {
            const INT infoLen = ReadFileInfoHeader(head.data()).nInfoLen;
            if (infoLen > 0 && infoLen <= total - kFileInfoHeaderSize) {
                head.resize(static_cast<size_t>(kFileInfoHeaderSize) + static_cast<size_t>(infoLen));
                const LONG got = body.Copy(head.data() + kFileInfoHeaderSize, infoLen);
                head.resize(static_cast<size_t>(kFileInfoHeaderSize) + static_cast<size_t>(got));
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return !body.Failed();
}

CString TempFolder() {
    WCHAR buffer[MAX_PATH + 1] = {};
    DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    CString folder = (n > 0 && n <= MAX_PATH) ? CString(buffer) : CString();
    AddBackslash(folder);
    return folder;
}

// How writing the data went; told once the body is read whole.
struct DataOutcome {
    bool cut = false;          // the body ended before its data did
    bool writeFailed = false;  // the file could not be written
    int zlibCode = 0;          // of a compression that failed
};

// The pump's context, and where its source reads from.
struct BodyDeflate {
    HxCompressContext context;  // first: the pump hands its address to the callbacks
    BodyBlocks* body;
    LONG left;
};

UINT ReadBodyCallback(BYTE* buffer, UINT* size, HxCompressContext* context) {
    BodyDeflate* d = reinterpret_cast<BodyDeflate*>(context);
    const LONG want = std::min<LONG>(static_cast<LONG>(*size), d->left);
    const LONG got = d->body->Copy(buffer, want);
    d->left -= got;
    // What was compressed of a body cut short is no stream of the data.
    if (got < want) context->cancelled = TRUE;
    return static_cast<UINT>(got);
}

// Writes the blocks of the body into the file on a thread of its own while
// the next ones arrive, so that the client does not wait for the disk. A
// few blocks may wait their turn, to ride out a write that stalls (the
// system holds writers back while the disk catches up). The written bytes
// are started on their way to the disk as they go, and a second thread
// flushes them every so often, without holding up the writes, so that the
// flush that makes the file durable at the end finds little left to do.
class BlockWriter {
public:
    explicit BlockWriter(HxFile& file) : file_(file) {
        writer_ = std::thread([this] { Write(); });
        try {
            flusher_ = std::thread([this] { Flush(); });
        } catch (...) {
            Finish();
            throw;
        }
    }
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;
    ~BlockWriter() { Finish(); }

    // Queues a piece, waiting while the queue is full. FALSE once a write
    // has failed: nothing more is written.
    bool Put(BodyPiece piece) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return failed_ || queue_.size() < kQueuedBlocks; });
        if (failed_) return false;
        queue_.push_back(std::move(piece));
        work_.notify_one();
        return true;
    }
    // Writes what is queued and ends both threads. FALSE when a write failed.
    bool Finish() {
        {
            std::lock_guard lock(mutex_);
            queued_ = true;
        }
        work_.notify_one();
        if (writer_.joinable()) writer_.join();
        {
            std::lock_guard lock(mutex_);
            written_ = true;
        }
        flush_.notify_one();
        if (flusher_.joinable()) flusher_.join();
        return !failed_;
    }

private:
    static constexpr std::size_t kQueuedBlocks = 8;
    static constexpr ULONGLONG kFlushStep = 32ull * 1024 * 1024;

    void Write() {
        ULONGLONG at = 0;
        for (;;) {
            BodyPiece piece;
            {
                std::unique_lock lock(mutex_);
                work_.wait(lock, [&] { return queued_ || !queue_.empty(); });
                if (queue_.empty()) return;
                piece = std::move(queue_.front());
                queue_.pop_front();
            }
            room_.notify_one();
            const auto count = static_cast<ULONGLONG>(piece.count);
            try {
                file_.Write(piece.data, static_cast<UINT>(piece.count));
            } catch (...) {  // whatever it is, the file is not whole
                std::lock_guard lock(mutex_);
                failed_ = true;
                queue_.clear();
                room_.notify_all();
                return;
            }
            piece = BodyPiece{};  // the block goes as soon as it is written
            StartWriteBack(file_, at, count);
            at += count;
            std::lock_guard lock(mutex_);
            bytes_ = at;
            if (bytes_ - flushed_ >= kFlushStep) flush_.notify_one();
        }
    }

    void Flush() {
        std::unique_lock lock(mutex_);
        for (;;) {
            flush_.wait(lock, [&] { return written_ || bytes_ - flushed_ >= kFlushStep; });
            if (written_) return;
            const ULONGLONG upTo = bytes_;
            lock.unlock();
            FlushWrittenData(file_);
            lock.lock();
            flushed_ = upTo;
        }
    }

    HxFile& file_;
    std::mutex mutex_;
    std::condition_variable work_, room_, flush_;
    std::deque<BodyPiece> queue_;
    bool queued_ = false;      // no more pieces come
    bool written_ = false;     // the writer is done
    bool failed_ = false;      // a write failed
    ULONGLONG bytes_ = 0;      // written so far
    ULONGLONG flushed_ = 0;    // flushed so far
    std::thread writer_, flusher_;
};

// Writes the `length` data bytes that come next in the body into the new
// file as they arrive, compressed when the header asks for it, then takes
// the rest of the body. FALSE when the file could not be written whole or
// the body failed or ended before its end.
bool WriteData(HxFile& file, BodyBlocks& body, INT length, bool compress, DataOutcome& outcome) {
    try {
        if (compress) {
            BodyDeflate d{};
            d.context.dstFile = &file;
            d.body = &body;
            d.left = length;
            const int code = DeflatePump(ReadBodyCallback, WriteFileCallback, HX_DEFAULT_COMPRESSION, &d.context);
            if (d.left > 0) {
                outcome.cut = !body.Failed();
                return false;
            }
            if (code != 0) {
                outcome.zlibCode = code;
                return false;
            }
        } else {
            BlockWriter writer(file);
            for (LONG left = length; left > 0;) {
                BodyPiece piece = body.Next(left);
                if (piece.count == 0) {
                    if (writer.Finish()) outcome.cut = !body.Failed();
                    else outcome.writeFailed = true;
                    return false;
                }
                left -= piece.count;
                if (!writer.Put(std::move(piece))) break;
            }
            if (!writer.Finish()) {
                outcome.writeFailed = true;
                return false;
            }
        }
    } catch (const CException&) {
        outcome.writeFailed = true;
        return false;
    } catch (const std::exception&) {  // no thread for the writes, or no memory
        outcome.writeFailed = true;
        return false;
    }
    // Bytes after the data are read too: a body that fails there is no
    // upload either.
    return body.Drain();
}

}  // namespace

LONG CZelSv20Auto::UploadFile(LPCOLESTR lpDir, LPCOLESTR lpUser, LPCOLESTR lpPass, LONG nFlags) {
    CString dir(lpDir), user(lpUser), password(lpPass);
    if (DebugLevel.load(std::memory_order_relaxed) == kUploadTraceLevel) {
        // The password is never written.
        LogPrint(u" UploadFile[%s] Dir(%s) User(%s) Flags(%d)", m_strSessionID, dir, user, nFlags);
    }
    if (!m_pRequest) return 0;

    LONG total = 0;
    if (FAILED(m_pRequest->get_TotalBytes(&total)) || total <= 0) {
        LogPrint(u" UploadFile[%s] get_TotalBytes = %d", m_strSessionID, total);
        SetStatus(PageStatusText(kStatusTotalBytesZero));
        return 0;
    }
    auto readError = [&] {
        LogPrint(u" UploadFile[%s] BinaryRead (%d byte) error.", m_strSessionID, total);
        SetStatus(PageStatusText(kStatusUploadProcessError));
        return 0;
    };

    // Only the header and the information block are kept in memory; the
    // data goes from the blocks BinaryRead hands out straight into the new
    // file. The checks are made as soon as the block is in, but what they
    // found is told once the whole body is read, so that a body whose
    // reading fails is reported as such whatever its header says.
    BodyBlocks body(m_pRequest.Get(), total);
    std::vector<BYTE> head;
    if (!ReadHead(body, total, head)) return readError();

    FileInfoStrings info;
    CString error;
    const BYTE* key = reinterpret_cast<const BYTE*>(UploadHeaderKey.data());
    const int keyLength = static_cast<int>(UploadHeaderKey.size());
    // A body that ended early is as long as what came; otherwise its data
    // is still to come.
    const LONG expected = body.Ended() ? body.Received() : total;

    // What the checks refuse: its log line and status, written after the body.
    // The header's names are looked for on disk only once the user and the
    // password have passed: until then the upload costs its body and
    // nothing more, and its answer tells nothing about any file.
    enum class Refusal { None, Header, User, Password, Place } refusal = Refusal::None;
    CString target;
    CString folder = dir;
    if (!CheckFileInfoHeader(head.data(), static_cast<DWORD>(expected), key, keyLength, info, error)) {
        refusal = Refusal::Header;
    } else if (info.user != user) {
        refusal = Refusal::User;
    } else if (info.password != password) {
        refusal = Refusal::Password;
    } else if (!ResolveUploadFileName(info, error)) {
        refusal = Refusal::Header;
    } else {
        if (folder.IsEmpty()) {
            folder = TempFolder();
        } else {
            AddBackslash(folder);
        }
        // The file goes where its name says only when that lies below the
        // folder; otherwise its name alone is taken into the folder. A name
        // that still does not make an entry below the folder ("..", ".",
        // nothing) is refused: the upload would replace or move the folder
        // or its parent.
        if (IsPathBelowFolder(info.fileName, folder)) {
            target = info.fileName;
        } else {
            HxPathParts parts(info.fileName);
            target = folder + parts.title + parts.ext;
        }
        if (!IsPathBelowFolder(target, folder)) refusal = Refusal::Place;
    }

    // The previous file is kept as its numbered version; the target holds
    // the old file or the new one whole at every moment, and a failed upload
    // changes nothing. A file the caller holds at the target is let go only
    // when the new one is about to take its place.
    // The process's lock requests wait from the release to the new hold,
    // so that nobody else takes the file in between.
    FILEINFO_HD header{};
    DataOutcome data;
    bool released = false;
    ReplaceOutcome outcome = ReplaceOutcome::CreateFailed;
    if (refusal == Refusal::None) {
        header = ReadFileInfoHeader(head.data());
        const bool compress = (header.nAttr & kFileInfoAttrCompress) != 0;
        std::unique_lock<std::mutex> turn;
        const INT_PTR own = FindHeldFile(LockFileList, target);
        outcome = WriteInPlaceOf(
            target, TRUE, [&](HxFile& file) { return WriteData(file, body, header.nDataLen, compress, data); },
            [&] {
                const INT_PTR held = FindHeldFile(LockFileList, target);
                if (held >= 0) {
                    turn = std::unique_lock<std::mutex>(LockRequestTurn());
                    ReleaseHeldFile(LockFileList, held);
                    released = true;
                }
                return true;
            },
            ReplaceOptions{true, own >= 0 ? LockFileList[own]->m_hFile : INVALID_HANDLE_VALUE});
        if (released) {
            // The caller held the old file: it holds the file now at the
            // target (the new one, or the old one after a failure), for
            // reading.
            if (CFile* lock = OpenFileForAccess(target, 1)) LockFileList.Add(lock);
        }
    }
    if (!body.Drain()) return readError();
    LogPrint(u" UploadFile[%s] BinaryRead %d byte.", m_strSessionID, total);

    if (data.cut) {
        // The body ended inside its data: refused as a header that announces
        // more than the body holds (nothing is deciphered again).
        CheckFileInfoHeader(head.data(), static_cast<DWORD>(body.Received()), key, keyLength, info, error);
        refusal = Refusal::Header;
    }
    switch (refusal) {
    case Refusal::None:
        break;
    case Refusal::Header:
        LogPrint(u" UploadFile[%s] Header error. %s", m_strSessionID, error);
        SetStatus(PageStatusText(kStatusUploadHeaderError));
        return 0;
    case Refusal::User:
        LogPrint(u" UploadFile[%s] Username unmatch(<%s><%s>).", m_strSessionID, user, info.user);
        SetStatus(PageStatusText(kStatusUploadUserUnmatch));
        return 0;
    case Refusal::Password:
        LogPrint(u" UploadFile[%s] Password unmatch.", m_strSessionID);
        SetStatus(PageStatusText(kStatusUploadPasswordUnmatch));
        return 0;
    case Refusal::Place:
        LogPrint(u"OpenWrite: %s => %s  open  fail.", info.fileName, target);
        SetStatus(PageStatusText(kStatusUploadOpenWriteFail));
        return 0;
    }

    if (data.zlibCode != 0) {
        LogPrint(u"CompressMemToFile: %d byte => %s  fail[%d].", header.nDataLen, target, data.zlibCode);
    } else if (data.writeFailed) {
        LogPrint(u"Write: %d byte => %s  fail.", header.nDataLen, target);
    }
    if (outcome == ReplaceOutcome::CreateFailed) {
        LogPrint(u"OpenWrite: %s => %s  open  fail.", info.fileName, target);
    } else if (outcome == ReplaceOutcome::Busy) {
        // Readers of the file or the folder's lock were waited for in vain.
        LogPrint(u" UploadFile[%s] File(%s) busy.", m_strSessionID, target);
    }
    if (outcome != ReplaceOutcome::Written) {
        SetStatus(PageStatusText(kStatusUploadOpenWriteFail));
        return 0;
    }
    LogPrint(u" UploadFile[%s] File(%s) %d bytes OK.", m_strSessionID, target, header.nDataLen);
    SetStatus(PageStatusText(kStatusOK));
    return header.nDataLen;
}
