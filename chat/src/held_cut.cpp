#include "held_cut.h"

#include <algorithm>  // std::min, std::max
#include <vector>     // std::vector

#include "deciding.h"

namespace Quillon::Core::Orchestration::detail {

std::uint64_t held_cut_capacity(const ContextPolicy& policy) noexcept {
  if (policy.window <= policy.output_reserve) return 0;
  const std::uint64_t capacity = policy.window - policy.output_reserve;
  return policy.kv_budget != 0 ? std::min(capacity, policy.kv_budget) : capacity;
}

std::uint64_t held_cut_step(const HeldCutSettings& settings) noexcept {
  const double step = (1.0 - settings.low_water) * static_cast<double>(settings.capacity);
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(step));
}

std::size_t held_cut(std::uint64_t total, std::span<const std::uint64_t> droppable,
                     const HeldCutSettings& settings) noexcept {
  const std::uint64_t capacity = settings.capacity;
  if (capacity == 0) return 0;
  const std::uint64_t step = held_cut_step(settings);
  // The mark the list must come down to: C, or low water when cold.
  const std::uint64_t mark = settings.cold ? capacity - std::min(step, capacity) : capacity;
  if (total <= mark) return 0;
  const std::uint64_t steps = (total - mark + step - 1) / step;
  // Past 2^64 no sum of the list's own units can reach it: cut them all.
  const std::uint64_t target = steps > ~std::uint64_t{0} / step ? ~std::uint64_t{0} : steps * step;
  std::uint64_t sum = 0;
  for (std::size_t k = 0; k < droppable.size(); ++k) {
    sum += droppable[k];
    if (sum >= target) return k + 1;
  }
  return droppable.size();
}

// ---------------------------------------------------------------------------
// The cut in a chat call: units, the newest turn, and what the output keeps.

namespace {

std::uint64_t cost_of(const Deciding& d, const Unit& unit) {
  return (*d.segments)[unit.segment].tokens.size();
}

bool holds(const Deciding& d) {
  return d.options.prompt_cache && d.policy.overflow_policy == OverflowPolicy::TRUNCATE;
}

HeldCutSettings settings_of(const Deciding& d) {
  return HeldCutSettings{held_cut_capacity(d.policy), d.options.low_water, d.options.cache_cold};
}

// The cut of the list made of the units before `end`, of `total` tokens,
// whose current run starts at unit `current`: every unit from the leading
// system ones to `current` is droppable there but for the pinned.
std::vector<bool> cut_of(const Deciding& d, std::size_t lead, std::size_t current,
                         std::uint64_t total) {
  const std::vector<Unit>& units = d.decision.units;
  std::vector<bool> cut(units.size(), false);
  std::vector<std::uint64_t> costs;
  std::vector<std::size_t> which;
  for (std::size_t u = lead; u < current; ++u) {
    if (!droppable(units[u].retention)) continue;
    costs.push_back(cost_of(d, units[u]));
    which.push_back(u);
  }
  const std::size_t k = held_cut(total, costs, settings_of(d));
  if (k == 0) return cut;
  for (std::size_t i = 0; i < k; ++i) cut[which[i]] = true;
  if (d.options.profile != ChatProfile::OPENAI) {
    // What is left must open with a user message and, under ALTERNATING,
    // go on alternating from the pinned unit kept before it: the profile
    // would drop the units in the way, and dropping them here keeps them out
    // of every turn's output alike.
    const auto role = [&](std::size_t u) { return d.fields[units[u].first].role; };
    std::size_t before = which[k - 1];
    while (before > lead && cut[before]) --before;
    const bool opened = !cut[before];  // a pinned unit
    for (std::size_t u = which[k - 1] + 1; u < current && droppable(units[u].retention); ++u) {
      const bool in_the_way =
          is_system_role(role(u)) || (!opened && role(u) != Role::USER) ||
          (opened && d.options.profile == ChatProfile::ALTERNATING &&
           (role(u) == Role::USER) == (role(before) == Role::USER));
      if (!in_the_way) break;
      cut[u] = true;
    }
  }
  return cut;
}

}  // namespace

void hold_cut(Deciding& d) {
  if (!holds(d)) return;
  const std::vector<Unit>& units = d.decision.units;
  std::size_t lead = 0;
  while (lead < units.size() && units[lead].category == SegmentCategory::SYSTEM) ++lead;
  // The current run is the newest turn: the units from the last user message.
  std::size_t current = lead;
  while (current < units.size() && units[current].category != SegmentCategory::INPUT) ++current;
  d.newest = current;
  d.cut = cut_of(d, lead, current, d.result.before.total);
  if (current == units.size()) {
    // No user message: no newest turn, and nothing before it to differ from.
    d.previous_cut = d.cut;
    return;
  }
  // The list without its newest turn: fewer tokens, and a current run of
  // its own from its last user message (or none: all of it droppable).
  std::uint64_t total = d.result.before.total;
  for (std::size_t u = current; u < units.size(); ++u) total -= cost_of(d, units[u]);
  std::size_t previous = current;
  for (std::size_t u = current; u-- > lead;) {
    if (d.fields[units[u].first].role == Role::USER) {
      previous = u;
      break;
    }
  }
  d.previous_cut = cut_of(d, lead, previous, total);
}

void report_prompt_cache(Deciding& d) {
  ChatFitResult& result = d.result;
  const std::uint64_t capacity = held_cut_capacity(d.policy);
  result.headroom_tokens = capacity > result.after.total ? capacity - result.after.total : 0;
  if (!holds(d)) return;
  result.cut_moved = d.cut != d.previous_cut;
  // The output's units in order against the shorter list's, as the rule
  // gives it: the same while both keep or both drop each unit as it was.
  std::uint64_t stable = d.tools.is_null() ? 0 : d.segments->front().tokens.size();
  std::size_t u = 0;
  for (const Placed& p : d.decision.placed) {
    if (p.unit >= d.newest) break;
    // A unit not placed is out of this output.
    while (u < p.unit && d.previous_cut[u]) ++u;
    if (u < p.unit) break;
    const bool kept = !p.dropped && p.original;
    if (kept == d.previous_cut[u]) break;
    if (kept) stable += p.cost;
    ++u;
  }
  result.stable_prefix_tokens = stable;
}

}  // namespace Quillon::Core::Orchestration::detail
