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
// cannot be caught as std::exception, with nothing committed. Standard
// exceptions from apply come back as the message "context transform failed:
// " + what() (an empty text when what() is null). A backend's
// ReplayStoreError, at lookup or at commit, comes back as the one message
// "context replay store failed: " + what(), with nothing committed (or, for a
// commit whose outcome the medium cannot tell, "context replay store failed:
// commit outcome unknown: ...").
//
// Racing workers: through a backend, when the commit is refused because
// another writer stored a different record under one of this call's
// operation identities since the call looked it up (two workers governing
// the same request with a transform that is not bit-for-bit deterministic),
// and that record passes the checks a stored record must pass to be
// replayed, the call runs once more. The second run replays the stored
// record (marked replayed), takes this call's other fresh outputs without
// asking the transform again, and commits them. A stored record that fails
// those checks, two different records of the call itself, or a second
// refusal is the collision. A segment whose reduction target changes in the
// second run, because a replayed output has another length, is asked anew.
// The in-memory ReplayStore never runs a call twice.
//
// Limits:
// - An exception type with two std::exception bases (say, deriving from both
//   std::runtime_error and std::logic_error) cannot be caught as
//   std::exception, because the base is ambiguous; it propagates like a
//   non-standard exception.
// - Identity texts are written verbatim (identity.h). Segment identities
//   crafted with ";" and "=" can make two different operations share one
//   operation identity. A record stored by the first then makes the second
//   fail with "stored context transform provenance does not match request",
//   with or without replay. It is never replayed into the wrong segment,
//   because the record's parent is compared with the segment's identity. The
//   identity text is a fixed, stored format, so it is kept as it is.
//
// Validation costs O(n log n) identity comparisons at most, for n segments,
// whatever their identities, including identities crafted against the
// duplicate check's hash.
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
