#include "compaction.h"

#include "context_governor/govern.h"  // overflow_amount

namespace Quillon::Core::Orchestration::detail {

std::uint64_t overflow_of(const ChatTokenTotals& totals, const ContextPolicy& policy) {
  TokenAccounting accounting;
  accounting.by_category = totals.by_category;
  accounting.prompt_total = totals.total;
  accounting.kv_total = totals.total;
  accounting.output_reserve = policy.output_reserve;
  return overflow_amount(accounting, policy);
}

std::optional<std::size_t> fewest_units_to_compact(std::span<const UnitCost> candidates,
                                                   const ChatTokenTotals& whole,
                                                   std::uint64_t summary_cost,
                                                   const ContextPolicy& policy) {
  if (overflow_of(whole, policy) == 0) return 0;
  // What stays outside the block of the first k candidates, grown one
  // candidate at a time; every count here is at most its share of `whole`.
  ChatTokenTotals outside = whole;
  std::uint64_t block = 0;
  constexpr auto kHistory = static_cast<std::size_t>(SegmentCategory::HISTORY);
  for (std::size_t k = 1; k <= candidates.size(); ++k) {
    const UnitCost& unit = candidates[k - 1];
    outside.by_category[static_cast<std::size_t>(unit.category)] -= unit.tokens;
    outside.total -= unit.tokens;
    block += unit.tokens;
    // A block no larger than its summary cannot shrink.
    if (block <= summary_cost) continue;
    ChatTokenTotals with_summary = outside;
    with_summary.by_category[kHistory] += summary_cost;
    with_summary.total += summary_cost;
    if (overflow_of(with_summary, policy) == 0) return k;
  }
  return std::nullopt;
}

}  // namespace Quillon::Core::Orchestration::detail
