// SUMMARISE and EXTERNALIZE: what the transform is asked, how its answer is
// checked, the provenance kept, replay from the store, the loss budget, and
// that a call commits the context and the store together or neither.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "context_governor/govern.h"
#include "context_governor/identity.h"
#include "context_governor/replay_store.h"
#include "support/fixtures.h"

namespace Quillon::Core::Orchestration {
namespace {

using Testing::make_policy;
using Testing::make_segment;
using Testing::make_segments;
using Testing::NonStandardFailure;
using Testing::RecordingTransform;

using Messages = std::vector<std::string>;

// The policy hash of the fixture's SUMMARISE policy; the request, the context and each record must
// all carry it.
constexpr std::uint64_t kSummariseHash = 16001567987715029921ULL;
// The store key of a fresh summary of "old"; lookups use it and replay errors name it.
constexpr const char* kSummariseOperation = "1404645566665411879";

// The record a fresh summary of "old" under the fixture policy must leave.
TransformProvenance summary_record() {
  // Fields in order: operation key, parent identity, content id, transform, model and prompt ids,
  // policy hash, loss, output tokens and the replayed flag. Output {91, 92} with loss 50000 is
  // what an unscripted RecordingTransform answers.
  return TransformProvenance{
      kSummariseOperation, "old",          101,   "summary-engine", "model-7",
      "prompt-3",          kSummariseHash, 50000, {91, 92},         false};
}

// A record under a key no call of these tests produces; a store holding it
// shows whether a failed call left the store alone or rebuilt it.
TransformProvenance unrelated_record() {
  return TransformProvenance{"1", "elsewhere", 7, "other", "m", "p", 3, 0, {5}, false};
}

// Fills a fresh store record by record; the tests compare whole stores against one built this way.
ReplayStore store_with(const std::vector<TransformProvenance>& records) {
  ReplayStore store;
  for (const TransformProvenance& r : records) record(store, r);
  return store;
}

// One failing call: the policy, the retention class of the fixture's history segment, how the
// transform is scripted, the store's starting records, the replay flag, the one expected message,
// and how many transform calls are allowed.
struct FailureRow {
  const char* name;
  ContextPolicy policy;
  RetentionClass history;
  std::function<void(RecordingTransform&)> script;  // null: no transform at all
  // An empty list means govern gets no store at all.
  std::vector<TransformProvenance> stored;
  bool replay;
  std::string message;
  std::uint32_t calls;
};

std::vector<FailureRow> failure_rows() {
  const ContextPolicy summarise = make_policy(OverflowPolicy::SUMMARISE);
  // A no-op script leaves the default answer, which alone would let the call succeed.
  const auto returns_defaults = [](RecordingTransform&) {};
  // Each of these rows stores the unrelated record beside a copy of the expected record with one
  // field changed. The key then matches but the contents do not, and the call fails instead of
  // asking the transform afresh, so calls stays 0 even with replay clear.
  const auto stored_with = [](const std::function<void(TransformProvenance&)>& change) {
    TransformProvenance r = summary_record();
    change(r);
    return std::vector<TransformProvenance>{unrelated_record(), r};
  };
  const std::string mismatch = "stored context transform provenance does not match request";

  // The fixture holds 15 tokens against a capacity of 12, so old's 8 must shrink to 5 or fewer. A
  // loss of 100001 is one over the fixture's loss budget.
  return {
      {"stored record names another model", summarise, RetentionClass::SUMMARISABLE,
       returns_defaults, stored_with([](TransformProvenance& r) { r.model_id = "model-8"; }), false,
       mismatch, 0},
      {"stored record names another prompt", summarise, RetentionClass::SUMMARISABLE,
       returns_defaults, stored_with([](TransformProvenance& r) { r.prompt_id = "prompt-4"; }),
       false, mismatch, 0},
      {"stored record names another engine", summarise, RetentionClass::SUMMARISABLE,
       returns_defaults, stored_with([](TransformProvenance& r) { r.transform_id = "other"; }),
       false, mismatch, 0},
      {"stored record has another parent", summarise, RetentionClass::SUMMARISABLE,
       returns_defaults, stored_with([](TransformProvenance& r) { r.parent = "older"; }), true,
       mismatch, 0},
      {"stored record has another content id", summarise, RetentionClass::SUMMARISABLE,
       returns_defaults, stored_with([](TransformProvenance& r) { r.content_id = 102; }), false,
       mismatch, 0},
      {"stored record has another policy hash", summarise, RetentionClass::SUMMARISABLE,
       returns_defaults, stored_with([](TransformProvenance& r) { r.policy_hash += 1; }), false,
       mismatch, 0},
      {"stored output does not reduce", summarise, RetentionClass::SUMMARISABLE, returns_defaults,
       stored_with([](TransformProvenance& r) { r.output_tokens = {1, 2, 3, 4, 5, 6, 7, 8}; }),
       false, mismatch, 0},
      {"stored loss over the budget", summarise, RetentionClass::SUMMARISABLE, returns_defaults,
       stored_with([](TransformProvenance& r) { r.loss = 100001; }), false, mismatch, 0},
      {"replay with nothing stored",
       summarise,
       RetentionClass::SUMMARISABLE,
       returns_defaults,
       {unrelated_record()},
       true,
       std::string("replay is missing stored context transform ") + kSummariseOperation,
       0},
      {"replay without a store",
       summarise,
       RetentionClass::SUMMARISABLE,
       returns_defaults,
       {},
       true,
       std::string("replay is missing stored context transform ") + kSummariseOperation,
       0},
      {"no transform",
       summarise,
       RetentionClass::SUMMARISABLE,
       nullptr,
       {unrelated_record()},
       false,
       "context transform is unavailable",
       0},
      {"transform throws",
       summarise,
       RetentionClass::SUMMARISABLE,
       [](RecordingTransform& t) { t.failing("injected transform failure"); },
       {unrelated_record()},
       false,
       "context transform failed: injected transform failure",
       1},
      // what() may return a null pointer; it reads as an empty text.
      {"transform throws without a text",
       summarise,
       RetentionClass::SUMMARISABLE,
       [](RecordingTransform& t) { t.failing_without_text(); },
       {unrelated_record()},
       false,
       "context transform failed: ",
       1},
      {"transform keeps all 8 tokens",
       summarise,
       RetentionClass::SUMMARISABLE,
       [](RecordingTransform& t) {
         // Equal length counts as no reduction; the check is strict.
         t.returning({1, 2, 3, 4, 5, 6, 7, 8}, 0);
       },
       {unrelated_record()},
       false,
       "context transform did not reduce tokens",
       1},
      {"transform grows the segment",
       summarise,
       RetentionClass::SUMMARISABLE,
       [](RecordingTransform& t) { t.returning(std::vector<TokenId>(9, 1), 0); },
       {unrelated_record()},
       false,
       "context transform did not reduce tokens",
       1},
      {"loss one over the budget",
       summarise,
       RetentionClass::SUMMARISABLE,
       [](RecordingTransform& t) {
         // The output size would fit, so only the loss can fail the call.
         t.returning({91, 92}, 100001);
       },
       {unrelated_record()},
       false,
       "context transform exceeds declared loss budget",
       1},
      {"nothing summarisable",
       summarise,
       RetentionClass::EVICTABLE,
       returns_defaults,
       {unrelated_record()},
       false,
       "context cannot fit without dropping required or protected information",
       0},
      // The record made here is staged, then dropped with the call.
      {"transform reduces too little",
       summarise,
       RetentionClass::SUMMARISABLE,
       [](RecordingTransform& t) {
         // old shrinks from 8 to 6, leaving 3 + 6 + 4 = 13 against a capacity of 12, after the
         // record has been made.
         t.returning({1, 2, 3, 4, 5, 6}, 0);
       },
       {unrelated_record()},
       false,
       "context cannot fit without dropping required or protected information",
       1},
  };
}

// Every row must end with no context, exactly one message, store and segments as they were, and
// the given number of transform calls.
TEST(GovernTransformFailure, ReportsOneMessageAndCommitsNothing) {
  for (const FailureRow& row : failure_rows()) {
    SCOPED_TRACE(row.name);
    const std::vector<ContextSegment> segments = make_segments(row.history);
    const std::vector<ContextSegment> segments_before = segments;
    RecordingTransform transform;
    if (row.script) row.script(transform);
    ReplayStore store = store_with(row.stored);
    const ReplayStore store_before = store;
    // An empty stored list passes no store, which the replay-without-a-store row needs.
    ReplayStore* store_arg = row.stored.empty() ? nullptr : &store;

    const GovernanceResult result =
        govern(row.policy, segments, row.script ? &transform : nullptr, store_arg, row.replay);
    EXPECT_FALSE(result.context.has_value());
    EXPECT_EQ(result.errors, Messages{row.message});
    // Because the store starts with the unrelated record, this shows that a failure neither clears
    // nor adds entries, even when a record was staged.
    EXPECT_EQ(store, store_before);
    EXPECT_EQ(transform.calls(), row.calls);
    EXPECT_EQ(segments, segments_before);
  }
}

// The full path of a fresh summary: one request for old, the answer put in old's place, its
// provenance in the context, and the same record in the store.
TEST(GovernTransform, SummariseAsksOnceAndRecordsFullProvenance) {
  const ContextPolicy policy = make_policy(OverflowPolicy::SUMMARISE);
  const std::vector<ContextSegment> segments = make_segments(RetentionClass::SUMMARISABLE);
  const std::vector<ContextSegment> before = segments;
  RecordingTransform transform;
  ReplayStore store;

  const GovernanceResult result = govern(policy, segments, &transform, &store, false);
  ASSERT_TRUE(result.context.has_value()) << ::testing::PrintToString(result.errors);
  EXPECT_EQ(segments, before);

  ASSERT_EQ(transform.requests().size(), 1u);
  const TransformRequest& request = transform.requests().front();
  EXPECT_EQ(request.overflow_policy, OverflowPolicy::SUMMARISE);
  EXPECT_EQ(request.segment, before[1]);
  // Target 5 is old's 8 tokens less the overflow of 3 (15 tokens against a capacity of 12).
  EXPECT_EQ(request.target_tokens, 5u);
  EXPECT_EQ(request.policy_hash, kSummariseHash);

  const GovernedContext& context = *result.context;
  std::vector<ContextSegment> expected_segments = before;
  // Only old's tokens change; its identity, category and position stay as given.
  expected_segments[1].tokens = {91, 92};
  EXPECT_EQ(context.segments, expected_segments);
  EXPECT_TRUE(context.evicted.empty());
  EXPECT_EQ(context.transforms, std::vector<TransformProvenance>{summary_record()});
  EXPECT_EQ(context.policy_hash, kSummariseHash);
  // 3 + 2 + 4 = 9 once old is down to two tokens.
  EXPECT_EQ(context.accounting.prompt_total, 9u);
  EXPECT_EQ(context.accounting.kv_total, 9u);
  EXPECT_EQ(context.accounting.by_category[2], 2u);

  EXPECT_EQ(store, store_with({summary_record()}));
}

// EXTERNALIZE takes both evictable and summarisable history, and it succeeds here with no store.
TEST(GovernTransform, ExternalizeTransformsEvictableAndSummarisable) {
  for (RetentionClass history : {RetentionClass::EVICTABLE, RetentionClass::SUMMARISABLE}) {
    SCOPED_TRACE(static_cast<int>(history));
    ContextPolicy policy = make_policy(OverflowPolicy::EXTERNALIZE);
    // The record's transform id comes from this policy field, as the expected record shows.
    policy.transform_id = "archive-adapter";
    const std::vector<ContextSegment> segments = make_segments(history);
    RecordingTransform transform;

    const GovernanceResult result = govern(policy, segments, &transform, nullptr, false);
    ASSERT_TRUE(result.context.has_value()) << ::testing::PrintToString(result.errors);
    ASSERT_EQ(transform.calls(), 1u);
    EXPECT_EQ(transform.requests().front().overflow_policy, OverflowPolicy::EXTERNALIZE);
    EXPECT_EQ(transform.requests().front().segment, segments[1]);

    // Externalised through the adapter, never cut by truncation.
    EXPECT_TRUE(result.context->evicted.empty());
    EXPECT_EQ(result.context->segments[1].tokens, (std::vector<TokenId>{91, 92}));
    // The policy differs from the fixture's, so the key is built with operation_identity_of from
    // the same inputs govern sees, target 5 included, instead of a fixed value.
    const TransformProvenance expected{
        operation_identity_of(policy, segments[1], 5, hash_policy(policy)),
        "old",
        101,
        "archive-adapter",
        "model-7",
        "prompt-3",
        hash_policy(policy),
        50000,
        {91, 92},
        false};
    EXPECT_EQ(result.context->transforms, std::vector<TransformProvenance>{expected});
  }
}

// Each test starts from a store holding the one record a fresh summarise call made, and keeps that
// first result to compare replays against.
class GovernReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    RecordingTransform first;
    first_ = govern(policy_, make_segments(RetentionClass::SUMMARISABLE), &first, &store_, false);
    ASSERT_TRUE(first_.context.has_value());
    ASSERT_EQ(store_.size(), 1u);
  }

  const ContextPolicy policy_ = make_policy(OverflowPolicy::SUMMARISE);
  ReplayStore store_;
  GovernanceResult first_;
};

// A matching stored output is always preferred to a fresh call; the replay
// flag only decides what happens when nothing is stored.
TEST_F(GovernReplay, UsesStoredOutputWithOrWithoutTheFlag) {
  const struct {
    const char* name;
    bool replay;
    bool with_transform;
  } rows[] = {
      {"replay flag set", true, true},
      {"replay flag clear", false, true},
      {"no transform to fall back on", false, false},
  };
  // The rows cover the flag both ways, plus a call with no transform, which only a stored output
  // can satisfy.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ReplayStore before = store_;
    RecordingTransform transform;
    const GovernanceResult result =
        govern(policy_, make_segments(RetentionClass::SUMMARISABLE),
               row.with_transform ? &transform : nullptr, &store_, row.replay);
    ASSERT_TRUE(result.context.has_value()) << ::testing::PrintToString(result.errors);
    // A matching stored record means the transform is never asked.
    EXPECT_EQ(transform.calls(), 0u);
    EXPECT_EQ(result.context->segments, first_.context->segments);

    TransformProvenance replayed = summary_record();
    replayed.replayed = true;
    // The context's copy is marked replayed; every other field equals the fresh record.
    EXPECT_EQ(result.context->transforms, std::vector<TransformProvenance>{replayed});
    // The stored entry keeps replayed false; nothing is recorded again.
    EXPECT_EQ(store_, before);
    const auto stored = lookup(store_, kSummariseOperation);
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(stored->replayed);
  }
}

// A loss equal to the budget is accepted, and a budget of zero turns the check off even for the
// largest loss.
TEST(GovernTransform, LossBudgetIsCheckedPerTransformAndInclusive) {
  const struct {
    const char* name;
    std::uint64_t budget;
    std::uint64_t loss;
  } rows[] = {
      {"loss equal to the budget", 100000, 100000},
      {"budget 0 admits any loss", 0, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ContextPolicy policy = make_policy(OverflowPolicy::SUMMARISE);
    policy.loss_budget = row.budget;
    RecordingTransform transform;
    transform.returning({91, 92}, row.loss);
    ReplayStore store;
    const GovernanceResult result =
        govern(policy, make_segments(RetentionClass::SUMMARISABLE), &transform, &store, false);
    ASSERT_TRUE(result.context.has_value()) << ::testing::PrintToString(result.errors);
    ASSERT_EQ(result.context->transforms.size(), 1u);
    EXPECT_EQ(result.context->transforms.front().loss, row.loss);
    // The accepted record is committed to the store.
    EXPECT_EQ(store.size(), 1u);
  }
}

// Two transforms in one call: visited in eviction order, each asked for the
// overflow left at its turn, losses not added up, both recorded at commit, and
// the visit ends once everything fits.
TEST(GovernTransform, TransformsSegmentsInEvictionOrderUntilItFits) {
  // Worked trace: capacity 26 - 4 = 22 against 31 tokens gives an overflow of 9. h1 (sequence 1)
  // goes first, is asked for 0 and shrinks to 2, leaving 25 and an overflow of 3. h2 is asked for
  // 8 - 3 = 5 and shrinks to 2, leaving 19, so late (sequence 9) is never visited.
  ContextPolicy policy = make_policy(OverflowPolicy::SUMMARISE);
  policy.window = 26;
  policy.kv_budget = 0;
  // Two losses of 60000 together exceed 100000; the call passes because each loss is checked on
  // its own.
  policy.loss_budget = 100000;
  const std::vector<ContextSegment> segments = {
      make_segment("late", SegmentCategory::MEMORY, RetentionClass::SUMMARISABLE, 9, 8),
      make_segment("system", SegmentCategory::SYSTEM, RetentionClass::REQUIRED, 0, 3),
      make_segment("h2", SegmentCategory::HISTORY, RetentionClass::SUMMARISABLE, 2, 8),
      make_segment("h1", SegmentCategory::HISTORY, RetentionClass::SUMMARISABLE, 1, 8),
      make_segment("input", SegmentCategory::INPUT, RetentionClass::REQUIRED, 3, 4),
  };
  RecordingTransform transform;
  transform.returning({91, 92}, 60000);
  ReplayStore store;

  const GovernanceResult result = govern(policy, segments, &transform, &store, false);
  ASSERT_TRUE(result.context.has_value()) << ::testing::PrintToString(result.errors);
  ASSERT_EQ(transform.calls(), 2u);
  EXPECT_EQ(transform.requests()[0].segment.identity, "h1");
  EXPECT_EQ(transform.requests()[0].target_tokens, 0u);  // overflow 9 exceeds its 8 tokens
  EXPECT_EQ(transform.requests()[1].segment.identity, "h2");
  EXPECT_EQ(transform.requests()[1].target_tokens, 5u);  // overflow 3 left
  ASSERT_EQ(result.context->transforms.size(), 2u);
  EXPECT_EQ(result.context->transforms[0].parent, "h1");
  EXPECT_EQ(result.context->transforms[1].parent, "h2");
  // late comes through unchanged in its caller position.
  EXPECT_EQ(result.context->segments[0], segments[0]);
  EXPECT_EQ(result.context->accounting.prompt_total, 19u);
  // Both records are committed, in visit order.
  EXPECT_EQ(store, store_with(result.context->transforms));
}

// An empty answer still reduces and fits. old leaves the context without being listed in evicted,
// and its record is kept with no output tokens.
TEST(GovernTransform, EmptyOutputRemovesTheSegmentButKeepsItsRecord) {
  const ContextPolicy policy = make_policy(OverflowPolicy::SUMMARISE);
  RecordingTransform transform;
  transform.returning({}, 50000);
  ReplayStore store;
  const GovernanceResult result =
      govern(policy, make_segments(RetentionClass::SUMMARISABLE), &transform, &store, false);
  ASSERT_TRUE(result.context.has_value()) << ::testing::PrintToString(result.errors);
  std::vector<std::string> kept;
  for (const ContextSegment& s : result.context->segments) kept.push_back(s.identity);
  EXPECT_EQ(kept, (std::vector<std::string>{"system", "input"}));
  EXPECT_TRUE(result.context->evicted.empty());
  TransformProvenance expected = summary_record();
  expected.output_tokens.clear();
  EXPECT_EQ(result.context->transforms, std::vector<TransformProvenance>{expected});
  // Only system's 3 and input's 4 remain.
  EXPECT_EQ(result.context->accounting.prompt_total, 7u);
  EXPECT_EQ(store, store_with({expected}));
}

// A summarisable segment without tokens has nothing to hand over: it gets no
// transform and no record, and goes with the other empty segments.
TEST(GovernTransform, PassesOverEmptyCandidates) {
  std::vector<ContextSegment> segments = make_segments(RetentionClass::SUMMARISABLE);
  segments.push_back(
      make_segment("blank", SegmentCategory::MEMORY, RetentionClass::SUMMARISABLE, 0, 0));
  RecordingTransform transform;
  const GovernanceResult result =
      govern(make_policy(OverflowPolicy::SUMMARISE), segments, &transform, nullptr, false);
  ASSERT_TRUE(result.context.has_value()) << ::testing::PrintToString(result.errors);
  ASSERT_EQ(transform.calls(), 1u);
  EXPECT_EQ(transform.requests().front().segment.identity, "old");
  EXPECT_EQ(result.context->transforms, std::vector<TransformProvenance>{summary_record()});
  // system, old and input remain; blank is removed but not listed as evicted.
  EXPECT_EQ(result.context->segments.size(), 3u);
  EXPECT_TRUE(result.context->evicted.empty());
}

// An exception not derived from std::exception is not turned into a message. It leaves govern, and
// the store and segments must still be as they were.
TEST(GovernTransform, NonStandardExceptionPropagatesWithNothingCommitted) {
  const std::vector<ContextSegment> segments = make_segments(RetentionClass::SUMMARISABLE);
  const std::vector<ContextSegment> before = segments;
  RecordingTransform transform;
  transform.failing_non_standard();
  ReplayStore store = store_with({unrelated_record()});
  const ReplayStore store_before = store;
  EXPECT_THROW(static_cast<void>(govern(make_policy(OverflowPolicy::SUMMARISE), segments,
                                        &transform, &store, false)),
               NonStandardFailure);
  EXPECT_EQ(transform.calls(), 1u);
  EXPECT_EQ(store, store_before);
  EXPECT_EQ(segments, before);
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
