// anthropic-messages: the Messages API's body read as Chat Completions
// messages and written back. Checked by the rules the API enforces, on the
// input before anything is read and on the output before it is returned.
#include <algorithm>      // std::min
#include <string>         // std::string
#include <unordered_map>  // std::unordered_map
#include <unordered_set>  // std::unordered_set
#include <utility>        // std::move

#include "context_governor/identity.h"
#include "cache_breakpoints.h"
#include "wire_formats.h"

namespace Quillon::Core::Orchestration::detail {

namespace {


bool has_type(const json& block, std::string_view type) {
  if (!block.is_object()) return false;
  const json* t = member(block, "type");
  return t != nullptr && t->is_string() && t->get_ref<const std::string&>() == type;
}

// Dereferences `find` without a check. It may only be called on a block already known to hold a
// string type, through `typed_block` or `has_type`; any other block is undefined behaviour.
const std::string& type_of(const json& block) {
  return block.find("type")->get_ref<const std::string&>();
}

// Joins a path prefix and an indexed list name. `root` is prefixed verbatim, with no separator
// added, so callers pass "" at the top level or a prefix that already ends in its own separator
// (`check_anthropic` writes `root + "tools: ..."` the same way).
std::string at(std::string_view root, std::string_view list, std::size_t i) {
  return std::string(root).append(index_path(list, i));
}

std::string block_path(std::string_view root, std::size_t i, std::size_t j) {
  return at(root, "messages", i) + index_path(".content", j);
}

bool string_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  return value != nullptr && value->is_string();
}

// The cache_control breakpoints in the order the API reads them: tools,
// system, messages. At most four, and a 1-hour one never after a 5-minute one.
class Breakpoints {
 public:
  // One instance must see every breakpoint of a body in the API's reading order: tools, then
  // system, then each message's blocks. Both the count and the 1-hour-after-5-minute rule depend
  // on that order. The errors vector is borrowed and must outlive the instance.
  explicit Breakpoints(std::vector<std::string>& errors) : errors_(errors) {}

  void visit(const json& holder, const std::string& path) {
    if (!holder.is_object()) return;
    const json* control = member(holder, "cache_control");
    // An absent or null cache_control is no breakpoint and is not counted.
    if (control == nullptr || control->is_null()) return;
    const std::string here = path + ".cache_control";
    // The error is pushed only on the call that exceeds the limit. With a limit of four, the fifth
    // breakpoint is reported once, and a sixth or seventh adds nothing further.
    if (++count_ == kMostBreakpoints + 1) {
      errors_.push_back(here + ": more than " + decimal_text(kMostBreakpoints) +
                        " cache_control breakpoints");
    }
    const bool hour = hour_breakpoint(*control);
    // `first_short_` holds the path of the first 5-minute breakpoint seen. Every 1-hour breakpoint
    // after it gets its own error naming that path. A 1-hour breakpoint before any 5-minute one is
    // accepted.
    if (hour && !first_short_.empty()) {
      errors_.push_back(here + ": a 1-hour cache_control breakpoint may not come after a "
                        "5-minute one (" + first_short_ + ")");
    }
    if (!hour && first_short_.empty()) first_short_ = here;
  }

 private:
  std::vector<std::string>& errors_;
  std::size_t count_ = 0;
  std::string first_short_;
};

void check_text_block(const json& block, const std::string& path,
                      std::vector<std::string>& errors) {
  const json* text = member(block, "text");
  // A missing or non-string text and an empty string text get different messages; the empty-string
  // check runs only once the type is right.
  if (text == nullptr || !text->is_string()) {
    errors.push_back(path + ".text: must be a string");
  } else if (text->get_ref<const std::string&>().empty()) {
    errors.push_back(path + ".text: text content blocks must be non-empty");
  }
}

// A block that is not a tool block: text, thinking, or an opaque block that
// needs an estimate.
void check_content_block(const json& block, const std::string& path, bool assistant,
                         const ChatOptions& options, Breakpoints& breakpoints,
                         std::vector<std::string>& errors) {
  breakpoints.visit(block, path);
  // The breakpoint is visited before the type is read, so an opaque block's cache_control counts
  // too. The caller has already checked that `type` is a string.
  const std::string& type = type_of(block);
  if (type == "text") {
    check_text_block(block, path, errors);
    return;
  }
  // Thinking blocks do not return early. After their own member checks they fall through to
  // `check_estimate` like any other non-text block, so they need a cost estimate as well. Only
  // text blocks return before it.
  if (type == "thinking" || type == "redacted_thinking") {
    if (!assistant) errors.push_back(path + ": a " + type + " block belongs to an assistant message");
    if (type == "thinking" && (!string_member(block, "thinking") || !string_member(block, "signature"))) {
      errors.push_back(path + ": a thinking block must carry string thinking and signature");
    }
    if (type == "redacted_thinking" && !string_member(block, "data")) {
      errors.push_back(path + ".data: must be a string");
    }
  }
  check_estimate(options, type, path, errors);
}

bool typed_block(const json& block, const std::string& path, std::vector<std::string>& errors) {
  // When this returns false, callers skip every further check of that block, so a block without a
  // string type yields exactly this one error.
  const json* type = block.is_object() ? member(block, "type") : nullptr;
  if (type == nullptr || !type->is_string()) {
    errors.push_back(path + ": must be an object with a string type");
    return false;
  }
  return true;
}

void check_tool_result(const json& block, const std::string& path, const ChatOptions& options,
                       Breakpoints& breakpoints, std::vector<std::string>& errors) {
  // The tool_result's own breakpoint is visited before those of its inner blocks, matching the
  // order the API reads them.
  breakpoints.visit(block, path);
  if (!string_member(block, "tool_use_id")) errors.push_back(path + ".tool_use_id: must be a string");
  const json* content = member(block, "content");
  // An absent content and a string content need no further checks.
  if (content == nullptr || content->is_string()) return;
  if (!content->is_array()) {
    errors.push_back(path + ".content: must be a string or a list of blocks");
    return;
  }
  for (std::size_t k = 0; k < content->size(); ++k) {
    const std::string inner = path + index_path(".content", k);
    if (!typed_block((*content)[k], inner, errors)) continue;
    // Inner blocks are checked as a user's blocks (`assistant` false), so a thinking block nested
    // in a tool_result is an error. A nested tool_use or tool_result is not treated as a tool
    // block here: it goes to `check_content_block` as an opaque block.
    check_content_block((*content)[k], inner, false, options, breakpoints, errors);
  }
}

// The shape of the message at index i, alone.
void check_message(const json& message, std::string_view root, std::size_t i,
                   const ChatOptions& options, Breakpoints& breakpoints,
                   std::vector<std::string>& errors) {
  const std::string path = at(root, "messages", i);
  if (!message.is_object()) {
    errors.push_back(path + ": must be an object");
    return;
  }
  const json* role = member(message, "role");
  const std::string_view role_text =
      role != nullptr && role->is_string() ? std::string_view(role->get_ref<const std::string&>())
                                           : std::string_view();
  // A system role gets its own message pointing at the top-level field. It returns before the
  // generic role error, so only one error is reported for the role.
  if (role_text == "system") {
    errors.push_back(path + ".role: \"system\" is not a message role here; the system prompt "
                     "is the top-level system field");
    return;
  }
  if (role_text != "user" && role_text != "assistant") {
    errors.push_back(path + ".role: must be \"user\" or \"assistant\"");
    return;
  }
  const bool assistant = role_text == "assistant";
  const json* content = member(message, "content");
  if (content == nullptr || (!content->is_string() && !content->is_array())) {
    errors.push_back(path + ".content: must be a string or a list of blocks");
    return;
  }
  // String content has no blocks, so nothing more is checked for it here.
  if (content->is_string()) return;
  for (std::size_t j = 0; j < content->size(); ++j) {
    const json& block = (*content)[j];
    const std::string bpath = block_path(root, i, j);
    if (!typed_block(block, bpath, errors)) continue;
    const std::string& type = type_of(block);
    // tool_use blocks are checked here rather than in `check_content_block`. They need id, name
    // and object input, and they are not opaque, so they never reach `check_estimate`.
    if (type == "tool_use") {
      breakpoints.visit(block, bpath);
      if (!assistant) errors.push_back(bpath + ": a tool_use block belongs to an assistant message");
      const json* id = member(block, "id");
      if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) {
        errors.push_back(bpath + ".id: must be a non-empty string");
      }
      if (!string_member(block, "name")) errors.push_back(bpath + ".name: must be a string");
      const json* input = member(block, "input");
      if (input == nullptr || !input->is_object()) errors.push_back(bpath + ".input: must be an object");
    } else if (type == "tool_result") {
      if (assistant) errors.push_back(bpath + ": a tool_result block belongs to a user message");
      check_tool_result(block, bpath, options, breakpoints, errors);
    } else {
      check_content_block(block, bpath, assistant, options, breakpoints, errors);
    }
  }
}

}  // namespace

namespace {

bool is_thinking(const json& block) {
  return has_type(block, "thinking") || has_type(block, "redacted_thinking");
}

// The body's thinking setting, when it names one: "enabled", "disabled", ...
std::string_view thinking_type(const json& body) {
  const json* thinking = member(body, "thinking");
  if (thinking == nullptr || !thinking->is_object()) return {};
  const json* type = member(*thinking, "type");
  return type != nullptr && type->is_string() ? std::string_view(type->get_ref<const std::string&>())
                                              : std::string_view();
}

// With thinking enabled, the assistant message of the current tool loop
// (after the last plain user turn) starts with its thinking; with thinking
// disabled, an assistant message in the final position holds none. Other
// settings ("adaptive", none named) leave it to the model, and so are not
// checked.
void check_final_thinking(const json& body, const json& messages, std::string_view root,
                          std::vector<std::string>& errors) {
  const std::string_view setting = thinking_type(body);
  if (setting == "enabled") {
    // Walks backwards from the end. User messages that open with a tool_result are part of the
    // open tool loop and are passed over. The first assistant met is the one checked, and a plain
    // user turn ends the walk with nothing to check. The walk relies on sound shapes: `find` is
    // dereferenced unchecked.
    for (std::size_t i = messages.size(); i-- > 0;) {
      const json& message = messages[i];
      const json& content = *message.find("content");
      if (message.find("role")->get_ref<const std::string&>() == "assistant") {
        // A compaction block stands before everything the reply made.
        std::size_t first = 0;
        // Leading compaction blocks are skipped. For content [compaction, thinking, text], `first`
        // becomes 1 and the thinking block there satisfies the rule. An assistant with string
        // content, or one holding only compaction blocks, fails it.
        while (content.is_array() && first < content.size() &&
               has_type(content[first], "compaction")) {
          ++first;
        }
        if (!content.is_array() || first == content.size() || !is_thinking(content[first])) {
          errors.push_back(at(root, "messages", i) +
                           ": with thinking enabled, the final assistant message must start "
                           "with a thinking or redacted_thinking block");
        }
        return;
      }
      const bool tool_results = content.is_array() && !content.empty() &&
                                has_type(content.front(), "tool_result");
      if (!tool_results) return;  // a plain user turn: no tool loop is open
    }
  } else if (setting == "disabled") {
    // Only the final message is checked. Just the first thinking block found is reported, and the
    // function returns after it.
    const json& last = messages.back();
    const json& content = *last.find("content");
    if (last.find("role")->get_ref<const std::string&>() != "assistant" || !content.is_array()) {
      return;
    }
    for (std::size_t j = 0; j < content.size(); ++j) {
      if (is_thinking(content[j])) {
        errors.push_back(block_path(root, messages.size() - 1, j) +
                         ": with thinking disabled, an assistant message in the final position "
                         "cannot hold thinking");
        return;
      }
    }
  }
}

}  // namespace

void check_anthropic(const json& body, std::string_view root, const ChatOptions& options,
                     std::vector<std::string>& errors) {
  // Tools and system are visited before messages so that breakpoints reach `Breakpoints` in the
  // API's order. Changing the order of these three sections would change which breakpoint is the
  // fifth or comes after a 5-minute one.
  Breakpoints breakpoints(errors);
  if (const json* tools = member(body, "tools")) {
    if (!tools->is_array()) {
      errors.push_back(std::string(root) + "tools: must be an array");
    } else {
      for (std::size_t k = 0; k < tools->size(); ++k) breakpoints.visit((*tools)[k], at(root, "tools", k));
    }
  }
  if (const json* system = member(body, "system")) {
    if (system->is_array()) {
      for (std::size_t k = 0; k < system->size(); ++k) {
        const json& block = (*system)[k];
        const std::string path = at(root, "system", k);
        if (!has_type(block, "text")) {
          errors.push_back(path + ": system blocks must be text blocks");
          continue;
        }
        breakpoints.visit(block, path);
        check_text_block(block, path, errors);
      }
    } else if (!system->is_string() && !system->is_null()) {
      errors.push_back(std::string(root) + "system: must be a string or a list of text blocks");
    }
  }
  const json* messages = member(body, "messages");
  // An empty messages array is refused here. That is why the later `front()` and `back()` calls,
  // including the one in `check_final_thinking`, always have an element.
  if (messages == nullptr || !messages->is_array() || messages->empty()) {
    errors.push_back(std::string(root) + "messages: must be a non-empty array");
    return;
  }
  const std::size_t shape_errors = errors.size();
  for (std::size_t i = 0; i < messages->size(); ++i) {
    check_message((*messages)[i], root, i, options, breakpoints, errors);
  }
  // The rules between messages dereference role, content, id and tool_use_id without checks. They
  // run only when the per-message pass added no error, so they never see a malformed shape.
  if (errors.size() != shape_errors) return;

  // The rules between messages, on sound shapes.
  std::unordered_map<std::string_view, std::string> seen_ids;
  const json& first = messages->front();
  const json& first_content = *first.find("content");
  if (first.find("role")->get_ref<const std::string&>() != "user" ||
      (first_content.is_array() && !first_content.empty() &&
       has_type(first_content.front(), "tool_result"))) {
    errors.push_back(at(root, "messages", 0) +
                     ": the first message must be a user turn that is not a tool_result");
  }
  for (std::size_t i = 0; i < messages->size(); ++i) {
    const json& message = (*messages)[i];
    const json& content = *message.find("content");
    // A message with string content has no tool blocks. It is skipped on both sides: an assistant
    // with string content makes no calls, and a user with string content answers none.
    if (!content.is_array()) continue;
    if (message.find("role")->get_ref<const std::string&>() == "assistant") {
      // Its calls, each answered at the start of the next user message.
      std::unordered_set<std::string_view> answered;
      const json* next = i + 1 < messages->size() ? &(*messages)[i + 1] : nullptr;
      // Only the unbroken run of tool_result blocks at the start of the next user message counts
      // as answers; the scan stops at the first other block. If the next message's content is a
      // string, every call of this assistant is unanswered.
      if (next != nullptr && next->find("role")->get_ref<const std::string&>() == "user" &&
          next->find("content")->is_array()) {
        for (const json& block : *next->find("content")) {
          if (!has_type(block, "tool_result")) break;
          answered.insert(block.find("tool_use_id")->get_ref<const std::string&>());
        }
      }
      for (std::size_t j = 0; j < content.size(); ++j) {
        if (!has_type(content[j], "tool_use")) continue;
        const std::string& id = content[j].find("id")->get_ref<const std::string&>();
        // Ids must be unique across the whole body, not only within one message. The first
        // occurrence wins and every later one is reported against its path.
        const auto [it, inserted] = seen_ids.emplace(id, block_path(root, i, j));
        if (!inserted) {
          errors.push_back(block_path(root, i, j) + ".id: repeats the tool_use id " + id +
                           " of " + it->second);
        }
        if (!answered.contains(id)) {
          errors.push_back(block_path(root, i, j) + ": tool_use id " + id +
                           " has no tool_result block at the start of the next user message");
        }
      }
      continue;
    }
    // A user message: its leading tool_results answer the assistant message
    // before it, once each; none comes after another block.
    std::unordered_set<std::string_view> calls;
    if (i > 0) {
      const json& previous = (*messages)[i - 1];
      if (previous.find("role")->get_ref<const std::string&>() == "assistant" &&
          previous.find("content")->is_array()) {
        for (const json& block : *previous.find("content")) {
          if (has_type(block, "tool_use")) calls.insert(block.find("id")->get_ref<const std::string&>());
        }
      }
    }
    std::unordered_set<std::string_view> used;
    bool leading = true;
    std::size_t misplaced = 0;
    std::size_t first_misplaced = 0;
    // Counts tool_results that come after a non-tool_result block instead of reporting each one.
    // For content [text, tool_result, tool_result], `misplaced` is 2 and `first_misplaced` is 1,
    // giving one error at content[1]: "2 tool_result blocks not at the beginning". Misplaced
    // results are not matched against calls.
    for (std::size_t j = 0; j < content.size(); ++j) {
      if (!has_type(content[j], "tool_result")) {
        leading = false;
        continue;
      }
      if (!leading) {
        if (misplaced++ == 0) first_misplaced = j;
        continue;
      }
      const std::string& id = content[j].find("tool_use_id")->get_ref<const std::string&>();
      // A leading result fails when its id names no tool_use of the directly preceding assistant
      // message, or when it repeats an id already answered in this message.
      if (!calls.contains(id) || !used.insert(id).second) {
        errors.push_back(block_path(root, i, j) + ": unexpected tool_use_id " + id +
                         ": no tool_use block of the previous assistant message is left for it");
      }
    }
    if (misplaced > 0) {
      errors.push_back(block_path(root, i, first_misplaced) + ": " + decimal_text(misplaced) +
                       " tool_result block" + (misplaced == 1 ? "" : "s") +
                       " not at the beginning of the user message; tool_result blocks must come "
                       "before any other block");
    }
  }
  // Runs last, so the thinking rule is applied only when every inter-message check has already
  // walked the sound shapes.
  check_final_thinking(body, *messages, root, errors);
}

void check_anthropic_message(const json& message, std::size_t i, const ChatOptions& options,
                             std::vector<std::string>& errors) {
  // A fresh `Breakpoints` per call: only the breakpoints inside this one message are counted and
  // ordered, not those across the body. The empty root makes the path start at "messages[i]".
  Breakpoints breakpoints(errors);
  check_message(message, "", i, options, breakpoints, errors);
}

WireRead read_anthropic(const json& body) {
  WireRead read;
  read.profile = ChatProfile::ANTHROPIC;
  if (const json* tools = member(body, "tools")) read.tools = *tools;
  // A system that is an empty string or an empty array adds no system message; null or absent adds
  // none either. The system message gets a default `Piece`, which `label_anthropic` recognises by
  // `first == kNoWire`.
  if (const json* system = member(body, "system");
      system != nullptr && (system->is_array() ? !system->empty()
                                               : system->is_string() &&
                                                     !system->get_ref<const std::string&>().empty())) {
    read.add(json{{"role", "system"}, {"content", *system}}, Piece{}, "system");
  }
  const json& messages = *body.find("messages");
  // The last plain user turn: a user message without tool_result blocks.
  std::size_t plain = kNoWire;
  std::size_t last_assistant = kNoWire;
  std::size_t compaction = kNoWire;
  // `plain` is the last user message with no tool_result anywhere in its content. `last_assistant`
  // is the last non-user message. `compaction` is the last message holding a compaction block in
  // any position.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json& message = messages[i];
    const json& content = *message.find("content");
    const bool user = message.find("role")->get_ref<const std::string&>() == "user";
    bool tool_results = false;
    if (content.is_array()) {
      for (const json& block : content) {
        tool_results = tool_results || has_type(block, "tool_result");
        if (has_type(block, "compaction")) compaction = i;
      }
    }
    if (user && !tool_results) plain = i;
    if (!user) last_assistant = i;
  }
  // Everything after the last plain user turn is pinned. With no plain user turn, `required_from`
  // equals the size, so this rule pins nothing.
  std::size_t required_from = plain == kNoWire ? messages.size() : plain + 1;
  if (compaction != kNoWire) {
    std::size_t from = compaction;
    // Walks back from the compaction message itself, and includes it, to the nearest user message
    // that does not open with a tool_result. For roles user, assistant, user(plain),
    // assistant(compaction), user(tool_result), assistant: `plain` is 2, giving 3, and the walk
    // finds 2, so `required_from` becomes 2. If no such user exists, `from` stays at the
    // compaction index.
    for (std::size_t i = compaction + 1; i-- > 0;) {
      const json& message = messages[i];
      const json& content = *message.find("content");
      if (message.find("role")->get_ref<const std::string&>() == "user" &&
          !(content.is_array() && !content.empty() && has_type(content.front(), "tool_result"))) {
        from = i;
        break;
      }
    }
    required_from = std::min(required_from, from);
  }
  bool thinking_last = false;
  // Any thinking block anywhere in the last assistant message pins it, not only a leading one.
  if (last_assistant != kNoWire && messages[last_assistant].find("content")->is_array()) {
    for (const json& block : *messages[last_assistant].find("content")) {
      thinking_last = thinking_last || is_thinking(block);
    }
  }

  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json& message = messages[i];
    const std::string& role = message.find("role")->get_ref<const std::string&>();
    const json& content = *message.find("content");
    const std::string source = index_path("messages", i);
    // Records where this body message's translated messages start, so that all of them can be
    // pinned together at the end of the iteration.
    const std::size_t first_read = read.messages.size();
    if (content.is_string()) {
      json translated{{"role", role}, {"content", content}};
      carry_uncounted(message, {}, translated);
      read.add(std::move(translated), Piece{i, i + 1}, source);
    } else if (role == "assistant") {
      json parts = json::array();
      json calls = json::array();
      for (const json& block : content) {
        if (!has_type(block, "tool_use")) {
          parts.push_back(block);
          continue;
        }
        // `dump()` with no indent gives the compact JSON text of `input` as the call's arguments.
        json call{{"id", *block.find("id")},
                  {"type", "function"},
                  {"function",
                   {{"name", *block.find("name")}, {"arguments", block.find("input")->dump()}}}};
        carry_uncounted(block, {"input"}, call);
        calls.push_back(std::move(call));
      }
      json translated{{"role", "assistant"}};
      carry_uncounted(message, {}, translated);
      // Content is the non-tool blocks. It is null only when the message has calls and no other
      // blocks; a message with neither keeps an empty array. `carry_uncounted` runs first, so the
      // content set here replaces any content it may have copied.
      translated["content"] = calls.empty() || !parts.empty() ? std::move(parts) : json();
      if (!calls.empty()) translated["tool_calls"] = std::move(calls);
      read.add(std::move(translated), Piece{i, i + 1}, source);
    } else {
      std::size_t j = 0;
      // Each leading tool_result becomes one tool message whose piece covers just block j. Absent
      // result content reads as an empty string. Message-level members are carried onto the first
      // translated message only, so they are not duplicated.
      for (; j < content.size() && has_type(content[j], "tool_result"); ++j) {
        const json& block = content[j];
        const json* result = member(block, "content");
        json translated{{"role", "tool"},
                        {"tool_call_id", *block.find("tool_use_id")},
                        {"content", result == nullptr ? json("") : *result}};
        carry_uncounted(block, {"tool_use_id"}, translated);
        if (j == 0) carry_uncounted(message, {}, translated);
        read.add(std::move(translated), Piece{i, i + 1, true, j, j + 1}, source);
      }
      // The blocks after the leading tool_results become one user message. An empty content array
      // still yields one user message, with empty content, so every body message maps to at least
      // one read message. The `blocks` flag is set only when tool messages came before, so that
      // the piece marks a block range. Otherwise the piece stands for the whole message.
      if (j < content.size() || content.empty()) {
        json parts(json::value_t::array);
        for (std::size_t k = j; k < content.size(); ++k) parts.push_back(content[k]);
        json translated{{"role", "user"}, {"content", std::move(parts)}};
        if (j == 0) carry_uncounted(message, {}, translated);
        read.add(std::move(translated), Piece{i, i + 1, j > 0, j, content.size()}, source);
      }
    }
    // Pins every translated message of this body message, whether a tool message or the trailing
    // user message, by pushing their indices into `read.required`.
    if (i >= required_from || (i == last_assistant && thinking_last)) {
      for (std::size_t m = first_read; m < read.messages.size(); ++m) read.required.push_back(m);
    }
  }
  return read;
}

json write_anthropic(const json& body, const WireRead& read, const ChatFitResult& fitted) {
  // The body is copied whole, and only "messages" is replaced, so every other member passes
  // through unchanged.
  json result = body;
  result["messages"] = write_grouped(*body.find("messages"), "content", read, fitted,
                                     [](const json& summary) {
                                       // A summary becomes a message with the summary's role and
                                       // one text block holding the summary message's content.
                                       return json{{"role", *summary.find("role")},
                                                   {"content", json::array({json{
                                                                   {"type", "text"},
                                                                   {"text", *summary.find("content")}}})}};
                                     });
  return result;
}

namespace {

// A block as a report row shows it.
void label_block(const json& block, std::string& text) {
  // Assumes a block with a string type and the members that its type requires. Those are
  // guaranteed only for bodies that passed `check_anthropic`.
  const std::string& type = type_of(block);
  if (type == "text") {
    append_word(text, block.find("text")->get_ref<const std::string&>());
  } else if (type == "tool_use") {
    append_word(text, marked(type, block.find("name")->get_ref<const std::string&>()));
  } else if (type == "tool_result") {
    append_word(text, marked(type, block.find("tool_use_id")->get_ref<const std::string&>()));
    const json* content = member(block, "content");
    if (content != nullptr && content->is_string()) {
      append_word(text, content->get_ref<const std::string&>());
    } else if (content != nullptr) {
      // A tool_result's array content is labelled block by block, recursively, after its own
      // "[tool_result id]" marker.
      for (const json& inner : *content) label_block(inner, text);
    }
  } else {
    append_word(text, marked(type));
  }
}

}  // namespace

std::vector<WireLabel> label_anthropic(const json& body, const WireRead& read) {
  const json& messages = *body.find("messages");
  std::vector<WireLabel> labels;
  labels.reserve(read.pieces.size());
  // Produces one label per piece, in piece order, so that labels line up with the read messages.
  for (const Piece& piece : read.pieces) {
    WireLabel label;
    const json& content =
        piece.first == kNoWire ? *body.find("system") : *messages[piece.first].find("content");
    label.role = piece.first == kNoWire
                     ? std::string("system")
                     : messages[piece.first].find("role")->get<std::string>();
    if (content.is_string()) {
      label.text = content.get<std::string>();
    } else {
      // A piece that covers a block range labels only those blocks. For a user message split into
      // tool messages and a trailing user message, each row shows only its own part. Whole-message
      // pieces label every block.
      const std::size_t first = piece.blocks ? piece.block_first : 0;
      const std::size_t end = piece.blocks ? piece.block_end : content.size();
      for (std::size_t k = first; k < end; ++k) label_block(content[k], label.text);
    }
    labels.push_back(std::move(label));
  }
  return labels;
}

}  // namespace Quillon::Core::Orchestration::detail
