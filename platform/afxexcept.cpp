/*
 * Turns failure causes and Win32 codes into exceptions and their messages. GetText is the one
 * source of wording: GetErrorMessage and what() both call it virtually, the first to fill a
 * caller's buffer and the second to give UTF-8. For file failures, ThrowOsError maps the code to a
 * cause and throws; the cause selects the sentence later, when the text is asked for.
 */
#include "platform/afxexcept.h"

#include <algorithm>

#include "platform/winerror.h"

BOOL CException::GetErrorMessage(LPWSTR buffer, UINT maxChars, PUINT helpContext) const {
    // Set before the buffer is checked, so the caller gets 0 even when the result is FALSE.
    if (helpContext) *helpContext = 0;
    if (!buffer || maxChars == 0) return FALSE;
    CString text = GetText();
    // One unit is kept for the terminator. With maxChars 5 and the 14 units of "Out of memory." n
    // is 4. The check above for 0 also keeps maxChars - 1 from wrapping round.
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(text.GetLength()), maxChars - 1);
    std::copy_n(text.GetString(), n, buffer);
    buffer[n] = 0;
    return TRUE;
}

const char* CException::what() const noexcept {
    // Building the text can itself throw, for instance when memory is short, and an exception
    // leaving a noexcept function ends the program. The literal below needs no allocation.
    try {
        // Rebuilt on each call, because the fields of a CFileException can change after
        // construction. The returned pointer refers to m_what, so it holds only until the next
        // call or the end of the object.
        m_what = GetText().ToUtf8();
        return m_what.c_str();
    } catch (...) {
        return "exception";
    }
}

// Many codes share one cause, so the mapping cannot be reversed; the exception keeps the code
// itself in m_lOsError.
int CFileException::OsErrorToException(LONG osError) {
    // The codes are unsigned while the parameter is signed. As a DWORD, -1 becomes 0xFFFFFFFF,
    // matches no case and ends in the default.
    switch (static_cast<DWORD>(osError)) {
    case ERROR_SUCCESS:
        return none;
    case ERROR_FILE_NOT_FOUND:
        return fileNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_NOT_SAME_DEVICE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
        return badPath;
    case ERROR_TOO_MANY_OPEN_FILES:
        return tooManyOpenFiles;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_FILE_EXISTS:
    case ERROR_CANNOT_MAKE:
    case ERROR_ALREADY_EXISTS:
    case ERROR_BUSY:
        return accessDenied;
    case ERROR_INVALID_HANDLE:
    case ERROR_BAD_EXE_FORMAT:
        return invalidFile;
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_DIR_NOT_EMPTY:
        return removeCurrentDir;
    case ERROR_NO_MORE_FILES:
        return directoryFull;
    case ERROR_SEEK:
        return badSeek;
    case ERROR_NOT_READY:
    case ERROR_CRC:
    case ERROR_WRITE_FAULT:
    case ERROR_READ_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_OPERATION_ABORTED:
    case ERROR_IO_INCOMPLETE:
    case ERROR_IO_PENDING:
        return hardIO;
    case ERROR_SHARING_VIOLATION:
        return sharingViolation;
    case ERROR_LOCK_VIOLATION:
        return lockViolation;
    case ERROR_HANDLE_EOF:
        return endOfFile;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
        return diskFull;
    default:
        return genericException;
    }
}

void CFileException::ThrowOsError(LONG osError, LPCWSTR fileName) {
    // The mapping would turn 0 into none, whose message says that no error occurred. The cause is
    // replaced, but the exception still carries the code 0.
    int cause = osError == 0 ? static_cast<int>(genericException) : OsErrorToException(osError);
    throw CFileException(cause, osError, fileName);
}

CString CFileException::GetText() const {
    const WCHAR* pattern;
    switch (m_cause) {
    // Returns at once because this sentence has no place for a file name. Each pattern below needs
    // exactly one %s, since Format gets one argument.
    case none: return CString(u"No error occurred.");
    case fileNotFound: pattern = u"%s was not found."; break;
    case badPath: pattern = u"%s contains an invalid path."; break;
    case tooManyOpenFiles: pattern = u"%s could not be opened because there are too many open files."; break;
    case accessDenied: pattern = u"Access to %s was denied."; break;
    case invalidFile: pattern = u"An invalid file handle was associated with %s."; break;
    case removeCurrentDir: pattern = u"%s could not be removed because it is the current directory."; break;
    case directoryFull: pattern = u"%s could not be created because the directory is full."; break;
    case badSeek: pattern = u"Seek failed on %s."; break;
    case hardIO: pattern = u"A hardware I/O error was reported while accessing %s."; break;
    case sharingViolation: pattern = u"A sharing violation occurred while accessing %s."; break;
    case lockViolation: pattern = u"A locking violation occurred while accessing %s."; break;
    case diskFull: pattern = u"Disk full while accessing %s."; break;
    case endOfFile: pattern = u"An attempt was made to access %s past its end."; break;
    // Takes genericException and also numbers outside the enum, which the public m_cause can hold.
    default: pattern = u"An unexpected error occurred while accessing %s."; break;
    }
    CString name = m_strFileName;
    // A pattern that begins with %s puts the name at the start of the sentence, so it needs the
    // capital: "An unnamed file was not found." but "Access to an unnamed file was denied."
    if (name.IsEmpty()) name = pattern[0] == u'%' ? u"An unnamed file" : u"an unnamed file";
    CString text;
    text.Format(pattern, name);
    return text;
}

CString CMemoryException::GetText() const { return CString(u"Out of memory."); }

CString CInvalidArgException::GetText() const {
    return CString(u"An invalid argument was encountered.");
}

// Uses the cause as given and does not derive it from osError, unlike ThrowOsError.
void AfxThrowFileException(int cause, LONG osError, LPCWSTR fileName) {
    throw CFileException(cause, osError, fileName);
}

void AfxThrowMemoryException() { throw CMemoryException(); }

void AfxThrowInvalidArgException() { throw CInvalidArgException(); }
