/*
 * Builds the array literals that many-row inserts pass as single parameters, and wraps libpq
 * results, connections and a shared pool. PgResult owns one PGresult and reads a NULL, a row past
 * the end or a lost result as an empty or zero value. PgConnection connects lazily, prepares each
 * parameterized statement text once, and drops itself whenever libpq reports the link broken, so
 * that the next Ensure or Exec reconnects. PgPool hands out at most size_ connections under mutex_
 * and available_, and Transaction, Run and WithConnection pair each Acquire with a Release around
 * retries for deadlocks, serialization failures and one lost connection.
 */
#include "testserver/postgres/postgres_connection.h"

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

// present may be null, meaning every element is present; otherwise it needs at least texts.size()
// entries. Example: the bytes 'A' (0x41) and NUL give {"\\x4100"}, which the array parser
// unescapes to the bytea input \x4100.
std::string PgByteaArray(const std::vector<std::string>& texts, const std::vector<bool>* present) {
  static const char kDigits[] = "0123456789abcdef";
  std::string array = "{";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) array += ',';
    if (present != nullptr && !(*present)[i]) {
      array += "NULL";
      continue;
    }
    array += "\"\\\\x";  // "\\x: the element's text is \x, bytea's hex form
    for (unsigned char c : texts[i]) {
      array += kDigits[c >> 4];
      array += kDigits[c & 15];
    }
    array += '"';
  }
  return array + "}";
}

// Every element is quoted, so empty strings and commas survive, and only quote and backslash need
// a backslash: a"b becomes "a\"b". There is no NULL element here.
std::string PgTextArray(const std::vector<std::string>& texts) {
  std::string array = "{";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) array += ',';
    array += '"';
    for (char c : texts[i]) {
      if (c == '"' || c == '\\') array += '\\';
      array += c;
    }
    array += '"';
  }
  return array + "}";
}

std::string PgNumberArray(const std::vector<int64_t>& numbers) {
  std::string array = "{";
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) array += ',';
    array += std::to_string(numbers[i]);
  }
  return array + "}";
}

// present needs an entry for each number; a false entry writes NULL and skips the value.
std::string PgDoubleArray(const std::vector<double>& numbers, const std::vector<bool>& present) {
  std::string array = "{";
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) array += ',';
    if (!present[i]) {
      array += "NULL";
      continue;
    }
    char text[40];
    snprintf(text, sizeof text, "%.17g", numbers[i]);  // exact: 17 digits give the same double back
    array += text;
  }
  return array + "}";
}

PgResult::PgResult(PGresult* result, bool connectionLost) : result_(result), lost_(connectionLost) {}

// The source is left holding null, so its destructor's PQclear does nothing.
PgResult::PgResult(PgResult&& other) noexcept : result_(other.result_), lost_(other.lost_) {
  other.result_ = nullptr;
}

// The self-move check matters: without it the result would be cleared and then kept.
PgResult& PgResult::operator=(PgResult&& other) noexcept {
  if (this != &other) {
    PQclear(result_);
    result_ = other.result_;
    lost_ = other.lost_;
    other.result_ = nullptr;
  }
  return *this;
}

PgResult::~PgResult() { PQclear(result_); }

bool PgResult::ok() const {
  if (result_ == nullptr || lost_) return false;
  ExecStatusType status = PQresultStatus(result_);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

static std::string SqlState(PGresult* result) {
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  return state != nullptr ? state : "";
}

// A lost result has no PGresult and so an empty state; it never asks for a retry, which callers
// read from lost() instead.
bool PgResult::retry() const {
  std::string state = SqlState(result_);
  return state == "40001" || state == "40P01";  // serialization failure, deadlock
}

std::string PgResult::state() const { return SqlState(result_); }

std::string PgResult::error() const {
  if (result_ == nullptr) return lost_ ? "connection lost" : "no result";
  return PQresultErrorMessage(result_);
}

std::string PgResult::command() const { return result_ != nullptr ? PQcmdStatus(result_) : ""; }

int PgResult::rows() const { return result_ != nullptr ? PQntuples(result_) : 0; }

int PgResult::columns() const { return result_ != nullptr ? PQnfields(result_) : 0; }

uint32_t PgResult::type(int column) const { return result_ != nullptr ? PQftype(result_, column) : 0; }

// A null result or a row past the end counts as NULL, so Text, Int, Double and Bool return "", 0,
// 0 or false. The column is not range-checked here.
bool PgResult::IsNull(int row, int column) const {
  return result_ == nullptr || row >= PQntuples(result_) || PQgetisnull(result_, row, column) != 0;
}

std::string PgResult::Text(int row, int column) const {
  if (IsNull(row, column)) return "";
  // The length comes from PQgetlength, so bytes after an embedded NUL are kept.
  return std::string(PQgetvalue(result_, row, column), static_cast<size_t>(PQgetlength(result_, row, column)));
}

int64_t PgResult::Int(int row, int column) const {
  if (IsNull(row, column)) return 0;
  return std::strtoll(PQgetvalue(result_, row, column), nullptr, 10);
}

double PgResult::Double(int row, int column) const {
  if (IsNull(row, column)) return 0;
  return std::strtod(PQgetvalue(result_, row, column), nullptr);
}

bool PgResult::Bool(int row, int column) const { return !IsNull(row, column) && PQgetvalue(result_, row, column)[0] == 't'; }

std::string PgResult::Bytes(int row, int column) const {
  std::string text = Text(row, column);
  // Text without the \x prefix is returned as it is. Example: "\x4100" decodes to 'A' and NUL;
  // OR-ing 0x20 lets A-F and a-f decode alike, and a trailing odd digit is ignored.
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x') return text;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string bytes;
  bytes.reserve((text.size() - 2) / 2);
  for (size_t i = 2; i + 1 < text.size(); i += 2)
    bytes.push_back(static_cast<char>(nibble(text[i]) * 16 + nibble(text[i + 1])));
  return bytes;
}

namespace {
constexpr size_t kMaxPrepared = 200;  // statements prepared on one connection at most
}  // namespace

PgConnection::PgConnection(const std::string& conninfo) : conninfo_(conninfo) {}

PgConnection::~PgConnection() { Drop(); }

// Prepared statements live in the server session, so the map is cleared with it; a new connection
// starts with none.
void PgConnection::Drop() {
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
  prepared_.clear();
}

bool PgConnection::connected() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }

bool PgConnection::Alive() {
  if (!connected()) return false;
  pollfd poll_fd{PQsocket(conn_), POLLIN, 0};
  // The zero timeout keeps this check from blocking; consuming input lets libpq see a close that
  // is already waiting on the socket.
  if (poll(&poll_fd, 1, 0) > 0) PQconsumeInput(conn_);  // a farewell or the end of the socket
  // A connection left inside a transaction or busy with a command is dropped too, so the pool only
  // reuses idle sessions.
  if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE) return true;
  Drop();
  return false;
}

bool PgConnection::Ensure() {
  if (connected()) return true;
  Drop();
  // Our defaults come first; what the connection string says wins. A
  // server that does not answer is given up after 5 s, and keepalives
  // notice a database machine that vanished without closing the connection.
  const char* keywords[] = {"connect_timeout", "keepalives_idle", "keepalives_interval", "keepalives_count",
                            "application_name", "dbname", nullptr};
  const char* values[] = {"5", "15", "5", "3", "tktest-server", conninfo_.c_str(), nullptr};
  // The final 1 expands dbname as a connection string, and its settings override the defaults
  // listed before it.
  conn_ = PQconnectdbParams(keywords, values, 1);
  if (PQstatus(conn_) != CONNECTION_OK) {
    error_ = conn_ != nullptr ? PQerrorMessage(conn_) : "out of memory";
    Drop();
    return false;
  }
  // Notices (such as "terminating connection" at a shutdown) are the
  // database server's business; they stay in its log, off our output.
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  // Times are UTC; bytea columns come back in hex, which Bytes() decodes.
  PGresult* setup = PQexec(conn_, "SET TIME ZONE 'UTC'; SET bytea_output = 'hex'");
  bool ok = PQresultStatus(setup) == PGRES_COMMAND_OK;
  PQclear(setup);
  // A session that cannot be set to UTC and hex bytea is dropped rather than used, because Bytes()
  // and the stored times depend on both settings.
  if (!ok) {
    error_ = PQerrorMessage(conn_);
    Drop();
  }
  return ok;
}

namespace {

std::function<void(int)>& StatementHook() {
  static std::function<void(int)> hook;
  return hook;
}

}  // namespace

void SetPgStatementHook(std::function<void(int backendPid)> hook) { StatementHook() = std::move(hook); }

PgResult PgConnection::Exec(const std::string& sql, const std::vector<PgParam>& params) {
  // When no connection can be made, the result is marked lost and carries no PGresult.
  if (!connected() && !Ensure()) return PgResult(nullptr, true);
  if (StatementHook()) StatementHook()(PQbackendPID(conn_));
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const PgParam& param : params) {
    // A null parameter is passed as a null pointer. Lengths are read only for binary parameters;
    // text parameters end at their terminating NUL.
    values.push_back(param.null ? nullptr : param.value.data());
    lengths.push_back(static_cast<int>(param.value.size()));
    formats.push_back(param.binary ? 1 : 0);
  }
  int count = static_cast<int>(params.size());
  PGresult* result = nullptr;
  if (params.empty()) {
    result = PQexecParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
  } else {
    auto known = prepared_.find(sql);
    // Example: with 200 texts prepared, a 201st new text first runs DEALLOCATE ALL and moves to
    // generation 1, whose first name is "tk1_1".
    if (known == prepared_.end() && prepared_.size() >= kMaxPrepared) {
      // Texts that vary (a query's LIMIT) must not grow the set for ever.
      PQclear(PQexec(conn_, "DEALLOCATE ALL"));
      prepared_.clear();
      ++generation_;
    }
    if (known == prepared_.end()) {
      // Names are unique within a generation because the map only grows until a reset. The
      // generation keeps new names apart from those made before the reset.
      std::string name = "tk" + std::to_string(generation_) + "_" + std::to_string(prepared_.size() + 1);
      PGresult* prepare = PQprepare(conn_, name.c_str(), sql.c_str(), count, nullptr);
      bool prepared = PQresultStatus(prepare) == PGRES_COMMAND_OK;
      if (!prepared) {
        // Refused (a mistake in the statement, or an aborted transaction):
        // its error is the statement's result.
        if (PQstatus(conn_) != CONNECTION_OK) {
          PQclear(prepare);
          error_ = PQerrorMessage(conn_);
          Drop();
          return PgResult(nullptr, true);
        }
        return PgResult(prepare, false);
      }
      PQclear(prepare);
      known = prepared_.emplace(sql, name).first;
    }
    // Results are requested in text form, which Int, Double and Bytes parse.
    result = PQexecPrepared(conn_, known->second.c_str(), count, values.data(), lengths.data(), formats.data(), 0);
  }
  if (PQstatus(conn_) != CONNECTION_OK) {
    // The connection is gone: what the statement did is unknown.
    error_ = PQerrorMessage(conn_);
    PQclear(result);
    Drop();
    return PgResult(nullptr, true);
  }
  return PgResult(result, false);
}

PgPool::PgPool(std::string conninfo, int size) : conninfo_(std::move(conninfo)), size_(size > 0 ? size : 1) {}

PgPool::~PgPool() = default;

bool PgPool::Check(std::string* error) {
  std::unique_ptr<PgConnection> connection = Acquire();
  bool ok = connection->Ensure();
  if (!ok) *error = connection->error();
  Release(std::move(connection));
  return ok;
}

std::unique_ptr<PgConnection> PgPool::Acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The wait ends when an idle connection exists or fewer than size_ are handed out; out_ counts
  // both reused and new ones.
  available_.wait(lock, [this] { return !idle_.empty() || out_ < size_; });
  ++out_;
  // The most recently used connection first; a dead one is replaced when
  // it is used (Exec connects).
  if (!idle_.empty()) {
    std::unique_ptr<PgConnection> connection = std::move(idle_.back());
    idle_.pop_back();
    lock.unlock();
    // The result is ignored: a dropped connection reconnects in Exec.
    connection->Alive();
    return connection;
  }
  return std::make_unique<PgConnection>(conninfo_);
}

void PgPool::Release(std::unique_ptr<PgConnection> connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  --out_;
  // A broken connection is destroyed instead of pooled, while out_ still drops, so a later Acquire
  // may create a fresh one.
  if (connection->connected()) idle_.push_back(std::move(connection));
  available_.notify_one();
}

namespace {

void Backoff(int attempt) {
  thread_local std::minstd_rand random(std::random_device{}());
  // Attempt 0 sleeps 0.5 to 1.5 ms, attempt 3 sleeps 0.5 to 8.5 ms, and from attempt 6 on the wait
  // can reach about 64.5 ms.
  int limit = 1 << (attempt < 6 ? attempt : 6);  // up to 64 ms
  std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % (limit * 1000)));
}

}  // namespace

bool PgPool::Transaction(const std::function<PgOutcome(PgConnection&)>& body, const char* isolation) {
  constexpr int kAttempts = 20;
  int reconnects = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::unique_ptr<PgConnection> connection = Acquire();
    // The guard releases the connection on every return and on every continue.
    struct Giveback {
      PgPool* pool;
      std::unique_ptr<PgConnection>* connection;
      ~Giveback() { pool->Release(std::move(*connection)); }
    } giveback{this, &connection};
    // A pooled connection may have died while idle (a restart of the
    // database server): nothing was sent on it yet, so a new one is tried.
    PgResult begin = connection->Exec(std::string("BEGIN ") + isolation);
    // Only the first lost BEGIN of the whole call gets another try; it shares the reconnect count
    // with lost bodies.
    if (begin.lost() && reconnects++ == 0) begin = connection->Exec(std::string("BEGIN ") + isolation);
    if (!begin.ok()) return false;
    PgOutcome outcome = body(*connection);
    if (outcome == PgOutcome::kCommit) {
      PgResult commit = connection->Exec("COMMIT");
      // COMMIT of a transaction that already failed answers "ROLLBACK".
      if (commit.ok() && commit.command() == "COMMIT") return true;
      if (commit.retry()) {
        Backoff(attempt);
        continue;
      }
      return false;  // refused, or the outcome is unknown: not acknowledged
    }
    // ROLLBACK is sent only on a live connection, and its result is not checked.
    bool lost = !connection->connected();
    if (!lost) connection->Exec("ROLLBACK");
    if (outcome == PgOutcome::kRollback) return true;
    if (outcome == PgOutcome::kFailed) return false;
    // kRetry: a serialization failure, or the connection broke before COMMIT.
    if (lost && reconnects++ > 0) return false;
    if (!lost) Backoff(attempt);
  }
  return false;
}

PgResult PgPool::Run(const std::string& sql, const std::vector<PgParam>& params) {
  // attempt counts from 0 and the statement returns at attempt 20, so it runs at most 21 times.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<PgConnection> connection = Acquire();
    PgResult result = connection->Exec(sql, params);
    Release(std::move(connection));
    // A deadlock or serialization failure rolled the statement back: it
    // runs again.
    if (!result.retry() || attempt >= 20) return result;
    Backoff(attempt);
  }
}

// The body runs at most twice. A failure on a live connection ends the call at once; only a broken
// connection earns the second run.
bool PgPool::WithConnection(const std::function<bool(PgConnection&)>& body) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<PgConnection> connection = Acquire();
    bool ok = connection->Ensure() && body(*connection);
    bool lost = !connection->connected();
    Release(std::move(connection));
    if (ok) return true;
    if (!lost) return false;
  }
  return false;
}
