/*
 * Wraps the cutfs program as a child process whose mount of a backing folder can be cut, and
 * checks whether it can run here at all. Mount starts cutfs and polls statfs until the mount point
 * reports the FUSE file system type. Command, Status and Counter talk to the mount through its
 * .cutfs control file, and Unmount stops the process and detaches the mount if it lingers.
 * mounted_ and process_ together decide whether Unmount has anything left to do, which the
 * destructor relies on.
 */
#include "support/cut_fs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr long kFuseMagic = 0x65735546;

// Detects the mount by its file system type rather than by anything cutfs prints.
bool IsFuseMount(const std::string& path) {
  struct statfs info;
  return statfs(path.c_str(), &info) == 0 && info.f_type == kFuseMagic;
}

}  // namespace

std::string CutFs::Unavailable(const std::string& program, bool allowOther) {
  if (program.empty() || access(program.c_str(), X_OK) != 0)
    return "the cutfs test file system was not built (libfuse3-dev missing: scripts/setup-deps.sh)";
  int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("power-cut tests need FUSE: cannot open /dev/fuse: ") + strerror(errno);
  close(fd);
  // Root mounts directly; other users need the fusermount3 helper at one of these two paths.
  if (geteuid() != 0 && access("/usr/bin/fusermount3", X_OK) != 0 && access("/bin/fusermount3", X_OK) != 0)
    return "power-cut tests need fusermount3 (package fuse3) when not run as root";
  // The user_allow_other setting must start a line: either the very first line of the file (rfind
  // at 0) or a line after a newline.
  if (allowOther && geteuid() != 0 && ReadFileText("/etc/fuse.conf").find("\nuser_allow_other") == std::string::npos &&
      ReadFileText("/etc/fuse.conf").rfind("user_allow_other", 0) != 0)
    return "a mount for another user (PostgreSQL's) needs root or user_allow_other in /etc/fuse.conf";
  // /dev/fuse may open where mounting is not allowed (a container): one
  // trial mount per test program tells.
  static const std::string trial = [&] {
    TempDir dir("tkcutfs-trial");
    CutFs fs(program, dir.Path("disk"), dir.Path("mnt"));
    std::string why = fs.Mount() ? "" : "power-cut tests cannot mount a FUSE file system here: " + fs.Error();
    fs.Unmount();
    return why;
  }();
  return trial;
}

CutFs::CutFs(std::string program, std::string backing, std::string mountpoint, Options options)
    : program_(std::move(program)), backing_(std::move(backing)), mountpoint_(std::move(mountpoint)),
      options_(options) {}

CutFs::~CutFs() { Unmount(); }

bool CutFs::Mount() {
  if (mounted_) return true;
  // Failures, such as a folder that already exists, are ignored.
  mkdir(backing_.c_str(), 0755);
  mkdir(mountpoint_.c_str(), 0755);
  std::vector<std::string> argv = {program_, backing_, mountpoint_, "--fsync-delay-us",
                                   std::to_string(options_.fsyncDelayUs), "--die-with-parent"};
  if (options_.allowOther) argv.push_back("--allow-other");
  // The cutfs output goes to a file beside the backing folder and is quoted in error_ if the mount
  // never appears.
  if (!process_.Start({.argv = argv, .outPath = backing_ + ".cutfs.log"})) {
    error_ = "cannot start " + program_;
    return false;
  }
  // Tries up to 1000 rounds of 10 ms, about 10 s, and stops early if cutfs exits.
  for (int i = 0; i < 1000; ++i) {
    if (IsFuseMount(mountpoint_)) {
      mounted_ = true;
      return true;
    }
    if (!process_.Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  error_ = "cutfs did not mount: " + ReadFileText(backing_ + ".cutfs.log");
  process_.Stop(5000);
  return false;
}

bool CutFs::Command(const std::string& command) {
  // Each command is a single write to the control file on the mount, so commands fail once the
  // mount is gone.
  int fd = open((mountpoint_ + "/.cutfs").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    error_ = std::string("control file: ") + strerror(errno);
    return false;
  }
  bool done = write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size());
  if (!done) error_ = command + ": " + strerror(errno);
  close(fd);
  return done;
}

bool CutFs::Cut(bool torn) { return Command(torn ? "cut torn" : "cut"); }

std::string CutFs::Status() const { return ReadFileText(mountpoint_ + "/.cutfs"); }

long CutFs::Counter(const std::string& name) const {
  const std::string status = "\n" + Status();
  size_t at = status.find("\n" + name + " ");
  // Prepending a newline lets the first line match like the others. Example: status "writes 12\n"
  // and name "writes" find "\nwrites " at 0, and atol reads from offset 0+6+2, giving 12.
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + name.size() + 2);
}

bool CutFs::Unmount() {
  // Returns at once only when neither a mount nor a live cutfs is left.
  if (!mounted_ && !process_.Running()) return true;
  mounted_ = false;
  // SIGTERM: cutfs leaves its loop and unmounts (detached when busy).
  bool ended = process_.Stop(10000);
  if (IsFuseMount(mountpoint_)) {
    // A lazy detach: processes still holding files on the mount lose them instead of blocking the
    // unmount.
    if (geteuid() == 0) umount2(mountpoint_.c_str(), MNT_DETACH);
    else system(("fusermount3 -u -z '" + mountpoint_ + "' 2>/dev/null").c_str());
  }
  return ended && !IsFuseMount(mountpoint_);
}
