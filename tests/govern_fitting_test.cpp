// Budget fitting under TRUNCATE: which segments are candidates, the eviction
// order, how many tokens go, what becomes of emptied segments, and that the
// result fits every budget or does not exist.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "context_governor/govern.h"
#include "context_governor/identity.h"
#include "support/fixtures.h"

namespace Quillon::Core::Orchestration {
namespace {

using Testing::make_policy;
using Testing::make_segment;
using Testing::make_segments;

using Messages = std::vector<std::string>;
using Kept = std::vector<std::pair<std::string, std::vector<TokenId>>>;

// The one message every failed fit reports, whether a protected, required or summarisable segment
// stands in the way or evicting every candidate still leaves an overflow.
constexpr const char* kCannotFit =
    "context cannot fit without dropping required or protected information";

// Starts from the fixture's TRUNCATE policy and overrides only the limits. A kv budget of zero or
// a cap of zero means that limit is not checked, and caps default to all zero. Caps are indexed by
// category; the rows below put HISTORY at 2, MEMORY at 3 and TOOL at 4.
ContextPolicy truncate_policy(std::uint64_t window, std::uint64_t reserve, std::uint64_t kv,
                              std::array<std::uint64_t, kCategoryCount> caps = {}) {
  ContextPolicy policy = make_policy(OverflowPolicy::TRUNCATE);
  policy.window = window;
  policy.output_reserve = reserve;
  policy.kv_budget = kv;
  policy.category_caps = caps;
  return policy;
}

// Under TRUNCATE a segment built here may lose its oldest tokens or go whole, and its sequence
// decides its place in the visit order.
ContextSegment evictable(std::string identity, SegmentCategory category, std::uint64_t sequence,
                         std::uint64_t tokens) {
  return make_segment(std::move(identity), category, RetentionClass::EVICTABLE, sequence, tokens);
}

// Reduces a result to identity and tokens in output order, which is all a row states; expect_fits
// checks the remaining fields.
Kept kept_of(const GovernedContext& context) {
  Kept kept;
  for (const ContextSegment& s : context.segments) kept.emplace_back(s.identity, s.tokens);
  return kept;
}

// What every successful call must satisfy, whatever the input.
void expect_fits(const ContextPolicy& policy, const std::vector<ContextSegment>& input,
                 const GovernedContext& context) {
  Messages errors;
  // The kept segments are counted again from scratch, and the count must match the stored
  // accounting exactly, so totals left over from before fitting would fail here.
  const TokenAccounting recount = account_tokens(context.segments, policy, errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(context.accounting, recount);
  // Fit is checked twice, through overflow_amount and then limit by limit, so the helper and the
  // raw limits must agree.
  EXPECT_EQ(overflow_amount(context.accounting, policy), 0u);
  EXPECT_LE(context.accounting.prompt_total, policy.window - policy.output_reserve);
  // A kv budget of zero sets no KV limit, so there is nothing to compare.
  if (policy.kv_budget != 0) {
    EXPECT_LE(context.accounting.kv_total, policy.kv_budget);
  }
  for (std::size_t c = 0; c < kCategoryCount; ++c) {
    // Only categories with a non-zero cap are limited.
    if (policy.category_caps[c] != 0) {
      EXPECT_LE(context.accounting.by_category[c], policy.category_caps[c]);
    }
  }
  EXPECT_EQ(context.policy_hash, hash_policy(policy));
  // TRUNCATE never calls a transform, so no provenance may appear.
  EXPECT_TRUE(context.transforms.empty());
  // Required and protected segments come through whole; the others keep a
  // suffix of their tokens and all their other fields.
  for (const ContextSegment& kept : context.segments) {
    // A segment reduced to no tokens must be removed, never kept empty.
    EXPECT_FALSE(kept.tokens.empty()) << kept.identity;
    for (const ContextSegment& original : input) {
      if (original.identity != kept.identity) continue;
      if (original.retention == RetentionClass::REQUIRED ||
          original.retention == RetentionClass::PROTECTED) {
        EXPECT_EQ(kept, original);
      } else {
        ContextSegment tail = original;
        // Erases the leading tokens so that only the newest kept.tokens.size() remain, which is
        // the suffix truncation must leave.
        tail.tokens.erase(tail.tokens.begin(),
                          tail.tokens.end() - static_cast<std::ptrdiff_t>(kept.tokens.size()));
        EXPECT_EQ(kept, tail);
      }
    }
  }
}

// One case: the policy, the input in caller order, the survivors as identity and tokens in that
// same order, and the identities evicted whole, in visit order.
struct FittingRow {
  const char* name;
  ContextPolicy policy;
  std::vector<ContextSegment> segments;
  Kept kept;
  std::vector<std::string> evicted;
};

std::vector<FittingRow> fitting_rows() {
  // The fixture's three segments plus a five-token TOOL segment. When only the HISTORY cap is
  // exceeded, the uncapped TOOL segment must stay whole.
  std::vector<ContextSegment> with_tool = make_segments(RetentionClass::EVICTABLE);
  with_tool.push_back(evictable("tool", SegmentCategory::TOOL, 0, 5));

  // Worked traces, with prompt capacity being window minus reserve. Candidacy row: 15 tokens
  // against 14, and HISTORY holds 10 against a cap of 5, so the overflow is 5. h1 holds only 4 and
  // goes whole; the prompt then fits and HISTORY's excess of 1 comes from h2. Emptied row: 8
  // tokens against 3, so a and b lose 2 each and are listed, c loses 1, sys stays. Prompt-excess
  // row: tool loses 2 to fit 12, then hist loses 2 to meet its cap of 6.
  return {
      {"worked example: old loses its three oldest tokens",
       make_policy(OverflowPolicy::TRUNCATE),
       make_segments(RetentionClass::EVICTABLE),
       {{"system", {1, 2, 3}}, {"old", {4, 5, 6, 7, 8}}, {"input", {1, 2, 3, 4}}},
       {}},
      {"category cap: tool is no candidate, old loses 4",
       truncate_policy(100, 4, 100, {0, 0, 4, 0, 0}),
       with_tool,
       {{"system", {1, 2, 3}},
        {"old", {5, 6, 7, 8}},
        {"input", {1, 2, 3, 4}},
        {"tool", {1, 2, 3, 4, 5}}},
       {}},
      // h exceeds its cap by 2 but loses the whole overflow amount of 5.
      {"a capped candidate loses the whole overflow amount",
       truncate_policy(100, 0, 100, {0, 0, 6, 0, 2}),
       {evictable("h", SegmentCategory::HISTORY, 0, 8),
        evictable("t", SegmentCategory::TOOL, 1, 7)},
       {{"h", {6, 7, 8}}, {"t", {6, 7}}},
       {}},
      // t is visited first and loses 5, m loses the 3 left; the caller lists
      // m first.
      {"partial truncations in another order than the caller's",
       truncate_policy(100, 0, 100, {0, 0, 0, 1, 2}),
       {evictable("m", SegmentCategory::MEMORY, 1, 4), evictable("t", SegmentCategory::TOOL, 0, 7)},
       {{"m", {4}}, {"t", {6, 7}}},
       {}},
      {"prompt excess makes uncapped categories candidates",
       truncate_policy(16, 4, 0, {0, 0, 6, 0, 0}),
       {evictable("tool", SegmentCategory::TOOL, 0, 6),
        evictable("hist", SegmentCategory::HISTORY, 1, 8)},
       {{"tool", {3, 4, 5, 6}}, {"hist", {3, 4, 5, 6, 7, 8}}},
       {}},
      // After h1 goes the prompt fits and only the HISTORY cap is exceeded,
      // so t is no longer a candidate.
      {"candidacy is decided on the current accounting",
       truncate_policy(14, 0, 0, {0, 0, 5, 0, 0}),
       {evictable("h1", SegmentCategory::HISTORY, 0, 4),
        evictable("t", SegmentCategory::TOOL, 1, 5),
        evictable("h2", SegmentCategory::HISTORY, 2, 6)},
       {{"t", {1, 2, 3, 4, 5}}, {"h2", {2, 3, 4, 5, 6}}},
       {"h1"}},
      {"KV budget binds below the prompt capacity",
       truncate_policy(100, 4, 10),
       make_segments(RetentionClass::EVICTABLE),
       {{"system", {1, 2, 3}}, {"old", {6, 7, 8}}, {"input", {1, 2, 3, 4}}},
       {}},
      {"emptied segments are listed in order and removed",
       truncate_policy(3, 0, 0),
       {evictable("c", SegmentCategory::MEMORY, 2, 3), evictable("b", SegmentCategory::TOOL, 1, 2),
        make_segment("sys", SegmentCategory::SYSTEM, RetentionClass::REQUIRED, 9, 1),
        evictable("a", SegmentCategory::HISTORY, 0, 2)},
       {{"c", {2, 3}}, {"sys", {1}}},
       {"a", "b"}},
      // "blank" is visited while the overflow is still positive and counts as
      // emptied; "late" is never visited but goes with the other empties.
      {"empty segments go when fitting runs",
       make_policy(OverflowPolicy::TRUNCATE),
       [] {
         // Four zero-token segments of different retention classes join the fixture. All four are
         // gone from the result, but only the evictable one visited during fitting appears in
         // evicted.
         std::vector<ContextSegment> s = make_segments(RetentionClass::EVICTABLE);
         s.push_back(
             make_segment("nothing", SegmentCategory::SYSTEM, RetentionClass::REQUIRED, 0, 0));
         s.push_back(evictable("blank", SegmentCategory::MEMORY, 0, 0));
         s.push_back(evictable("late", SegmentCategory::TOOL, 9, 0));
         s.push_back(
             make_segment("guarded", SegmentCategory::MEMORY, RetentionClass::PROTECTED, 3, 0));
         return s;
       }(),
       {{"system", {1, 2, 3}}, {"old", {4, 5, 6, 7, 8}}, {"input", {1, 2, 3, 4}}},
       {"blank"}},
  };
}

// TRUNCATE needs neither a transform nor a store, so every row passes null for both.
TEST(GovernTruncate, FitsByDroppingOldestTokens) {
  for (const FittingRow& row : fitting_rows()) {
    SCOPED_TRACE(row.name);
    const std::vector<ContextSegment> before = row.segments;
    const GovernanceResult result = govern(row.policy, row.segments, nullptr, nullptr, false);
    // Fitting must not write through to the caller's vector.
    EXPECT_EQ(row.segments, before);
    EXPECT_TRUE(result.errors.empty()) << ::testing::PrintToString(result.errors);
    ASSERT_TRUE(result.context.has_value());
    EXPECT_EQ(kept_of(*result.context), row.kept);
    EXPECT_EQ(result.context->evicted, row.evicted);
    expect_fits(row.policy, row.segments, *result.context);
  }
}

TEST(GovernTruncate, WorkedExampleAccounting) {
  // The fixture's 15 tokens (system 3, old 8, input 4) meet a capacity of 12. old loses 3 and
  // keeps 5, so HISTORY counts 5 and the prompt and kv totals both come to 12 under the fixture's
  // reserve of 4.
  const GovernanceResult result =
      govern(make_policy(OverflowPolicy::TRUNCATE), make_segments(RetentionClass::EVICTABLE),
             nullptr, nullptr, false);
  ASSERT_TRUE(result.context.has_value());
  TokenAccounting expected;
  expected.by_category = {3, 4, 5, 0, 0};
  expected.prompt_total = 12;
  expected.output_reserve = 4;
  expected.kv_total = 12;
  EXPECT_EQ(result.context->accounting, expected);
}

// Every evictable segment holds one token and the overflow equals their
// number, so `evicted` spells out the complete eviction order.
TEST(GovernTruncate, VisitsBySequenceThenIdentityBytes) {
  // kMax and 2^32 show that sequences are compared as full 64-bit values. In the last row the byte
  // 0xC3 sorts after both 'Z' and 'z', so identities compare as unsigned bytes, uppercase first.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::uint64_t>> segments;  // identity, sequence
    std::vector<std::string> order;
  } rows[] = {
      {"equal sequences in identity order", {{"b", 5}, {"ab", 5}, {"a", 5}}, {"a", "ab", "b"}},
      {"sequence first", {{"a", 2}, {"b", 1}, {"c", 0}}, {"c", "b", "a"}},
      {"already in order", {{"a", 0}, {"b", 0}, {"c", 1}}, {"a", "b", "c"}},
      {"sequences are 64-bit",
       {{"max", kMax}, {"2^32", std::uint64_t{1} << 32}, {"one", 1}},
       {"one", "2^32", "max"}},
      {"bytes compare unsigned", {{"\xc3", 0}, {"z", 0}, {"Z", 0}}, {"Z", "z", "\xc3"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<ContextSegment> segments = {
        make_segment("system", SegmentCategory::SYSTEM, RetentionClass::REQUIRED, 0, 1)};
    // Categories rotate so that no order in a row could come from grouping by category.
    const SegmentCategory categories[] = {SegmentCategory::TOOL, SegmentCategory::HISTORY,
                                          SegmentCategory::MEMORY};
    std::size_t next = 0;
    for (const auto& [identity, sequence] : row.segments) {
      segments.push_back(evictable(identity, categories[next++ % 3], sequence, 1));
    }
    const GovernanceResult result =
        govern(truncate_policy(2, 1, 0), segments, nullptr, nullptr, false);
    ASSERT_TRUE(result.context.has_value());
    EXPECT_EQ(result.context->evicted, row.order);
    EXPECT_EQ(kept_of(*result.context), (Kept{{"system", {1}}}));
  }
}

// No row can fit without reducing something it may not touch. Each must fail with the same single
// message and leave the input unchanged.
TEST(GovernTruncate, NeverReducesWhatItMayNotTouch) {
  // Window 8, less the fixture reserve of 4, leaves 4 tokens, fewer than the 7 held by the
  // required system and input segments alone.
  ContextPolicy required_too_big = make_policy(OverflowPolicy::TRUNCATE);
  required_too_big.window = 8;
  const struct {
    const char* name;
    ContextPolicy policy;
    std::vector<ContextSegment> segments;
  } rows[] = {
      {"protected history", make_policy(OverflowPolicy::TRUNCATE),
       make_segments(RetentionClass::PROTECTED)},
      {"required history", make_policy(OverflowPolicy::TRUNCATE),
       make_segments(RetentionClass::REQUIRED)},
      {"summarisable history is no truncation candidate", make_policy(OverflowPolicy::TRUNCATE),
       make_segments(RetentionClass::SUMMARISABLE)},
      // old gives up all 8 tokens and the required segments still overflow.
      {"evicting everything allowed is not enough", required_too_big,
       make_segments(RetentionClass::EVICTABLE)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<ContextSegment> before = row.segments;
    const GovernanceResult result = govern(row.policy, row.segments, nullptr, nullptr, false);
    EXPECT_FALSE(result.context.has_value());
    EXPECT_EQ(result.errors, Messages{kCannotFit});
    EXPECT_EQ(row.segments, before);
  }
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
