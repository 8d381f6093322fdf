// Builders and a transform double shared by the unit tests, the benchmarks
// and the fuzzers. They reproduce the self-check's own fixtures, so a number
// worked out once (overflow 3, target 5, the policy hash 16001567987715029921)
// holds everywhere they are used.
#pragma once

#include <cstddef>    // std::size_t
#include <cstdint>    // std::uint32_t, std::uint64_t
#include <optional>   // std::optional
#include <stdexcept>  // std::runtime_error
#include <string>     // std::string
#include <utility>    // std::move
#include <vector>     // std::vector

#include "context_governor/context.h"
#include "context_governor/govern.h"
#include "context_governor/replay_store.h"
#include "context_governor/segment.h"
#include "context_governor/transform.h"

namespace Quillon::Core::Orchestration::Testing {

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
// seq 1, 8 tokens, content 101), "input" (INPUT, REQUIRED, seq 2, 4 tokens).
inline std::vector<ContextSegment> make_segments(RetentionClass history) {
  std::vector<ContextSegment> segments;
  segments.reserve(3);
  segments.push_back(
      make_segment("system", SegmentCategory::SYSTEM, RetentionClass::REQUIRED, 0, 3));
  segments.push_back(make_segment("old", SegmentCategory::HISTORY, history, 1, 8));
  segments.push_back(make_segment("input", SegmentCategory::INPUT, RetentionClass::REQUIRED, 2, 4));
  return segments;
}

// Thrown by RecordingTransform::fail_non_standard(): derives from nothing, so
// govern must let it pass instead of turning it into a message.
struct NonStandardFailure {
  int code = 42;
};

// A transform double. By default it returns the tokens 91 and 92 with a
// declared loss of 50000 (half the fixture's loss budget). Every call is
// counted and its request kept, including calls that then throw.
class RecordingTransform final : public IContextTransform {
 public:
  RecordingTransform() = default;
  RecordingTransform(std::vector<TokenId> tokens, std::uint64_t loss)
      : tokens_(std::move(tokens)), loss_(loss) {}

  // Scripts the next calls to return `tokens` with `loss`.
  RecordingTransform& returning(std::vector<TokenId> tokens, std::uint64_t loss) {
    tokens_ = std::move(tokens);
    loss_ = loss;
    failure_.reset();
    non_standard_ = false;
    return *this;
  }

  // Scripts the next calls to throw std::runtime_error(message).
  RecordingTransform& failing(std::string message) {
    failure_ = std::move(message);
    non_standard_ = false;
    return *this;
  }

  // Scripts the next calls to throw NonStandardFailure.
  RecordingTransform& failing_non_standard() {
    failure_.reset();
    non_standard_ = true;
    return *this;
  }

  TransformResult apply(const TransformRequest& request) override {
    ++calls_;
    requests_.push_back(request);
    if (failure_) throw std::runtime_error(*failure_);
    if (non_standard_) throw NonStandardFailure{};
    return TransformResult{tokens_, loss_};
  }

  [[nodiscard]] std::uint32_t calls() const noexcept { return calls_; }
  [[nodiscard]] const std::vector<TransformRequest>& requests() const noexcept { return requests_; }

 private:
  std::vector<TokenId> tokens_{91, 92};
  std::uint64_t loss_ = 50000;
  std::optional<std::string> failure_;
  bool non_standard_ = false;
  std::uint32_t calls_ = 0;
  std::vector<TransformRequest> requests_;
};

}  // namespace Quillon::Core::Orchestration::Testing
