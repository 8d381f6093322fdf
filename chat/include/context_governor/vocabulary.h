// The names every front end reads and writes, so that C++, Python, Node and
// the command accept the same words and give back the same ones. A value is
// named by its C++ enumerator ("TRUNCATE", "OPENAI", "KEPT"); the same name in
// lower case ("truncate", "openai") is accepted too, since Python keyword
// values and command-line flags are habitually written that way, and a user
// moving between front ends should not have to remember which one shouts.
// Results always use the C++ name.
//
// Defaults live here for the same reason: a front end that restated one would
// drift from the library the first time the library changed it.
#pragma once

#include <array>        // std::array
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "context_governor/chat.h"
#include "context_governor/segment.h"

namespace Quillon::Core::Orchestration {

// What fit() does with a list over its budgets when the caller names no
// overflow policy: cut the oldest history, which is what every chat runtime
// does at the window. govern's own ContextPolicy default stays REJECT.
inline constexpr OverflowPolicy kChatDefaultOverflowPolicy = OverflowPolicy::TRUNCATE;
// The provider rules fit() checks when the caller names none.
inline constexpr ChatProfile kChatDefaultProfile = ChatProfile::OPENAI;

// Names in enumerator order: names[static_cast<std::size_t>(value)].
inline constexpr std::array<std::string_view, 4> kOverflowPolicyNames = {
    "REJECT", "TRUNCATE", "SUMMARISE", "EXTERNALIZE"};
inline constexpr std::array<std::string_view, 5> kCategoryNames = {"SYSTEM", "INPUT", "HISTORY",
                                                                   "MEMORY", "TOOL"};
inline constexpr std::array<std::string_view, 4> kRetentionNames = {"REQUIRED", "PROTECTED",
                                                                    "EVICTABLE", "SUMMARISABLE"};
inline constexpr std::array<std::string_view, 3> kChatProfileNames = {"OPENAI", "ANTHROPIC",
                                                                      "ALTERNATING"};
inline constexpr std::array<std::string_view, 5> kChatFateNames = {
    "KEPT", "SHORTENED", "DROPPED", "SUMMARISED", "EXTERNALISED"};

// The index of `text` in `names`, matched exactly or against a name's lower
// case; none when it matches neither.
template <std::size_t N>
[[nodiscard]] constexpr std::optional<std::size_t> index_named(
    const std::array<std::string_view, N>& names, std::string_view text) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    const std::string_view name = names[i];
    if (text.size() != name.size()) continue;
    bool exact = true;
    bool lower = true;
    for (std::size_t k = 0; k < text.size(); ++k) {
      const char c = name[k];
      const char folded = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      exact = exact && text[k] == c;
      lower = lower && text[k] == folded;
    }
    if (exact || lower) return i;
  }
  return std::nullopt;
}

template <class E, std::size_t N>
[[nodiscard]] constexpr std::optional<E> enum_named(const std::array<std::string_view, N>& names,
                                                    std::string_view text) noexcept {
  const std::optional<std::size_t> index = index_named(names, text);
  if (!index) return std::nullopt;
  return static_cast<E>(*index);
}

// "\"REJECT\", \"TRUNCATE\", \"SUMMARISE\" or \"EXTERNALIZE\"": the accepted
// names as an error message lists them.
template <std::size_t N>
[[nodiscard]] std::string quoted_names(const std::array<std::string_view, N>& names) {
  std::string list;
  for (std::size_t i = 0; i < N; ++i) {
    list.append(i == 0 ? "" : (i + 1 == N ? " or " : ", ")).append("\"");
    list.append(names[i]).append("\"");
  }
  return list;
}

[[nodiscard]] constexpr std::optional<OverflowPolicy> overflow_policy_named(
    std::string_view text) noexcept {
  return enum_named<OverflowPolicy>(kOverflowPolicyNames, text);
}
[[nodiscard]] constexpr std::optional<ChatProfile> chat_profile_named(
    std::string_view text) noexcept {
  return enum_named<ChatProfile>(kChatProfileNames, text);
}
[[nodiscard]] constexpr std::optional<ChatFate> chat_fate_named(std::string_view text) noexcept {
  return enum_named<ChatFate>(kChatFateNames, text);
}
[[nodiscard]] constexpr std::optional<SegmentCategory> category_named(
    std::string_view text) noexcept {
  return enum_named<SegmentCategory>(kCategoryNames, text);
}
[[nodiscard]] constexpr std::optional<RetentionClass> retention_named(
    std::string_view text) noexcept {
  return enum_named<RetentionClass>(kRetentionNames, text);
}

}  // namespace Quillon::Core::Orchestration
