// Share modes between opens: within one process, against a second process
// (file_testhelper), and for delete, move and copy of held files.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/handles.h"
#include "platform/lasterror.h"
#include "platform/pathmap.h"
#include "platform/winerror.h"
#include "tests/support/helperprocess.h"
#include "tests/support/openhandles.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::Exists;
using testsupport::ReadAll;
using testsupport::WriteAll;

// Short names keep the case tables readable: the plain letters are access rights, the ones with a
// leading s are the matching share bits. An access bit and its share bit are different values, so
// the two kinds can't be swapped in a call.
constexpr DWORD R = GENERIC_READ;
constexpr DWORD W = GENERIC_WRITE;
constexpr DWORD D = DELETE;
constexpr DWORD sR = FILE_SHARE_READ;
constexpr DWORD sW = FILE_SHARE_WRITE;
constexpr DWORD sD = FILE_SHARE_DELETE;

// Writes a flag set as text for the helper's command line, so 26 becomes "0x1A". The longest
// result is "0x" with eight digits and the closing zero, 11 bytes, which fits the buffer.
std::string hex(DWORD v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(v));
    return buf;
}

// The second process. Its first output line is the result code; "hold"
// keeps the file open until the helper goes, which closes its standard input.
class Helper {
public:
    explicit Helper(const std::vector<std::string>& args)
        : child_(testsupport::TestHelperPath("file_testhelper"), args, true) {}

    // The code the helper printed; 0xFFFFFFFF when it printed nothing.
    DWORD code() {
        // Waiting for this line is also what orders the two processes: once it has arrived, the
        // helper's open has been tried. The number is parsed as decimal, so the text "32" gives
        // 32, and text that isn't a number makes stoul throw.
        const std::optional<std::string> line = child_.ReadLine();
        return !line || line->empty() ? 0xFFFFFFFFu : static_cast<DWORD>(std::stoul(*line));
    }

private:
    testsupport::ChildProcess child_;
};

// Runs one helper command and returns its code. The Helper object goes out of scope on return, so
// this suits a single attempt; a test that needs the file held by the other process must keep its
// own Helper alive.
DWORD helperOnce(const std::vector<std::string>& args) {
    Helper h(args);
    return h.code();
}

// Gives each test a fresh file of 14 known bytes under two names: the Linux path for the helper
// and for direct reads, and the Windows path for calls into the layer. Tests compare the bytes
// afterwards to see whether a refused operation changed anything.
class ShareFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.ok());
        file_ = dir_ + "/data.bin";
        WriteAll(file_, "precious bytes");
        wfile_ = WindowsPathFromLinux(file_);
    }
    // Opens through the layer; returns the handle or INVALID_HANDLE_VALUE
    // with the error in `err`. Handles are closed at the end of the test.
    HANDLE openHere(const std::u16string& path, DWORD access, DWORD share, DWORD& err,
                    DWORD disposition = OPEN_EXISTING) {
        HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        // The error is read straight after the open, before the tracker runs, because later calls
        // may change the last error. Success stores 0, so a test can compare err with an expected
        // code without looking at the handle.
        err = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        return open_.Track(h);
    }
    // Ends a tracked handle early. Handles that came from openHere go through here instead of
    // CloseHandle, so that the tracker doesn't close them a second time when the test ends.
    void closeHere(HANDLE h) { open_.Close(h); }

    // The order of these members matters. dir_ is initialised from tmp_, so tmp_ has to come
    // first, and open_ comes last so that it is destroyed first, while the directory object still
    // exists.
    testsupport::TempDir tmp_{"share"};
    const std::string dir_ = tmp_.path();
    std::string file_;
    std::u16string wfile_;
    testsupport::OpenHandles open_;
};

// ---- the access/share table -------------------------------------------------------

struct ShareCase {
    const char* name;
    DWORD access1, share1;  // the open that is there first
    DWORD access2, share2;  // the open that comes second
    DWORD expected;         // 0 or ERROR_SHARING_VIOLATION
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const ShareCase& c, std::ostream* os) { *os << c.name; }

// Sharing is checked in both directions: each open must share what the other one accesses. In
// ReadSharingRefusesWriter the second open shares reading and writing, but the first shares only
// reading, so the writer gets the violation. In WriterRefusesReaderThatDeniesWriting the first
// open shares enough and the second one doesn't.
const ShareCase kShareCases[] = {
    {"SharedReadTwice", R, sR, R, sR, 0},
    {"SharedReadThenExclusive", R, sR, R | W, 0, ERROR_SHARING_VIOLATION},
    {"ExclusiveThenSharedRead", R | W, 0, R, sR, ERROR_SHARING_VIOLATION},
    {"ExclusiveTwice", R | W, 0, R | W, 0, ERROR_SHARING_VIOLATION},
    {"ReadSharingRefusesWriter", R, sR, W, sR | sW, ERROR_SHARING_VIOLATION},
    {"WriterRefusesReaderThatDeniesWriting", W, sR | sW, R, sR, ERROR_SHARING_VIOLATION},
    {"ReadWriteSharingAdmitsWriter", R, sR | sW, W, sR | sW, 0},
    {"WriteOnlyPairSharingWrite", W, sW, W, sW, 0},
    {"WriteSharingWithoutReadRefusesReader", W, sW, R, sR | sW, ERROR_SHARING_VIOLATION},
    {"DeleteAccessNeedsDeleteSharing", R, sR | sW, D, sR | sW | sD, ERROR_SHARING_VIOLATION},
    {"DeleteSharingAdmitsDeleteAccess", R, sR | sD, D, sR | sW | sD, 0},
    {"NoAccessStillDenies", 0, 0, R, sR | sW | sD, ERROR_SHARING_VIOLATION},
    {"NoAccessIsNeverDenied", 0, sR | sW | sD, R | W, 0, 0},
};

// Says which process makes which open. Locks can behave differently inside one process and between
// two, so each table row runs in all three arrangements, 13 rows giving 39 tests.
enum class Where { InProcess, HelperFirst, HelperSecond };

class ShareTable : public ShareFixture,
                   public ::testing::WithParamInterface<std::tuple<ShareCase, Where>> {};

// Makes the first open, checks the code of the second, then lets go of everything and repeats the
// second open. The repeat shows that a refusal came from the holder and not from the arguments of
// the second open.
TEST_P(ShareTable, SecondOpenGetsTheWindowsAnswer) {
    const ShareCase& c = std::get<0>(GetParam());
    DWORD err = 0;
    switch (std::get<1>(GetParam())) {
    case Where::InProcess: {
        ASSERT_NE(openHere(wfile_, c.access1, c.share1, err), INVALID_HANDLE_VALUE) << err;
        openHere(wfile_, c.access2, c.share2, err);
        EXPECT_EQ(err, c.expected);
        break;
    }
    case Where::HelperFirst: {
        // The holder lives inside this case's braces, so it is destroyed before the final open
        // after the switch. Moved outside them, it would still hold the file there.
        Helper holder({"hold", file_, hex(c.access1), hex(c.share1), hex(OPEN_EXISTING)});
        ASSERT_EQ(holder.code(), 0u);
        openHere(wfile_, c.access2, c.share2, err);
        EXPECT_EQ(err, c.expected);
        break;
    }
    case Where::HelperSecond: {
        // The handle stays open in this process while the helper runs, so the helper meets a
        // holder it can know of only through the file itself.
        ASSERT_NE(openHere(wfile_, c.access1, c.share1, err), INVALID_HANDLE_VALUE) << err;
        EXPECT_EQ(helperOnce({"open", file_, hex(c.access2), hex(c.share2), hex(OPEN_EXISTING)}),
                  c.expected);
        break;
    }
    }
    // Once everybody has let go, the second open always succeeds.
    open_.CloseAll();
    EXPECT_NE(openHere(wfile_, c.access2, c.share2, err), INVALID_HANDLE_VALUE) << err;
}

std::string shareCaseName(const ::testing::TestParamInfo<ShareTable::ParamType>& info) {
    // Indexed by the value of Where, so the order here must follow the order of the enumerators.
    static const char* where[] = {"InProcess", "HelperFirst", "HelperSecond"};
    return std::string(std::get<0>(info.param).name) + "_" +
           where[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Modes, ShareTable,
                         ::testing::Combine(::testing::ValuesIn(kShareCases),
                                            ::testing::Values(Where::InProcess, Where::HelperFirst,
                                                              Where::HelperSecond)),
                         shareCaseName);

// Every pair of access and share sets within one process, against the
// Windows rule: two opens conflict when one accesses a kind the other does
// not share. The lock bytes of all kinds lie side by side, so a byte taken
// or asked about for the wrong kind shows up here.
TEST_F(ShareFixture, EveryPairOfAccessAndShareSetsGetsTheWindowsAnswer) {
    // Bit k of a set picks kinds[k] as an access and shares[k] as a share, so both arrays must
    // keep the same order. Set 5, for example, means reading and deleting in either array.
    const DWORD kinds[3] = {R, W, D};
    const DWORD shares[3] = {sR, sW, sD};
    auto accessOf = [&](unsigned set) {
        DWORD a = 0;
        for (int k = 0; k < 3; ++k) a |= (set >> k & 1u) ? kinds[k] : 0;
        return a;
    };
    auto shareOf = [&](unsigned set) {
        DWORD s = 0;
        for (int k = 0; k < 3; ++k) s |= (set >> k & 1u) ? shares[k] : 0;
        return s;
    };
    // Runs 64 first opens against 64 second opens, 4096 pairs. The first handle stays open through
    // its whole inner round, so a lock wrongly dropped when one second handle closes shows up in
    // the pairs after it.
    for (unsigned a1 = 0; a1 < 8; ++a1) {
        for (unsigned s1 = 0; s1 < 8; ++s1) {
            DWORD err = 0;
            HANDLE first = openHere(wfile_, accessOf(a1), shareOf(s1), err);
            ASSERT_NE(first, INVALID_HANDLE_VALUE) << err;
            for (unsigned a2 = 0; a2 < 8; ++a2) {
                for (unsigned s2 = 0; s2 < 8; ++s2) {
                    // Because access and share sets use the same bit order, a set bit left after
                    // masking is an access the other side doesn't share. With a1 = 3 (read and
                    // write) and s2 = 1 (share read), 3 & ~1 leaves 2, the unshared write, so the
                    // pair conflicts.
                    const bool conflict = (a1 & ~s2) != 0 || (a2 & ~s1) != 0;
                    SCOPED_TRACE(testing::Message() << "first " << a1 << "/" << s1 << ", second " << a2 << "/" << s2);
                    HANDLE second = openHere(wfile_, accessOf(a2), shareOf(s2), err);
                    EXPECT_EQ(conflict ? ERROR_SHARING_VIOLATION : 0u, err);
                    // Each second handle has to go before the next pair, or that pair would be
                    // judged against two holders instead of one.
                    if (second != INVALID_HANDLE_VALUE) closeHere(second);
                }
            }
            closeHere(first);
        }
    }
}

// ---- locks belong to their own open --------------------------------------------------

TEST_F(ShareFixture, ClosingOtherDescriptorsKeepsAHandlesLock) {
    DWORD err;
    HANDLE keep = openHere(wfile_, R, sR, err);
    ASSERT_NE(keep, INVALID_HANDLE_VALUE);
    HANDLE other = openHere(wfile_, R, sR, err);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    closeHere(other);
    // A descriptor of the same file opened and closed behind the layer's back
    // (classic process-wide record locks would all be dropped by this).
    int raw = open(file_.c_str(), O_RDONLY);
    ASSERT_GE(raw, 0);
    close(raw);

    // Asked from the helper and again in this process, since a lock could survive for one of them
    // and be lost for the other.
    EXPECT_EQ(helperOnce({"open", file_, hex(R | W), "0", hex(OPEN_EXISTING)}),
              ERROR_SHARING_VIOLATION);
    openHere(wfile_, R | W, 0, err);
    EXPECT_EQ(err, ERROR_SHARING_VIOLATION);

    // With the kept handle gone the same request succeeds, which shows that its lock alone caused
    // the refusals above.
    closeHere(keep);
    EXPECT_EQ(helperOnce({"open", file_, hex(R | W), "0", hex(OPEN_EXISTING)}), 0u);
}

// Both handles stand for one exclusive open, so closing the original must leave the file locked
// and closing the duplicate must free it. The duplicate never went through openHere, which is why
// it is closed with CloseHandle directly.
TEST_F(ShareFixture, DuplicatedHandleKeepsTheLockUntilItsLastClose) {
    DWORD err;
    HANDLE h = openHere(wfile_, R | W, 0, err);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE dup = DuplicateKernelHandle(h);
    ASSERT_NE(dup, nullptr);
    closeHere(h);
    EXPECT_EQ(helperOnce({"open", file_, hex(R), hex(sR), hex(OPEN_EXISTING)}),
              ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(CloseHandle(dup));
    EXPECT_EQ(helperOnce({"open", file_, hex(R), hex(sR), hex(OPEN_EXISTING)}), 0u);
}

// A sender keeps a duplicate of a handle's descriptor to send the file
// after the handle is closed: the close still ends the handle's sharing,
// here and in another process, and the duplicate still reads the file.
TEST_F(ShareFixture, ALentDescriptorOutlivesItsHandleWithoutItsLock) {
    DWORD err;
    HANDLE h = openHere(wfile_, R, sR, err);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const int fd = LendFileDescriptor(h);
    ASSERT_GE(fd, 0);
    // A duplicated descriptor shares the open file description with the original. A lock tied to
    // that description would therefore outlive the handle as long as this copy is open, unless
    // closing the handle gives the lock up explicitly.
    const int kept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(kept, 0);
    // Checked before the close as well: lending and duplicating the descriptor must not end the
    // handle's sharing early.
    EXPECT_EQ(helperOnce({"open", file_, hex(R | W), "0", hex(OPEN_EXISTING)}), ERROR_SHARING_VIOLATION);
    closeHere(h);
    EXPECT_EQ(helperOnce({"open", file_, hex(R | W), "0", hex(OPEN_EXISTING)}), 0u);
    HANDLE exclusive = openHere(wfile_, R | W, 0, err);
    EXPECT_NE(exclusive, INVALID_HANDLE_VALUE) << err;
    closeHere(exclusive);
    char bytes[32] = {};
    // Up to 32 bytes are asked for and the file has 14, so a short count is the right answer. The
    // zeroed array supplies the end of the string for the comparison below.
    EXPECT_EQ(pread(kept, bytes, sizeof bytes, 0), 14);
    EXPECT_STREQ(bytes, "precious bytes");
    close(kept);

    // Only a handle that reads lends its descriptor.
    HANDLE writer = openHere(wfile_, W, sR | sW, err);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(LendFileDescriptor(writer), -1);
}

// The inner block sets the helper's lifetime: while it lasts, the exclusive hold refuses a reader,
// and after it the same open must succeed although nobody closed the handle explicitly.
TEST_F(ShareFixture, HelperThatDiesReleasesItsLock) {
    {
        Helper holder({"hold", file_, hex(R | W), "0", hex(OPEN_EXISTING)});
        ASSERT_EQ(holder.code(), 0u);
        DWORD err;
        openHere(wfile_, R, sR, err);
        EXPECT_EQ(err, ERROR_SHARING_VIOLATION);
    }
    DWORD err;
    EXPECT_NE(openHere(wfile_, R, sR, err), INVALID_HANDLE_VALUE) << err;
}

// ---- truncating opens that are refused destroy nothing ------------------------------

struct TruncateCase {
    // The disposition is that of the refused open, not of the holder, which opens the existing
    // file in both variants.
    const char* name;
    DWORD disposition;
    bool holderIsHelper;
};

void PrintTo(const TruncateCase& c, std::ostream* os) { *os << c.name; }

class RefusedTruncate : public ShareFixture, public ::testing::WithParamInterface<TruncateCase> {};

TEST_P(RefusedTruncate, LeavesTheHoldersBytes) {
    const TruncateCase& c = GetParam();
    DWORD err;
    // Declared outside the branch so that the helper keeps holding the file until the test ends; a
    // local inside the branch would let go before the open under test.
    std::unique_ptr<Helper> helper;
    if (c.holderIsHelper) {
        helper = std::make_unique<Helper>(
            std::vector<std::string>{"hold", file_, hex(R | W), "0", hex(OPEN_EXISTING)});
        ASSERT_EQ(helper->code(), 0u);
    } else {
        ASSERT_NE(openHere(wfile_, R | W, 0, err), INVALID_HANDLE_VALUE);
    }
    // This open shares everything, so only the holder's share mode of 0 can refuse it. Both tested
    // dispositions empty an existing file, so sharing has to be settled before the file is
    // truncated; the byte check below fails if the order is reversed.
    HANDLE h = openHere(wfile_, W, sR | sW | sD, err, c.disposition);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(err, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(ReadAll(file_), "precious bytes");
}

INSTANTIATE_TEST_SUITE_P(Dispositions, RefusedTruncate,
                         ::testing::Values(TruncateCase{"CreateAlwaysHere", CREATE_ALWAYS, false},
                                           TruncateCase{"CreateAlwaysHelper", CREATE_ALWAYS, true},
                                           TruncateCase{"TruncateExistingHere", TRUNCATE_EXISTING, false},
                                           TruncateCase{"TruncateExistingHelper", TRUNCATE_EXISTING, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- delete, move and copy of held files -----------------------------------------------

enum class Op { Delete, MoveAway, MoveOntoHeld, CopyOntoHeld, CopyFromHeld };

struct HeldCase {
    const char* name;
    Op op;
    DWORD holderShare;  // the holder reads with this sharing
    DWORD expected;
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

// Deleting the held file, moving it away or replacing it by a move needs the holder's delete
// sharing, and copying from it needs read sharing. Copying onto it is refused even when the holder
// shares everything. The ten rows run twice, once with the holder in this process and once in the
// helper.
const HeldCase kHeldCases[] = {
    {"DeleteExclusive", Op::Delete, 0, ERROR_SHARING_VIOLATION},
    {"DeleteReadShared", Op::Delete, sR | sW, ERROR_SHARING_VIOLATION},
    {"DeleteDeleteShared", Op::Delete, sR | sW | sD, 0},
    {"MoveAwayReadShared", Op::MoveAway, sR, ERROR_SHARING_VIOLATION},
    {"MoveAwayDeleteShared", Op::MoveAway, sR | sD, 0},
    {"MoveOntoReadShared", Op::MoveOntoHeld, sR | sW, ERROR_SHARING_VIOLATION},
    {"MoveOntoDeleteShared", Op::MoveOntoHeld, sR | sW | sD, 0},
    {"CopyOntoEvenDeleteShared", Op::CopyOntoHeld, sR | sW | sD, ERROR_SHARING_VIOLATION},
    {"CopyFromReadShared", Op::CopyFromHeld, sR, 0},
    {"CopyFromExclusive", Op::CopyFromHeld, 0, ERROR_SHARING_VIOLATION},
};

class HeldFile : public ShareFixture,
                 public ::testing::WithParamInterface<std::tuple<HeldCase, bool>> {};

TEST_P(HeldFile, OperationsRespectTheHoldersSharing) {
    const HeldCase& c = std::get<0>(GetParam());
    const bool helperHolds = std::get<1>(GetParam());
    const std::string other = dir_ + "/other.bin";
    // The second file has different contents, so the checks at the end can tell which bytes ended
    // up under which name.
    WriteAll(other, "other bytes");
    const std::u16string wother = WindowsPathFromLinux(other);

    std::unique_ptr<Helper> helper;
    if (helperHolds) {
        helper = std::make_unique<Helper>(
            std::vector<std::string>{"hold", file_, hex(R), hex(c.holderShare), hex(OPEN_EXISTING)});
        ASSERT_EQ(helper->code(), 0u);
    } else {
        DWORD err;
        ASSERT_NE(openHere(wfile_, R, c.holderShare, err), INVALID_HANDLE_VALUE) << err;
    }

    BOOL ok = FALSE;
    switch (c.op) {
    case Op::Delete: ok = DeleteFileW(wfile_.c_str()); break;
    // Both files exist in either direction of the move, so without the replace flag the call would
    // fail for that reason and say nothing about sharing. The FALSE passed to CopyFileW below
    // permits overwriting in the same way.
    case Op::MoveAway: ok = MoveFileExW(wfile_.c_str(), wother.c_str(), MOVEFILE_REPLACE_EXISTING); break;
    case Op::MoveOntoHeld: ok = MoveFileExW(wother.c_str(), wfile_.c_str(), MOVEFILE_REPLACE_EXISTING); break;
    case Op::CopyOntoHeld: ok = CopyFileW(wother.c_str(), wfile_.c_str(), FALSE); break;
    case Op::CopyFromHeld: ok = CopyFileW(wfile_.c_str(), wother.c_str(), FALSE); break;
    }
    // Taken at once, before the file checks can disturb the last error. A successful call needn't
    // reset that error, so success is mapped to 0 here.
    DWORD err = ok ? 0 : GetLastError();
    EXPECT_EQ(err, c.expected);
    // A refused operation must leave both files as they were, including the one that nobody holds.
    if (c.expected != 0) {
        EXPECT_EQ(ReadAll(file_), "precious bytes");
        EXPECT_EQ(ReadAll(other), "other bytes");
        return;
    }
    // The holder is still open at this point, so these checks also show that the change is visible
    // by name at once and doesn't wait for the holder to close.
    switch (c.op) {
    case Op::Delete: EXPECT_FALSE(Exists(file_)); break;
    case Op::MoveAway:
        EXPECT_FALSE(Exists(file_));
        EXPECT_EQ(ReadAll(other), "precious bytes");
        break;
    case Op::MoveOntoHeld:
        EXPECT_FALSE(Exists(other));
        EXPECT_EQ(ReadAll(file_), "other bytes");
        break;
    case Op::CopyOntoHeld: EXPECT_EQ(ReadAll(file_), "other bytes"); break;
    case Op::CopyFromHeld: EXPECT_EQ(ReadAll(other), "precious bytes"); break;
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, HeldFile,
                         ::testing::Combine(::testing::ValuesIn(kHeldCases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_HelperHolds" : "_HeldHere");
                         });

// Turns the roles round: this process holds the file and the helper tries to remove or rename it.
// The move is repeated after the close to show that its arguments were good and only the hold
// stood in the way.
TEST_F(ShareFixture, SecondProcessCannotDeleteOrMoveWhatWeHold) {
    DWORD err;
    HANDLE h = openHere(wfile_, R | W, 0, err);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::string away = dir_ + "/away.bin";
    EXPECT_EQ(helperOnce({"delete", file_}), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(helperOnce({"move", file_, away, hex(MOVEFILE_REPLACE_EXISTING)}),
              ERROR_SHARING_VIOLATION);
    EXPECT_EQ(ReadAll(file_), "precious bytes");
    EXPECT_FALSE(Exists(away));
    closeHere(h);
    EXPECT_EQ(helperOnce({"move", file_, away, hex(MOVEFILE_REPLACE_EXISTING)}), 0u);
    EXPECT_EQ(ReadAll(away), "precious bytes");
}

// ---- racing opens -----------------------------------------------------------------------

TEST_F(ShareFixture, RacingExclusiveOpensNeverHoldTogether) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> successes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Every other thread asks for a shared read, which must not
                // meet an exclusive holder either.
                bool exclusive = (t % 2) == 0;
                // Opened and closed directly instead of through openHere, whose tracker would be
                // shared by all the threads.
                HANDLE h = CreateFileW(wfile_.c_str(), exclusive ? (R | W) : R, exclusive ? 0 : sR,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
                if (h == INVALID_HANDLE_VALUE) continue;
                // One counter covers both kinds of holder. At most four threads read, so readers
                // alone add up to 4 at most, and 1000 or more means an exclusive holder is
                // present. An exclusive opener that finds 3, or a reader that finds 1000, has met
                // somebody it should have excluded.
                int weight = exclusive ? 1000 : 1;
                int before = holders.fetch_add(weight);
                if ((exclusive && before != 0) || (!exclusive && before >= 1000)) ++overlaps;
                ++successes;
                // Gives other threads a chance to run while the file is held, which makes an
                // overlap likelier to be seen.
                std::this_thread::yield();
                // The count goes down before the handle closes. The other way round, another
                // thread could rightly open the file in between and be counted as an overlap.
                holders.fetch_sub(weight);
                CloseHandle(h);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(overlaps.load(), 0);
    // Without this the test would also pass if every open failed.
    EXPECT_GT(successes.load(), 0);
}

}  // namespace
