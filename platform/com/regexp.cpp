/*
 * Implements an automation regular-expression object on top of std::wregex. Execute, Test and
 * Replace each compile the current pattern and options afresh, turn the UTF-16 source into code
 * points with ToPoints, and run the search through OnMatchStack. That helper records the stack
 * limit of the thread doing the work before GuardedIterator reads the first character. Describe
 * then maps each match back to UTF-16 positions and text, which the collection, match and
 * sub-match objects hold as their own copies. Those result objects therefore stay valid when the
 * pattern, the options or the source change later.
 */
#include "platform/com/regexp.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/com/comobject.h"
#include "platform/com/comptr.h"
#include "platform/com/dispatch.h"
#include "platform/winerror.h"

namespace {

// Parsed at compile time, since the constants are constexpr; the dispatch declarations below use
// them as interface identities.
constexpr IID IID_IRegExp2 = *ParseGuid(u"{3F4DACB0-160D-11D2-A8E9-00104B365C9F}");
constexpr IID IID_IMatch2 = *ParseGuid(u"{3F4DACB1-160D-11D2-A8E9-00104B365C9F}");
constexpr IID IID_IMatchCollection2 = *ParseGuid(u"{3F4DACB2-160D-11D2-A8E9-00104B365C9F}");
constexpr IID IID_ISubMatches = *ParseGuid(u"{3F4DACB3-160D-11D2-A8E9-00104B365C9F}");

// The engine works on code points (std::wstring holds UTF-32 here); results
// are reported in the UTF-16 units of the caller's text. offsets[i] is the
// unit index of code point i; offsets[size] is the text's length.
struct WideText {
    std::wstring points;
    std::vector<LONG> offsets;
};

// Keeps one offsets entry per code point plus a final one. For the units 0061 D83D DE00 0062,
// points gets three entries (61, 1F600, 62) and offsets becomes {0, 1, 3, 4}.
WideText ToPoints(std::u16string_view text) {
    WideText w;
    w.points.reserve(text.size());
    w.offsets.reserve(text.size() + 1);
    for (size_t i = 0; i < text.size();) {
        w.offsets.push_back(static_cast<LONG>(i));
        char16_t u = text[i];
        // The bounds test comes before text[i + 1] is read, so a high surrogate at the very end is
        // treated as a lone one.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // For D83D DE00: 0x3D << 10 is 0xF400, the low half adds 0x200, and with 0x10000 this
            // gives 0x1F600.
            w.points.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00)));
            i += 2;
        } else {
            // A lone surrogate stays a unit of its own.
            w.points.push_back(static_cast<wchar_t>(u));
            ++i;
        }
    }
    // The closing entry lets Describe look up the end of a match that reaches the end of the text.
    // An empty text yields offsets {0}.
    w.offsets.push_back(static_cast<LONG>(text.size()));
    return w;
}

// Reverses ToPoints. A lone surrogate is below 0x10000 and comes out as the same single unit, so
// converting a text there and back changes nothing.
std::u16string FromPoints(const std::wstring& points) {
    std::u16string out;
    // Only a lower bound: a code point from 0x10000 up takes two units, and the string grows as
    // needed.
    out.reserve(points.size());
    for (wchar_t c : points) {
        const auto cp = static_cast<char32_t>(c);
        if (cp >= 0x10000) {
            // For 0x1F600 the remainder is 0xF600: its upper bits 0x3D give D83D and its lower ten
            // bits 0x200 give DE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// The run-time library's matcher recurses once for every character a match
// attempt takes in, so a long text could run the calling thread out of stack
// and end the process. The matcher reads each character through this
// iterator, which first makes sure enough of the thread's stack is left and
// otherwise ends the search with an error, as the scripting engine reports
// "Out of stack space".
class StackGuard {
public:
    // Records the limit for the constructing thread. The object itself holds nothing and has no
    // destructor, so the limit outlasts it. If the stack bounds can't be read, limit_ keeps its
    // earlier value, initially 0.
    StackGuard() {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
        void* low = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &low, &size) == 0 && low) {
            // A quarter of the stack (at least 16 KiB, at most half) stays
            // for the frames between two characters and for the caller.
            const size_t margin = std::min(std::max<size_t>(size / 4, 16 * 1024), size / 2);
            // On Linux the reported address is the lowest one of the stack, which grows down
            // towards it, so the margin is added. A 64 MiB stack keeps 16 MiB back and leaves
            // about 48 MiB for matching; a 16 KiB stack keeps half, 8 KiB.
            limit_ = reinterpret_cast<std::uintptr_t>(low) + margin;
        }
        pthread_attr_destroy(&attr);
    }
    static void Check() {
        // The address of a local variable stands for the current stack depth.
        char here;
        if (limit_ && reinterpret_cast<std::uintptr_t>(&here) < limit_)
            throw std::runtime_error("Out of stack space");
    }

private:
    // Per thread, because each thread has its own stack. Zero means no limit is known, and Check
    // then lets every read pass.
    static thread_local std::uintptr_t limit_;
};
thread_local std::uintptr_t StackGuard::limit_ = 0;

// The matcher's reach would otherwise depend on the thread that calls it
// (a page's thread may have a small stack) and on how large the build makes
// the matcher's frames. It therefore runs on a thread of its own with a
// stack of this fixed size, which is only reserved until a long text uses
// it; the caller waits for it.
constexpr size_t kMatchStackBytes = 64 * 1024 * 1024;

// Runs `work` on the matcher's stack and hands back its result or passes on
// its exception. When no such thread can be started the caller's own stack
// serves, still guarded.
template <class Work>
auto OnMatchStack(Work work) -> decltype(work()) {
    using Result = decltype(work());
    // An optional lets Result be a type without a default constructor. Work must return a value,
    // as optional<void> does not exist.
    std::optional<Result> result;
    std::exception_ptr error;
    auto run = [&] {
        try {
            // Must be constructed on the thread that runs the work and before it, since Check
            // compares against that thread's limit.
            const StackGuard guard;
            result.emplace(work());
        } catch (...) {
            // An exception leaving a thread's start function would terminate the process, so it is
            // stored here and rethrown on the caller's thread.
            error = std::current_exception();
        }
    };
    using Run = decltype(run);
    pthread_attr_t attr;
    pthread_t thread;
    bool started = false;
    if (pthread_attr_init(&attr) == 0) {
        // started is true only when both calls succeed; otherwise thread holds no valid handle and
        // must not be joined.
        started = pthread_attr_setstacksize(&attr, kMatchStackBytes) == 0 &&
                  pthread_create(
                      &thread, &attr,
                      [](void* r) -> void* {
                          (*static_cast<Run*>(r))();
                          return nullptr;
                      },
                      &run) == 0;
        pthread_attr_destroy(&attr);
    }
    // The new thread uses run, result and error in this stack frame, and whatever work captured by
    // reference. The join must come before any of them is read or goes out of scope.
    if (started)
        pthread_join(thread, nullptr);
    else
        run();
    if (error) std::rethrow_exception(error);
    // With no error stored, emplace has completed, so result holds a value here.
    return std::move(*result);
}

// A pointer wrapper with the bidirectional interface std::regex requires. Only reading a character
// runs the stack check; stepping and comparing do not.
class GuardedIterator {
public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = wchar_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const wchar_t*;
    using reference = const wchar_t&;

    // The standard matcher needs this: unmatched groups and the end-of-sequence regex iterator
    // hold default iterators.
    GuardedIterator() = default;
    explicit GuardedIterator(const wchar_t* p) : p_(p) {}
    reference operator*() const {
        StackGuard::Check();
        return *p_;
    }
    GuardedIterator& operator++() {
        ++p_;
        return *this;
    }
    GuardedIterator operator++(int) { return GuardedIterator(p_++); }
    GuardedIterator& operator--() {
        --p_;
        return *this;
    }
    GuardedIterator operator--(int) { return GuardedIterator(p_--); }
    bool operator==(const GuardedIterator& o) const { return p_ == o.p_; }
    bool operator!=(const GuardedIterator& o) const { return p_ != o.p_; }
    // Gives the plain pointer, so that Describe and Text can compute positions and copy characters
    // without a check per character.
    const wchar_t* get() const { return p_; }

private:
    const wchar_t* p_ = nullptr;
};

using GuardedMatch = std::match_results<GuardedIterator>;
using GuardedMatches = std::regex_iterator<GuardedIterator>;

// Both iterators point into the string's buffer, so the string must stay alive and unchanged while
// matches made from them are in use.
GuardedIterator Begin(const std::wstring& s) { return GuardedIterator(s.data()); }
GuardedIterator End(const std::wstring& s) { return GuardedIterator(s.data() + s.size()); }

// Walks a snapshot of a collection's items.
class EnumVariantObject : public ComObject<IEnumVARIANT> {
public:
    explicit EnumVariantObject(std::shared_ptr<const std::vector<ComVariant>> items, size_t next = 0)
        : items_(std::move(items)), next_(next) {}

    // Copies up to celt items. With three items and next_ at 1, a request for 5 returns 2 items
    // and S_FALSE, leaving next_ at 3.
    HRESULT STDMETHODCALLTYPE Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) override {
        if (pCeltFetched) *pCeltFetched = 0;
        if (celt == 0) return S_OK;
        // The count may be omitted only when a single item is asked for, where S_OK or S_FALSE
        // already tells whether it was delivered.
        if (!rgVar || (!pCeltFetched && celt != 1)) return E_POINTER;
        ULONG n = 0;
        for (; n < celt && next_ < items_->size(); ++n, ++next_) {
            // The caller's slots may be raw memory, and VariantCopy clears its destination first,
            // so each slot is initialised before the copy.
            VariantInit(&rgVar[n]);
            const HRESULT hr = VariantCopy(&rgVar[n], &(*items_)[next_]);
            if (FAILED(hr)) {
                // A failed call hands out nothing: the copies already made are cleared, and next_
                // goes back to where the call began. The reported count is still 0.
                for (ULONG k = 0; k < n; ++k) VariantClear(&rgVar[k]);
                next_ -= n;
                return hr;
            }
        }
        if (pCeltFetched) *pCeltFetched = n;
        return n == celt ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG celt) override {
        // next_ never exceeds the size, so this can't wrap. Skipping 5 with 2 left moves to the
        // end and returns S_FALSE.
        const size_t left = items_->size() - next_;
        next_ += std::min<size_t>(celt, left);
        return celt <= left ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        next_ = 0;
        return S_OK;
    }
    // The copy starts at the same position and then advances independently; the item list itself
    // is shared.
    HRESULT STDMETHODCALLTYPE Clone(IEnumVARIANT** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        try {
            *ppEnum = MakeCom<EnumVariantObject>(items_, next_).Detach();
        } catch (const std::bad_alloc&) {
            // Callers reach this through a COM interface, so the allocation failure becomes an
            // HRESULT.
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

private:
    // Shared between clones, which is why the list is const: no enumerator can change what another
    // one sees.
    const std::shared_ptr<const std::vector<ComVariant>> items_;
    size_t next_;
};

// An enumerator over count items, item i given by item(i).
template <class F>
ComPtr<EnumVariantObject> EnumerateItems(size_t count, F item) {
    auto items = std::make_shared<std::vector<ComVariant>>();
    items->reserve(count);
    for (size_t i = 0; i < count; ++i) items->push_back(item(i));
    return MakeCom<EnumVariantObject>(std::move(items));
}

// One match detached from the searched text. Positions count UTF-16 units, and groups[0] is the
// first capture group, not the whole match. A group that took no part is nullopt, unlike one that
// matched an empty string.
struct MatchData {
    std::u16string value;
    LONG firstIndex = 0;
    LONG length = 0;
    std::vector<std::optional<std::u16string>> groups;
};

class SubMatchesObject : public DispatchObject<SubMatchesObject> {
public:
    explicit SubMatchesObject(std::vector<std::optional<std::u16string>> groups) : groups_(std::move(groups)) {}

    static std::shared_ptr<const DispatchInterface> DeclareDispatch() {
        return DispatchBuilder<SubMatchesObject>(u"ISubMatches", IID_ISubMatches)
            .Method(DISPID_VALUE, u"Item", VT_VARIANT, {{u"index", VT_I4}}, &SubMatchesObject::Item)
            .PropertyGet(1, u"Count", VT_I4, [](SubMatchesObject& o) { return static_cast<LONG>(o.groups_.size()); })
            .PropertyGet(DISPID_NEWENUM, u"_NewEnum", VT_UNKNOWN,
                         [](SubMatchesObject& o) {
                             return EnumerateItems(o.groups_.size(),
                                                   [&o](size_t i) { return o.Item(static_cast<LONG>(i)); });
                         })
            .Build();
    }

    // Valid indexes run from 0 to Count - 1. For (a)|(b) matched against "b", Item(0) is Empty and
    // Item(1) is "b".
    ComVariant Item(LONG index) {
        if (index < 0 || static_cast<size_t>(index) >= groups_.size())
            throw std::out_of_range("Invalid procedure call or argument");
        const auto& g = groups_[static_cast<size_t>(index)];
        return g ? ComVariant(std::u16string_view(*g)) : ComVariant();
    }

private:
    std::vector<std::optional<std::u16string>> groups_;
};

// Read-only view of one match. Each read of SubMatches builds a new object from a copy of the
// groups, so that object does not depend on this one.
class MatchObject : public DispatchObject<MatchObject> {
public:
    explicit MatchObject(MatchData data) : data_(std::move(data)) {}

    static std::shared_ptr<const DispatchInterface> DeclareDispatch() {
        return DispatchBuilder<MatchObject>(u"IMatch2", IID_IMatch2)
            .PropertyGet(DISPID_VALUE, u"Value", VT_BSTR, [](MatchObject& o) { return o.data_.value; })
            .PropertyGet(0x2711, u"FirstIndex", VT_I4, [](MatchObject& o) { return o.data_.firstIndex; })
            .PropertyGet(0x2712, u"Length", VT_I4, [](MatchObject& o) { return o.data_.length; })
            .PropertyGet(0x2713, u"SubMatches", VT_DISPATCH,
                         [](MatchObject& o) { return MakeCom<SubMatchesObject>(o.data_.groups); })
            .Build();
    }

private:
    MatchData data_;
};

class MatchCollectionObject : public DispatchObject<MatchCollectionObject> {
public:
    explicit MatchCollectionObject(std::vector<MatchData> matches) : matches_(std::move(matches)) {}

    static std::shared_ptr<const DispatchInterface> DeclareDispatch() {
        return DispatchBuilder<MatchCollectionObject>(u"IMatchCollection2", IID_IMatchCollection2)
            .Method(DISPID_VALUE, u"Item", VT_DISPATCH, {{u"index", VT_I4}}, &MatchCollectionObject::Item)
            .PropertyGet(1, u"Count", VT_I4,
                         [](MatchCollectionObject& o) { return static_cast<LONG>(o.matches_.size()); })
            .PropertyGet(DISPID_NEWENUM, u"_NewEnum", VT_UNKNOWN,
                         [](MatchCollectionObject& o) {
                             return EnumerateItems(o.matches_.size(), [&o](size_t i) {
                                 // The temporary pointer is gone once the variant is built, so the
                                 // new match lives on only through the variant.
                                 return ComVariant(static_cast<IDispatch*>(o.Item(static_cast<LONG>(i)).Get()));
                             });
                         })
            .Build();
    }

    // Makes a new match object on each call, so asking twice for the same index gives two distinct
    // objects with equal contents.
    ComPtr<MatchObject> Item(LONG index) {
        if (index < 0 || static_cast<size_t>(index) >= matches_.size())
            throw std::out_of_range("Invalid procedure call or argument");
        return MakeCom<MatchObject>(matches_[static_cast<size_t>(index)]);
    }

private:
    std::vector<MatchData> matches_;
};

class RegExpObject : public DispatchObject<RegExpObject> {
public:
    static std::shared_ptr<const DispatchInterface> DeclareDispatch() {
        return DispatchBuilder<RegExpObject>(u"IRegExp2", IID_IRegExp2)
            .Property(0x2711, u"Pattern", VT_BSTR, [](RegExpObject& o) { return o.pattern_; },
                      [](RegExpObject& o, std::u16string_view p) { o.pattern_ = p; })
            .Property(0x2712, u"IgnoreCase", VT_BOOL, [](RegExpObject& o) { return o.ignoreCase_; },
                      [](RegExpObject& o, bool v) { o.ignoreCase_ = v; })
            .Property(0x2713, u"Global", VT_BOOL, [](RegExpObject& o) { return o.global_; },
                      [](RegExpObject& o, bool v) { o.global_ = v; })
            .Method(0x2714, u"Execute", VT_DISPATCH, {{u"sourceString", VT_BSTR}}, &RegExpObject::Execute)
            .Method(0x2715, u"Test", VT_BOOL, {{u"sourceString", VT_BSTR}}, &RegExpObject::Test)
            .Method(0x2716, u"Replace", VT_BSTR, {{u"sourceString", VT_BSTR}, {u"replaceVar", VT_VARIANT}},
                    &RegExpObject::Replace)
            .Property(0x2717, u"Multiline", VT_BOOL, [](RegExpObject& o) { return o.multiline_; },
                      [](RegExpObject& o, bool v) { o.multiline_ = v; })
            .Build();
    }

    // With Global set, a* on "baa" gives three matches: an empty one at 0, "aa" at 1 and an empty
    // one at 3. No match at all gives an empty collection, not an error.
    ComPtr<MatchCollectionObject> Execute(std::u16string_view source) {
        // re and text must outlive the search, because the matches and the iterator refer to them;
        // both stay in this frame while OnMatchStack waits.
        const std::wregex re = Compile();
        const WideText text = ToPoints(source);
        std::vector<MatchData> matches = OnMatchStack([&] {
            std::vector<MatchData> found;
            for (GuardedMatches it(Begin(text.points), End(text.points), re), end; it != end; ++it) {
                found.push_back(Describe(*it, text));
                // Leaves before the iterator is advanced, as advancing it would already run the
                // next search.
                if (!global_) break;
            }
            return found;
        });
        return MakeCom<MatchCollectionObject>(std::move(matches));
    }

    bool Test(std::u16string_view source) {
        const std::wregex re = Compile();
        const WideText text = ToPoints(source);
        return OnMatchStack([&] { return std::regex_search(Begin(text.points), End(text.points), re); });
    }

    // Replacing a with $&x in "banana" gives "baxnana", or "baxnaxnax" when Global is set.
    std::u16string Replace(std::u16string_view source, const VARIANT& replacement) {
        const std::wregex re = Compile();
        ComVariant with;
        // Lets scripts pass values other than strings, such as a number, which is converted to its
        // text.
        if (FAILED(VariantChangeType(&with, &replacement, 0, VT_BSTR)))
            throw std::invalid_argument("Type mismatch");
        const WideText text = ToPoints(source);
        const WideText format = ToPoints(WStrView(with.bstrVal));
        // format_default replaces every match, so the first-only flag is what limits the call when
        // Global is off.
        auto flags = global_ ? std::regex_constants::format_default : std::regex_constants::format_first_only;
        return FromPoints(OnMatchStack([&] {
            std::wstring out;
            std::regex_replace(std::back_inserter(out), Begin(text.points), End(text.points), re, format.points,
                               flags);
            return out;
        }));
    }

private:
    static std::wstring Text(const std::sub_match<GuardedIterator>& s) {
        return std::wstring(s.first.get(), s.second.get());
    }

    // Runs on every call, so a change to the pattern or an option takes effect at the next
    // Execute, Test or Replace. An invalid pattern is reported there, not when the property is
    // set.
    std::wregex Compile() const {
        auto flags = std::regex::ECMAScript;
        if (ignoreCase_) flags |= std::regex::icase;
        if (multiline_) flags |= std::regex::multiline;
        try {
            return std::wregex(ToPoints(pattern_).points, flags);
        } catch (const std::regex_error&) {
            throw std::invalid_argument("Syntax error in regular expression");
        }
    }

    // Computes positions in code points first and then translates them. With offsets {0, 1, 3, 4},
    // a match on the middle code point has first 1 and last 2, giving firstIndex 1 and length 2.
    static MatchData Describe(const GuardedMatch& m, const WideText& text) {
        MatchData d;
        const auto first = static_cast<size_t>(m[0].first.get() - text.points.data());
        const auto last = first + static_cast<size_t>(m.length(0));
        d.firstIndex = text.offsets[first];
        d.length = text.offsets[last] - text.offsets[first];
        d.value = FromPoints(Text(m[0]));
        // Starts at 1 because m[0] is the whole match, already stored in value.
        for (size_t g = 1; g < m.size(); ++g)
            d.groups.push_back(m[g].matched ? std::optional<std::u16string>(FromPoints(Text(m[g]))) : std::nullopt);
        return d;
    }

    std::u16string pattern_;
    bool ignoreCase_ = false;
    bool global_ = false;
    bool multiline_ = false;
};

}  // namespace

HRESULT CreateRegExpObject(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    try {
        // obj holds a reference of its own until the function returns. If riid is not supported,
        // that is the only one, and the new object goes away with it.
        ComPtr<RegExpObject> obj = MakeCom<RegExpObject>();
        return obj->QueryInterface(riid, ppv);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
