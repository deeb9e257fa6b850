// The watch that tells whether files may have changed: every change that a
// stat could see gives a new mark at once (no waiting for the kernel), what
// it is not asked about keeps the mark, and anything it cannot follow makes
// the mark unknown.
#include "platform/changewatch.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/inotifyflood.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;
using testsupport::WriteAll;

namespace {

class ChangeWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // tmpfs is a local file system on every machine; /tmp may not be.
        struct statfs where {};
        if (!tmp_.ok() || statfs(tmp_.path().c_str(), &where) != 0 || where.f_type != 0x01021994)
            GTEST_SKIP() << "no tmpfs at /dev/shm";
        root_ = fs::canonical(tmp_.path()).string();
        dir_ = root_ + "/pages";
        fs::create_directories(dir_ + "/lib");
        WriteAll(dir_ + "/a.lua", "a");
        WriteAll(dir_ + "/b.lua", "b");
    }

    testsupport::TempDir tmp_{"changewatch", "/dev/shm"};
    std::string root_, dir_;
};

TEST_F(ChangeWatchTest, EveryChangeOfAnEntryGivesANewMarkAtOnce) {
    const std::function<void(const std::string&)> changes[] = {
        [](const std::string& d) { WriteAll(d + "/a.lua", "A"); },
        [](const std::string& d) { WriteAll(d + "/new.lua", "n"); },
        [](const std::string& d) { fs::remove(d + "/b.lua"); },
        [](const std::string& d) {
            WriteAll(d + "/.tmp", "r");
            fs::rename(d + "/.tmp", d + "/a.lua");
        },
        [](const std::string& d) { chmod((d + "/a.lua").c_str(), 0600); },
        [](const std::string& d) { fs::create_directory(d + "/sub"); },
    };
    ChangeWatch watch;
    ASSERT_TRUE(watch.Add(dir_));
    std::uint64_t mark = watch.Mark();
    ASSERT_NE(mark, 0u);
    EXPECT_EQ(watch.Mark(), mark) << "nothing changed";
    int i = 0;
    for (const auto& change : changes) {
        change(dir_);
        const std::uint64_t now = watch.Mark();
        EXPECT_NE(now, 0u) << "change " << i;
        EXPECT_NE(now, mark) << "change " << i;
        EXPECT_EQ(watch.Mark(), now) << "change " << i;
        mark = now;
        ++i;
    }
    // What lies elsewhere is not watched: a file in a folder below, or
    // beside the watched folder.
    WriteAll(dir_ + "/lib/m.lua", "m");
    WriteAll(root_ + "/beside.lua", "x");
    EXPECT_EQ(watch.Mark(), mark);
}

TEST_F(ChangeWatchTest, ANamedEntryCountsAloneAndCoversItsPathOnly) {
    ChangeWatch watch;
    ASSERT_TRUE(watch.AddEntry(dir_ + "/a.lua"));
    ASSERT_TRUE(watch.Add(dir_ + "/lib"));
    const std::uint64_t mark = watch.Mark();
    ASSERT_NE(mark, 0u);
    WriteAll(dir_ + "/b.lua", "B");
    WriteAll(dir_ + "/a.lua.lock", "");
    EXPECT_EQ(watch.Mark(), mark) << "other names in the folder";
    WriteAll(dir_ + "/a.lua", "A");
    EXPECT_NE(watch.Mark(), mark);

    EXPECT_TRUE(watch.Covers(dir_ + "/a.lua"));
    EXPECT_FALSE(watch.Covers(dir_ + "/b.lua"));
    EXPECT_TRUE(watch.Covers(dir_ + "/lib/m.lua"));
    EXPECT_FALSE(watch.Covers(dir_ + "/lib/sub/m.lua"));
    EXPECT_FALSE(watch.Covers(dir_ + "/lib/"));
}

TEST_F(ChangeWatchTest, AFolderOnThePathRenamedOrTheFolderRemovedEndsTheWatch) {
    const std::function<void(const std::string&, const std::string&)> ends[] = {
        [](const std::string& root, const std::string&) { fs::rename(root + "/pages", root + "/old"); },
        [](const std::string&, const std::string& dir) { fs::remove_all(dir); },
        [](const std::string& root, const std::string&) {
            // The folder above, renamed and a new one put in its place.
            fs::rename(root, root + ".gone");
            fs::create_directories(root);
            fs::rename(root + ".gone", root + "/old");
        },
    };
    for (const auto& end : ends) {
        fs::create_directories(dir_);
        ChangeWatch watch;
        ASSERT_TRUE(watch.Add(dir_));
        ASSERT_NE(watch.Mark(), 0u);
        end(root_, dir_);
        fs::create_directories(dir_);  // a new folder of the name: not the one watched
        EXPECT_EQ(watch.Mark(), 0u);
        WriteAll(dir_ + "/a.lua", "x");
        EXPECT_EQ(watch.Mark(), 0u) << "for good";
        fs::remove_all(root_ + "/old");
    }
}

TEST_F(ChangeWatchTest, FoldersItCannotFollowAreRefused) {
    fs::create_directory_symlink(dir_, root_ + "/link");
    const std::string refused[] = {"pages", root_ + "/link", root_ + "/missing", root_ + "/./pages",
                                   root_ + "/link/lib"};
    for (const std::string& folder : refused) {
        ChangeWatch watch;
        EXPECT_FALSE(watch.Add(folder)) << folder;
        EXPECT_EQ(watch.Mark(), 0u) << folder;
    }
    ChangeWatch watch;
    EXPECT_TRUE(watch.Add(dir_ + "/"));
    EXPECT_NE(watch.Mark(), 0u);
}

// A Look asks every watch once, at its beginning: within it a change made
// later is not seen, one made before is; after it the watch asks again.
TEST_F(ChangeWatchTest, ALookSeesWhatChangedBeforeItBeganAndNothingLater) {
    ChangeWatch watch, other;
    ASSERT_TRUE(watch.Add(dir_));
    ASSERT_TRUE(other.Add(dir_ + "/lib"));
    const std::uint64_t before = watch.Mark();
    const std::uint64_t otherBefore = other.Mark();
    WriteAll(dir_ + "/a.lua", "A");
    WriteAll(dir_ + "/lib/m.lua", "m");
    std::uint64_t inLook = 0;
    {
        ChangeWatch::Look look;
        inLook = watch.Mark();
        EXPECT_NE(inLook, before);
        EXPECT_NE(other.Mark(), otherBefore);
        WriteAll(dir_ + "/b.lua", "B");
        EXPECT_EQ(watch.Mark(), inLook) << "changed after the look began";

        // A watch made during the look asks by itself.
        ChangeWatch late;
        ASSERT_TRUE(late.Add(dir_));
        const std::uint64_t lateMark = late.Mark();
        WriteAll(dir_ + "/c.lua", "c");
        EXPECT_NE(late.Mark(), lateMark);
    }
    const std::uint64_t after = watch.Mark();
    EXPECT_NE(after, 0u);
    EXPECT_NE(after, inLook);

    // More watches than a Look keeps at hand: each is asked all the same.
    std::vector<std::unique_ptr<ChangeWatch>> many;
    std::vector<std::uint64_t> marks;
    for (int i = 0; i < 20; ++i) {
        many.push_back(std::make_unique<ChangeWatch>());
        ASSERT_TRUE(many.back()->Add(dir_));
        marks.push_back(many.back()->Mark());
    }
    WriteAll(dir_ + "/d.lua", "d");
    ChangeWatch::Look look;
    for (std::size_t i = 0; i < many.size(); ++i) {
        const std::uint64_t now = many[i]->Mark();
        EXPECT_NE(now, marks[i]) << i;
        WriteAll(dir_ + "/e.lua", std::to_string(i));
        EXPECT_EQ(many[i]->Mark(), now) << i << ": changed within the look";
    }
}

// Events the kernel could not queue (a full queue) are lost; among them may
// be the one that told of a folder on the path renamed. The watch must not
// go on with a valid mark for a folder it no longer follows.
TEST_F(ChangeWatchTest, EventsLostToAFullQueueLeaveNoValidMark) {
    ChangeWatch watch;
    ASSERT_TRUE(watch.Add(dir_ + "/lib"));
    ASSERT_NE(watch.Mark(), 0u);
    WriteAll(dir_ + "/lib/x", "x");
    WriteAll(dir_ + "/lib/y", "y");
    testsupport::OverflowInotifyQueue(dir_ + "/lib/x", dir_ + "/lib/y");
    // The folder replaced while the queue is full: its events are lost.
    fs::rename(dir_ + "/lib", dir_ + "/lib.old");
    fs::create_directory(dir_ + "/lib");
    const std::uint64_t after = watch.Mark();
    WriteAll(dir_ + "/lib/m.lua", "m");  // a change in the folder the path now reaches
    EXPECT_TRUE(after == 0 || watch.Mark() != after) << "the new lib's change is not seen, mark " << after;
}

}  // namespace
