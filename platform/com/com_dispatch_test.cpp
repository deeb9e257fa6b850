/*
 * Drives objects built on DispatchObject through IDispatch, as a scripting client would, and
 * checks what comes back. Tester, Racer and Wide each declare their members with a
 * DispatchBuilder; Call lays out the arguments and runs one Invoke, and Outcome keeps what the
 * call returned. Further tests query the type information made from such declarations, use
 * declarations directly without a COM object, and expect inconsistent ones to be refused. The
 * DISPIDs in the calls are the numbers written in the DeclareDispatch functions, so the two must
 * change together.
 */
#include <gtest/gtest.h>

#include <climits>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/afxexcept.h"
#include "platform/com/comptr.h"
#include "platform/com/dispatch.h"
#include "platform/com/typeinfo.h"
#include "platform/com/com_testobjects.h"
#include "platform/utf16.h"
#include "platform/winerror.h"

namespace {

constexpr IID IID_ITester = *ParseGuid(u"{5A0C1F3E-9B7D-4C2A-8E61-0D4F2B3C7A91}");

class Tester : public DispatchObject<Tester> {
public:
    // Each entry gives DISPID, name, result type, parameters and the function to call, which may
    // be a member function or a lambda that takes the object first.
    // TypeInformationDescribesEveryMember depends on this list: it expects twelve members, the
    // second with DISPID 2, and none with DISPID 13.
    static std::shared_ptr<const DispatchInterface> DeclareDispatch() {
        return DispatchBuilder<Tester>(u"ITester", IID_ITester)
            .Method(1, u"Join", VT_BSTR, {{u"lpText", VT_BSTR}, {u"nCount", VT_I4}}, &Tester::Join)
            .Method(2, u"Sub", VT_I4, {{u"a", VT_I4}, {u"b", VT_I4}}, &Tester::Sub)
            .Property(3, u"Name", VT_BSTR, &Tester::GetName, &Tester::SetName)
            .PropertyGet(4, u"Calls", VT_I4, [](Tester& t) { return t.calls; })
            .Method(5, u"Fail", VT_EMPTY, {{u"kind", VT_I4}}, &Tester::Fail)
            .Method(6, u"IsBig", VT_BOOL, {{u"hFile", VT_I8}},
                    [](Tester&, LONGLONG v) { return static_cast<BOOL>(v > 0xFFFFFFFFLL); })
            .Method(7, u"OnStart", VT_HRESULT, {{u"pUnk", VT_UNKNOWN}}, &Tester::OnStart)
            .Method(8, u"Twice", VT_EMPTY, {{u"pv", VT_VARIANT}}, &Tester::Twice)
            .PropertyPut(9, u"Sink", VT_I4, [](Tester& t, LONG v) { t.sink = v; })
            .Method(10, u"Length", VT_I4, {{u"lpText", VT_BSTR}}, &Tester::Length)
            .Method(11, u"GetLogFolder", VT_BSTR, {}, [](Tester&) { return std::u16string(u"C:\\log\\"); })
            .Method(12, u"Flags", VT_I4, {{u"bWin32", VT_BOOL}, {u"bAuto", VT_BOOL}, {u"nShort", VT_BOOL}},
                    [](Tester&, BOOL win32, bool automation, VARIANT_BOOL raw) { return win32 * 100 + automation * 10 + raw; })
            .Build();
    }

    std::u16string Join(LPCOLESTR text, LONG count) {
        ++calls;
        return std::u16string(WStrView(text)) + u"|" + Utf8ToUtf16(std::to_string(count));
    }
    LONG Sub(LONG a, LONG b) { return a - b; }
    std::u16string GetName() const { return name; }
    void SetName(std::u16string_view v) { name = v; }
    // Each kind from 1 to 5 throws a different sort of exception, for
    // ExceptionsBecomeDispatchExceptions to compare; another number, such as 0, returns normally.
    void Fail(LONG kind) {
        switch (kind) {
        // The two escaped bytes are the UTF-8 form of the letter U+00FC, so the description shows
        // whether the text was decoded as UTF-8.
        case 1: throw std::runtime_error("disk on fire \xC3\xBC");
        case 2: throw std::bad_alloc();
        case 3: throw 42;
        case 4: throw CFileException(CFileException::fileNotFound, ERROR_FILE_NOT_FOUND, u"C:\\data\\x.dat");
        case 5: AfxThrowMemoryException();
        }
    }
    // Returns S_FALSE, a success code other than S_OK, so that a test can tell the member's own
    // result from a plain success. The pointer is stored without AddRef and is valid only while
    // the caller holds the object.
    HRESULT OnStart(IUnknown* unk) {
        if (!unk) return E_NOINTERFACE;
        seen = unk;
        return S_FALSE;
    }
    // Works in place on the caller's variant. The conversion goes into n first, so a value that is
    // not a number leaves v as it was.
    void Twice(VARIANT* v) {
        ComVariant n;
        if (SUCCEEDED(VariantChangeType(&n, v, 0, VT_I4))) {
            // Releases what v held, such as the string "21", before the number overwrites the
            // pointer to it.
            VariantClear(v);
            v->vt = VT_I4;
            v->lVal = n.lVal * 2;
        }
    }
    LONG Length(LPCOLESTR text) {
        // The length is 0 for a null and for an empty text alike, so the null is recorded
        // separately.
        sawNull = text == nullptr;
        return static_cast<LONG>(WStrLen(text));
    }

    LONG calls = 0;
    LONG sink = 0;
    std::u16string name = u"first";
    IUnknown* seen = nullptr;
    bool sawNull = false;
};

// One Invoke, its arguments given first to last (they are reversed into
// rgvarg as a caller does); named ones follow the positional ones.
struct Outcome {
    HRESULT hr;
    ComVariant result;
    // 999 is no index that a test uses, so finding it afterwards shows that Invoke did not write
    // the argument number.
    UINT argErr = 999;
    EXCEPINFO excep{};
    // Frees the strings that a failed call put into excep. Run hands the Outcome out by
    // unique_ptr, so it is not copied and the strings are freed once.
    ~Outcome() { ClearExcepInfo(&excep); }
};

// Describes one call as an aggregate: object, DISPID, flags, arguments and named DISPIDs are
// filled in that order, and the trailing ones may be left out. obj is borrowed.
struct Call {
    IDispatch* obj;
    DISPID id;
    WORD flags = DISPATCH_METHOD;
    std::vector<ComVariant> args = {};
    std::vector<DISPID> named = {};  // DISPIDs of the last named.size() args, in the same order

    // Converts the arguments to the layout of DISPPARAMS and invokes once. With args {10, 3} and
    // named {1}, positional is 1 and rg becomes {3, 10}: the named 3 first, then the positional
    // 10. named must not be longer than args, or the subtraction wraps around.
    std::unique_ptr<Outcome> Run() {
        auto out = std::make_unique<Outcome>();
        // Plain VARIANT copies share the strings and pointers of args and do not release them;
        // args stays the owner and outlives the call.
        std::vector<VARIANT> rg(args.size());
        // rgvarg: named arguments first (in the order of rgdispidNamedArgs),
        // then the positional ones last to first.
        std::size_t positional = args.size() - named.size();
        std::size_t k = 0;
        for (std::size_t i = 0; i < named.size(); ++i) rg[k++] = args[positional + i];
        for (std::size_t i = positional; i-- > 0;) rg[k++] = args[i];
        DISPPARAMS dp{rg.data(), named.empty() ? nullptr : named.data(), static_cast<UINT>(args.size()),
                      static_cast<UINT>(named.size())};
        out->hr = obj->Invoke(id, IID_NULL, 0x0409, flags, &dp, &out->result, &out->excep, &out->argErr);
        return out;
    }
};

class DispatchTest : public ::testing::Test {
protected:
    // tester holds the reference and obj merely borrows the pointer. Members are initialised in
    // the order of their declaration, so tester has to stay first.
    ComPtr<Tester> tester = MakeCom<Tester>();
    IDispatch* obj = tester.Get();
};

TEST_F(DispatchTest, NamesResolveInAnyCase) {
    struct Case { const char16_t* name; DISPID id; };
    const Case cases[] = {{u"Join", 1}, {u"join", 1}, {u"SUB", 2}, {u"nAmE", 3}, {u"getlogfolder", 11}};
    for (const Case& c : cases) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(c.name)};
        DISPID id = 12345;
        EXPECT_EQ(obj->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK) << Utf16ToUtf8(c.name);
        EXPECT_EQ(id, c.id) << Utf16ToUtf8(c.name);
    }
    LPOLESTR unknown[] = {const_cast<LPOLESTR>(u"Joinx")};
    DISPID id = 12345;
    EXPECT_EQ(obj->GetIDsOfNames(IID_NULL, unknown, 1, 0, &id), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(id, DISPID_UNKNOWN);
    EXPECT_EQ(obj->GetIDsOfNames(IID_IDispatch, unknown, 1, 0, &id), DISP_E_UNKNOWNINTERFACE);
}

TEST_F(DispatchTest, ParameterNamesResolveToTheirPositions) {
    // The first name is the member, the others are parameters of it, and each parameter's id is
    // its zero-based position: b is 1 and a is 0 whatever order they are asked in.
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"sub"), const_cast<LPOLESTR>(u"B"), const_cast<LPOLESTR>(u"a")};
    DISPID ids[3] = {};
    ASSERT_EQ(obj->GetIDsOfNames(IID_NULL, names, 3, 0, ids), S_OK);
    EXPECT_EQ(std::vector<DISPID>(ids, ids + 3), (std::vector<DISPID>{2, 1, 0}));
    LPOLESTR bad[] = {const_cast<LPOLESTR>(u"Sub"), const_cast<LPOLESTR>(u"c"), const_cast<LPOLESTR>(u"a")};
    EXPECT_EQ(obj->GetIDsOfNames(IID_NULL, bad, 3, 0, ids), DISP_E_UNKNOWNNAME);
    // One unknown name fails the call, yet the remaining names are still resolved and only the
    // unknown one gets DISPID_UNKNOWN.
    EXPECT_EQ(std::vector<DISPID>(ids, ids + 3), (std::vector<DISPID>{2, DISPID_UNKNOWN, 0}));
}

TEST_F(DispatchTest, ArgumentsArriveLastToFirst) {
    auto r = Call{obj, 2, DISPATCH_METHOD, {LONG(10), LONG(3)}}.Run();
    ASSERT_EQ(r->hr, S_OK);
    EXPECT_EQ(r->result.vt, VT_I4);
    // 10 - 3 is 7; with the order of the arguments mixed up the result would be -7.
    EXPECT_EQ(r->result.lVal, 7);
    // Each argument is coerced to its own declared type.
    r = Call{obj, 1, DISPATCH_METHOD, {LONG(12), ComVariant(u" 5 ")}}.Run();
    ASSERT_EQ(r->hr, S_OK);
    EXPECT_EQ(r->result.vt, VT_BSTR);
    // The number 12 becomes text for lpText, and the text " 5 ", spaces included, becomes the
    // number 5 for nCount.
    EXPECT_EQ(BstrView(r->result.bstrVal), u"12|5");
}

TEST_F(DispatchTest, NamedArgumentsGoToTheirParameters) {
    // Sub(b:=3) with a given positionally.
    auto r = Call{obj, 2, DISPATCH_METHOD, {LONG(10), LONG(3)}, {1}}.Run();
    ASSERT_EQ(r->hr, S_OK);
    EXPECT_EQ(r->result.lVal, 7);
    // Both named, in reverse order.
    r = Call{obj, 2, DISPATCH_METHOD, {LONG(3), LONG(10)}, {1, 0}}.Run();
    // The named list {1, 0} pairs 3 with b and 10 with a, so the call is again 10 - 3.
    ASSERT_EQ(r->hr, S_OK);
    EXPECT_EQ(r->result.lVal, 7);
    // The same parameter twice, or one that does not exist.
    r = Call{obj, 2, DISPATCH_METHOD, {LONG(3), LONG(10)}, {1, 1}}.Run();
    EXPECT_EQ(r->hr, DISP_E_PARAMNOTFOUND);
    r = Call{obj, 2, DISPATCH_METHOD, {LONG(10), LONG(3)}, {0}}.Run();
    EXPECT_EQ(r->hr, DISP_E_PARAMNOTFOUND);  // a is positional already
    r = Call{obj, 2, DISPATCH_METHOD, {LONG(10), LONG(3)}, {2}}.Run();
    EXPECT_EQ(r->hr, DISP_E_PARAMNOTFOUND);
}

// Runs the combinations of member kind and call flags in one sequence on one object. The
// successful writes in the table leave name as "x" and sink as 5, and the checks after the loop
// read those values.
TEST_F(DispatchTest, KindsAndFlags) {
    struct Case { const char* what; DISPID id; WORD flags; std::vector<ComVariant> args; std::vector<DISPID> named; HRESULT hr; };
    // Script engines often send the method and property-read flags together, because their syntax
    // does not tell the two apart. A method refuses the read flag alone, whereas a property also
    // answers to the method flag. A property write passes the new value as an argument named
    // DISPID_PROPERTYPUT; without that name it is refused.
    const Case cases[] = {
        {"method as scripts call it", 11, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}, {}, S_OK},
        {"method as a property read", 11, DISPATCH_PROPERTYGET, {}, {}, DISP_E_MEMBERNOTFOUND},
        {"method written", 11, DISPATCH_PROPERTYPUT, {LONG(1)}, {DISPID_PROPERTYPUT}, DISP_E_MEMBERNOTFOUND},
        {"property read", 3, DISPATCH_PROPERTYGET, {}, {}, S_OK},
        {"property read as a call", 3, DISPATCH_METHOD, {}, {}, S_OK},
        {"property read with an argument", 3, DISPATCH_PROPERTYGET, {LONG(1)}, {}, DISP_E_BADPARAMCOUNT},
        {"property write", 3, DISPATCH_PROPERTYPUT, {ComVariant(u"x")}, {DISPID_PROPERTYPUT}, S_OK},
        {"write without the named value", 3, DISPATCH_PROPERTYPUT, {ComVariant(u"x")}, {}, DISP_E_PARAMNOTFOUND},
        {"write by reference", 3, DISPATCH_PROPERTYPUTREF, {ComVariant(u"x")}, {DISPID_PROPERTYPUT}, DISP_E_MEMBERNOTFOUND},
        {"read-only written", 4, DISPATCH_PROPERTYPUT, {LONG(1)}, {DISPID_PROPERTYPUT}, DISP_E_MEMBERNOTFOUND},
        {"write-only read", 9, DISPATCH_PROPERTYGET, {}, {}, DISP_E_MEMBERNOTFOUND},
        {"write-only written", 9, DISPATCH_PROPERTYPUT, {LONG(5)}, {DISPID_PROPERTYPUT}, S_OK},
        {"unknown DISPID", 99, DISPATCH_METHOD, {}, {}, DISP_E_MEMBERNOTFOUND},
        {"too few", 2, DISPATCH_METHOD, {LONG(1)}, {}, DISP_E_BADPARAMCOUNT},
        {"too many", 2, DISPATCH_METHOD, {LONG(1), LONG(2), LONG(3)}, {}, DISP_E_BADPARAMCOUNT},
        {"none for one", 10, DISPATCH_METHOD, {}, {}, DISP_E_BADPARAMCOUNT},
    };
    for (const Case& c : cases) {
        auto r = Call{obj, c.id, c.flags, c.args, c.named}.Run();
        EXPECT_EQ(r->hr, c.hr) << c.what;
    }
    EXPECT_EQ(tester->name, u"x");
    EXPECT_EQ(tester->sink, 5);
    auto r = Call{obj, 3, DISPATCH_PROPERTYGET}.Run();
    EXPECT_EQ(BstrView(r->result.bstrVal), u"x");
    r = Call{obj, 11, DISPATCH_METHOD | DISPATCH_PROPERTYGET}.Run();
    EXPECT_EQ(BstrView(r->result.bstrVal), u"C:\\log\\");
    // riid other than IID_NULL.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(obj->Invoke(11, IID_IDispatch, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
              DISP_E_UNKNOWNINTERFACE);
    // No place for a result is fine.
    EXPECT_EQ(obj->Invoke(11, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), S_OK);
}

TEST_F(DispatchTest, BadArgumentTypesNameTheArgument) {
    struct Case { const char* what; std::vector<ComVariant> args; HRESULT hr; UINT argErr; };
    ComVariant null;
    null.vt = VT_NULL;
    // The 999 in the last row is Outcome's starting value, so a call that succeeds must leave the
    // argument number unwritten. The text 99999999999 is a number but does not fit in 32 bits,
    // hence an overflow and not a type mismatch.
    const Case cases[] = {
        // Sub(a, b): a is rgvarg[1], b is rgvarg[0].
        {"a not a number", {ComVariant(u"abc"), LONG(1)}, DISP_E_TYPEMISMATCH, 1},
        {"b not a number", {LONG(1), ComVariant(u"x")}, DISP_E_TYPEMISMATCH, 0},
        {"b out of range", {LONG(1), ComVariant(u"99999999999")}, DISP_E_OVERFLOW, 0},
        {"a NULL", {null, LONG(1)}, DISP_E_TYPEMISMATCH, 1},
        {"a EMPTY counts as 0", {ComVariant(), LONG(1)}, S_OK, 999},
    };
    for (const Case& c : cases) {
        auto r = Call{obj, 2, DISPATCH_METHOD, c.args}.Run();
        EXPECT_EQ(r->hr, c.hr) << c.what;
        EXPECT_EQ(r->argErr, c.argErr) << c.what;
    }
    ComVariant bytes;
    bytes.vt = VT_ARRAY | VT_UI1;
    bytes.parray = SafeArrayCreateVector(VT_UI1, 0, 1);
    auto r = Call{obj, 2, DISPATCH_METHOD, {LONG(1), bytes}}.Run();
    // An array cannot be converted to VT_I4; as the second argument it sits at index 0 of rgvarg.
    EXPECT_EQ(r->hr, DISP_E_TYPEMISMATCH);
    EXPECT_EQ(r->argErr, 0u);
    EXPECT_EQ(tester->calls, 0);
}

TEST_F(DispatchTest, ByReferenceArgumentsAreReadAndWritten) {
    // The variants a and b only point to ten and three, so both have to live until the call is
    // over.
    LONG ten = 10;
    ComVariant three(u"3");
    ComVariant a, b;
    a.vt = VT_BYREF | VT_I4, a.plVal = &ten;
    b.vt = VT_BYREF | VT_VARIANT, b.pvarVal = &three;
    auto r = Call{obj, 2, DISPATCH_METHOD, {a, b}}.Run();
    ASSERT_EQ(r->hr, S_OK);
    // a is read through a pointer to a LONG, b through a pointer to a variant that itself holds
    // text and is then converted: 10 - 3 = 7.
    EXPECT_EQ(r->result.lVal, 7);
    // An in/out VARIANT argument writes back into the caller's variant.
    ComVariant x(u"21");
    ComVariant ref;
    ref.vt = VT_BYREF | VT_VARIANT, ref.pvarVal = &x;
    r = Call{obj, 8, DISPATCH_METHOD, {ref}}.Run();
    ASSERT_EQ(r->hr, S_OK);
    EXPECT_EQ(x.vt, VT_I4);
    EXPECT_EQ(x.lVal, 42);
}

TEST_F(DispatchTest, StringsStopAtTheirFirstNul) {
    ComVariant text(std::u16string_view(u"ab\0cd", 5));
    auto r = Call{obj, 10, DISPATCH_METHOD, {text}}.Run();
    ASSERT_EQ(r->hr, S_OK);
    EXPECT_EQ(r->result.lVal, 2);
    // A null BSTR reaches the member as null, and reads as empty.
    ComVariant nul;
    // Only the type is set; the string pointer is still null from construction, which is a legal
    // empty BSTR.
    nul.vt = VT_BSTR;
    r = Call{obj, 10, DISPATCH_METHOD, {nul}}.Run();
    EXPECT_EQ(r->result.lVal, 0);
    EXPECT_TRUE(tester->sawNull);
    r = Call{obj, 1, DISPATCH_METHOD, {nul, LONG(1)}}.Run();
    EXPECT_EQ(BstrView(r->result.bstrVal), u"|1");
}

TEST_F(DispatchTest, ExceptionsBecomeDispatchExceptions) {
    struct Case { LONG kind; SCODE scode; std::u16string text; };
    // The member's exception must not cross the Invoke boundary. Each row gives the failure code
    // and the description that should arrive in EXCEPINFO. For bad_alloc the text comes from
    // what(), since its wording is left to the standard library.
    const Case cases[] = {
        {1, E_FAIL, u"disk on fire \u00FC"},
        {2, E_OUTOFMEMORY, Utf8ToUtf16(std::bad_alloc().what())},
        {3, E_UNEXPECTED, u"unknown exception"},
        {4, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
         CFileException(CFileException::fileNotFound, ERROR_FILE_NOT_FOUND, u"C:\\data\\x.dat").GetText().Str()},
        {5, E_OUTOFMEMORY, CMemoryException().GetText().Str()},
    };
    for (const Case& c : cases) {
        auto r = Call{obj, 5, DISPATCH_METHOD, {c.kind}}.Run();
        EXPECT_EQ(r->hr, DISP_E_EXCEPTION) << c.kind;
        EXPECT_EQ(r->excep.scode, c.scode) << c.kind;
        EXPECT_EQ(BstrView(r->excep.bstrDescription), c.text) << c.kind;
        // Keeps a row from passing merely because both texts are empty.
        EXPECT_FALSE(c.text.empty());
        EXPECT_EQ(BstrView(r->excep.bstrSource), u"ITester");
    }
    // Without an EXCEPINFO the call still fails the same way.
    ComVariant one(LONG(1));
    DISPPARAMS dp{&one, nullptr, 1, 0};
    EXPECT_EQ(obj->Invoke(5, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr), DISP_E_EXCEPTION);
    // A member that does not throw leaves EXCEPINFO alone.
    auto r = Call{obj, 5, DISPATCH_METHOD, {LONG(0)}}.Run();
    EXPECT_EQ(r->hr, S_OK);
    EXPECT_EQ(r->excep.bstrDescription, nullptr);
}

TEST_F(DispatchTest, BooleanParametersInEachCppForm) {
    // BOOL gets 1, bool gets true, VARIANT_BOOL gets the raw -1.
    auto r = Call{obj, 12, DISPATCH_METHOD, {ComVariant(u"True"), LONG(5), true}}.Run();
    ASSERT_EQ(r->hr, S_OK);
    // "True" reaches the BOOL parameter as 1, the number 5 reaches the bool as true, and the raw
    // form keeps -1, which makes 109.
    EXPECT_EQ(r->result.lVal, 100 + 10 - 1);
    r = Call{obj, 12, DISPATCH_METHOD, {false, ComVariant(), LONG(0)}}.Run();
    ASSERT_EQ(r->hr, S_OK);
    EXPECT_EQ(r->result.lVal, 0);
}

TEST_F(DispatchTest, ResultsAreCoercedToTheDeclaredType) {
    struct Case { ComVariant arg; VARIANT_BOOL expected; };
    ComVariant big(5e9);
    // The member's limit is 0xFFFFFFFF, that is 4294967295. The first row lies one above it, and
    // the text row equals it and so is not big. The text and the double also show the conversion
    // to VT_I8 on the way in.
    const Case cases[] = {{LONGLONG(0x100000000LL), VARIANT_TRUE}, {LONG(7), VARIANT_FALSE}, {big, VARIANT_TRUE},
                          {ComVariant(u"4294967295"), VARIANT_FALSE}};
    for (const Case& c : cases) {
        auto r = Call{obj, 6, DISPATCH_METHOD, {c.arg}}.Run();
        ASSERT_EQ(r->hr, S_OK);
        EXPECT_EQ(r->result.vt, VT_BOOL);
        // The member returns BOOL 1, which has to become VARIANT_TRUE, -1.
        EXPECT_EQ(r->result.boolVal, c.expected);
    }
}

TEST_F(DispatchTest, HresultResultsBecomeTheCallsResult) {
    auto r = Call{obj, 7, DISPATCH_METHOD, {ComVariant()}}.Run();
    // An empty variant arrives as a null IUnknown pointer, for which OnStart fails. Its HRESULT
    // becomes the return value of Invoke, and no result is stored.
    EXPECT_EQ(r->hr, E_NOINTERFACE);
    EXPECT_EQ(r->result.vt, VT_EMPTY);
    Probe* p = new Probe;
    r = Call{obj, 7, DISPATCH_METHOD, {ComVariant(static_cast<IUnknown*>(p))}}.Run();
    EXPECT_EQ(r->hr, S_FALSE);
    EXPECT_EQ(tester->seen, p);
    // The Call and its arguments were destroyed at the end of that statement, so a count of 1
    // means that nobody kept a reference; tester->seen is an address to compare and no more.
    EXPECT_EQ(p->Refs(), 1u);  // borrowed only
    p->Release();
}

TEST_F(DispatchTest, AnswersItsInterfaces) {
    const IID* yes[] = {&IID_IUnknown, &IID_IDispatch, &IID_ITester};
    for (const IID* iid : yes) {
        void* p = nullptr;
        ASSERT_EQ(obj->QueryInterface(*iid, &p), S_OK);
        EXPECT_EQ(p, static_cast<void*>(obj));
        static_cast<IUnknown*>(p)->Release();
    }
    // A value other than null, so that the check below proves that the failed query cleared it.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(obj->QueryInterface(IID_IClassFactory, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(tester->AddRef(), 2u);
    EXPECT_EQ(tester->Release(), 1u);
}

TEST_F(DispatchTest, TypeInformationDescribesEveryMember) {
    UINT count = 0;
    ASSERT_EQ(obj->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    ComPtr<ITypeInfo> ti;
    EXPECT_EQ(obj->GetTypeInfo(1, 0, ti.Put()), DISP_E_BADINDEX);
    ASSERT_EQ(obj->GetTypeInfo(0, 0, ti.Put()), S_OK);

    GUID g;
    ASSERT_EQ(ti->GetGuid(&g), S_OK);
    EXPECT_EQ(g, IID_ITester);
    ComBstr name;
    ASSERT_EQ(ti->GetDocumentation(MEMBERID_NIL, name.Out()), S_OK);
    EXPECT_EQ(name.View(), u"ITester");
    UINT members = 0;
    ASSERT_EQ(ti->GetMemberCount(&members), S_OK);
    EXPECT_EQ(members, 12u);

    struct Case { const char16_t* name; int invkind; VARTYPE result; std::vector<VARTYPE> params; std::vector<std::u16string> names; };
    // Names come back in their declared spelling, the member first and then its parameters, even
    // where the lookup used another case, as with join. A property that can be read and written
    // has both invoke kinds in one entry.
    const Case cases[] = {
        {u"join", INVOKE_FUNC, VT_BSTR, {VT_BSTR, VT_I4}, {u"Join", u"lpText", u"nCount"}},
        {u"Name", INVOKE_PROPERTYGET | INVOKE_PROPERTYPUT, VT_BSTR, {}, {u"Name"}},
        {u"Calls", INVOKE_PROPERTYGET, VT_I4, {}, {u"Calls"}},
        {u"Sink", INVOKE_PROPERTYPUT, VT_I4, {}, {u"Sink"}},
        {u"Fail", INVOKE_FUNC, VT_EMPTY, {VT_I4}, {u"Fail", u"kind"}},
        {u"IsBig", INVOKE_FUNC, VT_BOOL, {VT_I8}, {u"IsBig", u"hFile"}},
        {u"OnStart", INVOKE_FUNC, VT_HRESULT, {VT_UNKNOWN}, {u"OnStart", u"pUnk"}},
        {u"Twice", INVOKE_FUNC, VT_EMPTY, {VT_VARIANT}, {u"Twice", u"pv"}},
    };
    for (const Case& c : cases) {
        LPOLESTR n = const_cast<LPOLESTR>(c.name);
        MEMBERID id = 0;
        ASSERT_EQ(ti->GetIDsOfNames(&n, 1, &id), S_OK) << Utf16ToUtf8(c.name);
        MEMBERDESC d{};
        ASSERT_EQ(ti->GetMemberDescOfId(id, &d), S_OK);
        EXPECT_EQ(d.memid, id);
        EXPECT_EQ(d.invkind, c.invkind) << Utf16ToUtf8(c.name);
        EXPECT_EQ(d.vtResult, c.result) << Utf16ToUtf8(c.name);
        EXPECT_EQ(std::vector<VARTYPE>(d.rgvtParams, d.rgvtParams + d.cParams), c.params) << Utf16ToUtf8(c.name);
        // Four slots are enough for the rows here, whose longest list has three names. The strings
        // returned belong to the caller, which frees them.
        BSTR names[4] = {};
        UINT got = 0;
        ASSERT_EQ(ti->GetNames(id, names, 4, &got), S_OK);
        std::vector<std::u16string> seen;
        for (UINT i = 0; i < got; ++i) {
            seen.emplace_back(BstrView(names[i]));
            SysFreeString(names[i]);
        }
        EXPECT_EQ(seen, c.names) << Utf16ToUtf8(c.name);
    }
    // GetNames stops at the room it is given.
    BSTR one[1] = {};
    UINT got = 0;
    ASSERT_EQ(ti->GetNames(1, one, 1, &got), S_OK);
    EXPECT_EQ(got, 1u);
    SysFreeString(one[0]);
    // Positions and unknown members.
    MEMBERDESC d{};
    // GetMemberDesc counts positions from 0, while GetMemberDescOfId takes DISPIDs: position 1 is
    // Sub with DISPID 2, and position 12 is just past the twelve members.
    ASSERT_EQ(ti->GetMemberDesc(1, &d), S_OK);
    EXPECT_EQ(d.memid, 2);
    EXPECT_EQ(ti->GetMemberDesc(12, &d), TYPE_E_ELEMENTNOTFOUND);
    EXPECT_EQ(ti->GetMemberDescOfId(13, &d), TYPE_E_ELEMENTNOTFOUND);
    EXPECT_EQ(ti->GetNames(13, one, 1, &got), TYPE_E_ELEMENTNOTFOUND);
}

// Name lookups of one DISPID by every spelling a caller may use, through the
// object and through its type information; asked twice, so that an answer
// kept from the first lookup would have to agree with the declaration too.
TEST_F(DispatchTest, ObjectsOfOneClassShareOneTypeInformation) {
    ComPtr<Tester> other = MakeCom<Tester>();
    ComPtr<ITypeInfo> first, second, again;
    ASSERT_EQ(obj->GetTypeInfo(0, 0, first.Put()), S_OK);
    ASSERT_EQ(other->GetTypeInfo(0, 0, second.Put()), S_OK);
    EXPECT_EQ(first.Get(), second.Get());
    // Asked of the declaration directly, as the type library does.
    ASSERT_EQ(CreateDispatchTypeInfo(Tester::Declaration(), again.Put()), S_OK);
    EXPECT_EQ(first.Get(), again.Get());

    struct Case { const char16_t* name; DISPID id; };
    // The last rows have to fail: a prefix, a longer name, an empty one, and lpText, which is a
    // parameter and not a member, so it cannot stand as the first name.
    const Case cases[] = {{u"Join", 1},         {u"JOIN", 1},  {u"jOiN", 1}, {u"sub", 2},  {u"NAME", 3},
                          {u"calls", 4},        {u"sINK", 9},  {u"Flags", 12}, {u"Joi", DISPID_UNKNOWN},
                          {u"Joinn", DISPID_UNKNOWN}, {u"", DISPID_UNKNOWN}, {u"lpText", DISPID_UNKNOWN}};
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            const HRESULT want = c.id == DISPID_UNKNOWN ? DISP_E_UNKNOWNNAME : S_OK;
            LPOLESTR names[] = {const_cast<LPOLESTR>(c.name)};
            for (IDispatch* d : {obj, static_cast<IDispatch*>(other.Get())}) {
                DISPID id = 12345;
                EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, 0, &id), want) << Utf16ToUtf8(c.name);
                EXPECT_EQ(id, c.id) << Utf16ToUtf8(c.name);
            }
            MEMBERID memid = 12345;
            EXPECT_EQ(first->GetIDsOfNames(names, 1, &memid), want) << Utf16ToUtf8(c.name);
            EXPECT_EQ(memid, c.id) << Utf16ToUtf8(c.name);
        }
    }
}

// Names beyond ASCII match in any case too: the index by name folds letters
// as the comparison of names does.
TEST(DispatchNames, LettersBeyondAsciiMatchInAnyCase) {
    struct Any {};
    const GUID iid = {7, 7, 7, {7}};
    auto decl = DispatchBuilder<Any>(u"IAny", iid)
                    .Method(1, u"Größe", VT_EMPTY, {}, [](Any&) {})
                    .Method(2, u"Длина", VT_EMPTY, {}, [](Any&) {})
                    .Method(3, u"Ölfeld", VT_EMPTY, {{u"Fläche", VT_I4}}, [](Any&, LONG) {})
                    .Build();
    struct Case { const char16_t* name; DISPID id; };
    // The letter ß is not expanded to ss, so Grösse is a different name.
    const Case cases[] = {{u"GRÖßE", 1}, {u"größe", 1}, {u"ДЛИНА", 2}, {u"длина", 2},
                          {u"öLFELD", 3}, {u"Grösse", DISPID_UNKNOWN}, {u"Dlina", DISPID_UNKNOWN}};
    for (const Case& c : cases) {
        const DispMember* m = decl->Find(std::u16string_view(c.name));
        EXPECT_EQ(m ? m->dispid : DISPID_UNKNOWN, c.id) << Utf16ToUtf8(c.name);
    }
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"ÖLFELD"), const_cast<LPOLESTR>(u"FLÄCHE")};
    DISPID ids[2] = {};
    ASSERT_EQ(decl->GetIDsOfNames(names, 2, ids), S_OK);
    EXPECT_EQ(ids[0], 3);
    EXPECT_EQ(ids[1], 0);
}

// Members are found by DISPID whether the DISPIDs run close together (with
// gaps, below zero) or lie far apart; a DISPID between or beyond them
// names no member.
TEST(DispatchNames, MembersAreFoundByDispidCloseTogetherOrFarApart) {
    struct Any {};
    const GUID iid = {9, 9, 9, {9}};
    struct Case {
        std::vector<DISPID> ids;
        std::vector<DISPID> none;
    };
    // The first row has gaps and a negative DISPID, the second spreads its DISPIDs over nearly the
    // whole 32-bit range, and the third ends at the largest value. The numbers in none include
    // direct neighbours of existing DISPIDs and the ends of the range, where off-by-one or
    // overflowing index arithmetic would show.
    const Case cases[] = {
        {{-4, 0, 1, 2, 5}, {-5, -3, -1, 3, 4, 6, 7, INT32_MIN, INT32_MAX}},
        {{1, 1000000, 0x60020000, -2147483647}, {0, 2, 999999, 1000001, 0x6001FFFF, INT32_MIN, INT32_MAX}},
        {{INT32_MAX - 1, INT32_MAX}, {INT32_MAX - 2, INT32_MIN, 0}},
    };
    for (const Case& c : cases) {
        DispatchBuilder<Any> b(u"IAny", iid);
        // Each lambda carries a copy of its own DISPID and returns it, so the result tells which
        // member ran.
        for (DISPID id : c.ids)
            b.Method(id, u"M" + Utf8ToUtf16(std::to_string(id)), VT_I4, {}, [id](Any&) { return LONG(id); });
        auto decl = b.Build();
        Any self;
        for (DISPID id : c.ids) {
            const DispMember* m = decl->Find(id);
            ASSERT_NE(m, nullptr) << id;
            EXPECT_EQ(m->dispid, id);
            DISPPARAMS none{nullptr, nullptr, 0, 0};
            ComVariant result;
            ASSERT_EQ(decl->Invoke(&self, id, DISPATCH_METHOD, &none, &result, nullptr, nullptr), S_OK) << id;
            EXPECT_EQ(result.lVal, id);
        }
        for (DISPID id : c.none) {
            EXPECT_EQ(decl->Find(id), nullptr) << id;
            DISPPARAMS none{nullptr, nullptr, 0, 0};
            ComVariant result;
            EXPECT_EQ(decl->Invoke(&self, id, DISPATCH_METHOD, &none, &result, nullptr, nullptr), DISP_E_MEMBERNOTFOUND)
                << id;
        }
    }
}

// A reference to the type information keeps its declaration, and with it
// every member description it handed out; the last one let go lets the
// declaration go when nothing else holds it.
TEST(DispatchTypeInfo, KeepsItsDeclarationWhileReferenced) {
    struct Any {};
    const GUID iid = {8, 8, 8, {8}};
    auto decl = DispatchBuilder<Any>(u"IKept", iid)
                    .Method(5, u"Run", VT_I4, {{u"n", VT_I4}}, [](Any&, LONG n) { return n; })
                    .Build();
    // watch does not keep the declaration alive; it tells when the last owner has gone.
    const std::weak_ptr<const DispatchInterface> watch = decl;
    ComPtr<ITypeInfo> a, b;
    ASSERT_EQ(CreateDispatchTypeInfo(decl, a.Put()), S_OK);
    const ITypeInfo* made = a.Get();
    // Every reference let go, then asked again: still the one made first.
    a = nullptr;
    // decl is still held here, so the type information survives with it even though no reference
    // to it is left.
    ASSERT_EQ(CreateDispatchTypeInfo(decl, b.Put()), S_OK);
    EXPECT_EQ(b.Get(), made);
    ASSERT_EQ(CreateDispatchTypeInfo(decl, a.Put()), S_OK);
    EXPECT_EQ(a.Get(), made);

    // From here on the references a and b alone keep the declaration; letting one of them go must
    // not be enough to destroy it.
    decl.reset();
    EXPECT_FALSE(watch.expired());
    a = nullptr;
    ASSERT_FALSE(watch.expired());
    LPOLESTR name = const_cast<LPOLESTR>(u"RUN");
    MEMBERID id = 0;
    ASSERT_EQ(b->GetIDsOfNames(&name, 1, &id), S_OK);
    EXPECT_EQ(id, 5);
    MEMBERDESC d{};
    ASSERT_EQ(b->GetMemberDescOfId(5, &d), S_OK);
    ASSERT_EQ(d.cParams, 1);
    EXPECT_EQ(d.rgvtParams[0], VT_I4);
    ComBstr itf;
    ASSERT_EQ(b->GetDocumentation(MEMBERID_NIL, itf.Out()), S_OK);
    EXPECT_EQ(itf.View(), u"IKept");

    b = nullptr;
    // expired turns true only when no shared_ptr is left, which shows that declaration and type
    // information do not keep each other alive in a cycle.
    EXPECT_TRUE(watch.expired());
}

// A class whose declaration and type information are first asked for by
// several threads at once, each with objects of its own: all get the one
// type information and the same answers.
class Racer : public DispatchObject<Racer> {
public:
    static std::shared_ptr<const DispatchInterface> DeclareDispatch() {
        return DispatchBuilder<Racer>(u"IRacer", IID_ITester)
            .Method(1, u"Add", VT_I4, {{u"a", VT_I4}, {u"b", VT_I4}}, [](Racer&, LONG a, LONG b) { return a + b; })
            .PropertyGet(2, u"Count", VT_I4, [](Racer& r) { return r.count; })
            .Build();
    }
    LONG count = 7;
};

TEST(DispatchThreads, ObjectsOfOneClassInSeveralThreadsAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kObjects = 200;
    // Results of one thread. Each thread writes to its own element and the vector is not resized
    // while they run, so no lock is needed; the main thread reads them after the joins.
    struct Seen {
        ITypeInfo* info = nullptr;
        int wrong = 0;
    };
    std::vector<Seen> seen(kThreads);
    // Holds the threads back until all four have arrived, so that their first requests for the
    // declaration fall close together.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied, because the loop variable changes while the thread runs; the rest is shared
        // by reference.
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kObjects; ++i) {
                ComPtr<Racer> racer = MakeCom<Racer>();
                ComPtr<ITypeInfo> info;
                if (racer->GetTypeInfo(0, 0, info.Put()) != S_OK) {
                    ++seen[t].wrong;
                    continue;
                }
                // The first address seen is remembered, and later objects must give the same one
                // although info was released in between.
                if (!seen[t].info) seen[t].info = info.Get();
                if (seen[t].info != info.Get()) ++seen[t].wrong;
                LPOLESTR add[] = {const_cast<LPOLESTR>(i % 2 ? u"ADD" : u"add")};
                LPOLESTR count[] = {const_cast<LPOLESTR>(u"count")};
                DISPID addId = 0, countId = 0;
                if (racer->GetIDsOfNames(IID_NULL, add, 1, 0, &addId) != S_OK || addId != 1) ++seen[t].wrong;
                if (info->GetIDsOfNames(count, 1, &countId) != S_OK || countId != 2) ++seen[t].wrong;
                MEMBERDESC d{};
                if (info->GetMemberDescOfId(countId, &d) != S_OK || d.invkind != INVOKE_PROPERTYGET) ++seen[t].wrong;
                // addId comes from the lookup above. The expected sum is i + t, such as 199 + 3 =
                // 202 in the last round of the last thread, so arguments that mixed between
                // threads would show.
                auto r = Call{racer.Get(), addId, DISPATCH_METHOD, {LONG(i), LONG(t)}}.Run();
                if (r->hr != S_OK || r->result.lVal != i + t) ++seen[t].wrong;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(seen[t].wrong, 0) << "thread " << t;
        EXPECT_NE(seen[t].info, nullptr);
        EXPECT_EQ(seen[t].info, seen[0].info) << "thread " << t;
    }
}

// Declarations that cannot work are refused when they are built.
struct Bad {
    LONG TakesLong(LONG v) { return v; }
    HRESULT Start() { return S_OK; }
    void Nothing() {}
};

TEST(DispatchBuilder, RefusesInconsistentDeclarations) {
    const GUID iid = {9, 9, 9, {9}};
    using B = DispatchBuilder<Bad>;
    // The build runs inside a function object, so the exception is raised within EXPECT_THROW and
    // not while the table is filled.
    struct Case { const char* what; std::function<void()> build; };
    // Rows without Build() expect the exception from the declaring call itself, where the declared
    // types and the function's signature are both at hand. Clashes between members or between
    // parameter names have to show by the time Build() returns. Names clash without regard to
    // case, as A with a and v with V.
    const Case cases[] = {
        {"DISPID twice", [&] { B(u"I", iid).Method(1, u"A", VT_EMPTY, {}, &Bad::Nothing).Method(1, u"B", VT_EMPTY, {}, &Bad::Nothing).Build(); }},
        {"name twice", [&] { B(u"I", iid).Method(1, u"A", VT_EMPTY, {}, &Bad::Nothing).Method(2, u"a", VT_EMPTY, {}, &Bad::Nothing).Build(); }},
        {"parameter count", [&] { B(u"I", iid).Method(1, u"A", VT_I4, {}, &Bad::TakesLong); }},
        {"parameter type", [&] { B(u"I", iid).Method(1, u"A", VT_I4, {{u"v", VT_BSTR}}, &Bad::TakesLong); }},
        {"parameter name twice", [&] { B(u"I", iid).Method(1, u"A", VT_EMPTY, {{u"v", VT_I4}, {u"V", VT_I4}}, [](Bad&, LONG, LONG) {}).Build(); }},
        {"result where none is declared", [&] { B(u"I", iid).Method(1, u"A", VT_EMPTY, {{u"v", VT_I4}}, &Bad::TakesLong); }},
        {"no result where one is declared", [&] { B(u"I", iid).Method(1, u"A", VT_I4, {}, &Bad::Nothing); }},
        {"HRESULT from a non-HRESULT", [&] { B(u"I", iid).Method(1, u"A", VT_HRESULT, {}, &Bad::Nothing); }},
        {"property without a type", [&] { B(u"I", iid).PropertyGet(1, u"P", VT_EMPTY, &Bad::Start); }},
        {"property write of another type", [&] { B(u"I", iid).PropertyPut(1, u"P", VT_BSTR, [](Bad&, LONG) {}); }},
    };
    for (const Case& c : cases) EXPECT_THROW(c.build(), std::invalid_argument) << c.what;
    EXPECT_NO_THROW(B(u"I", iid).Method(1, u"A", VT_HRESULT, {}, &Bad::Start).Build());
}

}  // namespace

namespace {

constexpr IID IID_IWide = *ParseGuid(u"{0B6E2D41-7C3A-4F5E-9A18-6D2C4E8F1B37}");

// Members with more parameters than most, and strings that the member
// reads after other arguments were coerced.
class Wide : public DispatchObject<Wide> {
public:
    static std::shared_ptr<const DispatchInterface> DeclareDispatch() {
        DispatchBuilder<Wide> b(u"IWide", IID_IWide);
        b.Method(1, u"Ten", VT_BSTR,
                 {{u"a", VT_BSTR}, {u"b", VT_I4}, {u"c", VT_BSTR}, {u"d", VT_I4}, {u"e", VT_BSTR},
                  {u"f", VT_I4}, {u"g", VT_BSTR}, {u"h", VT_I4}, {u"i", VT_BSTR}, {u"j", VT_I4}},
                 &Wide::Ten);
        b.Method(2, u"Throw", VT_EMPTY, {{u"text", VT_BSTR}}, [](Wide& w, std::u16string_view text) {
            // Assigning to a u16string copies the text, so it outlives the caller's argument and
            // the exception that follows.
            w.seen = text;
            throw std::runtime_error("refused");
        });
        return b.Build();
    }
    // The five text parameters take four C++ forms for the same VT_BSTR, namely pointer, view,
    // BSTR and string, in alternation with numbers that are summed.
    std::u16string Ten(LPCOLESTR a, LONG b, LPCOLESTR c, LONG d, std::u16string_view e, LONG f, BSTR g, LONG h,
                       std::u16string i, LONG j) {
        std::u16string out(WStrView(a));
        out.append(WStrView(c)).append(e).append(BstrView(g)).append(i);
        return out + u"|" + Utf8ToUtf16(std::to_string(b + d + f + h + j));
    }
    std::u16string seen;
};

// The caller's strings are the caller's: after every call, one that
// returns, one that throws and a property write, each is still whole (a
// member that freed one would leave the caller a freed string, which the
// sanitizers report at the caller's own release), and what a member kept
// is its own copy. More parameters than the common case work alike.
TEST(DispatchArguments, CallersStringsStayTheCallers) {
    ComPtr<Wide> wide = MakeCom<Wide>();
    std::vector<ComVariant> strings;
    for (const char16_t* s : {u"alpha", u"beta", u"gamma", u"delta", u"epsilon"}) strings.emplace_back(s);
    // The arguments are copies held by the temporary Call and freed at the end of the statement; a
    // string already freed by the member would be freed a second time there. Two of the numbers
    // are given as text.
    auto r = Call{wide.Get(), 1, DISPATCH_METHOD,
                  {strings[0], LONG(1), strings[1], ComVariant(u"2"), strings[2], LONG(3), strings[3], LONG(4),
                   strings[4], ComVariant(u"5")}}
                 .Run();
    ASSERT_EQ(r->hr, S_OK);
    EXPECT_EQ(BstrView(r->result.bstrVal), u"alphabetagammadeltaepsilon|15");
    // A number given for a string parameter is converted, not borrowed.
    r = Call{wide.Get(), 1, DISPATCH_METHOD,
             {LONG(7), LONG(1), strings[1], LONG(2), strings[2], LONG(3), strings[3], LONG(4), strings[4], LONG(5)}}
            .Run();
    ASSERT_EQ(r->hr, S_OK);
    EXPECT_EQ(BstrView(r->result.bstrVal), u"7betagammadeltaepsilon|15");

    ComVariant thrown(u"kept text");
    r = Call{wide.Get(), 2, DISPATCH_METHOD, {thrown}}.Run();
    EXPECT_EQ(r->hr, DISP_E_EXCEPTION);
    EXPECT_EQ(BstrView(thrown.bstrVal), u"kept text");
    // The member stored its copy before throwing, so the text is there although the call failed.
    EXPECT_EQ(wide->seen, u"kept text");

    ComPtr<Tester> tester = MakeCom<Tester>();
    {
        ComVariant name(u"second");
        r = Call{tester.Get(), 3, DISPATCH_PROPERTYPUT, {name}, {DISPID_PROPERTYPUT}}.Run();
        ASSERT_EQ(r->hr, S_OK);
        EXPECT_EQ(BstrView(name.bstrVal), u"second");
    }  // the caller's string is gone; the member's copy stays
    EXPECT_EQ(tester->name, u"second");

    const char16_t* expected[] = {u"alpha", u"beta", u"gamma", u"delta", u"epsilon"};
    for (std::size_t i = 0; i < strings.size(); ++i) {
        ASSERT_EQ(strings[i].vt, VT_BSTR);
        EXPECT_EQ(BstrView(strings[i].bstrVal), expected[i]);
        EXPECT_EQ(SysStringLen(strings[i].bstrVal), WStrLen(expected[i]));
    }
}

}  // namespace
