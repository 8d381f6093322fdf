// The text a summariser is shown for a unit.
#include <string>  // std::string

#include "context_governor/chat.h"
#include "message_fields.h"

namespace Quillon::Core::Orchestration {

using nlohmann::json;

// Writes one "role: text" line per message, with array parts joined by newlines and non-text parts
// shown as [type]. It then writes one "role: name(arguments)" line per call.
std::string chat_transcript(std::span<const json> unit_messages) {
  std::string out;
  for (const json& message : unit_messages) {
    const detail::Fields fields = detail::fields_of(message);
    const std::string_view role = fields.role_name();
    const json* content = fields.content;
    std::string text;
    if (content != nullptr && content->is_string()) {
      text = content->get_ref<const std::string&>();
    } else if (content != nullptr && content->is_array()) {
      for (const json& part : *content) {
        // The newline goes in only after some text exists, so an empty leading part adds none.
        if (!text.empty()) text += '\n';
        const std::string& type = part.find("type")->get_ref<const std::string&>();
        if (type == "text") {
          text += part.find("text")->get_ref<const std::string&>();
        } else {
          text += "[" + type + "]";
        }
      }
    }
    const bool calls = fields.calls() != nullptr || fields.call() != nullptr;
    // A message without calls always gets its line, even when empty, as "role: ". A message with
    // calls gets one only when it has text.
    if (!text.empty() || !calls) {
      out.append(role).append(": ").append(text).append("\n");
    }
    const auto call_line = [&](const json& function) {
      out.append(role).append(": ");
      out += function.find("name")->get_ref<const std::string&>();
      out += '(';
      out += function.find("arguments")->get_ref<const std::string&>();
      out += ")\n";
    };
    // Entries of the calls list hold their function under "function"; the single call is itself
    // the function object.
    if (const json* list = fields.calls()) {
      for (const json& call : *list) call_line(*call.find("function"));
    } else if (const json* call = fields.call()) {
      call_line(*call);
    }
  }
  return out;
}

}  // namespace Quillon::Core::Orchestration
