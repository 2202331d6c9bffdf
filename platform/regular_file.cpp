/*
 * Opens a path for reading only when it names a regular file, returning the FILE and its size.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FileOpenStatus OpenRegularFile(const char* path, FILE** file, uint64_t* size, FileReadMode) {
  *file = nullptr;
  *size = 0;
  if (path == nullptr || path[0] == '\0') return FileOpenStatus::kCannotOpen;
  // O_NONBLOCK keeps the open of a FIFO or device from blocking before the type check below.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return FileOpenStatus::kCannotOpen;
  struct stat info;
  if (fstat(fd, &info) != 0) {
    close(fd);
    return FileOpenStatus::kCannotOpen;
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    return FileOpenStatus::kNotRegular;
  }
  int flags = fcntl(fd, F_GETFL);
  // Blocking mode is restored so later reads behave as on an ordinary file.
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE* opened = fdopen(fd, "r");
  if (opened == nullptr) {
    close(fd);
    return FileOpenStatus::kCannotOpen;
  }
  *file = opened;
  *size = static_cast<uint64_t>(info.st_size);
  return FileOpenStatus::kOpened;
}
