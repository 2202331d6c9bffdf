// tktest-server upload / import: a station's run records whose lines the
// server did not acknowledge, delivered later, over the server's own
// protocol (upload) or straight into a store (import, for a station without
// a network). A delivered record moves into the folder "delivered" beside
// it and is not sent again.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "testserver/commands/command.h"
#include "testserver/store/upload.h"
#include "testserver/vocabulary/option_text.h"
#include "testserver/vocabulary/text_safety.h"
#include "testserver/wire/replies.h"
#include "testserver/wire/upload_connection.h"

namespace {

// Reads a record file after checking what it is: a regular file (not a
// FIFO, a device, a directory or a looping link) no larger than a record can
// be. The descriptor is opened without blocking (a FIFO without a writer)
// and read to the bound only. False with *why.
bool ReadRecordFile(const std::string& path, std::string* text, std::string* why) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *why = errno == ELOOP ? "a link that loops" : strerror(errno);
    return false;
  }
  struct stat info;
  bool ok = false;
  if (fstat(fd, &info) != 0) {
    *why = strerror(errno);
  } else if (S_ISDIR(info.st_mode)) {
    *why = "a directory";
  } else if (S_ISFIFO(info.st_mode)) {
    *why = "a FIFO";
  } else if (!S_ISREG(info.st_mode)) {
    *why = "not a regular file";
  } else if (static_cast<uint64_t>(info.st_size) > kMaxRecordBytes) {
    *why = std::to_string(info.st_size) + " bytes, larger than a run record can be (" +
           std::to_string(kMaxRecordBytes) + ")";
  } else {
    text->clear();
    char buffer[65536];
    ok = true;
    for (;;) {
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        *why = strerror(errno);
        ok = false;
        break;
      }
      if (got == 0) break;
      text->append(buffer, static_cast<size_t>(got));
      if (text->size() > kMaxRecordBytes) {  // grew while being read
        *why = "larger than a run record can be";
        ok = false;
        break;
      }
    }
  }
  close(fd);
  return ok;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void SyncDirectory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Moves the record into DIR/delivered/ (created when missing): the mark that
// it reached the server. False with *error when it could not be moved.
bool MarkDelivered(const std::string& path, std::string* error) {
  const std::string dir = DirectoryOf(path);
  const std::string delivered = dir + "/delivered";
  if (mkdir(delivered.c_str(), 0777) != 0 && errno != EEXIST) {
    *error = delivered + ": " + strerror(errno);
    return false;
  }
  if (rename(path.c_str(), (delivered + "/" + BaseName(path)).c_str()) != 0) {
    *error = strerror(errno);
    return false;
  }
  SyncDirectory(delivered);
  SyncDirectory(dir);
  return true;
}

// The record files of a station's folder: NAME.json, not hidden (a
// temporary file of the station starts with "." and ends in ".tmp"), in
// name order, which is the order of their runs on one station. What they
// are is checked when each is read.
std::vector<std::string> RecordFiles(const std::string& dir, std::string* error) {
  std::vector<std::string> files;
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) {
    *error = strerror(errno);
    return files;
  }
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name.empty() || name[0] == '.' || name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0)
      continue;
    files.push_back(dir + "/" + name);
  }
  closedir(listing);
  std::sort(files.begin(), files.end());
  return files;
}

// "RUNID: stored N line(s), M already there" or "RUNID: delivered before".
void PrintDelivered(const UploadedRecord& record, const UploadResult& result) {
  printf("%s: %s\n", TerminalSafe(record.recordId).c_str(),
         result.known ? "delivered before"
                      : ("stored " + std::to_string(result.stored) + " line(s), " + std::to_string(result.matched) +
                         " already there")
                            .c_str());
}

struct UploadOptions {
  std::string to, station = "00001702:3C61E92F", dir;
};

int Upload(const UploadOptions& options) {
  std::string host;
  int port = 0;
  uint32_t station = 0, password = 0;
  if (!ParseHostPort(options.to, &host, &port)) {
    fprintf(stderr, "tktest-server: --to: expected HOST:PORT, got %s\n", TerminalSafe(options.to).c_str());
    return 2;
  }
  if (!ParseStation(options.station, &station, &password)) {
    fprintf(stderr, "tktest-server: --station: expected ID:PASSWORD (8 hex digits each)\n");
    return 2;
  }
  std::string error;
  std::vector<std::string> files = RecordFiles(options.dir, &error);
  if (!error.empty()) {
    fprintf(stderr, "tktest-server: %s: %s\n", TerminalSafe(options.dir).c_str(), error.c_str());
    return 1;
  }
  int delivered = 0, acknowledged = 0, left = 0, skipped = 0;
  UploadConnection connection;
  bool connected = false;
  for (size_t k = 0; k < files.size(); ++k) {
    const std::string& path = files[k];
    const std::string shown = TerminalSafe(path);
    std::string text;
    UploadedRecord record;
    bool pending = false;
    if (!ReadRecordFile(path, &text, &error)) {
      fprintf(stderr, "tktest-server: %s: skipped: %s\n", shown.c_str(), error.c_str());
      ++skipped;
      continue;
    }
    if (!ReadRunRecord(text, &record, &pending, &error)) {
      fprintf(stderr, "tktest-server: %s: not a run record (%s); left as it is\n", shown.c_str(), error.c_str());
      ++left;
      continue;
    }
    if (!pending) {
      ++acknowledged;  // the server acknowledged every line during the run
      continue;
    }
    if (!StationRunId(record.recordId)) {
      // It goes into the request line: only what a station makes is sent.
      fprintf(stderr,
              "tktest-server: %s: the run identifier %s is not one a station makes "
              "(STATION-YYYYMMDDTHHMMSSmmmZ-16 hex digits); left pending\n",
              shown.c_str(), TerminalSafe(record.recordId).c_str());
      ++left;
      continue;
    }
    if (record.station != station) {
      fprintf(stderr, "tktest-server: %s: a run of station %08X, not %08X; left pending\n", shown.c_str(),
              record.station, station);
      ++left;
      continue;
    }
    if (!connected) {
      if (!connection.Open(host, port, station, password, &error)) {
        fprintf(stderr, "tktest-server: %s; %zu record(s) left pending\n", error.c_str(), files.size() - k);
        return 1;
      }
      connected = true;
    }
    std::string reply;
    const std::string announce = "record " + record.recordId + " " + std::to_string(text.size()) + "\r\n";
    if (!connection.Request(announce, &reply, &error)) {
      fprintf(stderr, "tktest-server: %s: %s; left pending\n", shown.c_str(), error.c_str());
      return 1;
    }
    if (reply != "200") {
      // A server that does not know run records (404) refuses them all.
      fprintf(stderr, "tktest-server: %s: the server refused the record (%s); left pending\n", shown.c_str(),
              TerminalSafe(reply).c_str());
      if (reply.rfind("404", 0) == 0) return 1;
      ++left;
      continue;
    }
    if (!connection.Request(text, &reply, &error)) {
      fprintf(stderr, "tktest-server: %s: %s; left pending\n", shown.c_str(), error.c_str());
      return 1;
    }
    UploadResult result;
    if (!ParseRecordReply(reply, &result)) {
      fprintf(stderr, "tktest-server: %s: the server did not store the record (%s); left pending\n", shown.c_str(),
              TerminalSafe(reply).c_str());
      ++left;
      continue;
    }
    PrintDelivered(record, result);
    if (!MarkDelivered(path, &error)) {
      fprintf(stderr, "tktest-server: %s: delivered, but cannot be marked so: %s\n", shown.c_str(), error.c_str());
      ++left;
      continue;
    }
    ++delivered;
  }
  printf("%d record(s) delivered, %d acknowledged during their run, %d left, %d skipped\n", delivered, acknowledged,
         left, skipped);
  return left == 0 ? 0 : 1;  // skipped files are named above; they hold no record to deliver
}

struct ImportOptions {
  std::string db = kDefaultDb;
  std::vector<std::string> files;
};

int Import(const ImportOptions& options) {
  std::unique_ptr<Store> store = OpenExistingStore(options.db);
  if (!store) return 1;
  int failed = 0;
  for (const std::string& path : options.files) {
    const std::string shown = TerminalSafe(path);
    std::string text, error;
    UploadedRecord record;
    bool pending = false;
    if (!ReadRecordFile(path, &text, &error)) {
      fprintf(stderr, "tktest-server: %s: skipped: %s\n", shown.c_str(), error.c_str());
      ++failed;
      continue;
    }
    if (!ReadRunRecord(text, &record, &pending, &error)) {
      fprintf(stderr, "tktest-server: %s: not a run record (%s)\n", shown.c_str(), error.c_str());
      ++failed;
      continue;
    }
    UploadResult result;
    const int code = store->IngestUploaded(record, &result);
    if (code != kStoreOk || !result.refused.empty()) {
      fprintf(stderr, "tktest-server: %s: the store refused the record: %s\n", shown.c_str(),
              code != kStoreOk ? StoreCause(*store).c_str() : TerminalSafe(result.refused).c_str());
      ++failed;
      continue;
    }
    PrintDelivered(record, result);
    // Marked in its folder like an upload (unless it is in a "delivered"
    // folder already); a file on a read-only medium stays where it is (the
    // store knows the record either way).
    if (BaseName(DirectoryOf(path)) != "delivered" && !MarkDelivered(path, &error))
      fprintf(stderr, "tktest-server: %s: imported, but cannot be marked so: %s\n", shown.c_str(), error.c_str());
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace

void AddUploadCommands(CLI::App& app, int* exitCode) {
  auto upload = std::make_shared<UploadOptions>();
  CLI::App* up = app.add_subcommand("upload", "send a station's pending run records to a test server");
  up->add_option("--to", upload->to, "HOST:PORT of the test server (a host name or an IPv4 address)")->required();
  up->add_option("--station", upload->station, "ID:PASSWORD the station logs in with (default the built-in station)");
  up->add_option("DIR", upload->dir, "the station's records folder")->required();
  up->callback([upload, exitCode] { *exitCode = Upload(*upload); });

  auto import = std::make_shared<ImportOptions>();
  CLI::App* im = app.add_subcommand("import", "store run record files straight into a store");
  im->add_option("--db", import->db, "the store: a file name (SQLite) or a PostgreSQL connection string");
  im->add_option("FILE", import->files, "run record files")->required();
  im->callback([import, exitCode] { *exitCode = Import(*import); });
}
