// The station's run records on cutfs through power cuts at random moments
// while records are being written: after the power comes back the records
// folder never holds half a record or an empty one, and every record whose
// write had finished before the cut is there whole.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "record/record_file.h"
#include "support/child_process.h"
#include "support/cut_fs.h"
#include "support/power_cut_load.h"

namespace {

std::vector<std::string> RecordNames(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* listing = opendir(dir.c_str())) {
    while (dirent* entry = readdir(listing)) {
      std::string name = entry->d_name;
      if (name[0] != '.' && name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) names.push_back(name);
    }
    closedir(listing);
  }
  return names;
}

// A record of its own size and bytes for each name (up to 40 KB: many
// writes of the writer's 4 KB and many sectors, so that a torn write shows).
std::string RecordText(const std::string& name) {
  std::mt19937 random(static_cast<unsigned>(std::hash<std::string>{}(name)));
  std::string body(std::uniform_int_distribution<size_t>(1, 40000)(random), 'x');
  for (char& c : body) c = static_cast<char>('a' + random() % 26);
  return "{\"name\":\"" + name + "\",\"body\":\"" + body + "\"}\n";
}

// Removes the records checked (as a delivery moves them away), flushed, so
// that each cut's check reads only what was written since.
void RemoveRecords(const std::string& dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) unlink((dir + "/" + name).c_str());
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) fsync(fd);
  if (fd >= 0) close(fd);
}

class RecordPowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = CutFs::Unavailable(TKTEST_CUTFS); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(fs.Mount()) << fs.Error();
  }
  // Once `started` holds (at most 20 s), a random moment later.
  template <typename Started>
  void CutAtRandom(std::mt19937& random, int cut, Started started) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!started() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(1000, 150000)(random)));
    ASSERT_TRUE(fs.Cut(cut % 2 == 1)) << fs.Error();
  }
  void PowerBack() {
    EXPECT_TRUE(fs.Unmount());
    ASSERT_TRUE(fs.Mount()) << fs.Error();
  }
  TempDir dir{"tkcut-records"};
  CutFs fs{TKTEST_CUTFS, dir.Path("disk"), dir.Path("mnt")};
  const std::string records = dir.Path("mnt") + "/records";
};

// Four writers of the station's whole-or-nothing record write.
TEST_F(RecordPowerCut, WrittenRecordsAreWholeAndNoneIsHalf) {
  const int cuts = PowerCuts(10);
  std::random_device seeder;
  const unsigned seed = seeder();
  std::mt19937 random(seed);
  size_t written = 0, half = 0, lost = 0, unfinishedKept = 0;
  for (int cut = 0; cut < cuts; ++cut) {
    std::mutex mutex;
    std::set<std::string> acknowledged;
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        for (int n = 0;; ++n) {
          const std::string name = "c" + std::to_string(cut) + "-w" + std::to_string(w) + "-" + std::to_string(n) + ".json";
          const std::string text = RecordText(name);
          if (WriteFileWhole(records.c_str(), name.c_str(), text.data(), text.size()) != 0) return;
          std::lock_guard<std::mutex> lock(mutex);
          acknowledged.insert(name);
        }
      });
    }
    CutAtRandom(random, cut, [&] {
      std::lock_guard<std::mutex> lock(mutex);
      return !acknowledged.empty();
    });
    for (std::thread& writer : writers) writer.join();
    PowerBack();
    std::set<std::string> present;
    const std::vector<std::string> names = RecordNames(records);
    for (const std::string& name : names) {
      present.insert(name);
      if (ReadFileText(records + "/" + name) != RecordText(name)) {
        ++half;
        ADD_FAILURE() << "half or empty record after cut " << cut << ": " << name;
      }
      unfinishedKept += acknowledged.count(name) == 0;
    }
    for (const std::string& name : acknowledged) {
      if (present.count(name) == 0) {
        ++lost;
        ADD_FAILURE() << "a written record is gone after cut " << cut << ": " << name;
      }
    }
    written += acknowledged.size();
    RemoveRecords(records, names);
  }
  printf("[ cuts     ] seed %u: %d cuts, %zu records written before their cut (and %zu unfinished ones kept whole), "
         "%zu half or empty, %zu written and lost\n",
         seed, cuts, written, unfinishedKept, half, lost);
  EXPECT_GT(written, 0u);
}

// The station program itself, run after run (no device: each run ends in
// a few milliseconds with its record), four at a time.
TEST_F(RecordPowerCut, StationRunsLeaveWholeRecords) {
  const int cuts = PowerCuts(6);
  std::random_device seeder;
  const unsigned seed = seeder();
  std::mt19937 random(seed);
  size_t finished = 0, half = 0, recordsWhole = 0;
  for (int cut = 0; cut < cuts; ++cut) {
    std::atomic<bool> cutDone{false};
    std::atomic<int> finishedBefore{0};
    std::vector<std::thread> stations;
    for (int s = 0; s < 4; ++s) {
      stations.emplace_back([&, s] {
        const std::string err = dir.Path("station" + std::to_string(s) + ".err");
        while (!cutDone) {
          ChildProcess station;
          unlink(err.c_str());
          if (!station.Start({.argv = {std::string(TKTEST_BIN_DIR) + "/station/tktest"},
                              .env = {"TKM_USB_ENDPOINT=127.0.0.1:1", "TKTEST_RECORD_DIR=" + records},
                              .cwd = dir.Root(),
                              .errPath = err}))
            return;
          station.Wait(10000);
          // A run counts when it ended before the cut, and said nothing of its record.
          if (!cutDone && station.ExitCode() == 0 && ReadFileText(err).find("record") == std::string::npos)
            ++finishedBefore;
        }
      });
    }
    CutAtRandom(random, cut, [&] { return finishedBefore > 0; });
    cutDone = true;
    for (std::thread& station : stations) station.join();
    PowerBack();
    size_t whole = 0;
    const std::vector<std::string> names = RecordNames(records);
    for (const std::string& name : names) {
      const nlohmann::json record = nlohmann::json::parse(ReadFileText(records + "/" + name), nullptr, false);
      if (record.is_discarded() || !record.contains("rows")) {
        ++half;
        ADD_FAILURE() << "half or empty record after cut " << cut << ": " << name;
      } else {
        ++whole;
      }
    }
    finished += static_cast<size_t>(finishedBefore);
    recordsWhole += whole;
    // Every run that finished has its record.
    EXPECT_GE(whole, static_cast<size_t>(finishedBefore)) << "after cut " << cut;
    RemoveRecords(records, names);
  }
  printf("[ cuts     ] seed %u: %d cuts, %zu station runs finished before their cut, %zu records whole, %zu half\n",
         seed, cuts, finished, recordsWhole, half);
  EXPECT_GT(finished, 0u);
}

}  // namespace
