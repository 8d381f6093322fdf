// govern: the governor's single entry. It decides what of the caller's
// segments goes into the model's context window under a policy.
//
// Ownership: the caller lends the policy, the segments, the transform and the
// replay store for the duration of one call and must neither change nor use
// them from another thread meanwhile. Nothing is kept between calls.
//
// Outcome: either a context that fits every budget (prompt capacity, KV
// budget, every non-zero category cap), with provenance for every transform
// applied, or error messages and no context. The call takes effect as a whole
// or not at all: the caller's segments are never modified, and the store is
// written only when the call commits.
//
// Exceptions: std::bad_alloc and std::length_error; the store's
// std::invalid_argument on an operation identity collision at commit (with a
// ReplayStore, records written before the colliding one stay stored; with a
// backend, nothing of the call is); and any exception thrown by apply that
// does not derive from std::exception, or derives from it more than once, so
// that it cannot be caught as one. Standard exceptions from apply come back
// as the message "context transform failed: " + what() (an empty text when
// what() is null). A backend's ReplayStoreError, at lookup or at commit,
// comes back as the one message "context replay store failed: " + what(),
// with nothing committed.
#pragma once

#include <cstddef>  // std::nullptr_t
#include <cstdint>  // std::uint64_t
#include <span>     // std::span
#include <string>   // std::string
#include <vector>   // std::vector

#include "context_governor/context.h"
#include "context_governor/prepared_policy.h"
#include "context_governor/replay_backend.h"
#include "context_governor/replay_store.h"
#include "context_governor/transform.h"

namespace Quillon::Core::Orchestration {

// Governs `segments` under `policy`. `transform` and `store` may be null.
// With `replay` true every transform must come from `store`: a missing record
// fails the call and apply is never called. A matching stored record is used
// with or without `replay`. The result holds a context and no messages, or
// messages and no context.
[[nodiscard]] GovernanceResult govern(const ContextPolicy& policy,
                                      std::span<const ContextSegment> segments,
                                      IContextTransform* transform, ReplayStore* store,
                                      bool replay);

// The same, with the store behind a backend (null allowed): identical
// results to a ReplayStore holding the same records, and a commit that
// stores all of the call's new records or none.
[[nodiscard]] GovernanceResult govern(const ContextPolicy& policy,
                                      std::span<const ContextSegment> segments,
                                      IContextTransform* transform, IReplayBackend* backend,
                                      bool replay);

// Without a store: a literal nullptr picks neither kind of store over the
// other.
[[nodiscard]] inline GovernanceResult govern(const ContextPolicy& policy,
                                             std::span<const ContextSegment> segments,
                                             IContextTransform* transform, std::nullptr_t,
                                             bool replay) {
  return govern(policy, segments, transform, static_cast<ReplayStore*>(nullptr), replay);
}

// The same three with a policy prepared once for many calls: every result,
// message and byte is the one the plain policy gives.
[[nodiscard]] GovernanceResult govern(const PreparedPolicy& policy,
                                      std::span<const ContextSegment> segments,
                                      IContextTransform* transform, ReplayStore* store,
                                      bool replay);
[[nodiscard]] GovernanceResult govern(const PreparedPolicy& policy,
                                      std::span<const ContextSegment> segments,
                                      IContextTransform* transform, IReplayBackend* backend,
                                      bool replay);
[[nodiscard]] inline GovernanceResult govern(const PreparedPolicy& policy,
                                             std::span<const ContextSegment> segments,
                                             IContextTransform* transform, std::nullptr_t,
                                             bool replay) {
  return govern(policy, segments, transform, static_cast<ReplayStore*>(nullptr), replay);
}

// Adds n to counter unless the sum would pass 2^64 - 1; then leaves it as it
// was and returns false.
[[nodiscard]] constexpr bool guarded_add(std::uint64_t& counter, std::uint64_t n) noexcept {
  if (counter > ~n) return false;
  counter += n;
  return true;
}

// Tokens per category and in total; output_reserve is copied from `policy`
// and kv_total equals prompt_total. Appends "context token accounting
// overflow" to `errors` once for every segment whose tokens cannot be added
// without passing 2^64 - 1. Throws only what appending a message throws
// (std::bad_alloc, std::length_error).
[[nodiscard]] TokenAccounting account_tokens(std::span<const ContextSegment> segments,
                                             const ContextPolicy& policy,
                                             std::vector<std::string>& errors);

// The largest excess over the prompt capacity (window - output_reserve), the
// KV budget and every non-zero category cap; 0 when everything fits. A total
// exactly at a budget fits.
[[nodiscard]] std::uint64_t overflow_amount(const TokenAccounting& accounting,
                                            const ContextPolicy& policy) noexcept;

}  // namespace Quillon::Core::Orchestration
