// Text files of any origin read as UTF-16: UTF-16 in either byte order,
// UTF-8 with or without a byte-order mark, XML and HTML files that declare
// UTF-8 in their heads, and plain code-page text.
#pragma once

#include "platform/cstring.h"
#include "platform/wintypes.h"

class CFile;

// The encoding that OpenAsUnicode reports is one of the WriteTextFile codes
// (tempfiles.h), so that a file read as text can be written back in its
// own encoding:
//   HXTEXT_OEM (0)          code-page text, read in the OEM code page
//   HXTEXT_UTF16LE_BOM (1)  UTF-16 little-endian, with or without the mark
//   HXTEXT_UTF16BE_BOM (2)  UTF-16 big-endian with the mark FE FF
//   HXTEXT_UTF8_BOM (3)     UTF-8 with the mark EF BB BF
//   HXTEXT_UTF8 (5)         UTF-8 without a mark (declared in an XML or HTML
//                           head, or recognised by DetectTextEncoding)

// GetFileEncoding's own codes.
constexpr int HXFILEENC_UNKNOWN = -1;  // shorter than two bytes, or nothing recognised
constexpr int HXFILEENC_ANSI = 0;      // code-page text
constexpr int HXFILEENC_UTF8 = 1;
constexpr int HXFILEENC_UTF16LE = 2;
constexpr int HXFILEENC_UTF16BE = 3;

// The text of `file` (read from its current position) as UTF-16
// little-endian:
// - a file that delivers fewer than two bytes: the file itself, the code not
//   stored;
// - UTF-16LE with the mark FF FE: the file itself, positioned just after the
//   mark, code 1;
// - anything else: a new memory file at its start holding the text without
//   its mark; text converted from UTF-8 or the OEM code page ends with a
//   zero character;
// - null for a null file, when the whole file cannot be held in memory, or
//   when it delivers fewer bytes than its length (the position was not its
//   start).
// `encoding` may be null. The passed file is never closed or deleted; when
// the result is another object, the caller deletes both.
CFile* OpenAsUnicode(CFile* file, int* encoding);
// The file or URL that OpenAnyForRead opens, through OpenAsUnicode; the
// opened file is deleted when the result is another object. Null when the
// path cannot be opened or converted.
CFile* OpenAnyAsUnicode(LPCWSTR path);
// The text of the file or URL into `text`: the number of bytes of UTF-16
// text it holds (twice its length), or 0 with `text` unchanged when the
// path cannot be opened or converted.
int ReadUnicodeText(LPCWSTR path, CString& text);
// Names the encoding of `file` (from its start) by the HXFILEENC codes;
// the file is left where the last read ended.
int GetFileEncoding(CFile* file);

// The text of a file that OpenAsUnicode returned, from its position to its
// end; `encoding` is the code OpenAsUnicode stored (or any other value when
// it stored none). The zero character that ends converted text is not part
// of the text. Returns the text's length in bytes.
ULONGLONG TakeUnicodeText(CFile* converted, int encoding, CString& text);

// Any text file (a URL is downloaded first) read into `text` through
// OpenAsUnicode, which also stores the encoding it found in `encoding` when
// given (WriteTextFile codes). FALSE for a null or empty
// path, a file that cannot be opened, or one that cannot be converted.
BOOL ReadTextFile(LPCWSTR path, CString& text, int* encoding = nullptr);
// GetFileEncoding of the file, its position restored afterwards; -1 for a
// null file.
int DetectFileEncoding(CFile* file);
// The same for the file (or downloaded URL) at `path`; -1 when it cannot be
// opened.
int DetectPathEncoding(LPCWSTR path);
