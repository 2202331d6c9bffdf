// PostgreSQL connections for the test server: a pool of libpq connections
// that reconnects by itself after the database server went away, and
// transactions that are retried when PostgreSQL asks for it.
#pragma once
#include <libpq-fe.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Called before each statement a connection sends, with the process id of
// the connection's database server process. A test seam: tests end that
// process there to break the connection at a chosen statement. The
// programs never set it. Not to be changed while statements run.
void SetPgStatementHook(std::function<void(int backendPid)> hook);

// One statement's result; owns the PGresult.
class PgResult {
 public:
  PgResult() = default;
  PgResult(PGresult* result, bool connectionLost);
  PgResult(PgResult&& other) noexcept;
  PgResult& operator=(PgResult&& other) noexcept;
  ~PgResult();

  bool ok() const;            // the statement succeeded
  bool lost() const { return lost_; }  // the connection broke (nothing known about the outcome)
  bool retry() const;         // serialization failure or deadlock: run the transaction again
  std::string state() const;  // SQLSTATE of a failure ("" when none)
  std::string error() const;  // the server's message
  std::string command() const;  // the command tag ("COMMIT", "INSERT 0 1" ...)
  int rows() const;
  int columns() const;
  uint32_t type(int column) const;  // the column's type OID (0 when unknown)
  bool IsNull(int row, int column) const;
  std::string Text(int row, int column) const;
  int64_t Int(int row, int column) const;
  uint64_t U64(int row, int column) const { return static_cast<uint64_t>(Int(row, column)); }
  double Double(int row, int column) const;
  bool Bool(int row, int column) const;  // a boolean column ("t")
  // A bytea column (sent as text in hex form), decoded to its bytes.
  std::string Bytes(int row, int column) const;

 private:
  PGresult* result_ = nullptr;
  bool lost_ = false;
};

// A parameter of a statement: text, bytes (for a bytea column: any byte,
// NUL included, arrives unchanged), or SQL NULL.
struct PgParam {
  PgParam() : null(true) {}
  static PgParam Bytes(std::string bytes) {
    PgParam param(std::move(bytes));
    param.binary = true;
    return param;
  }
  PgParam(std::string text) : value(std::move(text)) {}  // NOLINT: implicit on purpose
  PgParam(const char* text) : value(text) {}             // NOLINT
  PgParam(int64_t number) : value(std::to_string(number)) {}  // NOLINT
  // Identifiers above 2^63 are kept as negative bigint, as SQLite keeps them.
  PgParam(uint64_t number) : value(std::to_string(static_cast<int64_t>(number))) {}  // NOLINT
  PgParam(uint32_t number) : value(std::to_string(number)) {}  // NOLINT
  PgParam(bool flag) : value(flag ? "true" : "false") {}       // NOLINT
  PgParam(int number) : value(std::to_string(number)) {}       // NOLINT
  std::string value;
  bool null = false;
  bool binary = false;
};

// Array literals for the parameters of one statement that inserts many rows
// (unnest): bytea elements, text elements, numbers (NULL for a missing one).
std::string PgByteaArray(const std::vector<std::string>& texts, const std::vector<bool>* present = nullptr);
std::string PgTextArray(const std::vector<std::string>& texts);
std::string PgNumberArray(const std::vector<int64_t>& numbers);
std::string PgDoubleArray(const std::vector<double>& numbers, const std::vector<bool>& present);

class PgConnection {
 public:
  explicit PgConnection(const std::string& conninfo);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Connects when there is no working connection. False when PostgreSQL
  // cannot be reached (error() says why).
  bool Ensure();
  bool connected() const;
  // False when an idle connection was closed by the server (a restart of
  // the database server: it sent its farewell, or the socket ended). Costs
  // no round trip; a server that vanished without a word is noticed only
  // by the next statement.
  bool Alive();
  const std::string& error() const { return error_; }
  // One statement with text parameters ($1, $2 ...), outside or inside a
  // transaction. A broken connection is closed here, so that the next
  // Ensure makes a new one. A statement with parameters is prepared on the
  // connection at its first use, and later uses skip parsing and planning.
  PgResult Exec(const std::string& sql, const std::vector<PgParam>& params = {});

 private:
  void Drop();

  std::string conninfo_;
  PGconn* conn_ = nullptr;
  std::string error_;
  std::map<std::string, std::string> prepared_;  // statement text -> its name on this connection
  int generation_ = 0;                            // of the names, after DEALLOCATE ALL
};

// Outcome of a transaction body: commit, or give the status up.
enum class PgOutcome { kCommit, kRollback, kFailed, kRetry };

// Connections shared by the server's threads, at most `size` of them.
class PgPool {
 public:
  PgPool(std::string conninfo, int size);
  ~PgPool();

  // Connects once, to report a wrong connection string at start.
  bool Check(std::string* error);

  // Runs body inside one transaction and commits it. The body returns
  // kCommit, kRollback (nothing written, no failure), kFailed, or kRetry
  // when a statement's result asked for it (PgResult::retry or lost). A
  // serialization failure or deadlock runs the body again; a connection
  // that broke before COMMIT was sent is replaced and the body runs again
  // once; a connection that broke during COMMIT leaves the outcome unknown:
  // that is a failure. Returns true only when COMMIT succeeded (or the body
  // chose kRollback), so that nothing is acknowledged that is not stored.
  // `isolation` is appended to BEGIN ("ISOLATION LEVEL SERIALIZABLE" ...).
  bool Transaction(const std::function<PgOutcome(PgConnection&)>& body, const char* isolation = "");
  // One statement on its own (PostgreSQL commits it by itself before the
  // result comes back), run again after a deadlock or serialization
  // failure. A lost result means the outcome is unknown.
  PgResult Run(const std::string& sql, const std::vector<PgParam>& params = {});
  // Runs body with a connection of the pool (reads, single statements).
  // The body returns false on failure; a connection that broke is replaced
  // and the body runs once more.
  bool WithConnection(const std::function<bool(PgConnection&)>& body);

 private:
  std::unique_ptr<PgConnection> Acquire();
  void Release(std::unique_ptr<PgConnection> connection);

  std::string conninfo_;
  int size_;
  int out_ = 0;  // connections in use
  std::vector<std::unique_ptr<PgConnection>> idle_;
  std::mutex mutex_;
  std::condition_variable available_;
};
