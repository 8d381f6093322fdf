// Reading a chat message: its role, the members fit interprets, and the JSON
// paths that name them in errors.
#pragma once

#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint8_t
#include <iterator>     // std::size
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

#include <nlohmann/json.hpp>  // nlohmann::json

#include "context_governor/chat.h"

namespace Quillon::Core::Orchestration::detail {

using nlohmann::json;

enum class Role : std::uint8_t { SYSTEM, DEVELOPER, USER, ASSISTANT, TOOL, FUNCTION, NONE };

inline constexpr std::string_view kRoleNames[] = {"system", "developer", "user",
                                                  "assistant", "tool", "function"};
inline constexpr std::size_t kRoleCount = std::size(kRoleNames);

inline Role role_named(std::string_view name) {
  for (std::size_t r = 0; r < kRoleCount; ++r) {
    if (kRoleNames[r] == name) return static_cast<Role>(r);
  }
  return Role::NONE;
}

inline bool is_role(std::string_view role) { return role_named(role) != Role::NONE; }

// "system, developer, …", for the error that names a message's bad role.
std::string role_list();

// The tokens a part of type `kind` that is not text is counted as, or none
// when the options give no estimate for it.
inline std::optional<std::uint64_t> part_estimate(const ChatOptions& options,
                                                  std::string_view kind) {
  const auto it = options.part_tokens_by_kind.find(kind);
  if (it != options.part_tokens_by_kind.end()) return it->second;
  return options.part_tokens;
}

inline bool is_system_role(Role role) { return role == Role::SYSTEM || role == Role::DEVELOPER; }

// A member of an object, or null when it is absent.
inline const json* member(const json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The members fit interprets, found in one pass over a message's keys. The
// checks, the units, the counting and the output check all read them, and a
// keyed lookup for each use cost more than govern's own work on the message.
struct Fields {
  Role role = Role::NONE;  // NONE: no role, or not a string naming a role
  const json* role_value = nullptr;
  const json* content = nullptr;
  const json* name = nullptr;
  const json* tool_calls = nullptr;
  const json* function_call = nullptr;
  const json* tool_call_id = nullptr;
  // The content is a string. Read here, beside the member's key: later, the
  // content's node is far from everything else a call reads.
  bool text_content = false;
  // calls() and call(), found the same way.
  const json* calls_list = nullptr;
  const json* call_object = nullptr;

  [[nodiscard]] std::string_view role_name() const {
    return role == Role::NONE ? std::string_view() : kRoleNames[static_cast<std::size_t>(role)];
  }
  // The tool calls, when they are a non-empty list.
  [[nodiscard]] const json* calls() const { return calls_list; }
  // The function call, when it is an object.
  [[nodiscard]] const json* call() const { return call_object; }
};

Fields fields_of(const json& message);

// Written in place, so that a unit's identity ("messages[123]") stays within
// the string's own storage: one is written for every unit on every call.
void assign_index_path(std::string& path, std::string_view list, std::size_t i);

std::string index_path(std::string_view list, std::size_t i);

// A JSON path, written out only when an error names it: the checks run on
// every call and nearly always pass.
struct Path {
  const Path* parent = nullptr;
  std::string_view text;  // appended as is: "messages", ".tool_calls"
  std::size_t index = 0;
  bool indexed = false;

  [[nodiscard]] std::string str() const;
};

std::string operator+(const Path& path, std::string_view tail);

}  // namespace Quillon::Core::Orchestration::detail
