/*
 * Drives the page component against an in-memory page and checks three things: the result of each
 * call, the references held on the page's objects, and the exact lines in the log. Each test
 * creates its own objects, but the debug level and the instance count are shared by the whole
 * process, so tests set the level they need and compare counts with a starting value. An object's
 * release can itself write to the log, so where exact lines matter, the moment at which the log is
 * read matters too.
 */
#include "server/zelsv20auto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/afxfile.h"
#include "platform/com/variant.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/web/memorypage.h"
#include "platform/wintime.h"
#include "server/app.h"
#include "server/factories.h"
#include "server/log.h"
#include "tests/support/server/service_testsupport.h"
#include "tests/support/tempdir.h"
#include "tests/support/timezone.h"

using testsupport::ReadAll;
using testsupport::WriteAll;

namespace {

class PageComponentTest : public servicetest::LoggingTest {
protected:
    // The log's lines so far, without their time stamps.
    std::vector<std::string> LogLines() {
        // The log is closed before it is read back, and logging goes on afterwards in the same
        // file: LifeLinesCountObjects reads nine lines, then ten. The file name carries a fixed
        // date, so the lines are found only while the test clock stands on that day.
        CloseLogFile();
        return servicetest::LogTexts(ReadAll(dir_.path() + "/ZelSv2-2024-03-05.log"));
    }
    static ComPtr<CZelSv20Auto> New() { return MakeCom<CZelSv20Auto>(); }
};

TEST_F(PageComponentTest, PageStartTakesThePageObjectsAndEndReleasesThem) {
    MemoryPage page({}, u"SESSION-1");
    // The starting counts belong to the page itself, so the checks below look at differences: one
    // more while the page is open, none after its end.
    const ULONG context = page.ContextRefs(), request = page.RequestRefs(), response = page.ResponseRefs(),
                session = page.SessionRefs();
    ComPtr<CZelSv20Auto> obj = New();
    EXPECT_EQ(obj->SetStatus(u"200 OK"), 0) << "no response before the page starts";

    ASSERT_EQ(obj->OnStartPage(page.Context()), S_OK);
    EXPECT_EQ(obj->m_strSessionID, CString(u"SESSION-1"));
    EXPECT_EQ(page.ContextRefs(), context + 1);
    EXPECT_EQ(page.ResponseRefs(), response + 1);
    EXPECT_EQ(page.RequestRefs(), request + 1);
    EXPECT_EQ(page.SessionRefs(), session) << "the session is released after its identifier is read";
    EXPECT_EQ(obj->SetStatus(u"912 FileLock Failed"), 1);
    EXPECT_EQ(obj->FlushResponse(), 1);
    EXPECT_EQ(page.Client().status, u"912 FileLock Failed");

    // A second page start on the same object replaces what the first left.
    ASSERT_EQ(obj->OnStartPage(page.Context()), S_OK);
    // Still one above the start, not two: the second start has to let go of the first one's
    // references, or each reuse of an object would leak them.
    EXPECT_EQ(page.ResponseRefs(), response + 1);
    EXPECT_EQ(page.ContextRefs(), context + 1);

    ASSERT_EQ(obj->OnEndPage(), S_OK);
    EXPECT_EQ(page.ContextRefs(), context);
    EXPECT_EQ(page.ResponseRefs(), response);
    EXPECT_EQ(page.RequestRefs(), request);
    EXPECT_EQ(obj->SetStatus(u"200 OK"), 0);
    EXPECT_EQ(obj->ClearResponse(), 0);
    EXPECT_EQ(obj->FlushResponse(), 0);
    EXPECT_EQ(obj->OnEndPage(), S_OK) << "a second end finds nothing to release";
}

TEST_F(PageComponentTest, SessionIdentifierIsTakenOnce) {
    MemoryPage page({}, u"FROM-PAGE");
    ComPtr<CZelSv20Auto> set = New();
    set->SessionStart(u"SET-BY-CALL");
    ASSERT_EQ(set->OnStartPage(page.Context()), S_OK);
    EXPECT_EQ(set->m_strSessionID, CString(u"SET-BY-CALL"));
    // An identifier set by call before the page starts keeps the component from asking the page
    // for its session at all.
    EXPECT_EQ(page.CountCalls(u"get_Session"), 0u);
    set->SessionEnd();
    set->OnEndPage();

    ComPtr<CZelSv20Auto> taken = New();
    ASSERT_EQ(taken->OnStartPage(page.Context()), S_OK);
    MemoryPage other({}, u"OTHER");
    // No OnEndPage comes in between, so this start replaces the page's objects while the
    // identifier from the first page stays.
    ASSERT_EQ(taken->OnStartPage(other.Context()), S_OK);
    EXPECT_EQ(taken->m_strSessionID, CString(u"FROM-PAGE")) << "kept once known";
    taken->OnEndPage();

    // Read while both objects are still alive, because from level 1 on a final release would add
    // its own line and break the count of two.
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], " SessionStart (SET-BY-CALL)");
    EXPECT_EQ(lines[1], " SessionEnd (SET-BY-CALL)");
}

TEST_F(PageComponentTest, FailedPageStartHoldsNothing) {
    struct Case {
        const char* what;
        // A pointer to member lets each row pick the one page call that is to fail.
        HRESULT MemoryPageFailures::*field;
        HRESULT expected;  // OnStartPage's result
        bool sessionKnown;
    };
    // The rows fix the order of the steps: a failing response leaves the identifier empty, while a
    // failing request finds it already taken. A missing session or identifier does not fail the
    // start.
    const Case cases[] = {
        {"no scripting context", &MemoryPageFailures::queryScriptingContext, E_NOINTERFACE, false},
        {"no response", &MemoryPageFailures::getResponse, E_ACCESSDENIED, false},
        {"no request", &MemoryPageFailures::getRequest, E_ACCESSDENIED, true},
        {"no session", &MemoryPageFailures::getSession, S_OK, false},
        {"no session identifier", &MemoryPageFailures::getSessionID, S_OK, false},
    };
    for (const Case& c : cases) {
        MemoryPage page({}, u"S");
        const ULONG context = page.ContextRefs(), request = page.RequestRefs(), response = page.ResponseRefs();
        // Where the start must fail, the injected code has to come back unchanged. Rows that
        // expect S_OK still need a failure to inject, so they use E_FAIL.
        const HRESULT failure = c.expected == S_OK ? E_FAIL : c.expected;
        page.Failures().*c.field = failure;
        ComPtr<CZelSv20Auto> obj = New();
        EXPECT_EQ(obj->OnStartPage(page.Context()), c.expected) << c.what;
        EXPECT_EQ(obj->m_strSessionID.IsEmpty(), !c.sessionKnown) << c.what;
        // All or nothing: a start that succeeds holds one reference on each object, and one that
        // fails gives back even those it had already obtained.
        const bool held = c.expected == S_OK;
        EXPECT_EQ(page.ContextRefs(), context + (held ? 1 : 0)) << c.what;
        EXPECT_EQ(page.ResponseRefs(), response + (held ? 1 : 0)) << c.what;
        EXPECT_EQ(page.RequestRefs(), request + (held ? 1 : 0)) << c.what;
        EXPECT_EQ(obj->SetStatus(u"200 OK"), held ? 1 : 0) << c.what;
        obj->OnEndPage();
    }
    ComPtr<CZelSv20Auto> obj = New();
    EXPECT_EQ(obj->OnStartPage(nullptr), E_POINTER);
}

TEST_F(PageComponentTest, LogMethodsAndTheirLevels) {
    // The smallest LONG marks the plain call. It must differ from every level in the table, and a
    // simple negative value would not do, since -5 is tested as a real level.
    constexpr LONG kPlain = LONG(0x80000000);  // SysLogPrint; else SysLogPrintEx with this level
    struct Case {
        LONG debugLevel;
        const char16_t* text;
        LONG level;
        bool written;
    };
    // A line with a level is written when that level is not above the debug level: 1 at 1 and -5
    // at 0 pass, 2 at 1 and 0 at -1 do not. The plain call behaves like level 1. Null text writes
    // nothing even where the level would allow it, and percent signs come out as they are, so the
    // text must not be used as a format.
    const Case cases[] = {
        {0, u"plain at 0", kPlain, false}, {1, u"plain at 1", kPlain, true}, {1, u"ex 1 at 1", 1, true},
        {1, u"ex 2 at 1", 2, false},       {0, u"ex 0 at 0", 0, true},       {0, u"ex -5 at 0", -5, true},
        {-1, u"ex 0 at -1", 0, false},     {5145, u"ex 5145", 5145, true},   {1, nullptr, kPlain, false},
        {1, nullptr, 0, false},            {1, u"100%s%d%%", kPlain, true},
    };
    ComPtr<CZelSv20Auto> obj = New();
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        DebugLevel = c.debugLevel;
        if (c.level == kPlain)
            obj->SysLogPrint(c.text);
        else
            obj->SysLogPrintEx(c.text, c.level);
        if (c.written) expected.push_back(CString(c.text).ToUtf8());
    }
    EXPECT_EQ(LogLines(), expected);
}

TEST_F(PageComponentTest, LifeLinesCountObjects) {
    // Level 2 turns on the created and deleted lines, which carry the instance count.
    DebugLevel = 2;
    const LONG before = InstanceCount.load();
    const LONG locks = AfxOleGetLockCount();
    {
        ComPtr<CZelSv20Auto> a = New(), b = New(), c = New();
        // Each living object holds one lock on the module, which keeps the server loaded while
        // clients still use it.
        EXPECT_EQ(AfxOleGetLockCount(), locks + 3);
        b.Reset();
        EXPECT_EQ(InstanceCount.load(), before + 2);
    }
    EXPECT_EQ(AfxOleGetLockCount(), locks);
    EXPECT_EQ(InstanceCount.load(), before);
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], "ZelSvAuto(New Session) created (Count " + std::to_string(before + 1) + ")");
    EXPECT_EQ(lines[2], "ZelSvAuto(New Session) created (Count " + std::to_string(before + 3) + ")");
    EXPECT_EQ(lines[3], " FinalRelease");
    EXPECT_EQ(lines[4], "ZelSvAuto(Session) deleted (Count " + std::to_string(before + 2) + ")");

    // At level 1 only the final release shows; at 0 nothing.
    DebugLevel = 1;
    New().Reset();
    DebugLevel = 0;
    New().Reset();
    const std::vector<std::string> after = LogLines();
    // The nine earlier lines plus one: the object at level 1 adds its final release, the one at
    // level 0 adds nothing.
    ASSERT_EQ(after.size(), 10u);
    EXPECT_EQ(after[9], " FinalRelease");
}

TEST_F(PageComponentTest, PropertiesAndTheSharedDebugLevel) {
    ComPtr<CZelSv20Auto> a = New(), b = New();
    a->SetRemoteAddress(u"10.0.0.1");
    // A null string is accepted and reads back as an empty one.
    a->SetAgentName(nullptr);
    EXPECT_EQ(a->GetRemoteAddress(), u"10.0.0.1");
    EXPECT_EQ(a->GetAgentName(), u"");
    EXPECT_EQ(b->GetRemoteAddress(), u"");

    a->SetDebugLevel(0);
    // Set through one object and seen through the other: the level belongs to the process, whereas
    // the address above stays with its object.
    EXPECT_EQ(b->GetDebugLevel(), 0);
    b->SysLogPrint(u"silenced");
    b->SessionStart(u"X");
    a->SetDebugLevel(7);
    EXPECT_EQ(DebugLevel.load(), 7);
    EXPECT_EQ(a->SaveFileData(u"C:\\x", u"u", u"p", 1), 0);
    EXPECT_EQ(a->SaveFileData(nullptr, nullptr, nullptr, 0), 0);
    // Covers the silent calls at level 0 and also SaveFileData, which returns 0 and logs nothing
    // even at level 7. It has to run before a and b are released, as that would write lines.
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(PageComponentTest, HeldFilesAreClosedWhenTheObjectGoes) {
    const std::string paths[] = {dir_.path() + "/a.dat", dir_.path() + "/b.dat"};
    ComPtr<CZelSv20Auto> obj = New();
    for (const std::string& p : paths) {
        WriteAll(p, "data");
        auto* file = new CFile();
        ASSERT_TRUE(file->Open(CString::FromUtf8(p), CFile::modeReadWrite | CFile::shareExclusive));
        // The list takes the raw pointer and the test never closes the file, so that is left to
        // the end of the object.
        obj->LockFileList.Add(file);
    }
    HANDLE blocked = CreateFileW(CString::FromUtf8(paths[0]), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    // Proves that the exclusive hold is real; without it, the loop below would pass even if the
    // files had never been locked.
    EXPECT_EQ(blocked, INVALID_HANDLE_VALUE);
    obj.Reset();
    for (const std::string& p : paths) {
        // Sharing mode 0 makes the open fail if any other handle to the file is left.
        HANDLE h = CreateFileW(CString::FromUtf8(p), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << p;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
}

TEST_F(PageComponentTest, DispatchInterfaceNames) {
    struct Member {
        const char16_t* name;
        DISPID id;
        int invkind;
        SHORT params;
    };
    // Scripts bind by these names and numbers, so spellings such as CyriptoDecode and the gap at
    // 16 must stay.
    const Member members[] = {
        {u"OnStartPage", 1, INVOKE_FUNC, 1},    {u"OnEndPage", 2, INVOKE_FUNC, 0},
        {u"SysLogPrint", 3, INVOKE_FUNC, 1},    {u"CyriptoDecode", 4, INVOKE_FUNC, 1},
        {u"getFilePath", 5, INVOKE_FUNC, 2},    {u"isInsideFolder", 6, INVOKE_FUNC, 2},
        {u"PutFileData", 7, INVOKE_FUNC, 2},    {u"PutFileInfo", 8, INVOKE_FUNC, 1},
        {u"SessionStart", 9, INVOKE_FUNC, 1},   {u"SessionEnd", 10, INVOKE_FUNC, 0},
        {u"SysLogPrintEx", 11, INVOKE_FUNC, 2}, {u"SaveFileData", 12, INVOKE_FUNC, 4},
        {u"Cipher", 13, INVOKE_FUNC, 2},        {u"Decipher", 14, INVOKE_FUNC, 2},
        {u"PutText", 15, INVOKE_FUNC, 2},       {u"RemoteAddress", 17, INVOKE_PROPERTYGET | INVOKE_PROPERTYPUT, 0},
        {u"AgentName", 18, INVOKE_PROPERTYGET | INVOKE_PROPERTYPUT, 0},
        {u"DebugLevel", 19, INVOKE_PROPERTYGET | INVOKE_PROPERTYPUT, 0},
        {u"UploadFile", 20, INVOKE_FUNC, 4},    {u"UnlockAllFile", 21, INVOKE_FUNC, 0},
        {u"UnlockFile", 22, INVOKE_FUNC, 1},    {u"LockFile", 23, INVOKE_FUNC, 2},
        {u"IsLocked", 24, INVOKE_FUNC, 1},
    };
    ComPtr<CZelSv20Auto> obj = New();
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(obj->GetTypeInfo(0, 0, info.Put()), S_OK);
    UINT count = 0;
    info->GetMemberCount(&count);
    // A member added to the interface but not to the table fails here.
    EXPECT_EQ(count, std::size(members));
    for (const Member& m : members) {
        // Names are matched without regard to case.
        std::u16string lower(m.name);
        for (char16_t& ch : lower) ch = (ch >= u'A' && ch <= u'Z') ? ch + 32 : ch;
        LPOLESTR name = lower.data();
        DISPID id = 0;
        ASSERT_EQ(obj->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK) << CString(m.name).ToUtf8();
        EXPECT_EQ(id, m.id) << CString(m.name).ToUtf8();
        MEMBERDESC desc = {};
        ASSERT_EQ(info->GetMemberDescOfId(m.id, &desc), S_OK);
        EXPECT_EQ(desc.invkind, m.invkind) << CString(m.name).ToUtf8();
        EXPECT_EQ(desc.cParams, m.params) << CString(m.name).ToUtf8();
    }
    ComPtr<IUnknown> itf;
    // The interface's own identifier must be answered too, and itf releases the reference this
    // hands out.
    EXPECT_EQ(obj->QueryInterface(CZelSv20Auto::kDispIid, reinterpret_cast<void**>(itf.Put())), S_OK);
}

}  // namespace
