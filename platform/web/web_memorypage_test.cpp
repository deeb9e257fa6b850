// The in-memory page that tests of page components drive: its failure
// switches, its record of calls and the reference counts it shows.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/utf16.h"
#include "platform/web/memorypage.h"
#include "platform/web/web_testvariants.h"
#include "platform/winerror.h"

namespace {

// A code that no implementation would return by chance.
constexpr HRESULT kOdd = MakeHResult(0x8004A5A5u);

// Returns a counted reference to the page's IScriptingContext. A failed query is reported but does
// not stop the test, so the caller gets whatever pointer the query left. Each use adds one
// QueryInterface entry to the page's record of calls.
ComPtr<IScriptingContext> ContextOf(MemoryPage& page) {
    ComPtr<IScriptingContext> ctx;
    EXPECT_EQ(page.Context()->QueryInterface(IID_IScriptingContext, reinterpret_cast<void**>(ctx.Put())), S_OK);
    return ctx;
}

// One page is built for each armed switch and all three getters are called on it, nine calls in
// all. Only the getter whose switch is armed may fail, so a switch wired to the wrong getter shows
// up twice: once as a missing failure, once as an unexpected one.
TEST(MemoryPage, EachGetterFailsOnItsOwnSwitch) {
    struct Case {
        const char16_t* name;
        // A pointer to member lets a table row name the switch it arms; it is applied to the
        // page's failures through .* below.
        HRESULT MemoryPageFailures::*sw;
        // The getters have different out types. Each lambda casts the common IUnknown** to its
        // own, so the loop can check and release any result in the same way.
        std::function<HRESULT(IScriptingContext*, IUnknown**)> call;
    };
    const Case cases[] = {
        {u"get_Request()", &MemoryPageFailures::getRequest,
         [](IScriptingContext* c, IUnknown** out) { return c->get_Request(reinterpret_cast<IRequest**>(out)); }},
        {u"get_Response()", &MemoryPageFailures::getResponse,
         [](IScriptingContext* c, IUnknown** out) { return c->get_Response(reinterpret_cast<IResponse**>(out)); }},
        {u"get_Session()", &MemoryPageFailures::getSession,
         [](IScriptingContext* c, IUnknown** out) { return c->get_Session(reinterpret_cast<ISessionObject**>(out)); }},
    };
    for (const Case& armed : cases) {
        MemoryPage page({}, u"S1");
        page.Failures().*armed.sw = kOdd;
        const std::string what = Utf16ToUtf8(armed.name);
        for (const Case& c : cases) {
            IUnknown* got = page.Context();  // must be overwritten
            HRESULT hr = c.call(page.ScriptingContext(), &got);
            if (&c == &armed) {
                EXPECT_EQ(hr, kOdd) << what;
                EXPECT_EQ(got, nullptr) << what;
            } else {
                EXPECT_EQ(hr, S_OK) << Utf16ToUtf8(c.name) << " with " << what << " armed";
                ASSERT_NE(got, nullptr);
                // A getter that succeeds hands its caller a reference, which is given back here.
                got->Release();
            }
        }
        // The session's own getter stays unaffected.
        ComBstr id;
        EXPECT_EQ(page.Session()->get_SessionID(id.Out()), S_OK);
        EXPECT_EQ(id.View(), u"S1");
        // Failed calls are recorded like the others.
        EXPECT_EQ(page.CountCalls(armed.name), 1u) << what;
    }
}

TEST(MemoryPage, SessionIdentifierAndItsSwitch) {
    // The identifier holds a character outside ASCII, so a conversion to narrow text on the way
    // would show.
    MemoryPage page({}, u"{5A1-\u65e5}");
    ComBstr id;
    ASSERT_EQ(page.Session()->get_SessionID(id.Out()), S_OK);
    EXPECT_EQ(id.View(), u"{5A1-\u65e5}");

    page.Failures().getSessionID = kOdd;
    ComBstr none(u"stale");
    EXPECT_EQ(page.Session()->get_SessionID(none.Out()), kOdd);
    EXPECT_EQ(none.Get(), nullptr);
}

TEST(MemoryPage, QueryInterfaceForTheScriptingContextFailsOnItsSwitch) {
    MemoryPage page;
    page.Failures().queryScriptingContext = kOdd;
    // Taken before the refused query, to show that a refusal leaves no reference behind.
    const ULONG before = page.ContextRefs();

    // Starts as a non-null address, so the null seen afterwards must have been written by the
    // failing query. COM callers rely on that to tell that they own nothing.
    void* p = &page;
    EXPECT_EQ(page.Context()->QueryInterface(IID_IScriptingContext, &p), kOdd);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(page.ContextRefs(), before);

    // Other interfaces are still answered.
    ComPtr<IDispatch> disp;
    EXPECT_EQ(page.Context()->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(disp.Put())), S_OK);
    // The refused query is recorded, and the one for IDispatch does not count under this name.
    EXPECT_EQ(page.CountCalls(u"QueryInterface(IScriptingContext)"), 1u);

    // S_OK is the unarmed value. The switch is looked at on each call, so the same page answers
    // again once it is reset.
    page.Failures().queryScriptingContext = S_OK;
    EXPECT_TRUE(ContextOf(page));
}

TEST(MemoryPage, TotalBytesCanBeMadeZero) {
    MemoryPage page(Bytes("12345"));
    LONG total = -1;
    ASSERT_EQ(page.Request()->get_TotalBytes(&total), S_OK);
    EXPECT_EQ(total, 5);
    // Unlike the HRESULT switches, this one lets the call succeed and changes only the answer:
    // five bytes are there, yet the total reads 0.
    page.Failures().totalBytesZero = true;
    ASSERT_EQ(page.Request()->get_TotalBytes(&total), S_OK);
    EXPECT_EQ(total, 0);
}

TEST(MemoryPage, BinaryReadFailsOrHandsOutShortPiecesOnRequest) {
    const std::vector<BYTE> body = Bytes("0123456789");
    MemoryPage page(body);
    page.Failures().binaryRead = kOdd;
    ComVariant count(LONG(10));
    ComVariant result;
    EXPECT_EQ(page.Request()->BinaryRead(&count, result.Out()), kOdd);
    // A failed read leaves the count as asked and takes nothing from the body, so the pieces below
    // start at the first byte.
    EXPECT_EQ(count.lVal, 10);
    EXPECT_EQ(result.vt, VT_EMPTY);
    EXPECT_EQ(page.RequestBytesRead(), 0);

    page.Failures().binaryRead = S_OK;
    // The limit caps each piece whatever the caller asks for: ten bytes come as 4, 4 and 2, and a
    // fourth read gets 0 at the end of the body.
    page.Failures().binaryReadLimit = 4;
    std::vector<BYTE> all;
    std::vector<LONG> pieces;
    for (int i = 0; i < 4; ++i) {
        // Made anew each round, because BinaryRead replaces the count asked for with the count
        // delivered.
        ComVariant n(LONG(10));
        ComVariant r;
        ASSERT_EQ(page.Request()->BinaryRead(&n, r.Out()), S_OK);
        pieces.push_back(n.lVal);
        std::vector<BYTE> got = ArrayBytes(r.parray);
        EXPECT_EQ(got.size(), static_cast<std::size_t>(n.lVal));
        all.insert(all.end(), got.begin(), got.end());
    }
    EXPECT_EQ(pieces, (std::vector<LONG>{4, 4, 2, 0}));
    EXPECT_EQ(all, body);
}

// Three one-byte writes are made for each k. With k = 2 the results are S_OK, kOdd, kOdd and the
// client gets "a"; with k = 4 the failing call is never reached and "abc" arrives whole.
TEST(MemoryPage, BinaryWriteFailsFromItsKthCallOn) {
    for (int k = 1; k <= 4; ++k) {
        MemoryPage page;
        page.Failures().binaryWriteFailAt = k;
        page.Failures().binaryWriteError = kOdd;
        std::vector<HRESULT> results;
        for (char c : std::string("abc")) results.push_back(page.Response()->BinaryWrite(ByteArray({BYTE(c)})));
        // Output is buffered by default, so the body reaches the client only when the page ends.
        ASSERT_EQ(page.EndPage(), S_OK);

        std::vector<HRESULT> expected;
        for (int call = 1; call <= 3; ++call) expected.push_back(call >= k ? kOdd : S_OK);
        EXPECT_EQ(results, expected) << "k=" << k;
        EXPECT_EQ(page.Client().body, Bytes(std::string("abc").substr(0, k - 1))) << "k=" << k;
        // Refused writes are recorded as well, so the count is 3 for every k.
        EXPECT_EQ(page.CountCalls(u"BinaryWrite("), 3u);
    }
}

// What a page component does with the page: take the context, the response,
// the session's identifier and the request; send a little; give everything
// back at the end of the page.
TEST(MemoryPage, AComponentLikeSequenceIsRecordedAndGivesBackEveryReference) {
    MemoryPage page(Bytes("up"), u"SID-7");
    // The starting counts serve as baselines, so the checks do not depend on how many references
    // the page itself holds.
    const ULONG ctx0 = page.ContextRefs(), req0 = page.RequestRefs(), resp0 = page.ResponseRefs(),
                ses0 = page.SessionRefs();

    // Raw pointers are used on purpose here: references change only where a getter or a Release is
    // written out.
    IScriptingContext* ctx = nullptr;
    ASSERT_EQ(page.Context()->QueryInterface(IID_IScriptingContext, reinterpret_cast<void**>(&ctx)), S_OK);
    IResponse* resp = nullptr;
    ASSERT_EQ(ctx->get_Response(&resp), S_OK);
    ISessionObject* ses = nullptr;
    ASSERT_EQ(ctx->get_Session(&ses), S_OK);
    EXPECT_EQ(page.SessionRefs(), ses0 + 1);
    BSTR id = nullptr;
    ASSERT_EQ(ses->get_SessionID(&id), S_OK);
    EXPECT_EQ(BstrView(id), u"SID-7");
    // The identifier is a BSTR that now belongs to the caller, who must free it.
    SysFreeString(id);
    // The session is given back early, so its count is already at the baseline below while the
    // other three stand one higher.
    ses->Release();
    IRequest* req = nullptr;
    ASSERT_EQ(ctx->get_Request(&req), S_OK);

    EXPECT_EQ(page.ContextRefs(), ctx0 + 1);
    EXPECT_EQ(page.ResponseRefs(), resp0 + 1);
    EXPECT_EQ(page.RequestRefs(), req0 + 1);
    EXPECT_EQ(page.SessionRefs(), ses0);

    ASSERT_EQ(resp->put_Buffer(VARIANT_TRUE), S_OK);
    ComBstr name(u"CONTENT-LENGTH"), value(u"2");
    ASSERT_EQ(resp->AddHeader(name.Get(), value.Get()), S_OK);
    ASSERT_EQ(resp->BinaryWrite(ByteArray(Bytes("ok"))), S_OK);
    ASSERT_EQ(resp->Flush(), S_OK);
    ComBstr status(u"200 OK");
    EXPECT_EQ(resp->put_Status(status.Get()), E_FAIL);  // the flush sent the head

    resp->Release();
    req->Release();
    ctx->Release();
    EXPECT_EQ(page.ContextRefs(), ctx0);
    EXPECT_EQ(page.ResponseRefs(), resp0);
    EXPECT_EQ(page.RequestRefs(), req0);
    EXPECT_EQ(page.SessionRefs(), ses0);

    // The record keeps the order of the calls and their arguments, with the byte count in place of
    // the data for BinaryWrite. The refused put_Status is in it; the Release calls are not.
    const std::vector<std::u16string> expected{
        u"QueryInterface(IScriptingContext)",
        u"get_Response()",
        u"get_Session()",
        u"get_SessionID()",
        u"get_Request()",
        u"put_Buffer(TRUE)",
        u"AddHeader(CONTENT-LENGTH, 2)",
        u"BinaryWrite(2)",
        u"Flush()",
        u"put_Status(200 OK)",
    };
    EXPECT_EQ(page.Calls(), expected);
    ASSERT_EQ(page.EndPage(), S_OK);
    EXPECT_EQ(page.Calls().size(), expected.size());  // the host's end is not a call of the page
    EXPECT_EQ(page.Client().body, Bytes("ok"));
    // The single Flush came after two bytes. The end of the page adds no flush point.
    EXPECT_EQ(page.FlushPoints(), std::vector<std::size_t>{2});
}

TEST(MemoryPage, ObjectsHeldBeyondThePageStayUsable) {
    IResponse* resp = nullptr;
    {
        MemoryPage page;
        // The context reference is a temporary and goes at the end of this statement, so only the
        // response outlives the page.
        ASSERT_EQ(ContextOf(page)->get_Response(&resp), S_OK);
    }
    EXPECT_EQ(resp->Write(ComVariant(u"late")), S_OK);
    EXPECT_EQ(resp->End(), S_OK);
    // Zero means this was the last reference: the page gave up its own when it was destroyed.
    EXPECT_EQ(resp->Release(), 0u);
}

TEST(MemoryPage, LateBoundCallsFindNoMembers) {
    MemoryPage page;
    IDispatch* objects[] = {page.ScriptingContext(), page.Request(), page.Response(), page.Session()};
    for (IDispatch* d : objects) {
        // A writable array, since GetIDsOfNames takes names as non-const pointers. The response
        // does have a Write method, yet even there the name is not found.
        OLECHAR name[] = u"Write";
        LPOLESTR names[] = {name};
        DISPID id = 0;
        EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
        // The id started at 0, so DISPID_UNKNOWN must have been stored by the failing lookup.
        EXPECT_EQ(id, DISPID_UNKNOWN);
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        EXPECT_EQ(d->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
    }
}

}  // namespace
