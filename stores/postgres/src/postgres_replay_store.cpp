#include "context_governor/postgres_replay_store.h"

#include <libpq-fe.h>

#include <algorithm>     // std::includes, std::max, std::sort, std::unique
#include <charconv>      // std::from_chars, std::to_chars
#include <climits>       // INT_MAX
#include <cstdint>       // std::uint64_t, std::int64_t
#include <cstdlib>       // std::getenv
#include <deque>         // std::deque
#include <map>           // std::map
#include <set>           // std::set
#include <stdexcept>     // std::invalid_argument
#include <system_error>  // std::errc
#include <utility>       // std::move
#include <vector>        // std::vector

#include "context_governor/identity.h"

// Stored form, schema version 1. Every text is a byte string and goes into a
// bytea column, so any bytes round-trip (text columns would refuse NUL bytes
// and invalid UTF-8) and ORDER BY operation_identity is byte-wise, a proper
// prefix first, whatever the database's collation. The unsigned 64-bit values
// go into numeric(20,0) columns as their decimal text, so a value above 2^63
// reads back as itself, also in psql. Tokens are encode_tokens' fixed
// little-endian bytes.
//
// Parameters are bound (bytea in binary, numbers and booleans in text) and
// results come back in binary, bytea as raw bytes and numbers cast to text.
// Every statement goes through PQexecParams, an unnamed statement, and
// transactions open and close within one operation: nothing on the server
// outlives a transaction, which is what a pooler in transaction mode needs.

namespace Quillon::Core::Orchestration {
namespace {

constexpr int kSchemaVersion = 1;

// PostgreSQL keeps 63 bytes of a name and silently cuts longer ones, which
// would let two tenants' names meet.
constexpr std::size_t kMaxName = 63;
constexpr std::string_view kVersionSuffix = "_schema";
// A records table's name is at most this long, so that its version table's
// name, which is always kMaxName bytes long, can never be a records table's.
constexpr std::size_t kMaxTable = kMaxName - kVersionSuffix.size();

// The version table of records table `table` (at most kMaxTable bytes):
// `table`, "_schema", then underscores up to kMaxName bytes. No records table
// has a name that long, and no two tables get the same one: the suffix's
// letters end the table's part wherever it stops.
std::string version_table_of(const std::string& table) {
  std::string name = table + std::string(kVersionSuffix);
  name.resize(kMaxName, '_');
  return name;
}

// The version table of stores made by earlier releases, "<table>_schema",
// which a records table may also be called: it is read only when it has a
// version table's columns.
std::string legacy_version_table_of(const std::string& table) {
  return table + std::string(kVersionSuffix);
}

// Columns as pg_catalog.format_type names them.
const std::set<std::string> kRecordColumns = {
    "operation_identity bytea",  "parent bytea",       "content_id numeric(20,0)",
    "transform_id bytea",        "model_id bytea",     "prompt_id bytea",
    "policy_hash numeric(20,0)", "loss numeric(20,0)", "output_tokens bytea",
    "replayed boolean"};
const std::set<std::string> kVersionColumns = {"id integer", "version integer"};

// Records per INSERT or SELECT: 10 parameters each keeps a statement far
// below the protocol's 65,535 parameters.
constexpr std::size_t kChunk = 1000;

// A transaction that loses a deadlock or serialisation race is retried this
// often before the error is reported. Records are written in identity order,
// so concurrent commits take their row locks in one order and rarely race.
constexpr int kTransactionAttempts = 5;

constexpr const char* kColumns =
    "operation_identity, parent, content_id::text, transform_id, model_id, prompt_id, "
    "policy_hash::text, loss::text, output_tokens, replayed";

struct ResultDeleter {
  void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// The connection went away under a statement: the caller may reconnect once
// and try again.
struct Dropped {
  std::string message;
};

// A transaction that lost a deadlock or serialisation race.
struct Conflict {
  std::string message;
};

void ignore_notice(void*, const char*) {}

// Bound parameters; the deque keeps owned texts at fixed addresses.
class Params {
 public:
  void bytes(std::string_view value) {
    if (value.size() > static_cast<std::size_t>(INT_MAX)) {
      throw ReplayStoreError("postgres: a record field is too large to store");
    }
    values_.push_back(value.empty() ? "" : value.data());
    lengths_.push_back(static_cast<int>(value.size()));
    formats_.push_back(1);
  }
  void owned_bytes(std::string value) { bytes(owned_.emplace_back(std::move(value))); }
  void text(std::string value) {
    values_.push_back(owned_.emplace_back(std::move(value)).c_str());
    lengths_.push_back(0);
    formats_.push_back(0);
  }
  void number(std::uint64_t value) {
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    text(std::string(buffer, end));
  }

  [[nodiscard]] int size() const noexcept { return static_cast<int>(values_.size()); }
  [[nodiscard]] const char* const* values() const noexcept { return values_.data(); }
  [[nodiscard]] const int* lengths() const noexcept { return lengths_.data(); }
  [[nodiscard]] const int* formats() const noexcept { return formats_.data(); }

 private:
  std::deque<std::string> owned_;
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

std::string_view field(const PGresult* result, int row, int column) {
  return {PQgetvalue(result, row, column),
          static_cast<std::size_t>(PQgetlength(result, row, column))};
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// "$1::bytea, $2::bytea, ..." for `count` parameters.
void append_placeholders(std::string& sql, std::size_t count) {
  for (std::size_t i = 1; i <= count; ++i) {
    if (i != 1) sql += ", ";
    sql += '$' + std::to_string(i) + "::bytea";
  }
}

}  // namespace

// A table as the catalog describes it.
struct Relation {
  bool exists = false;
  bool is_table = false;          // an ordinary or partitioned table
  std::set<std::string> columns;  // "name type"

  [[nodiscard]] bool has(const std::set<std::string>& wanted) const {
    return is_table && std::includes(columns.begin(), columns.end(), wanted.begin(), wanted.end());
  }
};

struct PostgresReplayStore::Impl {
  PGconn* conn = nullptr;
  // While the tables are created, another session creating the same schema
  // or table is a race to retry, not a fault.
  bool creating = false;
  // A COMMIT whose connection dropped before its answer came, not settled
  // by a later attempt that committed.
  bool commit_in_doubt = false;
  // Every secret that a message of libpq or the server might echo: the
  // password of the connection string and of the environment.
  std::vector<std::string> secrets;
  std::string records;          // "schema"."table", quoted
  std::string versions;         // "schema"."<version_table_of(table)>", quoted
  std::string legacy_versions;  // "schema"."table_schema", quoted
  std::string lookup_sql;
  std::string for_each_sql;

  ~Impl() {
    if (conn != nullptr) PQfinish(conn);
  }

  // A libpq or server message on one line, with every secret blanked out.
  [[nodiscard]] std::string clean(std::string_view raw) const {
    std::string text(raw);
    for (const std::string& secret : secrets) {
      for (std::size_t at = text.find(secret); at != std::string::npos;
           at = text.find(secret, at)) {
        text.replace(at, secret.size(), "***");
        at += 3;
      }
    }
    for (char& c : text) {
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    std::string line;
    for (const char c : text) {
      if (c == ' ' && (line.empty() || line.back() == ' ')) continue;
      line += c;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line.empty() ? std::string("no detail from the server") : line;
  }

  [[nodiscard]] std::string connection_error() const { return clean(PQerrorMessage(conn)); }

  // Runs one statement. A dropped connection throws Dropped, a lost
  // deadlock or serialisation race Conflict, anything else ReplayStoreError
  // naming `what`.
  Result exec(const char* what, const std::string& sql, const Params& params,
              ExecStatusType expected) {
    Result result(PQexecParams(conn, sql.c_str(), params.size(), nullptr, params.values(),
                               params.lengths(), params.formats(), 1));
    if (result && PQresultStatus(result.get()) == expected) return result;
    const std::string detail =
        result ? clean(PQresultErrorMessage(result.get())) : connection_error();
    if (PQstatus(conn) == CONNECTION_BAD) throw Dropped{detail};
    const char* state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
    const std::string_view code = state != nullptr ? state : "";
    if (code == "40P01" || code == "40001") throw Conflict{detail};
    // unique_violation, duplicate_schema, duplicate_table: a catalog race.
    if (creating && (code == "23505" || code == "42P06" || code == "42P07")) {
      throw Conflict{detail};
    }
    throw ReplayStoreError(std::string("postgres: ") + what + " failed: " + detail);
  }

  Result exec(const char* what, const std::string& sql, ExecStatusType expected) {
    return exec(what, sql, Params(), expected);
  }

  // Leaves any transaction a failure left open; a failing ROLLBACK means the
  // connection is gone, which the next operation notices.
  void rollback() noexcept {
    if (PQstatus(conn) != CONNECTION_OK) return;
    if (PQtransactionStatus(conn) == PQTRANS_IDLE) return;
    PQclear(PQexec(conn, "ROLLBACK"));
  }

  // Runs `attempt`; after a dropped connection reconnects once and runs it
  // again. Every attempt is whole on its own: a transaction cut off before
  // its COMMIT was rolled back by the server, and one whose COMMIT went
  // through is found again, equal, by the second attempt.
  template <typename Attempt>
  auto run(const char* what, Attempt&& attempt) -> decltype(attempt()) {
    bool reconnected = false;
    if (PQstatus(conn) != CONNECTION_OK) {
      reconnect(what);
      reconnected = true;
    }
    rollback();
    for (;;) {
      try {
        return attempt();
      } catch (const Conflict& conflict) {
        throw ReplayStoreError(std::string("postgres: ") + what + " failed: " + conflict.message);
      } catch (const Dropped& dropped) {
        if (reconnected) {
          throw ReplayStoreError(std::string("postgres: ") + what +
                                 " failed: connection lost: " + dropped.message);
        }
      }
      reconnect(what);
      reconnected = true;
    }
  }

  void reconnect(const char* what) {
    PQreset(conn);
    if (PQstatus(conn) != CONNECTION_OK) {
      throw ReplayStoreError(
          std::string("postgres: ") + what +
          " failed: connection lost and reconnecting failed: " + connection_error());
    }
  }

  // Runs `body` inside one READ COMMITTED transaction (explicit, so that a
  // role's default isolation cannot change what ON CONFLICT sees), retrying
  // a lost deadlock or serialisation race.
  template <typename Body>
  void transaction(const char* what, Body&& body) {
    for (int attempt = 1;; ++attempt) {
      try {
        exec(what, "BEGIN ISOLATION LEVEL READ COMMITTED", PGRES_COMMAND_OK);
        body();
        try {
          exec(what, "COMMIT", PGRES_COMMAND_OK);
        } catch (const Dropped&) {
          // The server may have committed before the connection went.
          commit_in_doubt = true;
          throw;
        }
        commit_in_doubt = false;
        return;
      } catch (const Conflict& conflict) {
        rollback();
        if (attempt == kTransactionAttempts) {
          throw ReplayStoreError(std::string("postgres: ") + what + " failed: " + conflict.message);
        }
      } catch (...) {
        rollback();
        throw;
      }
    }
  }

  // One row of kColumns; a row that cannot be a stored record is damage.
  [[nodiscard]] TransformProvenance decode(const PGresult* result, int row) const {
    for (int column = 0; column < 10; ++column) {
      if (PQgetisnull(result, row, column)) damaged("a missing field");
    }
    TransformProvenance record;
    record.operation_identity = std::string(field(result, row, 0));
    record.parent = std::string(field(result, row, 1));
    record.transform_id = std::string(field(result, row, 3));
    record.model_id = std::string(field(result, row, 4));
    record.prompt_id = std::string(field(result, row, 5));
    const auto content_id = parse_u64(field(result, row, 2));
    const auto policy_hash = parse_u64(field(result, row, 6));
    const auto loss = parse_u64(field(result, row, 7));
    if (!content_id || !policy_hash || !loss) damaged("a number outside 0 to 2^64 - 1");
    record.content_id = *content_id;
    record.policy_hash = *policy_hash;
    record.loss = *loss;
    auto tokens = decode_tokens(field(result, row, 8));
    if (!tokens) damaged("a token array whose length is not a multiple of 4");
    record.output_tokens = std::move(*tokens);
    const std::string_view replayed = field(result, row, 9);
    if (replayed.size() != 1 || (replayed[0] != 0 && replayed[0] != 1)) {
      damaged("an unreadable replayed flag");
    }
    record.replayed = replayed[0] == 1;
    return record;
  }

  [[noreturn]] void damaged(const char* what) const {
    throw ReplayStoreError("postgres: damaged record in " + records + ": " + what);
  }

  void open_tables(const std::string& schema_name, const std::string& table_name,
                   const std::string& schema);
  std::map<std::string, Relation> inspect(const std::string& schema_name,
                                          const std::vector<std::string>& names);
  std::uint64_t version_in(const std::string& table);
  void check_version(bool current, bool legacy);
};

namespace {

// A name as one quoted identifier, or std::invalid_argument.
std::string quote_name(PGconn* conn, const std::string& name, std::size_t max, const char* what) {
  if (name.empty() || name.size() > max || name.find('\0') != std::string::npos) {
    throw std::invalid_argument(std::string("postgres: the ") + what + " name must be 1 to " +
                                std::to_string(max) + " bytes without NUL");
  }
  char* quoted = PQescapeIdentifier(conn, name.data(), name.size());
  if (quoted == nullptr) {
    throw std::invalid_argument(std::string("postgres: the ") + what +
                                " name is not valid in the connection's encoding");
  }
  std::string out(quoted);
  PQfreemem(quoted);
  return out;
}

}  // namespace

std::map<std::string, Relation> PostgresReplayStore::Impl::inspect(
    const std::string& schema_name, const std::vector<std::string>& names) {
  Params params;
  params.text(schema_name);
  std::string sql =
      "SELECT c.relname::text, c.relkind IN ('r', 'p'), "
      "(SELECT pg_catalog.string_agg(a.attname::text || ' ' || "
      "pg_catalog.format_type(a.atttypid, a.atttypmod), E'\n' ORDER BY a.attnum) "
      "FROM pg_catalog.pg_attribute a WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT "
      "a.attisdropped) "
      "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = $1 AND c.relname IN (";
  for (std::size_t i = 0; i < names.size(); ++i) {
    params.text(names[i]);
    sql += (i == 0 ? "$" : ", $") + std::to_string(i + 2);
  }
  sql += ')';
  const Result result = exec("opening the tables", sql, params, PGRES_TUPLES_OK);
  std::map<std::string, Relation> found;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    Relation& relation = found[std::string(field(result.get(), row, 0))];
    relation.exists = true;
    relation.is_table = field(result.get(), row, 1) == std::string_view("\x01", 1);
    const std::string_view columns = field(result.get(), row, 2);
    for (std::size_t at = 0; at <= columns.size();) {
      const std::size_t end = std::min(columns.find('\n', at), columns.size());
      if (end > at) relation.columns.emplace(columns.substr(at, end - at));
      at = end + 1;
    }
  }
  return found;
}

std::uint64_t PostgresReplayStore::Impl::version_in(const std::string& table) {
  const Result result =
      exec("opening the tables", "SELECT version::text FROM " + table, PGRES_TUPLES_OK);
  const auto version = PQntuples(result.get()) == 1 && !PQgetisnull(result.get(), 0, 0)
                           ? parse_u64(field(result.get(), 0, 0))
                           : std::nullopt;
  if (!version || *version == 0) {
    throw ReplayStoreError("postgres: the version table " + table + " is damaged");
  }
  return *version;
}

void PostgresReplayStore::Impl::check_version(bool current, bool legacy) {
  // A store made by an earlier release may carry its version only in the
  // legacy table; both are read when both are there.
  std::uint64_t version = 0;
  if (current) version = version_in(versions);
  if (legacy) version = std::max(version, version_in(legacy_versions));
  if (version > static_cast<std::uint64_t>(kSchemaVersion)) {
    throw ReplayStoreError("postgres: " + records + " has schema version " +
                           std::to_string(version) + ", newer than this build reads (" +
                           std::to_string(kSchemaVersion) + ")");
  }
}

void PostgresReplayStore::Impl::open_tables(const std::string& schema_name,
                                            const std::string& table_name,
                                            const std::string& schema) {
  const std::string version_name = version_table_of(table_name);
  const std::string legacy_name = legacy_version_table_of(table_name);
  // What is there decides what is read. A records table must have the
  // records' columns: a table of that name made for something else (such as
  // an older store's version table) is never written to.
  const auto settle = [&](const std::map<std::string, Relation>& found) {
    const auto get = [&](const std::string& name) {
      const auto at = found.find(name);
      return at == found.end() ? Relation{} : at->second;
    };
    const Relation table = get(table_name);
    const Relation version = get(version_name);
    const Relation legacy = legacy_name == version_name ? Relation{} : get(legacy_name);
    if (table.exists && !table.has(kRecordColumns)) {
      throw ReplayStoreError("postgres: " + records + " exists and is not a replay records table");
    }
    if (version.exists && !version.has(kVersionColumns)) {
      throw ReplayStoreError("postgres: " + versions + " exists and is not a version table");
    }
    struct State {
      bool table;
      bool version;
      bool legacy;
    };
    return State{table.exists, version.exists, legacy.has(kVersionColumns)};
  };
  const std::vector<std::string> names = {table_name, version_name, legacy_name};

  // Reading the catalog first spares a role that may use but not create the
  // tables the CREATE privilege that CREATE ... IF NOT EXISTS demands.
  auto state = settle(inspect(schema_name, names));
  if (state.table && (state.version || state.legacy)) {
    check_version(state.version, state.legacy);
    return;
  }

  // CREATE ... IF NOT EXISTS alone races: two workers may both find a name
  // missing and one fails on a unique violation in the catalog. Transaction-
  // scoped advisory locks, first on the schema (stores of other tables may
  // be creating it too), then on the table, let one worker create while the
  // others wait and then find everything there; they are released with the
  // transaction, so nothing is left behind on the connection. A race with a
  // session that takes no such lock is retried.
  const auto lock = [&](const std::string& what) {
    Params key;
    key.text(std::to_string(static_cast<std::int64_t>(fnv1a64(what))));
    exec("creating the tables", "SELECT pg_catalog.pg_advisory_xact_lock($1::bigint)", key,
         PGRES_TUPLES_OK);
  };
  creating = true;
  try {
    transaction("creating the tables", [&] {
      lock(std::string("context-replay-schema") + '\0' + schema_name);
      Params name;
      name.text(schema_name);
      const Result found =
          exec("creating the tables", "SELECT 1 FROM pg_catalog.pg_namespace WHERE nspname = $1",
               name, PGRES_TUPLES_OK);
      if (PQntuples(found.get()) == 0) {
        exec("creating the tables", "CREATE SCHEMA IF NOT EXISTS " + schema, PGRES_COMMAND_OK);
      }
      lock(std::string("context-replay-tables") + '\0' + schema_name + '\0' + table_name);
      state = settle(inspect(schema_name, names));
      if (state.legacy) {
        // An earlier release's store: its version table is kept as it is,
        // and a newer version there is refused before anything is created.
        check_version(state.version, true);
      } else if (!state.version) {
        exec("creating the tables",
             "CREATE TABLE " + versions +
                 " (id integer PRIMARY KEY CHECK (id = 1), version integer NOT NULL)",
             PGRES_COMMAND_OK);
        exec("creating the tables",
             "INSERT INTO " + versions + " (id, version) VALUES (1, " +
                 std::to_string(kSchemaVersion) + ")",
             PGRES_COMMAND_OK);
      }
      if (!state.table) {
        exec("creating the tables",
             "CREATE TABLE " + records +
                 " (operation_identity bytea PRIMARY KEY, parent bytea NOT NULL, "
                 "content_id numeric(20, 0) NOT NULL, transform_id bytea NOT NULL, "
                 "model_id bytea NOT NULL, prompt_id bytea NOT NULL, "
                 "policy_hash numeric(20, 0) NOT NULL, loss numeric(20, 0) NOT NULL, "
                 "output_tokens bytea NOT NULL, replayed boolean NOT NULL)",
             PGRES_COMMAND_OK);
      }
    });
  } catch (...) {
    creating = false;
    throw;
  }
  creating = false;
  check_version(state.version || !state.legacy, state.legacy);
}

PostgresReplayStore::PostgresReplayStore(const std::string& conninfo,
                                         PostgresReplayStoreOptions options)
    : impl_(std::make_unique<Impl>()) {
  // libpq's own complaint about a malformed string quotes the part it could
  // not read, which may be the password: only the fact is reported.
  char* parse_error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &parse_error);
  if (parsed == nullptr) {
    if (parse_error != nullptr) PQfreemem(parse_error);
    throw ReplayStoreError("postgres: the connection string is not valid");
  }
  for (const PQconninfoOption* option = parsed; option->keyword != nullptr; ++option) {
    if (std::string_view(option->keyword) == "password" && option->val != nullptr &&
        option->val[0] != '\0') {
      impl_->secrets.emplace_back(option->val);
    }
  }
  PQconninfoFree(parsed);
  if (const char* password = std::getenv("PGPASSWORD"); password != nullptr && *password) {
    impl_->secrets.emplace_back(password);
  }

  impl_->conn = PQconnectdb(conninfo.c_str());
  if (impl_->conn == nullptr) throw ReplayStoreError("postgres: cannot connect: out of memory");
  if (PQstatus(impl_->conn) != CONNECTION_OK) {
    throw ReplayStoreError("postgres: cannot connect: " + impl_->connection_error());
  }
  // Notices such as "relation already exists, skipping" would otherwise go
  // to standard error.
  PQsetNoticeProcessor(impl_->conn, ignore_notice, nullptr);

  const std::string schema = quote_name(impl_->conn, options.schema, kMaxName, "schema");
  const std::string table = quote_name(impl_->conn, options.table, kMaxTable, "table");
  impl_->records = schema + "." + table;
  impl_->versions =
      schema + "." + quote_name(impl_->conn, version_table_of(options.table), kMaxName, "table");
  impl_->legacy_versions =
      schema + "." +
      quote_name(impl_->conn, legacy_version_table_of(options.table), kMaxName, "table");
  impl_->lookup_sql = std::string("SELECT ") + kColumns + " FROM " + impl_->records +
                      " WHERE operation_identity = $1::bytea";
  impl_->for_each_sql = std::string("SELECT ") + kColumns + " FROM " + impl_->records +
                        " ORDER BY operation_identity";

  impl_->run("opening the tables",
             [&] { impl_->open_tables(options.schema, options.table, schema); });
}

PostgresReplayStore::~PostgresReplayStore() = default;
PostgresReplayStore::PostgresReplayStore(PostgresReplayStore&&) noexcept = default;
PostgresReplayStore& PostgresReplayStore::operator=(PostgresReplayStore&&) noexcept = default;

namespace {

template <typename Pointer>
auto& live(const Pointer& impl) {
  if (!impl) throw ReplayStoreError("postgres: the store was moved from");
  return *impl;
}

}  // namespace

std::optional<TransformProvenance> PostgresReplayStore::lookup(
    std::string_view operation_identity) {
  Impl& impl = live(impl_);
  return impl.run("lookup", [&]() -> std::optional<TransformProvenance> {
    Params params;
    params.bytes(operation_identity);
    const Result result = impl.exec("lookup", impl.lookup_sql, params, PGRES_TUPLES_OK);
    if (PQntuples(result.get()) == 0) return std::nullopt;
    TransformProvenance record = impl.decode(result.get(), 0);
    if (record.operation_identity != operation_identity) impl.damaged("a wrong key");
    return record;
  });
}

void PostgresReplayStore::commit(std::span<const TransformProvenance* const> records) {
  check_batch(records);
  if (records.empty()) return;
  Impl& impl = live(impl_);

  // Identity order, each identity once (check_batch made repeats equal):
  // concurrent commits then lock their rows in the same order.
  std::vector<const TransformProvenance*> batch(records.begin(), records.end());
  std::sort(batch.begin(), batch.end(), [](const auto* a, const auto* b) {
    return a->operation_identity < b->operation_identity;
  });
  batch.erase(std::unique(batch.begin(), batch.end(),
                          [](const auto* a, const auto* b) {
                            return a->operation_identity == b->operation_identity;
                          }),
              batch.end());

  // A COMMIT cut off by a dropped connection is settled by the attempt after
  // reconnecting (the records are then found stored, equal, or stored
  // anew); when no attempt gets that far, whether they are stored is
  // unknown.
  impl.commit_in_doubt = false;
  try {
    impl.run("commit", [&] {
      impl.transaction("commit", [&] {
        // Rows another worker stored first are left alone by the INSERT and
        // missing from what it returns; those are compared afterwards.
        std::vector<const TransformProvenance*> existing;
        for (std::size_t from = 0; from < batch.size(); from += kChunk) {
          const std::size_t count = std::min(kChunk, batch.size() - from);
          std::string sql = "INSERT INTO " + impl.records +
                            " (operation_identity, parent, content_id, transform_id, model_id, "
                            "prompt_id, policy_hash, loss, output_tokens, replayed) VALUES ";
          Params params;
          std::size_t next = 1;
          for (std::size_t i = 0; i < count; ++i) {
            const TransformProvenance& r = *batch[from + i];
            if (i != 0) sql += ", ";
            const std::size_t p = next;
            next += 10;
            sql += "($" + std::to_string(p) + "::bytea, $" + std::to_string(p + 1) + "::bytea, $" +
                   std::to_string(p + 2) + "::numeric, $" + std::to_string(p + 3) + "::bytea, $" +
                   std::to_string(p + 4) + "::bytea, $" + std::to_string(p + 5) + "::bytea, $" +
                   std::to_string(p + 6) + "::numeric, $" + std::to_string(p + 7) + "::numeric, $" +
                   std::to_string(p + 8) + "::bytea, $" + std::to_string(p + 9) + "::boolean)";
            params.bytes(r.operation_identity);
            params.bytes(r.parent);
            params.number(r.content_id);
            params.bytes(r.transform_id);
            params.bytes(r.model_id);
            params.bytes(r.prompt_id);
            params.number(r.policy_hash);
            params.number(r.loss);
            params.owned_bytes(encode_tokens(r.output_tokens));
            params.text(r.replayed ? "t" : "f");
          }
          sql += " ON CONFLICT (operation_identity) DO NOTHING RETURNING operation_identity";
          const Result inserted = impl.exec("commit", sql, params, PGRES_TUPLES_OK);
          const int rows = PQntuples(inserted.get());
          if (static_cast<std::size_t>(rows) == count) continue;
          std::set<std::string_view> fresh;
          for (int row = 0; row < rows; ++row) fresh.insert(field(inserted.get(), row, 0));
          for (std::size_t i = 0; i < count; ++i) {
            if (!fresh.contains(batch[from + i]->operation_identity)) {
              existing.push_back(batch[from + i]);
            }
          }
        }

        for (std::size_t from = 0; from < existing.size(); from += kChunk) {
          const std::size_t count = std::min(kChunk, existing.size() - from);
          std::string sql = std::string("SELECT ") + kColumns + " FROM " + impl.records +
                            " WHERE operation_identity IN (";
          append_placeholders(sql, count);
          sql += ')';
          Params params;
          for (std::size_t i = 0; i < count; ++i)
            params.bytes(existing[from + i]->operation_identity);
          const Result stored = impl.exec("commit", sql, params, PGRES_TUPLES_OK);
          const int rows = PQntuples(stored.get());
          if (static_cast<std::size_t>(rows) != count) {
            throw ReplayStoreError("postgres: commit failed: stored records vanished from " +
                                   impl.records);
          }
          std::vector<TransformProvenance> found;
          found.reserve(count);
          for (int row = 0; row < rows; ++row) found.push_back(impl.decode(stored.get(), row));
          for (std::size_t i = 0; i < count; ++i) {
            const TransformProvenance& staged = *existing[from + i];
            const auto match = std::find_if(found.begin(), found.end(), [&](const auto& r) {
              return r.operation_identity == staged.operation_identity;
            });
            if (match == found.end()) impl.damaged("a wrong key");
            if (!(*match == staged)) {
              throw std::invalid_argument(std::string(kReplayCollisionMessage));
            }
          }
        }
      });
    });
  } catch (const ReplayStoreError& e) {
    if (!impl.commit_in_doubt) throw;
    impl.commit_in_doubt = false;
    throw ReplayStoreError(std::string(kCommitOutcomeUnknown) + e.what());
  }
}

void PostgresReplayStore::for_each(const std::function<void(const TransformProvenance&)>& visit) {
  Impl& impl = live(impl_);
  const Result result = impl.run("reading the records", [&] {
    return impl.exec("reading the records", impl.for_each_sql, PGRES_TUPLES_OK);
  });
  const int rows = PQntuples(result.get());
  std::string previous;
  for (int row = 0; row < rows; ++row) {
    TransformProvenance record = impl.decode(result.get(), row);
    // Identities come strictly increasing from a sound table; a table whose
    // key was dropped or whose index is damaged may give one twice.
    if (row > 0 && !(previous < record.operation_identity)) {
      throw ReplayStoreError("postgres: damaged table " + impl.records + ": operation identity " +
                             record.operation_identity + " is listed after " + previous);
    }
    previous = record.operation_identity;
    visit(record);
  }
}

}  // namespace Quillon::Core::Orchestration
