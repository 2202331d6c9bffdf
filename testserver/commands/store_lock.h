// Who uses an SQLite store file: each `serve` holds a shared lock on it
// (flock, apart from SQLite's own locks) for as long as it runs, and
// `restore` takes it exclusively, so that a store is never replaced under a
// running server, nor served while it is being replaced.
#pragma once
#include <string>

class StoreFileLock {
 public:
  StoreFileLock() = default;
  ~StoreFileLock();
  StoreFileLock(const StoreFileLock&) = delete;
  StoreFileLock& operator=(const StoreFileLock&) = delete;
  // False (with *error) when another process holds a lock that excludes
  // this one; never waits. `create`: make the file when it is missing.
  bool Take(const std::string& path, bool exclusive, bool create, std::string* error);

 private:
  int fd_ = -1;
};
