// PostgresReplayStore against a real server (CONTEXT_GOVERNOR_TEST_POSTGRES, or
// the throwaway one ctest starts):
// the same results as the in-memory stores, commits that are whole across
// kills and concurrent workers, and faults that come back as one clear
// message and write nothing. Every test works in a schema of its own, with a
// random name, dropped at the end.
#include "context_governor/postgres_replay_store.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alloc/collision_fixture.h"
#include "context_governor/govern.h"
#include "support/fixtures.h"
#include "support/postgres_server.h"
#include "support/processes.h"
#include "support/racing_workers.h"

namespace Quillon::Core::Orchestration {
namespace {

using Testing::listed;
using Testing::make_policy;
using Testing::make_provenance;
using Testing::make_segment;
using Testing::make_segments;
using Testing::pointers;
using Testing::RecordingTransform;
using Testing::spawn;
using Testing::wait_for;

// The exact message of a commit that meets a stored record with the same identity but different
// content. The batch test expects it inside an invalid_argument. The first test expects it as the
// exception text that run_govern catches.
constexpr const char* kCollision = "context replay operation identity collision";
// The prefix govern puts in front of a store's message when it reports a store failure in
// result.errors, as the damaged-row, dropped-commit and proxy tests expect.
constexpr const char* kStoreFailed = "context replay store failed: ";

// Gives 2 * bytes lowercase hex characters; a byte of 0xa7, for example, gives "a7". One engine,
// seeded once, serves every call in the process, so the schema name of each test differs from the
// last.
std::string random_hex(std::size_t bytes) {
  static std::mt19937_64 random{std::random_device{}()};
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto byte = static_cast<unsigned>(random() & 0xffu);
    out += "0123456789abcdef"[byte >> 4];
    out += "0123456789abcdef"[byte & 0xfu];
  }
  return out;
}

// The version table of records table `table`: "<table>_schema" and
// underscores up to 63 bytes.
std::string version_table(const std::string& table) {
  // The version table name is padded rather than left as "<table>_schema". With "context_replay",
  // "context_replay_schema" is 21 bytes and gets 42 underscores. A table of the 56-byte maximum
  // gives exactly 63 bytes, PostgreSQL's usual identifier limit. A records table, at 56 bytes or
  // fewer, can therefore never carry a version table's name.
  std::string name = table + "_schema";
  name.resize(63, '_');
  return name;
}

// If text is shorter than prefix, compare takes the whole text and reports a difference, so a
// short text gives false rather than throwing.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The keywords of a connection string (a URI too), with `changes` applied:
// a new value replaces, an empty one removes.
std::map<std::string, std::string> keywords(const std::string& conninfo) {
  // PQconninfoParse takes both key=value strings and URIs. Its error text is freed and never put
  // in the exception, so no part of the connection string, password included, reaches a message.
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (options == nullptr) {
    if (error != nullptr) PQfreemem(error);
    throw std::runtime_error("the PostgreSQL server's connection string is not valid");
  }
  std::map<std::string, std::string> out;
  // libpq returns an entry for every keyword it knows, ending with a null keyword. Those without a
  // value have a null or empty val and are left out, so the map holds only what the string set.
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val != nullptr && o->val[0] != '\0') out[o->keyword] = o->val;
  }
  PQconninfoFree(options);
  return out;
}

// Rebuilds the string as key='value' pairs in the map's sorted key order, with quotes and
// backslashes escaped, so "it's" becomes 'it\'s'. An empty value removes the key. The tests erase
// hostaddr this way so that the host they set decides where libpq connects. A URI comes back in
// key=value form.
std::string with(const std::string& conninfo, const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> all = keywords(conninfo);
  for (const auto& [key, value] : changes) {
    if (value.empty()) {
      all.erase(key);
    } else {
      all[key] = value;
    }
  }
  std::string out;
  for (const auto& [key, value] : all) {
    out += key + "='";
    for (const char c : value) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    out += "' ";
  }
  return out;
}

// A plain libpq connection for what the tests do behind the store's back.
class Sql {
 public:
  // On failure the libpq message becomes the exception text. The no-op notice processor keeps
  // server notices, such as those of DROP SCHEMA IF EXISTS, out of the test output; the lambda
  // captures nothing, so it converts to the plain function pointer libpq expects.
  explicit Sql(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
  }
  ~Sql() { PQfinish(conn_); }
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;

  // Rows of text values of one statement; throws on failure.
  std::vector<std::vector<std::string>> exec(const std::string& sql,
                                             const std::vector<std::string>& params = {}) {
    // The pointers point into params, which outlives the call. All parameters go as text with
    // types left to the server, and results come back as text.
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    PGresult* result = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                    values.data(), nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(result);
    // Both row-returning statements and plain commands count as success. Anything else throws,
    // with the SQL in front of the server's message so a failing test shows which statement broke.
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      const std::string message = PQresultErrorMessage(result);
      PQclear(result);
      throw std::runtime_error(sql + ": " + message);
    }
    std::vector<std::vector<std::string>> rows;
    for (int r = 0; r < PQntuples(result); ++r) {
      auto& row = rows.emplace_back();
      // PQgetvalue gives an empty string for SQL NULL, so a NULL and an empty text look the same
      // to callers.
      for (int c = 0; c < PQnfields(result); ++c) row.emplace_back(PQgetvalue(result, r, c));
    }
    PQclear(result);
    return rows;
  }

  // The password this connection logged in with, wherever libpq took it
  // from: the connection string, PGPASSWORD or a password file.
  std::string password() const { return PQpass(conn_); }

  // PQescapeIdentifier wraps the name in double quotes and doubles any double quote inside it, so
  // a"b becomes "a""b". The result is used as an identifier, never as a literal.
  std::string quote(const std::string& name) {
    char* quoted = PQescapeIdentifier(conn_, name.data(), name.size());
    std::string out(quoted);
    PQfreemem(quoted);
    return out;
  }

 private:
  PGconn* conn_;
};

// A backend is listed directly. A ReplayStore is first copied into a MemoryReplayBackend, so both
// kinds of store are compared in the same listing order.
std::vector<TransformProvenance> records_of(IReplayBackend& backend) { return listed(backend); }

std::vector<TransformProvenance> records_of(const ReplayStore& store) {
  MemoryReplayBackend copy(store);
  return listed(copy);
}

// Tells the two expected exception kinds apart by text. An invalid_argument gets an
// "invalid_argument: " prefix, a ReplayStoreError gives its bare message, and a body that throws
// nothing gives "<no exception>". Any other exception passes through and fails the test.
std::string error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument: ") + e.what();
  } catch (const ReplayStoreError& e) {
    return e.what();
  }
  return "<no exception>";
}

class PostgresStore : public ::testing::Test {
 protected:
  // A configured but broken server fails the test; no server at all skips it. Because FAIL and
  // GTEST_SKIP return before sql_ is set, TearDown sees an empty sql_ and drops nothing. The
  // schema is only named here; the store creates it when first opened.
  void SetUp() override {
    const Testing::PostgresServer server = Testing::postgres_server();
    if (!server.failure.empty()) FAIL() << server.failure;
    if (server.conninfo.empty()) GTEST_SKIP() << server.skip;
    conninfo_ = server.conninfo;
    schema_ = "cg_test_" + random_hex(8);
    schemas_.push_back(schema_);
    sql_.emplace(conninfo_);
  }

  void TearDown() override {
    if (!sql_) return;
    // schemas_ also holds the extra schemas that some tests add, so each one is dropped too.
    // CASCADE removes their tables and the trigger function one test creates.
    for (const std::string& schema : schemas_) {
      sql_->exec("DROP SCHEMA IF EXISTS " + sql_->quote(schema) + " CASCADE");
    }
  }

  // The default table name is the one the version-table, constraint-name and error-message checks
  // below are built on.
  PostgresReplayStoreOptions options(const std::string& table = "context_replay") const {
    return PostgresReplayStoreOptions{schema_, table};
  }

  PostgresReplayStore open(const std::string& table = "context_replay") const {
    return PostgresReplayStore(conninfo_, options(table));
  }

  // The quoted, schema-qualified name, in the same form the store's error messages quote it, so
  // tests can build the expected text from it.
  std::string table(const std::string& name = "context_replay") {
    return sql_->quote(schema_) + "." + sql_->quote(name);
  }

  std::string conninfo_;
  std::string schema_;
  std::vector<std::string> schemas_;
  std::optional<Sql> sql_;
};

// ----------------------------------------------------------------------------
// The same results as ReplayStore and MemoryReplayBackend.

// The records a fresh call stores.
std::vector<TransformProvenance> fresh_records(const ContextPolicy& policy,
                                               const std::vector<ContextSegment>& segments) {
  // Runs one call with replay off against an empty in-memory backend and returns what it stored.
  // Throwing when there is no context stops a test from prefilling stores with nothing.
  MemoryReplayBackend memory;
  RecordingTransform transform;
  const GovernanceResult result = govern(policy, segments, &transform, &memory, false);
  if (!result.context) throw std::runtime_error("the call that fills the store failed");
  return records_of(memory);
}

// What one govern call left behind: the result, the text of an invalid_argument (empty if none),
// how often the transform ran, and the store's records afterwards.
struct Outcome {
  GovernanceResult result;
  std::string exception;
  std::uint32_t calls = 0;
  std::vector<TransformProvenance> records;
};

// Works for ReplayStore, MemoryReplayBackend and PostgresReplayStore alike, through the two
// records_of overloads. Only invalid_argument is caught, so a store failure thrown as
// ReplayStoreError fails the test. Records are read even after an exception, so the state a failed
// call leaves is compared too.
template <typename Store>
Outcome run_govern(const ContextPolicy& policy, const std::vector<ContextSegment>& segments,
                   const std::vector<TokenId>& output, Store* store, bool replay) {
  Outcome out;
  RecordingTransform transform(output, 50000);
  try {
    out.result = govern(policy, segments, &transform, store, replay);
  } catch (const std::invalid_argument& e) {
    out.exception = e.what();
  }
  out.calls = transform.calls();
  out.records = records_of(*store);
  return out;
}

TEST_F(PostgresStore, GivesTheSameResultsAndRecordsAsTheInMemoryStores) {
  // A narrowed window and KV budget over a system segment, four summarisable turns and an input,
  // for the row named "four segments summarised".
  ContextPolicy several = make_policy(OverflowPolicy::SUMMARISE);
  several.window = 20;
  several.kv_budget = 16;
  std::vector<ContextSegment> many = {
      make_segment("system", SegmentCategory::SYSTEM, RetentionClass::REQUIRED, 0, 3)};
  for (std::uint64_t i = 1; i <= 4; ++i) {
    many.push_back(make_segment("turn-" + std::to_string(i), SegmentCategory::HISTORY,
                                RetentionClass::SUMMARISABLE, i, 8));
  }
  many.push_back(make_segment("input", SegmentCategory::INPUT, RetentionClass::REQUIRED, 5, 4));

  const ContextPolicy summarise = make_policy(OverflowPolicy::SUMMARISE);
  const auto summarisable = make_segments(RetentionClass::SUMMARISABLE);
  // The records a fresh call makes; as prefill they let the same call find its own record.
  const auto own = fresh_records(summarise, summarisable);
  auto mismatched = own;
  // Same identity as the call's record but a different parent, so the stored record does not
  // match.
  mismatched[0].parent = "older";
  // An identity with a NUL and a 0xff byte, and a model id with a NUL and both quote characters,
  // check that the store is binary-safe. The length argument is needed to keep the bytes after the
  // NUL.
  TransformProvenance odd = make_provenance(std::string("1\0\xff", 3));
  odd.model_id = std::string("m\0\xfe'\"", 5);

  const struct {
    const char* name;
    ContextPolicy policy;
    std::vector<ContextSegment> segments;
    std::vector<TransformProvenance> prefill;
    bool replay;
    bool collides;  // a ReplayStore keeps the records before the collision
    std::vector<TokenId> output = {91, 92};
  } rows[] = {
      {"summarise, empty store", summarise, summarisable, {}, false, false},
      {"externalize, empty store",
       make_policy(OverflowPolicy::EXTERNALIZE),
       make_segments(RetentionClass::EVICTABLE),
       {},
       false,
       false},
      {"four segments summarised", several, many, {}, false, false},
      {"store holds the call's record", summarise, summarisable, own, false, false},
      {"store holds other records",
       summarise,
       summarisable,
       {make_provenance("9"), make_provenance("10"), odd},
       false,
       false},
      {"replay mode, record stored", summarise, summarisable, own, true, false},
      {"replay mode, record missing", summarise, summarisable, {}, true, false},
      {"stored record does not match", summarise, summarisable, mismatched, false, false},
      {"two records of the call collide",
       collision_fixture::policy(),
       collision_fixture::segments(),
       {make_provenance("5")},
       false,
       true,
       {}},
  };
  // Each row gets a table of its own in the same schema, so no row sees another row's records.
  int index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The same prefill goes into all three stores, through record for the ReplayStore and through
    // commit for the two backends.
    ReplayStore plain;
    for (const TransformProvenance& r : row.prefill) record(plain, r);
    MemoryReplayBackend memory;
    memory.commit(pointers(row.prefill));
    PostgresReplayStore postgres = open("case_" + std::to_string(index++));
    postgres.commit(pointers(row.prefill));

    const Outcome a = run_govern(row.policy, row.segments, row.output, &plain, row.replay);
    const Outcome b = run_govern(row.policy, row.segments, row.output, &memory, row.replay);
    const Outcome c = run_govern(row.policy, row.segments, row.output, &postgres, row.replay);
    // Postgres is held to the plain ReplayStore on result, exception and transform calls, and to
    // MemoryReplayBackend on result, exception and records.
    EXPECT_EQ(c.result, a.result);
    EXPECT_EQ(c.exception, a.exception);
    EXPECT_EQ(c.calls, a.calls);
    EXPECT_EQ(c.result, b.result);
    EXPECT_EQ(c.exception, b.exception);
    EXPECT_EQ(c.records, b.records);
    // In a collision the Postgres table must hold only the prefill: the failing call writes
    // nothing. Its records are then not compared with the ReplayStore's, which keeps what came
    // before the collision.
    if (row.collides) {
      EXPECT_EQ(c.exception, kCollision);
      MemoryReplayBackend before;
      before.commit(pointers(row.prefill));
      EXPECT_EQ(c.records, records_of(before));
    } else {
      EXPECT_EQ(c.records, a.records);
    }
  }
}

// ----------------------------------------------------------------------------
// Commits: every field round-trips, and a batch goes in whole or not at all.

TEST_F(PostgresStore, StoresEveryFieldExactlyAndListsInByteOrder) {
  // Extremes at every width: the largest uint64 as both identity and value; tokens at 0, the
  // signed 32-bit boundary and all ones; a content_id of 2^63, beyond a signed bigint; and a zero
  // hash. The parent holds a NUL, high bytes, quotes, a semicolon and a backslash in 8 bytes.
  // There is also an empty transform_id and replayed set.
  TransformProvenance extreme = make_provenance("18446744073709551615", 18446744073709551615ULL);
  extreme.output_tokens = {0, 1, 0x7fffffff, 0x80000000, 0xffffffff};
  extreme.content_id = 9223372036854775808ULL;  // 2^63
  extreme.policy_hash = 0;
  extreme.parent = std::string("p\0\x80\xff'\";\\", 8);
  extreme.transform_id = "";
  extreme.replayed = true;
  // The empty identity with no tokens, the smallest key and the empty-array case.
  TransformProvenance empty_tokens = make_provenance("", 0);
  empty_tokens.output_tokens.clear();
  // Identities chosen so that byte order differs from numeric and text order. "1" comes before
  // "1\0" as its prefix, "1\0" before "10", and "18446…" before "1a" before "9". "\xff" can only
  // sort last if bytes compare unsigned.
  const std::vector<TransformProvenance> all = {extreme,
                                                empty_tokens,
                                                make_provenance("9"),
                                                make_provenance("10"),
                                                make_provenance("1"),
                                                make_provenance(std::string("1\0", 2)),
                                                make_provenance("\xff"),
                                                make_provenance("1a")};

  PostgresReplayStore store = open();
  store.commit(pointers(all));
  for (const TransformProvenance& r : all) {
    SCOPED_TRACE(r.operation_identity);
    EXPECT_EQ(store.lookup(r.operation_identity), r);
  }
  // Shares its first byte with stored identities but is not stored, so the lookup must find
  // nothing rather than a near match.
  EXPECT_EQ(store.lookup("1\xff"), std::nullopt);
  // A default string_view is empty and must find the empty-identity record.
  EXPECT_EQ(store.lookup(std::string_view()), empty_tokens);

  MemoryReplayBackend memory;
  memory.commit(pointers(all));
  EXPECT_EQ(records_of(store), records_of(memory));
  EXPECT_EQ(records_of(store).front().operation_identity, "");
  EXPECT_EQ(records_of(store).back().operation_identity, "\xff");
}

TEST_F(PostgresStore, CommitsABatchWholeOrNotAtAll) {
  const TransformProvenance a = make_provenance("1");
  const TransformProvenance b = make_provenance("2");
  // The same identity as b with a different second argument, so the two records collide;
  // c_different does the same for c.
  const TransformProvenance b_different = make_provenance("2", 8);
  const TransformProvenance c = make_provenance("3");
  const TransformProvenance c_different = make_provenance("3", 8);
  std::vector<TransformProvenance> large;
  // More than one INSERT's worth, the record another worker may hold last.
  for (int i = 0; i < 2500; ++i) large.push_back(make_provenance("large-" + std::to_string(i)));
  // b is placed last in the 2501 records, so a collision with it shows up only after all the
  // others have been sent.
  large.push_back(b);

  const struct {
    const char* name;
    std::vector<TransformProvenance> by_another_worker;
    std::vector<TransformProvenance> batch;
    bool collides;
  } rows[] = {
      {"new records", {}, {a, c}, false},
      {"an equal record another worker stored", {b}, {a, b, c}, false},
      {"equal records twice in the batch", {}, {a, c, a}, false},
      {"a different record another worker stored", {b_different}, {a, b, c}, true},
      {"two different records in the batch", {}, {a, c, c_different}, true},
      {"a collision after 2500 records", {b_different}, large, true},
      {"2500 records", {b}, large, false},
  };
  int index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string table = "batch_" + std::to_string(index++);
    // Two stores on one table: other stands in for a second worker whose records are already
    // committed.
    PostgresReplayStore store = open(table);
    PostgresReplayStore other = open(table);
    other.commit(pointers(row.by_another_worker));
    // Taken after the other worker's commit, so a refused batch must leave exactly the other
    // worker's records.
    const auto before = records_of(store);

    const std::string error = error_of([&] { store.commit(pointers(row.batch)); });
    MemoryReplayBackend expected;
    expected.commit(pointers(row.by_another_worker));
    // A collision refuses the whole batch: even the new records a and c, or the first 2500 large
    // ones, must not appear.
    if (row.collides) {
      EXPECT_EQ(error, std::string("invalid_argument: ") + kCollision);
      EXPECT_EQ(records_of(store), before);
    } else {
      EXPECT_EQ(error, "<no exception>");
      expected.commit(pointers(row.batch));
      EXPECT_EQ(records_of(store), records_of(expected));
    }
    // The connection is usable afterwards.
    store.commit(pointers({make_provenance("after")}));
    EXPECT_EQ(store.lookup("after"), make_provenance("after"));
  }
}

// ----------------------------------------------------------------------------
// Restart, crash and concurrency, each with processes of its own.

TEST_F(PostgresStore, ReplaysInStrictModeWhatAnotherProcessStoredBeforeItExited) {
  const ContextPolicy policy = make_policy(OverflowPolicy::SUMMARISE);
  const auto segments = make_segments(RetentionClass::SUMMARISABLE);
  // The writer is a separate process that exits after its call. Its exit code reports whether
  // govern stored a context after exactly one transform call.
  const pid_t writer = spawn([&] {
    PostgresReplayStore store = open();
    RecordingTransform transform;
    const GovernanceResult result = govern(policy, segments, &transform, &store, false);
    return result.context && transform.calls() == 1 ? 0 : 1;
  });
  ASSERT_EQ(wait_for(writer), 0);

  PostgresReplayStore store = open();
  // No transform and strict replay: the call can succeed only from the record the other process
  // left in the table.
  const GovernanceResult replayed = govern(policy, segments, nullptr, &store, true);
  ASSERT_TRUE(replayed.context) << (replayed.errors.empty() ? "" : replayed.errors[0]);

  ReplayStore memory;
  RecordingTransform transform;
  ASSERT_TRUE(govern(policy, segments, &transform, &memory, false).context);
  // A ReplayStore filled by the same call gives the reference replay result.
  EXPECT_EQ(replayed, govern(policy, segments, nullptr, &memory, true));
  ASSERT_EQ(replayed.context->transforms.size(), 1u);
  EXPECT_TRUE(replayed.context->transforms[0].replayed);
}

// Batch `index` of round `round`: 1 to 6 records that share a prefix.
std::vector<TransformProvenance> crash_batch(int round, int index) {
  std::vector<TransformProvenance> batch;
  // Sizes run from 1 to 6 and vary with index and round. For round 2 and index 3, 1 + (21 + 2) % 6
  // = 6, giving "r2-b3-0/6" to "r2-b3-5/6". The numbers are fixed, so the parent can rebuild each
  // batch and know its size.
  const int size = 1 + (index * 7 + round) % 6;
  for (int j = 0; j < size; ++j) {
    batch.push_back(make_provenance("r" + std::to_string(round) + "-b" + std::to_string(index) +
                                        "-" + std::to_string(j) + "/" + std::to_string(size),
                                    static_cast<std::uint64_t>(j)));
  }
  return batch;
}

TEST_F(PostgresStore, KeepsEveryBatchWholeWhenTheClientIsKilled) {
  { PostgresReplayStore create = open(); }
  std::mt19937 random{std::random_device{}()};
  // The scoped store before the loop has already made the tables, so each killed child only
  // commits. A kill can land mid-commit but not in table creation.
  constexpr int kKills = 24;
  std::size_t acknowledged = 0;
  std::size_t checked = 0;
  std::size_t batches_found = 0;
  for (int round = 0; round < kKills; ++round) {
    // The child writes a batch's index to the pipe only after its commit has returned, so every
    // index read back names a batch the store acknowledged.
    int acks[2];
    ASSERT_EQ(pipe(acks), 0);
    const pid_t child = spawn([&] {
      close(acks[0]);
      PostgresReplayStore store = open();
      // The loop never ends on its own. The child runs until SIGKILL, and returns 3 only if an
      // acknowledgement cannot be written.
      for (int index = 0;; ++index) {
        const auto batch = crash_batch(round, index);
        store.commit(pointers(batch));
        if (write(acks[1], &index, sizeof index) != sizeof index) return 3;
      }
    });
    // The parent closes its write end so that, once the killed child's end is gone too, read sees
    // end of file and the drain below stops.
    close(acks[1]);
    // A random 40 to 299 ms delay, so the kill falls at a different point of a commit each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + random() % 260));
    kill(child, SIGKILL);
    ASSERT_EQ(wait_for(child), -SIGKILL);
    std::set<int> done;
    int index = 0;
    while (read(acks[0], &index, sizeof index) == sizeof index) done.insert(index);
    close(acks[0]);
    acknowledged += done.size();

    // Every batch of this round: all records present or none, and every
    // acknowledged one present.
    PostgresReplayStore store = open();
    std::map<std::string, std::size_t> found;  // batch prefix -> records
    const std::string prefix = "r" + std::to_string(round) + "-";
    for (const TransformProvenance& r : records_of(store)) {
      if (!starts_with(r.operation_identity, prefix)) continue;
      ++checked;
      // The key drops everything after the last dash, so "r2-b3-4/6" counts toward batch "r2-b3".
      found[r.operation_identity.substr(0, r.operation_identity.rfind('-'))]++;
    }
    for (const auto& [batch, count] : found) {
      SCOPED_TRACE(batch);
      // The batch index follows "-b", so "r2-b3" gives 3.
      const int b = std::stoi(batch.substr(batch.find("-b") + 2));
      // A batch with fewer records than crash_batch makes for it would be torn.
      EXPECT_EQ(count, crash_batch(round, b).size());
    }
    // A batch can be found without an acknowledgement, if the kill came between its commit and the
    // write. An acknowledged batch that is missing is lost.
    for (const int b : done) {
      EXPECT_TRUE(found.contains(prefix + "b" + std::to_string(b))) << "lost batch " << b;
    }
    batches_found += found.size();
  }
  std::printf(
      "crash: %d kills, %zu batches acknowledged, %zu batches found, %zu records checked,"
      " none torn, none lost\n",
      kKills, acknowledged, batches_found, checked);
}

TEST_F(PostgresStore, SharesOneDatabaseBetweenProcessesThatStartTogether) {
  constexpr int kWorkers = 6;
  constexpr int kCalls = 25;
  // Three records are private to a worker and call. Two have the same identity and content in
  // every worker, so concurrent commits of equal records must be accepted rather than taken as
  // collisions.
  const auto own = [](int worker, int call) {
    std::vector<TransformProvenance> batch;
    for (int j = 0; j < 3; ++j) {
      batch.push_back(make_provenance("w" + std::to_string(worker) + "-c" + std::to_string(call) +
                                      "-" + std::to_string(j)));
    }
    // The same output under the same identities in every worker.
    for (int j = 0; j < 2; ++j) {
      batch.push_back(
          make_provenance("shared-c" + std::to_string(call) + "-" + std::to_string(j), 3));
    }
    return batch;
  };

  // Every worker creates the schema and the tables as it starts: all at
  // once, when the gate opens.
  int gate[2];
  // Each child closes its copy of the write end and then blocks in read. read returns 0 only when
  // the parent closes its own write end too, which releases all six at once. Any other return
  // makes the child exit with 4.
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.push_back(spawn([&, w] {
      close(gate[1]);
      char byte;
      if (read(gate[0], &byte, 1) != 0) return 4;
      // All six open the store at the same time, so the schema and tables are created
      // concurrently.
      PostgresReplayStore store = open();
      for (int call = 0; call < kCalls; ++call) {
        const auto batch = own(w, call);
        store.commit(pointers(batch));
      }
      return 0;
    }));
  }
  close(gate[0]);
  close(gate[1]);
  for (const pid_t worker : workers) EXPECT_EQ(wait_for(worker), 0);

  // Committing every batch into one in-memory backend gives the expected set: the shared records
  // appear once, however many workers wrote them.
  MemoryReplayBackend expected;
  for (int w = 0; w < kWorkers; ++w) {
    for (int call = 0; call < kCalls; ++call) {
      const auto batch = own(w, call);
      expected.commit(pointers(batch));
    }
  }
  PostgresReplayStore store = open();
  const auto stored = records_of(store);
  EXPECT_EQ(stored, records_of(expected));
  std::printf("concurrency: %d processes, %d calls, %zu records checked, none lost\n", kWorkers,
              kWorkers * kCalls, stored.size());
}

// ----------------------------------------------------------------------------
// Faults and bad input.

TEST_F(PostgresStore, ReportsAnUnreachableServer) {
  // A port that was just free: nothing listens there.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  // Binding port 0 on loopback lets the kernel choose a free port, which getsockname reads back.
  // Once the socket is closed, nothing listens there and a connect is refused.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(probe);
  // Removing hostaddr matters: otherwise libpq would connect to the address it names instead of
  // 127.0.0.1.
  const std::string closed = with(
      conninfo_,
      {{"host", "127.0.0.1"}, {"hostaddr", ""}, {"port", std::to_string(ntohs(address.sin_port))}});

  const std::string error = error_of([&] { PostgresReplayStore store(closed, options()); });
  EXPECT_TRUE(starts_with(error, "postgres: cannot connect: connection to server at \"127.0.0.1\""))
      << error;
  EXPECT_NE(error.find("Connection refused"), std::string::npos) << error;
}

// Whether a login with `conninfo` succeeds.
bool logs_in(const std::string& conninfo) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  const bool ok = PQstatus(conn) == CONNECTION_OK;
  PQfinish(conn);
  return ok;
}

TEST_F(PostgresStore, ReportsAWrongPasswordWithoutAnyPassword) {
  const std::string wrong = "wrong-" + random_hex(8);
  const std::string with_wrong = with(conninfo_, {{"password", wrong}});
  // A server whose authentication ignores passwords (trust, or peer on a
  // socket) lets this login in; then no login fails to report.
  if (logs_in(with_wrong)) {
    // Without a failed login there is nothing to check, so the test skips rather than passes.
    GTEST_SKIP() << "the server accepted a wrong password: its authentication does not check "
                    "passwords (trust?), so there is no failed login to report";
  }
  // The password the fixture's own connection used, wherever libpq found it. Neither it nor the
  // wrong one may appear in the error text.
  const std::string secret = sql_->password();
  const std::string error =
      error_of([&] { PostgresReplayStore store(with_wrong, options()); });
  EXPECT_TRUE(starts_with(error, "postgres: cannot connect: ")) << error;
  EXPECT_NE(error.find("password authentication failed"), std::string::npos) << error;
  EXPECT_EQ(error.find(wrong), std::string::npos) << error;
  if (!secret.empty()) {
    EXPECT_EQ(error.find(secret), std::string::npos);
  }
}

// libpq quotes what it cannot parse; the store does not pass that on. No
// server is needed: the strings fail before any connection is tried.
TEST(PostgresConnectionString, NeverQuotesWhatItCannotParse) {
  // The random password makes sure any echo of the bad string in the error would be noticed. The
  // three strings fail in different ways: a word without "=", a URI with an invalid percent
  // escape, and an unknown keyword.
  const std::string wrong = "wrong-" + random_hex(8);
  for (const std::string& bad : {"host=127.0.0.1 password=" + wrong + " stray",
                                 "postgresql://user:" + wrong + "%zz@127.0.0.1/db",
                                 "host=127.0.0.1 password=" + wrong + " nosuchkeyword=1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_of([&] { PostgresReplayStore store(bad, PostgresReplayStoreOptions{}); }),
              "postgres: the connection string is not valid");
  }
}

TEST_F(PostgresStore, RefusesANewerSchemaVersionAndTouchesNothing) {
  {
    // The first open creates both tables and the version row; the scope closes the store before
    // the version is changed behind its back.
    PostgresReplayStore store = open();
    store.commit(pointers({make_provenance("1")}));
  }
  const std::string versions = table(version_table("context_replay"));
  sql_->exec("UPDATE " + versions + " SET version = 2");
  const std::string quoted = table();
  // Opening must fail and leave the version at 2 and the one record in place, as the next two
  // checks show.
  EXPECT_EQ(error_of([&] { open(); }),
            "postgres: " + quoted + " has schema version 2, newer than this build reads (1)");
  EXPECT_EQ(sql_->exec("SELECT version FROM " + versions),
            (std::vector<std::vector<std::string>>{{"2"}}));
  EXPECT_EQ(sql_->exec("SELECT count(*) FROM " + quoted),
            (std::vector<std::vector<std::string>>{{"1"}}));

  // With the version row gone, the single-row version table counts as damaged and opening is
  // refused.
  sql_->exec("DELETE FROM " + versions);
  EXPECT_EQ(error_of([&] { open(); }), "postgres: the version table " + versions + " is damaged");
}

// The tables as an earlier release made them: the version table is exactly
// "<table>_schema".
void make_earlier_release_store(Sql& sql, const std::string& schema, const std::string& table,
                                int version) {
  // Unlike version_table, the name here is exactly table + "_schema", with no padding.
  const std::string records = sql.quote(schema) + "." + sql.quote(table);
  const std::string versions = sql.quote(schema) + "." + sql.quote(table + "_schema");
  sql.exec("CREATE SCHEMA IF NOT EXISTS " + sql.quote(schema));
  // The CHECK on id and the primary key allow at most one version row.
  sql.exec("CREATE TABLE " + versions +
           " (id integer PRIMARY KEY CHECK (id = 1), version integer NOT NULL)");
  sql.exec("INSERT INTO " + versions + " VALUES (1, " + std::to_string(version) + ")");
  sql.exec("CREATE TABLE " + records +
           " (operation_identity bytea PRIMARY KEY, parent bytea NOT NULL, "
           "content_id numeric(20, 0) NOT NULL, transform_id bytea NOT NULL, "
           "model_id bytea NOT NULL, prompt_id bytea NOT NULL, "
           "policy_hash numeric(20, 0) NOT NULL, loss numeric(20, 0) NOT NULL, "
           "output_tokens bytea NOT NULL, replayed boolean NOT NULL)");
  // The numeric(20, 0) columns hold the full uint64 range. The row is meant to read back equal to
  // make_provenance("9"), as the test below checks.
  sql.exec("INSERT INTO " + records +
           " VALUES ('\\x39'::bytea, 'old', 101, 'summary-engine', 'model-7', 'prompt-3', "
           "16001567987715029921, 50000, '\\x5b0000005c000000'::bytea, false)");
}

// No table's name is another store's version table, a store made by an
// earlier release is read as it is, and a table that is not a records table
// is refused rather than written to.
TEST_F(PostgresStore, NoTableNameCollidesWithAVersionTable) {
  // Ordinary tables only (relkind 'r') in the test's schema, sorted by name.
  const auto relations = [&] {
    return sql_->exec(
        "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname = $1 AND c.relkind = 'r' ORDER BY 1",
        {schema_});
  };
  // "x" and "x_schema", opened in either order, are two stores.
  for (const auto& order :
       {std::vector<std::string>{"x", "x_schema"}, std::vector<std::string>{"y_schema", "y"}}) {
    // Opening in both orders shows that neither creation takes the other's name: each store sees
    // only its own record.
    SCOPED_TRACE(order[0]);
    PostgresReplayStore first = open(order[0]);
    first.commit(pointers({make_provenance("1")}));
    PostgresReplayStore second = open(order[1]);
    second.commit(pointers({make_provenance("2")}));
    EXPECT_EQ(records_of(first), std::vector<TransformProvenance>{make_provenance("1")});
    EXPECT_EQ(records_of(second), std::vector<TransformProvenance>{make_provenance("2")});
  }
  EXPECT_EQ(relations(), (std::vector<std::vector<std::string>>{{"x"},
                                                                {"x_schema"},
                                                                {version_table("x")},
                                                                {version_table("x_schema")},
                                                                {"y"},
                                                                {"y_schema"},
                                                                {version_table("y")},
                                                                {version_table("y_schema")}}));
  // A version table's name is too long for a records table.
  EXPECT_EQ(error_of([&] { open(version_table("x")); }),
            "invalid_argument: postgres: the table name must be 1 to 56 bytes without NUL");

  // An earlier release's store keeps its version table, and nothing is
  // added to it.
  make_earlier_release_store(*sql_, schema_, "old", 1);
  {
    // The earlier release's row must be read as it is, and a new record can be added beside it.
    PostgresReplayStore store = open("old");
    EXPECT_EQ(store.lookup("9"), make_provenance("9"));
    store.commit(pointers({make_provenance("10")}));
    EXPECT_EQ(records_of(store).size(), 2u);
  }
  // No padded version table may be created for it; the store keeps using "old_schema".
  EXPECT_EQ(sql_->exec("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = "
                       "c.relnamespace WHERE n.nspname = $1 AND c.relname = $2",
                       {schema_, version_table("old")}),
            (std::vector<std::vector<std::string>>{{"0"}}));
  // Its table "old_schema" is a version table, not a store of its own.
  EXPECT_EQ(error_of([&] { open("old_schema"); }),
            "postgres: " + table("old_schema") + " exists and is not a replay records table");
  // Bumping the version in "old_schema" makes "old" refuse to open, which shows the store reads
  // its version from that table.
  sql_->exec("UPDATE " + table("old_schema") + " SET version = 2");
  EXPECT_EQ(error_of([&] { open("old"); }),
            "postgres: " + table("old") + " has schema version 2, newer than this build reads (1)");
}

// Stores of different tables open in one new schema at the same moment:
// the schema's creation is theirs to share.
TEST_F(PostgresStore, StoresOfDifferentTablesOpenAtOnceInANewSchema) {
  // Sixteen processes per round open sixteen different tables in a schema that does not exist yet.
  // A fresh schema each round repeats the race of its creation five times.
  constexpr int kRounds = 5;
  constexpr int kStores = 16;
  int failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string schema = schema_ + "_r" + std::to_string(round);
    // Added to schemas_ so TearDown drops each round's schema.
    schemas_.push_back(schema);
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> workers;
    for (int w = 0; w < kStores; ++w) {
      workers.push_back(spawn([&, w] {
        close(gate[1]);
        char byte;
        if (read(gate[0], &byte, 1) != 0) return 4;
        PostgresReplayStore store(conninfo_,
                                  PostgresReplayStoreOptions{schema, "t" + std::to_string(w)});
        store.commit(pointers({make_provenance(std::to_string(w))}));
        return 0;
      }));
    }
    close(gate[0]);
    close(gate[1]);
    // Counts every worker whose exit status is not 0, including one stuck at the gate (4) or one
    // whose open or commit failed.
    for (const pid_t worker : workers) failed += wait_for(worker) != 0;
  }
  EXPECT_EQ(failed, 0) << "of " << kRounds * kStores << " opens";
}

TEST_F(PostgresStore, ReportsADamagedRowAtLookupAndThroughGovern) {
  const ContextPolicy policy = make_policy(OverflowPolicy::SUMMARISE);
  const auto segments = make_segments(RetentionClass::SUMMARISABLE);
  const auto stored = fresh_records(policy, segments);
  PostgresReplayStore store = open();
  store.commit(pointers(stored));
  // Three bytes cannot be a token array, since tokens are stored as 4 bytes each.
  sql_->exec("UPDATE " + table() + " SET output_tokens = '\\x010203'::bytea");

  const std::string damaged = "postgres: damaged record in " + table() +
                              ": a token array whose length is not a multiple of 4";
  // Lookup, listing and commit all decode the stored row and report the damage. The commit meets
  // it because the batch has the same identity.
  EXPECT_EQ(error_of([&] { (void)store.lookup(stored[0].operation_identity); }), damaged);
  EXPECT_EQ(error_of([&] { records_of(store); }), damaged);
  EXPECT_EQ(error_of([&] { store.commit(pointers(stored)); }), damaged);

  RecordingTransform transform;
  // govern turns the store's error into result.errors with the kStoreFailed prefix. No transform
  // call is made because the lookup before it already failed.
  const GovernanceResult result = govern(policy, segments, &transform, &store, false);
  EXPECT_FALSE(result.context);
  EXPECT_EQ(result.errors, std::vector<std::string>{kStoreFailed + damaged});
  EXPECT_EQ(transform.calls(), 0u);

  // With the damaged row gone, the call runs fresh and stores the same records as at the start.
  sql_->exec("DELETE FROM " + table());
  EXPECT_TRUE(govern(policy, segments, &transform, &store, false).context);
  EXPECT_EQ(records_of(store), stored);
}

TEST_F(PostgresStore, ReconnectsOnceAfterTheServerDropsTheConnection) {
  // A random application_name lets pg_stat_activity find this store's session and no other.
  const std::string name = "cg-" + random_hex(6);
  PostgresReplayStore store(with(conninfo_, {{"application_name", name}}), options());
  const auto terminate = [&] {
    return sql_->exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = $1",
        {name});
  };
  // One row of "t" means exactly one session had that name and was terminated.
  const std::vector<std::vector<std::string>> one_terminated = {{"t"}};

  // The store's session is killed before each of commit, lookup and listing. Each must still
  // succeed, so the store reconnects after a dropped connection.
  ASSERT_EQ(terminate(), one_terminated);
  store.commit(pointers({make_provenance("1")}));
  ASSERT_EQ(terminate(), one_terminated);
  EXPECT_EQ(store.lookup("1"), make_provenance("1"));
  ASSERT_EQ(terminate(), one_terminated);
  EXPECT_EQ(records_of(store), std::vector<TransformProvenance>{make_provenance("1")});
}

// A connection that drops while its COMMIT runs, again after reconnecting:
// the server may have committed, so the outcome is unknown, never "nothing
// written". A deferred trigger ends the session at COMMIT.
TEST_F(PostgresStore, ACommitCutOffByADroppedConnectionIsAnUnknownOutcome) {
  PostgresReplayStore store = open();
  // The function lives in the test's schema, so TearDown's CASCADE removes it with the tables.
  sql_->exec("CREATE FUNCTION " + sql_->quote(schema_) +
             ".drop_at_commit() RETURNS trigger LANGUAGE plpgsql AS "
             "$$ BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NULL; END $$");
  // A deferred constraint trigger runs at COMMIT, not at INSERT, so the session ends exactly while
  // COMMIT is in progress. The retry after reconnecting hits the same trigger.
  sql_->exec("CREATE CONSTRAINT TRIGGER drop_at_commit AFTER INSERT ON " + table() +
             " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION " +
             sql_->quote(schema_) + ".drop_at_commit()");
  const ContextPolicy policy = make_policy(OverflowPolicy::SUMMARISE);
  const auto segments = make_segments(RetentionClass::SUMMARISABLE);
  RecordingTransform transform;
  const GovernanceResult result = govern(policy, segments, &transform, &store, false);
  EXPECT_FALSE(result.context);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_TRUE(starts_with(result.errors[0],
                          std::string(kStoreFailed) +
                              "commit outcome unknown: postgres: commit failed: connection lost"))
      << result.errors[0];

  // Here the server rolled back each time; without the trigger the next call
  // commits.
  sql_->exec("DROP TRIGGER drop_at_commit ON " + table());
  // Each time the session ended before the commit finished, so nothing was stored even though the
  // outcome was reported as unknown.
  EXPECT_EQ(records_of(store), std::vector<TransformProvenance>{});
  EXPECT_TRUE(govern(policy, segments, &transform, &store, false).context);
  EXPECT_EQ(records_of(store).size(), 1u);
}

// Forwards 127.0.0.1:port() to the server, so that a test can take the
// server away from a client and bring it back on the same address.
class Proxy {
 public:
  // hostaddr is preferred to host, as libpq does when connecting. A missing port means 5432, and a
  // missing host means the Unix socket directory used here. Keys absent from the map read as empty
  // through operator[].
  explicit Proxy(const std::string& conninfo) {
    auto all = keywords(conninfo);
    host_ = all.contains("hostaddr") ? all["hostaddr"] : all["host"];
    port_text_ = all.contains("port") ? all["port"] : "5432";
    if (host_.empty()) host_ = "/var/run/postgresql";
  }
  ~Proxy() { stop(); }

  // The first start binds port 0 and records the port the kernel picked. Later starts bind that
  // same port again, so a store built with the first port finds the proxy again. SO_REUSEADDR lets
  // the rebind succeed while old connections on the port are still closing.
  void start() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0) {
      throw std::runtime_error("proxy: cannot listen");
    }
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (pipe(wake_) != 0) throw std::runtime_error("proxy: no pipe");
    thread_ = std::thread([this] { loop(); });
  }

  // Closes the listener and every forwarded connection.
  void stop() {
    // The joinable check lets stop run twice and lets the destructor call it after an explicit
    // stop. The byte on the wake pipe makes the loop leave poll and close every forwarded pair
    // before join returns.
    if (!thread_.joinable()) return;
    const char byte = 0;
    (void)!write(wake_[1], &byte, 1);
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
    close(listener_);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int connect_upstream() const {
    // A host beginning with "/" is a socket directory. The server's socket there is
    // ".s.PGSQL.<port>". The zeroed address and a copy of at most size - 1 bytes keep sun_path
    // NUL-terminated.
    if (host_[0] == '/') {
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string path = host_ + "/.s.PGSQL." + port_text_;
      path.copy(address.sun_path, sizeof address.sun_path - 1);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
      close(fd);
      return -1;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Only the first address getaddrinfo returns is tried; -1 means no upstream, and the client is
    // then closed.
    if (getaddrinfo(host_.c_str(), port_text_.c_str(), &hints, &found) != 0) return -1;
    int fd = socket(found->ai_family, SOCK_STREAM, 0);
    if (connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
    freeaddrinfo(found);
    return fd;
  }

  // Each pair is a client and its upstream. The poll set holds the wake pipe, the listener, and
  // then both ends of each pair, so the ends of pair i sit at 2 + 2i and 3 + 2i. The loop copies
  // at most one buffer per readable end per pass.
  void loop() {
    std::vector<std::pair<int, int>> pairs;
    for (;;) {
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const auto& [a, b] : pairs) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      // A failed poll, such as one interrupted by a signal, is retried with the same set.
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) break;
      std::vector<std::pair<int, int>> open;
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto [a, b] = pairs[i];
        bool alive = true;
        for (const auto& [from, to, event] :
             {std::tuple{a, b, fds[2 + 2 * i].revents}, std::tuple{b, a, fds[3 + 2 * i].revents}}) {
          if (!alive || event == 0) continue;
          char buffer[65536];
          const ssize_t n = read(from, buffer, sizeof buffer);
          // End of file, a read error or a short write ends the pair; both sockets are closed so
          // each side sees the connection drop.
          alive = n > 0 && write(to, buffer, static_cast<std::size_t>(n)) == n;
        }
        if (alive) {
          open.emplace_back(a, b);
        } else {
          close(a);
          close(b);
        }
      }
      // Accepted last: the pairs above are those that were polled.
      if (fds[1].revents & POLLIN) {
        const int client = accept(listener_, nullptr, nullptr);
        const int upstream = client < 0 ? -1 : connect_upstream();
        if (upstream >= 0) {
          open.emplace_back(client, upstream);
        } else if (client >= 0) {
          close(client);
        }
      }
      pairs = std::move(open);
    }
    // On stop, every remaining connection is shut down and closed, so a client using the proxy
    // sees its connection lost.
    for (const auto& [a, b] : pairs) {
      shutdown(a, SHUT_RDWR);
      close(a);
      close(b);
    }
  }

  std::string host_;
  std::string port_text_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// Stops the proxy while govern waits for the transform, between the lookup
// and the commit.
class StoppingTransform final : public IContextTransform {
 public:
  // The proxy must outlive this transform, which holds only a reference to it.
  explicit StoppingTransform(Proxy& proxy) : proxy_(proxy) {}
  // Stopping inside apply takes the server away after govern's lookup and before its commit. The
  // returned output and 50000 are the same values RecordingTransform is given elsewhere.
  TransformResult apply(const TransformRequest&) override {
    proxy_.stop();
    return TransformResult{{91, 92}, 50000};
  }

 private:
  Proxy& proxy_;
};

TEST_F(PostgresStore, ReportsAServerThatGoesAwayMidRunAndWorksWhenItIsBack) {
  Proxy proxy(conninfo_);
  proxy.start();
  // Only this store goes through the proxy. direct connects to the server itself and shows what
  // was really written.
  PostgresReplayStore store(
      with(conninfo_,
           {{"host", "127.0.0.1"}, {"hostaddr", ""}, {"port", std::to_string(proxy.port())}}),
      options());
  PostgresReplayStore direct = open();

  const ContextPolicy policy = make_policy(OverflowPolicy::SUMMARISE);
  const auto first = make_segments(RetentionClass::SUMMARISABLE);
  // second and third change one segment's content_id, so each is a call of its own: the records
  // grow from 1 to 3 by the end.
  auto second = first;
  second[1].content_id = 555;
  auto third = first;
  third[1].content_id = 556;
  RecordingTransform transform;
  ASSERT_TRUE(govern(policy, first, &transform, &store, false).context);
  const auto after_first = records_of(direct);
  ASSERT_EQ(after_first.size(), 1u);

  // Gone before the call: the lookup fails.
  proxy.stop();
  // The proxy's listener is closed, so both the lookup and the store's reconnection fail, and
  // govern reports "lookup failed".
  GovernanceResult result = govern(policy, second, &transform, &store, false);
  EXPECT_FALSE(result.context);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_TRUE(starts_with(result.errors[0],
                          std::string(kStoreFailed) + "postgres: lookup failed: connection lost"))
      << result.errors[0];
  // The same loss shows in commit and in listing, each with its own message.
  EXPECT_TRUE(starts_with(error_of([&] { store.commit(pointers({make_provenance("x")})); }),
                          "postgres: commit failed: connection lost"));
  EXPECT_TRUE(starts_with(error_of([&] { records_of(store); }),
                          "postgres: reading the records failed: connection lost"));

  // Gone during the call: the commit fails.
  proxy.start();
  // A restarted proxy lets the lookup through; the transform then stops it, so the commit fails
  // and direct sees no new record.
  StoppingTransform stopping(proxy);
  result = govern(policy, third, &stopping, &store, false);
  EXPECT_FALSE(result.context);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_TRUE(starts_with(result.errors[0],
                          std::string(kStoreFailed) + "postgres: commit failed: connection lost"))
      << result.errors[0];
  EXPECT_EQ(records_of(direct), after_first);

  // Back: the next calls work.
  proxy.start();
  // Once the proxy is back, the store connects again and both pending calls store their records.
  EXPECT_TRUE(govern(policy, second, &transform, &store, false).context);
  EXPECT_TRUE(govern(policy, third, &transform, &store, false).context);
  EXPECT_EQ(records_of(direct).size(), 3u);
}

// A table whose key was dropped behind the store's back may hold an identity
// twice: the listing says so instead of giving it twice.
TEST_F(PostgresStore, ListsIdentitiesStrictlyIncreasingOrReportsTheDamage) {
  PostgresReplayStore store = open();
  store.commit(pointers({make_provenance("1"), make_provenance("2")}));
  // context_replay_pkey is the name PostgreSQL gives the primary key of context_replay by default.
  // Without the key, the copied row gives identity "1" twice.
  sql_->exec("ALTER TABLE " + table() + " DROP CONSTRAINT context_replay_pkey");
  sql_->exec("INSERT INTO " + table() + " SELECT * FROM " + table() +
             " WHERE operation_identity = '\\x31'::bytea");
  // The listing reports the repeated identity as damage rather than returning it twice.
  EXPECT_EQ(error_of([&] { records_of(store); }),
            "postgres: damaged table " + table() + ": operation identity 1 is listed after 1");
}

// Two workers govern the same request at once with summarisers that differ:
// the slower one's commit meets the faster one's record and replays it, so
// both calls succeed with the stored summary and nothing is lost.
TEST_F(PostgresStore, RacingWorkersWithDifferentSummariesBothSucceed) {
  { PostgresReplayStore create = open(); }
  // The tables were made before the loop, so each round races only lookups and commits, not
  // creation.
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each racer gets its own store from the factory. The round number is passed on to
    // race_two_workers.
    const std::vector<Testing::RacerResult> racers = Testing::race_two_workers(
        [&] { return std::make_unique<PostgresReplayStore>(open()); }, round);
    ASSERT_EQ(racers.size(), 2u);
    for (const Testing::RacerResult& r : racers) {
      EXPECT_TRUE(r.governed) << r.error;
    }
    ASSERT_TRUE(racers[0].governed && racers[1].governed);
    // Exactly one racer replays. The other is the one whose summary was stored, and both must
    // answer with that summary.
    EXPECT_NE(racers[0].replayed, racers[1].replayed);
    const Testing::RacerResult& first = racers[0].replayed ? racers[1] : racers[0];
    const Testing::RacerResult& second = racers[0].replayed ? racers[0] : racers[1];
    EXPECT_EQ(first.summary, first.made);
    EXPECT_EQ(second.summary, first.made);

    PostgresReplayStore store = open();
    std::vector<TransformProvenance> of_round;
    for (const TransformProvenance& r : records_of(store)) {
      // The records whose content_id is 5000 + round belong to this round; exactly one may exist,
      // holding the first racer's output.
      if (r.content_id == 5000 + static_cast<std::uint64_t>(round)) of_round.push_back(r);
    }
    ASSERT_EQ(of_round.size(), 1u);
    EXPECT_EQ(of_round[0].output_tokens, first.made);
  }
}

// ----------------------------------------------------------------------------
// Names from the options are identifiers, never SQL.

TEST_F(PostgresStore, QuotesSchemaAndTableNames) {
  // The test creates its schema itself so the canary exists before the store's names are used.
  sql_->exec("CREATE SCHEMA " + sql_->quote(schema_));
  sql_->exec("CREATE TABLE " + table("canary") + " (x integer)");
  // The table name tries to drop the canary in the test's own schema.
  const std::string schema = "sch \"e'ma " + random_hex(4);
  // If the table name reached SQL without quoting, it would close the identifier and drop the
  // canary. The schema name holds a space and both kinds of quote.
  const std::string name = "t\"; DROP TABLE \"" + schema_ + "\".canary; --";
  schemas_.push_back(schema);
  {
    PostgresReplayStore store(conninfo_, PostgresReplayStoreOptions{schema, name});
    store.commit(pointers({make_provenance("1"), make_provenance("2")}));
    EXPECT_EQ(store.lookup("2"), make_provenance("2"));
    EXPECT_EQ(records_of(store).size(), 2u);
  }
  // The odd schema holds exactly the store's table and its version table, under the literal names
  // given.
  EXPECT_EQ(sql_->exec("SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = "
                       "c.relnamespace WHERE n.nspname = $1 AND c.relkind = 'r' ORDER BY 1",
                       {schema}),
            (std::vector<std::vector<std::string>>{{name}, {version_table(name)}}));
  // The count succeeds only if the canary still exists, and it has no rows.
  EXPECT_EQ(sql_->exec("SELECT count(*) FROM " + table("canary")),
            (std::vector<std::vector<std::string>>{{"0"}}));

  // Limits on the names: a schema of 1 to 63 bytes and a table of 1 to 56 bytes, neither with a
  // NUL. Each breach is an invalid_argument whose message starts with "postgres: ".
  const struct {
    const char* name;
    PostgresReplayStoreOptions options;
    const char* error;
  } rows[] = {
      {"empty schema", {"", "t"}, "the schema name must be 1 to 63 bytes without NUL"},
      {"schema of 64 bytes",
       {std::string(64, 's'), "t"},
       "the schema name must be 1 to 63 bytes without NUL"},
      {"table of 57 bytes",
       {"s", std::string(57, 't')},
       "the table name must be 1 to 56 bytes without NUL"},
      {"NUL in the table",
       {"s", std::string("t\0u", 3)},
       "the table name must be 1 to 56 bytes without NUL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(error_of([&] { PostgresReplayStore store(conninfo_, row.options); }),
              std::string("invalid_argument: postgres: ") + row.error);
  }
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
