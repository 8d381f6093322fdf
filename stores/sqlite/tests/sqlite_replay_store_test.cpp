// The SQLite store keeps every field byte for byte, commits a call whole or
// not at all, gives govern the results a ReplayStore gives, refuses files it
// does not own without touching them, and turns every fault into one
// ReplayStoreError after which the next call works.
#include "context_governor/sqlite_replay_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>  // chmod
#include <unistd.h>    // geteuid, setuid, setgid, pipe, read, write, _exit

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "collision_fixture.h"
#include "context_governor/govern.h"
#include "context_governor/replay_backend.h"
#include "context_governor/replay_store.h"
#include "failing_sync_vfs.h"
#include "sqlite_test_support.h"
#include "support/fixtures.h"

namespace Quillon::Core::Orchestration {
namespace {

using sqlite_test::make_record;
using sqlite_test::pointers;
using sqlite_test::TempDir;
using Testing::make_policy;
using Testing::make_segment;
using Testing::RecordingTransform;

// The collision message that govern and the stores give when two different records claim one
// operation identity. The row tables compare whole messages, so it appears with the
// "invalid_argument: " prefix that thrown_by adds.
constexpr const char* kCollision = "context replay operation identity collision";

// Collects a backend's records in the order its for_each visits them, so a comparison checks the
// visit order as well as the contents.
std::vector<TransformProvenance> listed(IReplayBackend& backend) {
  std::vector<TransformProvenance> out;
  backend.for_each([&](const TransformProvenance& r) { out.push_back(r); });
  return out;
}

// A ReplayStore is listed by copying it into a MemoryReplayBackend and listing the copy. Its
// records therefore come in the memory backend's order and compare directly with the other
// backends' listings.
std::vector<TransformProvenance> listed(const ReplayStore& store) {
  MemoryReplayBackend copy(store);
  return listed(copy);
}

// The message of what `call` throws, prefixed with the exception's kind.
std::string thrown_by(const std::function<void()>& call) {
  // The narrower handlers come first, so an invalid_argument is reported under its own kind and
  // not caught by the std::exception handler.
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument: ") + e.what();
  } catch (const ReplayStoreError& e) {
    return std::string("ReplayStoreError: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("exception: ") + e.what();
  }
  // Reached only when call returns normally; the row tables use "<nothing>" to mean that no throw
  // is expected.
  return "<nothing>";
}

// Reads the file whole and in binary, so a comparison before and after an open shows that not one
// byte changed.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates or truncates the file, then writes the bytes exactly. Passing "" leaves a zero-length
// file.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Holds names only, without paths, so sets taken before and after an open show whether any file,
// such as a -wal or -shm, appeared or vanished.
std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A plain connection, for shaping files and holding locks the way another
// program would.
class Raw {
 public:
  // The handle belongs to this object and is closed in the destructor. Copying is deleted so the
  // handle is never closed twice.
  explicit Raw(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
  }
  ~Raw() { sqlite3_close(db_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  // Runs the SQL through sqlite3_exec. On failure it frees SQLite's error string and then throws a
  // runtime_error that carries both the SQL and the message.
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string message = error != nullptr ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(sql + ": " + message);
    }
  }

  std::string text(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr);
    std::string out;
    if (sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(statement, 0);
      out = t != nullptr ? reinterpret_cast<const char*>(t) : "";
    }
    sqlite3_finalize(statement);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The records cover edge values: the largest uint64, 1 << 63, empty strings, a key and a parent
// with an embedded NUL, a 0xff byte, an empty key, and a key ("1") that is a prefix of another
// ("10").
TEST(SqliteReplayStore, KeepsEveryFieldByteForByteAndListsInByteOrder) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The keys "9", "10" and "1" sort as bytes, not as numbers: "1" < "10" < "9".
  std::vector<TransformProvenance> records = {
      {"9",
       "old",
       kMax,
       "summary-engine",
       "model-7",
       "prompt-3",
       1ULL << 63,
       kMax - 1,
       {0x04030201, 0xffffffff, 0},
       false},
      {"10", "", 0, "", "", "", 0, 0, {}, true},
      {std::string("a\0b", 3), std::string("p\0\xff", 3), 5, "t", "m", "p", 6, 7, {1}, false},
      {"\xff", "high", 1, "t", "m", "p", 2, 3, {2}, false},
      {"", "empty key", 1, "t", "m", "p", 2, 3, {3}, false},
      {"1", "prefix of 10", 1, "t", "m", "p", 2, 3, {4}, false},
  };
  {
    // The inner scope closes the first store before reopening, so every check below reads what
    // reached the file.
    SqliteReplayStore store(path);
    store.commit(pointers(records));
  }
  SqliteReplayStore reopened(path);
  for (const TransformProvenance& r : records) {
    // The failure is labelled by parent because several operation identities hold a NUL, a 0xff
    // byte or nothing at all.
    SCOPED_TRACE(r.parent);
    EXPECT_EQ(reopened.lookup(r.operation_identity), r);
  }
  EXPECT_EQ(reopened.lookup("2"), std::nullopt);
  // "a\0" is a stored key cut short by one byte. It must miss, which shows that lookup compares
  // the full byte length and does not stop at the NUL.
  EXPECT_EQ(reopened.lookup(std::string("a\0", 2)), std::nullopt);

  std::vector<TransformProvenance> sorted = records;
  // char_traits<char> compares bytes as unsigned char, so this order matches a byte comparison:
  // "", "1", "10", "9", "a\0b", "\xff".
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.operation_identity < b.operation_identity;
  });
  EXPECT_EQ(listed(reopened), sorted);

  // The stored form: tokens four little-endian bytes each, 64-bit values as
  // their signed two's-complement reinterpretation.
  Raw raw(path);
  // Tokens {0x04030201, 0xffffffff, 0} are stored as 01 02 03 04, FF FF FF FF, 00 00 00 00, so
  // hex() gives these 24 digits.
  EXPECT_EQ(raw.text("SELECT hex(output_tokens) FROM replay_records WHERE operation_identity = "
                     "CAST('9' AS BLOB)"),
            "01020304FFFFFFFF00000000");
  // In record "9", content_id kMax reads back as -1, policy_hash 1 << 63 as INT64_MIN, and loss
  // kMax - 1 as -2.
  EXPECT_EQ(raw.text("SELECT content_id || ' ' || policy_hash || ' ' || loss FROM replay_records "
                     "WHERE operation_identity = CAST('9' AS BLOB)"),
            "-1 -9223372036854775808 -2");
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.text("PRAGMA user_version"), "1");
  EXPECT_EQ(raw.text("PRAGMA application_id"), std::to_string(0x43475250));
}

// Each row starts from its own file that holds only a, commits one batch on top of it, and checks
// the outcome in memory, after a reopen, and for locks left behind.
TEST(SqliteReplayStore, CommitsABatchWholeOrNotAtAll) {
  const TransformProvenance a = make_record("a", 1);
  const TransformProvenance b = make_record("b", 2);
  const TransformProvenance c = make_record("c", 3);
  // a_other and b_other keep the identity of a and b but change one field. Committing either
  // beside the original is a collision, not a duplicate.
  TransformProvenance a_other = a;
  a_other.loss += 1;
  TransformProvenance b_other = b;
  b_other.output_tokens.push_back(5);
  struct Row {
    const char* name;
    std::vector<TransformProvenance> batch;
    std::string thrown;
    std::vector<TransformProvenance> stored;  // afterwards, in key order
  };
  // In both collision rows only a remains, so b and c are dropped even though they come before the
  // colliding record. Exact repeats, including a record already stored, are accepted and stored
  // once.
  const std::vector<Row> rows = {
      {"collides with a stored record last",
       {b, c, a_other},
       "invalid_argument: " + std::string(kCollision),
       {a}},
      {"collides within the batch",
       {b, c, b_other},
       "invalid_argument: " + std::string(kCollision),
       {a}},
      {"equal records stored and repeated", {b, a, b, c}, "<nothing>", {a, b, c}},
      {"empty batch", {}, "<nothing>", {a}},
  };
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // One file per row, named after the row, so no row sees another row's records.
    const std::string path = dir.file(std::string(row.name) + ".db");
    SqliteReplayStore store(path);
    store.commit(pointers({a}));
    EXPECT_EQ(thrown_by([&] { store.commit(pointers(row.batch)); }), row.thrown);
    EXPECT_EQ(listed(store), row.stored);
    // A second connection reads the file itself. This shows the rollback reached the disk and is
    // not just the first connection's state.
    SqliteReplayStore reopened(path);
    EXPECT_EQ(listed(reopened), row.stored);
    // No transaction is left open: another connection can write at once.
    SqliteReplayStore other(path, {.busy_timeout = std::chrono::milliseconds(0)});
    EXPECT_NO_THROW(other.commit(pointers({make_record("z", 26)})));
  }
}

// --- The same results as a ReplayStore -----------------------------------

// "system" 3 tokens, h1..h3 8 tokens each, "input" 4: 31 tokens against a
// prompt capacity of 15, so all three history segments are reduced.
std::vector<ContextSegment> three_histories(RetentionClass history) {
  return {make_segment("system", SegmentCategory::SYSTEM, RetentionClass::REQUIRED, 0, 3),
          make_segment("h1", SegmentCategory::HISTORY, history, 1, 8),
          make_segment("h2", SegmentCategory::HISTORY, history, 2, 8),
          make_segment("h3", SegmentCategory::HISTORY, history, 3, 8),
          make_segment("input", SegmentCategory::INPUT, RetentionClass::REQUIRED, 4, 4)};
}

// Both overflow kinds share this policy. Only window and kv_budget change from make_policy's
// defaults, so rows built on it differ only in kind and segments.
ContextPolicy three_history_policy(OverflowPolicy kind) {
  ContextPolicy policy = make_policy(kind);
  policy.window = 19;
  policy.kv_budget = 0;
  return policy;
}

// kNone starts from an empty store. kAll stores every record a fresh call would stage, kFirst
// stores only the first, and kMismatch stores the first with a changed content_id.
enum class Prefill { kNone, kAll, kFirst, kMismatch };

// One case, run against the reference ReplayStore and three backends. replay is passed as govern's
// last argument, and transform_fails makes the transform fail with "engine down".
struct SameRow {
  const char* name;
  ContextPolicy policy;
  std::vector<ContextSegment> segments;
  Prefill prefill;
  bool replay;
  bool transform_fails;
};

// Everything compared across backends: the thrown text ("<nothing>" if none), the result, the
// records afterwards, and how often the transform was called.
struct Outcome {
  std::string thrown;
  GovernanceResult result;
  std::vector<TransformProvenance> stored;
  std::uint32_t calls = 0;
};

// The records a fresh call on the row's input stages, through a store that
// is then used to pre-fill the stores of the row.
std::vector<TransformProvenance> prefill_of(const SameRow& row) {
  if (row.prefill == Prefill::kNone) return {};
  RecordingTransform transform;
  MemoryReplayBackend fresh;
  // The records are made by a non-replaying call on a scratch memory backend, so every store in
  // the row is pre-filled with the same set.
  const GovernanceResult made = govern(row.policy, row.segments, &transform, &fresh, false);
  std::vector<TransformProvenance> records = listed(fresh);
  // A pre-fill row whose fresh call staged nothing would test nothing, so that case is a failure.
  if (!made.context || records.empty()) ADD_FAILURE() << "pre-fill call failed";
  if (row.prefill == Prefill::kFirst) records.resize(std::min<std::size_t>(records.size(), 1));
  if (row.prefill == Prefill::kMismatch) {
    records.resize(std::min<std::size_t>(records.size(), 1));
    // Adding 1 to content_id keeps the operation identity but changes the content, so the stored
    // record no longer matches the one the call computes.
    for (TransformProvenance& r : records) r.content_id += 1;
  }
  return records;
}

Outcome run(const SameRow& row, const std::function<GovernanceResult(RecordingTransform*)>& call,
            const std::function<std::vector<TransformProvenance>()>& stored) {
  // Each run builds its own identically configured transform, so the call counts from different
  // backends can be compared.
  RecordingTransform transform({77}, 40000);
  if (row.transform_fails) transform.failing("engine down");
  Outcome outcome;
  // If call throws, result keeps its default value, and thrown records the kind and message.
  outcome.thrown = thrown_by([&] { outcome.result = call(&transform); });
  // The records are read after the call through a function, which lets the file case read them
  // through a fresh connection.
  outcome.stored = stored();
  outcome.calls = transform.calls();
  return outcome;
}

TEST(SqliteGovern, GivesTheResultsAndRecordsOfAReplayStore) {
  const std::vector<SameRow> rows = {
      {"summarise, fresh store", three_history_policy(OverflowPolicy::SUMMARISE),
       three_histories(RetentionClass::SUMMARISABLE), Prefill::kNone, false, false},
      {"externalize, fresh store", three_history_policy(OverflowPolicy::EXTERNALIZE),
       three_histories(RetentionClass::EVICTABLE), Prefill::kNone, false, false},
      {"summarise, every record stored", three_history_policy(OverflowPolicy::SUMMARISE),
       three_histories(RetentionClass::SUMMARISABLE), Prefill::kAll, false, false},
      {"summarise, one record stored", three_history_policy(OverflowPolicy::SUMMARISE),
       three_histories(RetentionClass::SUMMARISABLE), Prefill::kFirst, false, false},
      {"replay, every record stored", three_history_policy(OverflowPolicy::SUMMARISE),
       three_histories(RetentionClass::SUMMARISABLE), Prefill::kAll, true, false},
      {"replay, one record stored", three_history_policy(OverflowPolicy::SUMMARISE),
       three_histories(RetentionClass::SUMMARISABLE), Prefill::kFirst, true, false},
      {"replay, empty store", three_history_policy(OverflowPolicy::EXTERNALIZE),
       three_histories(RetentionClass::SUMMARISABLE), Prefill::kNone, true, false},
      {"stored record does not match", three_history_policy(OverflowPolicy::SUMMARISE),
       three_histories(RetentionClass::SUMMARISABLE), Prefill::kMismatch, false, false},
      {"transform fails after a replayed record", three_history_policy(OverflowPolicy::SUMMARISE),
       three_histories(RetentionClass::SUMMARISABLE), Prefill::kFirst, false, true},
      {"two records of the call collide", collision_fixture::policy(),
       collision_fixture::segments(), Prefill::kNone, false, false},
  };
  // A running number gives each row its own database file.
  TempDir dir;
  int file_number = 0;
  for (const SameRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<TransformProvenance> prefill = prefill_of(row);
    const std::vector<ContextSegment> before = row.segments;

    ReplayStore store;
    // The reference ReplayStore is filled through record_all; the backends below get the same
    // records through commit.
    record_all(store, pointers(prefill));
    const Outcome expected = run(
        row,
        [&](RecordingTransform* t) {
          return govern(row.policy, row.segments, t, &store, row.replay);
        },
        [&] { return listed(store); });

    MemoryReplayBackend memory;
    memory.commit(pointers(prefill));
    const Outcome in_memory = run(
        row,
        [&](RecordingTransform* t) {
          return govern(row.policy, row.segments, t, &memory, row.replay);
        },
        [&] { return listed(memory); });

    // ":memory:" gives this connection a private database, so this run never touches a file.
    SqliteReplayStore private_db(":memory:");
    private_db.commit(pointers(prefill));
    const Outcome sqlite_memory = run(
        row,
        [&](RecordingTransform* t) {
          return govern(row.policy, row.segments, t, &private_db, row.replay);
        },
        [&] { return listed(private_db); });

    const std::string path = dir.file(std::to_string(file_number++) + ".db");
    // The temporary store is destroyed at the end of the statement. The store opened inside the
    // call therefore finds the pre-fill already in the file.
    SqliteReplayStore(path).commit(pointers(prefill));
    const Outcome sqlite_file = run(
        row,
        [&](RecordingTransform* t) {
          // The store is opened inside the call and closed when it returns, so the records are
          // read back afterwards through a new connection.
          SqliteReplayStore file(path);
          return govern(row.policy, row.segments, t, &file, row.replay);
        },
        [&] {
          SqliteReplayStore reopened(path);
          return listed(reopened);
        });

    // Every backend must match the reference in the thrown text, the result and the transform call
    // count.
    for (const Outcome* backend : {&in_memory, &sqlite_memory, &sqlite_file}) {
      EXPECT_EQ(backend->thrown, expected.thrown);
      EXPECT_EQ(backend->result, expected.result);
      EXPECT_EQ(backend->calls, expected.calls);
    }
    if (expected.thrown == "<nothing>") {
      EXPECT_EQ(in_memory.stored, expected.stored);
    } else {
      // A ReplayStore keeps the records before the colliding one; a backend
      // keeps none of the call's.
      EXPECT_EQ(expected.thrown, "invalid_argument: " + std::string(kCollision));
      // The reference kept exactly one record of the call beyond the pre-fill before the collision
      // threw.
      EXPECT_EQ(expected.stored.size(), prefill.size() + 1);
      EXPECT_EQ(in_memory.stored, prefill);
    }
    EXPECT_EQ(sqlite_memory.stored, in_memory.stored);
    EXPECT_EQ(sqlite_file.stored, in_memory.stored);
    // No backend may alter the caller's segments, whatever the outcome.
    EXPECT_EQ(row.segments, before);
  }
}

// --- Files that are not this store's --------------------------------------

TEST(SqliteReplayStore, RefusesFilesItDoesNotOwnAndLeavesThemAsTheyWere) {
  struct Row {
    const char* name;
    // make shapes the file at path into the case under test before the store opens it.
    std::function<void(const std::string&)> make;
    std::string message;  // after "sqlite replay store <path>: "
  };
  const std::vector<Row> rows = {
      {"not a database",
       [](const std::string& path) {
         write_bytes(
             path, std::string("just some text, not a database at all\n") + std::string(4096, 'x'));
       },
       "cannot read the file as a SQLite database: file is not a database"},
      {"another application's database",
       [](const std::string& path) {
         Raw raw(path);
         raw.exec("CREATE TABLE accounts (id INTEGER PRIMARY KEY, owner TEXT)");
         raw.exec("INSERT INTO accounts VALUES (1, 'someone')");
       },
       "not a context-governor replay store (a database of another application, "
       "application_id 0)"},
      {"another application's id on an empty database",
       [](const std::string& path) { Raw(path).exec("PRAGMA application_id = 7"); },
       "not a context-governor replay store (a database of another application, "
       "application_id 7)"},
      {"a newer schema version",
       [](const std::string& path) {
         { SqliteReplayStore store(path); }
         Raw(path).exec("PRAGMA user_version = 2");
       },
       "schema version 2 is newer than this build's 1"},
      {"this store's id without its table",
       [](const std::string& path) {
         Raw raw(path);
         raw.exec("PRAGMA application_id = " + std::to_string(0x43475250));
         raw.exec("PRAGMA user_version = 1");
       },
       "damaged replay store: schema version 1 without its replay_records table"},
  };
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir.file("victim.db");
    // Every row reuses the name victim.db, so the file and any -wal or -shm left by the previous
    // row are removed first.
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    row.make(path);
    // The bytes and the file names are captured after make and before the open, so the comparisons
    // below cover the refused open alone.
    const std::string bytes = read_bytes(path);
    const std::set<std::string> files = files_in(dir.path());

    // The message carries the path the store was given, followed by the row's cause.
    EXPECT_EQ(thrown_by([&] { SqliteReplayStore store(path); }),
              "ReplayStoreError: sqlite replay store " + path + ": " + row.message);
    EXPECT_EQ(read_bytes(path), bytes);
    EXPECT_EQ(files_in(dir.path()), files);

    // The next store opened works.
    SqliteReplayStore next(dir.file("next.db"));
    // A refused open leaves nothing that prevents a new store elsewhere from working. The row name
    // serves as the key.
    EXPECT_NO_THROW(next.commit(pointers({make_record(row.name, 1)})));
  }
}

TEST(SqliteReplayStore, InitialisesAnEmptyFileAndKeepsFileNamesPlain) {
  TempDir dir;
  const std::string empty = dir.file("empty.db");
  // A zero-length file counts as an empty database, which the store initialises and then uses.
  write_bytes(empty, "");
  SqliteReplayStore(empty).commit(pointers({make_record("k", 1)}));
  EXPECT_EQ(SqliteReplayStore(empty).lookup("k"), make_record("k", 1));

  // A name that looks like a URI names a file; its query changes nothing.
  const std::filesystem::path old = std::filesystem::current_path();
  // The working directory is changed so the relative name lands inside dir, and it is restored
  // straight after.
  std::filesystem::current_path(dir.path());
  { SqliteReplayStore("file:uri.db?mode=memory").commit(pointers({make_record("u", 2)})); }
  std::filesystem::current_path(old);
  // A file with the literal name exists. So "file:" and "?mode=memory" were not read as a URI that
  // would have made an in-memory database.
  EXPECT_TRUE(std::filesystem::exists(dir.file("file:uri.db?mode=memory")));
}

TEST(SqliteReplayStore, AMovedStoreKeepsWorking) {
  // A ":memory:" database exists only as long as its connection is open. A store that reopened on
  // move would come back empty, so both moves must carry the connection over.
  SqliteReplayStore first(":memory:");
  first.commit(pointers({make_record("m", 1)}));
  SqliteReplayStore second(std::move(first));
  EXPECT_EQ(second.lookup("m"), make_record("m", 1));
  SqliteReplayStore third(":memory:");
  // Move assignment replaces a store that already has its own open in-memory database.
  third = std::move(second);
  EXPECT_EQ(third.lookup("m"), make_record("m", 1));
}

// --- Faults --------------------------------------------------------------

// What govern with `store` must leave when the store faults: one message, no
// context, the caller's segments as they were. The store's records are then
// compared by the caller.
void expect_store_fault(IReplayBackend& store, bool replay, const std::string& cause) {
  // The same policy and segments as expect_govern_works, so a failure here and a success there
  // differ only in the store's state.
  const ContextPolicy policy = three_history_policy(OverflowPolicy::SUMMARISE);
  const std::vector<ContextSegment> segments = three_histories(RetentionClass::SUMMARISABLE);
  const std::vector<ContextSegment> before = segments;
  RecordingTransform transform;
  // replay chooses whether the fault is expected during the call's lookups or during its commit.
  const GovernanceResult result = govern(policy, segments, &transform, &store, replay);
  EXPECT_FALSE(result.context.has_value());
  // The only error is the store's cause behind govern's prefix.
  EXPECT_EQ(result.errors, std::vector<std::string>{"context replay store failed: " + cause});
  EXPECT_EQ(segments, before);
}

// The govern call of expect_store_fault, now succeeding.
void expect_govern_works(IReplayBackend& store) {
  const ContextPolicy policy = three_history_policy(OverflowPolicy::SUMMARISE);
  const std::vector<ContextSegment> segments = three_histories(RetentionClass::SUMMARISABLE);
  RecordingTransform transform;
  const GovernanceResult result = govern(policy, segments, &transform, &store, false);
  ASSERT_TRUE(result.context.has_value());
  // Three transforms: one for each history segment the policy reduces.
  EXPECT_EQ(result.context->transforms.size(), 3u);
}

TEST(SqliteGovernFault, ALockHeldPastTheTimeoutFailsTheCommitAndTheNextCallWorks) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  const std::string prefix = "sqlite replay store " + path + ": ";
  // A 50 ms busy timeout makes the blocked commit fail quickly.
  SqliteReplayStore store(path, {.busy_timeout = std::chrono::milliseconds(50)});
  const std::vector<TransformProvenance> kept = {make_record("kept", 1)};
  store.commit(pointers(kept));
  {
    // Another connection writing: lookups go on, the commit times out.
    Raw writer(path);
    // BEGIN IMMEDIATE takes the write lock and holds it until writer is destroyed at the end of
    // the block. In WAL mode readers go on, so the call's lookups succeed and only its commit
    // times out.
    writer.exec("BEGIN IMMEDIATE");
    expect_store_fault(store, false, prefix + "cannot start the commit: database is locked");
    EXPECT_EQ(listed(store), kept);
  }
  expect_govern_works(store);
  // Four records: kept plus the three from the call that now works.
  EXPECT_EQ(listed(store).size(), 4u);
}

TEST(SqliteGovernFault, AFullDiskFailsTheCommitAndWritesNothing) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  const std::string prefix = "sqlite replay store " + path + ": ";
  { SqliteReplayStore store(path); }
  // Room for a few small records, not for a few hundred kilobytes.
  const std::int64_t pages = std::stoll(Raw(path).text("PRAGMA page_count"));
  SqliteReplayStore store(path, {.max_page_count = static_cast<std::uint32_t>(pages + 2)});
  std::vector<TransformProvenance> big;
  for (std::uint64_t i = 0; i < 20; ++i)
    big.push_back(make_record("big-" + std::to_string(i), i, 4000));
  EXPECT_EQ(thrown_by([&] { store.commit(pointers(big)); }),
            "ReplayStoreError: " + prefix + "commit failed: database or disk is full");
  // None of the twenty records is stored, because the whole batch failed together.
  EXPECT_EQ(listed(store), std::vector<TransformProvenance>{});

  // Through govern: one message, nothing stored. The records are made large
  // by a transform that keeps most of a big segment.
  ContextPolicy policy = make_policy(OverflowPolicy::SUMMARISE);
  policy.window = 40'000;
  policy.output_reserve = 4;
  policy.kv_budget = 0;
  const std::vector<ContextSegment> segments = {
      make_segment("system", SegmentCategory::SYSTEM, RetentionClass::REQUIRED, 0, 3),
      make_segment("h1", SegmentCategory::HISTORY, RetentionClass::SUMMARISABLE, 1, 30'000),
      make_segment("h2", SegmentCategory::HISTORY, RetentionClass::SUMMARISABLE, 2, 30'000),
      make_segment("input", SegmentCategory::INPUT, RetentionClass::REQUIRED, 3, 4)};
  // Each reduced history becomes 15,000 tokens of four bytes each, which is 60,000 bytes per
  // record. That is far beyond two extra pages, so the call's commit cannot fit.
  RecordingTransform keeps_much(std::vector<TokenId>(15'000, 3), 1);
  const GovernanceResult result = govern(policy, segments, &keeps_much, &store, false);
  EXPECT_FALSE(result.context.has_value());
  EXPECT_EQ(result.errors, std::vector<std::string>{"context replay store failed: " + prefix +
                                                    "commit failed: database or disk is full"});
  // The failed commit stores none of the call's records.
  EXPECT_EQ(listed(store), std::vector<TransformProvenance>{});

  // A call that fits works.
  expect_govern_works(store);
}

TEST(SqliteGovernFault, ADamagedRecordIsAFaultNotAResult) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  const std::string prefix = "sqlite replay store " + path + ": ";
  const ContextPolicy policy = three_history_policy(OverflowPolicy::SUMMARISE);
  const std::vector<ContextSegment> segments = three_histories(RetentionClass::SUMMARISABLE);
  std::string op;
  {
    SqliteReplayStore store(path);
    RecordingTransform transform;
    const GovernanceResult made = govern(policy, segments, &transform, &store, false);
    ASSERT_TRUE(made.context.has_value());
    // The identity of the first record the call staged, which is the one damaged below.
    op = made.context->transforms[0].operation_identity;
  }
  // Five bytes cannot split into four-byte tokens, so decoding the row must fail.
  Raw(path).exec(
      "UPDATE replay_records SET output_tokens = x'0102030405' WHERE "
      "operation_identity = CAST('" +
      op + "' AS BLOB)");
  SqliteReplayStore store(path);
  const std::string cause = prefix + "damaged record under operation identity " + op +
                            ": token bytes are not a multiple of four";
  // The lookup throws and does not return a record or a miss.
  EXPECT_EQ(thrown_by([&] { (void)store.lookup(op); }), "ReplayStoreError: " + cause);
  // In a replaying call the same fault comes back as govern's single error message.
  expect_store_fault(store, true, cause);
  // Listing meets the damaged row too and throws instead of skipping it.
  EXPECT_EQ(thrown_by([&] { listed(store); }), "ReplayStoreError: " + cause);

  // The next call, on records that are sound, works.
  ContextPolicy other = policy;
  // A different model_id, with which, as the checks below require, both a fresh and a replaying
  // call avoid the damaged record.
  other.model_id = "model-8";
  RecordingTransform transform;
  EXPECT_TRUE(govern(other, segments, &transform, &store, false).context.has_value());
  EXPECT_TRUE(govern(other, segments, &transform, &store, true).context.has_value());
}

TEST(SqliteGovernFault, ADamagedFileIsAFaultAtLookup) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  const ContextPolicy policy = three_history_policy(OverflowPolicy::SUMMARISE);
  const std::vector<ContextSegment> segments = three_histories(RetentionClass::SUMMARISABLE);
  {
    SqliteReplayStore store(path);
    RecordingTransform transform;
    ASSERT_TRUE(govern(policy, segments, &transform, &store, false).context.has_value());
  }
  // Page 2 is the records' table; a page type that does not exist damages it.
  std::string bytes = read_bytes(path);
  // When the store closed, its records were moved into the main file, which is two 4096-byte
  // pages.
  ASSERT_EQ(bytes.size(), 2 * 4096u);
  // The first byte of a b-tree page gives its type, and 0x7f is not a valid type.
  bytes[4096] = '\x7f';
  write_bytes(path, bytes);
  SqliteReplayStore store(path);
  expect_store_fault(
      store, true,
      "sqlite replay store " + path + ": lookup failed: database disk image is malformed");
  // The failed lookup leaves the file as it was.
  EXPECT_EQ(read_bytes(path), bytes);
}

// A store this process may not write. Root writes through any mode bits,
// so as root each row runs in a child that has given up root.
TEST(SqliteGovernFault, AStoreThatCannotBeWrittenServesLookupsAndRefusesCommits) {
  struct Row {
    const char* name;
    mode_t file_mode;
    mode_t dir_mode;
    // With writer_at_work set, the late records exist only in the WAL. The read-only store must
    // still find them there.
    bool writer_at_work;  // another connection holds the WAL open, with a record only there
    bool read_only_option;
    const char* commit_error;  // after "sqlite replay store <path>: "
  };
  const Row rows[] = {
      {"a read-only file", 0444, 0777, false, false,
       "commit failed: attempt to write a readonly database"},
      {"a read-only directory", 0666, 0555, false, false,
       "commit failed: attempt to write a readonly database"},
      {"a read-only file and directory", 0444, 0555, false, false,
       "commit failed: attempt to write a readonly database"},
      {"a read-only directory, a writer at work", 0644, 0555, true, false,
       "commit failed: attempt to write a readonly database"},
      {"the read_only option", 0644, 0777, false, true,
       "commit failed: attempt to write a readonly database"},
  };
  const ContextPolicy policy = three_history_policy(OverflowPolicy::SUMMARISE);
  const std::vector<ContextSegment> segments = three_histories(RetentionClass::SUMMARISABLE);
  ContextPolicy other = policy;
  other.model_id = "model-8";
  ContextPolicy late = policy;
  late.model_id = "model-9";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string path = dir.file("store.db");
    const std::string prefix = "sqlite replay store " + path + ": ";
    {
      SqliteReplayStore store(path);
      RecordingTransform transform;
      ASSERT_TRUE(govern(policy, segments, &transform, &store, false).context.has_value());
    }
    // It stays open until the row ends, so its connection keeps the WAL, and the late records in
    // it, outside the main file.
    std::optional<SqliteReplayStore> writer;
    if (row.writer_at_work) {
      // Its records stay in the WAL: the writer is open, and no checkpoint
      // has copied them into the file.
      writer.emplace(path);
      RecordingTransform transform;
      ASSERT_TRUE(govern(late, segments, &transform, &*writer, false).context.has_value());
      ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
    }
    // The mode bits are changed after the stores above wrote and closed.
    ASSERT_EQ(chmod(path.c_str(), row.file_mode), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), row.dir_mode), 0);
    const std::string bytes = read_bytes(path);

    // Replaying the stored calls must need no transform at all, which the call count of 0 shows. A
    // fresh call must fail at its commit, and afterwards replay must still work.
    const auto check = [&] {
      SqliteReplayStore store(path, {.read_only = row.read_only_option});
      RecordingTransform transform;
      EXPECT_TRUE(govern(policy, segments, &transform, &store, true).context.has_value());
      if (row.writer_at_work) {
        EXPECT_TRUE(govern(late, segments, &transform, &store, true).context.has_value());
      }
      EXPECT_EQ(transform.calls(), 0u);
      const GovernanceResult fresh = govern(other, segments, &transform, &store, false);
      EXPECT_FALSE(fresh.context.has_value());
      EXPECT_EQ(fresh.errors, std::vector<std::string>{"context replay store failed: " + prefix +
                                                       row.commit_error});
      // Three records from policy, plus three from late when a writer holds them in the WAL.
      EXPECT_EQ(listed(store).size(), row.writer_at_work ? 6u : 3u);
      EXPECT_TRUE(govern(policy, segments, &transform, &store, true).context.has_value());
    };
    if (geteuid() != 0) {
      check();
    } else {
      const pid_t child = sqlite_test::spawn([&] {
        // Drops to a fixed non-root group and user, group first while the process can still change
        // it. Exit code 2 reports that this failed, and the row is then skipped.
        if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
        check();
        std::fflush(nullptr);  // the child leaves through _exit
        // The child's exit code carries any failed expectation back to the parent.
        return ::testing::Test::HasFailure() ? 1 : 0;
      });
      const int status = sqlite_test::wait_for(child);
      if (status == 2) GTEST_SKIP() << "running as root and cannot give it up";
      EXPECT_EQ(status, 0);
    }
    // Neither the refused commits nor the lookups changed the main file.
    EXPECT_EQ(read_bytes(path), bytes);
    // A 0555 directory does not allow its entries to be removed, so write permission is restored
    // before dir goes out of scope.
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
  }
}

// A store opened read-only needs a store to read.
TEST(SqliteReplayStore, TheReadOnlyOptionNeverCreatesAStore) {
  TempDir dir;
  const std::string missing = dir.file("missing.db");
  // A missing file is not created; the open fails.
  EXPECT_EQ(thrown_by([&] { SqliteReplayStore store(missing, {.read_only = true}); }),
            "ReplayStoreError: sqlite replay store " + missing +
                ": cannot open: unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(missing));
  const std::string empty = dir.file("empty.db");
  write_bytes(empty, "");
  // An empty file cannot be initialised without writing, so a read-only open refuses it and leaves
  // it empty.
  EXPECT_EQ(thrown_by([&] { SqliteReplayStore store(empty, {.read_only = true}); }),
            "ReplayStoreError: sqlite replay store " + empty +
                ": holds no replay store yet, and it is opened read-only");
  EXPECT_EQ(read_bytes(empty), "");
  // A name with URI syntax in it stays a file name when opened read-only.
  const std::string odd = dir.file("a?mode=rwc&b#c%20.db");
  SqliteReplayStore(odd).commit(pointers({make_record("k", 1)}));
  EXPECT_EQ(SqliteReplayStore(odd, {.read_only = true}).lookup("k"), make_record("k", 1));
}

// A sync of the WAL that fails with an I/O error at COMMIT: the records were
// written to the WAL file and may be found whole after a crash, so the call
// reports the outcome as unknown, never as nothing written.
TEST(SqliteGovernFault, ASyncFailureAtCommitIsAnUnknownOutcome) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  const std::string prefix = "sqlite replay store " + path + ": ";
  const ContextPolicy policy = three_history_policy(OverflowPolicy::SUMMARISE);
  const std::vector<ContextSegment> segments = three_histories(RetentionClass::SUMMARISABLE);
  { SqliteReplayStore create(path); }

  int report[2];
  // The child sends govern's message back through the pipe.
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = sqlite_test::spawn([&]() -> int {
    close(report[0]);
    // From here on, syncs go through the failing VFS, but they fail only once armed is set.
    sqlite_test::failing_sync::install();
    SqliteReplayStore store(path);  // synchronous FULL: every commit syncs the WAL
    // A WAL with frames already: the failing sync is the commit's own, after
    // its frames were written, not the sync of a new WAL's header.
    store.commit(pointers({make_record("earlier", 1)}));
    RecordingTransform transform;
    // Armed only after the earlier commit, so that the first sync to fail belongs to this call's
    // commit.
    sqlite_test::failing_sync::armed = true;
    const GovernanceResult result = govern(policy, segments, &transform, &store, false);
    const std::string message = result.errors.empty() ? "<no message>" : result.errors[0];
    (void)!write(report[1], message.data(), message.size());
    close(report[1]);
    // A crash: nothing is closed, nothing checkpointed.
    _exit(result.context.has_value() ? 1 : 0);
  });
  // The parent closes its write end, so read returns 0 once the child closes its own end.
  close(report[1]);
  std::string message;
  char buffer[512];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) {
    message.append(buffer, static_cast<std::size_t>(n));
  }
  close(report[0]);
  // A status of 0 means the child's call failed. A status of 1 would mean govern returned a
  // context despite the failed sync.
  ASSERT_EQ(sqlite_test::wait_for(child), 0);
  EXPECT_EQ(message, "context replay store failed: commit outcome unknown: " + prefix +
                         "commit failed: disk I/O error");

  // After the crash the call's records are there, whole: "nothing written"
  // would have been false.
  SqliteReplayStore store(path);
  RecordingTransform transform;
  // The replaying call succeeds on the records the crashed commit left in the WAL.
  EXPECT_TRUE(govern(policy, segments, &transform, &store, true).context.has_value());
  // The earlier record plus the call's three.
  EXPECT_EQ(listed(store).size(), 4u);
  EXPECT_EQ(Raw(path).text("PRAGMA integrity_check"), "ok");
}

// --- Listing and checking the file -----------------------------------------

// More records than one page holds, and records committed while a listing
// runs: every record stored before it began comes once, in byte order.
TEST(SqliteReplayStore, ListsPageByPageInByteOrder) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  SqliteReplayStore store(path);
  std::vector<TransformProvenance> records;
  // The keys "0" to "999" sort as bytes: "0", "1", "10", "100", "101", and so on.
  for (std::uint64_t i = 0; i < 1000; ++i) records.push_back(make_record(std::to_string(i), i, 1));
  store.commit(pointers(records));
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return a.operation_identity < b.operation_identity;
  });

  // A second connection commits while the listing runs; NORMAL sync makes its commits cheaper.
  SqliteReplayStore writer(path, {.synchronous = SqliteSynchronous::NORMAL});
  std::vector<TransformProvenance> seen;
  std::uint64_t added = 0;
  store.for_each([&](const TransformProvenance& r) {
    seen.push_back(r);
    // Another connection commits while pages are being visited.
    if (seen.size() % 50 == 0) {
      writer.commit(pointers({make_record("added-" + std::to_string(added), 5000 + added, 1)}));
      ++added;
    }
  });
  std::vector<TransformProvenance> earlier;
  for (const TransformProvenance& r : seen) {
    // Strictly increasing keys also show that no identity came twice.
    EXPECT_TRUE(earlier.empty() || earlier.back().operation_identity < r.operation_identity);
    earlier.push_back(r);
  }
  std::vector<TransformProvenance> old_ones;
  for (const TransformProvenance& r : seen) {
    if (!r.operation_identity.starts_with("added-")) old_ones.push_back(r);
  }
  // Every record committed before the listing came exactly once, in byte order.
  EXPECT_EQ(old_ones, records);
}

// Keys rewritten out of order inside the file: a lookup misses a present
// record and a plain listing would give an identity twice. quick_check alone
// does not see it; the key order check does, and the listing refuses.
TEST(SqliteReplayStore, AFileWithKeysOutOfOrderIsReportedNotListed) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  {
    SqliteReplayStore store(path);
    // Three 19-byte keys that differ only in their last digit.
    store.commit(
        pointers({make_record("1000000000000000001", 1), make_record("1000000000000000002", 2),
                  make_record("1000000000000000003", 3)}));
    EXPECT_EQ(store.file_faults(), std::vector<std::string>{});
  }
  std::string bytes = read_bytes(path);
  const std::size_t at = bytes.find("1000000000000000003");
  ASSERT_NE(at, std::string::npos);
  // Overwriting the third key with the first key's bytes keeps its length, so the file stays the
  // same size and still parses.
  bytes.replace(at, 19, "1000000000000000001");
  write_bytes(path, bytes);

  SqliteReplayStore store(path);
  // A search that goes by key order cannot reach the record whose stored key now reads as the
  // first key.
  EXPECT_EQ(store.lookup("1000000000000000003"), std::nullopt);
  EXPECT_EQ(store.file_faults(),
            std::vector<std::string>{"operation identity 1000000000000000001 is stored after "
                                     "1000000000000000002: keys out of order"});
  // The listing throws when an identity does not follow the one before it, instead of giving
  // "...001" twice.
  EXPECT_EQ(thrown_by([&] { listed(store); }),
            "ReplayStoreError: sqlite replay store " + path +
                ": damaged file: operation identity 1000000000000000001 is listed after "
                "1000000000000000002");
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
