// The station program killed with SIGKILL at moments spread over a short run
// (no device: the run ends after two rows and writes its record): whatever
// the moment, its records folder holds whole records or none, and nothing
// else but a temporary file that is never taken for a record.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* listing = opendir(dir.c_str())) {
    while (dirent* entry = readdir(listing)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(listing);
  }
  return names;
}

bool IsRecordName(const std::string& name) {
  return name[0] != '.' && name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0;
}

TEST(StationKilled, NeverLeavesHalfARecord) {
  TempDir dir("tktest-station-killed");
  const std::string records = dir.Path("records");
  auto start = [&](ChildProcess& station) {
    return station.Start({.argv = {std::string(TKTEST_BIN_DIR) + "/station/tktest"},
                          .env = {"TKM_USB_ENDPOINT=127.0.0.1:1", "TKTEST_RECORD_DIR=" + records},
                          .cwd = dir.Root(),
                          .outPath = dir.Path("station.out")});
  };
  // One whole run sets the span the kills are spread over.
  ChildProcess whole;
  ASSERT_TRUE(start(whole));
  ASSERT_TRUE(whole.Wait(30000));
  ASSERT_EQ(whole.ExitCode(), 0);
  const double span = whole.Seconds();
  ASSERT_EQ(Names(records).size(), 1u);

  constexpr int kKills = 40;
  int recordsBefore = 1, recordsAfterKills = 0;
  for (int k = 0; k < kKills; ++k) {
    ChildProcess station;
    ASSERT_TRUE(start(station));
    usleep(static_cast<useconds_t>(span * 1.2e6 * k / kKills));
    station.Signal(SIGKILL);
    ASSERT_TRUE(station.Wait(10000));
    int count = 0;
    for (const std::string& name : Names(records)) {
      if (IsRecordName(name)) {
        ++count;
        const nlohmann::json record = nlohmann::json::parse(ReadFileText(records + "/" + name), nullptr, false);
        ASSERT_FALSE(record.is_discarded()) << "half a record: " << name << " after a kill at " << k;
        ASSERT_EQ(record["rows"].size(), 32u) << name;
        EXPECT_EQ(record["rows"][1]["level"], "Fatal") << name;
      } else {
        // Only a temporary file of a killed write, which no upload takes.
        EXPECT_EQ(name[0], '.') << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".tmp") << name;
      }
    }
    EXPECT_GE(count, recordsBefore);
    recordsAfterKills += count - recordsBefore;
    recordsBefore = count;
  }
  printf("[ kills    ] %d kills over %.0f ms: %d left a whole record, the rest none\n", kKills, span * 1200,
         recordsAfterKills);
}

}  // namespace
