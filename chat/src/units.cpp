/*
 * Splits a checked message list into units, classifies them, and maps a segment identity back to
 * its unit's messages. make_units walks the list once and takes each unit's extent from unit_end.
 * It sets the category from position: the leading system messages, everything from the last user
 * message on, and the history between. Pins then raise retention. chat_unit_messages accepts
 * "messages[i]" or "messages[i..j]" only when i starts a unit and j ends one.
 */
#include "units.h"

#include <charconv>      // std::from_chars
#include <optional>      // std::optional
#include <string_view>   // std::string_view
#include <system_error>  // std::errc

namespace Quillon::Core::Orchestration {

using nlohmann::json;

namespace detail {

void make_units(std::span<const Fields> fields, OverflowPolicy overflow,
                const std::vector<std::size_t>& pinned, std::vector<Unit>& units,
                std::vector<std::size_t>& unit_of) {
  const std::size_t n = fields.size();
  std::size_t lead = 0;  // the leading system/developer messages
  while (lead < n && is_system_role(fields[lead].role)) ++lead;
  std::size_t current = n;  // the last user message
  // The search stops at lead, so when no user message follows it, current stays n and no unit is
  // INPUT.
  for (std::size_t i = n; i-- > lead;) {
    if (fields[i].role == Role::USER) {
      current = i;
      break;
    }
  }
  units.reserve(n);
  unit_of.assign(n, 0);
  for (std::size_t i = 0; i < n;) {
    Unit unit;
    unit.first = i;
    unit.end = unit_end(n, i, [&](std::size_t m) -> const Fields& { return fields[m]; });
    const bool tool_unit = unit.end - unit.first > 1 || fields[i].calls() != nullptr ||
                           fields[i].call() != nullptr;
    if (i < lead) {
      unit.category = SegmentCategory::SYSTEM;
    } else if (i >= current) {
      unit.category = SegmentCategory::INPUT;
    } else {
      unit.category = tool_unit ? SegmentCategory::TOOL : SegmentCategory::HISTORY;
    }
    if (unit.category == SegmentCategory::SYSTEM || unit.category == SegmentCategory::INPUT) {
      unit.retention = RetentionClass::REQUIRED;
    } else {
      unit.retention = overflow == OverflowPolicy::SUMMARISE ? RetentionClass::SUMMARISABLE
                                                             : RetentionClass::EVICTABLE;
    }
    // A unit can be cut only when it is one message with no call and text_content set.
    unit.single_text = !tool_unit && fields[i].text_content;
    for (std::size_t m = unit.first; m < unit.end; ++m) unit_of[m] = units.size();
    units.push_back(unit);
    i = unit.end;
  }
  for (std::size_t pin : pinned) {
    Unit& unit = units[unit_of[pin]];
    // Pinning never lowers REQUIRED, and several pins on one unit just repeat the same change.
    if (unit.retention != RetentionClass::REQUIRED) unit.retention = RetentionClass::PROTECTED;
  }
}

}  // namespace detail

namespace {

// A message index written as fit writes it: digits, no leading zero.
std::optional<std::size_t> index_of(std::string_view digits) {
  std::size_t i = 0;
  const auto [end_ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
  // Trailing characters, empty text, overflow and leading zeros all fail: "007" and "3x" are
  // rejected, while "0" passes.
  if (ec != std::errc() || end_ptr != digits.data() + digits.size() || digits.empty() ||
      (digits.size() > 1 && digits.front() == '0')) {
    return std::nullopt;
  }
  return i;
}

}  // namespace

std::span<const json> chat_unit_messages(const json& messages, std::string_view segment_identity) {
  using detail::fields_of;
  using detail::Role;
  constexpr std::string_view kHead = "messages[";
  if (!messages.is_array() || !segment_identity.starts_with(kHead) ||
      !segment_identity.ends_with("]")) {
    return {};
  }
  const std::string_view inside =
      segment_identity.substr(kHead.size(), segment_identity.size() - kHead.size() - 1);
  // "i" names one unit; "i..j" a block of whole units from message i to
  // message j.
  const std::size_t dots = inside.find("..");
  // With no "..", substr(0, npos) takes the whole of inside.
  const std::optional<std::size_t> first = index_of(inside.substr(0, dots));
  std::optional<std::size_t> last;
  if (dots != std::string_view::npos) {
    last = index_of(inside.substr(dots + 2));
    if (!last) return {};
  }
  if (!first || *first >= messages.size() || (last && (*last < *first || *last >= messages.size()))) {
    return {};
  }
  const json::array_t& list = messages.get_ref<const json::array_t&>();
  const Role role = fields_of(list[*first]).role;
  // A tool or function reply never starts a unit.
  if (role == Role::TOOL || role == Role::FUNCTION) return {};
  const auto at = [&](std::size_t m) { return fields_of(list[m]); };
  std::size_t end = detail::unit_end(list.size(), *first, at);
  if (last) {
    while (end <= *last) end = detail::unit_end(list.size(), end, at);
    if (end != *last + 1) return {};
  }
  return std::span<const json>(list).subspan(*first, end - *first);
}

}  // namespace Quillon::Core::Orchestration
