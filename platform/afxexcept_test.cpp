/*
 * Checks the exceptions from three sides: the mapping of Win32 codes to causes, the fields and
 * text an exception carries when caught, and the copying of a message into a caller's buffer.
 * Where fields matter, a test catches the exception itself and puts FAIL() after the throwing
 * call, so that a call which returns is reported. The remaining throws are checked by type alone,
 * both as their own class and as std::exception.
 */
#include "platform/afxexcept.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/winerror.h"

namespace {

TEST(CFileException, OsErrorMapping) {
    // The code is a DWORD so that 0xFFFFFFFF can be listed; the call below casts it to LONG, where
    // it is -1. The last four rows have no case of their own in the mapping and must give
    // genericException.
    struct {
        DWORD code;
        int cause;
    } cases[] = {
        {ERROR_SUCCESS, CFileException::none},
        {ERROR_FILE_NOT_FOUND, CFileException::fileNotFound},
        {ERROR_PATH_NOT_FOUND, CFileException::badPath},
        {ERROR_INVALID_NAME, CFileException::badPath},
        {ERROR_TOO_MANY_OPEN_FILES, CFileException::tooManyOpenFiles},
        {ERROR_ACCESS_DENIED, CFileException::accessDenied},
        {ERROR_FILE_EXISTS, CFileException::accessDenied},
        {ERROR_ALREADY_EXISTS, CFileException::accessDenied},
        {ERROR_INVALID_HANDLE, CFileException::invalidFile},
        {ERROR_CURRENT_DIRECTORY, CFileException::removeCurrentDir},
        {ERROR_DIR_NOT_EMPTY, CFileException::removeCurrentDir},
        {ERROR_NO_MORE_FILES, CFileException::directoryFull},
        {ERROR_SEEK, CFileException::badSeek},
        {ERROR_NOT_READY, CFileException::hardIO},
        {ERROR_WRITE_FAULT, CFileException::hardIO},
        {ERROR_READ_FAULT, CFileException::hardIO},
        {ERROR_GEN_FAILURE, CFileException::hardIO},
        {ERROR_SHARING_VIOLATION, CFileException::sharingViolation},
        {ERROR_LOCK_VIOLATION, CFileException::lockViolation},
        {ERROR_HANDLE_EOF, CFileException::endOfFile},
        {ERROR_HANDLE_DISK_FULL, CFileException::diskFull},
        {ERROR_DISK_FULL, CFileException::diskFull},
        {ERROR_INVALID_PARAMETER, CFileException::genericException},
        {ERROR_NOT_ENOUGH_MEMORY, CFileException::genericException},
        {0xFFFFFFFFu, CFileException::genericException},
        {12345, CFileException::genericException},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CFileException::OsErrorToException(static_cast<LONG>(c.code)), c.cause) << c.code;
}

TEST(CFileException, ThrowOsErrorCarriesCodeCauseAndName) {
    try {
        // The name holds characters outside ASCII, so the check of what() below also proves the
        // conversion from UTF-16 to UTF-8.
        CFileException::ThrowOsError(ERROR_SHARING_VIOLATION, u"C:\\data\\地図.dat");
        FAIL() << "no exception";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.m_cause, CFileException::sharingViolation);
        EXPECT_EQ(e.m_lOsError, 32);
        EXPECT_EQ(e.m_strFileName, u"C:\\data\\地図.dat");
        // what() is UTF-8 and names the file.
        EXPECT_NE(std::string(e.what()).find("地図.dat"), std::string::npos) << e.what();
    }
    // Reporting a failure whose code is 0 is still a failure.
    try {
        // No file name is passed either, so the default null pointer must end up as an empty name.
        CFileException::ThrowOsError(0);
        FAIL() << "no exception";
    } catch (const CFileException& e) {
        EXPECT_EQ(e.m_cause, CFileException::genericException);
        EXPECT_EQ(e.m_lOsError, 0);
        EXPECT_TRUE(e.m_strFileName.IsEmpty());
    }
}

TEST(CFileException, AfxThrowFileExceptionDefaults) {
    try {
        AfxThrowFileException(CFileException::diskFull);
        FAIL() << "no exception";
    } catch (const CException& e) {
        // Caught by reference to the base class, the object keeps its full type, so the cast must
        // succeed.
        auto* fe = dynamic_cast<const CFileException*>(&e);
        ASSERT_NE(fe, nullptr);
        // Compared with the number and not the enumerator, so renumbering the causes makes this
        // fail.
        EXPECT_EQ(fe->m_cause, 13);
        EXPECT_EQ(fe->m_lOsError, -1);
        EXPECT_TRUE(fe->m_strFileName.IsEmpty());
    }
    // A record filled in afterwards reports its new state.
    CFileException record;
    EXPECT_EQ(record.m_cause, CFileException::none);
    // what() builds its text from the current fields, so changes made after construction must show
    // in it.
    record.m_cause = CFileException::fileNotFound;
    record.m_strFileName = u"/srv/x.txt";
    EXPECT_NE(std::string(record.what()).find("/srv/x.txt"), std::string::npos) << record.what();
}

TEST(CException, GetErrorMessageCutsToTheBuffer) {
    CMemoryException e;
    const CString full = e.GetText();
    // The cut below keeps 4 units, so the full text must be longer for anything to be cut.
    ASSERT_GT(full.GetLength(), 4);

    WCHAR big[256];
    // Starts at a value other than 0, so that the write by GetErrorMessage can be seen.
    UINT help = 99;
    EXPECT_TRUE(e.GetErrorMessage(big, 256, &help));
    EXPECT_EQ(help, 0u);
    EXPECT_EQ(CString(big), full);

    // Filled without a terminator, so the 0 that ends the cut text can only come from the call.
    // Five units hold four characters and that 0.
    WCHAR small[5] = {u'#', u'#', u'#', u'#', u'#'};
    EXPECT_TRUE(e.GetErrorMessage(small, 5));
    EXPECT_EQ(CString(small), full.Left(4));

    // No room for even the terminator gives FALSE, and so does a null buffer, whatever size is
    // claimed for it.
    EXPECT_FALSE(e.GetErrorMessage(small, 0));
    EXPECT_FALSE(e.GetErrorMessage(nullptr, 10));
}

TEST(CException, ThrowHelpersThrowTheirTypes) {
    EXPECT_THROW(AfxThrowMemoryException(), CMemoryException);
    EXPECT_THROW(AfxThrowInvalidArgException(), CInvalidArgException);
    // Every one of them is a std::exception too.
    EXPECT_THROW(AfxThrowMemoryException(), std::exception);
    // The only call here that passes all three arguments of the file helper.
    EXPECT_THROW(AfxThrowFileException(CFileException::badSeek, 25, u"f"), std::exception);
}

}  // namespace
