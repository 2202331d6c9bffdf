// StoreFileLock (store_lock.h).
#include "testserver/commands/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Closing the descriptor is enough to release the flock, so a lock lives exactly as long as its
// StoreFileLock.
StoreFileLock::~StoreFileLock() {
  if (fd_ >= 0) close(fd_);  // releases the lock
}

// On failure any lock this object already holds is kept, since fd_ is replaced only after the new
// lock is taken; the old descriptor is then closed, which drops the old lock.
bool StoreFileLock::Take(const std::string& path, bool exclusive, bool create, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | (create ? O_CREAT : 0), 0640);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  // LOCK_NB makes a conflicting holder fail at once with EWOULDBLOCK instead of blocking the
  // command.
  if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    int code = errno;
    close(fd);
    *error = code == EWOULDBLOCK ? (exclusive ? "the store " + path + " is in use by a running server: stop it first"
                                              : "the store " + path + " is being restored")
                                 : "cannot lock " + path + ": " + strerror(code);
    return false;
  }
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  return true;
}
