// Units: the messages kept, dropped or transformed together, each with the
// category and retention class its segment takes.
#pragma once

#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint64_t
#include <span>     // std::span
#include <vector>   // std::vector

#include "context_governor/chat.h"
#include "message_fields.h"

namespace Quillon::Core::Orchestration::detail {

struct Unit {
  std::size_t first = 0;  // index of the unit's first message
  std::size_t end = 0;    // one past its last message
  SegmentCategory category = SegmentCategory::HISTORY;
  RetentionClass retention = RetentionClass::EVICTABLE;
  bool single_text = false;     // one message with string content: may be cut
  std::uint64_t head = 0;       // single_text: tokens before the content
  std::uint64_t content = 0;    // single_text: tokens of the content
  // Index in the segment list; kNotHanded when the unit was dropped before
  // govern (a block of history too small to summarise).
  std::size_t segment = 0;
  // Written by write_segments: the unit's tokens as counted, its content id
  // and its runs in the call's record of them.
  std::uint64_t tokens = 0;
  std::uint64_t content_id = 0;
  std::size_t runs_begin = 0;
  std::size_t runs_end = 0;
  // Several units compacted into one, whose identity names its first and
  // last message.
  bool block = false;
};

inline constexpr std::size_t kNotHanded = static_cast<std::size_t>(-1);

// One past the last message of the unit that starts at `first`, of `n`
// messages whose fields `at(i)` gives.
template <class FieldsAt>
std::size_t unit_end(std::size_t n, std::size_t first, FieldsAt&& at) {
  const Fields& f = at(first);
  std::size_t end = first + 1;
  if (f.role != Role::ASSISTANT) return end;
  if (f.calls() != nullptr) {
    while (end < n && at(end).role == Role::TOOL) ++end;
  } else if (f.call() != nullptr) {
    if (end < n && at(end).role == Role::FUNCTION) ++end;
  }
  return end;
}

inline bool droppable(RetentionClass retention) {
  return retention == RetentionClass::EVICTABLE || retention == RetentionClass::SUMMARISABLE;
}

// The units of a list that passed its checks, with their classes under
// `overflow` and the `pinned` messages; unit_of[m] is the unit of message m.
void make_units(std::span<const Fields> fields, OverflowPolicy overflow,
                const std::vector<std::size_t>& pinned, std::vector<Unit>& units,
                std::vector<std::size_t>& unit_of);

}  // namespace Quillon::Core::Orchestration::detail
