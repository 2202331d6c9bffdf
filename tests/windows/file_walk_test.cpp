// The image search's directory walk on Windows (FindFirstFileW/FindNextFileW).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "firmware/file_search.h"
#include "temp_tree.h"

namespace {

// Each test in a fresh directory under the temporary folder, as the working
// directory.
class WalkDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
    // A sequence number besides the time: two tests may start within the
    // same tick.
    static int sequence = 0;
    dir_ = std::string(temp) + "tkwalk_" + std::to_string(GetCurrentProcessId()) + "_" +
           std::to_string(GetTickCount64()) + "_" + std::to_string(++sequence);
    ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), nullptr));
    ASSERT_GT(GetCurrentDirectoryA(sizeof previous_, previous_), 0u);
    ASSERT_TRUE(SetCurrentDirectoryA(dir_.c_str()));
  }
  void TearDown() override {
    SetCurrentDirectoryA(previous_);
    RemoveTree(dir_);
  }
  static void Touch(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fputs("x", f);
    std::fclose(f);
  }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  std::string dir_;
  char previous_[MAX_PATH] = {};
};

TEST_F(WalkDir, WalksTheTreeWithBackslashPaths) {
  ASSERT_TRUE(CreateDirectoryA("sub", nullptr));
  ASSERT_TRUE(CreateDirectoryA("sub\\deeper", nullptr));
  ASSERT_TRUE(CreateDirectoryA("empty", nullptr));
  Touch("top.bin");
  Touch("sub\\a.bin");
  Touch("sub\\deeper\\b.txt");
  std::vector<std::string> paths;
  ASSERT_TRUE(CollectFiles(".", "*", &paths));
  EXPECT_EQ(Sorted(paths), (std::vector<std::string>{".\\sub\\a.bin", ".\\sub\\deeper\\b.txt", ".\\top.bin"}));
}

TEST_F(WalkDir, MaskSelectsEntries) {
  Touch("one.bin");
  Touch("two.txt");
  std::vector<std::string> paths{"stale"};
  ASSERT_TRUE(CollectFiles(".", "*.bin", &paths));
  EXPECT_EQ(paths, (std::vector<std::string>{".\\one.bin"}));
}

TEST_F(WalkDir, MissingDirectoryFailsTheWalk) {
  std::vector<std::string> paths;
  EXPECT_FALSE(CollectFiles(".\\no-such-folder", "*", &paths));
  EXPECT_TRUE(paths.empty());
}

// A name with no single-byte form is left out rather than listed with a
// replacement character that could name another file.
TEST_F(WalkDir, NameWithoutSingleByteFormIsLeftOut) {
  HANDLE h = CreateFileW(L"Q5recovery_\u4e00.bin", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  Touch("plain.bin");
  std::vector<std::string> paths;
  ASSERT_TRUE(CollectFiles(".", "*", &paths));
  EXPECT_EQ(paths, (std::vector<std::string>{".\\plain.bin"}));
}

// The leading ".\\" is skipped; a file in a subfolder keeps the folder in
// front of its name and so does not start with the prefix.
TEST_F(WalkDir, RecoveryImageFoundByItsNameInTheWorkingDirectory) {
  ASSERT_TRUE(CreateDirectoryA("images", nullptr));
  Touch("images\\PackedWebPages.bin");
  Touch("Q5recovery_6606.bin");
  char result[kFoundPathSize];
  FindFileWithPrefix("Q5recovery_", result);
  EXPECT_STREQ(result, "Q5recovery_6606.bin");
  FindFileWithPrefix("PackedWebPages", result);
  EXPECT_STREQ(result, "");
}

}  // namespace
