// Windows share modes on Linux, kept as open file description (OFD) locks on
// the file itself, so that they separate opens within one process and
// between processes alike, and vanish when the last descriptor of an open
// closes (also when its process dies).
//
// An open has an access set A and a share set S, both over the three kinds
// read, write and delete (bit 0, 1, 2, the values of FILE_SHARE_READ,
// FILE_SHARE_WRITE and FILE_SHARE_DELETE). Two opens conflict when one
// accesses a kind that the other does not share:
//     (A1 & ~S2) != 0  or  (A2 & ~S1) != 0.
//
// Lock layout: six bytes far beyond any real file's end, from kShareLockBase,
// one "accesses kind k" byte (held shared while k is in A) and one "denies
// kind k" byte (held shared while k is not in S) per kind, in the order
//     denies delete, denies write, accesses read, denies read,
//     accesses write, accesses delete.
// Every lock is a shared (read) lock, so holders never exclude one another;
// conflicts are found by asking (F_OFD_GETLK with a write lock) whether any
// other open description holds an opposite byte: for each k in A the
// "denies k" byte, for each k outside S the "accesses k" byte. That gives the
// Windows answer for every pair of access and share sets. Adjacent bytes are
// taken and asked about in one call, and the order puts the bytes of the
// commonest opens side by side: a read that shares only reading takes
// bytes 0-2 and asks about 3-5, an open for reading and writing that shares
// nothing takes 0-4 and asks about 1-5 (one call each).
//
// An open first takes its own bytes and then looks for conflicts, so of two
// racing opens that conflict at least one sees the other: both can fail,
// never both succeed. A conflict that disappears once the open has dropped
// its bytes again (the other party was itself a racer that gave up) is tried
// again a few times, so racers do not normally lose both.
#pragma once

#include <sys/types.h>

#include "platform/wintypes.h"

constexpr unsigned kShareKindRead = 1;
constexpr unsigned kShareKindWrite = 2;
constexpr unsigned kShareKindDelete = 4;
constexpr unsigned kShareKindAll = 7;

constexpr off_t kShareLockBase = static_cast<off_t>(0x7FFFFFFFFFFF0000LL);

// Takes the locks of an open with access `access` and sharing `share` (both
// sets of the kinds above) on the open file description of `fd`, which must
// be open for reading. Returns 0 when they are held, ERROR_SHARING_VIOLATION
// when another open conflicts (nothing is then held), or the Win32 error of a
// failed lock call.
DWORD AcquireShareLocks(int fd, unsigned access, unsigned share);

// Drops every share lock of the open file description (closing its last
// descriptor does the same), the lock mark too.
void ReleaseShareLocks(int fd);

// The lock mark: a seventh byte after the six, held shared by an open that
// its holder keeps as a lock (a file held for the life of a client's
// object), so that others can tell such a holder from one that only reads
// the file for a while. It takes no part in the share modes.
constexpr int kShareLockMarkByte = 6;
// Takes the lock mark on the open file description of `fd` (which carries
// its share locks). 0, or the Win32 error of the failed lock call.
DWORD MarkShareLocksAsLock(int fd);

// Bit i set for each byte kShareLockBase + i (i from 0 to 6) of `mask` that
// an open file description other than fd's holds; a failed query counts
// as held.
unsigned ShareBytesHeldByOthers(int fd, unsigned mask);
// The bytes: by kind read, write, delete, where an open that uses the kind
// holds one, and where an open that does not share it holds the other.
constexpr int kShareAccessByte[3] = {2, 4, 5};
constexpr int kShareDenyByte[3] = {3, 1, 0};

