// Several processes on one file: records outlive the process that wrote
// them, a writer killed at any moment leaves a sound file holding each of its
// calls whole or not at all, and concurrent writers of overlapping records
// neither fail nor lose anything.
#include <fcntl.h>  // fcntl, O_NONBLOCK
#include <gtest/gtest.h>
#include <signal.h>  // kill, SIGKILL
#include <sqlite3.h>
#include <unistd.h>  // pipe, read, write, close

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "context_governor/govern.h"
#include "context_governor/sqlite_replay_store.h"
#include "sqlite_test_support.h"
#include "support/fixtures.h"
#include "support/racing_workers.h"

namespace Quillon::Core::Orchestration {
namespace {

using sqlite_test::make_record;
using sqlite_test::pointers;
using sqlite_test::spawn;
using sqlite_test::TempDir;
using sqlite_test::wait_for;
using Testing::make_policy;
using Testing::make_segment;
using Testing::RecordingTransform;

// Four segments; the tests below rely on a policy with window 15 making exactly two transform
// calls over them.
std::vector<ContextSegment> conversation() {
  return {make_segment("system", SegmentCategory::SYSTEM, RetentionClass::REQUIRED, 0, 3),
          make_segment("h1", SegmentCategory::HISTORY, RetentionClass::SUMMARISABLE, 1, 8),
          make_segment("h2", SegmentCategory::HISTORY, RetentionClass::SUMMARISABLE, 2, 8),
          make_segment("input", SegmentCategory::INPUT, RetentionClass::REQUIRED, 3, 4)};
}

TEST(SqliteProcesses, AnotherProcessReplaysWhatAnExitedOneStored) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  ContextPolicy policy = make_policy(OverflowPolicy::SUMMARISE);
  // With this window and no KV budget, the writer child expects govern to call the transform
  // twice, and the reader expects two stored transforms.
  policy.window = 15;
  policy.kv_budget = 0;

  GovernanceResult written;
  int pipe_ends[2];
  // The pipe lets the parent confirm that the writer child got past govern and its checks, not
  // merely that it exited with status 0.
  ASSERT_EQ(pipe(pipe_ends), 0);
  const pid_t writer = spawn([&] {
    close(pipe_ends[0]);
    SqliteReplayStore store(path);
    RecordingTransform transform;
    const GovernanceResult result = govern(policy, conversation(), &transform, &store, false);
    if (!result.context || transform.calls() != 2) return 1;
    const char done = 1;
    return write(pipe_ends[1], &done, 1) == 1 ? 0 : 1;
  });
  // The parent closes its write end so that, once the child exits, the read below gets the one
  // byte or end of file rather than blocking.
  close(pipe_ends[1]);
  ASSERT_EQ(wait_for(writer), 0);
  char done = 0;
  EXPECT_EQ(read(pipe_ends[0], &done, 1), 1);
  close(pipe_ends[0]);

  // The replaying process is a fresh one too, so nothing of this process's
  // memory can stand in for the file.
  const pid_t reader = spawn([&] {
    SqliteReplayStore store(path);
    RecordingTransform transform;
    const GovernanceResult result = govern(policy, conversation(), &transform, &store, true);
    // Zero transform calls and two provenance records mean both results came from the file written
    // by the other process.
    if (!result.context || transform.calls() != 0 || result.context->transforms.size() != 2) {
      return 1;
    }
    for (const TransformProvenance& t : result.context->transforms) {
      if (!t.replayed || t.output_tokens != std::vector<TokenId>{91, 92}) return 1;
    }
    return 0;
  });
  EXPECT_EQ(wait_for(reader), 0);
}

// Batch k of writer run r holds the records "r-k-0" .. "r-k-5", each with
// a few hundred tokens, so that one batch spans several pages.
constexpr int kBatch = 6;

// Example: batch(3, 7) yields ids "3-7-0" through "3-7-5" with content ids 300070 through 300075,
// and each record has 300 tokens.
std::vector<TransformProvenance> batch(int run, int k) {
  std::vector<TransformProvenance> records;
  for (int i = 0; i < kBatch; ++i) {
    const std::string id = std::to_string(run) + "-" + std::to_string(k) + "-" + std::to_string(i);
    records.push_back(make_record(id, static_cast<std::uint64_t>(run * 100000 + k * 10 + i), 300));
  }
  return records;
}

std::string integrity_of(const std::string& path) {
  sqlite3* db = nullptr;
  std::string out = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr);
    out.clear();
    while (sqlite3_step(statement) == SQLITE_ROW) {
      out += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  // Runs even when the open failed, because sqlite3_open_v2 can hand back a handle on error, and
  // closing a null handle does nothing.
  sqlite3_close(db);
  return out;
}

// Each of 40 runs forks a writer that commits batches in an endless loop and reports each finished
// k through a pipe, kills it with SIGKILL after a random delay, then checks that the file passes
// integrity_check and that every batch of every run so far is present whole or not at all.
TEST(SqliteProcesses, AWriterKilledAtAnyMomentLeavesEveryCallWholeOrAbsent) {
  constexpr int kKills = 40;
  TempDir dir;
  const std::string path = dir.file("store.db");
  // A fixed seed makes the sequence of kill delays the same on every run.
  std::mt19937 random(20261213);
  std::size_t calls_stored = 0;
  std::size_t reported_total = 0;
  std::size_t records_checked = 0;

  for (int run = 0; run < kKills; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t writer = spawn([&] {
      close(pipe_ends[0]);
      // Both modes promise to survive a process crash.
      SqliteReplayStoreOptions options;
      // Even runs use FULL and odd runs use NORMAL, so the 40 kills are split evenly between the
      // two modes.
      options.synchronous = run % 2 == 0 ? SqliteSynchronous::FULL : SqliteSynchronous::NORMAL;
      SqliteReplayStore store(path, options);
      for (int k = 0;; ++k) {
        store.commit(pointers(batch(run, k)));
        // Reported only once the commit has returned.
        if (write(pipe_ends[1], &k, sizeof k) != sizeof k) return 1;
      }
    });
    close(pipe_ends[1]);
    // The delay ranges from 2 ms to just under 62 ms, so kills land at different points within a
    // commit.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 60000));
    ASSERT_EQ(kill(writer, SIGKILL), 0);
    // The test expects wait_for to report a child killed by a signal as the negated signal number.
    ASSERT_EQ(wait_for(writer), -SIGKILL);
    std::set<int> reported;
    int k = 0;
    while (read(pipe_ends[0], &k, sizeof k) == sizeof k) reported.insert(k);
    close(pipe_ends[0]);
    reported_total += reported.size();

    // The file must be checked after each kill, before it is reopened for the content checks.
    ASSERT_EQ(integrity_of(path), "ok");
    // Every call of every run so far, not only this run's, is still whole.
    SqliteReplayStore store(path);
    std::map<std::pair<int, int>, int> found;  // (run, k) -> records of that call
    store.for_each([&](const TransformProvenance& r) {
      ++records_checked;
      const std::string& id = r.operation_identity;
      const std::size_t first = id.find('-');
      const std::size_t second = id.find('-', first + 1);
      // Splits "run-k-i" at its two dashes so the record can be compared with the batch that
      // produced it.
      const int record_run = std::stoi(id.substr(0, first));
      const int record_k = std::stoi(id.substr(first + 1, second - first - 1));
      const int i = std::stoi(id.substr(second + 1));
      EXPECT_EQ(r, batch(record_run, record_k)[static_cast<std::size_t>(i)]);
      ++found[{record_run, record_k}];
    });
    for (const auto& [call, count] : found) {
      // A count below kBatch would mean the killed commit left some of its records behind.
      EXPECT_EQ(count, kBatch) << "call " << call.first << "-" << call.second << " is partial";
    }
    // Every reported k must be present. An unreported k may also be present if the kill came after
    // its commit but before its write to the pipe.
    for (const int committed : reported) EXPECT_EQ(found.count({run, committed}), 1u) << committed;
    // found covers all runs, so after the last run this is the total number of stored calls, not
    // just that run's.
    calls_stored = found.size();
  }
  if (HasFailure()) return;
  std::cout << "crash: " << kKills << " kills, " << calls_stored << " calls stored ("
            << reported_total << " reported committed, all present), " << records_checked
            << " records checked after the kills, no call partial, none lost\n";
}

// Eight writers in total (4 processes × 2 threads) each make 40 calls. Each call commits 2 records
// of its own and 3 records that all writers of that call share, so the store must end with 40 × (3
// + 8 × 2) = 760 records.
TEST(SqliteProcesses, ConcurrentWritersOfOverlappingRecordsLoseNothing) {
  constexpr int kProcesses = 4;
  constexpr int kThreads = 2;
  constexpr int kCalls = 40;
  constexpr int kShared = 3;  // records every writer of call c commits
  constexpr int kOwn = 2;     // records only one writer commits
  TempDir dir;
  const std::string path = dir.file("store.db");
  const auto shared = [](int c, int j) {
    return make_record("shared-" + std::to_string(c) + "-" + std::to_string(j),
                       static_cast<std::uint64_t>(c * 10 + j), 50);
  };
  const auto own = [](int p, int t, int c, int j) {
    return make_record("own-" + std::to_string(p) + "-" + std::to_string(t) + "-" +
                           std::to_string(c) + "-" + std::to_string(j),
                       static_cast<std::uint64_t>(1000000 + p * 100000 + t * 10000 + c * 10 + j),
                       50);
  };

  // Every writer waits for the pipe to close, so that all of them open the
  // new file, and create its schema, at once.
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> writers;
  for (int p = 0; p < kProcesses; ++p) {
    writers.push_back(spawn([&, p] {
      close(start[1]);
      char byte = 0;
      (void)read(start[0], &byte, 1);
      std::vector<std::string> failures(kThreads);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          try {
            SqliteReplayStore store(path);
            for (int c = 0; c < kCalls; ++c) {
              std::vector<TransformProvenance> records;
              for (int j = 0; j < kOwn; ++j) records.push_back(own(p, t, c, j));
              for (int j = 0; j < kShared; ++j) records.push_back(shared(c, j));
              store.commit(pointers(records));
              // Every writer of call c builds identical shared records, so the lookup must match
              // no matter whose copy was stored.
              if (store.lookup(shared(c, 0).operation_identity) != shared(c, 0)) {
                failures[static_cast<std::size_t>(t)] = "lookup after commit";
                return;
              }
            }
          } catch (const std::exception& e) {
            // Each thread writes only its own slot, so the threads never share a string.
            failures[static_cast<std::size_t>(t)] = e.what();
          }
        });
      }
      for (std::thread& thread : threads) thread.join();
      int status = 0;
      for (const std::string& failure : failures) {
        if (!failure.empty()) {
          std::cerr << "writer " << p << ": " << failure << '\n';
          status = 1;
        }
      }
      return status;
    }));
  }
  close(start[0]);
  close(start[1]);
  for (const pid_t writer : writers) EXPECT_EQ(wait_for(writer), 0);

  std::vector<TransformProvenance> expected;
  for (int c = 0; c < kCalls; ++c) {
    for (int j = 0; j < kShared; ++j) expected.push_back(shared(c, j));
    for (int p = 0; p < kProcesses; ++p) {
      for (int t = 0; t < kThreads; ++t) {
        for (int j = 0; j < kOwn; ++j) expected.push_back(own(p, t, c, j));
      }
    }
  }
  // The comparison assumes for_each lists records ordered by operation_identity.
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    return a.operation_identity < b.operation_identity;
  });
  SqliteReplayStore store(path);
  std::vector<TransformProvenance> stored;
  store.for_each([&](const TransformProvenance& r) { stored.push_back(r); });
  EXPECT_EQ(stored, expected);
  if (HasFailure()) return;
  std::cout << "concurrency: " << kProcesses << " processes x " << kThreads << " threads, "
            << kProcesses * kThreads * kCalls << " calls, none failed; " << stored.size()
            << " records checked (" << kCalls * kShared << " written by every writer), none lost\n";
}

// Two workers govern the same request at once with summarisers that differ:
// the slower one's commit meets the faster one's record and replays it, so
// both calls succeed with the stored summary and nothing is lost.
TEST(SqliteProcesses, RacingWorkersWithDifferentSummariesBothSucceed) {
  TempDir dir;
  const std::string path = dir.file("store.db");
  { SqliteReplayStore create(path); }
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<Testing::RacerResult> racers =
        Testing::race_two_workers([&] { return std::make_unique<SqliteReplayStore>(path); }, round);
    ASSERT_EQ(racers.size(), 2u);
    for (const Testing::RacerResult& r : racers) {
      EXPECT_TRUE(r.governed) << r.error;
    }
    ASSERT_TRUE(racers[0].governed && racers[1].governed);
    // Exactly one of the two racers must have replayed the other's record.
    EXPECT_NE(racers[0].replayed, racers[1].replayed);
    // The racer that did not replay made the stored summary, and both must report that summary.
    const Testing::RacerResult& first = racers[0].replayed ? racers[1] : racers[0];
    const Testing::RacerResult& second = racers[0].replayed ? racers[0] : racers[1];
    EXPECT_EQ(first.summary, first.made);
    EXPECT_EQ(second.summary, first.made);

    SqliteReplayStore store(path);
    std::vector<TransformProvenance> of_round;
    store.for_each([&](const TransformProvenance& r) {
      // The test identifies the round's record by content id 5000 plus the round number, and
      // expects exactly one.
      if (r.content_id == 5000 + static_cast<std::uint64_t>(round)) of_round.push_back(r);
    });
    ASSERT_EQ(of_round.size(), 1u);
    EXPECT_EQ(of_round[0].output_tokens, first.made);
    // The stored record is the original, not a replayed copy.
    EXPECT_FALSE(of_round[0].replayed);
  }
}

// Four writers and an exporter that lists the store again and again, the
// load under which a listing that held one read transaction let the WAL grow
// without end: the WAL's size, sampled throughout, stays bounded.
TEST(SqliteProcesses, TheWalStaysBoundedUnderFourWritersAndALoopingExporter) {
  constexpr int kWriters = 4;
  constexpr int kCommits = 500;
  // That is 41,943,040 bytes.
  constexpr std::uintmax_t kBound = 40u << 20;  // well above the 16 MiB the WAL is cut to
  TempDir dir;
  const std::string path = dir.file("store.db");
  const std::string wal = path + "-wal";
  {
    // A store large enough that one listing takes a while.
    SqliteReplayStore store(path, {.synchronous = SqliteSynchronous::NORMAL});
    // 200 batches of 6 records with 300 tokens each, so that one listing takes a while.
    for (int k = 0; k < 200; ++k) store.commit(pointers(batch(1000, k)));
  }

  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  const pid_t exporter = spawn([&] {
    close(stop[1]);
    // Non-blocking, so read returns -1 while the parent holds the write end, and returns 0 once
    // the parent closes it at 486. That ends the loop.
    fcntl(stop[0], F_SETFL, O_NONBLOCK);
    SqliteReplayStore store(path);
    int listings = 0;
    for (char byte = 0; read(stop[0], &byte, 1) < 0; ++listings) {
      std::size_t n = 0;
      store.for_each([&](const TransformProvenance&) { ++n; });
      // An empty listing of a store already holding 1200 records counts as failure.
      if (n == 0) return 1;
    }
    std::cout << "exporter: " << listings << " listings" << std::endl;
    return 0;
  });
  close(stop[0]);
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(spawn([&, w] {
      SqliteReplayStore store(path, {.synchronous = SqliteSynchronous::NORMAL});
      for (int k = 0; k < kCommits; ++k) store.commit(pointers(batch(2000 + w, k)));
      return 0;
    }));
  }
  std::uintmax_t largest = 0;
  std::size_t samples = 0;
  const auto started = std::chrono::steady_clock::now();
  std::vector<int> statuses(writers.size(), -1);
  // Samples the WAL size about every 2 ms until every writer has been reaped.
  for (std::size_t done = 0; done < writers.size();) {
    std::error_code ignored;
    // The WAL may not exist at a given moment, so errors are ignored and that sample is left out
    // of the maximum.
    const std::uintmax_t size = std::filesystem::file_size(wal, ignored);
    if (!ignored) largest = std::max(largest, size);
    ++samples;
    for (std::size_t i = 0; i < writers.size(); ++i) {
      int status = 0;
      // A reaped writer is set to 0 so it is not waited on again. A writer that did not exit
      // normally records -1.
      if (writers[i] != 0 && waitpid(writers[i], &status, WNOHANG) == writers[i]) {
        statuses[i] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        writers[i] = 0;
        ++done;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(statuses, std::vector<int>(writers.size(), 0));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The exporter is stopped only after all writers are done, so its listings overlap every commit.
  close(stop[1]);
  EXPECT_EQ(wait_for(exporter), 0);
  std::error_code ignored;
  // The size of the main database file, used only in the report.
  const std::uintmax_t after = std::filesystem::file_size(path, ignored);
  std::cout << "wal: " << kWriters << " writers x " << kCommits << " commits and a looping "
            << "exporter in " << seconds << " s: largest WAL " << (largest >> 10) << " KiB over "
            << samples << " samples; store " << (after >> 10) << " KiB\n";
  EXPECT_LT(largest, kBound);
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
