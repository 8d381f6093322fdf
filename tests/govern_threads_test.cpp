// govern from several threads at once on shared, constant inputs: the same
// policy and segments, each thread with its own transform and store. govern
// keeps no state between calls and only reads what it is lent, so every
// result must equal the one a single thread gets. Built and run under
// ThreadSanitizer by .ci/tsan.sh, with every test labelled "threads".
#include <gtest/gtest.h>

#include <cstddef>  // std::size_t
#include <string>   // std::string
#include <thread>   // std::thread
#include <vector>   // std::vector

#include "context_governor/govern.h"
#include "context_governor/replay_store.h"
#include "support/crafted_identities.h"
#include "support/fixtures.h"

namespace Quillon::Core::Orchestration {
namespace {

using Testing::make_policy;
using Testing::make_segment;
using Testing::RecordingTransform;

constexpr int kThreads = 4;
constexpr int kCallsPerThread = 25;

// A conversation of `count` segments; history segments hold 3 to 10 tokens.
std::vector<ContextSegment> conversation(std::size_t count, RetentionClass history,
                                         const std::vector<std::string>& identities) {
  std::vector<ContextSegment> segments;
  segments.push_back(
      make_segment("system", SegmentCategory::SYSTEM, RetentionClass::REQUIRED, 0, 3));
  for (std::size_t i = 1; i + 1 < count; ++i) {
    segments.push_back(
        make_segment(identities[i], SegmentCategory::HISTORY, history, (i * 7) % count, 3 + i % 8));
  }
  segments.push_back(
      make_segment("input", SegmentCategory::INPUT, RetentionClass::REQUIRED, count, 4));
  return segments;
}

struct Outcome {
  GovernanceResult result;
  ReplayStore store;
  std::vector<TransformRequest> requests;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

struct ThreadsRow {
  const char* name;
  ContextPolicy policy;
  std::vector<ContextSegment> segments;
  bool with_store;
  bool prefill;  // the store first holds the records of one call, then it replays
};

Outcome call(const ThreadsRow& row, const ReplayStore& filled) {
  Outcome out;
  out.store = filled;
  RecordingTransform transform;
  out.result = govern(row.policy, row.segments, &transform, row.with_store ? &out.store : nullptr,
                      row.prefill);
  out.requests = transform.requests();
  return out;
}

std::vector<ThreadsRow> threads_rows() {
  const std::vector<std::string> ordinary = Testing::crafted_identities(300, false);
  std::vector<std::string> crafted = Testing::crafted_identities(300, true);
  crafted[200] = crafted[100];  // a duplicate after the table gives up
  ContextPolicy truncate = make_policy(OverflowPolicy::TRUNCATE);
  truncate.window = 900;
  truncate.kv_budget = 0;
  ContextPolicy summarise = make_policy(OverflowPolicy::SUMMARISE);
  summarise.window = 900;
  summarise.kv_budget = 0;
  summarise.loss_budget = 0;
  return {
      {"truncate", truncate, conversation(300, RetentionClass::EVICTABLE, ordinary), false, false},
      {"summarise into a store", summarise,
       conversation(300, RetentionClass::SUMMARISABLE, ordinary), true, false},
      {"summarise replayed from a store", summarise,
       conversation(300, RetentionClass::SUMMARISABLE, ordinary), true, true},
      {"crafted identities", truncate, conversation(300, RetentionClass::EVICTABLE, crafted), false,
       false},
  };
}

TEST(GovernThreads, EveryThreadGetsTheSingleThreadedResult) {
  for (const ThreadsRow& row : threads_rows()) {
    SCOPED_TRACE(row.name);
    ReplayStore filled;
    if (row.prefill) {
      RecordingTransform transform;
      ASSERT_TRUE(govern(row.policy, row.segments, &transform, &filled, false).context);
    }
    ASSERT_EQ(Testing::table_gives_up(row.segments), row.name == std::string("crafted identities"));
    const Outcome expected = call(row, filled);
    ASSERT_NE(expected.result.context.has_value(), row.name == std::string("crafted identities"))
        << (expected.result.errors.empty() ? "" : expected.result.errors[0]);

    std::vector<std::vector<Outcome>> outcomes(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&row, &filled, &out = outcomes[static_cast<std::size_t>(t)]] {
        for (int i = 0; i < kCallsPerThread; ++i) out.push_back(call(row, filled));
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::vector<Outcome>& of_thread : outcomes) {
      ASSERT_EQ(of_thread.size(), static_cast<std::size_t>(kCallsPerThread));
      for (const Outcome& outcome : of_thread) EXPECT_EQ(outcome, expected);
    }
  }
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
