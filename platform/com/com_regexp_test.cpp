// The built-in "VBScript.RegExp" object, reached the way a client reaches
// it: by ProgID through activation, then late-bound dispatch calls.
#include "platform/com/regexp.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/comptr.h"
#include "platform/com/dispdriver.h"
#include "platform/com/variant.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

namespace {

// Member ids are scoped to the object they are sent to, so the same number recurs below: 0x2711 is
// Pattern on the expression object but FirstIndex on a match.
constexpr DISPID kPattern = 0x2711, kIgnoreCase = 0x2712, kGlobal = 0x2713, kExecute = 0x2714, kTest = 0x2715,
                 kReplace = 0x2716, kMultiline = 0x2717;
// Count is asked of both the match collection and the sub-match collection, while the other three
// belong to a single match.
constexpr DISPID kCount = 1, kFirstIndex = 0x2711, kLength = 0x2712, kSubMatches = 0x2713;

// Gives each test its own expression object inside an initialised apartment, so properties set by
// one test can't reach another. The helpers wrap the late-bound calls and turn returned objects
// into plain values that can be compared.
class RegExpObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The apartment has to exist before CreateDispatch, since activation without it fails.
        // SUCCEEDED also accepts S_FALSE, which CoInitialize returns when the thread is already
        // initialised.
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        COleException error;
        ASSERT_TRUE(re.CreateDispatch(u"vbscript.regexp", &error)) << std::hex << error.m_sc;
    }
    void TearDown() override {
        // The object must go before the apartment closes. Left to the driver's own destructor, the
        // release would come after CoUninitialize.
        re.ReleaseDispatch();
        CoUninitialize();
    }

    void Set(DISPID id, const ComVariant& v) { re.SetProperty(id, v); }

    // One match as plain data. Position and length count UTF-16 units, with positions from zero,
    // and the defaulted comparison lets whole vectors be checked with EXPECT_EQ.
    struct Found {
        std::u16string value;
        LONG first;
        LONG length;
        bool operator==(const Found&) const = default;
    };

    // The match collection Execute gives; the caller's driver releases it.
    IDispatch* Collection(std::u16string_view source) {
        ComVariant arg(source);
        IDispatch* collection = nullptr;
        re.InvokeHelper(kExecute, DISPATCH_METHOD, VT_DISPATCH, &collection, &arg, 1);
        return collection;
    }

    // The sub-matches of match `index` of a collection.
    static IDispatch* SubMatchesOf(COleDispatchDriver& matches, LONG index) {
        ComVariant i(index);
        // The local driver takes over the match and releases it on return. The sub-match
        // collection carries its own reference, which passes to the caller.
        IDispatch* m = nullptr;
        matches.InvokeHelper(DISPID_VALUE, DISPATCH_METHOD | DISPATCH_PROPERTYGET, VT_DISPATCH, &m, &i, 1);
        COleDispatchDriver match(m);
        IDispatch* s = nullptr;
        match.GetProperty(kSubMatches, VT_DISPATCH, &s);
        return s;
    }

    // Runs the pattern and copies each match out of the collection by index, so the result stays
    // valid after the COM objects are released. A failing call throws COleDispatchException
    // through to the test.
    std::vector<Found> Execute(std::u16string_view source) {
        COleDispatchDriver matches(Collection(source));
        LONG count = 0;
        matches.GetProperty(kCount, VT_I4, &count);
        std::vector<Found> out;
        for (LONG i = 0; i < count; ++i) {
            ComVariant index(i);
            IDispatch* m = nullptr;
            matches.InvokeHelper(DISPID_VALUE, DISPATCH_METHOD | DISPATCH_PROPERTYGET, VT_DISPATCH, &m, &index, 1);
            COleDispatchDriver match(m);
            Found f;
            CString value;
            match.GetProperty(DISPID_VALUE, VT_BSTR, &value);
            f.value = value.Str();
            match.GetProperty(kFirstIndex, VT_I4, &f.first);
            match.GetProperty(kLength, VT_I4, &f.length);
            out.push_back(f);
        }
        return out;
    }

    COleDispatchDriver re;
};

TEST_F(RegExpObjectTest, ExecuteReportsMatchesInUtf16Units) {
    struct Case {
        const char16_t* pattern;
        bool ignoreCase, global, multiline;
        const char16_t* source;
        std::vector<Found> expected;
    };
    // Without Global only the first match is reported: b+ on "abbcb" gives "bb" at 1, and with
    // Global also "b" at 4. In the surrogate pair case the length is 3, one unit for x and two for
    // the character after it.
    const Case cases[] = {
        {u"b+", false, false, false, u"abbcb", {{u"bb", 1, 2}}},
        {u"b+", false, true, false, u"abbcb", {{u"bb", 1, 2}, {u"b", 4, 1}}},
        {u"B", false, true, false, u"abc", {}},
        {u"B", true, true, false, u"abc", {{u"b", 1, 1}}},
        // A character outside the basic plane counts two units before a match.
        {u"x.", false, false, false, u"\U00020BB7x\U00020BB7", {{u"x\U00020BB7", 2, 3}}},
        {u"^b", false, true, false, u"a\nb", {}},
        {u"^b", false, true, true, u"a\nb", {{u"b", 2, 1}}},
        // Empty matches: each moves the next search on by one character.
        {u"a*", false, true, false, u"ba", {{u"", 0, 0}, {u"a", 1, 1}, {u"", 2, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(CString(c.pattern).ToUtf8()) + " on " + CString(c.source).ToUtf8());
        // One object serves all the cases, so all four properties are set each time. A flag left
        // out would keep its value from the previous case.
        Set(kPattern, ComVariant(c.pattern));
        Set(kIgnoreCase, ComVariant(c.ignoreCase));
        Set(kGlobal, ComVariant(c.global));
        Set(kMultiline, ComVariant(c.multiline));
        EXPECT_EQ(Execute(c.source), c.expected);
    }
}

TEST_F(RegExpObjectTest, SubMatchesGiveGroupTextOrEmpty) {
    Set(kPattern, ComVariant(u"(\\d+)-(x)?(y)"));
    // The match is "12-y": group 1 takes "12", the optional group 2 is skipped, and group 3 takes
    // "y". Skipped groups still count, hence 3 items.
    COleDispatchDriver matches(Collection(u"ab12-y"));
    COleDispatchDriver sub(SubMatchesOf(matches, 0));
    LONG count = 0;
    sub.GetProperty(kCount, VT_I4, &count);
    ASSERT_EQ(count, 3);
    std::vector<ComVariant> items(3);
    for (LONG i = 0; i < 3; ++i) {
        ComVariant index(i);
        sub.InvokeHelper(DISPID_VALUE, DISPATCH_METHOD | DISPATCH_PROPERTYGET, VT_VARIANT, items[i].Out(), &index, 1);
    }
    ASSERT_EQ(items[0].vt, VT_BSTR);
    EXPECT_EQ(WStrView(items[0].bstrVal), u"12");
    EXPECT_EQ(items[1].vt, VT_EMPTY);  // (x) took no part
    ASSERT_EQ(items[2].vt, VT_BSTR);
    EXPECT_EQ(WStrView(items[2].bstrVal), u"y");

    // Indexes run from 0 to 2, so 3 is the first one out of range. It must raise an error, not
    // return Empty, which would look like a group that took no part.
    ComVariant past(LONG(3));
    ComVariant out;
    EXPECT_THROW(sub.InvokeHelper(DISPID_VALUE, DISPATCH_METHOD | DISPATCH_PROPERTYGET, VT_VARIANT, out.Out(), &past, 1),
                 COleDispatchException);
}

// The texts an enumerator hands out, up to its end: a match's Value, a
// sub-match's own text, "(empty)" for Empty.
std::vector<std::u16string> Enumerated(IEnumVARIANT* e) {
    std::vector<std::u16string> out;
    // The bound keeps an enumerator that never reports its end from hanging the test. The item is
    // declared inside the loop so that each round starts empty and frees what it received.
    for (int guard = 0; guard < 100; ++guard) {
        ComVariant item;
        // A null count pointer is allowed when asking for a single item. Any result other than
        // S_OK ends the walk.
        if (e->Next(1, item.Out(), nullptr) != S_OK) break;
        if (item.vt == VT_DISPATCH) {
            // FALSE leaves the reference with the variant, which releases it at the end of the
            // round. A driver that also released it would drop one reference too many.
            COleDispatchDriver match(item.pdispVal, FALSE);
            CString value;
            match.GetProperty(DISPID_VALUE, VT_BSTR, &value);
            out.push_back(value.Str());
        } else {
            out.push_back(item.vt == VT_EMPTY ? u"(empty)" : std::u16string(WStrView(item.bstrVal)));
        }
    }
    return out;
}

// A collection's _NewEnum (reached by name as a script reaches it).
ComPtr<IEnumVARIANT> NewEnum(COleDispatchDriver& collection) {
    // The lower-case spelling checks that name lookup ignores case. The cast is there because
    // GetIDsOfNames takes non-const name pointers, though the name is only input.
    LPOLESTR name = const_cast<LPOLESTR>(u"_newenum");
    DISPID id = 0;
    EXPECT_EQ(collection.m_lpDispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
    EXPECT_EQ(id, DISPID_NEWENUM);
    IUnknown* unknown = nullptr;
    collection.GetProperty(id, VT_UNKNOWN, &unknown);
    ComPtr<IEnumVARIANT> e;
    // QueryInterface adds a reference of its own for the smart pointer, so the one that came with
    // the property is released here. If no object came back, the result is a null pointer, which
    // callers assert on.
    if (unknown) {
        EXPECT_EQ(unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(e.Put())), S_OK);
        unknown->Release();
    }
    return e;
}

TEST_F(RegExpObjectTest, CollectionsEnumerateTheirItems) {
    Set(kPattern, ComVariant(u"(\\d)(x)?"));
    Set(kGlobal, ComVariant(true));
    // The pattern finds "1", "2x" and "3". Only the second match has its optional group filled,
    // which the sub-match checks at the end rely on.
    COleDispatchDriver matches(Collection(u"1a2x3"));

    ComPtr<IEnumVARIANT> e = NewEnum(matches);
    ASSERT_TRUE(e);
    EXPECT_EQ(Enumerated(e.Get()), (std::vector<std::u16string>{u"1", u"2x", u"3"}));

    // Several at once, past the end, skipping, and a clone going on from
    // where its original stands.
    ASSERT_EQ(e->Reset(), S_OK);
    ComVariant two[2];
    // The starting value 9 can't be a valid answer, so the check for 2 shows that the count was
    // really written.
    ULONG fetched = 9;
    EXPECT_EQ(e->Next(2, two, &fetched), S_OK);
    EXPECT_EQ(fetched, 2u);
    EXPECT_EQ(two[0].vt, VT_DISPATCH);
    EXPECT_EQ(two[1].vt, VT_DISPATCH);
    ComVariant rest[2];
    // Two of three items are gone, so asking for two more yields one, with S_FALSE and a count of
    // 1. The unused slot stays Empty.
    EXPECT_EQ(e->Next(2, rest, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(rest[1].vt, VT_EMPTY);
    EXPECT_EQ(e->Next(1, rest, nullptr), S_FALSE);
    // When more than one item is requested the count pointer is required, as the caller couldn't
    // otherwise tell how many slots were filled.
    EXPECT_EQ(e->Next(2, rest, nullptr), E_POINTER);
    ASSERT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Skip(1), S_OK);
    ComPtr<IEnumVARIANT> clone;
    ASSERT_EQ(e->Clone(clone.Put()), S_OK);
    // Running the clone to its end must not move the original, which is why the next line expects
    // the same two items again.
    EXPECT_EQ(Enumerated(clone.Get()), (std::vector<std::u16string>{u"2x", u"3"}));
    EXPECT_EQ(Enumerated(e.Get()), (std::vector<std::u16string>{u"2x", u"3"}));
    EXPECT_EQ(e->Reset(), S_OK);
    // Skipping four of three items reports S_FALSE and leaves the enumerator at its end, so
    // nothing follows.
    EXPECT_EQ(e->Skip(4), S_FALSE);
    EXPECT_TRUE(Enumerated(e.Get()).empty());

    // The sub-matches of each match, the group that took no part as Empty.
    const std::vector<std::u16string> groups[] = {{u"1", u"(empty)"}, {u"2", u"x"}, {u"3", u"(empty)"}};
    for (LONG i = 0; i < 3; ++i) {
        COleDispatchDriver sub(SubMatchesOf(matches, i));
        ComPtr<IEnumVARIANT> subEnum = NewEnum(sub);
        ASSERT_TRUE(subEnum);
        EXPECT_EQ(Enumerated(subEnum.Get()), groups[i]) << i;
    }
}

TEST_F(RegExpObjectTest, TestAndReplace) {
    Set(kPattern, ComVariant(u"a(b)"));
    BOOL found = FALSE;
    ComVariant yes(u"xxabx"), no(u"xxbax");
    re.InvokeHelper(kTest, DISPATCH_METHOD, VT_BOOL, &found, &yes, 1);
    EXPECT_TRUE(found);
    // The result still holds TRUE from the call before, so FALSE here shows that a failed match
    // writes its answer.
    re.InvokeHelper(kTest, DISPATCH_METHOD, VT_BOOL, &found, &no, 1);
    EXPECT_FALSE(found);

    // Arguments go in call order: the source text, then the replacement. For a match of "ab", $1
    // is "b" and $& is the whole match, so "[$1$&]" becomes "[bab]".
    ComVariant args[2] = {ComVariant(u"ab-ab"), ComVariant(u"[$1$&]")};
    CString replaced;
    re.InvokeHelper(kReplace, DISPATCH_METHOD, VT_BSTR, &replaced, args, 2);
    EXPECT_EQ(replaced.Str(), u"[bab]-ab");
    // With Global set, the same call replaces both occurrences instead of the first one alone.
    Set(kGlobal, ComVariant(true));
    re.InvokeHelper(kReplace, DISPATCH_METHOD, VT_BSTR, &replaced, args, 2);
    EXPECT_EQ(replaced.Str(), u"[bab]-[bab]");
}

TEST_F(RegExpObjectTest, BadPatternFailsWhenUsed) {
    Set(kPattern, ComVariant(u"(a"));  // setting it is accepted
    ComVariant arg(u"a");
    IDispatch* collection = nullptr;
    try {
        re.InvokeHelper(kExecute, DISPATCH_METHOD, VT_DISPATCH, &collection, &arg, 1);
        FAIL() << "no exception";
    } catch (const COleDispatchException& e) {
        EXPECT_EQ(e.m_strDescription.Str(), u"Syntax error in regular expression");
    }
    // The failed call must leave the output untouched. Nothing was handed over, so there is
    // nothing to release.
    EXPECT_EQ(collection, nullptr);
}

// The matcher goes one level deeper for every character a match takes in:
// a text that would use up the thread's stack fails the call instead of
// ending the process, and the object goes on working.
TEST_F(RegExpObjectTest, TextTooLongForTheStackFailsTheCall) {
    Set(kPattern, ComVariant(u"(a|b)*c"));
    // Two million characters that the group can take one by one, with no c to finish on, push the
    // matcher far past its depth limit.
    const std::u16string longText(2000000, u'a');
    ComVariant huge{std::u16string_view(longText)};
    // Expects one method call to fail with the out-of-stack description. A missing exception is
    // recorded without ending the test, so the remaining methods are still tried on the same
    // object.
    auto expectOutOfStack = [&](DISPID id, const VARIANT* args, UINT count, VARTYPE type, void* result) {
        try {
            re.InvokeHelper(id, DISPATCH_METHOD, type, result, args, count);
            ADD_FAILURE() << "no exception for member " << id;
        } catch (const COleDispatchException& e) {
            EXPECT_EQ(e.m_strDescription.Str(), u"Out of stack space");
        }
    };
    IDispatch* collection = nullptr;
    expectOutOfStack(kExecute, &huge, 1, VT_DISPATCH, &collection);
    EXPECT_EQ(collection, nullptr);
    BOOL found = FALSE;
    expectOutOfStack(kTest, &huge, 1, VT_BOOL, &found);
    ComVariant args[2] = {huge, ComVariant(u"x")};
    CString replaced;
    expectOutOfStack(kReplace, args, 2, VT_BSTR, &replaced);

    // A long text within reach still matches whole.
    const std::u16string fits = std::u16string(3000, u'b') + u"c";
    // The 3000 b's and the final c give one match of 3001 units from position 0. It runs on the
    // object that has just failed three times, with the pattern still set from the start.
    EXPECT_EQ(Execute(fits), (std::vector<Found>{{fits, 0, 3001}}));
}

// How long a text can be matched does not depend on the stack of the thread
// that calls: a caller on a small stack matches what any other caller does.
TEST_F(RegExpObjectTest, ReachDoesNotDependOnTheCallersStack) {
    Set(kPattern, ComVariant(u"(a|b)*c"));
    const std::u16string fits = std::u16string(3000, u'b') + u"c";
    std::vector<Found> found;
    std::string failure;
    // Exceptions are caught inside the call because one leaving a thread's start function would
    // end the process. The text is kept for the main thread to check.
    auto call = [&] {
        try {
            found = Execute(fits);
        } catch (const COleDispatchException& e) {
            failure = e.what();
        }
    };
    using Call = decltype(call);
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // Half a megabyte, chosen explicitly so that the test doesn't depend on the platform's default
    // thread stack size.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
    pthread_t thread;
    // pthread_create accepts only a plain function pointer, so the capturing lambda travels by
    // address through the void pointer and is called from a captureless one.
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* c) -> void* {
                      (*static_cast<Call*>(c))();
                      return nullptr;
                  },
                  &call),
              0);
    pthread_attr_destroy(&attr);
    // The worker writes to locals of this function, so the join has to come before they are read
    // and before they go out of scope.
    pthread_join(thread, nullptr);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(found, (std::vector<Found>{{fits, 0, 3001}}));
}

// Uses a plain TEST because the fixture would already have initialised the apartment. The ProgID
// lookup works without one, while creating the object returns CO_E_NOTINITIALIZED until
// CoInitialize has run.
TEST(RegExpActivation, ProgIdNeedsNoRegistryEntry) {
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"VBScript.RegExp", &clsid), S_OK);
    EXPECT_TRUE(IsEqualGUID(clsid, CLSID_VBScriptRegExp));
    IDispatch* d = nullptr;
    // Activation still needs an initialised apartment.
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&d)),
              CO_E_NOTINITIALIZED);
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&d)),
              S_OK);
    ASSERT_NE(d, nullptr);
    // Released by hand, and before CoUninitialize, since no driver owns this pointer.
    d->Release();
    CoUninitialize();
}

}  // namespace
