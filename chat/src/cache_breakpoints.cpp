#include "cache_breakpoints.h"

#include <algorithm>  // std::sort
#include <compare>    // operator<=>
#include <cstdint>    // std::uint64_t
#include <optional>   // std::optional
#include <string>     // std::string
#include <utility>    // std::pair
#include <vector>     // std::vector

#include "context_governor/identity.h"  // decimal_text
#include "message_fields.h"             // member

namespace Quillon::Core::Orchestration::detail {

namespace {

// A block's place in the order the provider reads a body: tools, then
// system, then each message's blocks, the blocks inside a tool_result right
// after it (inner k + 1 for its k-th; 0 is a block of the list itself).
struct Position {
  std::size_t major = 0;
  std::size_t block = 0;
  std::size_t inner = 0;
  friend auto operator<=>(const Position&, const Position&) = default;
};

struct Mark {
  Position at;
  bool hour = false;
};

// At most four, and once a 5-minute breakpoint is met no 1-hour one after it.
bool allowed(std::vector<Mark> marks) {
  if (marks.size() > kMostBreakpoints) return false;
  std::sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) { return a.at < b.at; });
  bool short_seen = false;
  for (const Mark& mark : marks) {
    if (mark.hour && short_seen) return false;
    short_seen = short_seen || !mark.hour;
  }
  return true;
}

bool has_control(const json& block) {
  const json* control = block.is_object() ? member(block, "cache_control") : nullptr;
  return control != nullptr && !control->is_null();
}

// The caller's breakpoints, in reading order; those on the blocks of a
// tool_result's content count as the provider counts them.
std::vector<Mark> written_marks(const json& body) {
  std::vector<Mark> marks;
  const auto visit = [&](const json* list, std::size_t major) {
    if (list == nullptr || !list->is_array()) return;
    for (std::size_t j = 0; j < list->size(); ++j) {
      const json& block = (*list)[j];
      if (has_control(block)) {
        marks.push_back({{major, j, 0}, hour_breakpoint(*member(block, "cache_control"))});
      }
      const json* type = block.is_object() ? member(block, "type") : nullptr;
      if (type == nullptr || *type != "tool_result") continue;
      const json* inner = member(block, "content");
      if (inner == nullptr || !inner->is_array()) continue;
      for (std::size_t k = 0; k < inner->size(); ++k) {
        if (has_control((*inner)[k])) {
          marks.push_back({{major, j, k + 1}, hour_breakpoint(*member((*inner)[k], "cache_control"))});
        }
      }
    }
  };
  visit(member(body, "tools"), 0);
  visit(member(body, "system"), 1);
  if (const json* messages = member(body, "messages"); messages != nullptr && messages->is_array()) {
    for (std::size_t i = 0; i < messages->size(); ++i) {
      const json& message = (*messages)[i];
      visit(message.is_object() ? member(message, "content") : nullptr, 2 + i);
    }
  }
  return marks;
}

// A string content (or system prompt) becomes one text block, the shape a
// breakpoint can sit on.
json& as_blocks(json& content) {
  if (content.is_string()) {
    json block = {{"type", "text"}, {"text", content.get<std::string>()}};
    content = json::array({std::move(block)});
  }
  return content;
}

// Thinking blocks cannot carry a breakpoint, and an empty text block is
// refused whatever it carries.
bool can_mark(const json& block) {
  if (!block.is_object()) return false;
  const json* type = member(block, "type");
  if (type == nullptr || !type->is_string()) return false;
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "thinking" || kind == "redacted_thinking") return false;
  if (kind == "text") {
    const json* text = member(block, "text");
    return text != nullptr && text->is_string() && !text->get_ref<const std::string&>().empty();
  }
  return true;
}

// The last block of `content` that can carry a breakpoint, as its index
// once a string content has become blocks.
std::optional<std::size_t> last_markable(const json& content) {
  if (content.is_string()) {
    if (content.get_ref<const std::string&>().empty()) return std::nullopt;
    return 0;
  }
  if (!content.is_array()) return std::nullopt;
  for (std::size_t j = content.size(); j-- > 0;) {
    if (can_mark(content[j])) return j;
  }
  return std::nullopt;
}

bool plain_user_turn(const json& message) {
  const json* role = member(message, "role");
  if (role == nullptr || *role != "user") return false;
  const json* content = member(message, "content");
  if (content == nullptr || !content->is_array()) return true;
  for (const json& block : *content) {
    const json* type = block.is_object() ? member(block, "type") : nullptr;
    if (type != nullptr && *type == "tool_result") return false;
  }
  return true;
}

struct Candidate {
  json* content;  // the list (or string) holding the block; for tools, the list
  Position at;
  std::uint64_t prefix_tokens;
  std::string path;
};

}  // namespace

bool hour_breakpoint(const json& control) {
  const json* ttl = control.is_object() ? member(control, "ttl") : nullptr;
  return ttl != nullptr && ttl->is_string() && ttl->get_ref<const std::string&>() == "1h";
}

std::vector<std::string> place_cache_breakpoints(json& body, const ChatFitResult& fitted,
                                                 const ChatOptions& options) {
  std::vector<std::string> placed;
  if (!options.cache_breakpoints || !fitted.governance.context) return placed;
  const ChatTokenTotals& after = fitted.after;
  std::uint64_t tools_tokens = 0;
  for (const ContextSegment& segment : fitted.governance.context->segments) {
    if (segment.identity == "tools") tools_tokens = segment.tokens.size();
  }
  const std::uint64_t system_end =
      after.by_category[static_cast<std::size_t>(SegmentCategory::SYSTEM)];
  const std::uint64_t newest =
      after.by_category[static_cast<std::size_t>(SegmentCategory::INPUT)];

  // In order of priority: what changes least is worth most.
  std::vector<Candidate> candidates;
  if (json* tools = body.contains("tools") ? &body["tools"] : nullptr;
      tools != nullptr && tools->is_array() && !tools->empty()) {
    candidates.push_back({tools, {0, tools->size() - 1, 0}, tools_tokens,
                          index_path("tools", tools->size() - 1)});
  }
  if (json* system = body.contains("system") ? &body["system"] : nullptr; system != nullptr) {
    if (const auto j = last_markable(*system)) {
      candidates.push_back({system, {1, *j, 0}, system_end, index_path("system", *j)});
    }
  }
  json& messages = body["messages"];
  const auto message_candidate = [&](std::size_t i, std::uint64_t prefix) {
    json& content = messages[i]["content"];
    if (const auto j = last_markable(content)) {
      candidates.push_back(
          {&content, {2 + i, *j, 0}, prefix, index_path(index_path("messages", i) + ".content", *j)});
    }
  };
  std::optional<std::size_t> newest_start;
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (plain_user_turn(messages[i])) {
      newest_start = i;
      break;
    }
  }
  if (newest_start && *newest_start > 0) message_candidate(*newest_start - 1, after.total - newest);
  if (!messages.empty()) message_candidate(messages.size() - 1, after.total);

  std::vector<Mark> marks = written_marks(body);
  const bool want_hour = options.cache_ttl == "1h";
  std::vector<std::pair<Position, std::string>> added;
  for (Candidate& candidate : candidates) {
    if (candidate.prefix_tokens < options.cache_min_tokens) continue;
    const json& content = *candidate.content;
    if (content.is_array() && has_control(content[candidate.at.block])) continue;  // the caller's
    std::optional<bool> hour;
    for (const bool h : {want_hour, false}) {
      marks.push_back({candidate.at, h});
      if (allowed(marks)) {
        hour = h;
        break;
      }
      marks.pop_back();
      if (!want_hour) break;
    }
    if (!hour) continue;
    json& block = as_blocks(*candidate.content)[candidate.at.block];
    block["cache_control"] = *hour ? json{{"type", "ephemeral"}, {"ttl", "1h"}}
                                   : json{{"type", "ephemeral"}};
    added.emplace_back(candidate.at, std::move(candidate.path));
  }
  std::sort(added.begin(), added.end());
  for (auto& [at, path] : added) placed.push_back(std::move(path));
  return placed;
}

}  // namespace Quillon::Core::Orchestration::detail
