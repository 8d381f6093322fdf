// The head of govern: validation messages and their order, token accounting,
// the overflow amount, REJECT and the immediate commit of input that fits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "context_governor/govern.h"
#include "context_governor/identity.h"
#include "support/crafted_identities.h"
#include "support/fixtures.h"

namespace Quillon::Core::Orchestration {
namespace {

using Testing::make_policy;
using Testing::make_segment;
using Testing::make_segments;
using Testing::RecordingTransform;

using Messages = std::vector<std::string>;

constexpr const char* kWindow = "context window must be positive";
constexpr const char* kReserve = "output reserve must leave prompt capacity";
constexpr const char* kTransformId = "transform policy requires an explicit engine or adapter id";
constexpr const char* kUnknownPolicy = "context overflow policy is unknown";
constexpr const char* kIdentity = "context segment identity is empty or duplicate";
constexpr const char* kRequired = "system and current input segments must be required";
constexpr const char* kUnknownCategory = "context segment category is unknown";

ContextSegment segment(std::string identity, SegmentCategory category = SegmentCategory::HISTORY,
                       RetentionClass retention = RetentionClass::EVICTABLE,
                       std::uint64_t tokens = 1) {
  return make_segment(std::move(identity), category, retention, 0, tokens);
}

ContextPolicy roomy(OverflowPolicy kind) {
  ContextPolicy policy = make_policy(kind);
  policy.window = 1000;
  policy.kv_budget = 0;
  return policy;
}

std::vector<ContextSegment> distinct_segments(int count) {
  std::vector<ContextSegment> segments;
  for (int i = 0; i < count; ++i) segments.push_back(segment("s" + std::to_string(i)));
  return segments;
}

struct ValidationRow {
  const char* name;
  ContextPolicy policy;
  std::vector<ContextSegment> segments;
  Messages expected;  // empty: the call passes
};

std::vector<ValidationRow> validation_rows() {
  ContextPolicy no_window;
  no_window.overflow_policy = OverflowPolicy::TRUNCATE;
  ContextPolicy reserve_is_window = roomy(OverflowPolicy::TRUNCATE);
  reserve_is_window.window = 16;
  reserve_is_window.output_reserve = 16;
  ContextPolicy reserve_leaves_one = reserve_is_window;
  reserve_leaves_one.output_reserve = 15;
  ContextPolicy summarise_unnamed = roomy(OverflowPolicy::SUMMARISE);
  summarise_unnamed.transform_id.clear();
  ContextPolicy externalize_unnamed = roomy(OverflowPolicy::EXTERNALIZE);
  externalize_unnamed.transform_id.clear();
  ContextPolicy truncate_unnamed = roomy(OverflowPolicy::TRUNCATE);
  truncate_unnamed.transform_id.clear();
  ContextPolicy reject_unnamed = roomy(OverflowPolicy::REJECT);
  reject_unnamed.transform_id.clear();
  ContextPolicy unknown_policy;
  unknown_policy.overflow_policy = static_cast<OverflowPolicy>(4);
  ContextPolicy everything_wrong;
  everything_wrong.overflow_policy = OverflowPolicy::SUMMARISE;

  std::vector<ContextSegment> many_and_a_repeat = distinct_segments(40);
  many_and_a_repeat.push_back(segment("s17"));
  // Long identities that differ only in the middle, each given twice.
  std::vector<ContextSegment> long_twins;
  for (int i = 0; i < 300; ++i) {
    long_twins.push_back(segment("conversation-turn-" + std::to_string(i) + "-of-the-session"));
  }
  for (int i = 299; i >= 0; i -= 100) {
    long_twins.push_back(segment("conversation-turn-" + std::to_string(i) + "-of-the-session"));
  }

  return {
      {"default policy: window 0 gives both policy messages",
       ContextPolicy{},
       {},
       {kWindow, kReserve}},
      {"reserve equal to window", reserve_is_window, {}, {kReserve}},
      {"reserve one below window", reserve_leaves_one, {segment("a")}, {}},
      {"summarise without transform id", summarise_unnamed, {}, {kTransformId}},
      {"externalize without transform id", externalize_unnamed, {}, {kTransformId}},
      {"truncate without transform id", truncate_unnamed, {segment("a")}, {}},
      {"reject without transform id", reject_unnamed, {segment("a")}, {}},
      {"unknown overflow policy after the window messages",
       unknown_policy,
       {},
       {kWindow, kReserve, kUnknownPolicy}},
      {"empty segment list", roomy(OverflowPolicy::REJECT), {}, {}},
      {"three empty identities",
       roomy(OverflowPolicy::TRUNCATE),
       {segment(""), segment(""), segment("")},
       {kIdentity, kIdentity, kIdentity}},
      {"the first of equal identities passes",
       roomy(OverflowPolicy::TRUNCATE),
       {segment("a"), segment("a"), segment("a")},
       {kIdentity, kIdentity}},
      {"identities differing after a prefix or a zero byte",
       roomy(OverflowPolicy::TRUNCATE),
       {segment("a"), segment("ab"), segment(std::string("a\0b", 3)),
        segment(std::string("a\0", 2))},
       {}},
      {"a repeat among many identities",
       roomy(OverflowPolicy::TRUNCATE),
       many_and_a_repeat,
       {kIdentity}},
      {"repeats among long identities",
       roomy(OverflowPolicy::TRUNCATE),
       long_twins,
       {kIdentity, kIdentity, kIdentity}},
      {"protected system segment without identity",
       roomy(OverflowPolicy::TRUNCATE),
       {segment("", SegmentCategory::SYSTEM, RetentionClass::PROTECTED)},
       {kIdentity, kRequired}},
      {"input segments must be required",
       roomy(OverflowPolicy::TRUNCATE),
       {segment("i", SegmentCategory::INPUT, RetentionClass::EVICTABLE),
        segment("j", SegmentCategory::INPUT, RetentionClass::SUMMARISABLE),
        segment("k", SegmentCategory::INPUT, RetentionClass::REQUIRED)},
       {kRequired, kRequired}},
      {"other categories may carry any retention",
       roomy(OverflowPolicy::TRUNCATE),
       {segment("h", SegmentCategory::HISTORY, RetentionClass::PROTECTED),
        segment("m", SegmentCategory::MEMORY, RetentionClass::SUMMARISABLE),
        segment("t", SegmentCategory::TOOL, RetentionClass::REQUIRED)},
       {}},
      {"unknown category after the identity message",
       roomy(OverflowPolicy::TRUNCATE),
       {segment("", static_cast<SegmentCategory>(5))},
       {kIdentity, kUnknownCategory}},
      {"policy messages first, then segment messages in segment order",
       everything_wrong,
       {segment("", SegmentCategory::SYSTEM, RetentionClass::PROTECTED),
        segment("x", SegmentCategory::INPUT, RetentionClass::REQUIRED),
        segment("x", SegmentCategory::INPUT, RetentionClass::EVICTABLE)},
       {kWindow, kReserve, kTransformId, kIdentity, kRequired, kIdentity, kRequired}},
  };
}

TEST(GovernValidation, ReportsEveryMessageInOrder) {
  for (const ValidationRow& row : validation_rows()) {
    SCOPED_TRACE(row.name);
    RecordingTransform transform;
    ReplayStore store;
    const GovernanceResult result = govern(row.policy, row.segments, &transform, &store, false);
    EXPECT_EQ(result.errors, row.expected);
    EXPECT_EQ(result.context.has_value(), row.expected.empty());
    EXPECT_EQ(transform.calls(), 0u);
    EXPECT_TRUE(store.empty());
  }
}

// Enough distinct identities that any shortcut taken on partial hash matches
// would report a duplicate that is not there.
TEST(GovernValidation, ManyDistinctIdentitiesPass) {
  std::vector<ContextSegment> segments(std::size_t{1} << 17);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    segments[i].identity = "segment-" + std::to_string(i);
    segments[i].category = SegmentCategory::MEMORY;
  }
  const GovernanceResult result =
      govern(make_policy(OverflowPolicy::REJECT), segments, nullptr, nullptr, false);
  EXPECT_TRUE(result.errors.empty()) << result.errors.size() << " messages";
  ASSERT_TRUE(result.context.has_value());
  EXPECT_EQ(result.context->segments.size(), segments.size());
}

// The validation messages of `segments`, from an ordered set of copied
// identities as the rules describe them.
Messages expected_segment_messages(const std::vector<ContextSegment>& segments) {
  Messages expected;
  std::set<std::string> seen;
  for (const ContextSegment& s : segments) {
    if (s.identity.empty() || !seen.insert(s.identity).second) expected.emplace_back(kIdentity);
    if ((s.category == SegmentCategory::SYSTEM || s.category == SegmentCategory::INPUT) &&
        s.retention != RetentionClass::REQUIRED) {
      expected.emplace_back(kRequired);
    }
  }
  return expected;
}

// Identities crafted against the seen-identity table's plain hash make the
// table start over with its keyed hash; crafted against that one too, with
// this process's key, they make it give up and the duplicates be decided by
// sorting. Either way the messages, and their places among the other
// per-segment messages, must be those of ordinary identities. The repeats
// and near-repeats sit before and after the points where the table gives up, the
// short ones test the sorted answer's shortcuts (a zero byte against the
// zero fill, lengths 8 and 9), and the long shared prefixes its skip to where
// identities differ (identities that end inside it, or 1 to 9 bytes after).
TEST(GovernValidation, CraftedIdentitiesGiveTheSameMessages) {
  const std::vector<std::string> tricky = {
      "",          "a",        std::string("a\0", 2),        "a",        "", "abcdefgh",
      "abcdefghi", "abcdefgh", std::string("abcdefgh\0", 9), "abcdefghi"};
  std::string long_prefix;
  while (long_prefix.size() < 1024) long_prefix += "shared-prefix-16";
  using Testing::Answered;
  const struct {
    const char* name;
    Answered answered;
    std::string prefix;
  } kinds[] = {
      {"ordinary", Answered::kByPlainHash, ""},
      {"crafted", Answered::kBySorting, ""},
      {"crafted, with a shared prefix of 16 bytes", Answered::kBySorting, "shared-prefix-16"},
      {"crafted, with a shared prefix of 1 KiB", Answered::kBySorting, long_prefix},
      {"ordinary, with a shared prefix of 1 KiB", Answered::kByPlainHash, long_prefix},
      {"crafted against the plain hash", Answered::kByKeyedHash, ""},
      {"crafted against the plain hash, with a shared prefix of 1 KiB", Answered::kByKeyedHash,
       long_prefix}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const std::vector<std::string> ids =
        kind.answered == Answered::kByKeyedHash
            ? Testing::unkeyed_crafted_identities(400, kind.prefix)
            : Testing::crafted_identities(400, kind.answered == Answered::kBySorting, kind.prefix);
    std::vector<ContextSegment> segments;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      segments.push_back(segment(ids[i]));
      if (i % 37 == 5)
        segments.push_back(segment(ids[i / 2], SegmentCategory::SYSTEM, RetentionClass::PROTECTED));
      if (i % 53 == 7) segments.push_back(segment(ids[i].substr(0, 23)));
      if (i % 59 == 11) {
        for (std::size_t cut : {kind.prefix.size() / 2, kind.prefix.size() + 1,
                                kind.prefix.size() + 9, ids[i].size() - 1}) {
          segments.push_back(segment(ids[i].substr(0, cut)));
          segments.push_back(segment(ids[i / 3].substr(0, cut)));
        }
      }
      if (i % 97 == 3) {
        for (const std::string& id : tricky) segments.push_back(segment(id));
      }
    }
    segments.push_back(segment(ids.front()));
    segments.push_back(segment(ids.back()));
    EXPECT_EQ(Testing::answered_by(segments), kind.answered);
    const GovernanceResult result =
        govern(roomy(OverflowPolicy::REJECT), segments, nullptr, nullptr, false);
    EXPECT_EQ(result.errors, expected_segment_messages(segments));
  }
}

// The sorted answer on its own, against an ordered set, on identities that
// share long prefixes in groups: whole groups agree for many chunks and then
// split, some identities end inside a shared prefix or one byte after it,
// and some differ only in a zero byte against the zero fill.
TEST(GovernValidation, SortedAnswerMatchesASetOnSharedPrefixes) {
  const struct {
    const char* name;
    std::size_t prefix;  // bytes of the longest shared prefix
    std::size_t groups;  // how many distinct prefixes, each a cut of the longest
  } rows[] = {{"one prefix of 1 KiB", 1024, 1},
              {"prefixes of 0 to 300 bytes", 300, 7},
              {"prefixes of 0 to 64 bytes", 64, 13}};
  std::mt19937_64 rng(11);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string longest;
    while (longest.size() < row.prefix) longest += static_cast<char>('a' + rng() % 3);
    std::vector<ContextSegment> segments;
    for (std::size_t i = 0; i < 3000; ++i) {
      std::string id = longest.substr(
          0, longest.size() * (rng() % row.groups) / std::max<std::size_t>(1, row.groups - 1));
      // 0 to 3 more bytes from a small alphabet with a zero byte: repeats,
      // and identities that end where another goes on.
      for (std::size_t more = rng() % 4; more != 0; --more) id += "\0xy"[rng() % 3];
      segments.push_back(segment(id));
    }
    std::set<std::string> seen;
    std::vector<std::uint8_t> expected;
    for (const ContextSegment& s : segments) {
      expected.push_back(s.identity.empty() || !seen.insert(s.identity).second ? 1 : 0);
    }
    EXPECT_EQ(detail::empty_or_duplicate(segments), expected);
  }
}

// The sorted answer on identities whose chunks are chosen through the
// inverse of the spread it sorts by, so that its counting passes meet what
// ordinary chunks never give them: spread chunks that agree on all their
// high bits and differ only in the low ones, a few high values over many
// low ones (buckets of hundreds, sorted again on the bits below), and runs
// of a hundred equal chunks whose identities end at the chunk, one byte
// after it with a zero byte, or go on.
TEST(GovernValidation, SortedAnswerMatchesASetOnChunksAgainstItsPasses) {
  constexpr std::uint64_t kFirst = 0x9e3779b97f4a7c15ULL;  // spread_chunk's multipliers
  constexpr std::uint64_t kSecond = 0xbf58476d1ce4e5b9ULL;
  const auto unspread = [](std::uint64_t key) {
    std::uint64_t chunk = key * Testing::plain_inverse(kSecond);
    chunk ^= chunk >> 32;
    return chunk * Testing::plain_inverse(kFirst);
  };
  ASSERT_EQ(detail::spread_chunk(unspread(0x0123456789abcdefULL)), 0x0123456789abcdefULL);
  const struct {
    const char* name;
    std::uint64_t highs;  // distinct values of bits 50 to 51
    std::uint64_t lows;   // distinct values of bits 0 to 49
  } rows[] = {{"low bits alone", 1, 50000},
              {"a few high values over low bits", 4, 50000},
              {"runs of equal chunks", 2, 16}};
  std::mt19937_64 rng(13);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<ContextSegment> segments;
    for (std::size_t i = 0; i < 3000; ++i) {
      const std::uint64_t high = rng() % row.highs;
      const std::uint64_t key = (0xabcdULL << 48) ^ (high << 50) ^ (rng() % row.lows);
      std::string id(8, '\0');
      const std::uint64_t chunk = unspread(key);
      std::memcpy(id.data(), &chunk, 8);
      const std::uint64_t more = rng() % 4;
      if (more == 1) id += '\0';
      if (more == 2) id += "xy";
      if (more == 3) id += std::string(10, static_cast<char>('a' + rng() % 2));
      segments.push_back(segment(id));
    }
    std::set<std::string> seen;
    std::vector<std::uint8_t> expected;
    for (const ContextSegment& s : segments) {
      expected.push_back(!seen.insert(s.identity).second ? 1 : 0);
    }
    EXPECT_EQ(detail::empty_or_duplicate(segments), expected);
  }
}

// The keyed hash's key is drawn per process: identities that anyone can
// craft offline, against the plain hash, make the table give up on that hash
// early and are ordinary identities to the keyed one, which then answers
// for all of them without sorting.
TEST(GovernValidation, IdentitiesCraftedWithoutTheKeyAreOrdinary) {
  for (const std::string prefix : {"", "shared-prefix-16"}) {
    SCOPED_TRACE(prefix);
    std::vector<ContextSegment> segments;
    for (const std::string& id : Testing::unkeyed_crafted_identities(20000, prefix)) {
      segments.push_back(segment(id));
    }
    EXPECT_EQ(Testing::answered_by(segments), Testing::Answered::kByKeyedHash);
    // The plain table gave up within its budget of comparisons in vain: it
    // took few of the identities that all share one plain hash.
    detail::SeenIdentities plain(segments, detail::SeenIdentities::Hash::kPlain);
    std::size_t taken = 0;
    while (plain.insert(static_cast<std::uint32_t>(taken),
                        detail::plain_identity_hash(segments[taken].identity)) !=
           detail::SeenIdentities::Insert::kGaveUp) {
      ++taken;
    }
    EXPECT_LE(taken, detail::SeenIdentities::kPlainSlackMismatches +
                         segments.size() / detail::SeenIdentities::kPlainMismatchesPer + 1);
  }
}

// Ordinary identities of many counts and shapes stay with the plain hash:
// none of its budgets is near.
TEST(GovernValidation, OrdinaryIdentitiesKeepThePlainHash) {
  for (const std::size_t count : {1u, 16u, 100u, 1000u, 10000u, 100000u}) {
    for (const std::string prefix : {"", "conversation-2f7c/"}) {
      SCOPED_TRACE(std::to_string(count) + " " + prefix);
      std::vector<ContextSegment> segments;
      for (std::size_t i = 0; i < count; ++i) {
        segments.push_back(segment(prefix + "msg-" + std::to_string(i)));
      }
      EXPECT_EQ(Testing::answered_by(segments), Testing::Answered::kByPlainHash);
    }
  }
}

TEST(GuardedAdd, RefusesSumsPastTheLargestValue) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* name;
    std::uint64_t counter;
    std::uint64_t n;
    bool added;
    std::uint64_t after;
  } rows[] = {
      {"reaches the largest value", kMax - 5, 5, true, kMax},
      {"one past the largest value", kMax - 5, 6, false, kMax - 5},
      {"zero onto the largest value", kMax, 0, true, kMax},
      {"one onto the largest value", kMax, 1, false, kMax},
      {"largest value onto zero", 0, kMax, true, kMax},
      {"largest value onto one", 1, kMax, false, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::uint64_t counter = row.counter;
    EXPECT_EQ(guarded_add(counter, row.n), row.added);
    EXPECT_EQ(counter, row.after);
  }
}

TEST(AccountTokens, CountsPerCategoryAndInTotal) {
  ContextPolicy policy = make_policy(OverflowPolicy::TRUNCATE);
  policy.output_reserve = 7;
  const std::vector<ContextSegment> segments = {
      make_segment("t1", SegmentCategory::TOOL, RetentionClass::EVICTABLE, 0, 5),
      make_segment("s", SegmentCategory::SYSTEM, RetentionClass::REQUIRED, 0, 3),
      make_segment("h", SegmentCategory::HISTORY, RetentionClass::EVICTABLE, 0, 8),
      make_segment("m", SegmentCategory::MEMORY, RetentionClass::EVICTABLE, 0, 0),
      make_segment("i", SegmentCategory::INPUT, RetentionClass::REQUIRED, 0, 4),
      make_segment("t2", SegmentCategory::TOOL, RetentionClass::EVICTABLE, 0, 2),
  };
  Messages errors;
  const TokenAccounting accounting = account_tokens(segments, policy, errors);
  EXPECT_TRUE(errors.empty());
  TokenAccounting expected;
  expected.by_category = {3, 4, 8, 0, 7};
  expected.prompt_total = 22;
  expected.output_reserve = 7;
  expected.kv_total = 22;
  EXPECT_EQ(accounting, expected);
}

TEST(OverflowAmount, TakesTheLargestExcessOverAllBudgets) {
  const auto accounting = [](std::array<std::uint64_t, kCategoryCount> by_category) {
    TokenAccounting a;
    a.by_category = by_category;
    for (std::uint64_t n : by_category) a.prompt_total += n;
    a.kv_total = a.prompt_total;
    return a;
  };
  const auto policy = [](std::uint64_t window, std::uint64_t reserve, std::uint64_t kv,
                         std::array<std::uint64_t, kCategoryCount> caps) {
    ContextPolicy p = make_policy(OverflowPolicy::TRUNCATE);
    p.window = window;
    p.output_reserve = reserve;
    p.kv_budget = kv;
    p.category_caps = caps;
    return p;
  };
  const struct {
    const char* name;
    TokenAccounting accounting;
    ContextPolicy policy;
    std::uint64_t expected;
  } rows[] = {
      {"prompt and KV both 3 over", accounting({3, 4, 8, 0, 0}), policy(16, 4, 12, {}), 3},
      {"prompt exactly at capacity", accounting({3, 4, 5, 0, 0}), policy(16, 4, 0, {}), 0},
      {"KV budget binds below capacity", accounting({3, 4, 8, 0, 0}), policy(100, 0, 10, {}), 5},
      {"KV budget 0 is no limit", accounting({3, 4, 8, 0, 0}), policy(100, 0, 0, {}), 0},
      {"HISTORY cap alone", accounting({3, 4, 8, 0, 5}), policy(100, 4, 100, {0, 0, 4, 0, 0}), 4},
      {"category exactly at its cap", accounting({3, 4, 4, 0, 5}),
       policy(100, 4, 100, {0, 0, 4, 0, 0}), 0},
      {"cap 0 never limits", accounting({0, 0, 0, 0, 900}), policy(1000, 0, 0, {}), 0},
      {"largest of prompt, KV and caps", accounting({0, 0, 10, 0, 10}),
       policy(21, 4, 12, {0, 0, 3, 0, 9}), 8},
      {"reserve above window leaves no capacity", accounting({6, 0, 0, 0, 0}), policy(4, 10, 0, {}),
       6},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(overflow_amount(row.accounting, row.policy), row.expected);
  }
}

// Under REJECT the message carries the overflow amount, which makes the whole
// chain from segments to accounting to overflow visible from outside.
TEST(GovernReject, RefusesWithTheOverflowAmount) {
  ContextPolicy cap_policy = make_policy(OverflowPolicy::REJECT);
  cap_policy.window = 100;
  cap_policy.kv_budget = 100;
  cap_policy.category_caps[2] = 4;
  std::vector<ContextSegment> with_tool = make_segments(RetentionClass::EVICTABLE);
  with_tool.push_back(make_segment("tool", SegmentCategory::TOOL, RetentionClass::EVICTABLE, 0, 5));
  ContextPolicy tiny = make_policy(OverflowPolicy::REJECT);
  tiny.window = 2;
  tiny.output_reserve = 1;
  tiny.kv_budget = 0;

  const struct {
    const char* name;
    ContextPolicy policy;
    std::vector<ContextSegment> segments;
    const char* message;
  } rows[] = {
      {"fixture overflows by 3", make_policy(OverflowPolicy::REJECT),
       make_segments(RetentionClass::EVICTABLE), "context budget exceeded by 3 tokens"},
      {"HISTORY cap overflows by 4", cap_policy, with_tool, "context budget exceeded by 4 tokens"},
      {"two-digit overflow", tiny, make_segments(RetentionClass::EVICTABLE),
       "context budget exceeded by 14 tokens"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<ContextSegment> before = row.segments;
    RecordingTransform transform;
    ReplayStore store;
    const GovernanceResult result = govern(row.policy, row.segments, &transform, &store, false);
    EXPECT_FALSE(result.context.has_value());
    EXPECT_EQ(result.errors, Messages{row.message});
    EXPECT_EQ(transform.calls(), 0u);
    EXPECT_TRUE(store.empty());
    EXPECT_EQ(row.segments, before);
  }
}

// Input that fits is committed as it is, whatever the policy: empty segments
// stay, nothing is transformed and the store is not consulted.
TEST(GovernImmediateCommit, KeepsFittingInputUnchanged) {
  std::vector<ContextSegment> segments = {
      make_segment("input", SegmentCategory::INPUT, RetentionClass::REQUIRED, 5, 4),
      make_segment("empty-system", SegmentCategory::SYSTEM, RetentionClass::REQUIRED, 0, 0),
      make_segment("old", SegmentCategory::HISTORY, RetentionClass::SUMMARISABLE, 1, 8),
      make_segment("empty-tool", SegmentCategory::TOOL, RetentionClass::EVICTABLE, 2, 0),
  };
  for (OverflowPolicy kind : {OverflowPolicy::REJECT, OverflowPolicy::TRUNCATE,
                              OverflowPolicy::SUMMARISE, OverflowPolicy::EXTERNALIZE}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const ContextPolicy policy = make_policy(kind);
    RecordingTransform transform;
    ReplayStore store;
    const GovernanceResult result = govern(policy, segments, &transform, &store, true);
    ASSERT_TRUE(result.context.has_value());
    EXPECT_TRUE(result.errors.empty());
    const GovernedContext& context = *result.context;
    EXPECT_EQ(context.segments, segments);
    EXPECT_TRUE(context.evicted.empty());
    EXPECT_TRUE(context.transforms.empty());
    EXPECT_EQ(context.accounting.by_category,
              (std::array<std::uint64_t, kCategoryCount>{0, 4, 8, 0, 0}));
    EXPECT_EQ(context.accounting.prompt_total, 12u);
    EXPECT_EQ(context.accounting.kv_total, 12u);
    EXPECT_EQ(context.accounting.output_reserve, 4u);
    EXPECT_EQ(context.policy_hash, hash_policy(policy));
    EXPECT_EQ(transform.calls(), 0u);
    EXPECT_TRUE(store.empty());
  }
}

TEST(GovernImmediateCommit, EmptySegmentListGivesEmptyContext) {
  const ContextPolicy policy = make_policy(OverflowPolicy::SUMMARISE);
  const GovernanceResult result = govern(policy, {}, nullptr, nullptr, false);
  ASSERT_TRUE(result.context.has_value());
  GovernedContext expected;
  expected.accounting.output_reserve = 4;
  expected.policy_hash = 16001567987715029921ULL;
  EXPECT_EQ(*result.context, expected);
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
