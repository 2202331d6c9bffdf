// What the disk allows: one-row SQLite commits with the store's durability
// settings (WAL, synchronous FULL), the yardstick the server benchmarks set
// their rates beside.
#pragma once
#include <string>

// Commits per second of `count` one-row transactions into a new database
// at path (0 when it cannot be opened).
double BareSqliteCommits(const std::string& path, int count);
