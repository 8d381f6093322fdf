// Compaction: under OverflowPolicy::SUMMARISE the oldest history becomes one
// summary message instead of one summary per unit. This rule picks how many
// of the oldest units that block takes; the driver merges them into one unit
// and hands it to govern as one segment.
#pragma once

#include <cstddef>   // std::size_t
#include <cstdint>   // std::uint64_t
#include <optional>  // std::optional
#include <span>      // std::span

#include "context_governor/chat.h"

namespace Quillon::Core::Orchestration::detail {

// A unit that may join the block, as govern would count it.
struct UnitCost {
  std::uint64_t tokens = 0;
  SegmentCategory category = SegmentCategory::HISTORY;
};

// The largest excess of `totals` over a budget of `policy`; 0 when they fit.
[[nodiscard]] std::uint64_t overflow_of(const ChatTokenTotals& totals, const ContextPolicy& policy);

// The fewest leading `candidates` (the oldest units, in order, each of which
// may be summarised) whose replacement by a HISTORY message of
// `summary_cost` tokens makes `whole` (the list as sent, the candidates
// included) fit every budget of `policy`: 0 when the list fits as it is,
// none when no block does, either because no block is larger than its
// summary or because what lies outside the candidates is over on its own.
[[nodiscard]] std::optional<std::size_t> fewest_units_to_compact(
    std::span<const UnitCost> candidates, const ChatTokenTotals& whole,
    std::uint64_t summary_cost, const ContextPolicy& policy);

}  // namespace Quillon::Core::Orchestration::detail
