// The cutfs test file system itself: a power cut drops exactly what was not
// flushed (file data, new, renamed and removed entries), keeps what was, can
// tear the last write, and fsyncs take the delay they were given.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "support/cut_fs.h"

namespace {

class CutFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = CutFs::Unavailable(TKTEST_CUTFS); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(fs.Mount()) << fs.Error();
  }
  // Power cut, then power back.
  void CutAndRemount(bool torn = false) {
    ASSERT_TRUE(fs.Cut(torn)) << fs.Error();
    ASSERT_TRUE(fs.Unmount());
    ASSERT_TRUE(fs.Mount()) << fs.Error();
  }
  std::string Read(const std::string& name) {
    return Exists(name) ? ReadFileText(fs.Path(name)) : "<none>";
  }
  bool Exists(const std::string& name) {
    struct stat st;
    return lstat(fs.Path(name).c_str(), &st) == 0;
  }
  void Write(const std::string& name, const std::string& data, bool sync, off_t at = 0) {
    int fd = open(fs.Path(name).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
    if (sync) {
      ASSERT_EQ(fsync(fd), 0);
    }
    close(fd);
  }
  void SyncDir(const std::string& name) {
    int fd = open(fs.Path(name).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
  }
  TempDir dir{"tkcutfs"};
  CutFs fs{TKTEST_CUTFS, dir.Path("disk"), dir.Path("mnt")};
};

TEST_F(CutFsTest, UnsyncedDataIsLostAndSyncedDataKept) {
  std::string first(10000, 'a');
  Write("file", first, true);
  SyncDir(".");
  // Over the middle, past the end, then shortened: none of it flushed.
  Write("file", std::string(3000, 'b'), false, 5000);
  Write("file", std::string(9000, 'c'), false, 9000);
  ASSERT_EQ(truncate(fs.Path("file").c_str(), 6000), 0);
  Write("other", "never flushed", false);
  CutAndRemount();
  EXPECT_EQ(Read("file"), first);
  EXPECT_FALSE(Exists("other"));  // its entry was never flushed either

  // The same changes flushed stay.
  Write("file", std::string(3000, 'b'), true, 5000);
  CutAndRemount();
  EXPECT_EQ(Read("file"), first.substr(0, 5000) + std::string(3000, 'b') + first.substr(8000));
}

TEST_F(CutFsTest, EntriesLastOnlyOnceTheirFolderIsFlushed) {
  ASSERT_EQ(mkdir(fs.Path("d").c_str(), 0755), 0);
  Write("d/kept", "old", true);
  Write("d/removed", "gone?", true);
  SyncDir("d");
  SyncDir(".");
  // Written and flushed, renamed over "kept", "removed" removed, a new
  // folder: the folder is not flushed.
  Write("d/.kept.tmp", "new", true);
  ASSERT_EQ(rename(fs.Path("d/.kept.tmp").c_str(), fs.Path("d/kept").c_str()), 0);
  ASSERT_EQ(unlink(fs.Path("d/removed").c_str()), 0);
  ASSERT_EQ(mkdir(fs.Path("d/sub").c_str(), 0755), 0);
  Write("d/sub/inner", "x", true);
  EXPECT_EQ(Read("d/kept"), "new");
  CutAndRemount();
  EXPECT_EQ(Read("d/kept"), "old");
  EXPECT_EQ(Read("d/removed"), "gone?");
  EXPECT_FALSE(Exists("d/.kept.tmp"));  // its creation was not flushed either
  EXPECT_FALSE(Exists("d/sub"));

  // The same with the folder flushed: all of it lasts.
  Write("d/.kept.tmp", "new", true);
  ASSERT_EQ(rename(fs.Path("d/.kept.tmp").c_str(), fs.Path("d/kept").c_str()), 0);
  ASSERT_EQ(unlink(fs.Path("d/removed").c_str()), 0);
  ASSERT_EQ(rmdir(fs.Path("d").c_str()), -1);  // not empty
  SyncDir("d");
  CutAndRemount();
  EXPECT_EQ(Read("d/kept"), "new");
  EXPECT_FALSE(Exists("d/removed"));
  EXPECT_FALSE(Exists("d/.kept.tmp"));

  // A file moved to another folder and removed with it, none of it
  // flushed: back where it was, and the folder back but empty.
  ASSERT_EQ(mkdir(fs.Path("e").c_str(), 0755), 0);
  SyncDir(".");
  ASSERT_EQ(rename(fs.Path("d/kept").c_str(), fs.Path("e/moved").c_str()), 0);
  ASSERT_EQ(rmdir(fs.Path("e").c_str()), -1);
  ASSERT_EQ(unlink(fs.Path("e/moved").c_str()), 0);
  ASSERT_EQ(rmdir(fs.Path("e").c_str()), 0);
  CutAndRemount();
  EXPECT_EQ(Read("d/kept"), "new");
  EXPECT_TRUE(Exists("e"));
  EXPECT_FALSE(Exists("e/moved"));
}

TEST_F(CutFsTest, WholeSyncKeepsEverythingAndACutStopsEveryCall) {
  Write("a", "synced by the whole-disk sync", false);
  ASSERT_TRUE(fs.Command("sync"));
  Write("b", "not synced", false);
  // A file removed for good leaves nothing to undo: only "b" is unsynced.
  Write("c", "removed", false);
  ASSERT_EQ(unlink(fs.Path("c").c_str()), 0);
  SyncDir(".");
  EXPECT_EQ(fs.Counter("unsynced_files"), 1) << fs.Status();
  int fd = open(fs.Path("a").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(fs.Cut());
  // No power: nothing is read, written or flushed any more.
  char c;
  EXPECT_EQ(pread(fd, &c, 1, 0), -1);
  EXPECT_EQ(pwrite(fd, "x", 1, 0), -1);
  EXPECT_EQ(fsync(fd), -1);
  EXPECT_EQ(errno, EIO);
  close(fd);
  EXPECT_NE(fs.Status().find("dead 1"), std::string::npos) << fs.Status();
  ASSERT_TRUE(fs.Unmount());
  ASSERT_TRUE(fs.Mount());
  EXPECT_EQ(Read("a"), "synced by the whole-disk sync");
  EXPECT_EQ(Read("b"), "");  // its entry went with the folder's flush, its data never did
  EXPECT_FALSE(Exists("c"));
}

// A torn write keeps a whole number of its first sectors, never all of
// them; the rest of the file is as flushed.
TEST_F(CutFsTest, TornLastWriteKeepsSomeOfItsFirstSectors) {
  const std::string old(8192, 'o');
  const std::string fresh(8192, 'n');
  int torn = 0;
  for (int round = 0; round < 4; ++round) {
    Write("f", old, true);
    SyncDir(".");
    Write("f", fresh, false);
    CutAndRemount(true);
    std::string now = Read("f");
    ASSERT_EQ(now.size(), old.size());
    size_t kept = now.find('o');
    ASSERT_NE(kept, std::string::npos) << "the whole write stayed";
    EXPECT_EQ(kept % 512, 0u);
    EXPECT_EQ(now.substr(0, kept), fresh.substr(0, kept));
    EXPECT_EQ(now.substr(kept), old.substr(kept));
    torn += kept > 0;
  }
  EXPECT_GT(torn, 0);  // a prefix of 1 to 15 sectors stays every time
}

TEST_F(CutFsTest, EveryFsyncTakesTheDelay) {
  ASSERT_TRUE(fs.Command("delay 40000"));
  Write("f", "x", false);
  int fd = open(fs.Path("f").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(fdatasync(fd), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  }
  close(fd);
  auto start = std::chrono::steady_clock::now();
  SyncDir(".");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
}

}  // namespace
