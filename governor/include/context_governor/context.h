// The context model: what an orchestration runtime hands to the governor
// (segments and a policy) and what it gets back (a governed context or
// error messages, never both).
//
// Every type here is a plain value: copying copies everything it holds, and
// no record refers to another. Token counts, budgets, caps, sequences,
// fingerprints, losses and hashes are unsigned 64-bit; texts are byte strings
// compared byte by byte.
#pragma once

#include <array>     // std::array
#include <cstddef>   // std::size_t
#include <cstdint>   // std::uint8_t, std::uint32_t, std::uint64_t
#include <optional>  // std::optional
#include <string>    // std::string
#include <vector>    // std::vector

#include "context_governor/segment.h"
#include "context_governor/transform.h"

namespace Quillon::Core::Orchestration {

// Number of segment categories: the policy's caps and the accounting's
// counters have one entry each, indexed by SegmentCategory.
inline constexpr std::size_t kCategoryCount = 5;

// Tokens the prompt holds per category, and the totals the budgets are
// measured against. Counters never wrap: a count that would pass 2^64 - 1 is
// reported as "context token accounting overflow" instead.
struct TokenAccounting {
  std::array<std::uint64_t, kCategoryCount> by_category{};  // tokens, in category order
  std::uint64_t prompt_total = 0;                           // tokens of all segments
  std::uint64_t output_reserve = 0;                         // copy of the policy's reserve
  std::uint64_t kv_total = 0;                               // KV-cache tokens; equals prompt_total

  friend bool operator==(const TokenAccounting&, const TokenAccounting&) = default;
};

// How segments are made to fit. Every field, version and caps included,
// enters the policy identity and so its hash. A default-made policy is
// refused by govern until `window` is set.
struct ContextPolicy {
  std::uint64_t window = 0;          // context window in tokens; must be positive
  std::uint64_t output_reserve = 0;  // tokens kept free for output; must be < window
  std::uint64_t kv_budget = 0;       // most tokens the prompt may hold in the KV cache; 0: none
  std::array<std::uint64_t, kCategoryCount> category_caps{};  // per category; 0: no cap
  OverflowPolicy overflow_policy = OverflowPolicy::REJECT;    // what happens on overflow
  std::string transform_id;       // engine or adapter; required for SUMMARISE and EXTERNALIZE
  std::string model_id;           // model the context is built for
  std::string prompt_id;          // prompt template
  std::uint64_t loss_budget = 0;  // largest loss one transform may declare; 0: unlimited
  std::uint32_t version = 1;      // policy version

  friend bool operator==(const ContextPolicy&, const ContextPolicy&) = default;
};

// The outcome of a successful call: it fits every budget of the policy. A
// segment that truncation emptied is dropped and listed in `evicted`; one that
// a transform emptied is dropped and keeps its record in `transforms`.
struct GovernedContext {
  std::vector<ContextSegment> segments;         // kept segments, in the caller's order
  std::vector<std::string> evicted;             // identities truncation emptied, in that order
  std::vector<TransformProvenance> transforms;  // one per transformed segment, in order applied
  TokenAccounting accounting;                   // of the final segments
  std::uint64_t policy_hash = 0;                // hash_policy of the call's policy

  friend bool operator==(const GovernedContext&, const GovernedContext&) = default;
};

// Exactly one holds: `context` is present and `errors` is empty, or
// `context` is absent and `errors` holds at least one message.
struct GovernanceResult {
  std::optional<GovernedContext> context;
  std::vector<std::string> errors;  // every failure found, in the order found

  friend bool operator==(const GovernanceResult&, const GovernanceResult&) = default;
};

}  // namespace Quillon::Core::Orchestration
