#include <algorithm>  // std::max
#include <cstddef>   // std::ptrdiff_t
#include <cstdint>   // UINT64_MAX
#include <optional>  // std::optional
#include <span>      // std::span
#include <string>    // std::stoul
#include <utility>   // std::move
#include <vector>    // std::vector

#include "context_governor/govern.h"
#include "context_governor/identity.h"
#include "compaction.h"
#include "held_cut.h"
#include "deciding.h"
#include "segment_writer.h"

namespace Quillon::Core::Orchestration::detail {

namespace {

const char* category_name(std::size_t c) {
  static constexpr const char* kNames[] = {"SYSTEM", "INPUT", "HISTORY", "MEMORY", "TOOL"};
  return kNames[c];
}

// Counts tokens of a category into the input's totals, and into the fixed
// ones when they may never be reduced.
void count_input(Deciding& d, SegmentCategory category, RetentionClass retention,
                 std::uint64_t tokens) {
  const auto c = static_cast<std::size_t>(category);
  d.result.before.by_category[c] += tokens;
  d.result.before.total += tokens;
  if (!droppable(retention)) {
    d.fixed.by_category[c] += tokens;
    d.fixed.total += tokens;
  }
}

void count_input(Deciding& d, const ContextSegment& segment, std::size_t tokens) {
  count_input(d, segment.category, segment.retention, tokens);
}

// A unit dropped before govern still counts as input.
void count_unit(Deciding& d, const Unit& unit) {
  count_input(d, unit.category, unit.retention, unit.tokens);
}

// The summary_tokens of this call.
std::uint64_t summary_tokens_of(const ContextPolicy& policy, const ChatOptions& options) {
  if (options.summary_tokens) return *options.summary_tokens;
  return policy.window > policy.output_reserve ? (policy.window - policy.output_reserve) / 8 : 0;
}

// Drops the oldest droppable units before govern, as few as make the list
// fit; govern is not handed their segments.
void drop_before_govern(Deciding& d, const ChatTokenTotals& whole) {
  ChatTokenTotals rest = whole;
  for (Unit& unit : d.decision.units) {
    if (overflow_of(rest, d.policy) == 0) return;
    if (!droppable(unit.retention)) continue;
    unit.segment = kNotHanded;
    rest.by_category[static_cast<std::size_t>(unit.category)] -= unit.tokens;
    rest.total -= unit.tokens;
  }
}

// With prompt_cache: the block the held cut gives, so that the same block,
// and so the same stored summary, stands in the list turn after turn until
// it passes the capacity again. The grid is laid under the capacity less the
// summary's cost, so that the block's summary brings the list under it.
std::size_t held_block(const Deciding& d, std::span<const UnitCost> candidates,
                       const ChatTokenTotals& whole, std::uint64_t cost) {
  std::vector<std::uint64_t> costs;
  costs.reserve(candidates.size());
  for (const UnitCost& unit : candidates) costs.push_back(unit.tokens);
  const std::uint64_t capacity = held_cut_capacity(d.policy);
  const HeldCutSettings settings{capacity > cost ? capacity - cost : 0, d.options.low_water,
                                 d.options.cache_cold};
  return held_cut(whole.total, costs, settings);
}

// Under SUMMARISE: merges the oldest history into one block unit that govern
// may summarise, and leaves every later unit to be kept or dropped whole.
// When no block can make the list fit, the oldest droppable units are
// dropped before govern instead, as few as make it fit.
void compact(Deciding& d, const ChatTokenTotals& whole) {
  std::vector<Unit>& units = d.decision.units;
  std::size_t lead = 0;  // the leading system/developer units
  while (lead < units.size() && units[lead].category == SegmentCategory::SYSTEM) ++lead;
  std::size_t run = lead;  // one past the units that may join the block
  std::vector<UnitCost> candidates;
  while (run < units.size() && units[run].retention == RetentionClass::SUMMARISABLE) {
    candidates.push_back(UnitCost{units[run].tokens, units[run].category});
    ++run;
  }
  // Outside a block nothing is summarised: later units are kept or dropped
  // whole.
  for (Unit& unit : units) {
    if (unit.retention == RetentionClass::SUMMARISABLE) unit.retention = RetentionClass::EVICTABLE;
  }
  std::optional<std::size_t> k;
  if (!candidates.empty()) {
    const std::uint64_t header = d.headers.of(d.summary_role(units[lead])).size();
    const std::uint64_t cost = d.summary_tokens > UINT64_MAX - header ? UINT64_MAX
                                                                       : header + d.summary_tokens;
    k = fewest_units_to_compact(candidates, whole, cost, d.policy);
    if (k && d.options.prompt_cache) *k = std::max(*k, held_block(d, candidates, whole, cost));
  }
  if (k && *k == 0) return;
  if (!k) {
    drop_before_govern(d, whole);
    return;
  }
  if (d.options.profile == ChatProfile::ALTERNATING) {
    // A summary followed by a turn on its own side would be dropped to
    // restore alternation: the block takes that turn too, while it may.
    const bool user_summary = d.summary_role(units[lead]) == "user";
    while (*k < candidates.size() &&
           (d.fields[units[lead + *k].first].role == Role::USER) == user_summary) {
      ++*k;
    }
  }
  Unit block = units[lead];
  const Unit& last = units[lead + *k - 1];
  block.end = last.end;
  block.category = SegmentCategory::HISTORY;
  block.retention = RetentionClass::SUMMARISABLE;
  block.runs_end = last.runs_end;
  block.block = *k > 1;
  if (block.block) {
    block.single_text = false;
    block.tokens = 0;
    block.content_id = kFnvOffsetBasis;
    for (std::size_t u = lead; u < lead + *k; ++u) {
      block.tokens += units[u].tokens;
      mix(block.content_id, 'B', units[u].content_id);
    }
  }
  // The summary's length enters the content id, so that a stored summary
  // made for another length is not replayed for this one.
  mix(block.content_id, 'S', d.summary_tokens);
  units[lead] = block;
  units.erase(units.begin() + static_cast<std::ptrdiff_t>(lead + 1),
              units.begin() + static_cast<std::ptrdiff_t>(lead + *k));
  std::vector<std::size_t>& unit_of = d.decision.unit_of;
  for (std::size_t u = lead; u < units.size(); ++u) {
    for (std::size_t m = units[u].first; m < units[u].end; ++m) unit_of[m] = u;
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
    const std::uint64_t most =
        d.policy.overflow_policy == OverflowPolicy::SUMMARISE ? d.summary_tokens : UINT64_MAX;
    headered.emplace(
        *transform,
        [&d](const std::string& identity) -> const std::vector<TokenId>& {
          // Only units are handed over; their identities are "messages[i]" or,
          // for a block, "messages[i..j]": i is the first message's index.
          const std::size_t first = std::stoul(identity.substr(9));
          return d.headers.of(d.summary_role(d.decision.units[d.decision.unit_of[first]]));
        },
        most);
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
  ChatTokenTotals whole;  // the input as sent, before any unit is compacted
  const auto count_whole = [&whole](SegmentCategory category, std::uint64_t n) {
    whole.by_category[static_cast<std::size_t>(category)] += n;
    whole.total += n;
  };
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
    count_whole(SegmentCategory::SYSTEM, gathered.size());
  }
  // Each unit's runs first: compaction needs every unit's count before a
  // segment is written.
  std::vector<Run> runs;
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
    unit.tokens = gathered.size();
    unit.content_id = h;
    unit.runs_begin = runs.size();
    runs.insert(runs.end(), gathered.runs().begin(), gathered.runs().end());
    unit.runs_end = runs.size();
    count_whole(unit.category, unit.tokens);
  }
  if (d.options.reply_priming > 0) count_whole(SegmentCategory::INPUT, d.options.reply_priming);
  if (d.policy.overflow_policy == OverflowPolicy::SUMMARISE) compact(d, whole);
  for (Unit& unit : d.decision.units) {
    gathered.clear();
    gathered.append(std::span<const Run>(runs).subspan(unit.runs_begin,
                                                       unit.runs_end - unit.runs_begin));
    if (unit.segment == kNotHanded) {
      count_unit(d, unit);
      continue;
    }
    unit.segment = writer.size();
    ContextSegment& segment = unit.block ? writer.add_block(gathered, unit.first, unit.end - 1)
                                         : writer.add_unit(gathered, unit.first);
    segment.category = unit.category;
    segment.retention = unit.retention;
    segment.content_id = unit.content_id;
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
  // The input's totals by each message's own category: a compacted block is
  // HISTORY to govern, but what was sent is what the caller wrote.
  d.result.before = whole;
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
  Deciding d{messages,
             fields,
             tools,
             policy,
             options,
             encoder,
             result,
             decision,
             SummaryHeaders(options, encoder),
             nullptr,
             ChatTokenTotals{},
             summary_tokens_of(policy, options),
             nullptr,
             {},
             {},
             0};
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
