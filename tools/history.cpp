// tktest-history: fills a test server store with a generated production
// history (see history_generator.h) and prints what it put in.
//   tktest-history --db FILE [--devices N] [--days D] [--stations S] [--seed X] [--end TIME]
// The history ends now (its last day's shift ends before now), so that a
// dashboard on the store shows today's and this week's runs; --end puts its
// end elsewhere (ISO 8601, as the server's commands take times).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testserver/backends/store_backends.h"
#include "testserver/vocabulary/time_text.h"
#include "tools/history_generator.h"

int main(int argc, char** argv) {
  HistoryOptions options;
  std::string db;
  TimeUs end = WallClockUs();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    long long value = atoll(argv[i + 1]);
    if (option == "--db") db = argv[i + 1];
    else if (option == "--devices" && value > 0) options.devices = static_cast<int>(value);
    else if (option == "--days" && value > 0) options.days = static_cast<int>(value);
    else if (option == "--stations" && value > 0) options.stations = static_cast<int>(value);
    else if (option == "--seed") options.seed = static_cast<uint64_t>(value);
    else if (option == "--end" && ParseTime(argv[i + 1], &end)) {}
    else {
      fprintf(stderr, "tktest-history: unknown option or bad value: %s\n", argv[i]);
      return 2;
    }
  }
  if (db.empty() || argc % 2 == 0) {
    fprintf(stderr, "usage: tktest-history --db FILE [--devices N] [--days D] [--stations S] [--seed X] [--end TIME]\n");
    return 2;
  }
  // Runs fall within 06:00 to 22:00 after the start of each day, retests up
  // to 6 hours later: starting `days` days and 6 hours before the end puts
  // the last one before it.
  options.start = end - options.days * kMicrosPerDay - 6 * 3600 * kMicrosPerSecond;
  std::string error;
  std::unique_ptr<Store> store = OpenStore(db, &error);
  if (!store) {
    fprintf(stderr, "tktest-history: %s\n", error.c_str());
    return 1;
  }
  HistoryTruth truth;
  if (GenerateHistory(*store, options, &truth) != kStoreOk) {
    fprintf(stderr, "tktest-history: the store refused the history\n");
    return 1;
  }
  printf("%s to %s: ", FormatTime(truth.first, false).c_str(), FormatTime(truth.last, false).c_str());
  printf("runs %lld (failed %lld), devices %lld, first pass %lld, final pass %lld, calibration sets %lld\n",
         static_cast<long long>(truth.runs), static_cast<long long>(truth.failedRuns),
         static_cast<long long>(truth.devices), static_cast<long long>(truth.firstPassDevices),
         static_cast<long long>(truth.finalPassDevices), static_cast<long long>(truth.calSets));
  return 0;
}
