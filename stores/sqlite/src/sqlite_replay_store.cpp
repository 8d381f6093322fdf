#include "context_governor/sqlite_replay_store.h"

#include <sqlite3.h>

#include <algorithm>   // std::clamp, std::max
#include <chrono>      // std::chrono::milliseconds, std::chrono::steady_clock
#include <climits>     // INT_MAX
#include <cstddef>     // std::size_t
#include <filesystem>  // std::filesystem::exists
#include <memory>      // std::make_unique
#include <optional>    // std::optional
#include <stdexcept>   // std::invalid_argument
#include <string>      // std::string, std::to_string
#include <utility>     // std::move
#include <vector>      // std::vector

namespace Quillon::Core::Orchestration {

namespace {

// "CGRP": marks a file as this store's, so a file of another application
// is never mistaken for an empty store.
constexpr int kApplicationId = 0x43475250;

constexpr const char* kCreateTable =
    "CREATE TABLE replay_records ("
    "operation_identity BLOB NOT NULL PRIMARY KEY, "
    "parent BLOB NOT NULL, "
    "content_id INTEGER NOT NULL, "
    "transform_id BLOB NOT NULL, "
    "model_id BLOB NOT NULL, "
    "prompt_id BLOB NOT NULL, "
    "policy_hash INTEGER NOT NULL, "
    "loss INTEGER NOT NULL, "
    "output_tokens BLOB NOT NULL, "
    "replayed INTEGER NOT NULL) WITHOUT ROWID";

// Records per listing transaction: a long listing holds no read transaction
// for longer than one page takes, so it never keeps checkpoints from
// resetting the WAL.
constexpr int kListPage = 256;

// Bytes the WAL file is cut back to whenever it restarts, so that a burst
// that grew it does not keep the disk space.
constexpr std::int64_t kJournalSizeLimit = 16 * 1024 * 1024;

// WAL frames (pages) after which a commit tries to restart the WAL, waiting
// a little for readers and writers: a WAL that passive checkpoints cannot
// reset, because a reader is always somewhere in it, would otherwise grow
// without end under steady writers. Past twice as many frames the restarts
// are losing to the writers, and a commit waits for one as long as it would
// wait for any lock.
constexpr int kRestartFrames = 4000;
constexpr int kRestartWaitMs = 100;

constexpr const char* kColumns =
    "parent, content_id, transform_id, model_id, prompt_id, policy_hash, loss, output_tokens, "
    "replayed";

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Resets a statement when a step is done with it, however it ends, so that
// no read transaction outlives the call that opened it.
class ResetOnExit {
 public:
  explicit ResetOnExit(sqlite3_stmt* statement) noexcept : statement_(statement) {}
  ~ResetOnExit() { sqlite3_reset(statement_); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  sqlite3_stmt* statement_;
};

// Unsigned 64-bit values are stored as their signed two's-complement
// reinterpretation, since SQLite integers are signed.
std::int64_t to_stored(std::uint64_t value) noexcept { return static_cast<std::int64_t>(value); }
std::uint64_t from_stored(std::int64_t value) noexcept { return static_cast<std::uint64_t>(value); }

// A name beginning with "file:" would be read as a URI, whose query can
// change how the file is opened; "./" keeps it a plain relative name.
std::string file_name_of(const std::string& path) {
  if (path.starts_with("file:")) return "./" + path;
  return path;
}

// `path` as a URI with `query`: every byte but the unreserved ones is
// percent-encoded, so nothing in the name can add to the query.
std::string uri_of(const std::string& path, const char* query) {
  std::string uri = "file:";
  if (path.starts_with("//")) uri += "//";  // an empty authority, then the path
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      uri += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 0xf];
    }
  }
  return uri + "?" + query;
}

// Errors of a connection that may not write the file or the directory it
// needs for the WAL's shared memory: a read-only connection may still serve
// lookups.
bool cannot_write(int extended_code) {
  const int primary = extended_code & 0xff;
  return primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN || primary == SQLITE_PERM;
}

// After a commit: once the WAL holds many frames, restart it; below that,
// SQLite's own passive checkpoint. A restart that finds another
// connection's checkpoint running fails at once, without the busy handler,
// and one that waits for the write lock loses it to writers that keep
// committing; so every committer that sees a long WAL retries until its
// deadline, or until another's restart has made the WAL short, instead of
// going back to write, which lets one restart through.
// A failed checkpoint changes nothing that was committed, so the hook always
// reports success. `busy_timeout` points to the connection's own busy
// timeout, in ms.
int checkpoint_after_commit(void* busy_timeout, sqlite3* db, const char* schema, int frames) {
  if (frames < 1000) return SQLITE_OK;
  if (frames < kRestartFrames) {
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  const int own_timeout = *static_cast<const int*>(busy_timeout);
  const int wait_ms =
      frames >= 2 * kRestartFrames ? std::max(own_timeout, kRestartWaitMs) : kRestartWaitMs;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    sqlite3_busy_timeout(db, static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
                                 left.count(), 0, kRestartWaitMs)));
    int log = -1;
    const int rc =
        sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_RESTART, &log, nullptr);
    // A busy restart still counts the WAL's frames: a short WAL means another
    // connection's restart went through, and waiting on would only hold the
    // write lock against the writers in each attempt.
    if (rc != SQLITE_BUSY || (log >= 0 && log < kRestartFrames) ||
        std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    sqlite3_sleep(1);
  }
  sqlite3_busy_timeout(db, own_timeout);
  return SQLITE_OK;
}

}  // namespace

struct SqliteReplayStore::Impl {
  sqlite3* db = nullptr;
  std::string prefix;  // "sqlite replay store <path>: ", the head of every message
  int busy_timeout_ms = 0;
  Statement lookup;
  Statement insert;
  Statement list_first;
  Statement list_next;
  Statement begin;
  Statement commit;
  Statement rollback;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { close(); }

  void close() noexcept {
    // Statements first: a connection with live statements does not close.
    lookup.reset();
    insert.reset();
    list_first.reset();
    list_next.reset();
    begin.reset();
    commit.reset();
    rollback.reset();
    if (db != nullptr && sqlite3_db_readonly(db, "main") == 0) {
      // Copies the WAL into the file and cuts it to nothing, unless another
      // connection is in it; then as much as can be copied without waiting.
      sqlite3_busy_timeout(db, 0);
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }
    sqlite3_close_v2(db);
    db = nullptr;
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw ReplayStoreError(prefix + what + ": " + sqlite3_errmsg(db));
  }

  Statement prepare(const std::string& sql, const char* what = "cannot prepare a statement") {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &statement, nullptr) != SQLITE_OK) {
      sqlite3_finalize(statement);
      fail(what);
    }
    return Statement(statement);
  }

  void exec(const char* sql, const char* what) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(what);
  }

  // The one text a pragma returns.
  std::string query_text(const char* sql, const char* what) {
    const Statement statement = prepare(sql, what);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) fail(what);
    const unsigned char* text = sqlite3_column_text(statement.get(), 0);
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
  }

  enum class Kind { kEmpty, kOurs };

  // What the file holds, read without writing to it. Throws for a file that
  // is not a database, another application's database or a newer schema.
  // One statement reads everything in one snapshot: another process may be
  // creating the schema meanwhile.
  Kind classify() {
    const char* what = "cannot read the file as a SQLite database";
    const Statement statement = prepare(
        "SELECT (SELECT application_id FROM pragma_application_id), "
        "(SELECT user_version FROM pragma_user_version), "
        "(SELECT count(*) FROM sqlite_master), "
        "(SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'replay_records')",
        what);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) fail(what);
    const std::int64_t application_id = sqlite3_column_int64(statement.get(), 0);
    const std::int64_t version = sqlite3_column_int64(statement.get(), 1);
    const std::int64_t tables = sqlite3_column_int64(statement.get(), 2);
    const std::int64_t ours = sqlite3_column_int64(statement.get(), 3);
    sqlite3_reset(statement.get());
    if (application_id == 0 && version == 0 && tables == 0) return Kind::kEmpty;
    if (application_id != kApplicationId) {
      throw ReplayStoreError(prefix +
                             "not a context-governor replay store (a database of another "
                             "application, application_id " +
                             std::to_string(application_id) + ")");
    }
    if (version > kSqliteReplaySchemaVersion) {
      throw ReplayStoreError(prefix + "schema version " + std::to_string(version) +
                             " is newer than this build's " +
                             std::to_string(kSqliteReplaySchemaVersion));
    }
    if (version < 1 || ours != 1) {
      throw ReplayStoreError(prefix + "damaged replay store: schema version " +
                             std::to_string(version) + " without its replay_records table");
    }
    return Kind::kOurs;
  }

  // Switching to WAL takes an exclusive lock without calling the busy
  // handler, so a busy file is retried here, within the busy timeout.
  void use_wal(std::chrono::milliseconds timeout) {
    const std::string mode = query_text("PRAGMA journal_mode", "cannot read the journal mode");
    if (mode == "wal" || mode == "memory") return;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const Statement statement =
          prepare("PRAGMA journal_mode = WAL", "cannot switch to the WAL journal");
      const int rc = sqlite3_step(statement.get());
      if (rc == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement.get(), 0);
        const std::string set = text == nullptr ? "" : reinterpret_cast<const char*>(text);
        if (set == "wal" || set == "memory") return;
        throw ReplayStoreError(prefix + "cannot switch to the WAL journal (journal mode " + set +
                               ")");
      }
      if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
        fail("cannot switch to the WAL journal");
      }
      sqlite3_sleep(1);
    }
  }

  void connect(const std::string& name, int flags) {
    // The connection is used by one thread at a time, so SQLite's own
    // per-connection mutex would only cost time.
    if (sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      if (db == nullptr) throw ReplayStoreError(prefix + "cannot open: out of memory");
      fail("cannot open");
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_busy_timeout(db, busy_timeout_ms);
  }

  void open(const std::string& path, const SqliteReplayStoreOptions& options) {
    prefix = "sqlite replay store " + path + ": ";
    busy_timeout_ms = static_cast<int>(
        std::clamp<std::chrono::milliseconds::rep>(options.busy_timeout.count(), 0, INT_MAX));
    if (!options.read_only) {
      try {
        connect(file_name_of(path), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        set_up(options);
        return;
      } catch (const ReplayStoreError&) {
        // A file, or a directory, this process may not write: the store
        // still serves lookups when it exists.
        const bool read_only_may_do = db != nullptr && cannot_write(sqlite3_extended_errcode(db)) &&
                                      path != ":memory:" && std::filesystem::exists(path);
        if (!read_only_may_do) throw;
        close();
      }
    }
    open_read_only(path, options);
  }

  // A read-only connection. Reading a WAL file needs its shared memory,
  // which a directory this process may not write cannot hold; when neither
  // the WAL nor its shared memory exists, no writer is at work and the file
  // alone holds every record, so it is read as an immutable file.
  void open_read_only(const std::string& path, const SqliteReplayStoreOptions& options) {
    try {
      connect(uri_of(path, "mode=ro"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
      set_up(options);
      return;
    } catch (const ReplayStoreError&) {
      const bool wal_absent =
          !std::filesystem::exists(path + "-wal") && !std::filesystem::exists(path + "-shm");
      if (db == nullptr || !cannot_write(sqlite3_extended_errcode(db)) || !wal_absent) throw;
      close();
    }
    connect(uri_of(path, "immutable=1"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    set_up(options);
  }

  void set_up(const SqliteReplayStoreOptions& options) {
    const std::chrono::milliseconds timeout{busy_timeout_ms};
    const bool writable = sqlite3_db_readonly(db, "main") == 0;
    // Nothing is written before the file is known to be empty or ours.
    if (classify() == Kind::kEmpty) {
      if (!writable) {
        throw ReplayStoreError(prefix + "holds no replay store yet, and it is opened read-only");
      }
      use_wal(timeout);
      exec("BEGIN IMMEDIATE", "cannot start the transaction that creates the schema");
      try {
        // Another process may have created the schema meanwhile.
        if (classify() == Kind::kEmpty) {
          exec(kCreateTable, "cannot create the schema");
          exec(("PRAGMA application_id = " + std::to_string(kApplicationId)).c_str(),
               "cannot create the schema");
          exec(("PRAGMA user_version = " + std::to_string(kSqliteReplaySchemaVersion)).c_str(),
               "cannot create the schema");
        }
        exec("COMMIT", "cannot commit the schema");
      } catch (...) {
        if (sqlite3_get_autocommit(db) == 0)
          sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
      }
    } else if (writable) {
      // A file this process may only read keeps its journal mode: the store
      // then serves lookups.
      use_wal(timeout);
    }
    exec(options.synchronous == SqliteSynchronous::FULL ? "PRAGMA synchronous = FULL"
                                                        : "PRAGMA synchronous = NORMAL",
         "cannot set the synchronous mode");
    if (options.max_page_count != 0) {
      exec(("PRAGMA max_page_count = " + std::to_string(options.max_page_count)).c_str(),
           "cannot set the page limit");
    }
    if (writable) {
      exec(("PRAGMA journal_size_limit = " + std::to_string(kJournalSizeLimit)).c_str(),
           "cannot set the journal size limit");
      sqlite3_wal_hook(db, checkpoint_after_commit, &busy_timeout_ms);
    }

    lookup = prepare(std::string("SELECT ") + kColumns +
                     " FROM replay_records WHERE operation_identity = ?1");
    insert = prepare(std::string("INSERT INTO replay_records (operation_identity, ") + kColumns +
                     ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
                     "ON CONFLICT (operation_identity) DO NOTHING");
    list_first = prepare(std::string("SELECT operation_identity, ") + kColumns +
                         " FROM replay_records ORDER BY operation_identity LIMIT " +
                         std::to_string(kListPage));
    list_next = prepare(std::string("SELECT operation_identity, ") + kColumns +
                        " FROM replay_records WHERE operation_identity > ?1 "
                        "ORDER BY operation_identity LIMIT " +
                        std::to_string(kListPage));
    begin = prepare("BEGIN IMMEDIATE");
    commit = prepare("COMMIT");
    rollback = prepare("ROLLBACK");
  }

  // Ends an open transaction, whatever state a fault left it in.
  void roll_back() noexcept {
    sqlite3_reset(insert.get());
    sqlite3_reset(lookup.get());
    if (sqlite3_get_autocommit(db) == 0) {
      sqlite3_step(rollback.get());
      sqlite3_reset(rollback.get());
    }
  }

  void step_done(sqlite3_stmt* statement, const char* what) {
    const int rc = sqlite3_step(statement);
    if (rc != SQLITE_DONE) {
      std::string message = prefix + what + ": " + sqlite3_errmsg(db);
      sqlite3_reset(statement);
      throw ReplayStoreError(message);
    }
    sqlite3_reset(statement);
  }

  void bind_bytes(sqlite3_stmt* statement, int index, std::string_view bytes) {
    // A null pointer would bind NULL instead of an empty value.
    const int rc = bytes.empty() ? sqlite3_bind_zeroblob(statement, index, 0)
                                 : sqlite3_bind_blob64(statement, index, bytes.data(), bytes.size(),
                                                       SQLITE_STATIC);
    if (rc != SQLITE_OK) fail("cannot bind a value");
  }

  void bind_integer(sqlite3_stmt* statement, int index, std::uint64_t value) {
    if (sqlite3_bind_int64(statement, index, to_stored(value)) != SQLITE_OK) {
      fail("cannot bind a value");
    }
  }

  [[noreturn]] void damaged(std::string_view operation_identity, const char* why) const {
    throw ReplayStoreError(prefix + "damaged record under operation identity " +
                           std::string(operation_identity) + ": " + why);
  }

  // The record in the columns of kColumns, starting at `first`.
  TransformProvenance read_record(sqlite3_stmt* statement, int first,
                                  std::string operation_identity) const {
    const auto view = [&](int column) {
      const int at = first + column;
      if (sqlite3_column_type(statement, at) != SQLITE_BLOB) {
        damaged(operation_identity, "a text column does not hold bytes");
      }
      const void* data = sqlite3_column_blob(statement, at);
      const int size = sqlite3_column_bytes(statement, at);
      return size > 0
                 ? std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(size))
                 : std::string_view();
    };
    const auto bytes = [&](int column, std::string& out) { out.assign(view(column)); };
    const auto integer = [&](int column) {
      const int at = first + column;
      if (sqlite3_column_type(statement, at) != SQLITE_INTEGER) {
        damaged(operation_identity, "a number column does not hold an integer");
      }
      return from_stored(sqlite3_column_int64(statement, at));
    };
    TransformProvenance record;
    bytes(0, record.parent);
    record.content_id = integer(1);
    bytes(2, record.transform_id);
    bytes(3, record.model_id);
    bytes(4, record.prompt_id);
    record.policy_hash = integer(5);
    record.loss = integer(6);
    std::optional<std::vector<TokenId>> decoded = decode_tokens(view(7));
    if (!decoded) damaged(operation_identity, "token bytes are not a multiple of four");
    record.output_tokens = std::move(*decoded);
    const std::uint64_t replayed = integer(8);
    if (replayed > 1) damaged(operation_identity, "replayed is neither 0 nor 1");
    record.replayed = replayed == 1;
    record.operation_identity = std::move(operation_identity);
    return record;
  }

  std::optional<TransformProvenance> find(std::string_view operation_identity) {
    sqlite3_stmt* statement = lookup.get();
    const ResetOnExit reset(statement);
    bind_bytes(statement, 1, operation_identity);
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) fail("lookup failed");
    return read_record(statement, 0, std::string(operation_identity));
  }

  // Inserts `record` unless its identity is stored; a stored record that
  // differs is a collision. Runs inside the commit's transaction.
  void put(const TransformProvenance& record) {
    sqlite3_stmt* statement = insert.get();
    const std::string tokens = encode_tokens(record.output_tokens);
    bind_bytes(statement, 1, record.operation_identity);
    bind_bytes(statement, 2, record.parent);
    bind_integer(statement, 3, record.content_id);
    bind_bytes(statement, 4, record.transform_id);
    bind_bytes(statement, 5, record.model_id);
    bind_bytes(statement, 6, record.prompt_id);
    bind_integer(statement, 7, record.policy_hash);
    bind_integer(statement, 8, record.loss);
    bind_bytes(statement, 9, tokens);
    bind_integer(statement, 10, record.replayed ? 1 : 0);
    step_done(statement, "commit failed");
    if (sqlite3_changes(db) == 1) return;
    // The identity was stored already, by an earlier call, another process
    // or an equal record earlier in this batch.
    const std::optional<TransformProvenance> stored = find(record.operation_identity);
    if (!stored) {
      throw ReplayStoreError(prefix + "commit failed: a record neither stored nor inserted");
    }
    if (!(*stored == record)) throw std::invalid_argument(std::string(kReplayCollisionMessage));
  }
};

SqliteReplayStore::SqliteReplayStore(const std::string& path, SqliteReplayStoreOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->open(path, options);
}

SqliteReplayStore::~SqliteReplayStore() = default;
SqliteReplayStore::SqliteReplayStore(SqliteReplayStore&&) noexcept = default;
SqliteReplayStore& SqliteReplayStore::operator=(SqliteReplayStore&&) noexcept = default;

std::optional<TransformProvenance> SqliteReplayStore::lookup(std::string_view operation_identity) {
  if (!impl_) throw ReplayStoreError("sqlite replay store: used after a move");
  return impl_->find(operation_identity);
}

void SqliteReplayStore::commit(std::span<const TransformProvenance* const> records) {
  if (!impl_) throw ReplayStoreError("sqlite replay store: used after a move");
  check_batch(records);
  if (records.empty()) return;
  Impl& impl = *impl_;
  // A fault that SQLite could not roll back itself must not leave the next
  // call inside this one's transaction.
  impl.roll_back();
  impl.step_done(impl.begin.get(), "cannot start the commit");
  try {
    for (const TransformProvenance* record : records) impl.put(*record);
  } catch (...) {
    impl.roll_back();
    throw;
  }
  const int rc = sqlite3_step(impl.commit.get());
  if (rc == SQLITE_DONE) {
    sqlite3_reset(impl.commit.get());
    return;
  }
  std::string cause = impl.prefix + "commit failed: " + sqlite3_errmsg(impl.db);
  sqlite3_reset(impl.commit.get());
  impl.roll_back();
  // A lock wait ends before anything is written. Any other failure of the
  // COMMIT itself may come after the records reached the WAL file: a sync
  // that fails with an I/O error leaves them there, and a restart may find
  // them whole. Whether they are stored is then unknown, never "nothing".
  const int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) throw ReplayStoreError(cause);
  throw ReplayStoreError(std::string(kCommitOutcomeUnknown) + cause);
}

void SqliteReplayStore::for_each(const std::function<void(const TransformProvenance&)>& visit) {
  if (!impl_) throw ReplayStoreError("sqlite replay store: used after a move");
  Impl& impl = *impl_;
  // Page by page, each page in a read transaction of its own that ends
  // before `visit` sees its records: a long listing never pins the WAL.
  // Records are only ever added, so every record stored before the listing
  // began is visited once; one stored meanwhile may be visited or not.
  std::vector<TransformProvenance> page;
  std::optional<std::string> last;
  for (;;) {
    page.clear();
    sqlite3_stmt* statement = last ? impl.list_next.get() : impl.list_first.get();
    {
      const ResetOnExit reset(statement);
      if (last) impl.bind_bytes(statement, 1, *last);
      for (;;) {
        const int rc = sqlite3_step(statement);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) impl.fail("listing failed");
        if (sqlite3_column_type(statement, 0) != SQLITE_BLOB) {
          throw ReplayStoreError(impl.prefix +
                                 "damaged record: an operation identity is not bytes");
        }
        const auto* key = static_cast<const char*>(sqlite3_column_blob(statement, 0));
        const int size = sqlite3_column_bytes(statement, 0);
        std::string identity;
        if (size > 0) identity.assign(key, static_cast<std::size_t>(size));
        // A file whose keys were rewritten out of order would list an
        // identity twice, and page after page without end.
        const std::string* before = !page.empty() ? &page.back().operation_identity
                                    : last        ? &*last
                                                  : nullptr;
        if (before != nullptr && !(*before < identity)) {
          throw ReplayStoreError(impl.prefix + "damaged file: operation identity " + identity +
                                 " is listed after " + *before);
        }
        page.push_back(impl.read_record(statement, 1, std::move(identity)));
      }
    }
    for (const TransformProvenance& record : page) visit(record);
    if (page.size() < static_cast<std::size_t>(kListPage)) return;
    last = page.back().operation_identity;
  }
}

std::vector<std::string> SqliteReplayStore::file_faults() {
  if (!impl_) throw ReplayStoreError("sqlite replay store: used after a move");
  Impl& impl = *impl_;
  std::vector<std::string> faults;
  {
    const Statement check = impl.prepare("PRAGMA quick_check", "cannot check the file");
    for (;;) {
      const int rc = sqlite3_step(check.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) impl.fail("cannot check the file");
      const unsigned char* text = sqlite3_column_text(check.get(), 0);
      const std::string line = text == nullptr ? "" : reinterpret_cast<const char*>(text);
      if (line != "ok") faults.push_back("quick_check: " + line);
    }
  }
  // The keys in the order the file keeps them (a plain scan, which no sort
  // can put right): lookups search that order, so a key out of place hides
  // records from them.
  const Statement keys =
      impl.prepare("SELECT operation_identity FROM replay_records", "cannot check the file");
  std::string previous;
  bool first = true;
  for (;;) {
    const int rc = sqlite3_step(keys.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) impl.fail("cannot check the file");
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(keys.get(), 0));
    const int size = sqlite3_column_bytes(keys.get(), 0);
    std::string key;
    if (size > 0 && bytes != nullptr) key.assign(bytes, static_cast<std::size_t>(size));
    if (!first && !(previous < key)) {
      faults.push_back("operation identity " + key + " is stored after " + previous +
                       ": keys out of order");
    }
    first = false;
    previous = std::move(key);
  }
  return faults;
}

}  // namespace Quillon::Core::Orchestration
