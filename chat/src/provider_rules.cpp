/*
 * Checks a message list whose shapes are already sound against pairing and order rules: each tool
 * message answers one call of the assistant message that opened the current tool unit, every call
 * gets an answer, tool call ids are unique across the list, a function_call is followed by a
 * function message, and for profiles other than OPENAI system messages only lead, a user message
 * opens and, under ALTERNATING, user and assistant take turns. RulesCheck walks the messages from
 * state.checked on and keeps the open unit, seen ids and order in the caller's RulesState. A later
 * pass over a longer list with the same start therefore resumes instead of starting over.
 * check_list runs these rules only when check_shapes added no error.
 */
#include "provider_rules.h"

#include "message_checks.h"

namespace Quillon::Core::Orchestration::detail {

namespace {

// One pass of the rules over a list, each rule a step of its own.
class RulesCheck {
 public:
  RulesCheck(FieldsView messages, std::string_view list, ChatProfile profile,
             std::vector<std::string>& errors, RulesState& state)
      : messages_(messages), list_(list), profile_(profile), errors_(errors), state_(state) {}

  void run() {
    const std::size_t n = messages_.size();
    // Messages before state_.checked were checked in an earlier pass. Setting checked to n means
    // the next pass over a longer list starts at its first new message.
    for (std::size_t i = state_.checked; i < n; ++i) check_message(i);
    state_.checked = n;
    // These end checks report calls still open but leave state_.open, answered and function_open
    // set. A longer list can then still answer them, and the next run reports them only if it does
    // not.
    if (state_.open != RulesState::kNone) unanswered(state_.open, state_.answered);
    if (state_.function_open) {
      errors_.push_back(index_path(list_, n - 1) + ".function_call: no function message answers it");
    }
  }

 private:
  void check_message(std::size_t i) {
    const Fields& message = messages_[i];
    const Role role = message.role;
    const Path path{nullptr, list_, i, true};
    // Tool messages return before the open unit is closed, so a run of tool messages all answer
    // the same assistant message.
    if (role == Role::TOOL) {
      answer_tool_call(message, path);
      return;
    }
    // Any other message closes the open tool unit and reports its unanswered calls at once, so a
    // result that comes after, say, a user message can no longer answer them.
    if (state_.open != RulesState::kNone) {
      unanswered(state_.open, state_.answered);
      state_.open = RulesState::kNone;
    }
    if (role == Role::FUNCTION) {
      if (!state_.function_open) {
        errors_.push_back(path +
                          ".role: a function message must answer the function_call of the "
                          "assistant message directly before it");
      }
      state_.function_open = false;
      return;
    }
    // A function_call left open by an earlier message that was not answered by a function message
    // is reported here and then forgotten.
    if (state_.function_open) {
      errors_.push_back(index_path(list_, i - 1) + ".function_call: no function message answers it");
      state_.function_open = false;
    }
    if (role == Role::ASSISTANT) open_calls(message, i, path);
    // Tool and function messages returned earlier, so they never count in the role order.
    if (profile_ != ChatProfile::OPENAI) check_order(role, path);
  }

  // A tool message answers one call of the open tool unit, once.
  void answer_tool_call(const Fields& message, const Path& path) {
    const std::string& id = message.tool_call_id->get_ref<const std::string&>();
    bool matched = false;
    if (state_.open != RulesState::kNone) {
      const json& calls = *messages_[state_.open].calls();
      for (std::size_t j = 0; j < calls.size(); ++j) {
        // Ids are compared one by one. For example, with calls a and b, a tool message with id b
        // sets answered[1].
        if (calls[j].find("id")->get_ref<const std::string&>() != id) continue;
        matched = true;
        // A repeated answer is reported but still counts as a match, so no second "answers no tool
        // call" error is added.
        if (state_.answered[j]) {
          errors_.push_back(path + ".tool_call_id: answers a tool call that is already answered");
        }
        state_.answered[j] = true;
        break;
      }
    }
    // This is also reached when no unit is open, for example a tool message right after a user
    // message.
    if (!matched) {
      errors_.push_back(path +
                        ".tool_call_id: answers no tool call of the assistant message before it");
    }
  }

  void unanswered(std::size_t open, const std::vector<bool>& answered) {
    const json& calls = *messages_[open].calls();
    for (std::size_t j = 0; j < calls.size(); ++j) {
      if (!answered[j]) {
        errors_.push_back(index_path(list_, open) + ".tool_calls" + index_path("", j) +
                          ".id: no tool message answers this call");
      }
    }
  }

  // An assistant message's calls open a tool unit (their ids unique in the
  // list) or await a function message.
  void open_calls(const Fields& message, std::size_t i, const Path& path) {
    // answered is sized to this message's calls, so answered[j] lines up with calls[j]. A new unit
    // replaces the old one, which check_message has already closed.
    if (const json* calls = message.calls()) {
      state_.open = i;
      state_.answered.assign(calls->size(), false);
      for (std::size_t j = 0; j < calls->size(); ++j) {
        const std::string& id = (*calls)[j].find("id")->get_ref<const std::string&>();
        // The map keeps the first message and call for each id and keys on views of the id strings
        // in place. A repeat is reported naming both places.
        const auto [it, inserted] = state_.ids.emplace(id, std::pair(i, j));
        if (!inserted) {
          const Path call_path{&path, ".tool_calls", j, true};
          const Path first{nullptr, list_, it->second.first, true};
          errors_.push_back(call_path + ".id: repeats the id of " +
                            Path{&first, ".tool_calls", it->second.second, true}.str());
        }
      }
    } else if (message.call() != nullptr) {
      // Only an assistant message with no tool_calls can await a function message.
      state_.function_open = true;
    }
  }

  // The profile's order: system messages only at the start, a user message
  // first after them, and (ALTERNATING) user and assistant in turn.
  void check_order(Role role, const Path& path) {
    if (is_system_role(role)) {
      // A late system or developer message is reported, but seen_other and previous_side stay as
      // they were.
      if (state_.seen_other) {
        errors_.push_back(path + ".role: system and developer messages may only open the conversation");
      }
      return;
    }
    // Only the first message after the system messages is held to this rule, because seen_other is
    // set whatever its role.
    if (!state_.seen_other && role != Role::USER) {
      errors_.push_back(path + ".role: the first message after the system messages must be a user message");
    }
    state_.seen_other = true;
    if (profile_ != ChatProfile::ALTERNATING) return;
    // Every role other than USER counts as 'a'. previous_side starts at 0, so the first turn never
    // clashes. For example, user, assistant, assistant reports the third message.
    const char side = role == Role::USER ? 'u' : 'a';
    if (side == state_.previous_side) {
      errors_.push_back(path + ".role: user and assistant messages must alternate");
    }
    state_.previous_side = side;
  }

  FieldsView messages_;
  std::string_view list_;
  ChatProfile profile_;
  std::vector<std::string>& errors_;
  RulesState& state_;
};

}  // namespace

void check_rules(FieldsView messages, std::string_view list, ChatProfile profile,
                 std::vector<std::string>& errors, RulesState& state) {
  RulesCheck(messages, list, profile, errors, state).run();
}

void check_rules(FieldsView messages, std::string_view list, ChatProfile profile,
                 std::vector<std::string>& errors) {
  // A fresh state checks the whole list and is then discarded.
  RulesState state;
  check_rules(messages, list, profile, errors, state);
}

std::vector<Fields> check_list(const json& messages, std::string_view list,
                               const ChatOptions& options, std::vector<std::string>& errors) {
  if (!messages.is_array()) {
    errors.push_back(std::string(list) + ": must be an array");
    return {};
  }
  const std::size_t before = errors.size();
  std::vector<Fields> fields = check_shapes(messages, list, options, errors);
  // The rules dereference ids and calls that only sound shapes guarantee, so they are skipped when
  // any shape error was added. The fields are returned either way.
  if (errors.size() == before) {
    check_rules(FieldsView(std::span<const Fields>(fields)), list, options.profile, errors);
  }
  return fields;
}

}  // namespace Quillon::Core::Orchestration::detail
