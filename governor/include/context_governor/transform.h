// The transform interface through which summary engines and externalisation
// adapters reduce a segment, and the provenance record kept for every
// transform the governor applies.
#pragma once

#include <cstdint>  // std::uint64_t
#include <string>   // std::string
#include <vector>   // std::vector

#include "context_governor/segment.h"

namespace Quillon::Core::Orchestration {

// What the governor hands to IContextTransform::apply.
struct TransformRequest {
  OverflowPolicy overflow_policy = OverflowPolicy::SUMMARISE;  // SUMMARISE or EXTERNALIZE
  ContextSegment segment;  // copy of the segment in its current state
  // Token count the output should reach: the segment's count less the
  // overflow, or 0 when the overflow is as large as the segment. Advisory:
  // the governor requires only fewer tokens than the segment holds.
  std::uint64_t target_tokens = 0;
  std::uint64_t policy_hash = 0;  // the call's policy hash

  friend bool operator==(const TransformRequest&, const TransformRequest&) = default;
};

// What apply returns: the tokens that replace the segment's, and the loss the
// transform declares, in the unit of ContextPolicy::loss_budget.
struct TransformResult {
  std::vector<TokenId> tokens;
  std::uint64_t loss = 0;

  friend bool operator==(const TransformResult&, const TransformResult&) = default;
};

// The record of one transform applied to one segment, kept in the governed
// context and, for a fresh transform, in the replay store. Equal when all ten
// fields are equal, `replayed` included.
struct TransformProvenance {
  std::string operation_identity;      // decimal operation identity; the replay store key
  std::string parent;                  // identity of the transformed segment
  std::uint64_t content_id = 0;        // the segment's content_id
  std::string transform_id;            // the policy's engine or adapter id
  std::string model_id;                // the policy's model id
  std::string prompt_id;               // the policy's prompt id
  std::uint64_t policy_hash = 0;       // the call's policy hash
  std::uint64_t loss = 0;              // loss the transform declared
  std::vector<TokenId> output_tokens;  // tokens that replaced the segment's
  bool replayed = false;               // false: a fresh apply; true: copied from a replay store

  friend bool operator==(const TransformProvenance&, const TransformProvenance&) = default;
};

// A summary engine or externalisation adapter.
//
// The governor borrows the object for one call and calls apply synchronously
// on the caller's thread, at most once per segment, never in replay mode and
// never when a matching stored output exists. The object must not be used from
// another thread while a call runs.
class IContextTransform {
 public:
  virtual ~IContextTransform() = default;

  // Returns the reduced content of request.segment; it must hold fewer tokens
  // than the segment does or the call fails. May throw anything derived from
  // std::exception: the governor reports it as "context transform failed: "
  // followed by what(). Any other exception leaves govern unchanged, with
  // nothing committed.
  virtual TransformResult apply(const TransformRequest& request) = 0;
};

}  // namespace Quillon::Core::Orchestration
