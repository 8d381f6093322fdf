/*
 * Reads a chat message's JSON members into a Fields record in one pass, and writes the paths that
 * errors name. Index paths are built in place, and Path chains are rendered only when an error
 * needs them. fields_of stores pointers into the message, so its Fields hold only while that
 * message's node lives unchanged.
 */
#include "message_fields.h"

#include "context_governor/identity.h"

namespace Quillon::Core::Orchestration::detail {

// Joins the names in kRoleNames order, putting ", " before every name but the first.
std::string role_list() {
  std::string out;
  for (const std::string_view name : kRoleNames) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

namespace {

// The field a member's key names, or null. Matched by length first, then
// against a fixed number of bytes, which the compiler does in place: this
// runs for every member of every message on every call.
const json* Fields::*field_named(std::string_view key) {
  // The key lengths 4, 7, 10, 12 and 13 separate the candidates; only "role" and "name" share a
  // length, so that case compares twice.
  switch (key.size()) {
    case 4:
      return key == "role" ? &Fields::role_value : key == "name" ? &Fields::name : nullptr;
    case 7:
      return key == "content" ? &Fields::content : nullptr;
    case 10:
      return key == "tool_calls" ? &Fields::tool_calls : nullptr;
    case 12:
      return key == "tool_call_id" ? &Fields::tool_call_id : nullptr;
    case 13:
      return key == "function_call" ? &Fields::function_call : nullptr;
    default:
      return nullptr;
  }
}

}  // namespace

Fields fields_of(const json& message) {
  Fields f;
  if (!message.is_object()) return f;
  for (const auto& [key, value] : message.get_ref<const json::object_t&>()) {
    if (const auto field = field_named(key)) f.*field = &value;
  }
  // A role that is not a string, or names no known role, leaves role at NONE while role_value
  // still points at the member.
  if (f.role_value != nullptr && f.role_value->is_string()) {
    f.role = role_named(f.role_value->get_ref<const std::string&>());
  }
  f.text_content = f.content != nullptr && f.content->is_string();
  // An empty tool_calls list leaves calls() null, so readers of calls() treat it like a message
  // without calls.
  if (f.tool_calls != nullptr && f.tool_calls->is_array() && !f.tool_calls->empty()) {
    f.calls_list = f.tool_calls;
  }
  if (f.function_call != nullptr && f.function_call->is_object()) f.call_object = f.function_call;
  return f;
}

void assign_index_path(std::string& path, std::string_view list, std::size_t i) {
  path.assign(list);
  path += '[';
  append_decimal(path, i);
  path += ']';
}

std::string index_path(std::string_view list, std::size_t i) {
  std::string path;
  assign_index_path(path, list, i);
  return path;
}

// Renders the parent chain first, so the outermost part leads. For example, a child ".tool_calls"
// under parent "messages" with index 2 gives "messages[2].tool_calls".
std::string Path::str() const {
  std::string out = parent != nullptr ? parent->str() : std::string();
  out += text;
  if (indexed) {
    out += '[';
    out += decimal_text(index);
    out += ']';
  }
  return out;
}

std::string operator+(const Path& path, std::string_view tail) { return path.str().append(tail); }

}  // namespace Quillon::Core::Orchestration::detail
