#include "util/file/resolve.h"

#include <atomic>
#include <mutex>

#include "platform/winpath.h"
#include "util/file/fileopen.h"
#include "util/file/pathparts.h"

namespace {

// The resolver's settings for the whole process: which searches it makes,
// whether UNC paths go through it, and the further references it tries.
std::atomic<DWORD> g_strategy{0xFFFFFFFFu};
std::atomic<DWORD> g_flags{0};
std::mutex g_searchMutex;
CStringArray g_searchFolders;
// Sums of ResolveCounts over every resolution of the process, so that what a
// call deep inside the service looked up can be told without a counter of
// its own passed down to it.
std::atomic<std::size_t> g_totalCandidates{0}, g_totalCharacters{0}, g_totalLookups{0};

bool IsUncLike(const CString& path) {
    return path.GetLength() >= 2 && path[0] == u'\\' && path[1] == u'\\';
}

struct Parts {
    CString drive, folder, title, ext;
};

// The four parts of `path` by either splitter.
Parts Split(const CString& path, bool classic) {
    WCHAR drive[HXPATH_PART_SIZE] = {}, folder[HXPATH_PART_SIZE] = {};
    WCHAR title[HXPATH_PART_SIZE] = {}, ext[HXPATH_PART_SIZE] = {};
    if (classic)
        SplitPathCrt(path, drive, folder, title, ext);
    else
        SplitPathEx(path, drive, folder, title, ext);
    return {drive, folder, title, ext};
}

// A target's folder, title and extension, its drive not asked for: the
// new splitter then leaves a UNC target's share name in the folder
// (\\srv\share\a\ gives \share\a\), which the candidates keep.
Parts SplitTarget(const CString& path, bool classic) {
    if (classic) return Split(path, true);
    WCHAR folder[HXPATH_PART_SIZE] = {}, title[HXPATH_PART_SIZE] = {}, ext[HXPATH_PART_SIZE] = {};
    SplitPathEx(path, nullptr, folder, title, ext);
    return {CString(), folder, title, ext};
}

// The folder without one leading backslash.
CString WithoutLeadingBackslash(const CString& folder) {
    return (!folder.IsEmpty() && folder[0] == u'\\') ? folder.Mid(1) : folder;
}

CString Join(const CStringArray& components, INT_PTR first, INT_PTR end) {
    CString out;
    for (INT_PTR k = first; k < end; ++k) out += components[k];
    return out;
}

bool IsParentComponent(const CString& component) {
    return component.CompareNoCase(u"..") == 0 || component.CompareNoCase(u"\\..") == 0;
}

// The reference folder's components without the last one (the closing
// backslash) and the target folder's components, with each ".." of the
// target (taken from the last to the first, while reference components
// remain) removed together with the last remaining reference component.
void FoldParents(const CString& referenceFolder, const CString& targetFolder, CString& reference,
                 CString& target) {
    CStringArray r, t;
    SplitPathComponents(referenceFolder, r);
    SplitPathComponents(targetFolder, t);
    if (r.GetSize() > 0) r.RemoveAt(r.GetSize() - 1);
    for (INT_PTR k = t.GetSize() - 1; k >= 0 && r.GetSize() > 0; --k) {
        if (IsParentComponent(t[k])) {
            t.RemoveAt(k);
            r.RemoveAt(r.GetSize() - 1);
        }
    }
    reference = Join(r, 0, r.GetSize());
    target = Join(t, 0, t.GetSize());
    // A target folder that begins with a name ("data\") would otherwise run
    // into the last reference name ("\mapsdata\").
    if (!reference.IsEmpty() && !target.IsEmpty() && target[0] != u'\\' &&
        reference[reference.GetLength() - 1] != u'\\')
        target.Insert(0, u'\\');
}

// The work of one resolution, counted against its limits (none: no bound).
// Once a candidate or a run of names passes them the budget is spent, and
// the search stops.
class Budget {
public:
    explicit Budget(const ResolveLimits* limits) : limits_(limits) {}
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;
    ~Budget() {
        g_totalCandidates += counts.candidates;
        g_totalCharacters += counts.characters;
        g_totalLookups += counts.lookups;
    }

    // Takes `characters` more characters built; FALSE once past the limit.
    bool Characters(std::size_t characters) {
        counts.characters += characters;
        if (limits_ && counts.characters > limits_->characters) spent_ = true;
        return !spent_;
    }
    // Takes one more candidate of `characters` characters.
    bool Candidate(std::size_t characters) {
        ++counts.candidates;
        if (limits_ && counts.candidates > limits_->candidates) spent_ = true;
        return Characters(characters);
    }
    void Lookup() { ++counts.lookups; }
    bool Spent() const { return spent_; }

    ResolveCounts counts;

private:
    const ResolveLimits* limits_;
    bool spent_ = false;
};

// One search: each candidate is tested once for the whole resolution, and
// the first that exists ends it. A spent budget ends it too (Try then
// gives true without a find).
class Search {
public:
    Search(CString& out, ResolveTriedSet& tried, Budget& budget) : out_(out), tried_(tried), budget_(budget) {}

    bool Try(const CString& candidate) {
        if (!budget_.Candidate(static_cast<std::size_t>(candidate.GetLength()))) return true;
        if (tried_.count(candidate)) return false;
        budget_.Lookup();
        if (FileExistsFast(candidate)) {
            out_ = candidate;
            return true;
        }
        tried_.insert(candidate);
        return false;
    }

    bool Relative(const CString& reference, const CString& target) {
        for (bool classic : {false, true}) {
            Parts r = Split(reference, classic), t = SplitTarget(target, classic);
            if (Try(r.drive + r.folder + WithoutLeadingBackslash(t.folder) + t.title + t.ext)) return true;
            if (classic && !r.folder.IsEmpty() && !t.folder.IsEmpty() &&
                Try(r.drive + r.folder + t.folder + t.title + t.ext))
                return true;
        }
        return false;
    }

    bool BelowReference(const CString& reference, const CString& target) {
        for (bool classic : {false, true}) {
            Parts r = Split(reference, classic), t = SplitTarget(target, classic);
            if (Try(r.drive + r.folder + WithoutLeadingBackslash(t.folder) + t.title + t.ext)) return true;
            if (classic && !r.folder.IsEmpty() && !t.folder.IsEmpty()) {
                CString rest, folded;
                FoldParents(r.folder, t.folder, rest, folded);
                if (Try(r.drive + rest + folded + t.title + t.ext)) return true;
            }
        }
        return false;
    }

    bool OnReferenceDrive(const CString& reference, const CString& target) {
        for (bool classic : {false, true}) {
            Parts r = Split(reference, classic), t = SplitTarget(target, classic);
            CString folder = (!classic && t.folder.IsEmpty()) ? CString(u"\\") : t.folder;
            if (Try(r.drive + folder + t.title + t.ext)) return true;
        }
        return false;
    }

    bool BesideReference(const CString& reference, const CString& target) {
        for (bool classic : {false, true}) {
            Parts r = Split(reference, classic), t = SplitTarget(target, classic);
            if (Try(r.drive + r.folder + t.title + t.ext)) return true;
        }
        return false;
    }

    // Runs of the reference's folder names combined with runs of the
    // target's, on the reference's and on the target's drive.
    bool Recombined(const CString& reference, const CString& target) {
        for (bool classic : {false, true}) {
            Parts r = Split(reference, classic), t = Split(target, classic);
            CStringArray rList, tList;
            SplitPathComponents(r.folder, rList);
            SplitPathComponents(t.folder, tList);
            budget_.Lookup();
            const bool referenceDrive = IsDriveAvailable(r.drive) != FALSE;
            budget_.Lookup();
            const bool targetDrive = IsDriveAvailable(t.drive) != FALSE;
            // Without a usable drive no pair makes a candidate.
            if (!referenceDrive && !targetDrive) continue;
            for (INT_PTR i = 0; i < rList.GetSize(); ++i) {
                for (INT_PTR j = 0; j <= i; ++j) {
                    const CString rRun = Join(rList, j, i);
                    if (!budget_.Characters(static_cast<std::size_t>(rRun.GetLength()))) return true;
                    for (INT_PTR m = 0; m < tList.GetSize(); ++m) {
                        for (INT_PTR n = 0; n <= m; ++n) {
                            const CString tRun = Join(tList, n, m);
                            if (!budget_.Characters(static_cast<std::size_t>(tRun.GetLength()))) return true;
                            if (Pair(referenceDrive, targetDrive, r.drive, t.drive, rRun, tRun, t))
                                return true;
                        }
                    }
                }
            }
        }
        return false;
    }

private:
    bool Pair(bool referenceDrive, bool targetDrive, const CString& rDrive, const CString& tDrive,
              const CString& rRun, const CString& tRun, const Parts& t) {
        CString candidate;
        if (referenceDrive) {
            if (!rRun.IsEmpty() && !tRun.IsEmpty() && tRun[0] != u'\\')
                candidate.Format(u"%s%s\\%s\\%s%s", rDrive, rRun, tRun, t.title, t.ext);
            else
                candidate.Format(u"%s%s%s\\%s%s", rDrive, rRun, tRun, t.title, t.ext);
            if (Try(candidate)) return true;
            candidate.Format(u"%s%s%s\\%s%s", rDrive, tRun, rRun, t.title, t.ext);
            if (Try(candidate)) return true;
        }
        if (targetDrive) {
            candidate.Format(u"%s%s%s\\%s%s", tDrive, rRun, tRun, t.title, t.ext);
            if (Try(candidate)) return true;
            candidate.Format(u"%s%s%s\\%s%s", tDrive, tRun, rRun, t.title, t.ext);
            if (Try(candidate)) return true;
        }
        return false;
    }

    CString& out_;
    ResolveTriedSet& tried_;
    Budget& budget_;
};

// FindMovedFile within `budget`; a spent budget gives FALSE with the
// target in `out`.
BOOL FindMovedFileIn(LPCWSTR targetText, LPCWSTR referenceText, CString& out, ResolveTriedSet& tried,
                     Budget& budget) {
    const CString target(targetText);
    const bool relative = PathIsRelativeW(target) != FALSE;
    if (!relative && GetPathKind(target) >= 2) {
        // A URL is no file path: a full-path form would turn it into a
        // folder under the current one.
        out = target;
        return TRUE;
    }
    if (!relative) {
        budget.Lookup();
        if (FileExistsEx(target, 0)) {
            out = MakeLongPath(target);
            return TRUE;
        }
    }
    out = target;
    const int length = out.GetLength();
    if (length >= 2 && out[0] == u'"' && out[length - 1] == u'"') out = out.Mid(1, length - 2);
    const DWORD strategy = g_strategy.load();
    if (!referenceText || !*referenceText || strategy == 0) return FALSE;

    // Candidates are built from the target without its quotes.
    const CString unquoted = out;
    const CString reference = MakeLongPath(referenceText);
    Search search(out, tried, budget);
    // A search that ends: found, or stopped by the budget.
    auto ended = [&] {
        if (!budget.Spent()) return TRUE;
        out = target;
        return FALSE;
    };
    if (relative || strategy == RESOLVE_RELATIVE_ONLY) {
        if (search.Relative(reference, unquoted)) return ended();
        if (strategy == RESOLVE_RELATIVE_ONLY) {
            out = target;
            return FALSE;
        }
    }
    if ((strategy & RESOLVE_BELOW_REFERENCE) && search.BelowReference(reference, unquoted)) return ended();
    if ((strategy & RESOLVE_REFERENCE_DRIVE) && search.OnReferenceDrive(reference, unquoted)) return ended();
    if ((strategy & RESOLVE_BESIDE_REFERENCE) && search.BesideReference(reference, unquoted)) return ended();
    if ((strategy & RESOLVE_RECOMBINE) && search.Recombined(reference, unquoted)) return ended();
    out = target;
    return FALSE;
}

ResolveResult Resolve(LPCWSTR targetText, LPCWSTR reference, Budget& budget, CString& out) {
    const CString target(targetText);
    if (!(g_flags.load() & RESOLVE_FLAG_UNC) && IsUncLike(target)) {
        out = target;
        return ResolveResult::NotFound;
    }
    ResolveTriedSet tried;
    CString first;
    auto result = [&](BOOL found, CString& path) {
        if (budget.Spent()) {
            out = target;
            return ResolveResult::TooLarge;
        }
        out = path;
        return found ? ResolveResult::Found : ResolveResult::NotFound;
    };
    if (FindMovedFileIn(target, reference, first, tried, budget) || budget.Spent()) return result(TRUE, first);
    CStringArray folders;
    GetSearchFolders(folders);
    for (INT_PTR k = 0; k < folders.GetSize(); ++k) {
        CString found;
        if (FindMovedFileIn(target, folders[k], found, tried, budget) || budget.Spent()) return result(TRUE, found);
    }
    return result(FALSE, first);
}

}  // namespace

BOOL FindMovedFile(LPCWSTR target, LPCWSTR reference, CString& out, ResolveTriedSet& tried) {
    Budget unbounded(nullptr);
    return FindMovedFileIn(target, reference, out, tried, unbounded);
}

CString ResolveFilePath(LPCWSTR target, LPCWSTR reference) {
    Budget unbounded(nullptr);
    CString out;
    Resolve(target, reference, unbounded, out);
    return out;
}

ResolveResult ResolveFilePathWithin(LPCWSTR target, LPCWSTR reference, const ResolveLimits& limits, CString& out,
                                    ResolveCounts* counts) {
    Budget budget(&limits);
    const ResolveResult result = Resolve(target, reference, budget, out);
    if (counts) *counts = budget.counts;
    return result;
}

BOOL ResolveExistingFile(LPCWSTR targetText, LPCWSTR reference, CString& out) {
    const CString target(targetText);
    ResolveTriedSet tried;
    Budget unbounded(nullptr);
    if (IsUncLike(target)) {
        out = target;
        unbounded.Lookup();
        return FileExistsFast(target);
    }
    return FindMovedFileIn(target, reference, out, tried, unbounded);
}

ResolveCounts ResolveTotals() {
    ResolveCounts totals;
    totals.candidates = g_totalCandidates.load();
    totals.characters = g_totalCharacters.load();
    totals.lookups = g_totalLookups.load();
    return totals;
}

BOOL IsRelativeOnlyStrategy() { return g_strategy.load() == RESOLVE_RELATIVE_ONLY ? TRUE : FALSE; }

void SetResolveStrategy(DWORD strategy) { g_strategy.store(strategy); }

DWORD GetResolveStrategy() { return g_strategy.load(); }

void SetResolveFlags(DWORD flags) { g_flags.store(flags); }

INT_PTR AddSearchFolder(LPCWSTR path) {
    std::lock_guard<std::mutex> lock(g_searchMutex);
    return g_searchFolders.Add(CString(path));
}

void SetSearchFolders(const CStringArray& folders) {
    CStringArray copy;
    copy.Copy(folders);
    std::lock_guard<std::mutex> lock(g_searchMutex);
    g_searchFolders.Copy(copy);
}

INT_PTR GetSearchFolders(CStringArray& folders) {
    std::lock_guard<std::mutex> lock(g_searchMutex);
    folders.Copy(g_searchFolders);
    return folders.GetSize();
}

CString MakeAbsoluteFromReference(LPCWSTR targetText, LPCWSTR referenceText) {
    const CString target(targetText), reference(referenceText);
    if (target.IsEmpty()) return CString();
    if (reference.IsEmpty() || target.CompareNoCase(reference) == 0 || !PathIsRelativeW(target))
        return target;
    Parts t = Split(target, true);
    if (!t.drive.IsEmpty() && !t.folder.IsEmpty()) return target;
    Parts r = Split(reference, true);
    if (r.drive.IsEmpty() && r.folder.IsEmpty()) return target;
    CString s;
    s.Format(u"%s%s%s", r.drive, r.folder, target);
    if (t.drive.IsEmpty() && r.drive.IsEmpty() && !r.folder.IsEmpty() && !t.folder.IsEmpty()) {
        CString rest, folded;
        FoldParents(r.folder, t.folder, rest, folded);
        s = rest + folded + t.title + t.ext;
    }
    return MakeLongPath(s);
}

CString ResolveRelativeOrMoved(LPCWSTR target, LPCWSTR reference, BOOL tryAbsoluteFirst) {
    if (tryAbsoluteFirst) {
        CString absolute = MakeAbsoluteFromReference(target, reference);
        if (FileExistsEx(absolute, 0)) return absolute;
    }
    return ResolveFilePath(target, reference);
}
