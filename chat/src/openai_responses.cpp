// openai-responses: the Responses API's `input` items read as Chat
// Completions messages and written back. Checked by the rules the API
// enforces, on the input before anything is read and on the output before it
// is returned.
#include <algorithm>      // std::find_if
#include <string>         // std::string
#include <unordered_map>  // std::unordered_map
#include <utility>        // std::move

#include "context_governor/identity.h"
#include "wire_formats.h"

namespace Quillon::Core::Orchestration::detail {

namespace {

// Input and output text parts both read as text; every other part type is checked by
// check_estimate for its type and counted by its estimate.
bool is_text_part(std::string_view type) { return type == "input_text" || type == "output_text"; }

bool string_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  return value != nullptr && value->is_string();
}

// The root is prepended as is. With root "" and i 3 this gives "input[3]", and the same path names
// an item in shape and pairing errors.
std::string at(std::string_view root, std::size_t i) {
  return std::string(root).append(index_path("input", i));
}

// An item's kind: its type, or "message" for a message without one.
std::string_view kind_of(const json& item) {
  const json* type = member(item, "type");
  if (type != nullptr && type->is_string()) return type->get_ref<const std::string&>();
  // An object with neither a string type nor a role gets an empty kind, which check_item refuses.
  // An item whose type is not a string but which has a role reads as "message".
  return member(item, "role") != nullptr ? std::string_view("message") : std::string_view();
}

void check_parts(const json& content, const std::string& path, const ChatOptions& options,
                 std::vector<std::string>& errors) {
  // A string content needs no further checks.
  if (content.is_string()) return;
  if (!content.is_array()) {
    errors.push_back(path + ": must be a string or a list of parts");
    return;
  }
  for (std::size_t j = 0; j < content.size(); ++j) {
    const json& part = content[j];
    // index_path with an empty list yields just "[j]", so a part's path reads like
    // "input[2].content[0]".
    const std::string part_path = path + index_path("", j);
    const json* type = part.is_object() ? member(part, "type") : nullptr;
    if (type == nullptr || !type->is_string()) {
      errors.push_back(part_path + ": must be an object with a string type");
      continue;
    }
    if (is_text_part(type->get_ref<const std::string&>())) {
      if (!string_member(part, "text")) errors.push_back(part_path + ".text: must be a string");
    } else {
      check_estimate(options, type->get_ref<const std::string&>(), part_path, errors);
    }
  }
}

// Parts as fit reads them: text parts become "text" parts, the rest stay as
// they are and cost their estimate.
json read_parts(const json& content) {
  // Runs only on content that check_parts accepted, which is why each part's "type" is
  // dereferenced without a check.
  if (content.is_string()) return content;
  json parts = json::array();
  for (const json& part : content) {
    if (is_text_part(part.find("type")->get_ref<const std::string&>())) {
      // The copy keeps the part's other members; only its type is renamed, so counting sees a
      // "text" part.
      json text = part;
      text["type"] = "text";
      parts.push_back(std::move(text));
    } else {
      parts.push_back(part);
    }
  }
  return parts;
}

// The shape of the item at index i, alone.
void check_item(const json& item, std::string_view root, std::size_t i, const ChatOptions& options,
                std::vector<std::string>& errors) {
  const std::string path = at(root, i);
  if (!item.is_object()) {
    errors.push_back(path + ": must be an object");
    return;
  }
  // check_item checks the item alone; matching calls to outputs happens in check_responses once
  // every item passed.
  const std::string_view kind = kind_of(item);
  if (kind.empty()) {
    errors.push_back(path + ": must have a string type or a role");
  } else if (kind == "message") {
    const json* role = member(item, "role");
    // Only these four roles are accepted for message items; the chat roles "tool" and "function"
    // come only from function_call_output items.
    if (role == nullptr || !role->is_string() ||
        (role->get_ref<const std::string&>() != "user" &&
         role->get_ref<const std::string&>() != "assistant" &&
         role->get_ref<const std::string&>() != "system" &&
         role->get_ref<const std::string&>() != "developer")) {
      errors.push_back(path + ".role: must be one of user, assistant, system, developer");
    }
    const json* content = member(item, "content");
    if (content == nullptr) {
      errors.push_back(path + ".content: must be a string or a list of parts");
    } else {
      check_parts(*content, path + ".content", options, errors);
    }
  } else if (kind == "function_call") {
    const json* id = member(item, "call_id");
    // A call's call_id must be a non-empty string, while an output's call_id below need only be a
    // string.
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) {
      errors.push_back(path + ".call_id: must be a non-empty string");
    }
    if (!string_member(item, "name")) errors.push_back(path + ".name: must be a string");
    if (!string_member(item, "arguments")) errors.push_back(path + ".arguments: must be a string");
  } else if (kind == "function_call_output") {
    if (!string_member(item, "call_id")) errors.push_back(path + ".call_id: must be a string");
    const json* output = member(item, "output");
    if (output == nullptr) {
      errors.push_back(path + ".output: must be a string or a list of parts");
    } else {
      check_parts(*output, path + ".output", options, errors);
    }
  } else {
    // reasoning, compaction and every other item: opaque.
    if (kind == "reasoning") {
      // encrypted_content may be absent, null or a string. The reasoning item still goes through
      // check_estimate below, like every other opaque kind.
      const json* encrypted = member(item, "encrypted_content");
      if (encrypted != nullptr && !encrypted->is_null() && !encrypted->is_string()) {
        errors.push_back(path + ".encrypted_content: must be a string");
      }
    }
    // Opaque items are counted as parts of an assistant message, so their kind is passed to
    // check_estimate with the item's path.
    check_estimate(options, kind, path, errors);
  }
}

}  // namespace

void check_responses(const json& body, std::string_view root, const ChatOptions& options,
                     std::vector<std::string>& errors) {
  if (const json* instructions = member(body, "instructions");
      instructions != nullptr && !instructions->is_null() && !instructions->is_string()) {
    // root is a prefix joined directly to the member name, so it carries its own separator if any.
    errors.push_back(std::string(root) + "instructions: must be a string");
  }
  if (const json* tools = member(body, "tools"); tools != nullptr && !tools->is_array()) {
    errors.push_back(std::string(root) + "tools: must be an array");
  }
  const json* input = member(body, "input");
  if (input == nullptr || (!input->is_string() && !input->is_array())) {
    errors.push_back(std::string(root) + "input: must be a string or an array of items");
    return;
  }
  // A string input is one user message and has nothing to pair.
  if (input->is_string()) return;
  const std::size_t shape_errors = errors.size();
  for (std::size_t i = 0; i < input->size(); ++i) check_item((*input)[i], root, i, options, errors);
  // Pairing reads call_id through find() and get_ref without checks, so it runs only when no shape
  // error was added.
  if (errors.size() != shape_errors) return;

  // Calls and outputs paired by call_id: a batch of calls (reasoning items
  // may stand between them) answered by the outputs directly after it.
  std::unordered_map<std::string_view, std::size_t> calls;  // call_id -> item
  // pending holds the open batch's call_ids, in order, each with whether an output has answered
  // it. answering turns true at the first matched output, after which a new function_call closes
  // the batch.
  std::vector<std::pair<std::string_view, bool>> pending;  // the open batch, in order
  bool answering = false;
  // Reports each unanswered call at its own item's index, then starts an empty batch.
  const auto close = [&] {
    for (const auto& [id, answered] : pending) {
      if (!answered) {
        errors.push_back(at(root, calls[id]) + ": No tool output found for function call " +
                         std::string(id) + ".");
      }
    }
    pending.clear();
    answering = false;
  };
  for (std::size_t i = 0; i < input->size(); ++i) {
    const json& item = (*input)[i];
    const std::string_view kind = kind_of(item);
    // Reasoning items neither open nor close a batch.
    if (kind == "reasoning") continue;
    if (kind == "function_call") {
      if (answering) close();
      const std::string& id = item.find("call_id")->get_ref<const std::string&>();
      // For call_id "a" at items 0 and 3, the second is refused naming input[0], since emplace
      // keeps the first index. The repeat still joins pending.
      const auto [it, inserted] = calls.emplace(id, i);
      if (!inserted) {
        errors.push_back(at(root, i) + ".call_id: repeats the call_id " + id + " of " +
                         at(root, it->second));
      }
      pending.emplace_back(id, false);
      continue;
    }
    if (kind == "function_call_output") {
      const std::string& id = item.find("call_id")->get_ref<const std::string&>();
      const auto open = std::find_if(pending.begin(), pending.end(),
                                     [&id](const auto& call) { return call.first == id; });
      // Trace for call a, call b, output b, output a: both outputs find unanswered entries, so
      // nothing is reported. A further output a finds its entry answered and falls through.
      if (open != pending.end() && !open->second) {
        open->second = true;
        answering = true;
        continue;
      }
      // This separates an output whose call exists, but is outside the open batch or already
      // answered, from one whose call_id was never seen.
      if (calls.contains(id)) {
        errors.push_back(at(root, i) + ": the output for function call " + id +
                         " must follow its batch of function calls directly, once");
      } else {
        errors.push_back(at(root, i) + ": No tool call found for function call output with "
                         "call_id " + id + ".");
      }
      continue;
    }
    // Any other item, a message for example, closes the batch, so an output after it cannot answer
    // calls before it.
    close();
  }
  // The batch still open at the end is closed too, so unanswered trailing calls are reported.
  close();
}

void check_responses_item(const json& item, std::size_t i, const ChatOptions& options,
                          std::vector<std::string>& errors) {
  check_item(item, "", i, options, errors);
}

// Groups input items into chat messages, recording for each the Piece [start, i) of input indices
// it came from. write_responses and label_responses read the original items back through these
// pieces.
WireRead read_responses(const json& body) {
  WireRead read;
  read.profile = ChatProfile::OPENAI;
  if (const json* tools = member(body, "tools")) read.tools = *tools;
  if (const json* instructions = member(body, "instructions");
      instructions != nullptr && instructions->is_string() &&
      !instructions->get_ref<const std::string&>().empty()) {
    // Empty or non-string instructions add nothing. Otherwise the message's default Piece is
    // recognised by write and label as the instructions by its first being kNoWire.
    read.add(json{{"role", "system"}, {"content", *instructions}}, Piece{}, "instructions");
  }
  const json& input = *body.find("input");
  if (input.is_string()) {
    // A string input becomes one user message covering item index 0.
    read.add(json{{"role", "user"}, {"content", input}}, Piece{0, 1}, "input");
    return read;
  }
  const std::size_t n = input.size();
  std::size_t compaction = kNoWire;
  for (std::size_t i = 0; i < n; ++i) {
    // Keeps the last compaction index. Every message whose range ends past it is marked required:
    // with compaction at 4, [3,5) is required and [2,4) is not.
    if (kind_of(input[i]) == "compaction") compaction = i;
  }
  std::size_t i = 0;
  while (i < n) {
    const std::size_t start = i;
    json parts = json::array();
    // Reasoning goes with the item after it.
    while (i < n && kind_of(input[i]) == "reasoning") parts.push_back(input[i++]);
    json message;
    // Reasoning at the very end, with no item after it, becomes an assistant message holding only
    // those items.
    if (i == n) {
      message = json{{"role", "assistant"}, {"content", std::move(parts)}};
    } else {
      const json& item = input[i];
      const std::string_view kind = kind_of(item);
      if (kind == "message") {
        json content = read_parts(*item.find("content"));
        if (!parts.empty()) {
          // A string content is wrapped as one text part so the reasoning can precede it in a
          // single list.
          if (content.is_string()) content = json::array({json{{"type", "text"}, {"text", content}}});
          parts.insert(parts.end(), content.begin(), content.end());
          content = std::move(parts);
        }
        message = json{{"role", *item.find("role")}, {"content", std::move(content)}};
        carry_uncounted(item, {}, message);
        ++i;
      } else if (kind == "function_call") {
        // The batch: calls, and reasoning that leads to another call.
        json calls = json::array();
        while (i < n) {
          std::size_t j = i;
          while (j < n && kind_of(input[j]) == "reasoning") ++j;
          // Looks past reasoning to the next item; reasoning joins the batch only when another
          // function_call follows it. Otherwise it is left for the next message. For call,
          // reasoning, call, reasoning, message, the first reasoning joins the two-call message
          // and the second joins the message item.
          if (j == n || kind_of(input[j]) != "function_call") break;
          for (; i < j; ++i) parts.push_back(input[i]);
          const json& call = input[i++];
          json chat_call{{"id", *call.find("call_id")},
                         {"type", "function"},
                         {"function", {{"name", *call.find("name")},
                                       {"arguments", *call.find("arguments")}}}};
          carry_uncounted(call, {"call_id", "arguments"}, chat_call);
          calls.push_back(std::move(chat_call));
        }
        // content is null when no reasoning was gathered.
        message = json{{"role", "assistant"},
                       {"content", parts.empty() ? json() : std::move(parts)},
                       {"tool_calls", std::move(calls)}};
      } else if (kind == "function_call_output") {
        json content = read_parts(*item.find("output"));
        if (!parts.empty()) {
          if (content.is_string()) content = json::array({json{{"type", "text"}, {"text", content}}});
          parts.insert(parts.end(), content.begin(), content.end());
          content = std::move(parts);
        }
        // An output becomes a tool message tied to its call by tool_call_id.
        message = json{{"role", "tool"}, {"tool_call_id", *item.find("call_id")},
                       {"content", std::move(content)}};
        carry_uncounted(item, {"call_id", "output"}, message);
        ++i;
      } else {
        // Compaction and any other kind is kept whole as one part of an assistant message.
        parts.push_back(item);
        message = json{{"role", "assistant"}, {"content", std::move(parts)}};
        ++i;
      }
    }
    // i is already past the message's last item here, so this compares the exclusive end of its
    // range.
    if (compaction != kNoWire && i > compaction) read.required.push_back(read.messages.size());
    read.add(std::move(message), Piece{start, i}, index_path("input", start));
  }
  return read;
}

json write_responses(const json& body, const WireRead& read, const ChatFitResult& fitted) {
  const json& input = *body.find("input");
  // A string input is returned as is, since its single user message is always kept.
  if (input.is_string()) return body;  // one user message, which is always kept
  json out = json::array();
  for (const Placement& p : placements(fitted)) {
    // A message with no source was made in this call. It is written as a one-part message item:
    // output_text for assistant, input_text otherwise.
    if (!p.source) {
      const std::string& role = p.message->find("role")->get_ref<const std::string&>();
      out.push_back(json{{"type", "message"},
                         {"role", role},
                         {"content", json::array({json{
                                         {"type", role == "assistant" ? "output_text" : "input_text"},
                                         {"text", *p.message->find("content")}}})}});
      continue;
    }
    const Piece& piece = read.pieces[*p.source];
    if (piece.first == kNoWire) continue;  // the instructions stay where they are
    if (p.cut) {
      // A cut message reuses the last item of its piece and replaces that item's content with the
      // cut message's content.
      json item = input[piece.end - 1];
      item["content"] = *p.message->find("content");
      out.push_back(std::move(item));
      continue;
    }
    // A kept message copies its original items back unchanged, reasoning included, in placement
    // order.
    for (std::size_t k = piece.first; k < piece.end; ++k) out.push_back(input[k]);
  }
  json result = body;
  result["input"] = std::move(out);
  return result;
}

namespace {

// A message's content or an output's parts as a report row shows them.
void label_parts(const json& content, std::string& text) {
  if (content.is_string()) {
    append_word(text, content.get_ref<const std::string&>());
    return;
  }
  for (const json& part : content) {
    const std::string& type = part.find("type")->get_ref<const std::string&>();
    append_word(text, is_text_part(type) ? part.find("text")->get_ref<const std::string&>()
                                         : marked(type));
  }
}

}  // namespace

// Builds one label per piece, in the order of read.pieces.
std::vector<WireLabel> label_responses(const json& body, const WireRead& read) {
  const json& input = *body.find("input");
  std::vector<WireLabel> labels;
  labels.reserve(read.pieces.size());
  for (const Piece& piece : read.pieces) {
    WireLabel label;
    if (piece.first == kNoWire) {
      label.role = "system";
      label.text = body.find("instructions")->get<std::string>();
    } else if (input.is_string()) {
      label.role = "user";
      label.text = input.get<std::string>();
    } else {
      // Reasoning leads the item it goes with, which names the row.
      for (std::size_t k = piece.first; k < piece.end; ++k) {
        const json& item = input[k];
        const std::string_view kind = kind_of(item);
        if (kind == "message") {
          label.role = item.find("role")->get<std::string>();
          label_parts(*item.find("content"), label.text);
          continue;
        }
        // Kinds other than message use the kind itself as the row's role.
        label.role = kind;
        if (kind == "function_call") {
          // A call shows its kind and function name, and an output its kind, call_id and parts.
          append_word(label.text, marked(kind, item.find("name")->get_ref<const std::string&>()));
        } else if (kind == "function_call_output") {
          append_word(label.text, marked(kind, item.find("call_id")->get_ref<const std::string&>()));
          label_parts(*item.find("output"), label.text);
        } else {
          append_word(label.text, marked(kind));
        }
      }
    }
    labels.push_back(std::move(label));
  }
  return labels;
}

}  // namespace Quillon::Core::Orchestration::detail
