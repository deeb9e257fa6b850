// What a page's request does when the page reads its body: the total byte
// count, and BinaryRead handing out the next bytes as a byte array. Every
// IRequest implementation keeps one PageRequestCore and supplies only the
// source of the body bytes.
//
// BinaryRead never hands out more than the body still holds, and may hand
// out less than asked when the source has less at hand; the count variant
// then tells how many came. A negative count is refused (E_INVALIDARG); a
// count that does not convert to a 32-bit integer gives the conversion's
// error. On any failure the count is left as it was and the result is
// VT_EMPTY.
#pragma once

#include "platform/com/variant.h"
#include "platform/wintypes.h"

class PageRequestSource {
public:
    // Fills up to size bytes at into with the next bytes of the body and
    // tells how many in *read (fewer when no more are to be had now).
    virtual HRESULT ReadBody(BYTE* into, ULONG size, ULONG* read) = 0;

protected:
    ~PageRequestSource() = default;
};

class PageRequestCore {
public:
    // totalBytes: the body's length as the request announced it.
    PageRequestCore(PageRequestSource& source, LONG totalBytes)
        : source_(source), total_(totalBytes < 0 ? 0 : totalBytes) {}
    PageRequestCore(const PageRequestCore&) = delete;
    PageRequestCore& operator=(const PageRequestCore&) = delete;

    LONG TotalBytes() const { return total_; }
    // Bytes handed out so far.
    LONG Consumed() const { return consumed_; }

    HRESULT BinaryRead(VARIANT* pvarCountToRead, VARIANT* pvarReturn);

private:
    PageRequestSource& source_;
    LONG total_;
    LONG consumed_ = 0;
};
