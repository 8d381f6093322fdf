// Builders and a transform double shared by the unit tests, the benchmarks
// and the fuzzers. The builders are the self-check's own fixtures.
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
#include "selfcheck/fixtures.h"

namespace Quillon::Core::Orchestration::Testing {

using Fixtures::make_policy;
using Fixtures::make_segment;
using Fixtures::make_segments;

// The record the fixture's summarise call stores, under `operation_identity`
// and with `loss` declared.
inline TransformProvenance make_provenance(std::string operation_identity,
                                           std::uint64_t loss = 50000) {
  return TransformProvenance{std::move(operation_identity),
                             "old",
                             101,
                             "summary-engine",
                             "model-7",
                             "prompt-3",
                             16001567987715029921ULL,
                             loss,
                             {91, 92},
                             false};
}

// Every record of `backend`, in the order for_each visits them.
inline std::vector<TransformProvenance> listed(IReplayBackend& backend) {
  std::vector<TransformProvenance> records;
  backend.for_each([&](const TransformProvenance& r) { records.push_back(r); });
  return records;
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
