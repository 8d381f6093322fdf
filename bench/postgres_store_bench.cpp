// govern with a PostgresReplayStore on the server named by
// CONTEXT_GOVERNOR_TEST_POSTGRES (the cases skip without it), each case
// timed against its floor in the same iterations: the same statements issued
// directly through libpq (one primary-key lookup per summarised segment; for
// a fresh call also BEGIN, the multi-row INSERTs and COMMIT), plus govern
// with the in-memory backend doing the rest of the call's work. Counters:
//   floor_ratio   govern time / floor time (target: at most 1.3)
//   sql_share     time of the libpq statements / floor time
//   lookups       summarised segments per call
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <chrono>     // std::chrono::steady_clock
#include <cstdint>    // std::uint64_t
#include <cstdlib>    // std::getenv
#include <random>     // std::random_device
#include <stdexcept>  // std::runtime_error
#include <string>     // std::string
#include <vector>     // std::vector

#include "context_governor/govern.h"
#include "context_governor/postgres_replay_store.h"
#include "workloads.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

// The three numeric columns are cast to text so that lookup can parse them with std::stoull, even
// though results arrive in binary format. The column order here fixes the indexes 0 to 9 that
// lookup reads.
constexpr const char* kColumns =
    "operation_identity, parent, content_id::text, transform_id, model_id, prompt_id, "
    "policy_hash::text, loss::text, output_tokens, replayed";

// Converts a steady_clock duration to fractional seconds for the accumulators in BM_postgres.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A connection of the floor's own, and the bench's scratch schema.
class Connection {
 public:
  // Throws unless the connection is fully established.
  explicit Connection(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error("cannot connect");
    // A no-op notice processor keeps server notices, such as those DROP SCHEMA … CASCADE emits,
    // out of the benchmark's output.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
  }
  ~Connection() { PQfinish(conn_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a statement with no parameters and no result wanted. Both command and row-returning
  // statuses count as success.
  void run(const std::string& sql) {
    PGresult* result = PQexec(conn_, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    // The result is cleared before any throw, so it is freed on either path.
    PQclear(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw std::runtime_error("statement failed");
    }
  }

  // The store's lookup: one row by primary key, decoded.
  void lookup(const std::string& table, const std::string& identity) {
    const std::string sql = std::string("SELECT ") + kColumns + " FROM " + table +
                            " WHERE operation_identity = $1::bytea";
    const char* values[] = {identity.data()};
    const int lengths[] = {static_cast<int>(identity.size())};
    // The identity is sent in binary with an explicit length, so raw bytes pass unchanged. The
    // final 1 asks for binary results, so bytea columns arrive as raw bytes.
    const int formats[] = {1};
    PGresult* result = PQexecParams(conn_, sql.c_str(), 1, nullptr, values, lengths, formats, 1);
    // A result without exactly one row, whether absent or failed, is cleared without decoding.
    if (PQntuples(result) == 1) {
      TransformProvenance record;
      record.operation_identity.assign(PQgetvalue(result, 0, 0),
                                       static_cast<std::size_t>(PQgetlength(result, 0, 0)));
      record.parent.assign(PQgetvalue(result, 0, 1),
                           static_cast<std::size_t>(PQgetlength(result, 0, 1)));
      record.transform_id.assign(PQgetvalue(result, 0, 3),
                                 static_cast<std::size_t>(PQgetlength(result, 0, 3)));
      record.model_id.assign(PQgetvalue(result, 0, 4),
                             static_cast<std::size_t>(PQgetlength(result, 0, 4)));
      record.prompt_id.assign(PQgetvalue(result, 0, 5),
                              static_cast<std::size_t>(PQgetlength(result, 0, 5)));
      record.content_id = std::stoull(PQgetvalue(result, 0, 2));
      record.policy_hash = std::stoull(PQgetvalue(result, 0, 6));
      record.loss = std::stoull(PQgetvalue(result, 0, 7));
      record.output_tokens = *decode_tokens(
          {PQgetvalue(result, 0, 8), static_cast<std::size_t>(PQgetlength(result, 0, 8))});
      // A binary boolean comes back as a single byte, 0 or 1.
      record.replayed = PQgetvalue(result, 0, 9)[0] == 1;
      // Keeps the decode from being optimised away, so the floor pays the same decoding the store
      // does.
      benchmark::DoNotOptimize(record);
    }
    PQclear(result);
  }

  // The store's commit of records that are all new: one transaction of
  // multi-row INSERTs of up to 1,000 records each.
  void insert(const std::string& table, const std::vector<TransformProvenance>& records) {
    run("BEGIN ISOLATION LEVEL READ COMMITTED");
    // Records are split into chunks of 1,000 at 10 parameters each, which keeps a statement at
    // 10,000 parameters, below the protocol's 65,535. Example: 2,500 records run as 1,000, 1,000
    // and 500.
    for (std::size_t from = 0; from < records.size(); from += 1000) {
      const std::size_t count = std::min<std::size_t>(1000, records.size() - from);
      std::string sql = "INSERT INTO " + table +
                        " (operation_identity, parent, content_id, transform_id, model_id, "
                        "prompt_id, policy_hash, loss, output_tokens, replayed) VALUES ";
      std::vector<std::string> texts;
      // Each record adds five strings to texts: four text values and its encoded tokens. Reserving
      // all of them up front stops reallocation from moving strings whose pointers are already
      // held in values.
      texts.reserve(count * 5);
      std::vector<const char*> values;
      std::vector<int> lengths;
      std::vector<int> formats;
      // Binds a binary parameter that points into the caller's string, which must outlive the
      // PQexecParams call below.
      const auto bytes = [&](const std::string& value) {
        values.push_back(value.data());
        lengths.push_back(static_cast<int>(value.size()));
        formats.push_back(1);
      };
      // Text parameters are stored in texts and sent null-terminated, so libpq ignores their
      // length.
      const auto text = [&](std::string value) {
        values.push_back(texts.emplace_back(std::move(value)).c_str());
        lengths.push_back(0);
        formats.push_back(0);
      };
      for (std::size_t i = 0; i < count; ++i) {
        const TransformProvenance& r = records[from + i];
        // Record i takes placeholders p to p+9. Example: i = 2 uses $21 to $30.
        const std::size_t p = 10 * i + 1;
        if (i != 0) sql += ", ";
        sql += "($" + std::to_string(p) + "::bytea, $" + std::to_string(p + 1) + "::bytea, $" +
               std::to_string(p + 2) + "::numeric, $" + std::to_string(p + 3) + "::bytea, $" +
               std::to_string(p + 4) + "::bytea, $" + std::to_string(p + 5) + "::bytea, $" +
               std::to_string(p + 6) + "::numeric, $" + std::to_string(p + 7) + "::numeric, $" +
               std::to_string(p + 8) + "::bytea, $" + std::to_string(p + 9) + "::boolean)";
        bytes(r.operation_identity);
        bytes(r.parent);
        text(std::to_string(r.content_id));
        bytes(r.transform_id);
        bytes(r.model_id);
        bytes(r.prompt_id);
        text(std::to_string(r.policy_hash));
        text(std::to_string(r.loss));
        // The encoded tokens are kept alive in texts but sent as binary bytea.
        bytes(texts.emplace_back(encode_tokens(r.output_tokens)));
        text(r.replayed ? "t" : "f");
      }
      // Existing rows are skipped. RETURNING makes a successful statement yield PGRES_TUPLES_OK,
      // which is the status checked below.
      sql += " ON CONFLICT (operation_identity) DO NOTHING RETURNING operation_identity";
      PGresult* result = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                      values.data(), lengths.data(), formats.data(), 1);
      const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
      PQclear(result);
      if (!ok) throw std::runtime_error("insert failed");
    }
    run("COMMIT");
  }

 private:
  PGconn* conn_;
};

void BM_postgres(benchmark::State& state, bool replay) {
  const char* server = std::getenv("CONTEXT_GOVERNOR_TEST_POSTGRES");
  if (server == nullptr || *server == '\0') {
    state.SkipWithError("CONTEXT_GOVERNOR_TEST_POSTGRES is not set: no PostgreSQL server");
    return;
  }
  // range(0) is the conversation length in segments, from sizes().
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::vector<ContextSegment> segments =
      make_conversation(count, false, RetentionClass::SUMMARISABLE);
  const ContextPolicy policy = summarise_policy(totals_of(segments));
  KeepTail keep_tail;

  // A random schema per case keeps runs that share a server apart. It is dropped after the loop.
  const std::string schema = "cg_bench_" + std::to_string(std::random_device{}());
  Connection floor(server);
  PostgresReplayStore store(server, PostgresReplayStoreOptions{schema, "context_replay"});
  const std::string table = "\"" + schema + "\".\"context_replay\"";

  MemoryReplayBackend filled;
  // An untimed in-memory call yields the records a fresh call stages. These drive the floor's
  // lookups and inserts.
  const GovernanceResult reference = govern(policy, segments, &keep_tail, &filled, false);
  if (!reference.context) {
    state.SkipWithError("the call that fills the store failed");
    return;
  }
  std::vector<TransformProvenance> records;
  filled.for_each([&](const TransformProvenance& r) { records.push_back(r); });
  // For replay, the store is filled beforehand so that every timed lookup finds its row.
  if (replay)
    store.commit([&] {
      std::vector<const TransformProvenance*> pointers;
      for (const TransformProvenance& r : records) pointers.push_back(&r);
      return pointers;
    }());

  double govern_seconds = 0;
  double sql_seconds = 0;
  double memory_seconds = 0;
  // The store and the floor take turns going first, so that neither always
  // meets a server that has just been idle.
  const auto time_store = [&] {
    // Emptying the table happens before t0, so a fresh call always inserts every record but the
    // truncate is not timed.
    if (!replay) floor.run("TRUNCATE " + table);
    const Clock::time_point t0 = Clock::now();
    GovernanceResult result = govern(policy, segments, &keep_tail, &store, replay);
    benchmark::DoNotOptimize(result);
    return seconds(Clock::now() - t0);
  };
  const auto time_floor = [&] {
    if (!replay) floor.run("TRUNCATE " + table);
    const Clock::time_point t0 = Clock::now();
    for (const TransformProvenance& r : records) floor.lookup(table, r.operation_identity);
    if (!replay) floor.insert(table, records);
    const Clock::time_point t1 = Clock::now();
    MemoryReplayBackend fresh;
    // For replay, the memory backend is the one already filled, so it finds every record. A fresh
    // call gets an empty backend.
    MemoryReplayBackend& memory = replay ? filled : fresh;
    GovernanceResult result = govern(policy, segments, &keep_tail, &memory, replay);
    benchmark::DoNotOptimize(result);
    const Clock::time_point t2 = Clock::now();
    sql_seconds += seconds(t1 - t0);
    memory_seconds += seconds(t2 - t1);
  };
  bool store_first = true;
  for (auto _ : state) {
    double store_seconds = 0;
    if (store_first) {
      store_seconds = time_store();
      time_floor();
    } else {
      time_floor();
      store_seconds = time_store();
    }
    store_first = !store_first;
    // Only the store's time is reported as iteration time. The floor's parts accumulate into the
    // counters.
    state.SetIterationTime(store_seconds);
    govern_seconds += store_seconds;
  }
  floor.run("DROP SCHEMA \"" + schema + "\" CASCADE");

  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
  // Example: govern 13 ms against a floor of 8 ms of SQL plus 2 ms in memory gives 13 / 10 = 1.3.
  state.counters["floor_ratio"] = govern_seconds / (sql_seconds + memory_seconds);
  state.counters["sql_share"] = sql_seconds / (sql_seconds + memory_seconds);
  // The record count equals the lookups each call issues.
  state.counters["lookups"] = static_cast<double>(records.size());
}

void sizes(benchmark::internal::Benchmark* b) {
  // Manual time is used because each iteration also times the floor, which must not count as
  // iteration time.
  for (std::int64_t n : {16, 1'000, 10'000}) b->Arg(n);
  b->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_postgres, summarise_replay, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_postgres, summarise_fresh, false)->Apply(sizes);

}  // namespace
