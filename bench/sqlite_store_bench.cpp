// govern with a SQLite replay store, each case timed against its floor: the
// same SQL statements issued directly through sqlite3 (the lookups, and for
// a fresh call the BEGIN IMMEDIATE, inserts and COMMIT), plus govern on the
// same input with the in-memory ReplayStore, measured in the same
// iterations. The store is a file in the default configuration (WAL,
// synchronous FULL). Counters:
//   floor_ratio   govern with the SQLite store / (direct statements + govern
//                 in memory)
//   sql_share     direct statements / floor: how much of the floor SQLite's
//                 own work is
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>  // getpid

#include <chrono>      // std::chrono::steady_clock
#include <cstddef>     // std::size_t
#include <cstdint>     // std::int64_t
#include <filesystem>  // std::filesystem
#include <memory>      // std::unique_ptr
#include <stdexcept>   // std::runtime_error
#include <string>      // std::string
#include <vector>      // std::vector

#include "context_governor/govern.h"
#include "context_governor/replay_store.h"
#include "context_governor/sqlite_replay_store.h"
#include "workloads.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A file of its own in the temporary directory, removed with its WAL.
class ScratchFile {
 public:
  explicit ScratchFile(const char* name)
      : path_((std::filesystem::temp_directory_path() /
               ("context-governor-bench-" + std::to_string(getpid()) + "-" + name + ".db"))
                  .string()) {
    remove();
  }
  ~ScratchFile() { remove(); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  void remove() {
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(path_ + suffix, ignored);
  }
  std::string path_;
};

// A second connection to the store's file, issuing the store's statements
// by hand: the floor's SQL work.
class Direct {
 public:
  explicit Direct(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      throw std::runtime_error("cannot open the store's file");
    }
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA synchronous = FULL");
    lookup_ = prepare(
        "SELECT parent, content_id, transform_id, model_id, prompt_id, policy_hash, loss, "
        "output_tokens, replayed FROM replay_records WHERE operation_identity = ?1");
    insert_ = prepare(
        "INSERT INTO replay_records (operation_identity, parent, content_id, transform_id, "
        "model_id, prompt_id, policy_hash, loss, output_tokens, replayed) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT (operation_identity) DO NOTHING");
    begin_ = prepare("BEGIN IMMEDIATE");
    commit_ = prepare("COMMIT");
  }
  ~Direct() {
    for (sqlite3_stmt* s : {lookup_, insert_, begin_, commit_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
  }

  // Looks up every identity and reads every column of what it finds.
  std::int64_t look_up(const std::vector<std::string>& identities) {
    std::int64_t sum = 0;
    for (const std::string& id : identities) {
      sqlite3_bind_blob64(lookup_, 1, id.data(), id.size(), SQLITE_STATIC);
      if (sqlite3_step(lookup_) == SQLITE_ROW) {
        for (int c : {0, 2, 3, 4, 7}) {
          sum += static_cast<std::int64_t>(sqlite3_column_bytes(lookup_, c)) +
                 (sqlite3_column_blob(lookup_, c) != nullptr ? 1 : 0);
        }
        for (int c : {1, 5, 6, 8}) sum += sqlite3_column_int64(lookup_, c);
      }
      sqlite3_reset(lookup_);
    }
    return sum;
  }

  // Inserts `records` in one transaction, as a commit does.
  void insert(const std::vector<TransformProvenance>& records) {
    step(begin_);
    for (const TransformProvenance& r : records) {
      const std::string tokens = encode_tokens(r.output_tokens);
      sqlite3_bind_blob64(insert_, 1, r.operation_identity.data(), r.operation_identity.size(),
                          SQLITE_STATIC);
      sqlite3_bind_blob64(insert_, 2, r.parent.data(), r.parent.size(), SQLITE_STATIC);
      sqlite3_bind_int64(insert_, 3, static_cast<std::int64_t>(r.content_id));
      sqlite3_bind_blob64(insert_, 4, r.transform_id.data(), r.transform_id.size(), SQLITE_STATIC);
      sqlite3_bind_blob64(insert_, 5, r.model_id.data(), r.model_id.size(), SQLITE_STATIC);
      sqlite3_bind_blob64(insert_, 6, r.prompt_id.data(), r.prompt_id.size(), SQLITE_STATIC);
      sqlite3_bind_int64(insert_, 7, static_cast<std::int64_t>(r.policy_hash));
      sqlite3_bind_int64(insert_, 8, static_cast<std::int64_t>(r.loss));
      sqlite3_bind_blob64(insert_, 9, tokens.data(), tokens.size(), SQLITE_STATIC);
      sqlite3_bind_int64(insert_, 10, r.replayed ? 1 : 0);
      step(insert_);
    }
    step(commit_);
  }

 private:
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
        SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    return statement;
  }
  void step(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* lookup_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
};

void BM_sqlite_govern(benchmark::State& state, bool replay) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::vector<ContextSegment> segments =
      make_conversation(count, false, RetentionClass::SUMMARISABLE);
  const ContextPolicy policy = summarise_policy(totals_of(segments));
  KeepTail transform;
  ScratchFile file(replay ? "replay" : "fresh");
  SqliteReplayStore store(file.path());

  // The records a fresh call stages, and their identities: what the replay
  // case finds and what the fresh case writes.
  ReplayStore filled;
  const GovernanceResult first = govern(policy, segments, &transform, &filled, false);
  if (!first.context || filled.empty()) {
    state.SkipWithError("the call that fills the replay store failed");
    return;
  }
  const std::vector<TransformProvenance>& records = first.context->transforms;
  std::vector<std::string> identities;
  for (const TransformProvenance& r : records) identities.push_back(r.operation_identity);
  Direct direct(file.path());
  if (replay) direct.insert(records);

  double store_seconds = 0;
  double sql_seconds = 0;
  double memory_seconds = 0;
  for (auto _ : state) {
    // The fresh case starts every call from an empty table; emptying it is
    // not the call's work.
    if (!replay) direct.exec("DELETE FROM replay_records");
    const Clock::time_point t0 = Clock::now();
    {
      GovernanceResult result = govern(policy, segments, &transform, &store, replay);
      benchmark::DoNotOptimize(result);
    }
    const Clock::time_point t1 = Clock::now();
    if (!replay) direct.exec("DELETE FROM replay_records");
    const Clock::time_point t2 = Clock::now();
    {
      std::int64_t read = direct.look_up(identities);
      benchmark::DoNotOptimize(read);
      if (!replay) direct.insert(records);
    }
    const Clock::time_point t3 = Clock::now();
    {
      ReplayStore fresh;
      ReplayStore* memory = replay ? &filled : &fresh;
      const Clock::time_point t4 = Clock::now();
      GovernanceResult result = govern(policy, segments, &transform, memory, replay);
      benchmark::DoNotOptimize(result);
      memory_seconds += seconds(Clock::now() - t4);
    }
    state.SetIterationTime(seconds(t1 - t0));
    store_seconds += seconds(t1 - t0);
    sql_seconds += seconds(t3 - t2);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
  state.counters["floor_ratio"] = store_seconds / (sql_seconds + memory_seconds);
  state.counters["sql_share"] = sql_seconds / (sql_seconds + memory_seconds);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : {16, 1'000, 10'000}) b->Arg(n);
  b->UseManualTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(BM_sqlite_govern, summarise_replay, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_sqlite_govern, summarise_fresh, false)->Apply(sizes);

}  // namespace
