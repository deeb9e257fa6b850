// The framework's exceptions as the system throws them: by value, caught by
// reference. Each one is also a std::exception whose what() is its message
// in UTF-8, for callers at the automation boundary.
#pragma once

#include <exception>
#include <string>

#include "platform/cstring.h"
#include "platform/wintypes.h"

using PUINT = UINT*;

class CException : public std::exception {
public:
    // Copies the message into `buffer` (at most maxChars units with the
    // terminating 0, cut if longer). FALSE when there is no room at all.
    // The help context, when asked for, is 0.
    virtual BOOL GetErrorMessage(LPWSTR buffer, UINT maxChars, PUINT helpContext = nullptr) const;
    // The message in full.
    virtual CString GetText() const = 0;
    const char* what() const noexcept override;

private:
    mutable std::string m_what;
};

class CFileException : public CException {
public:
    enum {
        none = 0,
        genericException = 1,
        fileNotFound = 2,
        badPath = 3,
        tooManyOpenFiles = 4,
        accessDenied = 5,
        invalidFile = 6,
        removeCurrentDir = 7,
        directoryFull = 8,
        badSeek = 9,
        hardIO = 10,
        sharingViolation = 11,
        lockViolation = 12,
        diskFull = 13,
        endOfFile = 14,
    };

    explicit CFileException(int cause = none, LONG osError = -1, LPCWSTR fileName = nullptr)
        : m_cause(cause), m_lOsError(osError), m_strFileName(fileName) {}

    // The cause for a Win32 error code.
    static int OsErrorToException(LONG osError);
    // Throws the exception for a Win32 error code. A code of 0 still throws
    // (genericException): the caller reports a failure.
    [[noreturn]] static void ThrowOsError(LONG osError, LPCWSTR fileName = nullptr);

    CString GetText() const override;

    int m_cause;
    LONG m_lOsError;          // Win32 code, -1 when none applies
    CString m_strFileName;
};

class CMemoryException : public CException {
public:
    CString GetText() const override;
};

// An argument outside what the callee accepts (an index outside an array or
// string, a negative size).
class CInvalidArgException : public CException {
public:
    CString GetText() const override;
};

[[noreturn]] void AfxThrowFileException(int cause, LONG osError = -1, LPCWSTR fileName = nullptr);
[[noreturn]] void AfxThrowMemoryException();
[[noreturn]] void AfxThrowInvalidArgException();
