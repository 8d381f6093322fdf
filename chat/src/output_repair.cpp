// Repairing the rendered output: the profile's start and order restored by
// dropping units, then the output counted as sent and its oldest droppable
// unit dropped while it is over a budget.
#include "context_governor/govern.h"
#include "context_governor/identity.h"
#include "deciding.h"

namespace Quillon::Core::Orchestration::detail {

namespace {

enum class Repair : std::uint8_t { NONE, DROPPED, REFUSED };

Role first_role(const Deciding& d, const Placed& p) {
  return p.original ? d.fields[d.decision.units[p.unit].first].role
                    : role_named(p.rendered.find("role")->get_ref<const std::string&>());
}

char side(const Deciding& d, const Placed& p) { return first_role(d, p) == Role::USER ? 'u' : 'a'; }

// After the leading system messages: a user message first, no system
// message, and (ALTERNATING) no two user or assistant turns in a row. Drops
// the first unit in the way, or refuses when that unit may not be dropped.
Repair repair_start(Deciding& d) {
  if (d.options.profile == ChatProfile::OPENAI) return Repair::NONE;
  const std::vector<Unit>& units = d.decision.units;
  Placed* previous = nullptr;
  for (Placed& p : d.decision.placed) {
    if (p.dropped || units[p.unit].category == SegmentCategory::SYSTEM) continue;
    const Role role = first_role(d, p);
    if (is_system_role(role) || (previous == nullptr && role != Role::USER)) {
      if (!droppable(units[p.unit].retention)) {
        d.fail(index_path("messages", units[p.unit].first) +
               ": cannot open the conversation under this profile, and may not be dropped");
        return Repair::REFUSED;
      }
      d.drop(p);
      return Repair::DROPPED;
    }
    if (d.options.profile == ChatProfile::ALTERNATING && previous != nullptr &&
        side(d, *previous) == side(d, p)) {
      Placed* victim = droppable(units[previous->unit].retention) ? previous
                       : droppable(units[p.unit].retention)       ? &p
                                                                  : nullptr;
      if (victim == nullptr) {
        d.fail(index_path("messages", units[p.unit].first) +
               ": cannot keep user and assistant messages alternating without dropping "
               "required or pinned messages");
        return Repair::REFUSED;
      }
      d.drop(*victim);
      return Repair::DROPPED;
    }
    previous = &p;
  }
  return Repair::NONE;
}

// The tokens by which the output, counted as sent, is over a budget; when
// it is not, its totals are the result's `after`.
std::uint64_t count_as_sent(Deciding& d) {
  TokenAccounting accounting;
  accounting.output_reserve = d.policy.output_reserve;
  accounting.by_category[0] = d.tools.is_null() ? 0 : d.segments->front().tokens.size();
  accounting.by_category[1] = d.options.reply_priming;
  for (const Placed& p : d.decision.placed) {
    if (!p.dropped) {
      accounting.by_category[static_cast<std::size_t>(d.decision.units[p.unit].category)] +=
          p.cost;
    }
  }
  for (std::uint64_t c : accounting.by_category) accounting.prompt_total += c;
  accounting.kv_total = accounting.prompt_total;
  const std::uint64_t over = overflow_amount(accounting, d.policy);
  if (over == 0) {
    d.result.after.by_category = accounting.by_category;
    d.result.after.total = accounting.prompt_total;
  }
  return over;
}

// Drops the oldest droppable unit, or fails when none is left.
bool drop_oldest(Deciding& d, std::uint64_t over) {
  for (Placed& p : d.decision.placed) {
    if (!p.dropped && droppable(d.decision.units[p.unit].retention)) {
      d.drop(p);
      return true;
    }
  }
  return d.fail("the output exceeds the budget by " + decimal_text(over) +
                " tokens as sent, with nothing left that may be dropped");
}

}  // namespace

bool drop_while_over(Deciding& d) {
  // Each round drops one unit or ends, so there are at most placed.size()
  // + 1 rounds.
  while (true) {
    const Repair repair = repair_start(d);
    if (repair == Repair::REFUSED) return false;
    if (repair == Repair::DROPPED) continue;
    const std::uint64_t over = count_as_sent(d);
    if (over == 0) return true;
    if (!drop_oldest(d, over)) return false;
  }
}

}  // namespace Quillon::Core::Orchestration::detail
