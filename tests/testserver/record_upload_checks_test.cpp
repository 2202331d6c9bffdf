// tktest-server upload and import on hostile record folders, against the
// built server: run identifiers that would inject request lines, files that
// are not records (FIFOs, directories, looping links, sparse giants), host
// names, records of too many lines, implausible times and invalid UTF-8.
// Each is refused or skipped with its reason, and the good record beside it
// is delivered once.
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/served_process.h"
#include "testserver/vocabulary/time_text.h"

namespace {

std::string Program() { return std::string(TKTEST_BIN_DIR) + "/testserver/tktest-server"; }

std::string RecordJson(const std::string& runId, TimeUs end, const std::vector<std::string>& lines) {
  std::string text = "{\"recordFormat\":1,\"runId\":\"" + runId + "\",\"stationId\":\"00001702\",\"start\":\"" +
                     FormatTime(end - 90 * kMicrosPerSecond, false) + "\",\"end\":\"" + FormatTime(end, false) +
                     "\",\"requests\":[";
  for (size_t i = 0; i < lines.size(); ++i)
    text += std::string(i ? "," : "") + "{\"request\":\"test\",\"line\":\"" + lines[i] +
            "\\r\\n\",\"acknowledged\":false}";
  return text + "]}";
}

std::string TestLine(uint64_t device, const std::string& step = "Open Tavrick") {
  char text[64];
  snprintf(text, sizeof text, "test 0x%016llx {", static_cast<unsigned long long>(device));
  return text + step + " : Passed : ok}";
}

const char kRunId[] = "00001702-20261213T100000000Z-0123456789abcdef";

void Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

struct Ran {
  int code = -1;
  std::string output;
};

// The built program with `args`, under `prefix` (prlimit ...); output and errors together.
Ran RunProgram(TempDir& dir, const std::vector<std::string>& prefix, const std::vector<std::string>& args) {
  std::vector<std::string> argv = prefix;
  argv.push_back(Program());
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child;
  Ran ran;
  if (!child.Start({.argv = argv, .outPath = dir.Path("run.out")})) return ran;
  if (!child.Wait(30000)) {
    child.Stop(1000);
    ran.output = "did not end within 30 s: " + ReadFileText(dir.Path("run.out"));
    return ran;
  }
  ran.code = child.ExitCode();
  ran.output = ReadFileText(dir.Path("run.out"));
  return ran;
}

// The serial number the next station session is handed.
uint64_t NextSerial(int port) {
  RawClient station(port);
  station.Send(std::string(kStationLogin) + "\r\n");
  if (station.Line() != "200\r\n") return 0;
  station.Send("serial\r\n");
  std::string reply = station.Line();
  return reply.rfind("200 0x", 0) == 0 ? std::stoull(reply.substr(6), nullptr, 16) : 0;
}

class RecordUploadChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServedProcess>(Program(), dir_, std::vector<std::string>{},
                                              std::vector<std::string>{});
    ASSERT_NE(server_->port(), 0) << server_->Errors();
    records_ = dir_.Path("records");
    ASSERT_EQ(mkdir(records_.c_str(), 0755), 0);
  }
  std::string Records(const std::string& name) { return records_ + "/" + name; }
  Ran Upload() {
    return RunProgram(dir_, {}, {"upload", "--to", "localhost:" + std::to_string(server_->port()), records_});
  }

  TempDir dir_{"tkuploadchecks"};
  std::unique_ptr<ServedProcess> server_;
  std::string records_;
};

// 6 and 12: a run identifier holding CR LF, a space, or unlike a station's is
// refused here with the reason and never reaches the wire; the good record
// after it is delivered once, and no serial number is handed out by it.
TEST_F(RecordUploadChecks, RunIdentifiersUnlikeAStationsAreRefusedLocally) {
  const TimeUs now = WallClockUs();
  Write(Records("0-crlf.json"), RecordJson("00001702-x\\r\\nserial\\r\\nserial", now, {TestLine(470010090)}));
  Write(Records("1-space.json"), RecordJson("run 1", now, {TestLine(470010091)}));
  Write(Records("2-other.json"), RecordJson("run-1", now, {TestLine(470010092)}));
  Write(Records("3-good.json"), RecordJson(kRunId, now - kMicrosPerSecond, {TestLine(470010093)}));
  for (int attempt = 0; attempt < 2; ++attempt) {
    Ran upload = Upload();
    EXPECT_EQ(upload.code, 1) << upload.output;
    EXPECT_NE(upload.output.find("0-crlf.json: not a run record (a run identifier with a space or a control character)"),
              std::string::npos)
        << upload.output;
    EXPECT_NE(upload.output.find("1-space.json: not a run record (a run identifier with a space"), std::string::npos);
    EXPECT_NE(upload.output.find("2-other.json: the run identifier run-1 is not one a station makes"),
              std::string::npos)
        << upload.output;
    EXPECT_NE(upload.output.find(attempt == 0 ? "1 record(s) delivered" : "0 record(s) delivered"), std::string::npos)
        << upload.output;
  }
  // No "serial" got through: the first serial of the range is still free.
  EXPECT_EQ(NextSerial(server_->port()), 470010002u);
}

// 8: FIFOs, directories, looping links and a sparse 3 GB file named *.json
// are each skipped, named and counted without being read; the upload stays
// within 512 MB of address space and the record after them is delivered.
// import skips a FIFO and /dev/zero likewise.
TEST_F(RecordUploadChecks, FilesThatAreNotRecordsAreSkippedAndNamedWithoutBeingRead) {
  ASSERT_EQ(mkfifo(Records("a-fifo.json").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(Records("b-dir.json").c_str(), 0755), 0);
  ASSERT_EQ(symlink("c-loop.json", Records("c-loop.json").c_str()), 0);
  {
    std::ofstream sparse(Records("d-huge.json"));
  }
  ASSERT_EQ(truncate(Records("d-huge.json").c_str(), 3LL << 30), 0);
  Write(Records("e-good.json"), RecordJson(kRunId, WallClockUs(), {TestLine(470010094)}));
  // Under AddressSanitizer the program reserves terabytes of shadow memory:
  // no address-space limit there.
#if defined(__SANITIZE_ADDRESS__)
  const std::vector<std::string> limit;
#else
  const std::vector<std::string> limit = {"/usr/bin/prlimit", "--as=536870912"};
#endif
  Ran upload = RunProgram(dir_, limit,
                   {"upload", "--to", "localhost:" + std::to_string(server_->port()), records_});
  EXPECT_EQ(upload.code, 0) << upload.output;
  for (const char* named : {"a-fifo.json: skipped: a FIFO", "b-dir.json: skipped: a directory",
                            "c-loop.json: skipped: a link that loops",
                            "d-huge.json: skipped: 3221225472 bytes, larger than a run record can be",
                            "1 record(s) delivered, 0 acknowledged during their run, 0 left, 4 skipped"})
    EXPECT_NE(upload.output.find(named), std::string::npos) << named << "\n" << upload.output;

  Ran import = RunProgram(dir_, {}, {"import", "--db", dir_.Path("server.db"), Records("a-fifo.json"), "/dev/zero"});
  EXPECT_EQ(import.code, 1) << import.output;
  EXPECT_NE(import.output.find("a-fifo.json: skipped: a FIFO"), std::string::npos) << import.output;
  EXPECT_NE(import.output.find("/dev/zero: skipped: not a regular file"), std::string::npos) << import.output;
}

// 7, 9 and 12: records the server refuses as a whole, each with its reason
// (import prints the store's; upload the server's reply).
TEST_F(RecordUploadChecks, ImplausibleRecordsAreRefusedWithTheirReason) {
  ASSERT_TRUE(StationSession(server_->port(), 470010095));  // the store's first day is today
  std::vector<std::string> many(2001, TestLine(470010096));
  Write(dir_.Path("many.json"), RecordJson(kRunId, WallClockUs(), many));
  Write(dir_.Path("future.json"), RecordJson(kRunId, 253402300799LL * kMicrosPerSecond, {TestLine(470010097)}));
  Write(dir_.Path("past.json"), RecordJson(kRunId, WallClockUs() - 3 * kMicrosPerDay, {TestLine(470010098)}));
  Write(dir_.Path("latin1.json"), RecordJson("00001702-20261213T100000000Z-\xe9\xe9\xe9", WallClockUs(), {}));
  struct Case {
    const char* file;
    const char* reason;
  } cases[] = {
      {"many.json", "not a run record (more than 2000 lines)"},
      {"future.json", "the store refused the record: dated 9999-12-31"},
      {"past.json", "before the store's first day"},
      {"latin1.json", "not a run record (not UTF-8 text"},
  };
  for (const Case& c : cases) {
    Ran import = RunProgram(dir_, {}, {"import", "--db", dir_.Path("server.db"), dir_.Path(c.file)});
    EXPECT_EQ(import.code, 1) << c.file;
    EXPECT_NE(import.output.find(c.reason), std::string::npos) << c.file << ": " << import.output;
  }
  // Over the wire the reason comes back with the refusal.
  std::rename(dir_.Path("past.json").c_str(), Records("past.json").c_str());
  Ran upload = Upload();
  EXPECT_EQ(upload.code, 1);
  EXPECT_NE(upload.output.find("the server did not store the record (400 dated "), std::string::npos) << upload.output;
  EXPECT_NE(upload.output.find("before the store's first day"), std::string::npos) << upload.output;
}

}  // namespace
