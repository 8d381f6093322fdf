// The operation identity in two steps, for callers that hash many operations
// under one policy: the head depends on the policy alone.
#pragma once

#include <cstdint>  // std::uint64_t
#include <string>   // std::string

#include "context_governor/context.h"

namespace Quillon::Core::Orchestration::detail {

// The FNV-1a state after "context-transform-v1;policy=...;policy_hash=...;parent=".
[[nodiscard]] std::uint64_t operation_head(const ContextPolicy& policy, std::uint64_t policy_hash);

// operation_identity_of(policy, segment, target_tokens, policy_hash), given
// operation_head(policy, policy_hash) as `head`.
[[nodiscard]] std::string operation_identity_from(std::uint64_t head, const ContextPolicy& policy,
                                                  const ContextSegment& segment,
                                                  std::uint64_t target_tokens);

}  // namespace Quillon::Core::Orchestration::detail
