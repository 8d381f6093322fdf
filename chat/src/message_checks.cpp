/*
 * Checks a chat call before it is fitted: the shape of each message (role, name, content parts,
 * tool and function calls, tool_call_id), the bytes held in members the token counting does not
 * read, and the call's tools and options. check_shapes walks the list, building each message's
 * Fields with fields_of and passing them to check_shape and then check_uncounted. Every check
 * appends path-prefixed messages to one shared error vector and keeps going after a fault, so a
 * single pass reports every problem it finds. check_uncounted sums a cheap upper bound first and
 * dumps members only when that bound passes the limit.
 */
#include "message_checks.h"

#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint64_t
#include <utility>  // std::pair

#include "context_governor/identity.h"

namespace Quillon::Core::Orchestration::detail {

namespace {

// Null or absent content is allowed only when may_be_null is set. A string always passes. In a
// list, every part must be an object with a string type, and a text part needs a string text. A
// part of any other type passes only if part_estimate gives it an estimate from the options, so
// {"type":"image_url"} with no estimate is reported and the error points at part_tokens.
void check_content(const Fields& message, const Path& path, bool may_be_null,
                   const ChatOptions& options, std::vector<std::string>& errors) {
  const json* content = message.content;
  if (content == nullptr || content->is_null()) {
    if (!may_be_null) errors.push_back(path + ".content: must be a string or a list of parts");
    return;
  }
  if (content->is_string()) return;
  if (!content->is_array()) {
    errors.push_back(path + ".content: must be a string or a list of parts");
    return;
  }
  for (std::size_t j = 0; j < content->size(); ++j) {
    const json& part = (*content)[j];
    const Path part_path{&path, ".content", j, true};
    const json* type = part.is_object() ? member(part, "type") : nullptr;
    if (type == nullptr || !type->is_string()) {
      errors.push_back(part_path + ": must be an object with a string type");
      continue;
    }
    if (type->get_ref<const std::string&>() == "text") {
      const json* text = member(part, "text");
      if (text == nullptr || !text->is_string()) {
        errors.push_back(part_path + ".text: must be a string");
      }
    } else if (!part_estimate(options, type->get_ref<const std::string&>())) {
      errors.push_back(part_path + ": no token estimate for a part of type " +
                       type->get_ref<const std::string&>() + " (set part_tokens)");
    }
  }
}

// A missing member (nullptr) gets the same error as a wrong type. With non_empty, an empty string
// is refused as well.
void check_string(const json* value, std::string_view key, const Path& path, bool non_empty,
                  std::vector<std::string>& errors) {
  if (value == nullptr || !value->is_string() ||
      (non_empty && value->get_ref<const std::string&>().empty())) {
    errors.push_back(path + std::string(".").append(key) +
                     (non_empty ? ": must be a non-empty string" : ": must be a string"));
  }
}

// Looks up key in object and checks it like the pointer overload.
void check_string(const json& object, std::string_view key, const Path& path,
                  bool non_empty, std::vector<std::string>& errors) {
  check_string(member(object, key), key, path, non_empty, errors);
}

// An assistant message's tool calls; true when they are a non-empty list.
bool check_tool_calls(const json& calls, const Path& path, std::vector<std::string>& errors) {
  // The result only says whether tool_calls is a non-empty list. Faults inside single calls are
  // still reported but leave it true, so check_shape still lets the message's content be null.
  if (!calls.is_array() || calls.empty()) {
    errors.push_back(path + ".tool_calls: must be a non-empty list");
    return false;
  }
  for (std::size_t j = 0; j < calls.size(); ++j) {
    const json& call = calls[j];
    const Path call_path{&path, ".tool_calls", j, true};
    if (!call.is_object()) {
      errors.push_back(call_path + ": must be an object");
      continue;
    }
    // The id must be non-empty, while the function's name and arguments may be empty strings.
    check_string(call, "id", call_path, true, errors);
    const json* type = member(call, "type");
    if (type == nullptr || !type->is_string() ||
        type->get_ref<const std::string&>() != "function") {
      errors.push_back(call_path + ".type: must be \"function\"");
    }
    const json* function = member(call, "function");
    if (function == nullptr || !function->is_object()) {
      errors.push_back(call_path + ".function: must be an object");
      continue;
    }
    const Path function_path{&call_path, ".function"};
    check_string(*function, "name", function_path, false, errors);
    check_string(*function, "arguments", function_path, false, errors);
  }
  return true;
}

// An assistant message's legacy function call; true when it is an object
// standing alone.
bool check_function_call(const json& function_call, bool beside_tool_calls, const Path& path,
                         std::vector<std::string>& errors) {
  // Any tool_calls member, even a malformed one, rules out function_call; returning false keeps it
  // from counting as the message's calls.
  if (beside_tool_calls) {
    errors.push_back(path + ".function_call: cannot stand beside tool_calls");
    return false;
  }
  if (!function_call.is_object()) {
    errors.push_back(path + ".function_call: must be an object");
    return false;
  }
  const Path call_path{&path, ".function_call"};
  check_string(function_call, "name", call_path, false, errors);
  check_string(function_call, "arguments", call_path, false, errors);
  return true;
}

// Calls visit(parent, key, value) for each member of `message` that the
// counting does not read: what append_message reads is left out, and a part
// that is not text is counted whole as its estimate. Members of a shape the
// shape check refuses are left to that check.
template <class Visit>
void for_each_uncounted(const json& message, const Path& path, const Visit& visit) {
  // Visits every member of a function object except name and arguments; a function that is not an
  // object is skipped.
  const auto function_members = [&visit](const json& function, const Path& function_path) {
    if (!function.is_object()) return;
    for (const auto& [key, value] : function.items()) {
      if (key != "name" && key != "arguments") visit(function_path, key, value);
    }
  };
  for (const auto& [key, value] : message.items()) {
    if (key == "role" || key == "name") continue;
    if (key == "content") {
      // String content is left out because the counting reads it. In a list only text parts are
      // looked into, and their members other than text are visited; other parts are skipped
      // because their estimate covers them whole.
      if (!value.is_array()) continue;
      for (std::size_t j = 0; j < value.size(); ++j) {
        const json& part = value[j];
        const json* type = part.is_object() ? member(part, "type") : nullptr;
        if (type == nullptr || !type->is_string() ||
            type->get_ref<const std::string&>() != "text") {
          continue;
        }
        const Path part_path{&path, ".content", j, true};
        for (const auto& [part_key, part_value] : part.items()) {
          if (part_key != "text") visit(part_path, part_key, part_value);
        }
      }
    } else if (key == "tool_calls") {
      if (!value.is_array()) continue;
      for (std::size_t j = 0; j < value.size(); ++j) {
        const json& call = value[j];
        if (!call.is_object()) continue;
        const Path call_path{&path, ".tool_calls", j, true};
        for (const auto& [call_key, call_value] : call.items()) {
          if (call_key == "function") {
            function_members(call_value, Path{&call_path, ".function"});
          } else {
            visit(call_path, call_key, call_value);
          }
        }
      }
    } else if (key == "function_call") {
      function_members(value, Path{&path, ".function_call"});
    } else {
      // Any other top-level member is visited whole under the message's own path.
      visit(path, key, value);
    }
  }
}

// At least the length of value.dump(), found without writing it: nearly
// every message is far under the limit, and is let through on this alone.
std::uint64_t dump_bound(const json& value) {
  // Six output characters per input byte covers the longest escape a single byte can produce, and
  // 2 more covers the quotes, so "ab" bounds to 14 while its dump is 4.
  constexpr std::uint64_t kEscaped = 6;  // "\u001f" stands for one byte
  switch (value.type()) {
    case json::value_t::string:
      return kEscaped * value.get_ref<const std::string&>().size() + 2;
    case json::value_t::array: {
      // Two for the brackets plus one separator per element, which is one more than a dump writes.
      std::uint64_t total = 2 + value.size();
      for (const json& element : value) total += dump_bound(element);
      return total;
    }
    case json::value_t::object: {
      std::uint64_t total = 2 + value.size();
      for (const auto& [key, element] : value.items()) {
        // Each key adds its escaped length plus 3 for its quotes and colon.
        total += kEscaped * key.size() + 3 + dump_bound(element);
      }
      return total;
    }
    case json::value_t::binary:
      // Allows four characters per byte, enough for up to three digits and a comma each, plus 64
      // for the object that wraps the bytes.
      return 4 * value.get_binary().size() + 64;
    default:
      // 32 characters cover the dump of any number, true, false or null.
      return 32;  // a number, a boolean or null
  }
}

std::uint64_t dump_length(const json& value) {
  // With error_handler_t::replace, invalid UTF-8 in a string is written as U+FFFD instead of
  // throwing, so the measured length stays defined.
  return value.dump(-1, ' ', false, json::error_handler_t::replace).size();
}

}  // namespace

void check_uncounted(const json& message, const Path& path, std::uint64_t limit,
                     std::vector<std::string>& errors) {
  // A message that is not an object is reported by check_shape instead.
  if (!message.is_object()) return;
  std::uint64_t bound = 0;
  for_each_uncounted(message, path, [&bound](const Path&, std::string_view, const json& value) {
    bound += dump_bound(value);
  });
  // Most messages stop here, with no dump done.
  if (bound <= limit) return;
  std::uint64_t total = 0;
  std::uint64_t largest = 0;
  std::string largest_path;
  for_each_uncounted(message, path, [&](const Path& parent, std::string_view key,
                                        const json& value) {
    const std::uint64_t length = dump_length(value);
    total += length;
    // The empty path makes the first member the starting candidate. After that, only a strictly
    // longer dump replaces it, so on a tie the earlier member is the one named.
    if (largest_path.empty() || length > largest) {
      largest = length;
      largest_path = parent + std::string(".").append(key);
    }
  });
  // The bound overcounts, so the exact total can still be within the limit; only then does the
  // message fail.
  if (total <= limit) return;
  errors.push_back(largest_path + ": " + decimal_text(largest) + " bytes; the message's members "
                   "that are not counted take " + decimal_text(total) +
                   " bytes, more than options.uncounted_bytes_limit (" + decimal_text(limit) +
                   ")");
}

void check_shape(const json& message, const Fields& f, const Path& path,
                 const ChatOptions& options, std::vector<std::string>& errors) {
  // Both early returns skip every later check, because each of them needs an object with a known
  // role.
  if (!message.is_object()) {
    errors.push_back(path + ": must be an object");
    return;
  }
  if (f.role == Role::NONE) {
    errors.push_back(path + ".role: must be one of " + role_list());
    return;
  }
  const bool assistant = f.role == Role::ASSISTANT;
  if (f.name != nullptr && !f.name->is_string()) {
    errors.push_back(path + ".name: must be a string");
  }
  const json* calls = f.tool_calls;
  const json* function_call = f.function_call;
  if (calls != nullptr && !assistant) {
    errors.push_back(path + ".tool_calls: only an assistant message may carry tool calls");
  }
  if (function_call != nullptr && !assistant) {
    errors.push_back(path + ".function_call: only an assistant message may carry a function call");
  }
  bool has_calls = false;
  // has_calls is true when tool_calls is a non-empty list or function_call is a valid object on
  // its own. Only then may an assistant's content be null, so an assistant with tool_calls [] and
  // null content gets two errors.
  if (calls != nullptr && assistant) has_calls = check_tool_calls(*calls, path, errors);
  if (function_call != nullptr && assistant &&
      check_function_call(*function_call, calls != nullptr, path, errors)) {
    has_calls = true;
  }
  check_content(f, path, assistant && has_calls, options, errors);
  // A tool message needs a string tool_call_id and a function message a string name; empty strings
  // pass both.
  if (f.role == Role::TOOL) check_string(f.tool_call_id, "tool_call_id", path, false, errors);
  if (f.role == Role::FUNCTION) check_string(f.name, "name", path, false, errors);
}

// Returns one Fields per message, in order, even for messages that failed, so callers can index it
// like the list. Each path starts at the list's name and the message's index.
std::vector<Fields> check_shapes(const json& messages, std::string_view list,
                                 const ChatOptions& options, std::vector<std::string>& errors) {
  std::vector<Fields> fields;
  fields.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    fields.push_back(fields_of(messages[i]));
    const Path path{nullptr, list, i, true};
    check_shape(messages[i], fields.back(), path, options, errors);
    check_uncounted(messages[i], path, options.uncounted_bytes_limit, errors);
  }
  return fields;
}

const ChatOptions& arrival_options() {
  // Built once, on the first call, as default options with part_tokens set to 0.
  static const ChatOptions options = [] {
    ChatOptions o;
    o.part_tokens = 0;
    return o;
  }();
  return options;
}

void check_call(const json& messages, const json& tools, const ChatOptions& options,
                std::vector<std::string>& errors) {
  // A null tools value means no tools and passes.
  if (!tools.is_null() && !tools.is_array()) errors.push_back("tools: must be an array");
  // summary_role must be empty or a role other than tool or function. The else-if means a role
  // that is not valid at all gets only this first error, not the profile's error as well.
  if (!options.summary_role.empty() &&
      (!is_role(options.summary_role) || options.summary_role == "tool" ||
       options.summary_role == "function")) {
    errors.push_back(
        "options.summary_role: must be empty or one of system, developer, user, assistant");
  } else if (options.profile != ChatProfile::OPENAI &&
             is_system_role(role_named(options.summary_role))) {
    // Caught here rather than by the output check, which would refuse the
    // call only once a summary is made, and without naming the option.
    errors.push_back("options.summary_role: \"" + options.summary_role + "\" is refused by the " +
                     (options.profile == ChatProfile::ANTHROPIC ? "ANTHROPIC" : "ALTERNATING") +
                     " profile, which allows system and developer messages only at the start;"
                     " use \"user\", \"assistant\" or empty");
  }
  // Framing is held as token ids in the segments, so its counts are bounded.
  constexpr std::uint64_t kMostFraming = 1000000;
  // An unset part_tokens counts as 0 and passes.
  const std::pair<const char*, std::uint64_t> counts[] = {
      {"per_message", options.per_message},
      {"per_name", options.per_name},
      {"reply_priming", options.reply_priming},
      {"part_tokens", options.part_tokens.value_or(0)}};
  for (const auto& [name, value] : counts) {
    if (value > kMostFraming) {
      errors.push_back(std::string("options.") + name + ": must be at most 1000000");
    }
  }
  // Written as a negated range so that a NaN low_water is refused too.
  if (!(options.low_water > 0.0 && options.low_water < 1.0)) {
    errors.push_back("options.low_water: must be greater than 0 and less than 1");
  }
  // Only the two literal values are accepted, compared as exact strings.
  if (options.cache_ttl != "5m" && options.cache_ttl != "1h") {
    errors.push_back("options.cache_ttl: must be \"5m\" or \"1h\"");
  }
  if (options.cache_breakpoints) {
    // fit_request places them on the body after fit returns; a list of
    // Chat Completions messages has no agreed place for them.
    errors.push_back("options.cache_breakpoints: only fit_request with the anthropic-messages "
                     "format places cache_control breakpoints");
  }
  for (const auto& [kind, value] : options.part_tokens_by_kind) {
    if (value > kMostFraming) {
      errors.push_back("options.part_tokens_by_kind." + kind + ": must be at most 1000000");
    }
  }
  // Pinned indices are checked only when messages is an array; with three messages, a pinned index
  // of 5 is reported.
  if (messages.is_array()) {
    for (std::size_t k = 0; k < options.pinned.size(); ++k) {
      if (options.pinned[k] >= messages.size()) {
        errors.push_back(index_path("options.pinned", k) + ": " +
                         decimal_text(options.pinned[k]) + " is not an index of messages");
      }
    }
  }
}

}  // namespace Quillon::Core::Orchestration::detail
