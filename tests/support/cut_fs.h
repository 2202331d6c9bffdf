// The cutfs test file system (tests/tools/cutfs) for power-cut tests: a
// folder mounted so that a power cut can be played on it.
//
//   if (std::string why = CutFs::Unavailable(TKTEST_CUTFS); !why.empty()) GTEST_SKIP() << why;
//   CutFs fs(TKTEST_CUTFS, dir.Path("disk"), dir.Path("mnt"));
//   ASSERT_TRUE(fs.Mount()) << fs.Error();
//   ... processes write into dir.Path("mnt") ...
//   fs.Cut();        // unsynced writes gone, every further call fails
//   ... kill the processes that used it ...
//   fs.Unmount();
//   fs.Mount();      // power back: the folder as the disk kept it
#pragma once
#include <string>

#include "support/child_process.h"

class CutFs {
 public:
  struct Options {
    long fsyncDelayUs = 0;    // every fsync takes this long
    bool allowOther = false;  // other users (a PostgreSQL server) may use the mount
  };
  // "" when cutfs can run here (allowOther: for other users too); else the
  // reason it cannot (the tests skip with it).
  static std::string Unavailable(const std::string& program, bool allowOther = false);

  // backing: the folder that holds the files (created when missing);
  // mountpoint: where they are seen (created when missing).
  CutFs(std::string program, std::string backing, std::string mountpoint, Options options);
  CutFs(std::string program, std::string backing, std::string mountpoint)
      : CutFs(std::move(program), std::move(backing), std::move(mountpoint), Options{}) {}
  ~CutFs();
  CutFs(const CutFs&) = delete;
  CutFs& operator=(const CutFs&) = delete;

  bool Mount();
  // The power cut; torn: part of the last write stays. True when it was done.
  bool Cut(bool torn = false);
  // A command of the control file ("sync", "delay US").
  bool Command(const std::string& command);
  // The counters of the control file; Counter: one of them (-1 when unknown).
  std::string Status() const;
  long Counter(const std::string& name) const;
  // Unmounts (lazily: processes still holding files lose them) and waits for cutfs to end.
  bool Unmount();

  const std::string& Root() const { return mountpoint_; }
  std::string Path(const std::string& name) const { return mountpoint_ + "/" + name; }
  const std::string& Error() const { return error_; }

 private:
  std::string program_, backing_, mountpoint_;
  Options options_;
  ChildProcess process_;
  bool mounted_ = false;
  std::string error_;
};
