// A FIFO for tests of code that must refuse one without opening it: an
// ordinary open of a FIFO waits for a writer. If a reader still waits after
// graceMs, the guard opens the writing end (which frees the reader, who then
// reads an empty file) and records that it had to, so such a test fails
// instead of hanging.
#pragma once
#include <atomic>
#include <string>
#include <thread>

class FifoGuard {
 public:
  explicit FifoGuard(std::string path, int graceMs = 500);
  ~FifoGuard();
  FifoGuard(const FifoGuard&) = delete;
  FifoGuard& operator=(const FifoGuard&) = delete;
  bool Created() const { return created_; }
  // True when a reader had opened the FIFO and waited past the grace time.
  bool ReaderWaited() const { return readerWaited_.load(); }

 private:
  std::string path_;
  bool created_ = false;
  std::atomic<bool> done_{false};
  std::atomic<bool> readerWaited_{false};
  std::thread watcher_;
};
