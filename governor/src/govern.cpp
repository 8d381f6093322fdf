#include "context_governor/govern.h"

#include <algorithm>    // std::sort, std::is_sorted, std::min
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint32_t, std::uint64_t
#include <exception>    // std::exception
#include <functional>   // std::hash
#include <limits>       // std::numeric_limits
#include <numeric>      // std::iota
#include <optional>     // std::optional
#include <stdexcept>    // std::length_error
#include <string_view>  // std::string_view
#include <utility>      // std::move

#include "context_governor/identity.h"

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
constexpr const char* kStoredMismatch = "stored context transform provenance does not match request";
constexpr const char* kReplayMissing = "replay is missing stored context transform ";
constexpr const char* kTransformUnavailable = "context transform is unavailable";
constexpr const char* kTransformFailed = "context transform failed: ";
constexpr const char* kTransformDidNotReduce = "context transform did not reduce tokens";
constexpr const char* kLossOverBudget = "context transform exceeds declared loss budget";

constexpr std::size_t category_index(SegmentCategory category) noexcept {
  return static_cast<std::size_t>(category);
}

constexpr bool known_category(SegmentCategory category) noexcept {
  return category_index(category) < kCategoryCount;
}

constexpr bool known_policy(OverflowPolicy policy) noexcept {
  return static_cast<std::uint8_t>(policy) <= static_cast<std::uint8_t>(OverflowPolicy::EXTERNALIZE);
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

// The set of identities seen so far. Only membership is observable, so a flat
// open-addressing table of segment indices stands in for an ordered set of
// copied strings: no string is copied and there is one allocation per call.
class SeenIdentities {
 public:
  SeenIdentities(std::span<const ContextSegment> segments) : segments_(segments) {
    std::size_t capacity = 16;
    while (capacity < 2 * segments.size()) capacity *= 2;
    slots_.assign(capacity, kEmpty);
  }

  // Inserts segments_[index].identity; false when an equal identity is there.
  bool insert(std::uint32_t index) {
    const std::string_view identity = segments_[index].identity;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = std::hash<std::string_view>{}(identity) & mask;;
         slot = (slot + 1) & mask) {
      if (slots_[slot] == kEmpty) {
        slots_[slot] = index;
        return true;
      }
      if (segments_[slots_[slot]].identity == identity) return false;
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
  std::span<const ContextSegment> segments_;
  std::vector<std::uint32_t> slots_;
};

void validate(const ContextPolicy& policy, std::span<const ContextSegment> segments,
              std::vector<std::string>& errors) {
  if (policy.window == 0) errors.emplace_back(kWindowNotPositive);
  if (policy.output_reserve >= policy.window) errors.emplace_back(kNoPromptCapacity);
  if ((policy.overflow_policy == OverflowPolicy::SUMMARISE ||
       policy.overflow_policy == OverflowPolicy::EXTERNALIZE) &&
      policy.transform_id.empty()) {
    errors.emplace_back(kTransformIdMissing);
  }
  if (!known_policy(policy.overflow_policy)) errors.emplace_back(kUnknownPolicy);

  SeenIdentities seen(segments);
  for (std::uint32_t i = 0; i < segments.size(); ++i) {
    const ContextSegment& segment = segments[i];
    if (segment.identity.empty() || !seen.insert(i)) errors.emplace_back(kIdentityEmptyOrDuplicate);
    if ((segment.category == SegmentCategory::SYSTEM ||
         segment.category == SegmentCategory::INPUT) &&
        segment.retention != RetentionClass::REQUIRED) {
      errors.emplace_back(kMustBeRequired);
    }
    if (!known_category(segment.category)) errors.emplace_back(kUnknownCategory);
  }
}

// Budget fitting and the transform step, on a working context that is kept
// lazily: instead of copying every segment up front, it records per segment
// how many tokens truncation dropped from the front, or which transform
// record replaced its tokens, and copies only what is kept at commit. A
// segment is visited at most once, so a segment being visited is always in
// the caller's state.
class Fitting {
 public:
  Fitting(const ContextPolicy& policy, std::span<const ContextSegment> segments,
          IContextTransform* transform, ReplayStore* store, bool replay,
          GovernedContext& context, std::vector<std::string>& errors)
      : policy_(policy),
        segments_(segments),
        transform_(transform),
        store_(store),
        replay_(replay),
        context_(context),
        errors_(errors),
        truncating_(policy.overflow_policy == OverflowPolicy::TRUNCATE),
        reduced_(segments.size(), 0) {}

  // Runs the visit in eviction order; false when the call has failed and
  // its message is in errors.
  bool run() {
    std::uint64_t overflow = overflow_amount(context_.accounting, policy_);
    for (std::uint32_t index : eviction_order()) {
      if (overflow == 0) break;
      const ContextSegment& segment = segments_[index];
      if (!is_candidate(segment)) continue;
      const std::uint64_t before = token_count(index);
      if (truncating_) {
        const std::uint64_t k = std::min(before, overflow);
        reduced_[index] += k;
        if (before == k) context_.evicted.push_back(segment.identity);
      } else {
        if (before == 0) continue;
        if (!transform_segment(index, overflow)) return false;
      }
      // Token counts only shrink after the first accounting, which already
      // proved every sum representable, so subtracting the reduction gives
      // exactly what a full recount would, without its cost or its messages.
      const std::uint64_t removed = before - token_count(index);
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
    return errors_.empty();
  }

  // The kept segments, in the caller's order, with their reduced tokens.
  void build_segments() {
    std::size_t kept = 0;
    for (std::uint32_t i = 0; i < segments_.size(); ++i) kept += token_count(i) != 0;
    context_.segments.reserve(kept);
    for (std::uint32_t i = 0; i < segments_.size(); ++i) {
      if (token_count(i) == 0) continue;
      const ContextSegment& source = segments_[i];
      if (reduced_[i] == 0) {
        context_.segments.push_back(source);
        continue;
      }
      ContextSegment& out = context_.segments.emplace_back();
      out.identity = source.identity;
      out.category = source.category;
      out.retention = source.retention;
      out.sequence = source.sequence;
      out.content_id = source.content_id;
      if (truncating_) {
        out.tokens.assign(source.tokens.begin() + static_cast<std::ptrdiff_t>(reduced_[i]),
                          source.tokens.end());
      } else {
        out.tokens = context_.transforms[reduced_[i] - 1].output_tokens;
      }
    }
  }

  // The fresh records, in the order they were made.
  std::vector<const TransformProvenance*> staged_records() const {
    std::vector<const TransformProvenance*> staged;
    staged.reserve(staged_.size());
    for (std::size_t index : staged_) staged.push_back(&context_.transforms[index]);
    return staged;
  }

 private:
  std::uint64_t token_count(std::uint32_t index) const {
    const ContextSegment& segment = segments_[index];
    if (truncating_) return segment.tokens.size() - reduced_[index];
    if (reduced_[index] == 0) return segment.tokens.size();
    return context_.transforms[reduced_[index] - 1].output_tokens.size();
  }

  bool is_candidate(const ContextSegment& segment) const {
    const TokenAccounting& a = context_.accounting;
    const std::uint64_t cap = policy_.category_caps[category_index(segment.category)];
    if (cap != 0 && a.by_category[category_index(segment.category)] > cap) return true;
    const std::uint64_t capacity = policy_.window - policy_.output_reserve;
    return a.prompt_total > capacity || (policy_.kv_budget != 0 && a.kv_total > policy_.kv_budget);
  }

  // Ascending sequence, then identity byte-wise. Segments the policy may never
  // reduce are left out: visiting them changes nothing.
  std::vector<std::uint32_t> eviction_order() const {
    std::vector<std::uint32_t> order;
    for (std::uint32_t i = 0; i < segments_.size(); ++i) {
      if (reducible(policy_.overflow_policy, segments_[i].retention)) order.push_back(i);
    }
    const auto before = [this](std::uint32_t l, std::uint32_t r) {
      const ContextSegment& a = segments_[l];
      const ContextSegment& b = segments_[r];
      if (a.sequence != b.sequence) return a.sequence < b.sequence;
      return a.identity < b.identity;
    };
    // Runtimes usually hand segments over in arrival order.
    if (!std::is_sorted(order.begin(), order.end(), before)) {
      std::sort(order.begin(), order.end(), before);
    }
    return order;
  }

  bool fail(std::string message) {
    errors_.push_back(std::move(message));
    return false;
  }

  bool matches(const TransformProvenance& stored, const ContextSegment& segment) const {
    return stored.parent == segment.identity && stored.content_id == segment.content_id &&
           stored.transform_id == policy_.transform_id && stored.model_id == policy_.model_id &&
           stored.prompt_id == policy_.prompt_id &&
           stored.policy_hash == context_.policy_hash &&
           stored.output_tokens.size() < segment.tokens.size() &&
           (policy_.loss_budget == 0 || stored.loss <= policy_.loss_budget);
  }

  bool transform_segment(std::uint32_t index, std::uint64_t overflow) {
    const ContextSegment& segment = segments_[index];
    const std::uint64_t n = segment.tokens.size();
    const std::uint64_t target = n > overflow ? n - overflow : 0;
    std::string op = operation_identity_of(policy_, segment, target, context_.policy_hash);

    std::optional<TransformProvenance> stored;
    if (store_ != nullptr) stored = lookup(*store_, op);

    if (stored) {
      if (!matches(*stored, segment)) return fail(kStoredMismatch);
      stored->replayed = true;
      context_.transforms.push_back(std::move(*stored));
    } else {
      if (replay_) return fail(kReplayMissing + op);
      if (transform_ == nullptr) return fail(kTransformUnavailable);
      TransformResult result;
      try {
        const TransformRequest request{policy_.overflow_policy, segment, target,
                                       context_.policy_hash};
        result = transform_->apply(request);
      } catch (const std::exception& e) {
        return fail(kTransformFailed + std::string(e.what()));
      }
      if (result.tokens.size() >= n) return fail(kTransformDidNotReduce);
      if (policy_.loss_budget != 0 && result.loss > policy_.loss_budget) {
        return fail(kLossOverBudget);
      }
      context_.transforms.push_back(TransformProvenance{
          std::move(op), segment.identity, segment.content_id, policy_.transform_id,
          policy_.model_id, policy_.prompt_id, context_.policy_hash, result.loss,
          std::move(result.tokens), false});
      staged_.push_back(context_.transforms.size() - 1);
    }
    reduced_[index] = context_.transforms.size();
    return true;
  }

  const ContextPolicy& policy_;
  std::span<const ContextSegment> segments_;
  IContextTransform* transform_;
  ReplayStore* store_;
  bool replay_;
  GovernedContext& context_;
  std::vector<std::string>& errors_;
  bool truncating_;
  // TRUNCATE: tokens dropped from the front. Otherwise: 1 + the index of the
  // transform record whose output replaced the tokens, or 0.
  std::vector<std::uint64_t> reduced_;
  std::vector<std::size_t> staged_;  // indices into context_.transforms of fresh records
};

}  // namespace

TokenAccounting account_tokens(std::span<const ContextSegment> segments,
                               const ContextPolicy& policy, std::vector<std::string>& errors) {
  TokenAccounting accounting;
  accounting.output_reserve = policy.output_reserve;
  for (const ContextSegment& segment : segments) {
    const std::uint64_t n = segment.tokens.size();
    // A category outside the known five has no counter; its tokens still
    // count towards the total.
    bool counted = true;
    if (known_category(segment.category)) {
      counted = guarded_add(accounting.by_category[category_index(segment.category)], n);
    }
    if (!counted || !guarded_add(accounting.prompt_total, n)) {
      errors.emplace_back(kAccountingOverflow);
    }
  }
  accounting.kv_total = accounting.prompt_total;
  return accounting;
}

std::uint64_t overflow_amount(const TokenAccounting& accounting,
                              const ContextPolicy& policy) noexcept {
  const std::uint64_t capacity =
      policy.output_reserve > policy.window ? 0 : policy.window - policy.output_reserve;
  std::uint64_t overflow = accounting.prompt_total > capacity ? accounting.prompt_total - capacity : 0;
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

GovernanceResult govern(const ContextPolicy& policy, std::span<const ContextSegment> segments,
                        IContextTransform* transform, ReplayStore* store, bool replay) {
  if (segments.size() >= std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("too many context segments");
  }
  GovernanceResult result;
  validate(policy, segments, result.errors);
  if (!result.errors.empty()) return result;

  GovernedContext context;
  context.policy_hash = hash_policy(policy);
  context.accounting = account_tokens(segments, policy, result.errors);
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

  Fitting fitting(policy, segments, transform, store, replay, context, result.errors);
  if (!fitting.run()) return result;
  fitting.build_segments();
  // The store is written last before the context is handed over, so a call
  // that fails before this point leaves it as it was.
  if (store != nullptr) record_all(*store, fitting.staged_records());
  result.context = std::move(context);
  return result;
}

}  // namespace Quillon::Core::Orchestration
