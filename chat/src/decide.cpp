#include <optional>  // std::optional
#include <span>      // std::span
#include <string>    // std::stoul
#include <utility>   // std::move
#include <vector>    // std::vector

#include "context_governor/govern.h"
#include "context_governor/identity.h"
#include "deciding.h"
#include "segment_writer.h"

namespace Quillon::Core::Orchestration::detail {

namespace {

const char* category_name(std::size_t c) {
  static constexpr const char* kNames[] = {"SYSTEM", "INPUT", "HISTORY", "MEMORY", "TOOL"};
  return kNames[c];
}

// Counts a written segment into the input's totals, and into the fixed ones
// when it may never be reduced.
void count_input(Deciding& d, const ContextSegment& segment, std::size_t tokens) {
  const auto c = static_cast<std::size_t>(segment.category);
  d.result.before.by_category[c] += tokens;
  d.result.before.total += tokens;
  if (!droppable(segment.retention)) {
    d.fixed.by_category[c] += tokens;
    d.fixed.total += tokens;
  }
}

// The segments govern is handed: all of them, or those the held cut left,
// moved out of the call's list and moved back when govern has returned (the
// list's slots are the encoding cache's, reused by the next call).
class CutSegments {
 public:
  explicit CutSegments(Deciding& d) : all_(*d.written) {
    if (d.cut.empty()) return;
    skip_.assign(all_.size(), false);
    std::size_t dropped = 0;
    for (std::size_t u = 0; u < d.cut.size(); ++u) {
      if (d.cut[u]) {
        skip_[d.decision.units[u].segment] = true;
        ++dropped;
      }
    }
    if (dropped == 0) return;
    kept_.reserve(all_.size() - dropped);
    for (std::size_t k = 0; k < all_.size(); ++k) {
      if (!skip_[k]) kept_.push_back(std::move(all_[k]));
    }
    moved_ = true;
  }
  CutSegments(const CutSegments&) = delete;
  CutSegments& operator=(const CutSegments&) = delete;
  ~CutSegments() {
    if (!moved_) return;
    std::size_t j = 0;
    for (std::size_t k = 0; k < all_.size(); ++k) {
      if (!skip_[k]) all_[k] = std::move(kept_[j++]);
    }
  }
  [[nodiscard]] std::span<const ContextSegment> segments() const {
    return moved_ ? std::span<const ContextSegment>(kept_) : std::span<const ContextSegment>(all_);
  }

 private:
  std::vector<ContextSegment>& all_;
  std::vector<bool> skip_;
  std::vector<ContextSegment> kept_;
  bool moved_ = false;
};

// Hands the segments to govern, through fit's own transform when the caller
// gave one, after making the header of every summary a unit may become.
template <typename Store>
bool govern_units(Deciding& d, IContextTransform* transform, Store* store, bool replay) {
  const std::vector<Unit>& units = d.decision.units;
  for (const Unit& unit : units) {
    if (droppable(unit.retention)) (void)d.headers.of(d.summary_role(unit));
  }
  std::optional<HeaderedTransform> headered;
  if (transform != nullptr) {
    headered.emplace(*transform, [&d](const std::string& identity) -> const std::vector<TokenId>& {
      // Only units are handed over; their identities are "messages[i]".
      const std::size_t first = std::stoul(identity.substr(9, identity.size() - 10));
      return d.headers.of(d.summary_role(d.decision.units[d.decision.unit_of[first]]));
    });
  }
  ChatFitResult& result = d.result;
  CutSegments handed(d);
  result.governance =
      govern(d.policy, handed.segments(), headered ? &*headered : nullptr, store, replay);
  if (!result.governance.context) {
    result.errors = result.governance.errors;
    return false;
  }
  return true;
}

}  // namespace

void write_segments(Deciding& d, MessageTokens& tokens) {
  // Every member of a slot is set here, since the slot may hold another
  // call's.
  SegmentWriter writer(segment_slots(d.encoder.cache()), d.options.framing_token);
  Runs gathered;
  if (!d.tools.is_null()) {
    // A runtime sends the same tools every turn: encoded once, as a text.
    const ChatEncodingCache::Entry& entry = d.encoder.get(d.tools.dump());
    gathered.tokens(entry.tokens);
    ContextSegment& segment = writer.add(gathered);
    segment.identity = "tools";
    segment.category = SegmentCategory::SYSTEM;
    segment.retention = RetentionClass::REQUIRED;
    segment.sequence = 0;
    segment.content_id = entry.fingerprint;
    count_input(d, segment, gathered.size());
  }
  for (Unit& unit : d.decision.units) {
    std::uint64_t h = kFnvOffsetBasis;
    gathered.clear();
    for (std::size_t m = unit.first; m < unit.end; ++m) {
      const std::size_t before = gathered.size();
      const std::uint64_t head = tokens.add(m, gathered, h);
      if (unit.single_text) {
        unit.head = head;
        unit.content = gathered.size() - before - head;
      }
    }
    unit.segment = writer.size();
    ContextSegment& segment = writer.add_unit(gathered, unit.first);
    segment.category = unit.category;
    segment.retention = unit.retention;
    segment.content_id = h;
    count_input(d, segment, gathered.size());
  }
  if (d.options.reply_priming > 0) {
    gathered.clear();
    gathered.framing(d.options.reply_priming);
    ContextSegment& segment = writer.add(gathered);
    segment.identity = "reply-priming";
    segment.category = SegmentCategory::INPUT;
    segment.retention = RetentionClass::REQUIRED;
    segment.sequence = static_cast<std::uint64_t>(d.fields.size()) + 1;
    segment.content_id = 0;
    count_input(d, segment, gathered.size());
  }
  d.written = &writer.finish();
  d.segments = d.written;
}

bool check_required_budget(Deciding& d) {
  // Said with the numbers before anything is called.
  const ContextPolicy& policy = d.policy;
  if (policy.window <= policy.output_reserve) return true;
  std::vector<std::string>& errors = d.result.errors;
  const ChatTokenTotals& fixed = d.fixed;
  const std::uint64_t capacity = policy.window - policy.output_reserve;
  if (fixed.total > capacity) {
    errors.push_back("required and pinned messages need " + decimal_text(fixed.total) +
                     " tokens, more than the prompt capacity of " + decimal_text(capacity));
  }
  if (policy.kv_budget != 0 && fixed.total > policy.kv_budget) {
    errors.push_back("required and pinned messages need " + decimal_text(fixed.total) +
                     " tokens, more than the KV budget of " + decimal_text(policy.kv_budget));
  }
  for (std::size_t c = 0; c < kCategoryCount; ++c) {
    const std::uint64_t cap = policy.category_caps[c];
    if (cap != 0 && fixed.by_category[c] > cap) {
      errors.push_back(std::string("required and pinned ") + category_name(c) +
                       " messages need " + decimal_text(fixed.by_category[c]) +
                       " tokens, more than the category cap of " + decimal_text(cap));
    }
  }
  return errors.empty();
}

template <typename Store>
bool decide(const json& messages, std::span<const Fields> fields, MessageTokens& tokens,
            const json& tools, const ContextPolicy& policy, const ChatOptions& options,
            Encoder& encoder, IContextTransform* transform, Store* store, bool replay,
            ChatFitResult& result, Decision& decision) {
  Deciding d{messages, fields,   tools,   policy,
             options,  encoder,  result,  decision,
             SummaryHeaders(options, encoder),
             nullptr,  ChatTokenTotals{}, nullptr, {}, {}, 0};
  try {
    make_units(fields, policy.overflow_policy, options.pinned, decision.units, decision.unit_of);
    write_segments(d, tokens);
    if (!check_required_budget(d)) return false;
    hold_cut(d);
    if (!(govern_units(d, transform, store, replay) && render(d) && drop_while_over(d) &&
          check_output(d))) {
      return false;
    }
    report_prompt_cache(d);
    return true;
  } catch (TokenizerFailure& failure) {
    result.errors.push_back(std::move(failure.message));
    result.report.clear();
    result.before = {};  // counted only in part
    result.after = {};
    return false;
  }
}

template bool decide<ReplayStore>(const json&, std::span<const Fields>, MessageTokens&,
                                  const json&, const ContextPolicy&, const ChatOptions&,
                                  Encoder&, IContextTransform*, ReplayStore*, bool,
                                  ChatFitResult&, Decision&);
template bool decide<IReplayBackend>(const json&, std::span<const Fields>, MessageTokens&,
                                     const json&, const ContextPolicy&, const ChatOptions&,
                                     Encoder&, IContextTransform*, IReplayBackend*, bool,
                                     ChatFitResult&, Decision&);

}  // namespace Quillon::Core::Orchestration::detail
