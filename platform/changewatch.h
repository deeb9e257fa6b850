#pragma once

// Whether files in a few folders may have changed since an earlier look,
// told for the price of one poll() of an inotify descriptor, where looking
// at each file again would cost a stat() of its own.
//
// A caller reads Mark() before it looks at its files, and keeps the mark
// with what it found; while Mark() gives that same mark again, nothing it
// could have found has changed. Mark() gives 0 when that cannot be told
// (nothing watched, a change being taken in, a watched folder renamed or
// removed): the caller then looks at its files as it would without a watch.
//
// A folder is watched only where every change reaches the watch: its path
// is absolute and holds no symbolic link, and it lies on a local file
// system. Each folder above it is watched too (for the one name on the
// path): a folder on the way renamed or removed ends the watch for good,
// since what the path reaches is no longer what is watched.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// True when `path` lies on a file system whose changes are all made by this
// machine's kernel (ext2/3/4, XFS, Btrfs, tmpfs), so that inotify sees
// every one of them and times of change are kept to the nanosecond.
bool OnLocalFileSystem(const std::string& path);

// Whether the entry `path` itself is no symbolic link. A watch sees the
// entry change, not the file a link leads to: a caller asks this when it
// takes a mark to stand for the entry (when the mark changed, not on
// every use).
bool IsNoLink(const std::string& path);

class ChangeWatch {
public:
    ChangeWatch();
    ~ChangeWatch();
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    // Watches the entries of `folder` (made, removed, renamed, written,
    // their attributes), or with `name` only its entry `name`. False when
    // the folder cannot be watched; what was added before stays watched.
    // May be called while others ask for the mark.
    bool Add(const std::string& folder, const std::string& name = std::string());

    // Watches the one entry `path` (a file or a folder) of its folder.
    bool AddEntry(const std::string& path);

    // Is `path` a file the watch covers (an entry of a folder added whole,
    // or a named entry)? Only once every Add is done.
    bool Covers(const std::string& path) const;

    // Has the watch ended for good (a watched folder renamed or removed)?
    bool Ended() const { return state_.load() == 1; }

    // The mark for what the watched folders hold now; 0: not known. Within
    // a Look, what they held when the Look began.
    std::uint64_t Mark();

    // The same, always asked now, also within a Look: for a decision that
    // must see every change made before it (a folder's path checked for
    // links), not only those before its page began.
    std::uint64_t MarkNow();

    // While one lives on a thread, the watches that lived when it began
    // were all asked at its beginning, in one poll(): their Mark() on this
    // thread gives what they held then, without asking again. For one
    // piece of work (a page) that must see every change made before it
    // began, and none later.
    class Look {
    public:
        Look();
        ~Look();
        Look(const Look&) = delete;
        Look& operator=(const Look&) = delete;

    private:
        std::uint64_t outer_;
    };

private:
    struct Filter {
        int wd;
        std::string name;  // the one entry that counts; empty: every entry
    };
    bool AddFilter(const std::string& folder, const std::string& name, std::uint32_t mask);
    void TakeInChanges();

    // Is a Look on this thread that began after this watch was made?
    bool AskedInLook() const;
    std::uint64_t MarkAsked(bool inLook);

    int fd_ = -1;
    std::uint64_t serial_ = 0;  // when it was made, in the order of all watches
    std::vector<Filter> filters_;     // under drainMu_
    std::atomic<bool> watching_{false};  // a folder was added
    std::vector<std::string> whole_;  // folders watched whole
    std::vector<std::string> named_;  // files watched by name
    std::mutex drainMu_;
    // The mark, even; odd while changes are taken in (or for good once the
    // watch has ended).
    std::atomic<std::uint64_t> state_{0};
};
