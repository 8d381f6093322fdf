/*
 * Writes a call's segments into slots kept between calls and records each slot's runs, so a later
 * call skips copying tokens into a slot whose runs are unchanged. The constructor judges last
 * call's record and marks the slots unrecorded. add, add_unit and add_block then fill the slots in
 * order, each appending its runs to next_runs and next_ends. finish trims the unused slots and
 * swaps that record in.
 */
#include "segment_writer.h"

#include <algorithm>  // std::equal
#include <cstddef>    // std::ptrdiff_t

#include "message_fields.h"

namespace Quillon::Core::Orchestration::detail {

// Sizes `out` once from total_, then expands each run in order. For example, runs {null, 3} and
// {p, 2} give five tokens: three framing tokens, then p[0] and p[1].
void Runs::write(std::vector<TokenId>& out, TokenId framing_token) const {
  out.clear();
  out.reserve(total_);
  for (const Run& run : runs_) {
    if (run.data == nullptr) {
      out.insert(out.end(), run.count, framing_token);
    } else {
      out.insert(out.end(), run.data, run.data + run.count);
    }
  }
}

// usable_ is judged before the reset. Last call's record counts only if that call finished and
// used the same framing id, since a null run's tokens depend on that id.
SegmentWriter::SegmentWriter(ChatSegmentSlots& slots, TokenId framing_token)
    : slots_(slots),
      framing_token_(framing_token),
      usable_(slots.recorded && slots.framing_token == framing_token) {
  // The slots stay unrecorded until finish(), so slots that a failing call half rewrote are never
  // trusted.
  slots_.recorded = false;
  slots_.framing_token = framing_token;
  slots_.next_runs.clear();
  slots_.next_ends.clear();
}

ContextSegment& SegmentWriter::add_unit(const Runs& tokens, std::size_t first) {
  // Taken before add() advances count_, so it tests this unit's own slot.
  const bool recorded = is_recorded(count_);
  ContextSegment& segment = add(tokens);
  // A unit's identity is always written with its sequence, first + 1, and
  // only "messages[...]" identities are made from an index; a block's names
  // a range.
  if (!recorded || segment.sequence != first + 1 ||
      !segment.identity.starts_with("messages[") ||
      segment.identity.find('.') != std::string::npos) {
    assign_index_path(segment.identity, "messages", first);
  }
  segment.sequence = first + 1;
  return segment;
}

ContextSegment& SegmentWriter::add_block(const Runs& tokens, std::size_t first,
                                         std::size_t last) {
  ContextSegment& segment = add(tokens);
  segment.identity = "messages[";
  append_decimal(segment.identity, first);
  segment.identity += "..";
  append_decimal(segment.identity, last);
  segment.identity += ']';
  segment.sequence = first + 1;
  return segment;
}

ContextSegment& SegmentWriter::add(const Runs& tokens) {
  const std::size_t k = count_;
  if (k == slots_.segments.size()) slots_.segments.emplace_back();
  ContextSegment& segment = slots_.segments[k];
  const std::span<const Run> runs = tokens.runs();
  bool same = false;
  if (is_recorded(k)) {
    // ends[k] is one past slot k's last run, so slot k's runs start at ends[k - 1], or at 0 for
    // the first slot.
    const std::size_t begin = k == 0 ? 0 : slots_.ends[k - 1];
    const std::span<const Run> recorded =
        std::span<const Run>(slots_.runs).subspan(begin, slots_.ends[k] - begin);
    same = std::equal(runs.begin(), runs.end(), recorded.begin(), recorded.end());
  }
  if (!same) tokens.write(segment.tokens, framing_token_);
  // The runs are recorded whether or not the tokens were copied, so the next call can compare
  // every slot.
  slots_.next_runs.insert(slots_.next_runs.end(), runs.begin(), runs.end());
  slots_.next_ends.push_back(slots_.next_runs.size());
  ++count_;
  return segment;
}

std::vector<ContextSegment>& SegmentWriter::finish() {
  slots_.segments.erase(slots_.segments.begin() + static_cast<std::ptrdiff_t>(count_),
                        slots_.segments.end());
  // The old record's storage moves into next_runs and next_ends, which the next constructor clears
  // and reuses.
  slots_.runs.swap(slots_.next_runs);
  slots_.ends.swap(slots_.next_ends);
  slots_.recorded = true;
  return slots_.segments;
}

}  // namespace Quillon::Core::Orchestration::detail
