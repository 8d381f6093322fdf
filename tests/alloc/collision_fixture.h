// A govern call whose two transforms share one operation identity.
//
// The two HISTORY segments have equal content_id, equal token counts and are
// both transformed with target 0 (the overflow is twice their size), so their
// transform identity texts differ only in the parent identity. The two
// identities below were found by find_identity_collision.cpp: from the FNV-1a
// state reached after ";parent=" under policy(), both lead to the same state,
// so the two texts hash alike although the records differ in `parent`. The
// commit therefore records the first and then meets the store's collision.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "context_governor/context.h"

namespace collision_fixture {

using namespace Quillon::Core::Orchestration;

inline constexpr const char* kFirst = "1494f92becbc5338";
inline constexpr const char* kSecond = "e467e19c0f22f21b";

inline ContextPolicy policy() {
  ContextPolicy p;
  p.window = 16;
  p.output_reserve = 4;
  p.overflow_policy = OverflowPolicy::SUMMARISE;
  p.transform_id = "summary-engine";
  p.model_id = "model-7";
  p.prompt_id = "prompt-3";
  p.loss_budget = 100000;
  return p;
}

inline ContextSegment segment(std::string identity, SegmentCategory category,
                              RetentionClass retention, std::uint64_t sequence,
                              std::uint32_t token_count, std::uint64_t content_id) {
  ContextSegment s;
  s.identity = std::move(identity);
  s.category = category;
  s.retention = retention;
  s.sequence = sequence;
  for (std::uint32_t i = 0; i < token_count; ++i) s.tokens.push_back(1000 + i);
  s.content_id = content_id;
  return s;
}

// 12 required tokens against a prompt capacity of 12, then the two colliding
// segments of 4 tokens each: an overflow of 8.
inline std::vector<ContextSegment> segments(const std::string& first = kFirst,
                                            const std::string& second = kSecond) {
  return {segment("system", SegmentCategory::SYSTEM, RetentionClass::REQUIRED, 0, 12, 100),
          segment(first, SegmentCategory::HISTORY, RetentionClass::SUMMARISABLE, 1, 4, 7),
          segment(second, SegmentCategory::HISTORY, RetentionClass::SUMMARISABLE, 2, 4, 7)};
}

}  // namespace collision_fixture
