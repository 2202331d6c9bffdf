// Whole-or-nothing file write for the run records (POSIX).
#include "record/record_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/console.h"
#include "record/record_write_probe.h"

namespace {

constexpr size_t kWriteChunk = 4096;
constexpr time_t kStaleTemporarySeconds = 3600;

bool EndsWith(const char* text, const char* tail) {
  const size_t a = strlen(text), b = strlen(tail);
  return a >= b && memcmp(text + a - b, tail, b) == 0;
}

// Removes temporary files of this writer that are an hour old: left by a
// station killed while writing (a live write takes milliseconds, so an
// hour-old one has no writer any more).
void RemoveStaleTemporaries(int dirFd) {
  int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  DIR* listing = fdopendir(listFd);
  if (listing == nullptr) {
    close(listFd);
    return;
  }
  const time_t now = time(nullptr);
  while (dirent* entry = readdir(listing)) {
    const char* name = entry->d_name;
    // Only names shaped .NAME.json.tmp qualify, so the records themselves (NAME.json, never
    // starting with a dot) are never removed here.
    if (name[0] != '.' || !EndsWith(name, ".json.tmp")) continue;
    struct stat info;
    // With AT_SYMLINK_NOFOLLOW and the regular-file check, a symbolic link or folder with a
    // matching name is neither followed nor removed.
    if (fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    if (now - info.st_mtime >= kStaleTemporarySeconds) unlinkat(dirFd, name, 0);
  }
  closedir(listing);
}

// Writes at most 4096 bytes per call and calls the probe before each, so 10000 bytes take three
// writes (4096, 4096, 1808) and three probe steps. A short write resumes from done, EINTR retries,
// and a zero-byte write becomes EIO so the loop cannot spin.
int WriteAll(int fd, const char* data, size_t length, int* step) {
  size_t done = 0;
  while (done < length) {
    CallRecordWriteProbe(step);
    const size_t chunk = length - done < kWriteChunk ? length - done : kWriteChunk;
    ssize_t n = write(fd, data + done, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// An fsync interrupted by a signal is repeated; any other failure returns its errno.
int FsyncRetrying(int fd) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

int WriteFileWhole(const char* dir, const char* name, const char* data, size_t length) {
  // Empty names, names starting with a dot and names holding a slash are refused: the dot keeps
  // records apart from temporaries, and no slash keeps both files inside dir.
  if (dir == nullptr || name == nullptr || name[0] == 0 || name[0] == '.' || strchr(name, '/') != nullptr)
    return EINVAL;
  char temporary[512];
  // The temporary name is five characters longer (the leading dot and ".tmp"); any other result
  // from FormatText is taken as not fitting in 512 bytes.
  if (FormatText(temporary, sizeof temporary, ".%s.tmp", name) != static_cast<int>(strlen(name) + 5)) return ENAMETOOLONG;
  int step = 0;
  CallRecordWriteProbe(&step);
  // Only the last level is created; an existing folder is accepted, and a missing parent fails
  // with mkdir's errno.
  if (mkdir(dir, 0777) != 0 && errno != EEXIST) return errno;
  const int dirFd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return errno;
  RemoveStaleTemporaries(dirFd);

  CallRecordWriteProbe(&step);
  // O_EXCL refuses an existing temporary, so a second writer of the same name gets EEXIST rather
  // than sharing the file.
  int fd = openat(dirFd, temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int code = errno;
    close(dirFd);
    return code;
  }
  int code = WriteAll(fd, data, length, &step);
  if (code == 0) {
    CallRecordWriteProbe(&step);
    code = FsyncRetrying(fd);
  }
  // A close failure counts only when every earlier step succeeded, and an EINTR from close is not
  // taken as one.
  if (close(fd) != 0 && code == 0 && errno != EINTR) code = errno;
  if (code == 0) {
    CallRecordWriteProbe(&step);
    if (renameat(dirFd, temporary, dirFd, name) != 0) code = errno;
  }
  // Any failure removes the temporary; since the rename did not happen, an earlier NAME is left as
  // it was.
  if (code != 0) {
    unlinkat(dirFd, temporary, 0);
    close(dirFd);
    return code;
  }
  // The rename is only durable once the folder is on disk too.
  CallRecordWriteProbe(&step);
  // NAME already holds the whole record here; a failing folder flush is still returned as its
  // errno.
  code = FsyncRetrying(dirFd);
  close(dirFd);
  CallRecordWriteProbe(&step);
  return code;
}
