/*
 * Keeps request bodies and unsent answer bytes in memory while small, and in files without a name
 * once a size limit or the memory budget is passed. A body grows by Keep, is consumed by Read and
 * ends with Drop. An answer's pieces are added at the back by Hold and HoldFile and sent from the
 * front by Flush, which keeps their order. The connections share the HoldBudgets counters, so what
 * is taken must be given back exactly once.
 */
#include "host/heldbytes.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// What waits for a slow client after its page in memory, at most; the rest
// waits in a file.
constexpr std::size_t kBacklogInMemory = 256 * 1024;

}  // namespace

UniqueFd HoldBudgets::SpillFile(std::uint64_t length) const {
    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = tmp && *tmp ? tmp : "/tmp";
    // At least a twentieth of the file system (at most 1 GiB) stays free.
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) == 0) {
        const std::uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
        const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * unit;
        // On 10 GiB a twentieth is 512 MiB; on 40 GiB it would be 2 GiB, so the 1 GiB cap applies.
        const std::uint64_t keep = std::min<std::uint64_t>(static_cast<std::uint64_t>(fs.f_blocks) * unit / 20, 1ull << 30);
        // free < keep is tested first because free - keep is unsigned and would wrap to a huge
        // number.
        if (free < keep || free - keep < length) return {};
    }
    UniqueFd fd(open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd && errno != EMFILE && errno != ENFILE) {
        // A file system without unnamed files: a named one, gone at once.
        std::string name = folder + "/zelsv-body-XXXXXX";
        // mkostemp writes the chosen name over the X's in place, so the unlink below removes the
        // right file; the data lives on until the descriptor is closed.
        fd.Reset(mkostemp(name.data(), O_CLOEXEC));
        if (fd) unlink(name.c_str());
    }
    if (fd && InReserve(fd.Get())) return {};
    return fd;
}

namespace {

bool WriteAllTo(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool HeldBody::Keep(HoldBudgets& budgets, const char* data, std::size_t size, std::uint64_t length) {
    if (!fd_ && mem_.size() + size <= kBodyInMemory && budgets.TakeMemory(size)) {
        mem_.append(data, size);
        memTaken_ += size;
        kept_ += size;
        return true;
    }
    // From here a failure can leave budget taken and kept_ unchanged, so the caller still has to
    // call Drop.
    if (!fd_) {
        // The move to a file pays for all bytes so far: 1000000 in memory and 100000 more pass
        // 1048576, so disk takes 1100000 and memory gets its 1000000 back.
        const std::uint64_t need = mem_.size() + size;
        if (!budgets.TakeDisk(need)) return false;
        diskTaken_ += need;
        fd_ = budgets.SpillFile(length > 0 ? length : need);
        if (!fd_ || !WriteAllTo(fd_.Get(), mem_.data(), mem_.size())) return false;
        budgets.GiveMemory(memTaken_);
        memTaken_ = 0;
        // clear() could keep the allocation; the swap frees it, as the budget already counts it as
        // given back.
        std::string().swap(mem_);
    } else {
        if (!budgets.TakeDisk(size)) return false;
        diskTaken_ += size;
    }
    if (!WriteAllTo(fd_.Get(), data, size)) return false;
    kept_ += size;
    return true;
}

std::size_t HeldBody::Read(char* into, std::size_t size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, kept_ - readPos_));
    std::size_t got = 0;
    if (!fd_) {
        if (want > 0) std::memcpy(into, mem_.data() + readPos_, want);
        got = want;
    }
    while (fd_ && got < want) {
        // pread does not move the offset that write uses, so a Keep after a Read still adds at the
        // end.
        const ssize_t n = pread(fd_.Get(), into + got, want - got, static_cast<off_t>(readPos_ + got));
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    readPos_ += got;
    return got;
}

void HeldBody::Drop(HoldBudgets& budgets) {
    budgets.GiveMemory(memTaken_);
    budgets.GiveDisk(diskTaken_);
    *this = HeldBody();
}

bool ResponseBacklog::Flush(int socket) {
    // A true result means only that sending has not failed: either all is sent or the socket is
    // full, and Empty() tells which.
    while (!pieces_.empty()) {
        Piece& piece = pieces_.front();
        while (piece.at < piece.end) {
            ssize_t n;
            if (!piece.fd) {
                n = send(socket, piece.mem.data() + piece.at, static_cast<std::size_t>(piece.end - piece.at),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
            } else {
                // sendfile reads from this offset and leaves the descriptor's own alone, which
                // matters as a HoldFile duplicate shares it with the page's descriptor.
                off_t at = static_cast<off_t>(piece.at);
                const std::size_t asked = static_cast<std::size_t>(std::min<std::uint64_t>(piece.end - piece.at, kFileSendPiece));
                n = sendfile(socket, piece.fd.Get(), &at, asked);
                if (n == 0) return false;  // the file ended short: the answer cannot be whole
                // Fewer bytes than asked: the socket's buffer is full, and
                // another call would only say so.
                if (n > 0 && static_cast<std::size_t>(n) < asked) {
                    piece.at += static_cast<std::uint64_t>(n);
                    return true;
                }
            }
            if (n > 0) {
                piece.at += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
        // All gone: what it held is free again.
        Drop(piece);
        pieces_.pop_front();
    }
    return true;
}

bool ResponseBacklog::Hold(const msghdr& msg) {
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < msg.msg_iovlen; ++i) size += msg.msg_iov[i].iov_len;
    Piece* last = pieces_.empty() ? nullptr : &pieces_.back();
    if (last && !last->fd && last->at > 0) {
        // What went out gives its memory back.
        const std::uint64_t sent = last->at;
        // With 60000 of 200000 sent, the 140000 left move to the front, and at, end and the budget
        // follow.
        last->mem.erase(0, static_cast<std::size_t>(sent));
        last->end -= sent;
        last->at = 0;
        last->memTaken -= sent;
        memTaken_ -= sent;
        budgets_.GiveMemory(sent);
    }
    // Bytes behind a spill file go into it; else into memory while the
    // connection's share and the budget allow.
    if (!(last && last->spill) && memTaken_ + size <= kBacklogInMemory && budgets_.TakeMemory(size)) {
        if (!last || last->fd) last = &pieces_.emplace_back();
        last->memTaken += size;
        memTaken_ += size;
        for (std::size_t i = 0; i < msg.msg_iovlen; ++i)
            last->mem.append(static_cast<const char*>(msg.msg_iov[i].iov_base), msg.msg_iov[i].iov_len);
        last->end += size;
        return true;
    }
    if (!budgets_.TakeDisk(size)) return false;
    if (!(last && last->spill)) {
        UniqueFd fd = budgets_.SpillFile(size);
        if (!fd) {
            budgets_.GiveDisk(size);
            return false;
        }
        last = &pieces_.emplace_back();
        last->fd = std::move(fd);
        last->spill = true;
    }
    // end moves only after the last write, so a failed write leaves stray bytes past it that are
    // not sent and that the next Hold overwrites.
    std::uint64_t at = last->end;
    for (std::size_t i = 0; i < msg.msg_iovlen; ++i) {
        const char* data = static_cast<const char*>(msg.msg_iov[i].iov_base);
        std::size_t left = msg.msg_iov[i].iov_len;
        while (left > 0) {
            const ssize_t n = pwrite(last->fd.Get(), data, left, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The disk failed: nothing of these pieces is kept.
                budgets_.GiveDisk(size);
                if (last->at == last->end) {
                    Drop(*last);
                    pieces_.pop_back();
                }
                return false;
            }
            data += n;
            left -= static_cast<std::size_t>(n);
            at += static_cast<std::uint64_t>(n);
        }
    }
    last->end += size;
    last->diskTaken += size;
    return true;
}

UniqueFd HoldBudgets::OwnDescription(int fd) const {
    UniqueFd own(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    // With a limit of 1024 and 64 reserved, descriptor 959 may stay and 960 is closed again (960 +
    // 64 >= 1024).
    if (own && InReserve(own.Get())) own.Reset();
    return own;
}

bool ResponseBacklog::HoldFile(int fd, std::uint64_t offset, std::uint64_t size) {
    UniqueFd own = budgets_.OwnDescription(fd);
    if (!own) return false;
    Piece& piece = pieces_.emplace_back();
    piece.fd = std::move(own);
    piece.at = offset;
    piece.end = offset + size;
    return true;
}

void ResponseBacklog::Drop(Piece& piece) {
    // Closing first frees a spill file's space before its budget can be taken by another
    // connection.
    piece.fd.Reset();
    memTaken_ -= piece.memTaken;
    budgets_.GiveMemory(piece.memTaken);
    budgets_.GiveDisk(piece.diskTaken);
    // Zeroed so that a second Drop of the piece gives nothing back twice.
    piece.memTaken = piece.diskTaken = 0;
}

void ResponseBacklog::Clear() {
    for (Piece& piece : pieces_) Drop(piece);
    pieces_.clear();
}
