#include "context_governor/govern.h"

#include <algorithm>    // std::min, std::sort
#include <array>        // std::array
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint8_t, std::uint32_t, std::uint64_t
#include <exception>    // std::exception
#include <limits>       // std::numeric_limits
#include <optional>     // std::optional
#include <stdexcept>    // std::invalid_argument, std::length_error
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::move, std::pair
#include <vector>       // std::vector

#include "context_governor/identity.h"
#include "context_governor/prepared_policy.h"
#include "context_governor/replay_backend.h"
#include "identity_internal.h"
#include "seen_identities.h"

#if defined(__GNUC__) || defined(__clang__)
#define CONTEXT_GOVERNOR_ALWAYS_INLINE __attribute__((always_inline))
#else
#define CONTEXT_GOVERNOR_ALWAYS_INLINE
#endif

namespace Quillon::Core::Orchestration {

namespace {

constexpr const char* kWindowNotPositive = "context window must be positive";
constexpr const char* kNoPromptCapacity = "output reserve must leave prompt capacity";
constexpr const char* kTransformIdMissing =
    "transform policy requires an explicit engine or adapter id";
constexpr const char* kUnknownPolicy = "context overflow policy is unknown";
constexpr const char* kIdentityEmptyOrDuplicate = "context segment identity is empty or duplicate";
constexpr const char* kMustBeRequired = "system and current input segments must be required";
constexpr const char* kUnknownCategory = "context segment category is unknown";
constexpr const char* kAccountingOverflow = "context token accounting overflow";
constexpr const char* kCannotFit =
    "context cannot fit without dropping required or protected information";
constexpr const char* kStoredMismatch =
    "stored context transform provenance does not match request";
constexpr const char* kReplayMissing = "replay is missing stored context transform ";
constexpr const char* kTransformUnavailable = "context transform is unavailable";
constexpr const char* kTransformFailed = "context transform failed: ";
constexpr const char* kTransformDidNotReduce = "context transform did not reduce tokens";
constexpr const char* kLossOverBudget = "context transform exceeds declared loss budget";
constexpr const char* kStoreFailed = "context replay store failed: ";

// what() may legally return a null pointer; it then reads as an empty text.
std::string what_text(const std::exception& e) {
  const char* what = e.what();
  return what == nullptr ? std::string() : std::string(what);
}

// The in-memory ReplayStore seen through the backend interface, with its own
// commit: records before a collision stay stored, as its contract says.
class StoreBackend final : public IReplayBackend {
 public:
  explicit StoreBackend(ReplayStore& store) : store_(store) {}
  std::optional<TransformProvenance> lookup(std::string_view operation_identity) override {
    return Orchestration::lookup(store_, operation_identity);
  }
  void commit(std::span<const TransformProvenance* const> records) override {
    record_all(store_, records);
  }
  // govern never lists a store.
  void for_each(const std::function<void(const TransformProvenance&)>&) override {}

 private:
  ReplayStore& store_;
};

constexpr std::size_t category_index(SegmentCategory category) noexcept {
  return static_cast<std::size_t>(category);
}

constexpr bool known_category(SegmentCategory category) noexcept {
  return category_index(category) < kCategoryCount;
}

constexpr bool known_policy(OverflowPolicy policy) noexcept {
  return static_cast<std::uint8_t>(policy) <=
         static_cast<std::uint8_t>(OverflowPolicy::EXTERNALIZE);
}

constexpr bool reducible(OverflowPolicy policy, RetentionClass retention) noexcept {
  switch (policy) {
    case OverflowPolicy::TRUNCATE:
      return retention == RetentionClass::EVICTABLE;
    case OverflowPolicy::SUMMARISE:
      return retention == RetentionClass::SUMMARISABLE;
    case OverflowPolicy::EXTERNALIZE:
      return retention == RetentionClass::EVICTABLE || retention == RetentionClass::SUMMARISABLE;
    case OverflowPolicy::REJECT:
      break;
  }
  return false;
}

// Adds a segment's tokens to its category and then to the total; false, with
// the counter that would pass 2^64 - 1 left as it was, when they cannot be
// counted. A category outside the known five has no counter; its tokens
// still count towards the total.
bool count_tokens(TokenAccounting& accounting, const ContextSegment& segment) noexcept {
  const std::uint64_t n = segment.tokens.size();
  if (known_category(segment.category) &&
      !guarded_add(accounting.by_category[category_index(segment.category)], n)) {
    return false;
  }
  return guarded_add(accounting.prompt_total, n);
}

// Per-segment state of one call, one byte each.
enum SegmentState : std::uint8_t {
  kReducible = 1,    // the policy may reduce the segment
  kEvicted = 2,      // truncation emptied it
  kTruncated = 4,    // truncation dropped some of its tokens
  kTransformed = 8,  // a transform record replaced its tokens
};

// What one pass over the caller's segments learns: validation runs on it, and
// the accounting is taken in the same pass, so that the segments, which may
// be far more than any cache holds, are read once before fitting.
struct Scan {
  TokenAccounting accounting;
  std::size_t accounting_overflows = 0;  // segments whose tokens could not be counted
  std::size_t empty = 0;                 // segments without tokens
  std::size_t reducible = 0;
  bool reducible_in_order = true;  // reducible segments already in eviction order
  std::vector<std::uint8_t> state;
};

bool evicts_before(const ContextSegment& a, const ContextSegment& b) {
  if (a.sequence != b.sequence) return a.sequence < b.sequence;
  return a.identity < b.identity;
}

// Out of line: only identities crafted against the table's keyed hash lead
// here, and the call's ordinary path stays as small as it was.
[[gnu::cold, gnu::noinline]] std::vector<std::uint8_t> sorted_answer_of(
    std::span<const ContextSegment> segments) {
  return detail::empty_or_duplicate(segments);
}

// The keyed hash, out of line so that the plain one's loop stays as small as
// it was without it.
[[gnu::noinline]] std::uint64_t keyed_hash(std::string_view identity,
                                           const detail::IdentityHashKey& key) noexcept {
  return detail::identity_hash(identity, key);
}

// The table gave up on the plain hash at segment i: it starts over with the
// keyed hash, takes the segments before i again (and gives the answers it
// gave them), rehashes those whose hashes were worked out ahead, and then
// takes i. Out of line: only identities crafted against the plain hash, or
// very rare ordinary ones, lead here.
template <std::size_t kAhead>
[[gnu::cold, gnu::noinline]] detail::SeenIdentities::Insert keyed_from(
    detail::SeenIdentities& seen, std::span<const ContextSegment> segments, std::size_t i,
    const detail::IdentityHashKey& key, std::array<std::uint64_t, kAhead>& ahead) {
  seen.start_over(detail::SeenIdentities::Hash::kKeyed);
  for (std::size_t j = 0; j < i; ++j) {
    if (segments[j].identity.empty()) continue;
    if (seen.insert(static_cast<std::uint32_t>(j), detail::identity_hash(segments[j].identity,
                                                                         key)) ==
        detail::SeenIdentities::Insert::kGaveUp) {
      return detail::SeenIdentities::Insert::kGaveUp;
    }
  }
  for (std::size_t j = i; j < std::min(segments.size(), i + kAhead); ++j) {
    ahead[j % kAhead] = detail::identity_hash(segments[j].identity, key);
  }
  return seen.insert(static_cast<std::uint32_t>(i), ahead[i % kAhead]);
}

// The checks of the policy on its own, which come before every segment's.
void check_policy(const ContextPolicy& policy, std::vector<std::string>& errors) {
  if (policy.window == 0) errors.emplace_back(kWindowNotPositive);
  if (policy.output_reserve >= policy.window) errors.emplace_back(kNoPromptCapacity);
  if ((policy.overflow_policy == OverflowPolicy::SUMMARISE ||
       policy.overflow_policy == OverflowPolicy::EXTERNALIZE) &&
      policy.transform_id.empty()) {
    errors.emplace_back(kTransformIdMissing);
  }
  if (!known_policy(policy.overflow_policy)) errors.emplace_back(kUnknownPolicy);
}

// The call's policy, with what a PreparedPolicy already knows about it.
struct CallPolicy {
  const ContextPolicy& policy;
  const PreparedPolicy* prepared;  // null: work everything out in this call
};

Scan scan(const CallPolicy& call, std::span<const ContextSegment> segments,
          std::vector<std::string>& errors) {
  const ContextPolicy& policy = call.policy;
  if (call.prepared != nullptr) {
    errors.insert(errors.end(), call.prepared->errors().begin(), call.prepared->errors().end());
  } else {
    check_policy(policy, errors);
  }

  Scan result;
  result.accounting.output_reserve = policy.output_reserve;
  result.state.resize(segments.size());
  // The plain hash first; the keyed one once the table gives up on it.
  detail::SeenIdentities seen(segments, detail::SeenIdentities::Hash::kPlain);
  const detail::IdentityHashKey* key = nullptr;  // set once the keyed hash takes over
  const auto hash_of = [&key](std::string_view identity) {
    if (key == nullptr) [[likely]] {
      return detail::plain_identity_hash(identity);
    }
    return keyed_hash(identity, *key);
  };
  // Decided by sorting once the table has given up; until then null.
  std::vector<std::uint8_t> sorted_answer;
  const std::uint8_t* sorted = nullptr;
  const std::size_t count = segments.size();
  // Table slots are random accesses: each identity is hashed and its slot
  // prefetched a few segments before it is inserted, so the misses overlap.
  constexpr std::size_t kAhead = 8;
  std::array<std::uint64_t, kAhead> ahead{};
  const ContextSegment* last_reducible = nullptr;
  // Inlined into the loop below, as it was before the table had a second
  // hash; as a call of its own, every segment paid for it.
  const auto scan_one = [&](std::size_t i) CONTEXT_GOVERNOR_ALWAYS_INLINE {
    const ContextSegment& segment = segments[i];
    const std::uint64_t hash = ahead[i % kAhead];
    bool offending = segment.identity.empty();
    if (!offending && sorted != nullptr) {
      offending = sorted[i] != 0;
    } else if (!offending) {
      detail::SeenIdentities::Insert answer = seen.insert(static_cast<std::uint32_t>(i), hash);
      if (answer == detail::SeenIdentities::Insert::kGaveUp && key == nullptr) {
        key = &detail::identity_hash_key();
        answer = keyed_from(seen, segments, i, *key, ahead);
      }
      offending = answer == detail::SeenIdentities::Insert::kDuplicate;
      if (answer == detail::SeenIdentities::Insert::kGaveUp) {
        // The table was exact for the segments before this one, and the
        // sorted answer agrees with it on those.
        sorted_answer = sorted_answer_of(segments);
        sorted = sorted_answer.data();
        offending = sorted[i] != 0;
      }
    }
    if (offending) errors.emplace_back(kIdentityEmptyOrDuplicate);
    if ((segment.category == SegmentCategory::SYSTEM ||
         segment.category == SegmentCategory::INPUT) &&
        segment.retention != RetentionClass::REQUIRED) {
      errors.emplace_back(kMustBeRequired);
    }
    if (!known_category(segment.category)) errors.emplace_back(kUnknownCategory);

    if (!count_tokens(result.accounting, segment)) ++result.accounting_overflows;
    result.empty += segment.tokens.empty();

    if (reducible(policy.overflow_policy, segment.retention)) {
      result.state[i] = kReducible;
      ++result.reducible;
      if (last_reducible != nullptr && result.reducible_in_order &&
          evicts_before(segment, *last_reducible)) {
        result.reducible_in_order = false;
      }
      last_reducible = &segment;
    }
  };
  for (std::size_t next = 0; next < count + kAhead; ++next) {
    if (next >= kAhead) scan_one(next - kAhead);
    // Once the sorted answer decides, the table is not asked again.
    if (next < count && sorted == nullptr) {
      ahead[next % kAhead] = hash_of(segments[next].identity);
      seen.prefetch(ahead[next % kAhead]);
    }
  }
  result.accounting.kv_total = result.accounting.prompt_total;
  return result;
}

// The fresh records of a call's first run, sorted by operation identity, for
// a second run to use instead of asking the transform again.
using EarlierOutputs = std::vector<TransformProvenance>;

// Budget fitting and the transform step, on a working context that is kept
// lazily: instead of copying every segment up front, it records per segment
// whether truncation emptied it or dropped some of its tokens, or which
// transform record replaced its tokens, and copies only what is kept at
// commit. A segment is visited at most once, so a segment being visited is
// always in the caller's state.
class Fitting {
 public:
  Fitting(const CallPolicy& call, std::span<const ContextSegment> segments,
          IContextTransform* transform, IReplayBackend* store, bool replay,
          const EarlierOutputs* earlier, GovernedContext& context, std::vector<std::string>& errors,
          Scan& scanned)
      : policy_(call.policy),
        segments_(segments),
        transform_(transform),
        store_(store),
        replay_(replay),
        earlier_(earlier),
        context_(context),
        errors_(errors),
        truncating_(call.policy.overflow_policy == OverflowPolicy::TRUNCATE),
        // Truncation names no operation; a transform policy hashes one per
        // segment, all with the same head. The policy hash is set by now.
        operation_head_(truncating_ ? 0
                        : call.prepared != nullptr
                            ? call.prepared->operation_head()
                            : detail::operation_head(call.policy, context.policy_hash)),
        state_(scanned.state),
        empty_(scanned.empty) {
    if (!truncating_) record_of_.resize(segments.size());
    order_.reserve(scanned.reducible);
    for (std::uint32_t i = 0; i < segments.size(); ++i) {
      if (state_[i] & kReducible) order_.push_back(i);
    }
    // Runtimes usually hand segments over in arrival order.
    if (!scanned.reducible_in_order) {
      std::sort(order_.begin(), order_.end(), [this](std::uint32_t l, std::uint32_t r) {
        return evicts_before(segments_[l], segments_[r]);
      });
    }
  }

  // Runs the visit in eviction order; false when the call has failed and
  // its message is in errors.
  bool run() {
    std::uint64_t overflow = overflow_amount(context_.accounting, policy_);
    std::size_t evicted = 0;
    std::size_t visited = 0;
    for (; visited < order_.size() && overflow != 0; ++visited) {
      const std::uint32_t index = order_[visited];
      const ContextSegment& segment = segments_[index];
      if (!is_candidate(segment)) continue;
      const std::uint64_t before = segment.tokens.size();
      std::uint64_t after = 0;
      if (truncating_) {
        const std::uint64_t k = std::min(before, overflow);
        after = before - k;
        if (after == 0) {
          state_[index] |= kEvicted;
          ++evicted;
        } else {
          state_[index] |= kTruncated;
          truncated_.emplace_back(index, k);
        }
      } else {
        if (before == 0) continue;
        if (!transform_segment(index, overflow)) return false;
        after = context_.transforms.back().output_tokens.size();
      }
      if (before != 0 && after == 0) ++emptied_;
      // Token counts only shrink after the first accounting, which already
      // proved every sum representable, so subtracting the reduction gives
      // exactly what a full recount would, without its cost or its messages.
      const std::uint64_t removed = before - after;
      context_.accounting.by_category[category_index(segment.category)] -= removed;
      context_.accounting.prompt_total -= removed;
      context_.accounting.kv_total = context_.accounting.prompt_total;
      overflow = overflow_amount(context_.accounting, policy_);
    }
    // Removing empty segments changes no count, so the overflow after the
    // visit is the overflow of the final context.
    if (overflow != 0) {
      errors_.emplace_back(kCannotFit);
      return false;
    }
    if (!errors_.empty()) return false;
    // Segments are emptied only when visited, so the visited prefix of the
    // order lists them in the order they were emptied.
    context_.evicted.reserve(evicted);
    for (std::size_t j = 0; j < visited; ++j) {
      if (state_[order_[j]] & kEvicted) context_.evicted.push_back(segments_[order_[j]].identity);
    }
    return true;
  }

  // The kept segments, in the caller's order, with their reduced tokens.
  void build_segments() {
    // Visits happen in eviction order; copying happens in the caller's.
    std::sort(truncated_.begin(), truncated_.end());
    auto next_truncated = truncated_.begin();
    context_.segments.reserve(segments_.size() - empty_ - emptied_);
    for (std::uint32_t i = 0; i < segments_.size(); ++i) {
      const std::uint8_t state = state_[i];
      const ContextSegment& source = segments_[i];
      if (state & kEvicted) continue;
      if (state & (kTruncated | kTransformed)) {
        const std::vector<TokenId>* transformed = nullptr;
        std::size_t dropped = 0;
        if (state & kTruncated) {
          dropped = (next_truncated++)->second;
        } else {
          transformed = &context_.transforms[record_of_[i]].output_tokens;
          if (transformed->empty()) continue;
        }
        ContextSegment& out = context_.segments.emplace_back();
        out.identity = source.identity;
        out.category = source.category;
        out.retention = source.retention;
        out.sequence = source.sequence;
        out.content_id = source.content_id;
        if (transformed != nullptr) {
          out.tokens = *transformed;
        } else {
          out.tokens.assign(source.tokens.begin() + static_cast<std::ptrdiff_t>(dropped),
                            source.tokens.end());
        }
        continue;
      }
      if (!source.tokens.empty()) context_.segments.push_back(source);
    }
  }

  // The fresh records, in the order they were made.
  std::vector<const TransformProvenance*> staged_records() const {
    std::vector<const TransformProvenance*> staged;
    staged.reserve(staged_.size());
    for (const auto& [index, segment] : staged_) staged.push_back(&context_.transforms[index]);
    return staged;
  }

  // After the backend refused the commit as a collision: true when the
  // refusal came only from records another writer stored under this call's
  // identities since its lookups (each was missing then, or it would not
  // have been made afresh), and every such record passes the checks a
  // stored record must pass to be replayed into its segment. The call may
  // then run again and replay them. A collision among the call's own
  // records, or a stored record that does not fit its segment, is a true
  // collision. Throws the backend's ReplayStoreError.
  bool refused_for_records_stored_meanwhile(IReplayBackend& store) const {
    const std::vector<const TransformProvenance*> staged = staged_records();
    try {
      check_batch(staged);
    } catch (const std::invalid_argument&) {
      return false;
    }
    bool stored_meanwhile = false;
    for (const auto& [index, segment] : staged_) {
      const TransformProvenance& made = context_.transforms[index];
      const std::optional<TransformProvenance> stored = store.lookup(made.operation_identity);
      if (!stored || *stored == made) continue;
      if (stored->operation_identity != made.operation_identity ||
          !matches(*stored, segments_[segment])) {
        return false;
      }
      stored_meanwhile = true;
    }
    return stored_meanwhile;
  }

 private:
  bool is_candidate(const ContextSegment& segment) const {
    const TokenAccounting& a = context_.accounting;
    const std::uint64_t cap = policy_.category_caps[category_index(segment.category)];
    if (cap != 0 && a.by_category[category_index(segment.category)] > cap) return true;
    const std::uint64_t capacity = policy_.window - policy_.output_reserve;
    return a.prompt_total > capacity || (policy_.kv_budget != 0 && a.kv_total > policy_.kv_budget);
  }

  bool fail(std::string message) {
    errors_.push_back(std::move(message));
    return false;
  }

  bool matches(const TransformProvenance& stored, const ContextSegment& segment) const {
    return stored.parent == segment.identity && stored.content_id == segment.content_id &&
           stored.transform_id == policy_.transform_id && stored.model_id == policy_.model_id &&
           stored.prompt_id == policy_.prompt_id && stored.policy_hash == context_.policy_hash &&
           stored.output_tokens.size() < segment.tokens.size() &&
           (policy_.loss_budget == 0 || stored.loss <= policy_.loss_budget);
  }

  bool transform_segment(std::uint32_t index, std::uint64_t overflow) {
    const ContextSegment& segment = segments_[index];
    const std::uint64_t n = segment.tokens.size();
    const std::uint64_t target = n > overflow ? n - overflow : 0;
    std::string op = detail::operation_identity_from(operation_head_, policy_, segment, target);

    std::optional<TransformProvenance> stored;
    if (store_ != nullptr) {
      try {
        stored = store_->lookup(op);
      } catch (const ReplayStoreError& e) {
        return fail(kStoreFailed + what_text(e));
      }
    }

    if (stored) {
      if (!matches(*stored, segment)) return fail(kStoredMismatch);
      stored->replayed = true;
      context_.transforms.push_back(std::move(*stored));
    } else {
      if (replay_) return fail(kReplayMissing + op);
      TransformResult result;
      if (const TransformProvenance* made = earlier_made(op)) {
        // Made by this call's first run: the transform is not asked twice.
        result.tokens = made->output_tokens;
        result.loss = made->loss;
      } else {
        if (transform_ == nullptr) return fail(kTransformUnavailable);
        try {
          const TransformRequest request{policy_.overflow_policy, segment, target,
                                         context_.policy_hash};
          result = transform_->apply(request);
        } catch (const std::exception& e) {
          return fail(kTransformFailed + what_text(e));
        }
      }
      if (result.tokens.size() >= n) return fail(kTransformDidNotReduce);
      if (policy_.loss_budget != 0 && result.loss > policy_.loss_budget) {
        return fail(kLossOverBudget);
      }
      context_.transforms.push_back(
          TransformProvenance{std::move(op), segment.identity, segment.content_id,
                              policy_.transform_id, policy_.model_id, policy_.prompt_id,
                              context_.policy_hash, result.loss, std::move(result.tokens), false});
      staged_.emplace_back(context_.transforms.size() - 1, index);
    }
    state_[index] |= kTransformed;
    record_of_[index] = static_cast<std::uint32_t>(context_.transforms.size() - 1);
    return true;
  }

  const ContextPolicy& policy_;
  std::span<const ContextSegment> segments_;
  IContextTransform* transform_;
  const TransformProvenance* earlier_made(std::string_view op) const {
    if (earlier_ == nullptr) return nullptr;
    const auto found = std::lower_bound(earlier_->begin(), earlier_->end(), op,
                                        [](const TransformProvenance& r, std::string_view key) {
                                          return r.operation_identity < key;
                                        });
    return found != earlier_->end() && found->operation_identity == op ? &*found : nullptr;
  }

  IReplayBackend* store_;
  bool replay_;
  const EarlierOutputs* earlier_;  // null, or the fresh records of this call's first run
  GovernedContext& context_;
  std::vector<std::string>& errors_;
  bool truncating_;
  std::uint64_t operation_head_;      // FNV-1a state after the policy's part of an identity
  std::vector<std::uint8_t>& state_;  // SegmentState bits per segment
  std::size_t empty_;                 // segments that had no tokens to begin with
  std::size_t emptied_ = 0;           // segments fitting reduced to no tokens
  std::vector<std::uint32_t> order_;  // reducible segments in eviction order
  // Truncated, not emptied segments and the tokens dropped from their front;
  // at most one per category, since such a truncation ends its category's
  // excess and the prompt's.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> truncated_;
  std::vector<std::uint32_t> record_of_;  // transform record of a kTransformed segment
  // Fresh records: index into context_.transforms, and the segment's index.
  std::vector<std::pair<std::size_t, std::uint32_t>> staged_;
};

}  // namespace

TokenAccounting account_tokens(std::span<const ContextSegment> segments,
                               const ContextPolicy& policy, std::vector<std::string>& errors) {
  TokenAccounting accounting;
  accounting.output_reserve = policy.output_reserve;
  for (const ContextSegment& segment : segments) {
    if (!count_tokens(accounting, segment)) errors.emplace_back(kAccountingOverflow);
  }
  accounting.kv_total = accounting.prompt_total;
  return accounting;
}

std::uint64_t overflow_amount(const TokenAccounting& accounting,
                              const ContextPolicy& policy) noexcept {
  const std::uint64_t capacity =
      policy.output_reserve > policy.window ? 0 : policy.window - policy.output_reserve;
  std::uint64_t overflow =
      accounting.prompt_total > capacity ? accounting.prompt_total - capacity : 0;
  if (policy.kv_budget != 0 && accounting.kv_total > policy.kv_budget) {
    overflow = std::max(overflow, accounting.kv_total - policy.kv_budget);
  }
  for (std::size_t c = 0; c < kCategoryCount; ++c) {
    const std::uint64_t cap = policy.category_caps[c];
    if (cap != 0 && accounting.by_category[c] > cap) {
      overflow = std::max(overflow, accounting.by_category[c] - cap);
    }
  }
  return overflow;
}

namespace {

// How a commit refused as a collision is handled.
enum class Races {
  kThrow,   // the in-memory ReplayStore, and a backend call's second run
  kSettle,  // a backend's first run: records stored meanwhile are replayed
};

GovernanceResult govern_with(const CallPolicy& call, std::span<const ContextSegment> segments,
                             IContextTransform* transform, IReplayBackend* store, bool replay,
                             Races races = Races::kThrow, const EarlierOutputs* earlier = nullptr) {
  const ContextPolicy& policy = call.policy;
  if (segments.size() >= std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("too many context segments");
  }
  GovernanceResult result;
  Scan scanned = scan(call, segments, result.errors);
  if (!result.errors.empty()) return result;

  GovernedContext context;
  context.policy_hash = call.prepared != nullptr ? call.prepared->hash() : hash_policy(policy);
  context.accounting = scanned.accounting;
  for (std::size_t i = 0; i < scanned.accounting_overflows; ++i) {
    result.errors.emplace_back(kAccountingOverflow);
  }
  if (!result.errors.empty()) return result;

  const std::uint64_t overflow = overflow_amount(context.accounting, policy);
  if (overflow == 0) {
    // Nothing is reduced, so segments without tokens stay.
    context.segments.assign(segments.begin(), segments.end());
    result.context = std::move(context);
    return result;
  }
  if (policy.overflow_policy == OverflowPolicy::REJECT) {
    std::string message = "context budget exceeded by ";
    append_decimal(message, overflow);
    message += " tokens";
    result.errors.push_back(std::move(message));
    return result;
  }

  Fitting fitting(call, segments, transform, store, replay, earlier, context, result.errors,
                  scanned);
  if (!fitting.run()) return result;
  fitting.build_segments();
  // The store is written last before the context is handed over, so a call
  // that fails before this point leaves it as it was.
  if (store != nullptr) {
    try {
      store->commit(fitting.staged_records());
    } catch (const ReplayStoreError& e) {
      result.errors.push_back(kStoreFailed + what_text(e));
      return result;
    } catch (const std::invalid_argument&) {
      if (races == Races::kThrow) throw;
      // Two workers governing the same request with a transform that is not
      // bit-for-bit deterministic: the slower one meets the other's record.
      // Running the call once more replays what is stored; this call's
      // other fresh outputs are kept and committed with it.
      bool settle = false;
      try {
        settle = fitting.refused_for_records_stored_meanwhile(*store);
      } catch (const ReplayStoreError& e) {
        result.errors.push_back(kStoreFailed + what_text(e));
        return result;
      }
      if (!settle) throw;
      EarlierOutputs made;
      for (const TransformProvenance* record : fitting.staged_records()) made.push_back(*record);
      std::sort(made.begin(), made.end(), [](const auto& l, const auto& r) {
        return l.operation_identity < r.operation_identity;
      });
      return govern_with(call, segments, transform, store, replay, Races::kThrow, &made);
    }
  }
  result.context = std::move(context);
  return result;
}

}  // namespace

PreparedPolicy::PreparedPolicy(ContextPolicy policy) : policy_(std::move(policy)) {
  check_policy(policy_, errors_);
  hash_ = hash_policy(policy_);
  operation_head_ = detail::operation_head(policy_, hash_);
}

namespace {

GovernanceResult govern_store(const CallPolicy& call, std::span<const ContextSegment> segments,
                              IContextTransform* transform, ReplayStore* store, bool replay) {
  if (store == nullptr) return govern_with(call, segments, transform, nullptr, replay);
  StoreBackend backend(*store);
  return govern_with(call, segments, transform, &backend, replay);
}

}  // namespace

GovernanceResult govern(const ContextPolicy& policy, std::span<const ContextSegment> segments,
                        IContextTransform* transform, ReplayStore* store, bool replay) {
  return govern_store(CallPolicy{policy, nullptr}, segments, transform, store, replay);
}

GovernanceResult govern(const ContextPolicy& policy, std::span<const ContextSegment> segments,
                        IContextTransform* transform, IReplayBackend* backend, bool replay) {
  return govern_with(CallPolicy{policy, nullptr}, segments, transform, backend, replay,
                     Races::kSettle);
}

GovernanceResult govern(const PreparedPolicy& policy, std::span<const ContextSegment> segments,
                        IContextTransform* transform, ReplayStore* store, bool replay) {
  return govern_store(CallPolicy{policy.policy(), &policy}, segments, transform, store, replay);
}

GovernanceResult govern(const PreparedPolicy& policy, std::span<const ContextSegment> segments,
                        IContextTransform* transform, IReplayBackend* backend, bool replay) {
  return govern_with(CallPolicy{policy.policy(), &policy}, segments, transform, backend, replay,
                     Races::kSettle);
}

}  // namespace Quillon::Core::Orchestration
