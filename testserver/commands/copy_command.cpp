// tktest-server copy: a whole store into a new, empty one of either kind
// (SQLite to PostgreSQL or back), then a comparison of both stores' counts
// and answers. store_copy.h says how it resumes and why the numbers
// handed out continue.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "testserver/backends/store_backends.h"
#include "testserver/commands/command.h"
#include "testserver/commands/store_answers.h"
#include "testserver/commands/store_copy.h"

namespace {

// Exit codes: 2 when both names are the same text, 1 when an open, the copy or the final check
// fails, 3 when stopped by --stop-after, 0 once FinishCopy succeeds.
int Copy(const std::string& fromDb, const std::string& toDb, CopyOptions options) {
  // Only the two texts are compared, as they were given.
  if (fromDb == toDb) {
    fprintf(stderr, "tktest-server: copy: --from and --to name the same store\n");
    return 2;
  }
  std::unique_ptr<Store> from = OpenExistingStore(fromDb);
  if (!from) return 1;
  options.fromPostgres = IsPostgresConnectionString(fromDb);
  options.toPostgres = IsPostgresConnectionString(toDb);
  // The target is opened directly rather than through OpenExistingStore, so it is not checked for
  // existence first.
  std::unique_ptr<Store> to = MakeStore(toDb);
  std::string error;
  if (to->Open(toDb, &error, true) != kStoreOk) {
    fprintf(stderr, "tktest-server: cannot open the target %s: %s\n", toDb.c_str(), error.c_str());
    return 1;
  }
  // On a terminal, each progress call redraws one line with \r and ends it once done reaches
  // total; otherwise only a finished table prints a line, which keeps redirected logs short.
  const bool terminal = isatty(STDERR_FILENO) != 0;
  auto progress = [terminal](const CopyProgress& p) {
    if (terminal) {
      fprintf(stderr, "\r  %-16s %12lld / %-12lld", p.table.c_str(), static_cast<long long>(p.done),
              static_cast<long long>(p.total));
      if (p.done >= p.total) fprintf(stderr, "\n");
    } else if (p.done >= p.total) {
      fprintf(stderr, "  %-16s %12lld rows\n", p.table.c_str(), static_cast<long long>(p.done));
    }
    fflush(stderr);
  };
  auto start = std::chrono::steady_clock::now();
  bool resumed = false;
  int64_t rows = 0;
  CopyResult result = CopyStore(*from, *to, options, progress, &resumed, &rows, &error);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (terminal) fprintf(stderr, "\n");
  switch (result) {
    case CopyResult::kRefused:
      fprintf(stderr, "tktest-server: copy refused, the target is left as it is: %s\n", error.c_str());
      return 1;
    case CopyResult::kFailed:
      fprintf(stderr, "tktest-server: copy failed (run it again to resume): %s\n", error.c_str());
      return 1;
    case CopyResult::kStopped:
      // Exit code 3 tells a deliberate stop apart from a failure (1), so a resume can be tried on
      // purpose.
      fprintf(stderr, "tktest-server: copy stopped after %zu batches: run it again to resume\n", options.stopAfter);
      return 3;
    case CopyResult::kDone: break;
  }
  printf("%s %lld rows in %.1f s\n", resumed ? "resumed: copied" : "copied", static_cast<long long>(rows), seconds);

  // The final check: every table's rows and every answer, on both stores.
  bool same = true;
  std::vector<std::pair<std::string, int64_t>> fromCounts, toCounts;
  // Counts are paired by position in the two lists; a target list shorter than the source prints
  // -1 and counts as different.
  if (!CountTables(*from, &fromCounts) || !CountTables(*to, &toCounts)) {
    fprintf(stderr, "tktest-server: cannot count the rows: %s / %s\n", from->LastError().c_str(),
            to->LastError().c_str());
    return 1;
  }
  printf("%-20s %14s %14s\n", "", "source", "target");
  for (size_t i = 0; i < fromCounts.size(); ++i) {
    bool equal = i < toCounts.size() && toCounts[i].second == fromCounts[i].second;
    same = same && equal;
    printf("%-20s %14lld %14lld%s\n", fromCounts[i].first.c_str(), static_cast<long long>(fromCounts[i].second),
           static_cast<long long>(i < toCounts.size() ? toCounts[i].second : -1), equal ? "" : "  DIFFERENT");
  }
  std::vector<AnswerDigest> fromAnswers, toAnswers;
  // Both calls share one error string, so the message is that of whichever call failed first.
  if (!DigestAnswers(*from, &fromAnswers, &error) || !DigestAnswers(*to, &toAnswers, &error)) {
    fprintf(stderr, "tktest-server: cannot compare the answers: %s\n", error.c_str());
    return 1;
  }
  // An answer matches only when both its hash and its item count equal those of the target's entry
  // at the same index.
  for (size_t i = 0; i < fromAnswers.size(); ++i) {
    bool equal = i < toAnswers.size() && toAnswers[i].hash == fromAnswers[i].hash &&
                 toAnswers[i].items == fromAnswers[i].items;
    same = same && equal;
    printf("%-20s %14lld %14lld  %s\n", fromAnswers[i].name.c_str(), static_cast<long long>(fromAnswers[i].items),
           static_cast<long long>(i < toAnswers.size() ? toAnswers[i].items : -1),
           equal ? "same answers" : "DIFFERENT answers");
  }
  // FinishCopy is reached only when every count and every answer matched; on any difference the
  // target stays as CopyStore left it.
  if (!same) {
    fprintf(stderr, "tktest-server: the copy differs from its source; the target stays closed to servers\n");
    return 1;
  }
  if (!FinishCopy(*to, &error)) {
    fprintf(stderr, "tktest-server: %s\n", error.c_str());
    return 1;
  }
  printf("the target holds the same records and answers; it may be served\n");
  return 0;
}

}  // namespace

void AddCopyCommand(CLI::App& app, int* exitCode) {
  // All options sit in one shared struct so the callback can still read them after this function
  // has returned; --batch-rows is limited to 1 to 1000000, while --stop-after has no check.
  struct Options {
    std::string from, to;
    CopyOptions copy;
  };
  auto options = std::make_shared<Options>();
  CLI::App* copy = app.add_subcommand(
      "copy", "copy a whole store into a new, empty one (SQLite to PostgreSQL or back), with the servers stopped");
  copy->add_option("--from", options->from, "the store to copy: a file name or a PostgreSQL connection string")
      ->required();
  copy->add_option("--to", options->to, "the new store: a file name or a PostgreSQL connection string")->required();
  copy->add_option("--batch-rows", options->copy.batchRows, "rows per transaction (default 5000)")
      ->check(CLI::Range(1, 1000000));
  copy->add_option("--stop-after", options->copy.stopAfter,
                   "stop after this many batches, as an interruption would (to try resuming)");
  copy->callback([options, exitCode] { *exitCode = Copy(options->from, options->to, options->copy); });
}
