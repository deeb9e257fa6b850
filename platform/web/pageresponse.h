// What a page's response does with what the page gives it: the status line,
// the headers, the buffer switch and the body, and when each of them goes
// out to the client. Every IResponse implementation (the in-memory page of
// the tests, the HTTP host) keeps one PageResponseCore and supplies only the
// sink that really sends.
//
// Rules:
// - Buffering is on at the start. While it is on, body output collects here
//   and nothing reaches the client until Flush or the end of the page (End,
//   or the host's own end of the page, which calls End).
// - While it is off, the first write (BinaryWrite, Write) or Flush sends the
//   status line and the headers, then the write's bytes go straight on.
// - Once the status line and headers went out they are fixed: SetStatus and
//   AddHeader fail with E_FAIL and the client sees nothing of the change.
//   SetBuffer to another value fails the same way; setting the value it
//   already has always succeeds.
// - Clear discards the body output collected since the last Flush; the
//   status and the headers stay. With buffering off there is nothing it
//   could discard and it fails with E_FAIL.
// - After End every call that would change the response fails with E_FAIL;
//   End itself may be repeated.
// - A status text is three digits (the first not 0), a blank and a reason
//   of printable characters, which may be empty ("200 OK", "903 No such
//   file", "926 Upload Username unmatch "); anything else is refused with
//   E_INVALIDARG. Header names are HTTP tokens and values hold no control
//   characters besides tab, so neither can break the header block apart;
//   others are refused with E_INVALIDARG.
// - Write sends text as UTF-8 (the web server would use the page's code
//   page; this system's pages are UTF-8). Malformed UTF-16 goes out as
//   U+FFFD.
// - When the sink fails (the client went away) its HRESULT is passed back;
//   what was handed to it is not offered again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/variant.h"
#include "platform/wintypes.h"

struct PageHeader {
    std::u16string name;
    std::u16string value;
    bool operator==(const PageHeader&) const = default;
};

// Where the response goes. SendHead is called once, before any SendBody.
class PageResponseSink {
public:
    virtual HRESULT SendHead(std::u16string_view status, const std::vector<PageHeader>& headers) = 0;
    virtual HRESULT SendBody(const BYTE* data, std::size_t size) = 0;
    // `length` bytes of the open file `fd` from `offset`, after the head:
    // S_FALSE when the sink would rather have the bytes (nothing sent).
    // The descriptor is the caller's; what is not sent during the call the
    // sink may send later from a duplicate of it, which holds none of the
    // handle's locks once the handle is closed (LendFileDescriptor).
    virtual HRESULT SendFile(int fd, std::uint64_t offset, std::uint64_t length);
    // The fewest bytes SendFile takes from a descriptor: fewer cost less as
    // bytes, and are asked for as bytes without looking at the file.
    virtual std::uint64_t FileSendMinimum() const;

protected:
    ~PageResponseSink() = default;
};

bool IsValidStatusText(std::u16string_view text);
bool IsValidHeaderName(std::u16string_view name);
bool IsValidHeaderValue(std::u16string_view value);

class PageResponseCore {
public:
    explicit PageResponseCore(PageResponseSink& sink) : sink_(sink) {}
    PageResponseCore(const PageResponseCore&) = delete;
    PageResponseCore& operator=(const PageResponseCore&) = delete;

    bool Buffer() const { return buffer_; }
    HRESULT SetBuffer(bool on);

    // "200 OK" until the page sets another.
    const std::u16string& Status() const { return status_; }
    HRESULT SetStatus(std::u16string_view text);

    // In the order added; a name may occur more than once.
    const std::vector<PageHeader>& Headers() const { return headers_; }
    HRESULT AddHeader(std::u16string_view name, std::u16string_view value);

    HRESULT WriteBytes(const BYTE* data, std::size_t size);
    // VT_ARRAY | VT_UI1 (or a reference to one), one dimension; other
    // types: DISP_E_TYPEMISMATCH.
    HRESULT BinaryWrite(const VARIANT& data);
    // Text, or any value that converts to text (the conversion's failure
    // is returned).
    HRESULT Write(const VARIANT& text);
    // IResponseTransmit::TransmitFile: the file's bytes go to the sink's
    // SendFile while buffering is off and the file holds them all;
    // otherwise S_FALSE and nothing happens.
    HRESULT TransmitFile(HANDLE file, ULONGLONG offset, ULONGLONG length);

    HRESULT Clear();
    HRESULT Flush();
    HRESULT End();

    bool HeadSent() const { return headSent_; }
    bool Ended() const { return ended_; }
    // Body bytes collected and not yet sent.
    std::size_t Pending() const { return pending_.size(); }

private:
    // Sends the head if it has not gone out yet, then what is collected.
    HRESULT SendPending();

    PageResponseSink& sink_;
    bool buffer_ = true;
    bool headSent_ = false;
    bool ended_ = false;
    std::u16string status_ = u"200 OK";
    std::vector<PageHeader> headers_;
    std::vector<BYTE> pending_;
};
