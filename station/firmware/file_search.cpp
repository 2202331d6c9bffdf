#include "firmware/file_search.h"

#include <cstring>

#include "platform/console.h"

static bool InNameRange(char c) { return (c >= '0' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

void FindFileWithPrefix(const char* prefix, char* result) {
  result[0] = '\0';
  std::vector<std::string> paths;
  if (!CollectFiles(".", "*", &paths) || paths.empty()) return;
  size_t prefixLength = std::strlen(prefix);
  for (const std::string& path : paths) {
    // Paths that do not fit the result are skipped, never cut: a cut path
    // could name another file.
    if (path.size() >= size_t(kFoundPathSize)) continue;
    size_t start = 0;
    while (start < path.size() && start < 31 && !InNameRange(path[start])) ++start;
    if (start >= path.size() || start >= 31) continue;
    if (path.compare(start, prefixLength, prefix) == 0) {
      CopyText(result, kFoundPathSize, path.c_str() + start);
      return;
    }
  }
}
