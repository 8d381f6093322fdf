// The provider rules over a whole list: tool calls paired with their results,
// unique tool call ids, and the profile's order of roles.
#pragma once

#include <cstddef>        // std::size_t
#include <limits>         // std::numeric_limits
#include <span>           // std::span
#include <string>         // std::string
#include <string_view>    // std::string_view
#include <unordered_map>  // std::unordered_map
#include <utility>        // std::pair
#include <vector>         // std::vector

#include "context_governor/chat.h"
#include "message_fields.h"

namespace Quillon::Core::Orchestration::detail {

// A list's messages' fields, held in place or pointed at one by one (the
// output, whose rendered messages' fields live beside the input's).
class FieldsView {
 public:
  explicit FieldsView(std::span<const Fields> fields)
      : direct_(fields.data()), size_(fields.size()) {}
  explicit FieldsView(std::span<const Fields* const> fields)
      : indirect_(fields.data()), size_(fields.size()) {}

  [[nodiscard]] std::size_t size() const { return size_; }
  const Fields& operator[](std::size_t i) const {
    return direct_ != nullptr ? direct_[i] : *indirect_[i];
  }

 private:
  const Fields* direct_ = nullptr;
  const Fields* const* indirect_ = nullptr;
  std::size_t size_ = 0;
};

// Where the rules check stands after a list's first `checked` messages; a
// list that begins with those messages resumes from it.
struct RulesState {
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::size_t checked = 0;
  // Every tool call id seen so far, with the message and call it is in.
  std::unordered_map<std::string_view, std::pair<std::size_t, std::size_t>> ids;
  // The open tool unit: its assistant message and which calls are answered.
  std::size_t open = kNone;
  std::vector<bool> answered;
  bool function_open = false;  // an assistant function_call awaits its result
  bool seen_other = false;     // a message other than system/developer
  char previous_side = 0;      // 'u' or 'a' of the previous unit after the system messages
};

// Tool pairing and the profile's rules, on a list whose shapes are sound:
// checks the messages from state.checked on, and then the end of the list
// without changing `state`.
void check_rules(FieldsView messages, std::string_view list, ChatProfile profile,
                 std::vector<std::string>& errors, RulesState& state);

// The same from the start of the list.
void check_rules(FieldsView messages, std::string_view list, ChatProfile profile,
                 std::vector<std::string>& errors);

// Checks the list and returns its messages' fields, which are complete and
// sound exactly when no error was added.
std::vector<Fields> check_list(const json& messages, std::string_view list,
                               const ChatOptions& options, std::vector<std::string>& errors);

}  // namespace Quillon::Core::Orchestration::detail
