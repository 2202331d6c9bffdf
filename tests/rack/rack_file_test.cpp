// The rack file: what it gives the rack, and the files it refuses with the
// line of the fault.
#include <gtest/gtest.h>

#include <filesystem>

#include "rack_file.h"
#include "support/child_process.h"

namespace {

// One rack text the parser must refuse: a label that also names the test, the TOML text, the
// 1-based line the error must point at, and a piece of text the error must contain.
struct BadFile {
  const char* what;
  const char* text;
  int line;
  const char* message;  // part of the error
};

// One test instance is made for each entry in kBadFiles.
class RackFileRefused : public ::testing::TestWithParam<BadFile> {};

TEST_P(RackFileRefused, WithTheLine) {
  const BadFile& bad = GetParam();
  RackFile rack;
  std::string error;
  // The path is only a label here. The error must begin with it, followed by the line, as
  // "path:line: ".
  ASSERT_FALSE(ParseRackFile(bad.text, "/racks/line.toml", &rack, &error)) << bad.what;
  std::string expected = "/racks/line.toml:" + std::to_string(bad.line) + ": ";
  EXPECT_EQ(error.rfind(expected, 0), 0u) << bad.what << ": " << error;
  EXPECT_NE(error.find(bad.message), std::string::npos) << bad.what << ": " << error;
}

// Two good fixtures, then what each case adds (line 14 on).
#define GOOD                                                            \
  "[[fixture]]\n"                   /* 1 */                             \
  "name = \"bay1\"\n"               /* 2 */                             \
  "folder = \"bay1\"\n"             /* 3 */                             \
  "[fixture.settings]\n"            /* 4 */                             \
  "TKM_USB_ENDPOINT = \"127.0.0.1:5021\"\n" /* 5 */                     \
  "TKTEST_COM1 = \"/dev/ttyUSB0\"\n" /* 6 */                            \
  "\n"                              /* 7 */                             \
  "[[fixture]]\n"                   /* 8 */                             \
  "name = \"bay2\"\n"               /* 9 */                             \
  "folder = \"bay2\"\n"             /* 10 */                            \
  "[fixture.settings]\n"            /* 11 */                            \
  "TKM_USB_ENDPOINT = \"127.0.0.1:5022\"\n" /* 12 */                    \
  "TKTEST_COM1 = \"/dev/ttyUSB1\"\n" /* 13 */

// The leading "\n" puts a blank line first. After GOOD, the third fixture's lines are: blank 14,
// header 15, name 16, folder 17, [fixture.settings] 18, and its settings from 19 on.
#define THIRD(name, folder) "\n[[fixture]]\nname = \"" name "\"\nfolder = \"" folder "\"\n[fixture.settings]\n"

const BadFile kBadFiles[] = {
    {"shared folder", GOOD THIRD("bay3", "bay1/") "TKM_USB_ENDPOINT = \"127.0.0.1:5023\"\n", 15,
     "same folder"},
    {"shared folder through ..", GOOD THIRD("bay3", "x/../bay2") "TKM_USB_ENDPOINT = \"127.0.0.1:5023\"\n", 15,
     "as fixture 'bay2' (line 8)"},
    {"shared meter port", GOOD THIRD("bay3", "bay3") "TKM_USB_ENDPOINT = \"127.0.0.1:5023\"\nTKTEST_COM1 = \"/dev/ttyUSB1\"\n",
     15, "same meter port (TKTEST_COM1 = /dev/ttyUSB1)"},
    {"shared device endpoint", GOOD THIRD("bay3", "bay3") "TKM_USB_ENDPOINT = \"127.0.0.1:5022\"\nTKTEST_COM1 = \"/dev/ttyUSB2\"\n",
     15, "same device endpoint"},
    {"two fixtures on the default device", GOOD THIRD("bay3", "bay3") "TKTEST_COM1 = \"/dev/ttyUSB2\"\n" THIRD("bay4", "bay4")
         "TKTEST_COM1 = \"/dev/ttyUSB3\"\n",
     21, "(TKM_USB_ENDPOINT = 127.0.0.1:5020) as fixture 'bay3' (line 15)"},
    {"shared device endpoint by another name", GOOD THIRD("bay3", "bay3") "TKM_USB_ENDPOINT = \"LocalHost:5021\"\nTKTEST_COM1 = \"/dev/ttyUSB2\"\n",
     15, "as fixture 'bay1' (line 1)"},
    {"shared name", GOOD THIRD("bay1", "bay3") "TKM_USB_ENDPOINT = \"127.0.0.1:5023\"\n", 15, "same name"},
    {"unknown setting", GOOD THIRD("bay3", "bay3") "TKM_USB_ENDPOINT = \"127.0.0.1:5023\"\nTKTEST_COM2 = \"/dev/ttyUSB2\"\n",
     20, "unknown station setting 'TKTEST_COM2'"},
    {"unknown fixture key", GOOD THIRD("bay3", "bay3") "TKM_USB_ENDPOINT = \"127.0.0.1:5023\"\n[fixture.options]\nx = 1\n", 20,
     "unknown key 'options'"},
    {"unknown key at the top", "stations = \"/bin/tktest\"\n" GOOD, 1, "unknown key 'stations'"},
    {"misspelt fixture table", GOOD "\n[[fixtures]]\nname = \"bay3\"\n", 15, "unknown key 'fixtures'"},
    {"no name", GOOD "\n[[fixture]]\nfolder = \"bay3\"\n", 15, "no name"},
    {"no folder", GOOD "\n[[fixture]]\nname = \"bay3\"\n", 15, "has no folder"},
    {"name with a colon", GOOD "\n[[fixture]]\nname = \"bay:3\"\n", 16, "without ':'"},
    {"name with a line feed", GOOD "\n[[fixture]]\nname = \"bay\\n3\"\n", 16, "control characters"},
    {"setting of the wrong type", GOOD THIRD("bay3", "bay3") "TKM_USB_ENDPOINT = [\"127.0.0.1:5023\"]\n", 19,
     "must be a text or a whole number"},
    {"setting with a line feed", GOOD THIRD("bay3", "bay3") "TKM_USB_ENDPOINT = \"127.0.0.1:5023\\n\"\n", 19,
     "control character"},
    {"station not a text", "station = 5\n" GOOD, 1, "station must be"},
    {"no fixture", "station = \"/bin/tktest\"\n", 1, "no [[fixture]]"},
    {"not TOML", GOOD "name = \n", 14, ""},
    {"fixture as a plain table", "[fixture]\nname = \"a\"\n", 1, "[[fixture]] tables"},
    {"a key given twice", GOOD "folder = \"bay9\"\n", 14, ""},
};

// gtest names may hold only letters, digits and '_'. Each other character of `what` becomes '_',
// so "shared folder through .." gives "shared_folder_through___".
INSTANTIATE_TEST_SUITE_P(Table, RackFileRefused, ::testing::ValuesIn(kBadFiles),
                         [](const ::testing::TestParamInfo<BadFile>& info) {
                           std::string name;
                           for (const char* c = info.param.what; *c != '\0'; ++c)
                             name += std::isalnum((unsigned char)*c) ? *c : '_';
                           return name;
                         });

// The relative station path and the relative folders resolve against the rack file's folder
// /racks. An absolute folder such as /srv/bay3 is kept as written.
TEST(RackFile, GivesFixturesWithResolvedFoldersAndTheirSettings) {
  RackFile rack;
  std::string error;
  ASSERT_TRUE(ParseRackFile("station = \"bin/tktest\"\n" GOOD THIRD("bay3", "/srv/bay3") "TKM_TCP_PORT = 1502\n"
                            "TKM_USB_ENDPOINT = \"127.0.0.1:5023\"\n",
                            "/racks/line.toml", &rack, &error))
      << error;
  EXPECT_EQ(rack.station, "/racks/bin/tktest");
  ASSERT_EQ(rack.fixtures.size(), 3u);
  EXPECT_EQ(rack.fixtures[0].name, "bay1");
  EXPECT_EQ(rack.fixtures[0].folder, "/racks/bay1");
  // The [[fixture]] lines (after the station line).
  EXPECT_EQ(rack.fixtures[0].line, 2);
  EXPECT_EQ(rack.fixtures[1].line, 9);
  // Each setting is stored as text under its key.
  EXPECT_EQ(rack.fixtures[1].settings.at("TKTEST_COM1"), "/dev/ttyUSB1");
  EXPECT_EQ(rack.fixtures[2].folder, "/srv/bay3");
  // A whole number is passed as its text; nothing else is added.
  EXPECT_EQ(rack.fixtures[2].settings,
            (std::map<std::string, std::string>{{"TKM_TCP_PORT", "1502"}, {"TKM_USB_ENDPOINT", "127.0.0.1:5023"}}));
}

// When there is no station key, station stays empty rather than getting a default path.
TEST(RackFile, DefaultStationIsLeftToTheProgram) {
  RackFile rack;
  std::string error;
  ASSERT_TRUE(ParseRackFile(GOOD, "line.toml", &rack, &error)) << error;
  EXPECT_EQ(rack.station, "");
  // Relative to the rack file's folder, here the working directory.
  EXPECT_EQ(rack.fixtures[0].folder, (std::filesystem::current_path() / "bay1").string());
}

// The two fixtures name one device by two paths. Fixture a uses ttyA directly. Fixture b uses
// "../meter-link", which resolves to dir/meter-link, a symbolic link to ttyA.
TEST(RackFile, MeterPortsAreComparedThroughLinks) {
  TempDir dir("rack-file");
  ASSERT_FALSE(dir.Root().empty());
  WriteFileText(dir.Path("ttyA"), "");
  std::filesystem::create_symlink(dir.Path("ttyA"), dir.Path("meter-link"));
  std::string text = "[[fixture]]\nname = \"a\"\nfolder = \"a\"\n[fixture.settings]\nTKM_USB_ENDPOINT = \"h:1\"\n"
                     "TKTEST_COM1 = \"" + dir.Path("ttyA") + "\"\n"
                     "[[fixture]]\nname = \"b\"\nfolder = \"b\"\n[fixture.settings]\nTKM_USB_ENDPOINT = \"h:2\"\n"
                     "TKTEST_COM1 = \"../meter-link\"\n";
  WriteFileText(dir.Path("rack.toml"), text);
  RackFile rack;
  std::string error;
  // b's relative meter path is taken from its own folder, as the station does.
  std::filesystem::create_directory(dir.Path("b"));
  EXPECT_FALSE(LoadRackFile(dir.Path("rack.toml"), &rack, &error));
  EXPECT_NE(error.find(":7: fixture 'b' has the same meter port"), std::string::npos) << error;
}

// The cases are a missing file, a directory (for which only the refusal is checked), and a file of
// 2 << 20 = 2,097,152 bytes. That is twice the 1 MiB (1,048,576) the message names.
TEST(RackFile, UnreadableOrHugeFilesAreRefused) {
  TempDir dir("rack-file");
  RackFile rack;
  std::string error;
  EXPECT_FALSE(LoadRackFile(dir.Path("missing.toml"), &rack, &error));
  EXPECT_NE(error.find("not a readable file"), std::string::npos) << error;
  EXPECT_FALSE(LoadRackFile(dir.Root(), &rack, &error));
  WriteFileText(dir.Path("big.toml"), std::string(2 << 20, '#'));
  EXPECT_FALSE(LoadRackFile(dir.Path("big.toml"), &rack, &error));
  EXPECT_NE(error.find("larger than 1 MiB"), std::string::npos) << error;
}

}  // namespace
