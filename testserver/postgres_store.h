// The test server's store on PostgreSQL: the same records as the SQLite
// file, for several servers in front of one database.
#pragma once
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "testserver/postgres_connection.h"
#include "testserver/store.h"

class PostgresStore {
 public:
  PostgresStore() = default;
  // Connects and creates or upgrades the schema. 0, or -1 with error() set.
  int Open(const std::string& conninfo);
  const std::string& error() const { return error_; }

  int AllocateSerial(Range range, const std::string& station, uint64_t* value);
  int AllocateMac(Range range, const std::string& station, uint64_t device, uint64_t* value);
  int AssignMacs(const std::vector<uint64_t>& macs, uint64_t device);
  int StoreResults(const std::string& kind, uint64_t device, const std::string& station, const std::string& body);
  int StoreCalPoints(uint64_t device, const std::string& station, const std::vector<std::string>& points);

  std::vector<uint64_t> Devices();
  bool Device(uint64_t id, DeviceInfo* info);
  std::vector<uint64_t> AllSerials();

 private:
  int Allocate(const char* kind, Range range, const std::string& station, uint64_t device, uint64_t* value);
  bool PrepareSequence(const std::string& name, const char* table, Range range);

  std::unique_ptr<PgPool> pool_;
  std::string error_;
  std::mutex mutex_;
  std::set<std::string> sequences_;  // allocation sequences known to exist
};
