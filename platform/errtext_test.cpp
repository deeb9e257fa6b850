/*
 * Checks the message lookup and the local memory calls through their public functions. Most
 * message tests go through SystemText, which asks for an allocated buffer, copies the text, frees
 * the block and hands back the result, the last error and the text together. Tests of flags, of
 * the caller's own buffer and of the minimum size call FormatMessageW directly. The last error is
 * set to 0 before a call whose error code is compared, because a successful call does not clear
 * it.
 */
#include "platform/errtext.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/codepage.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

constexpr DWORD kSystemText = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM;  // 0x1100
constexpr DWORD kSystemDefault = MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT);           // 0x0800

// What one call left behind. After a failure the text is empty and the error holds the reason.
struct Text {
    DWORD result;
    DWORD error;
    std::u16string text;
};

// The way the system asks for an error's text: an allocated buffer, freed
// with LocalFree.
Text SystemText(DWORD code, DWORD extraFlags = 0, DWORD lang = kSystemDefault) {
    LPWSTR buffer = reinterpret_cast<LPWSTR>(0x1);  // must be replaced, even on failure
    SetLastError(0);
    // The parameter is typed as a string but takes the address of the pointer in this mode, hence
    // the cast. A size of 0 asks for no minimum, so the text alone decides the size of the block.
    DWORD n = FormatMessageW(kSystemText | extraFlags, nullptr, code, lang, reinterpret_cast<LPWSTR>(&buffer), 0,
                             nullptr);
    // The error is read right after the call, before the checks or LocalFree could change it.
    Text t{n, GetLastError(), {}};
    if (n == 0) {
        EXPECT_EQ(buffer, nullptr) << "code " << code;
        return t;
    }
    EXPECT_NE(buffer, nullptr);
    // The text is copied before its block is freed. The copy stops at the terminator, so it would
    // come out wrong if that were missing or misplaced.
    t.text.assign(buffer);
    EXPECT_EQ(LocalFree(buffer), nullptr);
    return t;
}

TEST(ErrorText, KnownTextsWordForWord) {
    struct Case {
        DWORD code;
        std::u16string text;
    };
    const Case cases[] = {
        {ERROR_SUCCESS, u"The operation completed successfully.\r\n"},
        {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified.\r\n"},
        {ERROR_PATH_NOT_FOUND, u"The system cannot find the path specified.\r\n"},
        {ERROR_ACCESS_DENIED, u"Access is denied.\r\n"},
        {ERROR_SHARING_VIOLATION, u"The process cannot access the file because it is being used by another process.\r\n"},
        {ERROR_DISK_FULL, u"There is not enough space on the disk.\r\n"},
        {ERROR_NO_UNICODE_TRANSLATION, u"No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
        // An HRESULT of the Win32 facility reads as its Win32 code.
        {0x80070005u, u"Access is denied.\r\n"},
        {static_cast<DWORD>(E_FAIL), u"Unspecified error\r\n"},
        {static_cast<DWORD>(DISP_E_TYPEMISMATCH), u"Type mismatch.\r\n"},
    };
    for (const Case& c : cases) {
        Text t = SystemText(c.code);
        EXPECT_EQ(t.text, c.text) << "code " << c.code;
        // The result counts CR LF but not the terminator: 19 for "Access is denied.".
        EXPECT_EQ(t.result, c.text.size()) << "code " << c.code;
    }
}

// Every code that the platform's stand-ins set has a text, ending in CR LF
// with no other line end before it.
TEST(ErrorText, EveryCodeOfTheStandInsHasText) {
    // The list is written out by hand, so a newly used code has to be added here as well as to the
    // message table.
    const DWORD codes[] = {
        ERROR_INVALID_FUNCTION, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_TOO_MANY_OPEN_FILES,
        ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE, ERROR_NOT_ENOUGH_MEMORY, ERROR_INVALID_DATA,
        ERROR_OUTOFMEMORY, ERROR_INVALID_DRIVE, ERROR_CURRENT_DIRECTORY, ERROR_NOT_SAME_DEVICE,
        ERROR_NO_MORE_FILES, ERROR_WRITE_PROTECT, ERROR_NOT_READY, ERROR_CRC, ERROR_SEEK, ERROR_WRITE_FAULT,
        ERROR_READ_FAULT, ERROR_GEN_FAILURE, ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION, ERROR_HANDLE_EOF,
        ERROR_HANDLE_DISK_FULL, ERROR_NOT_SUPPORTED, ERROR_BAD_NETPATH, ERROR_NETWORK_ACCESS_DENIED,
        ERROR_BAD_NET_NAME, ERROR_FILE_EXISTS, ERROR_CANNOT_MAKE, ERROR_INVALID_PARAMETER, ERROR_BROKEN_PIPE,
        ERROR_OPEN_FAILED, ERROR_BUFFER_OVERFLOW, ERROR_DISK_FULL, ERROR_CALL_NOT_IMPLEMENTED,
        ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_NAME, ERROR_MOD_NOT_FOUND, ERROR_PROC_NOT_FOUND,
        ERROR_DIR_NOT_EMPTY, ERROR_BUSY, ERROR_BAD_PATHNAME, ERROR_ALREADY_EXISTS, ERROR_ENVVAR_NOT_FOUND,
        ERROR_FILENAME_EXCED_RANGE, ERROR_MORE_DATA, WAIT_TIMEOUT, ERROR_NO_MORE_ITEMS, ERROR_DIRECTORY,
        ERROR_NOT_OWNER, ERROR_TOO_MANY_POSTS, ERROR_PARTIAL_COPY, ERROR_INVALID_ADDRESS,
        ERROR_ARITHMETIC_OVERFLOW, ERROR_OPERATION_ABORTED, ERROR_IO_INCOMPLETE, ERROR_IO_PENDING,
        ERROR_NOACCESS, ERROR_CANTOPEN, ERROR_CANTREAD, ERROR_CANTWRITE, ERROR_REGISTRY_CORRUPT,
        ERROR_KEY_DELETED, ERROR_KEY_HAS_CHILDREN, ERROR_DLL_INIT_FAILED, ERROR_NO_UNICODE_TRANSLATION,
        ERROR_INVALID_FLAGS, ERROR_POSSIBLE_DEADLOCK, ERROR_NOT_FOUND, ERROR_CANT_RESOLVE_FILENAME_LOOP,
        ERROR_TIMEOUT, ERROR_FILE_READ_ONLY, ERROR_RESOURCE_LANG_NOT_FOUND,
    };
    for (DWORD code : codes) {
        Text t = SystemText(code);
        // An assertion that ends the test, because size() - 2 below would wrap around for an empty
        // text. More than 2 also means that something stands before the CR LF.
        ASSERT_GT(t.result, 2u) << "code " << code;
        // find gives the first match, so finding it at the very end proves there is no earlier
        // one. In a text of 19 characters the pair must be at 17 and the LF at 18. A text with a
        // line break inside, such as that of code 34, would fail here.
        EXPECT_EQ(t.text.find(u"\r\n"), t.text.size() - 2) << "code " << code;
        EXPECT_EQ(t.text.find(u"\n"), t.text.size() - 1) << "code " << code;
    }
}

TEST(ErrorText, UnknownCodeGivesNothing) {
    // The last value is 0x80071E61, a Win32 HRESULT that is reduced to 7777 and so finds no text
    // either.
    for (DWORD code : {7777u, 12029u /* WinInet's own table, not the system's */, 0x80070000u + 7777u}) {
        Text t = SystemText(code);
        EXPECT_EQ(t.result, 0u) << code;
        EXPECT_EQ(t.error, ERROR_MR_MID_NOT_FOUND) << code;
    }
}

// Inserts are never filled from arguments that were not given.
TEST(ErrorText, InsertsStayAsText) {
    struct Case {
        DWORD code;
        DWORD flags;
        std::u16string text;
    };
    // The first two rows differ only in FORMAT_MESSAGE_IGNORE_INSERTS and expect the same text:
    // the flag is accepted but changes nothing.
    const Case cases[] = {
        {ERROR_BAD_EXE_FORMAT, FORMAT_MESSAGE_IGNORE_INSERTS, u"%1 is not a valid Win32 application.\r\n"},
        {ERROR_BAD_EXE_FORMAT, 0, u"%1 is not a valid Win32 application.\r\n"},
        {ERROR_MR_MID_NOT_FOUND, FORMAT_MESSAGE_IGNORE_INSERTS,
         u"The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
        {34, FORMAT_MESSAGE_IGNORE_INSERTS,
         u"The wrong diskette is in the drive.\r\nInsert %2 (Volume Serial Number: %3) into drive %1.\r\n"},
        // No line width: the table's line breaks become blanks, the last one too.
        {34, FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
         u"The wrong diskette is in the drive. Insert %2 (Volume Serial Number: %3) into drive %1. "},
        {ERROR_ACCESS_DENIED, FORMAT_MESSAGE_MAX_WIDTH_MASK, u"Access is denied. "},
    };
    for (const Case& c : cases) EXPECT_EQ(SystemText(c.code, c.flags).text, c.text) << c.code;
}

TEST(ErrorText, LanguagesAndFlags) {
    for (DWORD lang : {0u, 0x0400u, 0x0800u, 0x0409u})
        EXPECT_EQ(SystemText(ERROR_ACCESS_DENIED, 0, lang).text, u"Access is denied.\r\n") << lang;
    // 0x0411 is Japanese. The code itself has a text, so only the language can make this call
    // fail.
    Text japanese = SystemText(ERROR_ACCESS_DENIED, 0, 0x0411);
    EXPECT_EQ(japanese.result, 0u);
    EXPECT_EQ(japanese.error, ERROR_RESOURCE_LANG_NOT_FOUND);

    // Large enough for the text, so a failure below cannot come from the size.
    WCHAR buf[64];
    struct Case {
        DWORD flags;
        LPWSTR buffer;
    };
    // Each row breaks a single rule, which has to be enough for the call to fail.
    const Case wrong[] = {
        {0, buf},                                                    // no source of text
        {FORMAT_MESSAGE_FROM_SYSTEM | 0x400, buf},                   // from a string
        {FORMAT_MESSAGE_FROM_SYSTEM | 0x800, buf},                   // from a module
        {FORMAT_MESSAGE_FROM_SYSTEM, nullptr},                       // nowhere to write
        {FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr},
    };
    for (const Case& c : wrong) {
        // Without the reset a row could pass on the error left by the row before.
        SetLastError(0);
        EXPECT_EQ(FormatMessageW(c.flags, nullptr, ERROR_ACCESS_DENIED, 0, c.buffer, 64, nullptr), 0u) << c.flags;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.flags;
    }
}

// The caller's own buffer: the text and its terminator must fit.
TEST(ErrorText, CallersBuffer) {
    const std::u16string expected = u"Access is denied.\r\n";  // 19 characters
    struct Case {
        DWORD size;
        DWORD result;
        DWORD error;
    };
    // 20 is the smallest size that works, for 19 characters and the terminator; 19 is one short. A
    // size of 0 with a real buffer counts as too small, not as an invalid parameter.
    const Case cases[] = {{20, 19, 0}, {64, 19, 0}, {19, 0, ERROR_INSUFFICIENT_BUFFER}, {0, 0, ERROR_INSUFFICIENT_BUFFER}};
    for (const Case& c : cases) {
        // The buffer has 64 characters whatever size the call is told, so writing too much would
        // overwrite a '#' that the checks look at.
        std::u16string buf(64, u'#');
        SetLastError(0);
        DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, buf.data(), c.size,
                                 nullptr);
        EXPECT_EQ(n, c.result) << c.size;
        if (n) {
            // The added zero makes the comparison cover the terminator too, 20 characters in all.
            EXPECT_EQ(buf.substr(0, n + 1), expected + u'\0');
            EXPECT_EQ(buf[n + 1], u'#');
        } else {
            EXPECT_EQ(GetLastError(), c.error);
            // A failed call must not leave even part of the text behind.
            EXPECT_EQ(buf, std::u16string(64, u'#'));
        }
    }
}

// With ALLOCATE_BUFFER the size is the least number of characters allocated.
TEST(ErrorText, AllocatedBufferHonoursMinimumSize) {
    LPWSTR buffer = nullptr;
    DWORD n = FormatMessageW(kSystemText, nullptr, ERROR_ACCESS_DENIED, 0, reinterpret_cast<LPWSTR>(&buffer), 200,
                             nullptr);
    // The result is the length of the text, not the 200 characters of the block.
    ASSERT_EQ(n, 19u);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(std::u16string(buffer), u"Access is denied.\r\n");
    buffer[199] = u'x';  // within the block (a sanitizer build checks it)
    EXPECT_EQ(LocalFree(buffer), nullptr);
}

// The text of a conversion's failure, read back as the system does it: the
// thread's last error first.
TEST(ErrorText, TextOfTheLastError) {
    WCHAR w[4];
    // The byte 0xFF never occurs in valid UTF-8, so with this flag the conversion fails instead of
    // putting in a substitute.
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xFF", 1, w, 4), 0);
    // The argument is evaluated before SystemText resets the last error, so the code of the
    // conversion still reaches it.
    Text t = SystemText(GetLastError());
    EXPECT_EQ(t.text, u"No mapping for the Unicode character exists in the target multi-byte code page.\r\n");
}

TEST(LocalMemory, AllocAndFree) {
    // LPTR contains LMEM_ZEROINIT, so all 64 bytes must read as 0.
    auto* zeroed = static_cast<unsigned char*>(LocalAlloc(LPTR, 64));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(zeroed[i], 0) << i;
    EXPECT_EQ(LocalFree(zeroed), nullptr);

    HLOCAL empty = LocalAlloc(LMEM_FIXED, 0);  // still a block of its own
    // Null stands for failure, so even an empty block needs an address.
    EXPECT_NE(empty, nullptr);
    EXPECT_EQ(LocalFree(empty), nullptr);
    EXPECT_EQ(LocalFree(nullptr), nullptr);

    SetLastError(0);
    EXPECT_EQ(LocalAlloc(0x0002 /* movable */, 16), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
