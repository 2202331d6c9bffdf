// cutfs: a FUSE 3 file system for power-cut tests. It passes every call
// through to a backing folder, and keeps what it needs to undo whatever a
// power cut would lose:
//
//  - file data: the first write to a page since the file's last fsync (or
//    fdatasync) saves that page's old bytes and the file's old size; an
//    fsync of the file forgets them (the data is "on disk");
//  - directory entries (create, mkdir, unlink, rmdir, rename, link,
//    symlink, mknod): logged in order; an fsync of a folder makes durable
//    every logged change up to the last one that touched that folder (a
//    journal commits in order). A removed file or folder waits in a hidden
//    trash folder until its removal is durable.
//
// A power cut ("cut" written to the control file /.cutfs at the mount's
// root) restores the saved pages and sizes and undoes the logged entries
// newest first, so the backing folder holds exactly what was synced. From
// then on every call but the control file's fails with EIO, as a machine
// without power answers nothing; the tests kill the processes that used the
// mount, unmount it and mount the backing folder again ("power back").
// "cut torn" also keeps a prefix, in 512-byte sectors, of the last write
// made before the cut, as a disk that lost power in the middle of it. "sync"
// makes everything durable (a whole-file-system sync); "delay US" makes every
// fsync of a file or folder take that long (a disk that takes time to flush).
// Reading the control file shows counters.
//
// Usage: cutfs BACKING MOUNTPOINT [--fsync-delay-us N] [--allow-other] [--die-with-parent]
// It runs in the foreground until unmounted (fusermount3 -u, or SIGTERM;
// --die-with-parent: also when the process that started it ends). A
// clean unmount keeps everything, as a clean shutdown flushes the disk.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr off_t kPage = 4096;
constexpr size_t kSector = 512;
constexpr const char* kControl = "/.cutfs";
constexpr const char* kTrash = ".cutfs-trash";

// Old bytes of a file whose data changed since its last fsync.
struct DirtyFile {
  int fd = -1;  // our own descriptor: the undo reaches the file whatever its name now
  off_t size = 0;
  std::map<off_t, std::string> pages;  // page index -> its bytes at the last fsync
};

// One change of a directory entry, and how to undo it.
struct EntryChange {
  enum Kind { kAdded, kRemoved, kRenamed } kind;
  std::string path;        // kAdded: the new entry; kRemoved: where the entry was; kRenamed: the new name
  std::string from;        // kRenamed: the old name
  std::string trash;       // kRemoved, or kRenamed over an entry: where the old entry waits ("" none)
  std::vector<ino_t> dirs;  // the folders whose fsync makes it durable
};

struct Handle {
  int fd = -1;
  ino_t ino = 0;
  bool control = false;
};

struct State {
  std::string backing;
  int root = -1;
  ino_t rootIno = 0;
  std::mutex mutex;
  bool dead = false;
  std::atomic<long> delayUs{0};
  std::map<ino_t, DirtyFile> dirty;
  std::vector<EntryChange> entries;
  unsigned long trashCount = 0;
  // The last write, for a torn write at the cut.
  ino_t lastIno = 0;
  off_t lastOffset = 0;
  std::string lastData;
  // Counters shown by the control file.
  unsigned long fsyncs = 0, dirFsyncs = 0, cuts = 0, pagesDropped = 0, entriesUndone = 0, tornBytes = 0;
  std::mt19937_64 random{std::random_device{}()};
};

State g;

// The backing path relative to the backing root ("." for the root).
std::string Rel(const char* path) {
  if (path == nullptr || path[0] == 0 || strcmp(path, "/") == 0) return ".";
  return path + 1;
}

std::string Parent(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "." : rel.substr(0, slash);
}

bool Hidden(const char* path) {
  return path != nullptr && strcmp(path + 1, kTrash) == 0;
}

bool IsControl(const char* path) { return path != nullptr && strcmp(path, kControl) == 0; }

ino_t InodeOf(const std::string& rel) {
  struct stat st;
  return fstatat(g.root, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_ino : 0;
}

// New entries belong to the caller, as the kernel would make them.
void GiveToCaller(const std::string& rel) {
  fuse_context* context = fuse_get_context();
  if (context != nullptr) fchownat(g.root, rel.c_str(), context->uid, context->gid, AT_SYMLINK_NOFOLLOW);
}

std::string NewTrashName() { return std::string(kTrash) + "/" + std::to_string(++g.trashCount); }

// Saves the old bytes of the pages [offset, offset + length) of the file
// before they change (only once between two fsyncs). Called with the mutex held.
void SaveBefore(Handle* h, off_t offset, off_t length) {
  auto found = g.dirty.find(h->ino);
  if (found == g.dirty.end()) {
    DirtyFile file;
    struct stat st;
    if (fstat(h->fd, &st) != 0) return;
    file.size = st.st_size;
    file.fd = open(("/proc/self/fd/" + std::to_string(h->fd)).c_str(), O_RDWR | O_CLOEXEC);
    if (file.fd < 0) file.fd = dup(h->fd);
    found = g.dirty.emplace(h->ino, std::move(file)).first;
  }
  DirtyFile& file = found->second;
  if (length <= 0) return;
  off_t end = std::min(offset + length, file.size);
  for (off_t page = offset / kPage; page * kPage < end; ++page) {
    if (file.pages.count(page) != 0) continue;
    std::string bytes(static_cast<size_t>(std::min(kPage, file.size - page * kPage)), '\0');
    ssize_t got = pread(file.fd, bytes.data(), bytes.size(), page * kPage);
    if (got < 0) got = 0;
    bytes.resize(static_cast<size_t>(got));
    file.pages.emplace(page, std::move(bytes));
  }
}

void ForgetFile(ino_t ino) {
  auto found = g.dirty.find(ino);
  if (found == g.dirty.end()) return;
  close(found->second.fd);
  g.dirty.erase(found);
}

// A logged entry change is durable: a removed entry leaves the trash, and a
// file gone for good has nothing left to undo (its descriptor is closed).
void Commit(const EntryChange& change) {
  if (change.trash.empty()) return;
  struct stat st;
  if (fstatat(g.root, change.trash.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  unlinkat(g.root, change.trash.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
  if (S_ISREG(st.st_mode) && st.st_nlink == 1) ForgetFile(st.st_ino);
}

void Undo(const EntryChange& change) {
  switch (change.kind) {
    case EntryChange::kAdded: {
      struct stat st;
      if (fstatat(g.root, change.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        unlinkat(g.root, change.path.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
      break;
    }
    case EntryChange::kRemoved:
      renameat(g.root, change.trash.c_str(), g.root, change.path.c_str());
      break;
    case EntryChange::kRenamed:
      renameat(g.root, change.path.c_str(), g.root, change.from.c_str());
      if (!change.trash.empty()) renameat(g.root, change.trash.c_str(), g.root, change.path.c_str());
      break;
  }
  ++g.entriesUndone;
}

void SyncAll() {
  for (auto& [ino, file] : g.dirty) close(file.fd);
  g.dirty.clear();
  for (const EntryChange& change : g.entries) Commit(change);
  g.entries.clear();
}

// The power cut: what was not synced is gone. Called with the mutex held.
void Cut(bool torn) {
  g.dead = true;
  ++g.cuts;
  const bool tearLast = torn && !g.lastData.empty() && g.dirty.count(g.lastIno) != 0;
  int tornFd = -1;
  if (tearLast) tornFd = dup(g.dirty[g.lastIno].fd);
  for (auto& [ino, file] : g.dirty) {
    for (const auto& [page, bytes] : file.pages) {
      pwrite(file.fd, bytes.data(), bytes.size(), page * kPage);
      ++g.pagesDropped;
    }
    ftruncate(file.fd, file.size);
    close(file.fd);
  }
  g.dirty.clear();
  if (tornFd >= 0) {
    // Some of the last write's sectors reached the disk, never all of them.
    size_t sectors = (g.lastData.size() + kSector - 1) / kSector;
    size_t kept = sectors <= 1 ? 0 : std::uniform_int_distribution<size_t>(1, sectors - 1)(g.random);
    size_t bytes = std::min(kept * kSector, g.lastData.size());
    if (bytes > 0 && pwrite(tornFd, g.lastData.data(), bytes, g.lastOffset) > 0) g.tornBytes += bytes;
    close(tornFd);
  }
  for (auto change = g.entries.rbegin(); change != g.entries.rend(); ++change) Undo(*change);
  g.entries.clear();
}

std::string Status() {
  size_t pages = 0;
  for (const auto& [ino, file] : g.dirty) pages += file.pages.size();
  char text[512];
  snprintf(text, sizeof text,
           "dead %d\ndelay_us %ld\nunsynced_files %zu\nunsynced_pages %zu\nunsynced_entries %zu\n"
           "fsyncs %lu\ndir_fsyncs %lu\ncuts %lu\npages_dropped %lu\nentries_undone %lu\ntorn_bytes %lu\n",
           g.dead ? 1 : 0, g.delayUs.load(), g.dirty.size(), pages, g.entries.size(), g.fsyncs, g.dirFsyncs,
           g.cuts, g.pagesDropped, g.entriesUndone, g.tornBytes);
  return text;
}

int Control(const char* buf, size_t size) {
  std::string command(buf, size);
  while (!command.empty() && (command.back() == '\n' || command.back() == ' ')) command.pop_back();
  std::lock_guard<std::mutex> lock(g.mutex);
  if (command == "cut" || command == "cut torn") {
    if (!g.dead) Cut(command == "cut torn");
  } else if (command == "sync") {
    if (g.dead) return -EIO;
    SyncAll();
  } else if (command.rfind("delay ", 0) == 0) {
    g.delayUs = atol(command.c_str() + 6);
  } else {
    return -EINVAL;
  }
  return static_cast<int>(size);
}

Handle* H(fuse_file_info* fi) { return fi == nullptr ? nullptr : reinterpret_cast<Handle*>(fi->fh); }

#define CHECK_ALIVE()                          \
  do {                                         \
    std::lock_guard<std::mutex> lock(g.mutex); \
    if (g.dead) return -EIO;                   \
  } while (0)

void* Init(fuse_conn_info*, fuse_config* cfg) {
  cfg->use_ino = 1;
  cfg->hard_remove = 1;  // no ".fuse_hidden" renames: an unlink is an unlink
  cfg->nullpath_ok = 1;
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  return nullptr;
}

void Destroy(void*) {
  std::lock_guard<std::mutex> lock(g.mutex);
  if (!g.dead) SyncAll();
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (IsControl(path)) {
    memset(st, 0, sizeof *st);
    st->st_mode = S_IFREG | 0666;
    st->st_nlink = 1;
    st->st_size = 4096;  // read directly (direct_io): the counters' text, shorter
    return 0;
  }
  // The root stays visible after a cut: the control file is reached through it.
  if (path == nullptr || strcmp(path, "/") != 0) CHECK_ALIVE();
  if (Hidden(path)) return -ENOENT;
  Handle* h = H(fi);
  if (h != nullptr && !h->control) return fstat(h->fd, st) == 0 ? 0 : -errno;
  return fstatat(g.root, Rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int ReadLink(const char* path, char* buf, size_t size) {
  CHECK_ALIVE();
  ssize_t n = readlinkat(g.root, Rel(path).c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = 0;
  return 0;
}

int OpenDir(const char* path, fuse_file_info* fi) {
  CHECK_ALIVE();
  int fd = openat(g.root, Rel(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat st;
  fstat(fd, &st);
  fi->fh = reinterpret_cast<uint64_t>(new Handle{fd, st.st_ino, false});
  return 0;
}

int ReadDir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
  CHECK_ALIVE();
  int fd = openat(H(fi)->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) {
    close(fd);
    return -errno;
  }
  const bool root = H(fi)->ino == g.rootIno;
  while (dirent* entry = readdir(listing)) {
    if (root && strcmp(entry->d_name, kTrash) == 0) continue;
    if (fill(buf, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  closedir(listing);
  return 0;
}

int ReleaseDir(const char*, fuse_file_info* fi) {
  Handle* h = H(fi);
  close(h->fd);
  delete h;
  return 0;
}

// Directory changes: made under the mutex, so that the log's order is the
// order they happened in.
int MkNod(const char* path, mode_t mode, dev_t rdev) {
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.dead) return -EIO;
  std::string rel = Rel(path);
  if (mknodat(g.root, rel.c_str(), mode, rdev) != 0) return -errno;
  GiveToCaller(rel);
  g.entries.push_back({EntryChange::kAdded, rel, "", "", {InodeOf(Parent(rel))}});
  return 0;
}

int MkDir(const char* path, mode_t mode) {
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.dead) return -EIO;
  std::string rel = Rel(path);
  if (mkdirat(g.root, rel.c_str(), mode) != 0) return -errno;
  GiveToCaller(rel);
  g.entries.push_back({EntryChange::kAdded, rel, "", "", {InodeOf(Parent(rel))}});
  return 0;
}

int Remove(const char* path, bool directory) {
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.dead) return -EIO;
  std::string rel = Rel(path);
  struct stat st;
  if (fstatat(g.root, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  if (directory != S_ISDIR(st.st_mode)) return directory ? -ENOTDIR : -EISDIR;
  if (directory) {
    // Only an empty folder goes: try the real removal's checks on a copy of the name.
    int fd = openat(g.root, rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    DIR* listing = fdopendir(fd);
    bool empty = true;
    while (dirent* entry = listing ? readdir(listing) : nullptr)
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) empty = false;
    if (listing) closedir(listing);
    else close(fd);
    if (!empty) return -ENOTEMPTY;
  }
  std::string trash = NewTrashName();
  if (renameat(g.root, rel.c_str(), g.root, trash.c_str()) != 0) return -errno;
  g.entries.push_back({EntryChange::kRemoved, rel, "", trash, {InodeOf(Parent(rel))}});
  return 0;
}

int Unlink(const char* path) { return Remove(path, false); }
int RmDir(const char* path) { return Remove(path, true); }

int SymLink(const char* target, const char* path) {
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.dead) return -EIO;
  std::string rel = Rel(path);
  if (symlinkat(target, g.root, rel.c_str()) != 0) return -errno;
  GiveToCaller(rel);
  g.entries.push_back({EntryChange::kAdded, rel, "", "", {InodeOf(Parent(rel))}});
  return 0;
}

int Rename(const char* from, const char* to, unsigned int flags) {
  if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) return -EINVAL;
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.dead) return -EIO;
  std::string source = Rel(from), target = Rel(to);
  struct stat sourceInfo, targetInfo;
  if (fstatat(g.root, source.c_str(), &sourceInfo, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  std::string trash;
  if (fstatat(g.root, target.c_str(), &targetInfo, AT_SYMLINK_NOFOLLOW) == 0) {
    if (flags & RENAME_NOREPLACE) return -EEXIST;
    if (sourceInfo.st_ino == targetInfo.st_ino) return 0;
    if (S_ISDIR(sourceInfo.st_mode) != S_ISDIR(targetInfo.st_mode))
      return S_ISDIR(targetInfo.st_mode) ? -EISDIR : -ENOTDIR;
    // The entry replaced waits in the trash (a folder only when empty).
    trash = NewTrashName();
    if (S_ISDIR(targetInfo.st_mode) && unlinkat(g.root, target.c_str(), AT_REMOVEDIR) != 0) return -errno;
    if (S_ISDIR(targetInfo.st_mode)) {
      mkdirat(g.root, trash.c_str(), targetInfo.st_mode & 07777);
      fchownat(g.root, trash.c_str(), targetInfo.st_uid, targetInfo.st_gid, 0);
    } else if (renameat(g.root, target.c_str(), g.root, trash.c_str()) != 0) {
      return -errno;
    }
  }
  if (renameat(g.root, source.c_str(), g.root, target.c_str()) != 0) {
    int code = errno;
    if (!trash.empty()) renameat(g.root, trash.c_str(), g.root, target.c_str());
    return -code;
  }
  g.entries.push_back({EntryChange::kRenamed, target, source, trash, {InodeOf(Parent(source)), InodeOf(Parent(target))}});
  return 0;
}

int Link(const char* from, const char* to) {
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.dead) return -EIO;
  std::string rel = Rel(to);
  if (linkat(g.root, Rel(from).c_str(), g.root, rel.c_str(), 0) != 0) return -errno;
  g.entries.push_back({EntryChange::kAdded, rel, "", "", {InodeOf(Parent(rel))}});
  return 0;
}

int ChMod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (IsControl(path)) return 0;
  CHECK_ALIVE();
  Handle* h = H(fi);
  if (h != nullptr) return fchmod(h->fd, mode) == 0 ? 0 : -errno;
  return fchmodat(g.root, Rel(path).c_str(), mode, 0) == 0 ? 0 : -errno;
}

int ChOwn(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  CHECK_ALIVE();
  Handle* h = H(fi);
  if (h != nullptr) return fchown(h->fd, uid, gid) == 0 ? 0 : -errno;
  return fchownat(g.root, Rel(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (IsControl(path)) return 0;
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.dead) return -EIO;
  Handle* h = H(fi);
  Handle opened;
  if (h == nullptr) {
    opened.fd = openat(g.root, Rel(path).c_str(), O_WRONLY | O_CLOEXEC);
    if (opened.fd < 0) return -errno;
    struct stat st;
    fstat(opened.fd, &st);
    opened.ino = st.st_ino;
    h = &opened;
  }
  struct stat st;
  fstat(h->fd, &st);
  SaveBefore(h, size, st.st_size - size);
  int code = ftruncate(h->fd, size) == 0 ? 0 : -errno;
  if (opened.fd >= 0) close(opened.fd);
  return code;
}

int UTimeNs(const char* path, const timespec tv[2], fuse_file_info* fi) {
  if (IsControl(path)) return 0;
  CHECK_ALIVE();
  Handle* h = H(fi);
  if (h != nullptr) return futimens(h->fd, tv) == 0 ? 0 : -errno;
  return utimensat(g.root, Rel(path).c_str(), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int OpenFile(const char* path, fuse_file_info* fi, bool create, mode_t mode) {
  if (IsControl(path)) {
    fi->fh = reinterpret_cast<uint64_t>(new Handle{-1, 0, true});
    fi->direct_io = 1;
    return 0;
  }
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.dead) return -EIO;
  std::string rel = Rel(path);
  // Writes come with their offsets (appends too), and the backing folder's
  // alignment rules are not the mount's.
  int flags = (fi->flags & ~(O_CREAT | O_EXCL | O_TRUNC | O_APPEND | O_DIRECT)) | O_CLOEXEC;
  bool added = false;
  int fd = -1;
  if (create) {
    fd = openat(g.root, rel.c_str(), flags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) added = true;
    else if (errno != EEXIST || (fi->flags & O_EXCL)) return -errno;
  }
  if (fd < 0) fd = openat(g.root, rel.c_str(), flags);
  if (fd < 0) return -errno;
  struct stat st;
  fstat(fd, &st);
  auto* h = new Handle{fd, st.st_ino, false};
  if (added) {
    GiveToCaller(rel);
    g.entries.push_back({EntryChange::kAdded, rel, "", "", {InodeOf(Parent(rel))}});
  }
  if ((fi->flags & O_TRUNC) && st.st_size > 0) {
    SaveBefore(h, 0, st.st_size);
    ftruncate(fd, 0);
  }
  fi->fh = reinterpret_cast<uint64_t>(h);
  return 0;
}

int Open(const char* path, fuse_file_info* fi) { return OpenFile(path, fi, false, 0); }
int Create(const char* path, mode_t mode, fuse_file_info* fi) { return OpenFile(path, fi, true, mode); }

int Read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  Handle* h = H(fi);
  if (h->control) {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(g.mutex);
      text = Status();
    }
    if (offset >= static_cast<off_t>(text.size())) return 0;
    size_t n = std::min(size, text.size() - static_cast<size_t>(offset));
    memcpy(buf, text.data() + offset, n);
    return static_cast<int>(n);
  }
  CHECK_ALIVE();
  ssize_t n = pread(h->fd, buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int Write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  Handle* h = H(fi);
  if (h->control) return Control(buf, size);
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.dead) return -EIO;
  SaveBefore(h, offset, static_cast<off_t>(size));
  ssize_t n = pwrite(h->fd, buf, size, offset);
  if (n < 0) return -errno;
  g.lastIno = h->ino;
  g.lastOffset = offset;
  g.lastData.assign(buf, static_cast<size_t>(n));
  return static_cast<int>(n);
}

int StatFs(const char*, struct statvfs* st) {
  CHECK_ALIVE();
  return fstatvfs(g.root, st) == 0 ? 0 : -errno;
}

int Release(const char*, fuse_file_info* fi) {
  Handle* h = H(fi);
  if (h->fd >= 0) close(h->fd);
  delete h;
  return 0;
}

void Delay() {
  long us = g.delayUs.load();
  if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

int FSync(const char*, int, fuse_file_info* fi) {
  Handle* h = H(fi);
  if (h->control) return 0;
  Delay();
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.dead) return -EIO;
  ++g.fsyncs;
  ForgetFile(h->ino);
  return 0;
}

int FSyncDir(const char*, int, fuse_file_info* fi) {
  Delay();
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.dead) return -EIO;
  ++g.dirFsyncs;
  ino_t dir = H(fi)->ino;
  size_t last = 0;
  for (size_t i = 0; i < g.entries.size(); ++i)
    if (std::find(g.entries[i].dirs.begin(), g.entries[i].dirs.end(), dir) != g.entries[i].dirs.end()) last = i + 1;
  for (size_t i = 0; i < last; ++i) Commit(g.entries[i]);
  g.entries.erase(g.entries.begin(), g.entries.begin() + static_cast<long>(last));
  return 0;
}

int Flush(const char*, fuse_file_info*) { return 0; }

int FAllocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  if (mode != 0) return -EOPNOTSUPP;
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.dead) return -EIO;
  Handle* h = H(fi);
  SaveBefore(h, offset, length);
  int code = posix_fallocate(h->fd, offset, length);
  return -code;
}

int Access(const char* path, int mask) {
  if (IsControl(path)) return 0;
  CHECK_ALIVE();
  if (Hidden(path)) return -ENOENT;
  return faccessat(g.root, Rel(path).c_str(), mask, 0) == 0 ? 0 : -errno;
}

fuse_operations Operations() {
  fuse_operations ops{};
  ops.init = Init;
  ops.destroy = Destroy;
  ops.getattr = GetAttr;
  ops.readlink = ReadLink;
  ops.mknod = MkNod;
  ops.mkdir = MkDir;
  ops.unlink = Unlink;
  ops.rmdir = RmDir;
  ops.symlink = SymLink;
  ops.rename = Rename;
  ops.link = Link;
  ops.chmod = ChMod;
  ops.chown = ChOwn;
  ops.truncate = Truncate;
  ops.utimens = UTimeNs;
  ops.open = Open;
  ops.create = Create;
  ops.read = Read;
  ops.write = Write;
  ops.statfs = StatFs;
  ops.flush = Flush;
  ops.release = Release;
  ops.fsync = FSync;
  ops.opendir = OpenDir;
  ops.readdir = ReadDir;
  ops.releasedir = ReleaseDir;
  ops.fsyncdir = FSyncDir;
  ops.fallocate = FAllocate;
  ops.access = Access;
  return ops;
}

// Removes a trash folder left by an earlier mount that was not unmounted
// cleanly (its entries were never durable removals... or were: either way
// nothing reaches them any more).
void EmptyTrash() {
  std::string command = "rm -rf -- '" + g.backing + "/" + kTrash + "'";
  if (system(command.c_str()) != 0) fprintf(stderr, "cutfs: cannot empty %s/%s\n", g.backing.c_str(), kTrash);
  mkdirat(g.root, kTrash, 0700);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  const pid_t parent = getppid();
  bool allowOther = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--fsync-delay-us" && i + 1 < argc) g.delayUs = atol(argv[++i]);
    else if (arg == "--allow-other") allowOther = true;
    else if (arg == "--die-with-parent") prctl(PR_SET_PDEATHSIG, SIGTERM);
    else positional.push_back(arg);
  }
  if (getppid() != parent) return 1;  // the parent is already gone
  if (positional.size() != 2) {
    fprintf(stderr, "usage: cutfs BACKING MOUNTPOINT [--fsync-delay-us N] [--allow-other]\n");
    return 2;
  }
  char real[PATH_MAX];
  if (realpath(positional[0].c_str(), real) == nullptr) {
    perror(positional[0].c_str());
    return 1;
  }
  g.backing = real;
  g.root = open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g.root < 0) {
    perror(real);
    return 1;
  }
  struct stat rootInfo;
  fstat(g.root, &rootInfo);
  g.rootIno = rootInfo.st_ino;
  EmptyTrash();
  std::string options = "default_permissions,fsname=cutfs,subtype=cutfs";
  if (allowOther) options += ",allow_other";
  std::vector<std::string> args = {argv[0], positional[1], "-f", "-o", options};
  std::vector<char*> fuseArgv;
  for (std::string& arg : args) fuseArgv.push_back(arg.data());
  fuseArgv.push_back(nullptr);
  fuse_operations ops = Operations();
  return fuse_main(static_cast<int>(args.size()), fuseArgv.data(), &ops, nullptr);
}
