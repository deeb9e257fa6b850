// The response of a page as a client sees it: buffering, the moment the
// status line and headers go out, Clear, End, and what is accepted as a
// status text, a header and body data.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/handles.h"
#include "platform/utf16.h"
#include "platform/web/memorypage.h"
#include "platform/web/pageresponse.h"
#include "platform/web/web_testvariants.h"
#include "platform/winerror.h"

namespace {

// The ComBstr owns the string for the length of the call and frees it afterwards.
HRESULT PutStatus(IResponse* r, std::u16string_view text) {
    ComBstr b(text);
    return r->put_Status(b.Get());
}
HRESULT AddHeader(IResponse* r, std::u16string_view name, std::u16string_view value) {
    ComBstr n(name), v(value);
    return r->AddHeader(n.Get(), v.Get());
}
// The temporary that holds the array lives until the call has returned.
HRESULT Send(IResponse* r, std::string_view bytes) { return r->BinaryWrite(ByteArray(Bytes(bytes))); }
HRESULT WriteText(IResponse* r, std::u16string_view text) { return r->Write(ComVariant(text)); }

// Copies by length, so zero bytes in the body would survive the change to a string.
std::string Body(const MemoryPage& page) {
    const auto& b = page.Client().body;
    return std::string(b.begin(), b.end());
}

std::u16string GetStatus(IResponse* r) {
    ComBstr s;
    EXPECT_EQ(r->get_Status(s.Out()), S_OK);
    return std::u16string(s.View());
}

TEST(PageResponse, BufferedOutputReachesTheClientOnlyAtFlushAndAtTheEnd) {
    MemoryPage page;
    IResponse* r = page.Response();
    VARIANT_BOOL buffering = VARIANT_FALSE;
    ASSERT_EQ(r->get_Buffer(&buffering), S_OK);
    // Buffering is on without being asked for.
    EXPECT_EQ(buffering, VARIANT_TRUE);

    ASSERT_EQ(AddHeader(r, u"CONTENT-LENGTH", u"8"), S_OK);
    ASSERT_EQ(AddHeader(r, u"Set-Cookie", u"a=1"), S_OK);
    ASSERT_EQ(AddHeader(r, u"Set-Cookie", u"b=2"), S_OK);
    ASSERT_EQ(Send(r, "abc"), S_OK);
    ASSERT_EQ(WriteText(r, u"de"), S_OK);
    EXPECT_FALSE(page.Client().headReceived);
    EXPECT_EQ(Body(page), "");

    ASSERT_EQ(r->Flush(), S_OK);
    EXPECT_TRUE(page.Client().headReceived);
    EXPECT_EQ(page.Client().status, u"200 OK");
    // The two Set-Cookie headers stay separate and in the order they were added; neither replaces
    // the other.
    std::vector<PageHeader> expected{{u"CONTENT-LENGTH", u"8"}, {u"Set-Cookie", u"a=1"}, {u"Set-Cookie", u"b=2"}};
    EXPECT_EQ(page.Client().headers, expected);
    EXPECT_EQ(Body(page), "abcde");

    ASSERT_EQ(Send(r, "xyz"), S_OK);
    // After a flush, output is collected again rather than passed straight on.
    EXPECT_EQ(Body(page), "abcde");
    ASSERT_EQ(page.EndPage(), S_OK);
    EXPECT_EQ(Body(page), "abcdexyz");
    // The flush came when the client had five bytes. The rest goes out at the end of the page,
    // which is not counted as a flush.
    EXPECT_EQ(page.FlushPoints(), std::vector<std::size_t>{5});
}

TEST(PageResponse, UnbufferedOutputFixesStatusAndHeadersAtTheFirstWrite) {
    MemoryPage page;
    IResponse* r = page.Response();
    ASSERT_EQ(r->put_Buffer(VARIANT_FALSE), S_OK);
    ASSERT_EQ(PutStatus(r, u"903 No such file"), S_OK);
    ASSERT_EQ(AddHeader(r, u"X-A", u"1"), S_OK);
    // Turning buffering off sends nothing by itself, so a status and headers may still be set
    // until the first write.
    EXPECT_FALSE(page.Client().headReceived);

    ASSERT_EQ(Send(r, "ab"), S_OK);
    EXPECT_TRUE(page.Client().headReceived);
    EXPECT_EQ(page.Client().status, u"903 No such file");
    EXPECT_EQ(Body(page), "ab");
    ASSERT_EQ(Send(r, "cd"), S_OK);
    EXPECT_EQ(Body(page), "abcd");

    struct Late {
        const char* what;
        std::function<HRESULT()> call;
        HRESULT expected;
    };
    // Once the head is out, whatever would alter it is refused, and so is turning buffering on.
    // Setting buffering to the value it already has changes nothing and succeeds.
    const Late late[] = {
        {"status", [&] { return PutStatus(r, u"200 OK"); }, E_FAIL},
        {"header", [&] { return AddHeader(r, u"X-B", u"2"); }, E_FAIL},
        {"buffer on", [&] { return r->put_Buffer(VARIANT_TRUE); }, E_FAIL},
        {"buffer off again", [&] { return r->put_Buffer(VARIANT_FALSE); }, S_OK},
    };
    for (const Late& c : late) EXPECT_EQ(c.call(), c.expected) << c.what;

    EXPECT_EQ(page.Client().status, u"903 No such file");
    EXPECT_EQ(page.Client().headers, (std::vector<PageHeader>{{u"X-A", u"1"}}));
    // A refused call must leave the response's own state alone too, not only what the client was
    // sent.
    EXPECT_EQ(GetStatus(r), u"903 No such file");
    EXPECT_EQ(page.ResponseState().Headers().size(), 1u);
    ASSERT_EQ(page.EndPage(), S_OK);
    EXPECT_EQ(Body(page), "abcd");
}

TEST(PageResponse, WhichCallsSendTheHead) {
    struct Case {
        const char* what;
        bool buffered;
        std::function<HRESULT(IResponse*)> call;
        bool headSent;
    };
    // With buffering on, only Flush and End send the head. With it off, any write does, even one
    // of no bytes, so an empty write is not a no-op there.
    const Case cases[] = {
        {"buffered write", true, [](IResponse* r) { return Send(r, "x"); }, false},
        {"buffered text", true, [](IResponse* r) { return WriteText(r, u"x"); }, false},
        {"buffered clear", true, [](IResponse* r) { return r->Clear(); }, false},
        {"buffered flush", true, [](IResponse* r) { return r->Flush(); }, true},
        {"buffered end", true, [](IResponse* r) { return r->End(); }, true},
        {"unbuffered empty array", false, [](IResponse* r) { return Send(r, ""); }, true},
        {"unbuffered empty text", false, [](IResponse* r) { return WriteText(r, u""); }, true},
        {"unbuffered flush", false, [](IResponse* r) { return r->Flush(); }, true},
        {"unbuffered end", false, [](IResponse* r) { return r->End(); }, true},
    };
    for (const Case& c : cases) {
        MemoryPage page;
        IResponse* r = page.Response();
        ASSERT_EQ(r->put_Buffer(c.buffered ? VARIANT_TRUE : VARIANT_FALSE), S_OK);
        EXPECT_EQ(c.call(r), S_OK) << c.what;
        EXPECT_EQ(page.Client().headReceived, c.headSent) << c.what;
        // A status change now shows whether the head is still open.
        EXPECT_EQ(PutStatus(r, u"903 No such file"), c.headSent ? E_FAIL : S_OK) << c.what;
    }
}

// Follows four pieces: "drop" is cleared, "keep" is flushed, "gone" is cleared, "tail" goes out at
// the end, which gives "keeptail". The status and header were set before the first Clear and must
// survive it.
TEST(PageResponse, ClearDiscardsOnlyTheBodyCollectedSinceTheLastFlush) {
    MemoryPage page;
    IResponse* r = page.Response();
    ASSERT_EQ(PutStatus(r, u"930 BinaryWrite failed"), S_OK);
    ASSERT_EQ(AddHeader(r, u"CONTENT-LENGTH", u"8"), S_OK);
    ASSERT_EQ(Send(r, "drop"), S_OK);
    ASSERT_EQ(r->Clear(), S_OK);
    ASSERT_EQ(Send(r, "keep"), S_OK);
    ASSERT_EQ(r->Flush(), S_OK);
    ASSERT_EQ(Send(r, "gone"), S_OK);
    // Clear still works after the head has been sent, as long as buffering is on; it cannot take
    // back "keep", which the client already has.
    ASSERT_EQ(r->Clear(), S_OK);
    ASSERT_EQ(Send(r, "tail"), S_OK);
    ASSERT_EQ(page.EndPage(), S_OK);

    EXPECT_EQ(Body(page), "keeptail");
    EXPECT_EQ(page.Client().status, u"930 BinaryWrite failed");
    EXPECT_EQ(page.Client().headers, (std::vector<PageHeader>{{u"CONTENT-LENGTH", u"8"}}));
}

TEST(PageResponse, ClearFailsWhenUnbufferedAndLosesNothing) {
    MemoryPage page;
    IResponse* r = page.Response();
    ASSERT_EQ(r->put_Buffer(VARIANT_FALSE), S_OK);
    // Fails before any output as well as after it: the buffering mode decides, not whether there
    // is something to discard.
    EXPECT_EQ(r->Clear(), E_FAIL);
    ASSERT_EQ(Send(r, "ab"), S_OK);
    EXPECT_EQ(r->Clear(), E_FAIL);
    ASSERT_EQ(Send(r, "cd"), S_OK);
    EXPECT_EQ(Body(page), "abcd");
}

TEST(PageResponse, SwitchingBufferingOffKeepsCollectedOutputInOrder) {
    MemoryPage page;
    IResponse* r = page.Response();
    ASSERT_EQ(Send(r, "one"), S_OK);
    ASSERT_EQ(r->put_Buffer(VARIANT_FALSE), S_OK);
    // The switch neither sends nor drops "one". It stays collected until the next write, which
    // must send it ahead of "two".
    EXPECT_FALSE(page.Client().headReceived);
    ASSERT_EQ(Send(r, "two"), S_OK);
    EXPECT_EQ(Body(page), "onetwo");
}

TEST(PageResponse, AnEndedResponseRefusesEveryChange) {
    MemoryPage page;
    IResponse* r = page.Response();
    ASSERT_EQ(Send(r, "body"), S_OK);
    ASSERT_EQ(r->End(), S_OK);
    EXPECT_EQ(Body(page), "body");

    struct Case {
        const char* what;
        std::function<HRESULT()> call;
    };
    // Buffering is still on here, so the last row asks for no change, and still it fails: after
    // End even that is refused.
    const Case cases[] = {
        {"BinaryWrite", [&] { return Send(r, "more"); }},
        {"Write", [&] { return WriteText(r, u"more"); }},
        {"Flush", [&] { return r->Flush(); }},
        {"Clear", [&] { return r->Clear(); }},
        {"put_Status", [&] { return PutStatus(r, u"903 No such file"); }},
        {"AddHeader", [&] { return AddHeader(r, u"X-Late", u"1"); }},
        {"put_Buffer", [&] { return r->put_Buffer(VARIANT_TRUE); }},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), E_FAIL) << c.what;
    // Ending again is harmless, whether by End or by the page's own end, and sends nothing a
    // second time.
    EXPECT_EQ(r->End(), S_OK);
    EXPECT_EQ(page.EndPage(), S_OK);
    EXPECT_EQ(Body(page), "body");
    EXPECT_EQ(page.Client().status, u"200 OK");
    EXPECT_TRUE(page.Client().headers.empty());
}

TEST(PageResponse, StatusTexts) {
    struct Case {
        std::u16string text;
        bool valid;
    };
    // The accepted texts have three digits, the first not 0, then a space and a reason that may be
    // empty, as in "404 ". Control characters are refused, the tab and 0x7f among them, since a
    // line break would let the text add a header of its own. One row has the letter O in place of
    // a zero.
    const Case cases[] = {
        {u"200 OK", true},
        {u"903 No such file", true},
        {u"926 Upload Username unmatch ", true},
        {u"404 ", true},
        {u"500 Fehler \u00fcberall", true},
        {u"", false},
        {u"200", false},
        {u"200OK", false},
        {u"20 OK", false},
        {u"2000 OK", false},
        {u"099 Low", false},
        {u"2O0 OK", false},
        {u" 200 OK", false},
        {u"200\tOK", false},
        {u"200 OK\r\nX-Injected: 1", false},
        {u"200 OK\x7f", false},
    };
    for (const Case& c : cases) {
        MemoryPage page;
        IResponse* r = page.Response();
        EXPECT_EQ(PutStatus(r, c.text), c.valid ? S_OK : E_INVALIDARG) << Utf16ToUtf8(c.text);
        // A refused text leaves the default in place, and that is also what the client is sent.
        EXPECT_EQ(GetStatus(r), c.valid ? c.text : u"200 OK") << Utf16ToUtf8(c.text);
        ASSERT_EQ(page.EndPage(), S_OK);
        EXPECT_EQ(page.Client().status, c.valid ? c.text : u"200 OK");
    }
    // A null text is the empty text.
    MemoryPage page;
    EXPECT_EQ(page.Response()->put_Status(nullptr), E_INVALIDARG);
}

TEST(PageResponse, HeaderNamesAndValues) {
    struct Case {
        std::u16string name;
        std::u16string value;
        bool valid;
    };
    // Names are held to a stricter rule than values. A name may not be empty or hold a space, a
    // colon or a character outside ASCII; a value may be empty and may hold tabs and other
    // scripts. CR, LF and NUL are refused in values, as a line break would start another header.
    // The last row gives its length because a plain literal would end at the NUL.
    const Case cases[] = {
        {u"CONTENT-LENGTH", u"84", true},
        {u"X-Empty", u"", true},
        {u"X_odd.name~1", u"a\tb", true},
        {u"X-Text", u"\u65e5\u672c", true},
        {u"", u"1", false},
        {u"Bad Name", u"1", false},
        {u"X:Y", u"1", false},
        {u"X-\u00e9", u"1", false},
        {u"X-Split", u"a\r\nSet-Cookie: b", false},
        {u"X-Nl", u"a\nb", false},
        {u"X-Nul", std::u16string(u"a\0b", 3), false},
    };
    for (const Case& c : cases) {
        MemoryPage page;
        IResponse* r = page.Response();
        EXPECT_EQ(AddHeader(r, c.name, c.value), c.valid ? S_OK : E_INVALIDARG) << Utf16ToUtf8(c.name);
        // The page is ended so that the head goes out and the headers can be judged by what the
        // client received.
        ASSERT_EQ(page.EndPage(), S_OK);
        if (c.valid)
            EXPECT_EQ(page.Client().headers, (std::vector<PageHeader>{{c.name, c.value}}));
        else
            EXPECT_TRUE(page.Client().headers.empty()) << Utf16ToUtf8(c.name);
    }
}

TEST(PageResponse, BinaryWriteSendsTheArrayBytesExactly) {
    // Holds every byte value once, in falling order, so zero bytes, line ends and values above
    // 0x7f must all pass without being treated as text.
    std::vector<BYTE> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<BYTE>(255 - i);
    MemoryPage page;
    IResponse* r = page.Response();
    ASSERT_EQ(r->BinaryWrite(ByteArray(all)), S_OK);

    // The same array passed by reference.
    ComVariant tail = ByteArray({0x00, 0x0D, 0x0A});
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_ARRAY | VT_UI1;
    // The variant only points at the array pointer inside tail, which keeps ownership, so ref must
    // not be cleared as if it owned the array.
    ref.pparray = &tail.parray;
    ASSERT_EQ(r->BinaryWrite(ref), S_OK);
    ASSERT_EQ(page.EndPage(), S_OK);

    std::vector<BYTE> expected = all;
    expected.insert(expected.end(), {0x00, 0x0D, 0x0A});
    EXPECT_EQ(page.Client().body, expected);
}

TEST(PageResponse, BinaryWriteTakesOnlyOneDimensionalByteArrays) {
    // Makes an array of two elements of the given type; the returned variant owns it.
    auto arrayOf = [](VARTYPE vt) {
        ComVariant v;
        v.vt = VT_ARRAY | vt;
        v.parray = SafeArrayCreateVector(vt, 0, 2);
        return v;
    };
    // The type is right and only the pointer is missing, so this case gets past the type check and
    // ends in E_INVALIDARG instead of a type mismatch.
    ComVariant nullArray;
    nullArray.vt = VT_ARRAY | VT_UI1;
    nullArray.parray = nullptr;
    struct Case {
        const char* what;
        ComVariant value;
        HRESULT expected;
    };
    // VT_I1 has elements of the same size as VT_UI1 and is refused all the same: the element type
    // counts, not its width. Text is not converted to bytes either; that is what Write is for.
    const Case cases[] = {
        {"text", ComVariant(u"ab"), DISP_E_TYPEMISMATCH},
        {"number", ComVariant(LONG(7)), DISP_E_TYPEMISMATCH},
        {"empty", ComVariant(), DISP_E_TYPEMISMATCH},
        {"array of I2", arrayOf(VT_I2), DISP_E_TYPEMISMATCH},
        {"array of I1", arrayOf(VT_I1), DISP_E_TYPEMISMATCH},
        {"array of VARIANT", arrayOf(VT_VARIANT), DISP_E_TYPEMISMATCH},
        {"null array", nullArray, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        MemoryPage page;
        IResponse* r = page.Response();
        EXPECT_EQ(r->BinaryWrite(c.value), c.expected) << c.what;
        ASSERT_EQ(page.EndPage(), S_OK);
        // A refused value leaves nothing behind in the buffer.
        EXPECT_TRUE(page.Client().body.empty()) << c.what;
    }
}

TEST(PageResponse, WriteSendsTextAsUtf8) {
    struct Case {
        const char* what;
        ComVariant value;
        HRESULT expected;
        std::string body;
    };
    // A surrogate pair becomes one sequence of four bytes, and a surrogate without its partner
    // becomes the replacement character, EF BF BD. A number is written as its text, an empty
    // variant as nothing, but VT_NULL is an error. Some literals are split so that a hex escape
    // does not swallow the letter after it.
    const Case cases[] = {
        {"ascii", ComVariant(u"200 OK"), S_OK, "200 OK"},
        {"accents and kanji", ComVariant(u"Gr\u00fc\u00dfe \u65e5\u672c"), S_OK,
         "Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac"},
        {"beyond the BMP", ComVariant(u"\U0001F600"), S_OK, "\xf0\x9f\x98\x80"},
        {"lone surrogate", ComVariant(std::u16string_view(u"a\xd800" u"b", 3)), S_OK, "a\xef\xbf\xbd" "b"},
        {"number", ComVariant(LONG(-42)), S_OK, "-42"},
        {"empty", ComVariant(), S_OK, ""},
        {"null", [] { ComVariant v; v.vt = VT_NULL; return v; }(), DISP_E_TYPEMISMATCH, ""},
    };
    for (const Case& c : cases) {
        MemoryPage page;
        EXPECT_EQ(page.Response()->Write(c.value), c.expected) << c.what;
        ASSERT_EQ(page.EndPage(), S_OK);
        EXPECT_EQ(Body(page), c.body) << c.what;
    }
}

// A sink whose client goes away, before the head or after it.
class DroppingSink final : public PageResponseSink {
public:
    explicit DroppingSink(bool dropAtHead) : dropAtHead_(dropAtHead) {}
    // Counts the attempt even when it fails, so a head offered twice would show.
    HRESULT SendHead(std::u16string_view, const std::vector<PageHeader>&) override {
        ++heads;
        return dropAtHead_ ? E_ABORT : S_OK;
    }
    // Notes the size and then fails every time; offered therefore lists what the core tried to
    // send, not what arrived.
    HRESULT SendBody(const BYTE*, std::size_t size) override {
        offered.push_back(size);
        return HRESULT_FROM_WIN32(ERROR_BROKEN_PIPE);
    }
    int heads = 0;
    std::vector<std::size_t> offered;

private:
    bool dropAtHead_;
};

TEST(PageResponseCore, ASinkFailureIsPassedBackAndNothingIsOfferedTwice) {
    const BYTE data[] = {1, 2, 3};
    {
        DroppingSink sink(false);
        PageResponseCore core(sink);
        // Succeeds although the sink is broken, because the core buffers by default and has not
        // called it yet.
        ASSERT_EQ(core.WriteBytes(data, 3), S_OK);
        EXPECT_EQ(core.Flush(), HRESULT_FROM_WIN32(ERROR_BROKEN_PIPE));
        // The three bytes are dropped although they could not be sent. Kept, they would be offered
        // again by the next flush, and a client that had received part of them would get them
        // twice.
        EXPECT_EQ(core.Pending(), 0u);
        EXPECT_EQ(core.Flush(), S_OK);  // nothing left to send
        ASSERT_EQ(core.WriteBytes(data, 2), S_OK);
        EXPECT_EQ(core.End(), HRESULT_FROM_WIN32(ERROR_BROKEN_PIPE));
        EXPECT_EQ(sink.heads, 1);
        // Three bytes from the first Flush and two from End; the Flush in between had nothing to
        // offer.
        EXPECT_EQ(sink.offered, (std::vector<std::size_t>{3, 2}));
    }
    {
        DroppingSink sink(true);
        PageResponseCore core(sink);
        ASSERT_EQ(core.WriteBytes(data, 3), S_OK);
        EXPECT_EQ(core.Flush(), E_ABORT);
        // The head counts as sent once it has been tried, whatever came of it, so it is not tried
        // again.
        EXPECT_TRUE(core.HeadSent());
        // End reports success here, as the failure was already passed back by Flush.
        EXPECT_EQ(core.End(), S_OK);
        EXPECT_EQ(sink.heads, 1);
        EXPECT_TRUE(sink.offered.empty());  // no body after a head that never arrived
    }
}

// A sink that takes files: what it was handed, read back at once.
class FileSink final : public PageResponseSink {
public:
    HRESULT SendHead(std::u16string_view, const std::vector<PageHeader>&) override {
        ++heads;
        return S_OK;
    }
    HRESULT SendBody(const BYTE* data, std::size_t size) override {
        body.append(reinterpret_cast<const char*>(data), size);
        return S_OK;
    }
    // S_FALSE means the file was not taken and the caller has to send the bytes some other way.
    // The read uses an explicit offset and leaves the file's position alone. A short read is an
    // error, so a core that passed on a range beyond the file's end would be caught.
    HRESULT SendFile(int fd, std::uint64_t offset, std::uint64_t length) override {
        if (!takesFiles) return S_FALSE;
        // Makes the order part of the check: a core that sent the file before the head would get
        // this error.
        if (heads == 0) return E_UNEXPECTED;  // the head goes first
        std::string bytes(length, '\0');
        if (pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(length))
            return E_FAIL;
        body += bytes;
        return S_OK;
    }
    // The shortest length the core should hand over as a file.
    std::uint64_t FileSendMinimum() const override { return minimum; }
    bool takesFiles = true;
    std::uint64_t minimum = 0;
    int heads = 0;
    std::string body;
};

TEST(PageResponseCore, TransmitFileHandsTheSinkOnlyBytesTheFileHolds) {
    // A writable array, because mkstemp replaces the X's with the name it picked.
    char name[] = "/tmp/zelsv-transmit-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // The name goes at once while the descriptor stays usable, so the file vanishes on close even
    // if the test stops early.
    unlink(name);
    ASSERT_EQ(write(fd, "abcdefghijkl", 12), 12);
    HANDLE file = WrapFileDescriptor(fd, true);
    int pipeFds[2];
    // A pipe gives a valid handle that is no regular file and has no size to check a range
    // against.
    ASSERT_EQ(pipe(pipeFds), 0);
    HANDLE pipeEnd = WrapFileDescriptor(pipeFds[0], true);
    close(pipeFds[1]);

    // One row is one call of TransmitFile on a new core. S_FALSE tells the caller that no byte of
    // the range was sent, so it can fall back to ordinary writes. The file holds 12 bytes: 2 + 8 =
    // 10 fits and 0 + 12 just fits, but 5 + 10 = 15 does not, and such a range is refused whole
    // rather than cut short. A minimum of 5 turns 4 bytes away, while a minimum of 4 lets them
    // through.
    struct Case {
        const char* what;
        bool buffered, sinkTakes, ended;
        std::uint64_t minimum;
        HANDLE file;
        ULONGLONG offset, length;
        HRESULT result;
        const char* body;  // what the client got
        int heads;
    } cases[] = {
        {"a range of the file", false, true, false, 0, file, 2, 8, S_OK, "cdefghij", 1},
        {"up to its end", false, true, false, 0, file, 0, 12, S_OK, "abcdefghijkl", 1},
        {"past its end: not taken", false, true, false, 0, file, 5, 10, S_FALSE, "", 0},
        {"beyond its end: not taken", false, true, false, 0, file, 20, 1, S_FALSE, "", 0},
        {"buffering on: not taken", true, true, false, 0, file, 0, 4, S_FALSE, "", 0},
        {"no regular file: not taken", false, true, false, 0, pipeEnd, 0, 1, S_FALSE, "", 0},
        {"no file at all: not taken", false, true, false, 0, INVALID_HANDLE_VALUE, 0, 1, S_FALSE, "", 0},
        {"a sink that would rather have bytes", false, false, false, 0, file, 0, 4, S_FALSE, "", 1},
        {"fewer bytes than the sink takes: nothing sent", false, true, false, 5, file, 0, 4, S_FALSE, "", 0},
        {"as many as it takes", false, true, false, 4, file, 0, 4, S_OK, "abcd", 1},
        {"after the end", false, true, true, 0, file, 0, 4, E_FAIL, "", 1},
    };
    for (const Case& c : cases) {
        // A new sink for each row, so the body and the number of heads belong to that row alone.
        FileSink sink;
        sink.takesFiles = c.sinkTakes;
        sink.minimum = c.minimum;
        PageResponseCore core(sink);
        ASSERT_EQ(core.SetBuffer(c.buffered), S_OK);
        if (c.ended) {
            // End sends the head itself, which is why the row for an ended response expects one
            // head although the transfer fails.
            ASSERT_EQ(core.End(), S_OK);
        }
        EXPECT_EQ(core.TransmitFile(c.file, c.offset, c.length), c.result) << c.what;
        EXPECT_EQ(sink.body, c.body) << c.what;
        // Separates two kinds of S_FALSE. Where the core turns the range down itself, no head has
        // gone out and the status is still open. Where the sink declines, the head was already
        // sent, since it has to precede the file.
        EXPECT_EQ(sink.heads, c.heads) << c.what;
    }
    // Closed only after the loop, because the rows share these two handles.
    CloseHandle(file);
    CloseHandle(pipeEnd);
}

}  // namespace
