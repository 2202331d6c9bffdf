/*
 * Runs a private PostgreSQL cluster for tests. Start calls InitCluster once: it finds the
 * binaries, makes a temporary folder stamped with the owner's pid, hands it to an unprivileged
 * user when running as root, and runs initdb. Spawn then launches the postmaster in its own
 * process group with a parent-death signal, and WaitReady pings it until it accepts connections.
 * Stop signals the postmaster and then kills its whole group. postmaster_, running_ and port_
 * carry state between these calls.
 */
#include "support/test_postgres.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "support/child_process.h"

namespace {

double Now() {
  using namespace std::chrono;
  // Seconds on the monotonic clock, used only for deadlines.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The folder of Debian's PostgreSQL programs (TKTEST_PG_BIN overrides).
std::string FindBinaries() {
  const char* given = std::getenv("TKTEST_PG_BIN");
  if (given != nullptr && given[0] != '\0') return given;
  // Newest version first; the first one with an executable postgres is used.
  for (const char* version : {"17", "16", "15", "14", "13"}) {
    std::string folder = std::string("/usr/lib/postgresql/") + version + "/bin";
    if (access((folder + "/postgres").c_str(), X_OK) == 0) return folder;
  }
  return "";
}

// Waits up to timeoutMs for pid to end; true when it did (and was reaped).
bool WaitExit(pid_t pid, int timeoutMs) {
  double end = Now() + timeoutMs / 1000.0;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // ECHILD also counts as ended, since the process was already reaped or is not a child.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (Now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Folders of test programs that were killed (their server died with them,
// but nothing removed the folder): the owner's pid is in the folder's file
// "owner"; a folder whose owner is gone is removed.
void RemoveAbandonedFolders(const std::string& base) {
  std::error_code error;
  // The error_code overload turns a missing base folder into an empty loop instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("tkpg.", 0) != 0) continue;
    std::string owner = ReadFileText(entry.path().string() + "/owner");
    pid_t pid = static_cast<pid_t>(std::atol(owner.c_str()));
    // Only ESRCH removes the folder. An owner living under another user (EPERM) or an empty owner
    // file (pid 0) keeps it.
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }
}

}  // namespace

TestPostgres& TestPostgres::Shared() {
  // Destroyed when the program exits normally (stopping the server then).
  static std::unique_ptr<TestPostgres> shared;
  // Start's result is not checked here; callers test Ok().
  if (!shared) {
    shared = std::make_unique<TestPostgres>();
    shared->Start();
  }
  return *shared;
}

TestPostgres::TestPostgres(Options options) : options_(std::move(options)) {}

TestPostgres::~TestPostgres() {
  Stop();
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

pid_t TestPostgres::Spawn(const std::vector<std::string>& argv, bool dieWithParent) {
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  // The copies give execv the non-const char* it needs.
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  std::string log = folder_ + "/postgres.log";
  // Taken before the fork so the child can tell whether the parent died before the death signal
  // was set.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) {
    // Parent and child both set the group, so it exists whichever runs first and kill(-pid) works
    // at once.
    if (pid > 0) setpgid(pid, pid);
    return pid;
  }
  // Child: a process group of its own, the unprivileged user, and (for the
  // server) death with the test program.
  setpgid(0, 0);
  int in = open("/dev/null", O_RDONLY);
  int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (in < 0 || out < 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(out, 2);
  // The order matters: groups and gid must be dropped while still root, before setuid gives up the
  // right to change them.
  if (switchUser_ && (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0)) _exit(126);
  if (dieWithParent) {
    // SIGQUIT is PostgreSQL's immediate shutdown. The getppid check covers a parent that exited
    // before prctl took effect.
    prctl(PR_SET_PDEATHSIG, SIGQUIT);
    if (getppid() != parent) _exit(1);  // the test program is already gone
  }
  sigset_t none;
  sigemptyset(&none);
  // The child inherits the forking thread's blocked signals; clearing the mask lets the server
  // receive SIGINT and SIGQUIT.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execv(pointers[0], pointers.data());
  // 126 marks a setup failure and 127 a failed exec.
  _exit(127);
}

bool TestPostgres::InitCluster() {
  bin_ = FindBinaries();
  if (bin_.empty()) {
    error_ = "PostgreSQL's programs were not found (install postgresql-15: scripts/setup-deps.sh)";
    return false;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  // Clears tkpg.* folders left by killed runs before making this one.
  RemoveAbandonedFolders(base);
  std::string pattern = base + "/tkpg.XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    error_ = "cannot create a folder for PostgreSQL: " + pattern;
    return false;
  }
  folder_ = buffer.data();
  // This pid is what RemoveAbandonedFolders checks in later runs.
  WriteFileText(folder_ + "/owner", std::to_string(getpid()));
  if (geteuid() == 0) {
    // PostgreSQL does not run as root.
    const passwd* user = getpwnam("postgres");
    if (user == nullptr) user = getpwnam("nobody");
    if (user == nullptr) {
      error_ = "running as root and neither the postgres nor the nobody user exists";
      return false;
    }
    switchUser_ = true;
    uid_ = user->pw_uid;
    gid_ = user->pw_gid;
    // initdb runs as that user and must be able to create the data folder inside.
    if (chown(folder_.c_str(), uid_, gid_) != 0) {
      error_ = "cannot give " + folder_ + " to the PostgreSQL user";
      return false;
    }
  }
  chmod(folder_.c_str(), 0700);
  if (!options_.dataFolder.empty()) {
    // A folder that already exists is used as it is.
    mkdir(options_.dataFolder.c_str(), 0700);
    if (switchUser_ && chown(options_.dataFolder.c_str(), uid_, gid_) != 0) {
      error_ = "cannot give " + options_.dataFolder + " to the PostgreSQL user";
      return false;
    }
  }
  // Trust authentication for the user tktest lets ConnectionString work without a password. initdb
  // is waited for here, so it is not tied to the parent.
  pid_t pid = Spawn({bin_ + "/initdb", "-D", DataFolder(), "-U", "tktest", "--auth=trust", "-E", "UTF8",
                     "--locale=C", "--no-sync", "--no-instructions"},
                    false);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error_ = "initdb failed:\n" + Log();
    return false;
  }
  initialised_ = true;
  return true;
}

std::string TestPostgres::DataFolder() const {
  return options_.dataFolder.empty() ? folder_ + "/data" : options_.dataFolder;
}

std::string TestPostgres::ConnectionString(const std::string& database) const {
  return "postgresql://tktest@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

bool TestPostgres::WaitReady(int timeoutMs) {
  std::string admin = ConnectionString("postgres") + "?connect_timeout=2";
  double end = Now() + timeoutMs / 1000.0;
  while (Now() < end) {
    if (PQping(admin.c_str()) == PQPING_OK) return true;
    int status = 0;
    if (waitpid(postmaster_, &status, WNOHANG) == postmaster_) {
      postmaster_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool TestPostgres::Start() {
  if (running_) return true;
  if (!initialised_ && !InitCluster()) return false;
  for (int attempt = 0; attempt < 3 && !running_; ++attempt) {
    // The first attempt keeps a port already set, so Restart comes back on the same port. Retries
    // pick a fresh port.
    if (port_ == 0 || attempt > 0) port_ = UnusedPort();
    std::vector<std::string> argv = {bin_ + "/postgres",
                                     "-D",
                                     DataFolder(),
                                     "-p",
                                     std::to_string(port_),
                                     "-c",
                                     "listen_addresses=127.0.0.1",
                                     "-c",
                                     "unix_socket_directories=" + folder_,
                                     "-c",
                                     "max_connections=300",
                                     "-c",
                                     "shared_buffers=32MB",
                                     "-c",
                                     std::string("fsync=") + (options_.fsync ? "on" : "off")};
    for (const std::string& setting : options_.settings) {
      argv.push_back("-c");
      argv.push_back(setting);
    }
    postmaster_ = Spawn(argv, true);
    if (postmaster_ < 0) break;
    running_ = WaitReady(30000);
    // A postmaster that never became ready is killed along with its whole group before the next
    // attempt.
    if (!running_ && postmaster_ > 0) {
      kill(-postmaster_, SIGKILL);
      WaitExit(postmaster_, 5000);
      postmaster_ = -1;
    }
  }
  // The log is opened for appending, so it holds the output of every attempt.
  if (!running_) error_ = "PostgreSQL did not start:\n" + Log();
  return running_;
}

bool TestPostgres::Stop(bool immediate) {
  // Never started or already stopped: there is nothing to signal.
  if (postmaster_ <= 0) {
    running_ = false;
    return true;
  }
  // SIGINT: fast shutdown; SIGQUIT: immediate shutdown (no checkpoint).
  kill(postmaster_, immediate ? SIGQUIT : SIGINT);
  bool ended = WaitExit(postmaster_, 30000);
  // Whatever is left of the group (nothing, normally) goes too.
  kill(-postmaster_, SIGKILL);
  if (!ended) WaitExit(postmaster_, 5000);
  postmaster_ = -1;
  running_ = false;
  // False when the postmaster needed the SIGKILL after waiting 30 s.
  return ended;
}

bool TestPostgres::Restart(bool immediate) {
  // Stop's result is ignored. Start skips initdb, and its first attempt reuses port_.
  Stop(immediate);
  return Start();
}

std::string TestPostgres::NewDatabase() {
  // Returns "" without setting error_.
  if (!running_) return "";
  // For example, pid 4242 on its second call gives tktest_4242_2; the counter keeps each call's
  // name distinct.
  std::string name = "tktest_" + std::to_string(getpid()) + "_" + std::to_string(++databases_);
  // PQconnectdb returns an object even when the connection fails, so the PQfinish below runs in
  // both cases.
  PGconn* admin = PQconnectdb(ConnectionString("postgres").c_str());
  std::string made;
  if (PQstatus(admin) == CONNECTION_OK) {
    PGresult* result = PQexec(admin, ("CREATE DATABASE " + name).c_str());
    if (PQresultStatus(result) == PGRES_COMMAND_OK) made = ConnectionString(name);
    else error_ = std::string("CREATE DATABASE failed: ") + PQerrorMessage(admin);
    PQclear(result);
  } else {
    error_ = std::string("cannot connect to PostgreSQL: ") + PQerrorMessage(admin);
  }
  PQfinish(admin);
  return made;
}

// Empty until InitCluster has made the folder.
std::string TestPostgres::Log() const { return folder_.empty() ? "" : ReadFileText(folder_ + "/postgres.log"); }
