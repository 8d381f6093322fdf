// Identity texts and hashes are persisted as replay-store keys and folded into
// graph hashes, so every byte of them is pinned against worked values.
#include "context_governor/identity.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <locale>
#include <string>

#include "support/fixtures.h"

namespace Quillon::Core::Orchestration {
namespace {

using Testing::make_policy;
using Testing::make_segment;

// The same number the golden table expects from hash_policy of the SUMMARISE fixture policy. The
// transform rows pass it as the policy-hash argument, and transform_identity writes that argument
// into its text as given.
constexpr std::uint64_t kSummarisePolicyHash = 16001567987715029921ULL;

// Built afresh on each call, so a row can change its own copy without touching the baseline that
// other rows compare against.
ContextSegment old_segment() {
  return make_segment("old", SegmentCategory::HISTORY, RetentionClass::SUMMARISABLE, 1, 8);
}

// The actual value is computed only inside the loop, so each comparison runs under its row's
// SCOPED_TRACE and a failure names the row.
struct GoldenRow {
  const char* name;
  std::function<std::string()> actual;
  std::string expected;
};

TEST(IdentityGolden, MatchesWorkedValues) {
  // Held outside the rows so the span row can capture it by reference; the array outlives every
  // call of that row.
  const std::array<unsigned char, 2> high_bytes{0x80, 0xff};
  const GoldenRow rows[] = {
      {"fnv1a64 of nothing is the offset basis",
       [] { return std::to_string(fnv1a64(std::string_view{})); }, "1469598103934665603"},
      {"fnv1a64 of abc", [] { return std::to_string(fnv1a64(std::string_view{"abc"})); },
       "16242233503745875709"},
      // Bytes above 0x7f must be hashed as unsigned values in both overloads.
      {"fnv1a64 of bytes 80 ff",
       [&] { return std::to_string(fnv1a64(std::span<const unsigned char>(high_bytes))); },
       "11004229033416753362"},
      {"fnv1a64 of text 80 ff",
       [] { return std::to_string(fnv1a64(std::string_view{"\x80\xff"})); },
       "11004229033416753362"},
      {"decimal_text of the largest value",
       [] { return decimal_text(std::numeric_limits<std::uint64_t>::max()); },
       "18446744073709551615"},
      {"decimal_text of zero", [] { return decimal_text(0); }, "0"},
      {"decimal_text has no leading zeros", [] { return decimal_text(1000); }, "1000"},
      {"append_decimal appends",
       [] {
         std::string out = "n=";
         append_decimal(out, 42);
         return out;
       },
       "n=42"},
      {"policy identity of the summarise policy",
       [] { return policy_identity(make_policy(OverflowPolicy::SUMMARISE)); },
       "context-governor-v1;version=1;window=16;output=4;kv=12;policy=2;transform=summary-engine;"
       "model=model-7;prompt=prompt-3;loss=100000;cap=0;cap=0;cap=0;cap=0;cap=0"},
      {"policy hash of the summarise policy",
       [] { return std::to_string(hash_policy(make_policy(OverflowPolicy::SUMMARISE))); },
       "16001567987715029921"},
      {"policy hash with output reserve 5",
       [] {
         // A one-unit change to a single numeric field must move the 64-bit hash. The expected
         // value is pinned, so any change in field order or encoding shows up here as well.
         ContextPolicy policy = make_policy(OverflowPolicy::SUMMARISE);
         policy.output_reserve = 5;
         return std::to_string(hash_policy(policy));
       },
       "13342535057721306406"},
      {"transform identity of old at target 5",
       [] {
         // The expected text fixes the order of the fields: the overflow policy as a number, then
         // the given hash, the segment's identity as parent, its content id, its token count, the
         // target, and finally the transform id.
         return transform_identity(make_policy(OverflowPolicy::SUMMARISE), old_segment(), 5,
                                   kSummarisePolicyHash);
       },
       "context-transform-v1;policy=2;policy_hash=16001567987715029921;parent=old;content=101;"
       "tokens=8;target=5;transform=summary-engine"},
      {"operation identity of old at target 5",
       [] {
         // The result is a decimal string, and the replay store tests use this same string as a
         // lookup key.
         return operation_identity_of(make_policy(OverflowPolicy::SUMMARISE), old_segment(), 5,
                                      kSummarisePolicyHash);
       },
       "1404645566665411879"},
      {"empty texts and caps, largest window",
       [] {
         // Apart from the window and version set here, a default policy writes every number as 0
         // and every text as empty while keeping its separators. The five caps come out in index
         // order, and the largest window checks that all twenty digits are written.
         ContextPolicy policy;
         policy.window = std::numeric_limits<std::uint64_t>::max();
         policy.category_caps = {1, 2, 3, 4, 5};
         policy.version = 7;
         return policy_identity(policy);
       },
       "context-governor-v1;version=7;window=18446744073709551615;output=0;kv=0;policy=0;"
       "transform=;model=;prompt=;loss=0;cap=1;cap=2;cap=3;cap=4;cap=5"},
      // Values are written verbatim, separators included.
      {"separators inside values are not escaped",
       [] {
         // EXTERNALIZE is written as policy=3, and the policy-hash argument 0 is written as
         // policy_hash=0.
         ContextPolicy policy = make_policy(OverflowPolicy::EXTERNALIZE);
         policy.transform_id = "a;b=c";
         return transform_identity(
             policy, make_segment("x=y;z", SegmentCategory::TOOL, RetentionClass::EVICTABLE, 0, 0),
             0, 0);
       },
       "context-transform-v1;policy=3;policy_hash=0;parent=x=y;z;content=100;tokens=0;target=0;"
       "transform=a;b=c"},
  };
  for (const GoldenRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.actual(), row.expected);
  }
}

// The enumerators must keep the numbers 0 to 3, because the identity text stores the number and
// not the name.
TEST(PolicyIdentity, WritesOverflowPolicyAsItsNumber) {
  const struct {
    OverflowPolicy policy;
    const char* fragment;
  } rows[] = {
      {OverflowPolicy::REJECT, ";policy=0;"},
      {OverflowPolicy::TRUNCATE, ";policy=1;"},
      {OverflowPolicy::SUMMARISE, ";policy=2;"},
      {OverflowPolicy::EXTERNALIZE, ";policy=3;"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fragment);
    // The leading and trailing semicolons make the fragment match a whole field, so policy=2
    // cannot match the start of a longer value such as policy=20.
    EXPECT_NE(policy_identity(make_policy(row.policy)).find(row.fragment), std::string::npos);
  }
}

// A field left out of the identity would let two different policies share
// replayed transforms.
TEST(PolicyIdentity, EveryFieldChangesTheHash) {
  const struct {
    const char* name;
    std::function<void(ContextPolicy&)> change;
  } rows[] = {
      {"window", [](ContextPolicy& p) { p.window = 17; }},
      {"output_reserve", [](ContextPolicy& p) { p.output_reserve = 5; }},
      {"kv_budget", [](ContextPolicy& p) { p.kv_budget = 0; }},
      {"cap SYSTEM", [](ContextPolicy& p) { p.category_caps[0] = 1; }},
      {"cap INPUT", [](ContextPolicy& p) { p.category_caps[1] = 1; }},
      {"cap HISTORY", [](ContextPolicy& p) { p.category_caps[2] = 1; }},
      {"cap MEMORY", [](ContextPolicy& p) { p.category_caps[3] = 1; }},
      {"cap TOOL", [](ContextPolicy& p) { p.category_caps[4] = 1; }},
      {"overflow_policy",
       [](ContextPolicy& p) { p.overflow_policy = OverflowPolicy::EXTERNALIZE; }},
      {"transform_id", [](ContextPolicy& p) { p.transform_id = "summary-engine2"; }},
      {"model_id", [](ContextPolicy& p) { p.model_id = "model-8"; }},
      {"prompt_id", [](ContextPolicy& p) { p.prompt_id = ""; }},
      {"loss_budget", [](ContextPolicy& p) { p.loss_budget = 100001; }},
      {"version", [](ContextPolicy& p) { p.version = 2; }},
  };
  // The base policy is built twice and the two hashes are compared first. A nondeterministic hash
  // fails here instead of making the inequality checks below meaningless.
  const ContextPolicy base = make_policy(OverflowPolicy::SUMMARISE);
  EXPECT_EQ(hash_policy(base), hash_policy(make_policy(OverflowPolicy::SUMMARISE)));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a fresh copy of base and changes exactly one field. The rows that set
    // kv_budget to 0 and prompt_id to empty check that zero and empty values still count as
    // changes.
    ContextPolicy changed = base;
    row.change(changed);
    // Both the text and the hash are compared, because two different texts alone would not prove
    // that the hash tells them apart.
    EXPECT_NE(policy_identity(changed), policy_identity(base));
    EXPECT_NE(hash_policy(changed), hash_policy(base));
  }
}

// The five caps carry no names: only their position tells them apart.
TEST(PolicyIdentity, CapPositionMatters) {
  // The same cap value 4 is put at index 2 in one policy and at index 4 in the other.
  ContextPolicy history = make_policy(OverflowPolicy::TRUNCATE);
  history.category_caps[2] = 4;
  ContextPolicy tool = make_policy(OverflowPolicy::TRUNCATE);
  tool.category_caps[4] = 4;
  EXPECT_NE(hash_policy(history), hash_policy(tool));
  // All other caps are 0 and the caps are written in index order, so index 2 is the third cap in
  // the text.
  EXPECT_TRUE(policy_identity(history).ends_with(";cap=0;cap=0;cap=4;cap=0;cap=0"));
}

TEST(TransformIdentity, CoversSegmentStateTargetAndPolicy) {
  const ContextPolicy policy = make_policy(OverflowPolicy::SUMMARISE);
  // Each row changes exactly one input against this baseline of segment old at target 5.
  const std::string base = operation_identity_of(policy, old_segment(), 5, kSummarisePolicyHash);
  const struct {
    const char* name;
    std::function<std::string()> identity;
  } rows[] = {
      {"target",
       [&] { return operation_identity_of(policy, old_segment(), 4, kSummarisePolicyHash); }},
      {"token count",
       [&] {
         ContextSegment s = old_segment();
         // Dropping one token changes the count from 8 to 7. Only the count enters the text, not
         // the token values.
         s.tokens.pop_back();
         return operation_identity_of(policy, s, 5, kSummarisePolicyHash);
       }},
      {"content_id",
       [&] {
         ContextSegment s = old_segment();
         s.content_id = 102;
         return operation_identity_of(policy, s, 5, kSummarisePolicyHash);
       }},
      {"parent",
       [&] {
         ContextSegment s = old_segment();
         s.identity = "older";
         return operation_identity_of(policy, s, 5, kSummarisePolicyHash);
       }},
      {"policy hash", [&] { return operation_identity_of(policy, old_segment(), 5, 1); }},
      {"transform_id",
       [&] {
         ContextPolicy p = policy;
         p.transform_id = "archive-adapter";
         return operation_identity_of(p, old_segment(), 5, kSummarisePolicyHash);
       }},
      {"overflow policy",
       [&] {
         ContextPolicy p = policy;
         p.overflow_policy = OverflowPolicy::EXTERNALIZE;
         return operation_identity_of(p, old_segment(), 5, kSummarisePolicyHash);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(row.identity(), base);
  }
}

// Model and prompt reach the transform identity only through the policy hash
// argument; token values and the segment's category do not enter at all.
TEST(TransformIdentity, IgnoresWhatTheTextDoesNotName) {
  const ContextPolicy policy = make_policy(OverflowPolicy::SUMMARISE);
  // The model, prompt and window differ, but none of them is a field of the transform text. The
  // segment's category, retention, sequence and token values also change, while assign keeps eight
  // tokens so the count written stays the same.
  ContextPolicy other = policy;
  other.model_id = "model-8";
  other.prompt_id = "prompt-4";
  other.window = 99;
  ContextSegment changed = old_segment();
  changed.category = SegmentCategory::MEMORY;
  changed.retention = RetentionClass::EVICTABLE;
  changed.sequence = 9;
  changed.tokens.assign(8, 77);
  EXPECT_EQ(transform_identity(other, changed, 5, kSummarisePolicyHash),
            transform_identity(policy, old_segment(), 5, kSummarisePolicyHash));
}

// A numpunct that groups every three digits with a comma, as many locales do.
class GroupingPunct : public std::numpunct<char> {
 protected:
  // Together with grouping "\3", this makes formatting through the locale put a comma every three
  // digits, so 1234567 becomes 1,234,567.
  char do_thousands_sep() const override { return ','; }
  std::string do_grouping() const override { return "\3"; }
};

class GlobalLocaleGuard {
 public:
  // std::locale::global installs the new locale and returns the one it replaces. The destructor
  // puts that one back so later tests see the old global locale.
  explicit GlobalLocaleGuard(const std::locale& locale) : previous_(std::locale::global(locale)) {}
  ~GlobalLocaleGuard() { std::locale::global(previous_); }
  // Copying is deleted so the previous locale is restored exactly once.
  GlobalLocaleGuard(const GlobalLocaleGuard&) = delete;
  GlobalLocaleGuard& operator=(const GlobalLocaleGuard&) = delete;

 private:
  std::locale previous_;
};

TEST(DecimalText, IgnoresTheGlobalLocale) {
  // The locale takes over the facet allocated with new and deletes it when the last locale holding
  // it goes away.
  const GlobalLocaleGuard guard(std::locale(std::locale::classic(), new GroupingPunct));
  // A locale-aware formatter would write 1,234,567 here, so plain digits show that decimal_text
  // does not read the global locale.
  EXPECT_EQ(decimal_text(1234567), "1234567");
  // The hash, and the loss value 100000 that grouping would also split, must stay exactly as they
  // are under the classic locale.
  EXPECT_EQ(hash_policy(make_policy(OverflowPolicy::SUMMARISE)), kSummarisePolicyHash);
  EXPECT_NE(policy_identity(make_policy(OverflowPolicy::SUMMARISE)).find(";loss=100000;"),
            std::string::npos);
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
