// Opening input files on Windows: a regular file opens with its size, a
// folder or a device is refused as not regular, a missing file cannot open.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/regular_file.h"

namespace {

TEST(RegularFile, OnlyRegularFilesOpen) {
  char temp[MAX_PATH];
  ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
  const std::string dir = std::string(temp) + "tkreg_" + std::to_string(GetCurrentProcessId());
  const std::string file = dir + "\\image.bin";
  ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));
  FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fwrite("a\r\nb\x1a" "c", 1, 6, out);
  std::fclose(out);

  struct Case {
    std::string path;
    FileOpenStatus status;
    uint64_t size;
  } cases[] = {{file, FileOpenStatus::kOpened, 6},
               {dir, FileOpenStatus::kNotRegular, 0},
               {"NUL", FileOpenStatus::kNotRegular, 0},
               {dir + "\\missing.bin", FileOpenStatus::kCannotOpen, 0}};
  for (const Case& c : cases) {
    FILE* f = nullptr;
    uint64_t size = 99;
    EXPECT_EQ(OpenRegularFile(c.path.c_str(), &f, &size), c.status) << c.path;
    EXPECT_EQ(size, c.size) << c.path;
    EXPECT_EQ(f != nullptr, c.status == FileOpenStatus::kOpened) << c.path;
    if (f != nullptr) {
      // Binary by default: every byte as it is on disk.
      char bytes[16];
      EXPECT_EQ(std::fread(bytes, 1, sizeof bytes, f), 6u);
      std::fclose(f);
    }
  }
  DeleteFileA(file.c_str());
  RemoveDirectoryA(dir.c_str());
}

}  // namespace
