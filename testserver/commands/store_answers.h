// A digest of everything a store answers (device list and histories, runs,
// exports, yield by every grouping, serial numbers), to compare two stores
// that should hold the same records: tktest-server copy's final check.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "testserver/store/store.h"

struct AnswerDigest {
  std::string name;   // "devices", "yield by day", ...
  int64_t items = 0;  // answers digested
  uint64_t hash = 0;
};

// False (with *error) when a query failed.
bool DigestAnswers(Store& store, std::vector<AnswerDigest>* digests, std::string* error);
