// The configuration file on Windows: read in text mode, so a file saved with
// Windows line ends gives the same values as one with line feeds.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "server/config_table.h"

namespace {

// Each test runs in a directory under the temporary folder, named by process id, as its working
// directory. TKTestQ5.cfg is written there byte for byte, then read back through ReadConfigFile,
// ConfigGetText and ConfigGetNumber. SetUp must run before WriteBytes, since the file name is
// relative. TearDown deletes the file, goes back to the previous directory and removes the emptied
// one.
class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
    dir_ = std::string(temp) + "tkcfg_" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(dir_.c_str(), nullptr);
    ASSERT_GT(GetCurrentDirectoryA(sizeof previous_, previous_), 0u);
    ASSERT_TRUE(SetCurrentDirectoryA(dir_.c_str()));
  }
  void TearDown() override {
    DeleteFileA("TKTestQ5.cfg");
    // The old working directory comes back before the removal, because Windows will not remove a
    // directory that is still a process's current one.
    SetCurrentDirectoryA(previous_);
    RemoveDirectoryA(dir_.c_str());
  }
  static void WriteBytes(const std::string& bytes) {
    // Binary mode keeps CR LF bytes unchanged on disk. The "w" also truncates, so each case
    // replaces the previous file.
    FILE* f = std::fopen("TKTestQ5.cfg", "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  std::string dir_;
  char previous_[MAX_PATH] = {};
};

TEST_F(ConfigDir, WindowsLineEndsReadLikeLineFeeds) {
  struct Case {
    const char* name;
    const char* bytes;
  };
  const Case cases[] = {{"line feeds", "SSID:TKBench\nEthernet_DHCP:0\n"},
                        {"CR LF", "SSID:TKBench\r\nEthernet_DHCP:0\r\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(c.bytes);
    int count = 0;
    ASSERT_EQ(ReadConfigFile(&count), 0);
    EXPECT_EQ(count, 2);
    char text[kConfigTextSize];
    ASSERT_EQ(ConfigGetText("SSID", text), 0);
    // The stored text keeps its line end, and the CR LF file yields "TKBench\n" too, not
    // "TKBench\r\n".
    EXPECT_STREQ(text, "TKBench\n");
    double number = -1;
    ASSERT_EQ(ConfigGetNumber("Ethernet_DHCP", &number), 0);
    EXPECT_EQ(number, 0.0);
  }
}

}  // namespace
