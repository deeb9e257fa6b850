// FormatMessageW over the system's English message table, and LocalAlloc /
// LocalFree over malloc/free.
#include "platform/errtext.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

// One row of the table. The texts are string literals, which live as long as the program, so
// FindMessage can hand out the pointer without a copy and nobody frees it.
struct Message {
    DWORD id;
    const char16_t* text;  // without the final CR LF, which every text gets
};

// Windows' English wording. Line breaks inside a text are CR LF, as in the
// system's table.
constexpr Message kMessages[] = {
    {0, u"The operation completed successfully."},
    {1, u"Incorrect function."},
    {2, u"The system cannot find the file specified."},
    {3, u"The system cannot find the path specified."},
    {4, u"The system cannot open the file."},
    {5, u"Access is denied."},
    {6, u"The handle is invalid."},
    {8, u"Not enough memory resources are available to process this command."},
    {13, u"The data is invalid."},
    {14, u"Not enough memory resources are available to complete this operation."},
    {15, u"The system cannot find the drive specified."},
    {16, u"The directory cannot be removed."},
    {17, u"The system cannot move the file to a different disk drive."},
    {18, u"There are no more files."},
    {19, u"The media is write protected."},
    {20, u"The system cannot find the device specified."},
    {21, u"The device is not ready."},
    {23, u"Data error (cyclic redundancy check)."},
    {25, u"The drive cannot locate a specific area or track on the disk."},
    {29, u"The system cannot write to the specified device."},
    {30, u"The system cannot read from the specified device."},
    {31, u"A device attached to the system is not functioning."},
    {32, u"The process cannot access the file because it is being used by another process."},
    {33, u"The process cannot access the file because another process has locked a portion of the file."},
    {34, u"The wrong diskette is in the drive.\r\nInsert %2 (Volume Serial Number: %3) into drive %1."},
    {36, u"Too many files opened for sharing."},
    {38, u"Reached the end of the file."},
    {39, u"The disk is full."},
    {50, u"The request is not supported."},
    {53, u"The network path was not found."},
    {54, u"The network is busy."},
    {55, u"The specified network resource or device is no longer available."},
    {59, u"An unexpected network error occurred."},
    {64, u"The specified network name is no longer available."},
    {65, u"Network access is denied."},
    {67, u"The network name cannot be found."},
    {80, u"The file exists."},
    {82, u"The directory or file cannot be created."},
    {87, u"The parameter is incorrect."},
    {105, u"The previous ownership of this semaphore has ended."},
    {109, u"The pipe has been ended."},
    {110, u"The system cannot open the device or file specified."},
    {111, u"The file name is too long."},
    {112, u"There is not enough space on the disk."},
    {120, u"This function is not supported on this system."},
    {121, u"The semaphore timeout period has expired."},
    {122, u"The data area passed to a system call is too small."},
    {123, u"The filename, directory name, or volume label syntax is incorrect."},
    {124, u"The system call level is not correct."},
    {126, u"The specified module could not be found."},
    {127, u"The specified procedure could not be found."},
    {131, u"An attempt was made to move the file pointer before the beginning of the file."},
    {132, u"The file pointer cannot be set on the specified device or file."},
    {145, u"The directory is not empty."},
    {158, u"The segment is already unlocked."},
    {161, u"The specified path is invalid."},
    {170, u"The requested resource is in use."},
    {183, u"Cannot create a file when that file already exists."},
    {193, u"%1 is not a valid Win32 application."},
    {203, u"The system could not find the environment option that was entered."},
    {206, u"The filename or extension is too long."},
    {212, u"The segment is locked and cannot be reallocated."},
    {230, u"The pipe state is invalid."},
    {231, u"All pipe instances are busy."},
    {232, u"The pipe is being closed."},
    {233, u"No process is on the other end of the pipe."},
    {234, u"More data is available."},
    {258, u"The wait operation timed out."},
    {259, u"No more data is available."},
    {266, u"The copy functions cannot be used."},
    {267, u"The directory name is invalid."},
    {288, u"Attempt to release mutex not owned by caller."},
    {298, u"Too many posts were made to a semaphore."},
    {299, u"Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
    {317, u"The system cannot find message text for message number 0x%1 in the message file for %2."},
    {487, u"Attempt to access invalid address."},
    {534, u"Arithmetic result exceeded 32 bits."},
    {995, u"The I/O operation has been aborted because of either a thread exit or an application request."},
    {996, u"Overlapped I/O event is not in a signaled state."},
    {997, u"Overlapped I/O operation is in progress."},
    {998, u"Invalid access to memory location."},
    {1004, u"Invalid flags."},
    {1009, u"The configuration registry database is corrupt."},
    {1010, u"The configuration registry key is invalid."},
    {1011, u"The configuration registry key could not be opened."},
    {1012, u"The configuration registry key could not be read."},
    {1013, u"The configuration registry key could not be written."},
    {1015, u"The registry is corrupted. The structure of one of the files containing registry data is "
           u"corrupted, or the system's memory image of the file is corrupted, or the file could not be "
           u"recovered because the alternate copy or log was absent or corrupted."},
    {1018, u"Illegal operation attempted on a registry key that has been marked for deletion."},
    {1020, u"Cannot create a symbolic link in a registry key that already has subkeys or values."},
    {1021, u"Cannot create a stable subkey under a volatile parent key."},
    {1113, u"No mapping for the Unicode character exists in the target multi-byte code page."},
    {1114, u"A dynamic link library (DLL) initialization routine failed."},
    {1131, u"A potential deadlock condition has been detected."},
    {1168, u"Element not found."},
    {1223, u"The operation was canceled by the user."},
    {1314, u"A required privilege is not held by the client."},
    {1326, u"The user name or password is incorrect."},
    {1359, u"An internal error occurred."},
    {1392, u"The file or directory is corrupted and unreadable."},
    {1450, u"Insufficient system resources exist to complete the requested service."},
    {1460, u"This operation returned because the timeout period expired."},
    {1784, u"The supplied user buffer is not valid for the requested operation."},
    {1813, u"The specified resource type cannot be found in the image file."},
    {1814, u"The specified resource name cannot be found in the image file."},
    {1815, u"The specified resource language ID cannot be found in the image file."},
    {1921, u"The name of the file cannot be resolved by the system."},
    {6009, u"The specified file is read only."},
    // COM and automation codes.
    {0x80004001u, u"Not implemented"},
    {0x80004002u, u"No such interface supported"},
    {0x80004003u, u"Invalid pointer"},
    {0x80004004u, u"Operation aborted"},
    {0x80004005u, u"Unspecified error"},
    {0x8000FFFFu, u"Catastrophic failure"},
    {0x80020001u, u"Unknown interface."},
    {0x80020003u, u"Member not found."},
    {0x80020004u, u"Parameter not found."},
    {0x80020005u, u"Type mismatch."},
    {0x80020006u, u"Unknown name."},
    {0x80020007u, u"No named arguments."},
    {0x80020008u, u"Bad variable type."},
    {0x80020009u, u"Exception occurred."},
    {0x8002000Au, u"Out of present range."},
    {0x8002000Bu, u"Invalid index."},
    {0x8002000Cu, u"Unknown language."},
    {0x8002000Du, u"Memory is locked."},
    {0x8002000Eu, u"Invalid number of parameters."},
    {0x8002000Fu, u"Parameter not optional."},
    {0x8002801Du, u"Library not registered."},
    {0x8002802Bu, u"Element not found."},
    {0x80029C4Au, u"Error loading type library/DLL."},
    {0x80040110u, u"Class does not support aggregation (or class object is remote)"},
    {0x80040111u, u"ClassFactory cannot supply requested class"},
    {0x80040150u, u"Could not read key from registry"},
    {0x80040151u, u"Could not write key to registry"},
    {0x80040154u, u"Class not registered"},
    {0x800401F3u, u"Invalid class string"},
    {0x800401F9u, u"Error in the DLL"},
};

// Returns the table's text for a code, or null when there is none. The rows are searched from the
// top and the first match wins, so the table need not be sorted, but a second row with the same
// code would never be reached.
const char16_t* FindMessage(DWORD id) {
    // An HRESULT of the Win32 facility carries the Win32 code's text.
    if ((id & 0xFFFF0000u) == 0x80070000u) id &= 0xFFFFu;
    // By now 0x80070005 has become 5 and finds "Access is denied.", while 0x80004005 is still
    // whole, as its upper half is 0x8000, and matches its own row among the COM codes.
    for (const Message& m : kMessages)
        if (m.id == id) return m.text;
    return nullptr;
}

// MAKELANGID shifts the sublanguage left by 10 bits, so with the neutral language 0 the two
// computed values are 1 << 10 = 0x0400 and 2 << 10 = 0x0800. 0x0409 is US English. The answer only
// admits or refuses the call: the text is the same English one for each accepted value.
bool IsAcceptedLanguage(DWORD lang) {
    return lang == 0 || lang == MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT) ||
           lang == MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT) || lang == 0x0409;
}

// Records the error and yields 0, the result by which FormatMessageW reports failure, so that a
// failed check is a single return statement.
DWORD Fail(DWORD code) {
    SetLastError(code);
    return 0;
}

}  // namespace

// Finds the text, finishes it in a local string and then copies it to a new block or to the
// caller's buffer. The order of the checks decides which error a call with several problems gets:
// flags and buffer first, then the language, then the code, and the size last. A successful call
// does not set the last error.
DWORD FormatMessageW(DWORD flags, LPCVOID /*source*/, DWORD messageId, DWORD languageId, LPWSTR buffer,
                     DWORD size, va_list* /*arguments*/) {
    // The width mask covers the low eight bits, so a width from 0 to 255 passes. A bit outside
    // these four values, such as 0x400, makes the call fail.
    constexpr DWORD kAccepted = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                                FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_MAX_WIDTH_MASK;
    // A null buffer is refused in both modes: it is either the destination itself or the address
    // of the pointer to fill. This has to come before the pointer is cleared below, which writes
    // through it.
    if ((flags & ~kAccepted) || !(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buffer)
        return Fail(ERROR_INVALID_PARAMETER);
    // A failed call leaves no stale pointer for the caller to free.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) *reinterpret_cast<LPWSTR*>(buffer) = nullptr;
    if (!IsAcceptedLanguage(languageId)) return Fail(ERROR_RESOURCE_LANG_NOT_FOUND);
    const char16_t* found = FindMessage(messageId);
    if (!found) return Fail(ERROR_MR_MID_NOT_FOUND);

    // A copy, because the line end is added to it and the width mode rewrites it, while the table
    // is constant.
    std::u16string text(found);
    // Added before the width step, so that the final line break is turned into a blank as well:
    // "Access is denied." has 17 characters, 19 with CR LF, and 18 when the pair becomes one
    // blank.
    text += u"\r\n";
    // Any of the eight bits is enough, so widths of 1 and 255 give the same text.
    if (flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) {
        // The table's own line breaks give way to blanks; Windows does the
        // same, which leaves a blank at the end.
        std::u16string joined;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Only a complete CR LF pair is replaced; a single CR or LF would be copied as it is.
            // The bound on i + 1 keeps the look ahead inside the text.
            if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
                joined.push_back(u' ');
                // Steps over the LF, and the loop's own increment over the CR, so a pair gives one
                // blank and not two.
                ++i;
            } else {
                joined.push_back(text[i]);
            }
        }
        text.swap(joined);
    }
    // Measured after the width step, which can shorten the text. The terminator is not counted,
    // hence the + 1 in the sizes below.
    const DWORD length = static_cast<DWORD>(text.size());

    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // The text sets the floor and the caller's size can only raise it: with 19 characters, a
        // size of 0 gives a block of 20 and a size of 200 gives 200. The copy below therefore
        // fits.
        DWORD chars = size > length + 1 ? size : length + 1;
        // The block comes from LocalAlloc because the caller is to release it with LocalFree. It
        // is not zeroed, so the characters after the terminator have no defined value.
        auto* block = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, static_cast<SIZE_T>(chars) * sizeof(WCHAR)));
        if (!block) return 0;  // LocalAlloc set the error
        // c_str() ends in a zero character, so copying length + 1 characters brings the terminator
        // along.
        std::memcpy(block, text.c_str(), (length + 1) * sizeof(WCHAR));
        *reinterpret_cast<LPWSTR*>(buffer) = block;
        return length;
    }
    // Tested before anything is written, so a buffer that is too small keeps its contents. A text
    // of 19 characters needs a size of 20; 19 fails.
    if (size < length + 1) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, text.c_str(), (length + 1) * sizeof(WCHAR));
    return length;
}

// The handle is the plain pointer from malloc or calloc, so a caller can cast it and use it at
// once. The caller owns the block until it passes it to LocalFree.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
    // LMEM_FIXED is 0, so LMEM_ZEROINIT is the only bit that can be set here, and flags of 0 ask
    // for a fixed block that is not cleared.
    if (flags & ~(LMEM_FIXED | LMEM_ZEROINIT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A block of 0 bytes is still a distinct, freeable block.
    void* p = (flags & LMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
    // The C allocator knows nothing of the Win32 last error, so it is recorded here.
    // FormatMessageW relies on that when it returns 0 for a failed allocation without setting a
    // code itself.
    if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

// std::free does nothing for null, so no check is needed. The result is null in every case, which
// lets a caller release a block and clear its pointer in one statement.
HLOCAL LocalFree(HLOCAL mem) {
    std::free(mem);
    return nullptr;
}
