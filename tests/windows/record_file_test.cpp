// The run record's whole-or-nothing write on Windows: the file appears with
// all its bytes, replaces an older one, leaves no temporary file behind,
// removes hour-old temporaries, and refuses names that leave the folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "record/record_file.h"

namespace {

// Each test gets a folder path under the temporary directory, named after the process id, and
// TearDown deletes the files directly inside it and then the folder. Read and Names show the bytes
// and the file names that WriteFileWhole leaves there. The tests pass the folder and a bare file
// name and expect 0 or an errno value.
class RecordDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
    dir_ = std::string(temp) + "tkrec_" + std::to_string(GetCurrentProcessId());
  }
  void TearDown() override {
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA((dir_ + "\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do DeleteFileA((dir_ + "\\" + entry.cFileName).c_str());
      while (FindNextFileA(find, &entry));
      FindClose(find);
    }
    RemoveDirectoryA(dir_.c_str());
  }
  std::string Read(const std::string& name) const {
    // Binary mode, so CR, LF and 0x1A come back exactly as written.
    FILE* f = std::fopen((dir_ + "\\" + name).c_str(), "rb");
    // A missing file reads as a marker text, so a failed EXPECT_EQ prints that instead of an empty
    // string.
    if (f == nullptr) return "<missing>";
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    return text;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA((dir_ + "\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
      std::string name = entry.cFileName;
      if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileA(find, &entry));
    FindClose(find);
    return names;
  }
  std::string dir_;
};

TEST_F(RecordDir, WritesWholeFileAndReplacesAnOlderOne) {
  // Larger than one write chunk, with bytes text mode would change.
  std::string first(10000, 'a');
  first[5000] = '\n';
  first[5001] = '\x1a';
  ASSERT_EQ(WriteFileWhole(dir_.c_str(), "r.json", first.data(), first.size()), 0);
  EXPECT_EQ(Read("r.json"), first);
  const std::string second = "{\"b\":1}\r\n";
  ASSERT_EQ(WriteFileWhole(dir_.c_str(), "r.json", second.data(), second.size()), 0);
  EXPECT_EQ(Read("r.json"), second);
  // A single name means no temporary file survives either write, and the second write replaced the
  // first file.
  EXPECT_EQ(Names(), std::vector<std::string>{"r.json"});
}

TEST_F(RecordDir, RemovesHourOldTemporariesOnly) {
  // The folder must exist before the aged files are made, since WriteFileWhole runs only after
  // them.
  CreateDirectoryA(dir_.c_str(), nullptr);
  struct Stale {
    const char* name;
    ULONGLONG ageSeconds;
    bool kept;
  } cases[] = {{".old.json.tmp", 7200, false}, {".new.json.tmp", 10, true}, {"x.json", 7200, true}};
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const ULONGLONG nowTicks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  for (const Stale& c : cases) {
    HANDLE h = CreateFileA((dir_ + "\\" + c.name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.name;
    // FILETIME counts 100 ns ticks, 10,000,000 per second, so 7200 s back is 72,000,000,000 ticks
    // before now.
    const ULONGLONG then = nowTicks - c.ageSeconds * 10000000ull;
    FILETIME written{static_cast<DWORD>(then), static_cast<DWORD>(then >> 32)};
    // Only the last-write time is set; the null arguments leave the creation and access times.
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &written));
    CloseHandle(h);
  }
  ASSERT_EQ(WriteFileWhole(dir_.c_str(), "r.json", "{}", 2), 0);
  for (const Stale& c : cases) {
    const DWORD attributes = GetFileAttributesA((dir_ + "\\" + c.name).c_str());
    // Only the two-hour-old .tmp file should be gone; the fresh .tmp file and the old
    // non-temporary file stay.
    EXPECT_EQ(attributes != INVALID_FILE_ATTRIBUTES, c.kept) << c.name;
  }
}

TEST_F(RecordDir, RefusesNamesOutsideTheFolder) {
  // The empty name, a leading dot, either separator and a drive prefix must each fail with EINVAL.
  for (const char* name : {"", ".hidden.json", "a/b.json", "a\\b.json", "c:b.json"}) {
    EXPECT_EQ(WriteFileWhole(dir_.c_str(), name, "{}", 2), EINVAL) << name;
  }
  // No refused call may leave a file behind; Names is also empty when the folder was never made.
  EXPECT_TRUE(Names().empty());
}

}  // namespace
