// Deciding what a list becomes: the steps from its units to the checked
// output, shared by the list call and the held conversation. Each step reads
// and writes the call's Deciding; a step that returns false has failed the
// call, with the errors in the result.
#pragma once

#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint64_t
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::move
#include <vector>       // std::vector

#include "context_governor/chat.h"
#include "encoder.h"
#include "message_counting.h"
#include "message_fields.h"
#include "summary_headers.h"
#include "units.h"

namespace Quillon::Core::Orchestration::detail {

// A unit as it stands in the output being assembled.
struct Placed {
  std::size_t unit = 0;
  bool original = true;       // the unit's messages as given
  json rendered;              // otherwise: the one message that stands for it
  std::uint64_t cost = 0;     // tokens as sent
  bool dropped = false;
};

// What a call decided: the units, and what stands for each in the output,
// which passed the profile's checks.
struct Decision {
  std::vector<Unit> units;
  std::vector<std::size_t> unit_of;  // each message's unit
  std::vector<Placed> placed;
  std::size_t size = 0;      // messages in the output
  std::size_t rendered = 0;  // of them, messages made by the call
};

// Walks the output in order: rendered(json&&) for each message the call
// made, kept(m) for each input message m that stays.
template <class Rendered, class Kept>
void for_each_output(Decision& decision, Rendered&& rendered, Kept&& kept) {
  for (Placed& p : decision.placed) {
    if (p.dropped) continue;
    if (!p.original) {
      rendered(std::move(p.rendered));
      continue;
    }
    const Unit& unit = decision.units[p.unit];
    for (std::size_t m = unit.first; m < unit.end; ++m) kept(m);
  }
}

// Governs and renders a list that passed its checks. `fields` are its
// messages' fields, `tokens` gives their tokens as counted. Fills `result`
// but for its messages, and returns false when the call fails, with
// `result` holding the errors. Defined for ReplayStore and IReplayBackend.
template <typename Store>
bool decide(const json& messages, std::span<const Fields> fields, MessageTokens& tokens,
            const json& tools, const ContextPolicy& policy, const ChatOptions& options,
            Encoder& encoder, IContextTransform* transform, Store* store, bool replay,
            ChatFitResult& result, Decision& decision);

// ---------------------------------------------------------------------------
// The steps and what they share.

struct Deciding {
  const json& messages;
  std::span<const Fields> fields;
  const json& tools;
  const ContextPolicy& policy;
  const ChatOptions& options;
  Encoder& encoder;
  ChatFitResult& result;
  Decision& decision;
  SummaryHeaders headers;
  // The call's segments, once written: the tools list, one per unit, the
  // reply priming.
  const std::vector<ContextSegment>* segments = nullptr;
  // Their tokens that may never be reduced, per category and in total.
  ChatTokenTotals fixed;
  // Under SUMMARISE: the most tokens a block's summary is asked for.
  std::uint64_t summary_tokens = 0;
  // The same segments, which govern_units lends out without the units the
  // held cut dropped and then puts back.
  std::vector<ContextSegment>* written = nullptr;
  // With the held cut: the units it drops before govern is called, and the
  // ones it gives the list without its newest turn, which starts at unit
  // `newest`; empty otherwise.
  std::vector<bool> cut;
  std::vector<bool> previous_cut;
  std::size_t newest = 0;

  // The role of the message `unit` becomes when it is transformed.
  [[nodiscard]] std::string_view summary_role(const Unit& unit) const {
    return options.summary_role.empty() ? fields[unit.first].role_name()
                                        : std::string_view(options.summary_role);
  }
  void set_fate(const Unit& unit, ChatFate fate) {
    for (std::size_t m = unit.first; m < unit.end; ++m) result.report[m].fate = fate;
  }
  // Takes a placed unit out of the output.
  void drop(Placed& p) {
    p.dropped = true;
    set_fate(decision.units[p.unit], ChatFate::DROPPED);
    result.report[decision.units[p.unit].first].tokens_cut = 0;
  }
  // Fails the call after rendering began.
  bool fail(std::string message) {
    result.errors.push_back(std::move(message));
    result.report.clear();
    return false;
  }
};

// Segments: the tools list, one per unit, the reply priming, with the
// input's totals and the fixed ones.
void write_segments(Deciding& d, MessageTokens& tokens);
// What may never be reduced fits on its own, or the errors say by how much.
bool check_required_budget(Deciding& d);
// With prompt_cache under TRUNCATE: the units the held cut drops, marked in
// `cut` (held_cut.h has the rule).
void hold_cut(Deciding& d);
// The governed context back as placed units, with each message's report.
bool render(Deciding& d);
// Drops units until the output, counted as sent, keeps the profile's start
// and order and fits every budget; fails when only required or pinned units
// are left to drop.
bool drop_while_over(Deciding& d);
// The output passes the checks the input passed; sets output indices.
bool check_output(Deciding& d);
// What a prompt cache keeps of the output: the result's cut_moved,
// stable_prefix_tokens and headroom_tokens.
void report_prompt_cache(Deciding& d);

}  // namespace Quillon::Core::Orchestration::detail
