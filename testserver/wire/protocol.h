// The station's line protocol: one request line in, one reply line out, for
// one connection. Sockets are the server's business (server.h).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testserver/store/store.h"
#include "testserver/vocabulary/records.h"
#include "testserver/wire/status.h"

struct ProtocolOptions {
  std::map<uint32_t, uint32_t> stations;  // station id -> password
  Range serials{470010002, 480010000};
  Range macs{0x0A7CE3002001ull, 0x0A7CE3FFFFFFull};
};

class ProtocolSession {
 public:
  ProtocolSession(const ProtocolOptions& options, Store& store) : options_(options), store_(store) {}
  // The reply line (with CR LF) to one request line (without its line end).
  // Results are stored and committed before the reply is returned.
  std::string Handle(const std::string& line);
  // After a refused login nothing else is served on the connection.
  bool closed() const { return closed_; }
  bool loggedIn() const { return loggedIn_; }
  // After an accepted "record RUNID LENGTH" line: the LENGTH bytes of the
  // run record that follow the line (0: none expected). They go to
  // HandleRecord, whose reply is the request's second reply.
  size_t RecordBytesExpected() const { return recordBytes_; }
  std::string HandleRecord(const std::string& bytes);

 private:
  const ProtocolOptions& options_;
  Store& store_;
  bool loggedIn_ = false;
  bool closed_ = false;
  uint32_t station_ = 0;
  uint64_t serial_ = 0;                // last serial number handed out here
  std::vector<uint64_t> ownerless_;    // MACs handed out before any identifier
  // The last calibration set stored here, waiting for its device's run.
  uint64_t calDevice_ = 0;
  int64_t calSet_ = 0;
  // The run record announced by the last "record" line.
  size_t recordBytes_ = 0;
  std::string recordId_;
};
