// Preloaded into a test server (LD_PRELOAD) by the power-cut tests'
// negative control only: the store's "PRAGMA synchronous=FULL" becomes
// "synchronous=OFF", so that its commits are never flushed. The tests show
// with it that a power cut does lose acknowledged results when nothing is
// flushed, i.e. that they can see a loss. Never built into or installed with
// the server.
#include <dlfcn.h>
#include <strings.h>

extern "C" {

struct sqlite3;
using ExecFunction = int (*)(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**);

int sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**), void* argument,
                 char** error) {
  static ExecFunction real = reinterpret_cast<ExecFunction>(dlsym(RTLD_NEXT, "sqlite3_exec"));
  if (sql != nullptr && strcasecmp(sql, "PRAGMA synchronous=FULL") == 0) sql = "PRAGMA synchronous=OFF";
  return real(db, sql, callback, argument, error);
}

}  // extern "C"
