// The records folder and the whole-or-nothing write of a record file.
#include "record/record_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return names;
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(listing);
  return names;
}

int g_killAt = -1;
void KillAtStep(int step) {
  if (step == g_killAt) raise(SIGKILL);
}

// A record of about 20 KB: several writes, so that the kill lands between
// them as well.
std::string SampleRecord() {
  std::string text = "{\"rows\":[";
  for (int i = 0; i < 400; ++i) text += (i ? "," : "") + std::string("{\"index\":") + std::to_string(i) + ",\"x\":\"abcdefghijklmnopqrstuvwxyz\"}";
  return text + "]}";
}

TEST(RecordFile, KilledAtAnyStepLeavesNoRecordOrAWholeOne) {
  TempDir dir("tktest-record-kill");
  const std::string records = dir.Path("records");
  const std::string data = SampleRecord();
  ASSERT_GT(data.size(), 3u * 4096);
  bool finished = false;
  int wholes = 0;
  // Step k kills the writer just before its k-th system step; a bounded loop
  // walks every step until a writer is no longer killed (it finished).
  for (int step = 0; step < 64 && !finished; ++step) {
    const std::string name = "run-" + std::to_string(step) + ".json";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      g_killAt = step;
      SetRecordWriteProbe(KillAtStep);
      _exit(WriteFileWhole(records.c_str(), name.c_str(), data.data(), data.size()) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!killed) {
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 0) << "step " << step;
      finished = true;
    }
    // Whatever the moment: the record is absent or whole; anything else in
    // the folder is a temporary file that no upload takes for a record.
    const std::string path = records + "/" + name;
    struct stat info;
    if (stat(path.c_str(), &info) == 0) {
      EXPECT_EQ(ReadFileText(path), data) << "step " << step;
      ++wholes;
    } else {
      EXPECT_TRUE(killed) << "a finished write left no record";
    }
    for (const std::string& other : Names(records)) {
      if (other.size() > 5 && other.substr(other.size() - 5) == ".json" && other[0] != '.') {
        EXPECT_EQ(ReadFileText(records + "/" + other), data) << other;
      } else {
        EXPECT_EQ(other[0], '.') << other;
        EXPECT_EQ(other.substr(other.size() - 4), ".tmp") << other;
      }
    }
  }
  EXPECT_TRUE(finished) << "the writer never got through";
  // Open, at least four writes, flush, rename, folder flush: the loop went
  // through at least nine kill points, and the kills after the rename left
  // whole records.
  EXPECT_GE(wholes, 2);
}

TEST(RecordFile, RemovesHourOldTemporariesOnly) {
  TempDir dir("tktest-record-stale");
  const std::string records = dir.Path("records");
  ASSERT_EQ(mkdir(records.c_str(), 0777), 0);
  WriteFileText(records + "/.old.json.tmp", "{\"half");
  WriteFileText(records + "/.new.json.tmp", "{\"half");
  WriteFileText(records + "/.keep.txt", "not ours");
  timespec times[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (records + "/.old.json.tmp").c_str(), times, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, (records + "/.keep.txt").c_str(), times, 0), 0);
  ASSERT_EQ(WriteFileWhole(records.c_str(), "a.json", "{}", 2), 0);
  std::vector<std::string> names = Names(records);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".keep.txt", ".new.json.tmp", "a.json"}));
  EXPECT_EQ(ReadFileText(records + "/a.json"), "{}");
}

TEST(RecordFile, FailuresLeaveNothingBehind) {
  TempDir dir("tktest-record-fail");
  // The folder's parent does not exist (only one level is created).
  EXPECT_EQ(WriteFileWhole(dir.Path("no/records").c_str(), "a.json", "{}", 2), ENOENT);
  // A name that would leave the folder, or be hidden, is refused.
  for (const char* name : {"", "../a.json", ".a.json"}) EXPECT_EQ(WriteFileWhole(dir.Root().c_str(), name, "{}", 2), EINVAL) << name;
  // A read-only folder (when not running as root, which may write anyway).
  const std::string locked = dir.Path("locked");
  ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
  if (geteuid() != 0) {
    EXPECT_EQ(WriteFileWhole(locked.c_str(), "a.json", "{}", 2), EACCES);
    EXPECT_TRUE(Names(locked).empty());
  }
  chmod(locked.c_str(), 0755);
}

TEST(RecordFile, FolderFromTheEnvironment) {
  const char* saved = getenv("TKTEST_RECORD_DIR");
  std::string restore = saved != nullptr ? saved : "";
  struct Case {
    const char* value;  // null: unset
    bool on;
    std::string dir;
  };
  for (const Case& c : {Case{nullptr, true, "records"}, Case{"", true, "records"}, Case{"off", false, ""},
                        Case{"/var/tmp/runs", true, "/var/tmp/runs"}, Case{"Off", true, "Off"}}) {
    if (c.value == nullptr) unsetenv("TKTEST_RECORD_DIR");
    else setenv("TKTEST_RECORD_DIR", c.value, 1);
    char dir[256] = "x";
    EXPECT_EQ(RecordDirectory(dir, sizeof dir), c.on) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(std::string(dir), c.dir);
  }
  if (saved != nullptr) setenv("TKTEST_RECORD_DIR", restore.c_str(), 1);
  else unsetenv("TKTEST_RECORD_DIR");
}

}  // namespace
