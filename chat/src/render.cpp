// Rendering the governed context: a unit kept whole comes back as it was, a
// truncated single text message is cut behind a marker or dropped, and a
// transformed unit becomes one message of its decoded output.
#include <algorithm>      // std::min, std::equal
#include <optional>       // std::optional
#include <unordered_map>  // std::unordered_map

#include "context_governor/identity.h"
#include "deciding.h"

namespace Quillon::Core::Orchestration {

namespace detail {

namespace {

// Every message's unit and category, as govern saw them.
void start_report(Deciding& d) {
  const std::vector<ContextSegment>& segments = *d.segments;
  d.result.report.assign(d.fields.size(), ChatMessageReport{});
  std::string identity;
  for (const Unit& unit : d.decision.units) {
    if (unit.segment == kNotHanded) {
      assign_index_path(identity, "messages", unit.first);
    } else {
      identity = segments[unit.segment].identity;
    }
    for (std::size_t m = unit.first; m < unit.end; ++m) {
      d.result.report[m].unit = identity;
      d.result.report[m].category = unit.category;
    }
  }
}

// A unit a transform replaced: its summary message, or dropped when govern
// did not keep the output. The output must start with the header this call
// would make: a stored one made otherwise would render a wrong message.
// N of a text led by "[N tokens cut] ", or none.
std::optional<std::uint64_t> cut_marker_count(std::string_view text) {
  if (!text.starts_with('[')) return std::nullopt;
  std::uint64_t n = 0;
  std::size_t i = 1;
  for (; i < text.size() && i < 21 && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  if (i == 1 || !text.substr(i).starts_with(" tokens cut] ")) return std::nullopt;
  return n;
}

bool render_transformed(Deciding& d, std::size_t u, const ContextSegment* kept,
                        const TransformProvenance& record, ChatFate fate) {
  const Unit& unit = d.decision.units[u];
  for (std::size_t m = unit.first; m < unit.end; ++m) {
    d.result.report[m].operation_identity = record.operation_identity;
    d.result.report[m].loss = record.loss;
  }
  if (kept == nullptr) {
    d.set_fate(unit, ChatFate::DROPPED);
    return true;
  }
  const std::vector<TokenId>& output = kept->tokens;
  const std::vector<TokenId>& header = d.headers.of(d.summary_role(unit));
  if (output.size() < header.size() ||
      !std::equal(header.begin(), header.end(), output.begin())) {
    return d.fail((*d.segments)[unit.segment].identity + ": the stored output of transform " +
                  record.operation_identity +
                  " was made with another summary_role, summary_prefix, framing_token or tokenizer");
  }
  std::string summary = d.encoder.decode(std::span<const TokenId>(output).subspan(header.size()));
  // An engine that had to cut an answer over its target leads it with the
  // cut marker; the report says so, since the summary lost more than asked.
  if (const std::optional<std::uint64_t> cut = cut_marker_count(summary)) {
    for (std::size_t m = unit.first; m < unit.end; ++m) d.result.report[m].tokens_cut = *cut;
  }
  std::string content = d.options.summary_prefix;
  content += summary;
  Placed p;
  p.unit = u;
  p.original = false;
  p.cost = message_cost(d.summary_role(unit), content, d.options, d.encoder, 0);
  p.rendered = json{{"role", d.summary_role(unit)}, {"content", std::move(content)}};
  d.set_fate(unit, fate);
  d.decision.placed.push_back(std::move(p));
  return true;
}

// A cut message's text and its cost as sent.
struct Cut {
  std::string text;
  std::uint64_t cost = 0;
  std::uint64_t tail = 0;  // content tokens kept
};

// The text of a single text unit cut to `budget` tokens as sent, or none.
// The marker's length depends on the count it states and the tail's on the
// marker's, and the decoded tail may encode to more tokens than it came
// from: settle both, a bounded number of times, on what is sent.
std::optional<Cut> settle_cut(Deciding& d, const Unit& unit, const ContextSegment& original,
                              std::uint64_t budget) {
  const Fields& fields = d.fields[unit.first];
  const std::span<const TokenId> content_tokens =
      std::span<const TokenId>(original.tokens).last(static_cast<std::size_t>(unit.content));
  const std::uint64_t name_cost =
      unit.head - d.options.per_message - d.encoder.role(fields.role).tokens.size();
  std::uint64_t tail = budget - unit.head;
  for (int attempt = 0; attempt < 16 && tail > 0; ++attempt) {
    std::string marker = chat_cut_marker(unit.content - std::min(tail, unit.content));
    const std::uint64_t marker_tokens = d.encoder.encode(marker).size();
    const std::uint64_t room = budget - unit.head;
    if (marker_tokens >= room) break;
    const std::uint64_t fit_tail = std::min(tail, room - marker_tokens);
    if (fit_tail != tail) {
      tail = fit_tail;
      continue;
    }
    Cut cut;
    cut.text = std::move(marker);
    cut.text += d.encoder.decode(content_tokens.last(static_cast<std::size_t>(tail)));
    cut.cost = message_cost(fields.role_name(), cut.text, d.options, d.encoder, name_cost);
    if (cut.cost <= budget) {
      cut.tail = tail;
      return cut;
    }
    const std::uint64_t excess = cut.cost - budget;
    tail = tail > excess ? tail - excess : 0;
  }
  return std::nullopt;
}

// A unit truncation shortened: cut a single text message, or drop the unit.
void render_truncated(Deciding& d, std::size_t u, const ContextSegment& original,
                      std::uint64_t budget) {
  const Unit& unit = d.decision.units[u];
  // Under prompt_cache a cut text would move, and change, every turn.
  if (!d.options.partial || d.options.prompt_cache || !unit.single_text || budget <= unit.head) {
    d.set_fate(unit, ChatFate::DROPPED);
    return;
  }
  std::optional<Cut> cut = settle_cut(d, unit, original, budget);
  if (!cut) {
    d.set_fate(unit, ChatFate::DROPPED);
    return;
  }
  Placed p;
  p.unit = u;
  p.original = false;
  p.cost = cut->cost;
  p.rendered = d.messages[unit.first];
  p.rendered["content"] = std::move(cut->text);
  d.result.report[unit.first].fate = ChatFate::SHORTENED;
  d.result.report[unit.first].tokens_cut = unit.content - cut->tail;
  d.decision.placed.push_back(std::move(p));
}

}  // namespace

bool render(Deciding& d) {
  const GovernedContext& context = *d.result.governance.context;
  const std::vector<ContextSegment>& segments = *d.segments;
  start_report(d);
  std::unordered_map<std::string_view, const TransformProvenance*> transformed;
  for (const TransformProvenance& record : context.transforms) transformed[record.parent] = &record;
  const ChatFate transformed_fate = d.policy.overflow_policy == OverflowPolicy::EXTERNALIZE
                                        ? ChatFate::EXTERNALISED
                                        : ChatFate::SUMMARISED;
  const std::vector<Unit>& units = d.decision.units;
  d.decision.placed.reserve(units.size());
  std::size_t k = 0;  // next governed segment; govern keeps the caller's order
  if (!d.tools.is_null()) ++k;
  for (std::size_t u = 0; u < units.size(); ++u) {
    const Unit& unit = units[u];
    if (unit.segment == kNotHanded) {
      d.set_fate(unit, ChatFate::DROPPED);
      continue;
    }
    const ContextSegment& original = segments[unit.segment];
    const ContextSegment* kept = nullptr;
    if (k < context.segments.size() && context.segments[k].identity == original.identity) {
      kept = &context.segments[k++];
    }
    const auto record = transformed.find(original.identity);
    if (record != transformed.end()) {
      if (!render_transformed(d, u, kept, *record->second, transformed_fate)) return false;
    } else if (kept == nullptr) {
      d.set_fate(unit, ChatFate::DROPPED);
    } else if (kept->tokens.size() == original.tokens.size()) {
      d.decision.placed.push_back(Placed{u, true, json(), original.tokens.size(), false});
    } else {
      render_truncated(d, u, original, kept->tokens.size());
    }
  }
  return true;
}

}  // namespace detail

std::string_view chat_fate_name(ChatFate fate) noexcept {
  switch (fate) {
    case ChatFate::KEPT: return "KEPT";
    case ChatFate::SHORTENED: return "SHORTENED";
    case ChatFate::DROPPED: return "DROPPED";
    case ChatFate::SUMMARISED: return "SUMMARISED";
    case ChatFate::EXTERNALISED: return "EXTERNALISED";
  }
  return "";
}

}  // namespace Quillon::Core::Orchestration
