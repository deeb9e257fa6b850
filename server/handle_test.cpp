// The handle component's own life: serial numbers and session counts, the
// session key, the outcome codes and their texts, the log methods, its
// dispatch interface, and the type library and registration that hold both
// classes of the library.
#include "server/zelsv2auto.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/typeinfo.h"
#include "platform/com/variant.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/registry.h"
#include "server/factories.h"
#include "tests/support/comclient.h"
#include "tests/support/server/handle_testsupport.h"
#include "tests/support/server/page_testsupport.h"
#include "util/crypt/cryptex.h"

namespace {

using namespace pagetest;
using handletest::kSessionKeySuffix;
using testsupport::CallByName;
using testsupport::ClassesValue;

// Tests below expect exact serials and counts, such as ID:00001 and a count of 2 after two
// objects, so the fixture starts both library-wide counters at 0 and puts the old values back
// afterwards. An object made in a test must be gone before TearDown, or its count-down would fall
// on the restored value.
class HandleTest : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        // Saved after the base's set-up and restored before the base's tear-down, so the base
        // finds its own values at both ends.
        savedSerial_ = SessionSerialCounter.load();
        savedCount_ = SessionCount.load();
        SessionSerialCounter = 0;
        SessionCount = 0;
    }
    void TearDown() override {
        SessionSerialCounter = savedSerial_;
        SessionCount = savedCount_;
        PageTest::TearDown();
    }
    static ComPtr<CZelSv2Auto> New() { return MakeCom<CZelSv2Auto>(); }

    // The log's texts without their time stamps.
    std::vector<std::string> LogTexts() const { return servicetest::LogTexts(Log()); }

private:
    DWORD savedSerial_ = 0;
    LONG savedCount_ = 0;
};

// ---- outcome codes -------------------------------------------------------------------

TEST_F(HandleTest, StatusTextsOfEveryCode) {
    // The last four rows have no text of their own and get their number followed by "Unknown
    // Error". Code 200 is among them because "200 OK" belongs to code 0, and -1 shows that the
    // number is printed as unsigned 32-bit: 2^32 - 1 = 4294967295. The double space in the 921
    // text is part of the comparison.
    struct Case {
        LONG code;
        const char16_t* text;
    } cases[] = {
        {0, u"200 OK"},
        {903, u"903 No Such File"},
        {910, u"910 Not Logged"},
        {911, u"911 File Locked"},
        {912, u"912 FileLock Failed"},
        {921, u"921 CacheFileOpen  Failed"},
        {922, u"922 CacheFileOpenWrite Failed"},
        {923, u"923 Cache Compression Failed"},
        {924, u"924 data Uncompression Failed"},
        {930, u"930 BinaryWrite failed"},
        {931, u"931 BinaryRead failed"},
        {948, u"948 OpenTempFile failed"},
        {949, u"949 OpenTempFile failed"},
        {950, u"950 BinaryFileCopy failed"},
        {200, u"200 Unknown Error"},
        {12345, u"12345 Unknown Error"},
        {925, u"925 Unknown Error"},
        {-1, u"4294967295 Unknown Error"},
    };
    auto obj = New();
    EXPECT_EQ(obj->GetStatusValue(), 0) << "a new object starts at 0";
    // One object takes all the codes in turn, so each text must come from the latest value and not
    // from an earlier one.
    for (const Case& c : cases) {
        obj->SetStatusValue(c.code);
        EXPECT_EQ(obj->GetStatusValue(), c.code) << "stored unchanged";
        EXPECT_EQ(obj->GetStatusText(), CString(c.text)) << c.code;
    }
}

// ---- sessions --------------------------------------------------------------------------

TEST_F(HandleTest, SessionKeyIsTheIdentifierFollowedByTheSuffix) {
    // Guards the test's own constant: an accidental edit that changes its length stops the test
    // here, before the key comparisons give misleading failures.
    ASSERT_EQ(std::u16string_view(kSessionKeySuffix).size(), 47u);
    auto obj = New();
    EXPECT_TRUE(obj->SessionCryptKey.IsEmpty());
    EXPECT_TRUE(CZelSv2Auto::KeyBytes(obj->SessionCryptKey).empty()) << "no key bytes before an identifier is set";
    // An arbitrary nonzero value, set before the identifier changes so that the check at the end
    // can tell an untouched Status from one reset to 0.
    obj->SetStatusValue(77);

    // An empty identifier is still an identifier: its key is the suffix alone, while an object
    // that was given none has an empty key. The third row takes the key outside ASCII.
    struct Case {
        const char16_t* id;
    } cases[] = {{u"S-1"}, {u""}, {u"セッション"}};
    for (const Case& c : cases) {
        obj->SetSessionID(c.id);
        EXPECT_EQ(obj->GetSessionID(), c.id);
        EXPECT_EQ(obj->SessionCryptKey, CString(std::u16string(c.id) + kSessionKeySuffix));
    }
    obj->SetSessionID(nullptr);
    EXPECT_EQ(obj->GetSessionID(), u"") << "a null text counts as empty";
    EXPECT_EQ(obj->SessionCryptKey, CString(kSessionKeySuffix));
    EXPECT_EQ(obj->GetStatusValue(), 77) << "setting the identifier leaves Status alone";

    // Two bytes per code unit, low byte first, no terminator.
    const std::vector<BYTE> bytes = CZelSv2Auto::KeyBytes(CString(u"A\u30BB"));
    // U+0041 gives 41 00 and U+30BB gives BB 30, so two code units make exactly four bytes. UTF-8
    // would give 41 E3 82 BB, and a client using it would form a different key.
    EXPECT_EQ(bytes, (std::vector<BYTE>{0x41, 0x00, 0xBB, 0x30}));
}

TEST_F(HandleTest, SerialNumbersCountsAndTheirLogLines) {
    // Level 1 lets the Start, Logout and End lines through but not OnFinalRelease, which needs a
    // higher level; the exact list below relies on that.
    DebugLevel = 1;
    {
        auto a = New();
        auto b = New();
        EXPECT_EQ(a->SessionSerial, 1u) << "the first object of a loaded library";
        EXPECT_EQ(b->SessionSerial, 2u);
        EXPECT_EQ(b->GetNumOfCurSession(), 2);

        // A logs out (2 -> 1); A going counts nothing down again, so B
        // still finds its own session counted.
        EXPECT_EQ(a->Logout(0), 1);
        EXPECT_EQ(b->GetNumOfCurSession(), 1);
        a.Reset();
        EXPECT_EQ(b->GetNumOfCurSession(), 1);
    }
    // B never logged out, so its destruction at the end of the block is what takes the count from
    // 1 to 0.
    EXPECT_EQ(SessionCount.load(), 0);

    // In a Logout line the first number is the count after the logout and the second the number of
    // files it released, here none. The End line appears only when destruction itself counts the
    // session down, so object 1 has none, while both objects write Session End.
    const std::vector<std::string> expected = {
        "ID:00001 CZelSv2Auto Start...<Sessions:1>",
        "ID:00002 CZelSv2Auto Start...<Sessions:2>",
        "ID:00001 CZelSv2Auto Logout...<Sessions:1:0>",
        "ID:00001 CZelSv2Auto Session End...",  // no End line: counted down at the logout
        "ID:00002 CZelSv2Auto End...<Sessions:0>",
        "ID:00002 CZelSv2Auto Session End...",
    };
    EXPECT_EQ(LogTexts(), expected);

    // Logging out twice counts the session down once.
    {
        // These are serials 3 and 4, as the serial counter goes on where the first block left it.
        // C's first logout takes the count from 2 to 1 and the second must leave it there, or D
        // would no longer find its own session counted.
        auto c = New();
        auto d = New();
        c->Logout(0);
        c->Logout(0);
        EXPECT_EQ(d->GetNumOfCurSession(), 1);
    }
    EXPECT_EQ(SessionCount.load(), 0);
    EXPECT_NE(Log().find("ID:00003 CZelSv2Auto Logout...<Sessions:1:0>"), std::string::npos);
    // This is how a count of -1 would look when printed as unsigned, so its absence shows that no
    // logged count fell below zero.
    EXPECT_EQ(Log().find("Sessions:4294967295"), std::string::npos);
}

// Objects are created, logged out and released on many threads at once:
// every session is counted up once and down once, and serials stay unique.
TEST_F(HandleTest, CountsStayRightWhenThreadsCreateAndReleaseAtOnce) {
    // Keeps the Start and OnFinalRelease lines of 3200 objects out of the log.
    DebugLevel = 0;
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    // One list per thread, all in place before the first thread starts: each thread appends to its
    // own list only, so the lists need no lock.
    std::vector<std::vector<DWORD>> serials(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop changes it while threads run. The rest
        // is captured by reference and outlives the threads through the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto a = New();
                auto b = New();
                serials[t].push_back(a->SessionSerial);
                serials[t].push_back(b->SessionSerial);
                // Rounds 0 to 3 already give the four mixes: both logged out, neither, only A,
                // only B. The count-down thus happens sometimes at the logout and sometimes at the
                // release.
                if (i % 2 == 0) a->Logout(0);
                if (i % 3 == 0) b->Logout(0);
                // Released from another thread than the one that made it.
                std::thread([moved = std::move(a)]() mutable { moved.Reset(); }).join();
            }
        });
    }
    // The lists and counters are read only after every thread has ended; before that the lists
    // could still be growing and the count would include live objects.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(SessionCount.load(), 0);
    std::set<DWORD> unique;
    for (const auto& list : serials) unique.insert(list.begin(), list.end());
    // 2 objects x 8 threads x 200 rounds = 3200. A serial given out twice would make the set
    // smaller than that.
    EXPECT_EQ(unique.size(), static_cast<size_t>(2 * kThreads * kRounds));
    EXPECT_EQ(SessionSerialCounter.load(), static_cast<DWORD>(2 * kThreads * kRounds));
}

TEST_F(HandleTest, LogLinesFollowTheirLevels) {
    // The client's own logPrint line is expected at every level, 0 included; only the object's
    // life-cycle lines depend on the level.
    struct Case {
        LONG debugLevel;
        bool start, finalRelease;
    } cases[] = {{0, false, false}, {1, true, false}, {10, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.debugLevel);
        DebugLevel = c.debugLevel;
        // The log grows over the rounds, so its length is noted here and only the part written
        // after it is searched.
        const std::string before = Log();
        DWORD serial = 0;
        {
            // The inner block ends the object before the log is read, since the OnFinalRelease
            // line is written only at its release. The serial is copied out because it is needed
            // after the object has gone.
            auto obj = New();
            serial = obj->SessionSerial;
            // The percent signs must come out unchanged: the message is text, and treating it as a
            // format would read arguments that were not passed.
            obj->logPrint(u"100% sure %s %d");
        }
        const std::string log = Log().substr(before.size());
        char id[16];
        // Serials are padded to five digits, so 1 becomes ID:00001. The buffer also holds the
        // longest case, "ID:" with ten digits and the terminator, 14 characters.
        std::snprintf(id, sizeof id, "ID:%05u", static_cast<unsigned>(serial));
        EXPECT_NE(log.find("  " + std::string(id) + " 100% sure %s %d\r\n"), std::string::npos) << log;
        EXPECT_EQ(log.find(std::string(id) + " CZelSv2Auto Start...") != std::string::npos, c.start) << log;
        EXPECT_EQ(log.find(std::string(id) + " CZelSv2Auto OnFinalRelease...") != std::string::npos, c.finalRelease)
            << log;
    }
}

TEST_F(HandleTest, LogoutReleasesHeldFilesAndTheObjectStaysUsable) {
    // Two files under different lock modes, so that the logout has to release more than one entry
    // and more than one kind.
    Write("a.dat", "a");
    Write("b.dat", "b");
    auto obj = New();
    obj->SetSessionID(u"S");
    ASSERT_TRUE(obj->LockFile(WPath("a.dat").c_str(), 2, 0));
    ASSERT_TRUE(obj->LockFile(WPath("b.dat").c_str(), 1, 0));
    obj->SetStatusValue(5);
    EXPECT_TRUE(obj->IsLocked(WPath("a.dat").c_str(), 0));

    DebugLevel = 1;
    EXPECT_EQ(obj->Logout(0), 1);
    EXPECT_EQ(obj->LockFileList.GetSize(), 0);
    EXPECT_FALSE(obj->IsLocked(WPath("a.dat").c_str(), 0)) << "released at logout";
    EXPECT_FALSE(obj->IsLocked(WPath("b.dat").c_str(), 0));
    // The only session goes from 1 to 0 and two files are released, hence 0:2. The level was
    // raised just before the logout so that this line is written.
    EXPECT_NE(Log().find("CZelSv2Auto Logout...<Sessions:0:2>"), std::string::npos) << Log();
    EXPECT_EQ(obj->GetSessionID(), u"S");
    EXPECT_EQ(obj->GetStatusValue(), 5);

    // New locks after the logout, released when the object goes.
    ASSERT_TRUE(obj->LockFile(WPath("a.dat").c_str(), 2, 0));
    // A repeated logout counts no session down again, but it still has to release the locks taken
    // since the first one.
    EXPECT_EQ(obj->Logout(0), 1);
    EXPECT_FALSE(obj->IsLocked(WPath("a.dat").c_str(), 0));
    // This lock is left for the object's destruction to release, without a logout in between.
    ASSERT_TRUE(obj->LockFile(WPath("b.dat").c_str(), 2, 0));
    obj.Reset();
    // Share mode 0 asks for the file alone, so a read or write handle left open by the object
    // would make this call fail.
    HANDLE writer = CreateFileW(CString(WPath("b.dat")), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(writer, INVALID_HANDLE_VALUE) << "released when the object is destroyed";
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
}

TEST_F(HandleTest, LogFolderAndItsProbe) {
    DebugLevel = 0;  // nothing in the day's log: only a probe could leave a file
    auto obj = New();
    EXPECT_EQ(obj->GetLogFolder(), LogFolder.Str());
    EXPECT_EQ(obj->CheckLogOut(0), 1);
    // The probe leaves nothing behind.
    std::size_t files = 0;
    // Only names with this prefix are counted, so other files in the test's folder do not disturb
    // the result.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
        files += e.path().filename().string().starts_with("ZelSv2-") ? 1 : 0;
    EXPECT_EQ(files, 0u);

    obj->SetStatusValue(3);
    // The folder does not exist. The getter still returns the configured text unchanged, while the
    // probe, which has to write there, reports 0.
    LogFolder = CString::FromUtf8(dir_.path() + "/missing/");
    EXPECT_EQ(obj->GetLogFolder(), LogFolder.Str());
    EXPECT_EQ(obj->CheckLogOut(0), 0);
    EXPECT_EQ(obj->GetStatusValue(), 3) << "the probe leaves Status alone";
}

// ---- the dispatch interface --------------------------------------------------------------

struct Member {
    DISPID id;
    const char16_t* name;
    // Parameter names only, in order; the member's own name is put in front when the list is
    // compared with what GetNames returns.
    std::vector<std::u16string> params;
};

// Returns a reference to one static list, and ExpectMembers recognises the list by its address, so
// pass it on by reference: a copy would silently skip the check of unassigned ids. Ids 17 and 20
// have no member here.
const std::vector<Member>& HandleMembers() {
    static const std::vector<Member> members = {
        {1, u"getFileData", {u"hFile", u"lpPath", u"uMode", u"nFlags"}},
        {2, u"getFilePath", {u"lpOrgPath", u"lpRefPath", u"nFlags"}},
        {3, u"isInsideFolder", {u"lpFilePath", u"lpFolderPath"}},
        {4, u"UnlockAllFiles", {u"nFlags"}},
        {5, u"UnlockFile", {u"lpPath", u"nFlags"}},
        {6, u"LockFile", {u"lpPath", u"uMode", u"nFlags"}},
        {7, u"IsLocked", {u"lpPath", u"nFlags"}},
        {8, u"EnCrypt", {u"lpStr", u"nFlags"}},
        {9, u"DeCrypt", {u"lpStr", u"nFlags"}},
        {10, u"logPrint", {u"lpMsg"}},
        {11, u"EnCryptEx", {u"lpStr", u"lpPasswd", u"nFlags"}},
        {12, u"DeCryptEx", {u"lpStr", u"lpPasswd", u"nFlags"}},
        {13, u"SessionID", {}},
        {14, u"Status", {}},
        {15, u"ProcUpload", {u"sfn", u"dfn", u"nFlags"}},
        {16, u"Logout", {u"uFlags"}},
        {18, u"CheckLogOut", {u"nFlags"}},
        {19, u"GetLogFolder", {}},
        {21, u"GetNumOfCurSession", {}},
    };
    return members;
}

// Id 16 has no member here, while 17 and 20 do, which is why the check for those two ids applies
// to the other list only.
const std::vector<Member>& PageMembers() {
    static const std::vector<Member> members = {
        {1, u"OnStartPage", {u"pUnk"}},          {2, u"OnEndPage", {}},
        {3, u"SysLogPrint", {u"lpMsg"}},         {4, u"CyriptoDecode", {u"lpData"}},
        {5, u"getFilePath", {u"lpFilePath", u"lpRefPath"}},
        {6, u"isInsideFolder", {u"lpFilePath", u"lpFolderPath"}},
        {7, u"PutFileData", {u"lpPathName", u"iMode"}},
        {8, u"PutFileInfo", {u"lpPathName"}},    {9, u"SessionStart", {u"lpSessionID"}},
        {10, u"SessionEnd", {}},                 {11, u"SysLogPrintEx", {u"lpMsg", u"nLevel"}},
        {12, u"SaveFileData", {u"lpDir", u"lpUser", u"lpPass", u"nFlag"}},
        {13, u"Cipher", {u"lpStr", u"lpKey"}},   {14, u"Decipher", {u"lpStr", u"lpKey"}},
        {15, u"PutText", {u"lpText", u"iMode"}}, {17, u"RemoteAddress", {}},
        {18, u"AgentName", {}},                  {19, u"DebugLevel", {}},
        {20, u"UploadFile", {u"lpDir", u"lpUser", u"lpPass", u"nFlags"}},
        {21, u"UnlockAllFile", {}},              {22, u"UnlockFile", {u"lpPath"}},
        {23, u"LockFile", {u"lpPath", u"nFlag"}}, {24, u"IsLocked", {u"lpPath"}},
    };
    return members;
}

// Checks that the type information lists exactly these members, by dispatch
// id, with their names and parameter names.
void ExpectMembers(ITypeInfo* info, const std::vector<Member>& members) {
    UINT count = 0;
    ASSERT_EQ(info->GetMemberCount(&count), S_OK);
    // The loop shows that each listed member exists; the equal count shows that there are no
    // others. Together they make the match exact.
    EXPECT_EQ(count, members.size());
    for (const Member& m : members) {
        SCOPED_TRACE(CString(m.name).ToUtf8());
        MEMBERDESC desc{};
        ASSERT_EQ(info->GetMemberDescOfId(m.id, &desc), S_OK);
        // Room for a name and seven parameters. The longest members listed have four parameters
        // and so need five; a member with more than seven would need a larger array.
        BSTR names[8] = {};
        UINT got = 0;
        ASSERT_EQ(info->GetNames(m.id, names, 8, &got), S_OK);
        std::vector<std::u16string> texts;
        // GetNames hands each BSTR over to the caller, so every one is copied and then freed.
        for (UINT i = 0; i < got; ++i) {
            texts.push_back(std::u16string(WStrView(names[i])));
            SysFreeString(names[i]);
        }
        std::vector<std::u16string> expected = {m.name};
        expected.insert(expected.end(), m.params.begin(), m.params.end());
        EXPECT_EQ(texts, expected);
        // GetIDsOfNames takes pointers to writable text, so the name is copied into a string
        // first. The lookup then closes the circle: id to name above, name to the same id here.
        std::u16string name = m.name;
        LPOLESTR byName[] = {name.data()};
        MEMBERID id = DISPID_UNKNOWN;
        EXPECT_EQ(info->GetIDsOfNames(byName, 1, &id), S_OK);
        EXPECT_EQ(id, m.id);
    }
    for (DISPID unassigned : {17, 20}) {
        // Compares addresses, not contents.
        if (&members == &HandleMembers()) {
            MEMBERDESC desc{};
            EXPECT_NE(info->GetMemberDescOfId(unassigned, &desc), S_OK) << unassigned;
        }
    }
}

TEST_F(HandleTest, TypeLibraryHoldsBothInterfacesAndCoClasses) {
    const TypeLibDecl& lib = ServiceTypeLibrary();
    EXPECT_EQ(GuidToString(lib.libid), u"{00648A40-93A1-4012-8FA9-A24D856B5384}");
    EXPECT_EQ(lib.name, u"ZelSv2");
    EXPECT_EQ(lib.majorVersion, 7);
    EXPECT_EQ(lib.minorVersion, 0);
    EXPECT_EQ(lib.lcid, 1033u);
    ASSERT_EQ(lib.dispinterfaces.size(), 2u);
    ASSERT_EQ(lib.coclasses.size(), 2u);

    struct Case {
        const char16_t* clsid;
        const char16_t* coclass;
        const char16_t* iid;
        const char16_t* itf;
        // A reference, so that the list reaches ExpectMembers with its address intact.
        const std::vector<Member>& members;
    } cases[] = {
        {u"{A565F616-3742-46AD-BB97-327AFC62056E}", u"ZelSv20Auto", u"{D1A306D1-A5EB-4997-A7C4-089796E73E05}",
         u"IZelSv20Auto", PageMembers()},
        {u"{764824B1-CBB8-41A8-A4C7-C9067BFCCD65}", u"ZelSv2Auto", u"{0B1D6C31-204D-475D-8F1F-21F8AE608AAB}",
         u"IZelSv2Auto", HandleMembers()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(CString(c.itf).ToUtf8());
        const CoClassDecl* coclass = lib.FindCoClass(*ParseGuid(c.clsid));
        ASSERT_NE(coclass, nullptr);
        EXPECT_EQ(coclass->name, c.coclass);
        ASSERT_EQ(coclass->interfaces.size(), 1u);
        EXPECT_EQ(GuidToString(coclass->interfaces[0]->Iid()), c.iid) << "its default interface";

        ComPtr<ITypeInfo> info;
        ASSERT_EQ(lib.GetTypeInfoOfGuid(*ParseGuid(c.iid), info.Put()), S_OK);
        ComBstr name;
        // MEMBERID_NIL asks for the name of the interface itself instead of one of its members.
        info->GetDocumentation(MEMBERID_NIL, name.Out());
        EXPECT_EQ(name.View(), c.itf);
        ExpectMembers(info.Get(), c.members);
    }

    // Property or method, as a late-bound caller asks.
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(lib.GetTypeInfoOfGuid(CZelSv2Auto::kDispIid, info.Put()), S_OK);
    struct Kind {
        DISPID id;
        // A set of bits: a readable and writable property has both the get and the put bit under
        // one id, as SessionID (13) and Status (14) do. A method has INVOKE_FUNC alone.
        int invkind;
        // VT_EMPTY stands for a method without a result, such as UnlockAllFiles (4).
        VARTYPE result;
    } kinds[] = {
        {1, INVOKE_FUNC, VT_I4},  {3, INVOKE_FUNC, VT_BOOL}, {4, INVOKE_FUNC, VT_EMPTY},
        {8, INVOKE_FUNC, VT_BSTR}, {13, INVOKE_PROPERTYGET | INVOKE_PROPERTYPUT, VT_BSTR},
        {14, INVOKE_PROPERTYGET | INVOKE_PROPERTYPUT, VT_I4},
    };
    for (const Kind& k : kinds) {
        MEMBERDESC desc{};
        ASSERT_EQ(info->GetMemberDescOfId(k.id, &desc), S_OK);
        EXPECT_EQ(desc.invkind, k.invkind) << k.id;
        EXPECT_EQ(desc.vtResult, k.result) << k.id;
    }
    MEMBERDESC getFileData{};
    ASSERT_EQ(info->GetMemberDescOfId(1, &getFileData), S_OK);
    // Asserted, not just expected, because the next check reads the first element of the parameter
    // array.
    ASSERT_EQ(getFileData.cParams, 4);
    EXPECT_EQ(getFileData.rgvtParams[0], VT_I8) << "the handle is a 64-bit integer";
}

TEST_F(HandleTest, RegistrationWritesBothClassesAndTheTypeLibrary) {
    // The registry is kept in a file of the test's folder, so the entries written and removed here
    // are the test's own.
    RegistrySetFile(Path("registry"));
    ASSERT_EQ(RegisterService(), S_OK);
    const std::u16string lib = u"TypeLib\\{00648A40-93A1-4012-8FA9-A24D856B5384}\\7.0";
    // A null name reads the key's default value; otherwise the named value is read.
    struct Entry {
        std::u16string key;
        const char16_t* name;
        std::u16string value;
    } entries[] = {
        {u"ZelSv2.Auto\\CLSID", nullptr, u"{A565F616-3742-46AD-BB97-327AFC62056E}"},
        {u"ZelSv.Auto.2\\CLSID", nullptr, u"{764824B1-CBB8-41A8-A4C7-C9067BFCCD65}"},
        {u"CLSID\\{764824B1-CBB8-41A8-A4C7-C9067BFCCD65}", nullptr, u"ZelSv.Auto.2"},
        {u"CLSID\\{764824B1-CBB8-41A8-A4C7-C9067BFCCD65}\\ProgID", nullptr, u"ZelSv.Auto.2"},
        {u"CLSID\\{764824B1-CBB8-41A8-A4C7-C9067BFCCD65}\\InprocServer32", u"ThreadingModel", u"Apartment"},
        {u"CLSID\\{A565F616-3742-46AD-BB97-327AFC62056E}\\InprocServer32", u"ThreadingModel", u"Apartment"},
        {lib, nullptr, u"ZelSv2"},
        {u"Interface\\{0B1D6C31-204D-475D-8F1F-21F8AE608AAB}", nullptr, u"IZelSv2Auto"},
        {u"Interface\\{0B1D6C31-204D-475D-8F1F-21F8AE608AAB}\\TypeLib", nullptr,
         u"{00648A40-93A1-4012-8FA9-A24D856B5384}"},
        {u"Interface\\{D1A306D1-A5EB-4997-A7C4-089796E73E05}", nullptr, u"IZelSv20Auto"},
    };
    for (const Entry& e : entries) EXPECT_EQ(ClassesValue(e.key, e.name), e.value) << CString(e.key).ToUtf8();
    // The default value is the module's path, which depends on where the test runs. It is
    // therefore checked only for being present and for matching the type library's entry.
    const std::u16string server = ClassesValue(u"CLSID\\{764824B1-CBB8-41A8-A4C7-C9067BFCCD65}\\InprocServer32");
    EXPECT_FALSE(server.empty());
    // The 409 in the key is the library's locale in hexadecimal: 0x409 = 1033.
    EXPECT_EQ(ClassesValue(lib + u"\\409\\win32"), server) << "the type library lies in the same module";

    ASSERT_EQ(UnregisterService(), S_OK);
    // ClassesValue reports a missing key with this marker, which sets it apart from a key whose
    // value is empty.
    EXPECT_EQ(ClassesValue(u"ZelSv.Auto.2\\CLSID"), u"<no key>");
    EXPECT_EQ(ClassesValue(u"Interface\\{0B1D6C31-204D-475D-8F1F-21F8AE608AAB}"), u"<no key>");
    RegistrySetFile("");
}

TEST_F(HandleTest, CreatedThroughItsFactoryAndCalledLateBound) {
    // Factories start out unregistered, and GetServiceClassObject passes over them until this
    // call, answering CLASS_E_CLASSNOTAVAILABLE.
    RegisterClassFactories();
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(GetServiceClassObject(CZelSv2Auto::kClsid, IID_IClassFactory, reinterpret_cast<void**>(factory.Put())),
              S_OK);
    // Only the difference from this starting value is checked, so locks held from elsewhere do not
    // matter. The factory held here is not part of the number, as it counts its own references.
    const LONG locks = AfxOleGetLockCount();
    ComPtr<IDispatch> obj;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(obj.Put())), S_OK);
    EXPECT_EQ(AfxOleGetLockCount(), locks + 1) << "a live object keeps the library";
    // A second reference to the same object, obtained through the class's own interface id. The
    // object therefore lives until both pointers are reset below.
    ComPtr<IUnknown> viaIid;
    EXPECT_EQ(obj->QueryInterface(CZelSv2Auto::kDispIid, reinterpret_cast<void**>(viaIid.Put())), S_OK);

    // The lower-case spelling is deliberate: late-bound names are found without regard to case,
    // and the value is read back under the declared spelling.
    EXPECT_EQ(CallByName(obj.Get(), u"sessionid", DISPATCH_PROPERTYPUT, {ComVariant(u"S-9")}, nullptr), S_OK);
    ComVariant id;
    EXPECT_EQ(CallByName(obj.Get(), u"SessionID", DISPATCH_PROPERTYGET, {}, id.Out()), S_OK);
    // Must stop the test on a mismatch, since bstrVal is valid only when the variant's type is
    // VT_BSTR.
    ASSERT_EQ(id.vt, VT_BSTR);
    EXPECT_EQ(WStrView(id.bstrVal), u"S-9");

    EXPECT_EQ(CallByName(obj.Get(), u"Status", DISPATCH_PROPERTYPUT, {ComVariant(LONG(12345))}, nullptr), S_OK);
    ComVariant status;
    EXPECT_EQ(CallByName(obj.Get(), u"Status", DISPATCH_PROPERTYGET, {}, status.Out()), S_OK);
    ASSERT_EQ(status.vt, VT_I4);
    EXPECT_EQ(status.lVal, 12345);

    // Boolean results are automation Booleans.
    Write("x.dat", "x");
    // The rows are steps on one object and one file, and their order matters: not locked, lock,
    // locked, unlock, and a second unlock that returns false because nothing is held any more.
    struct BoolCase {
        const char16_t* member;
        std::vector<ComVariant> args;
        bool expected;
    } cases[] = {
        {u"isInsideFolder", {ComVariant(WPath("x.dat").c_str()), ComVariant(W(dir_.path()).c_str())}, true},
        {u"IsLocked", {ComVariant(WPath("x.dat").c_str()), ComVariant(LONG(0))}, false},
        {u"LockFile", {ComVariant(WPath("x.dat").c_str()), ComVariant(LONG(2)), ComVariant(LONG(0))}, true},
        {u"IsLocked", {ComVariant(WPath("x.dat").c_str()), ComVariant(LONG(0))}, true},
        {u"UnlockFile", {ComVariant(WPath("x.dat").c_str()), ComVariant(LONG(0))}, true},
        {u"UnlockFile", {ComVariant(WPath("x.dat").c_str()), ComVariant(LONG(0))}, false},
    };
    for (BoolCase& c : cases) {
        ComVariant r;
        EXPECT_EQ(CallByName(obj.Get(), c.member, DISPATCH_METHOD, c.args, r.Out()), S_OK);
        EXPECT_EQ(r.vt, VT_BOOL) << CString(c.member).ToUtf8();
        // VARIANT_TRUE is -1, not 1, so a plain C++ true stored in the variant would fail here.
        EXPECT_EQ(r.boolVal, c.expected ? VARIANT_TRUE : VARIANT_FALSE) << CString(c.member).ToUtf8();
    }
    ComVariant none;
    EXPECT_EQ(CallByName(obj.Get(), u"UnlockAllFiles", DISPATCH_METHOD, {ComVariant(LONG(0))}, none.Out()), S_OK);
    EXPECT_EQ(none.vt, VT_EMPTY);

    obj.Reset();
    viaIid.Reset();
    // Back at the starting value although the client still holds the factory: a held factory is a
    // separate reason for CanUnloadService to answer S_FALSE.
    EXPECT_EQ(AfxOleGetLockCount(), locks);
    // Revoking only clears the registered flags; the factories themselves stay, so the factory
    // pointer can still be released after this, at the end of the test.
    RevokeClassFactories();
}

}  // namespace
