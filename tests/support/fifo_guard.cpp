/*
 * Creates a FIFO and, on a watcher thread, briefly opens its writing end once the grace time has
 * passed, which frees any waiting reader and records that one was waiting. The destructor stops
 * the thread and removes the FIFO.
 */
#include "support/fifo_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

FifoGuard::FifoGuard(std::string path, int graceMs) : path_(std::move(path)) {
  // Only a FIFO created here is watched and later unlinked; if the path already exists, created_
  // stays false.
  created_ = mkfifo(path_.c_str(), 0600) == 0;
  if (!created_) return;
  watcher_ = std::thread([this, graceMs] {
    auto start = std::chrono::steady_clock::now();
    while (!done_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(graceMs)) continue;
      // A non-blocking open for writing succeeds only while a reader has
      // the FIFO open.
      int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        readerWaited_ = true;
        close(fd);
      }
    }
  });
}

FifoGuard::~FifoGuard() {
  done_ = true;
  if (watcher_.joinable()) watcher_.join();
  if (created_) unlink(path_.c_str());
}
