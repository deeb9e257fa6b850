// What the HTTP server holds for a while: request bodies waiting for their
// pages and answers waiting for slow clients, of all connections together
// within two budgets (memory, and unnamed files of $TMPDIR). A request's
// body is held whole before its page runs; a connection's backlog is the
// part of its answers its client has not taken yet, which goes out after
// the page.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "host/uniquefd.h"

class HoldBudgets {
public:
    std::uint64_t memoryBudget = 0, diskBudget = 0;
    std::atomic<std::uint64_t> memHeld{0}, diskHeld{0};
    // The process's descriptor limit (0: none), and the descriptors below
    // it kept free for the pages' own files.
    std::size_t descriptorLimit = 0;
    int reservedDescriptors = 0;

    // Takes `size` of a budget; false (nothing taken) when it would pass it.
    bool TakeMemory(std::uint64_t size) { return Take(memHeld, memoryBudget, size); }
    bool TakeDisk(std::uint64_t size) { return Take(diskHeld, diskBudget, size); }
    void GiveMemory(std::uint64_t size) { Give(memHeld, size); }
    void GiveDisk(std::uint64_t size) { Give(diskHeld, size); }

    // A descriptor of its own for the file `fd` reads, kept after the
    // page's is closed: a duplicate, which holds no share locks once the
    // page's handle is closed (the file layer drops them at that close),
    // and reads the file it was opened on whatever a later writer puts in
    // its place (by rename, as uploads do). None when it would fall among
    // the descriptors kept for the pages.
    UniqueFd OwnDescription(int fd) const;
    // Whether a descriptor falls among those kept for the pages.
    bool InReserve(int fd) const {
        return descriptorLimit > 0 &&
               static_cast<std::size_t>(fd) + static_cast<std::size_t>(reservedDescriptors > 0 ? reservedDescriptors : 0) >= descriptorLimit;
    }
    // An unnamed file for (about) `length` bytes, or none: none is made
    // into the descriptors kept for the pages, nor one that would leave the
    // file system nearly full.
    UniqueFd SpillFile(std::uint64_t length) const;

private:
    static bool Take(std::atomic<std::uint64_t>& held, std::uint64_t budget, std::uint64_t size) {
        std::uint64_t now = held.load();
        do {
            if (size > budget || now > budget - size) return false;
        } while (!held.compare_exchange_weak(now, now + size));
        return true;
    }
    static void Give(std::atomic<std::uint64_t>& held, std::uint64_t size) {
        if (size > 0) held.fetch_sub(size);
    }
};

// A request body longer than this waits in a temporary file.
inline constexpr std::size_t kBodyInMemory = 1024 * 1024;

// A request body as it was taken in, waiting for its page: in memory while
// short, else in an unnamed file, so that an upload costs no memory of its
// size. What it took of the budgets goes back at Drop.
class HeldBody {
public:
    // Keeps bytes at the end: in memory while the body stays within
    // kBodyInMemory and the memory budget allows, beyond in an unnamed file
    // (made for about `length` bytes; 0: the length is not known) within the
    // disk budget. false: no room.
    bool Keep(HoldBudgets& budgets, const char* data, std::size_t size, std::uint64_t length);
    std::uint64_t Kept() const { return kept_; }
    std::uint64_t Unread() const { return kept_ - readPos_; }
    // Reads up to `size` of the bytes not read yet; fewer when the file
    // fails.
    std::size_t Read(char* into, std::size_t size);
    // Gives back what it took of the budgets and lets the bytes go.
    void Drop(HoldBudgets& budgets);

private:
    std::string mem_;
    UniqueFd fd_;
    std::uint64_t memTaken_ = 0, diskTaken_ = 0;  // of the budgets
    std::uint64_t kept_ = 0;                      // bytes kept
    std::uint64_t readPos_ = 0;                   // of them, read by the page
};

// The most of a file one sendfile call is asked for. On loopback a 1 GiB
// file took about a tenth less CPU and time in pieces of 256 KiB than of
// 1 or 2 MiB (and more again in pieces of 64 KiB).
inline constexpr std::size_t kFileSendPiece = 256u << 10;

// What a page sent that waits for the client, in order: bytes in memory
// (within a connection's share), then in a spill file, and ranges of files
// the page handed over, each through a descriptor of the backlog's own. Sent
// on by the page's next sends, else by the loop after the page.
class ResponseBacklog {
public:
    explicit ResponseBacklog(HoldBudgets& budgets) : budgets_(budgets) {}
    ~ResponseBacklog() { Clear(); }
    ResponseBacklog(const ResponseBacklog&) = delete;
    ResponseBacklog& operator=(const ResponseBacklog&) = delete;

    bool Empty() const { return pieces_.empty(); }
    // Sends what the socket takes now; false when the client is gone, or a
    // file ended short of its range (the answer cannot be whole).
    bool Flush(int socket);
    // Keeps the pieces; false (nothing kept) without room.
    bool Hold(const msghdr& msg);
    // Keeps a range of a file the page holds open, through a descriptor of
    // its own; false (nothing kept) without one.
    bool HoldFile(int fd, std::uint64_t offset, std::uint64_t size);
    // Drops all, giving back what it held.
    void Clear();

private:
    struct Piece {
        std::string mem;                            // bytes, when fd holds none
        UniqueFd fd;                                // else a file: a spill file or one the page sent from
        std::uint64_t at = 0, end = 0;              // what is left: of mem, or of the file
        std::uint64_t memTaken = 0, diskTaken = 0;  // of the budgets
        bool spill = false;                         // a file of the server's own making (takes more bytes)
    };
    void Drop(Piece& piece);

    HoldBudgets& budgets_;
    std::deque<Piece> pieces_;
    std::uint64_t memTaken_ = 0;  // of the memory budget, by pieces_
};
