// The self-check's fixtures: the policy, segment builder and segment vector
// every scenario starts from. The unit tests, benchmarks and fuzzers use the
// same builders, so a number worked out once (overflow 3, target 5, the
// policy hash 16001567987715029921) holds everywhere.
#pragma once

#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint64_t
#include <string>   // std::string
#include <utility>  // std::move
#include <vector>   // std::vector

#include "context_governor/context.h"
#include "context_governor/segment.h"

namespace Quillon::Core::Orchestration::Fixtures {

// Window 16, output reserve 4 and KV budget 12: a prompt capacity of 12, so
// make_segments() (15 tokens) overflows by exactly 3.
inline ContextPolicy make_policy(OverflowPolicy kind) {
  ContextPolicy policy;
  policy.window = 16;
  policy.output_reserve = 4;
  policy.kv_budget = 12;
  policy.category_caps = {};
  policy.overflow_policy = kind;
  policy.transform_id = "summary-engine";
  policy.model_id = "model-7";
  policy.prompt_id = "prompt-3";
  policy.loss_budget = 100000;
  policy.version = 1;
  return policy;
}

// Tokens 1..token_count; content_id is sequence + 100.
inline ContextSegment make_segment(std::string identity, SegmentCategory category,
                                   RetentionClass retention, std::uint64_t sequence,
                                   std::uint64_t token_count) {
  ContextSegment segment;
  segment.identity = std::move(identity);
  segment.category = category;
  segment.retention = retention;
  segment.sequence = sequence;
  segment.tokens.reserve(static_cast<std::size_t>(token_count));
  for (std::uint64_t i = 0; i < token_count; ++i) {
    segment.tokens.push_back(static_cast<TokenId>(i + 1));
  }
  segment.content_id = sequence + 100;
  return segment;
}

// "system" (SYSTEM, REQUIRED, seq 0, 3 tokens), "old" (HISTORY, `history`,
// seq 1, 8 tokens, content 101), "input" (INPUT, REQUIRED, seq 2, 4 tokens),
// each built and then copied into the vector.
inline std::vector<ContextSegment> make_segments(RetentionClass history) {
  const ContextSegment system =
      make_segment("system", SegmentCategory::SYSTEM, RetentionClass::REQUIRED, 0, 3);
  const ContextSegment old = make_segment("old", SegmentCategory::HISTORY, history, 1, 8);
  const ContextSegment input =
      make_segment("input", SegmentCategory::INPUT, RetentionClass::REQUIRED, 2, 4);
  return {system, old, input};
}

}  // namespace Quillon::Core::Orchestration::Fixtures
