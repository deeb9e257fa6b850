// Temporary files, writing whole text files and the encoding guess of
// bytes. The file factories and copy operations themselves are members of
// HxFile (hxfile.h); their code lives in tempfiles.cpp. Reading whole text
// files goes through the UTF-16 reader and lives with it (textread.h).
#pragma once

#include "platform/cstring.h"
#include "platform/wintypes.h"
#include "util/file/hxfile.h"
#include "util/file/textstream.h"

// A new HxFile on which OpenTemp(flags) ran: never null (a memory-backed
// object stands in when no disk file can be made). The caller deletes it.
// A file opened with nonzero flags carries the temporary attribute and is
// held with nothing shared while it is open, which keeps a sweep
// (RemoveOrphanTempFiles, platform/tempfile.h) from taking it for an orphan.
HxFile* OpenTempFile(int flags);

// The writer's mark on a temporary file that it made under a name of its own
// and closes and reopens while it writes (OpenTempFileMark), held while the
// object lives. Its end takes the mark off the file wherever the file stands
// then, so a file put in place under its real name is a plain file. Without
// a mark (the file system keeps no attributes, the file is gone) the object
// holds nothing and the writer goes on as before.
class HxTempFileMark {
public:
    explicit HxTempFileMark(LPCWSTR path);
    ~HxTempFileMark();
    HxTempFileMark(const HxTempFileMark&) = delete;
    HxTempFileMark& operator=(const HxTempFileMark&) = delete;
    BOOL IsHeld() const { return m_hMark != INVALID_HANDLE_VALUE; }

private:
    HANDLE m_hMark;
};

// Removes the orphaned temporary files (those whose writer is gone) from
// the system's temporary folder, all of them: a step of the service's start.
void RemoveOrphanTempFilesAtStart();

// How many entries of a folder one write looks at for orphans.
constexpr DWORD kOrphanSweepBatch = 4096;

// Removes orphaned temporary files from the folder that holds `path`,
// looking at the next kOrphanSweepBatch entries of it (all of a smaller
// folder): a writer calls it under the folder's update lock, so that each
// write of a folder also clears what killed writers left there.
void RemoveOrphanTempFilesBeside(LPCWSTR path);

// Encoding codes of WriteTextFile.
constexpr int HXTEXT_OEM = 0;          // OEM code page, no mark (any unlisted code too)
constexpr int HXTEXT_UTF16LE_BOM = 1;  // FF FE, UTF-16 little-endian
constexpr int HXTEXT_UTF16BE_BOM = 2;  // FE FF, UTF-16 big-endian
constexpr int HXTEXT_UTF8_BOM = 3;     // EF BB BF, UTF-8
constexpr int HXTEXT_UTF8 = 5;         // UTF-8 without mark

// Writes `text` as a new file (an existing one is replaced) in the given
// encoding, without a terminating zero. Nothing happens for a null or empty
// path or when the file cannot be created.
void WriteTextFile(LPCWSTR path, const CString& text, int encoding);

// Guesses the encoding of bytes without a byte-order mark: HXENC_UTF16BE,
// HXENC_NONE (undecided, also for 6 bytes or fewer), HXENC_UTF16LE,
// HXENC_UTF8 or HXENC_ANSI.
HxTextEncoding DetectTextEncoding(const BYTE* bytes, DWORD length);
