// gemini-contents: a generateContent body's `contents` read as Chat
// Completions messages and written back. Checked by the rules the API
// enforces, on the input before anything is read and on the output before it
// is returned.
#include <string>   // std::string
#include <utility>  // std::move

#include "context_governor/identity.h"
#include "wire_formats.h"

namespace Quillon::Core::Orchestration::detail {

namespace {

// The members that carry a part's data, tried in this order by part_kind; the first present is the
// part's kind.
constexpr std::string_view kDataKinds[] = {"functionCall",   "functionResponse",
                                           "inlineData",     "fileData",
                                           "executableCode", "codeExecutionResult"};

// A part's kind: the member that holds its data; a text part marked as a
// thought is "thought". Empty: no known member.
std::string_view part_kind(const json& part) {
  if (!part.is_object()) return {};
  // A string text takes precedence: such a part is "text" or "thought" even if it also holds a
  // data member.
  if (const json* text = member(part, "text"); text != nullptr && text->is_string()) {
    const json* thought = member(part, "thought");
    return thought != nullptr && thought->is_boolean() && thought->get<bool>() ? "thought" : "text";
  }
  for (const std::string_view kind : kDataKinds) {
    if (member(part, kind) != nullptr) return kind;
  }
  return {};
}

std::string at(std::string_view root, std::size_t i) {
  return std::string(root).append(index_path("contents", i));
}

std::string part_at(std::string_view root, std::size_t i, std::size_t j) {
  return at(root, i) + index_path(".parts", j);
}

bool model_turn(const json& content) {
  const json* role = member(content, "role");
  return role != nullptr && role->is_string() && role->get_ref<const std::string&>() == "model";
}

// The camelCase member is preferred, with the snake_case one as the fallback.
const json* system_of(const json& body) {
  if (const json* system = member(body, "systemInstruction")) return system;
  return member(body, "system_instruction");
}

// The calls of a model turn: each call's id as read (its own, or its path)
// and name.
struct Call {
  std::string id;
  std::string_view name;
  bool answered = false;
};

// Expects a content that passed check_content, since parts and each call's name are dereferenced
// unchecked. A call without a string id gets its part path as its id, so calls without ids in one
// list still differ.
std::vector<Call> calls_of(const json& content, std::string_view root, std::size_t i) {
  std::vector<Call> calls;
  const json& parts = *content.find("parts");
  for (std::size_t j = 0; j < parts.size(); ++j) {
    if (part_kind(parts[j]) != "functionCall") continue;
    const json& call = *parts[j].find("functionCall");
    const json* id = member(call, "id");
    calls.push_back(Call{id != nullptr && id->is_string() ? id->get<std::string>()
                                                          : part_at(root, i, j),
                         call.find("name")->get_ref<const std::string&>()});
  }
  return calls;
}

// The call a response answers: the one with its id, or else the first
// unanswered one of its name.
Call* answered_call(std::vector<Call>& calls, const json& response) {
  // A response with a string id matches only on id; without one, it takes the first unanswered
  // call of its name. For example, with calls A and B both named search, two search responses
  // without ids answer A and then B.
  const json* id = member(response, "id");
  const std::string& name = response.find("name")->get_ref<const std::string&>();
  for (Call& call : calls) {
    if (call.answered) continue;
    if (id != nullptr && id->is_string() ? call.id == id->get_ref<const std::string&>()
                                         : call.name == name) {
      call.answered = true;
      return &call;
    }
  }
  return nullptr;
}

// The number of functionResponse parts before the first other part.
std::size_t leading_responses(const json& parts) {
  std::size_t j = 0;
  while (j < parts.size() && part_kind(parts[j]) == "functionResponse") ++j;
  return j;
}

// The shape of the content at index i, alone.
void check_content(const json& content, std::string_view root, std::size_t i,
                   const ChatOptions& options, std::vector<std::string>& errors) {
  const std::string path = at(root, i);
  // The role is looked up only for an object; a missing role is allowed.
  const json* role = content.is_object() ? member(content, "role") : nullptr;
  if (!content.is_object()) {
    errors.push_back(path + ": must be an object");
    return;
  }
  if (role != nullptr && (!role->is_string() || (role->get_ref<const std::string&>() != "user" &&
                                                 role->get_ref<const std::string&>() != "model"))) {
    errors.push_back(path + ".role: must be \"user\" or \"model\"");
    return;
  }
  const json* parts = member(content, "parts");
  if (parts == nullptr || !parts->is_array() || parts->empty()) {
    errors.push_back(path + ".parts: must be a non-empty array");
    return;
  }
  const bool model = model_turn(content);
  // Every part is checked, so one call reports all bad parts rather than stopping at the first.
  for (std::size_t j = 0; j < parts->size(); ++j) {
    const json& part = (*parts)[j];
    const std::string ppath = part_at(root, i, j);
    const std::string_view kind = part_kind(part);
    if (kind.empty()) {
      errors.push_back(ppath + ": must hold text or one of functionCall, functionResponse, "
                       "inlineData, fileData, executableCode, codeExecutionResult");
      continue;
    }
    if (const json* signature = member(part, "thoughtSignature")) {
      if (!signature->is_string()) errors.push_back(ppath + ".thoughtSignature: must be a string");
      check_estimate(options, "thoughtSignature", ppath + ".thoughtSignature", errors);
    }
    if (kind == "functionCall" || kind == "functionResponse") {
      // A functionCall must sit in a model turn and a functionResponse in any other turn. The name
      // must be a string, and args or response, when present, must be an object.
      if (model != (kind == "functionCall")) {
        errors.push_back(ppath + ": a " + std::string(kind) + " part belongs to a " +
                         (kind == "functionCall" ? "model" : "user") + " turn");
      }
      const json& data = *part.find(kind);
      const json* name = data.is_object() ? member(data, "name") : nullptr;
      if (name == nullptr || !name->is_string()) {
        errors.push_back(ppath + "." + std::string(kind) + ".name: must be a string");
      }
      const char* payload = kind == "functionCall" ? "args" : "response";
      const json* value = data.is_object() ? member(data, payload) : nullptr;
      if (value != nullptr && !value->is_object()) {
        errors.push_back(ppath + "." + std::string(kind) + "." + payload + ": must be an object");
      }
    } else if (kind != "text") {
      check_estimate(options, kind, ppath, errors);
    }
  }
}

}  // namespace

void check_gemini(const json& body, std::string_view root, const ChatOptions& options,
                  std::vector<std::string>& errors) {
  if (const json* system = system_of(body)) {
    // The system instruction must be an object whose parts form an array of text parts only; an
    // empty array passes.
    const json* parts = system->is_object() ? member(*system, "parts") : nullptr;
    bool text = parts != nullptr && parts->is_array();
    for (std::size_t j = 0; text && j < parts->size(); ++j) text = part_kind((*parts)[j]) == "text";
    if (!text) errors.push_back(std::string(root) + "systemInstruction: must hold a list of text parts");
  }
  const json* contents = member(body, "contents");
  if (contents == nullptr || !contents->is_array() || contents->empty()) {
    errors.push_back(std::string(root) + "contents: must be a non-empty array");
    return;
  }
  const std::size_t shape_errors = errors.size();
  for (std::size_t i = 0; i < contents->size(); ++i) {
    check_content((*contents)[i], root, i, options, errors);
  }
  // The pairing pass runs only when the shape pass added no error, because it dereferences parts
  // and names without checking them.
  if (errors.size() != shape_errors) return;

  for (std::size_t i = 0; i < contents->size(); ++i) {
    const json& content = (*contents)[i];
    const json& parts = *content.find("parts");
    if (model_turn(content)) {
      std::vector<Call> calls = calls_of(content, root, i);
      if (calls.empty()) continue;
      // A model turn with calls must follow a non-model turn, so the first content cannot hold
      // calls.
      if (i == 0 || model_turn((*contents)[i - 1])) {
        errors.push_back(at(root, i) + ": Please ensure that function call turn comes immediately "
                         "after a user turn or after a function response turn.");
      }
      const json* next = i + 1 < contents->size() ? &(*contents)[i + 1] : nullptr;
      // Answers are the leading functionResponse parts of the next turn when that turn is not the
      // model's. For example, 2 calls followed by a user turn that starts with 1 response and then
      // text give 1, which is not 2, so the error is reported.
      const std::size_t answers =
          next == nullptr || model_turn(*next) ? 0 : leading_responses(*next->find("parts"));
      if (answers != calls.size()) {
        errors.push_back(at(root, i) + ": Please ensure that the number of function response "
                         "parts is equal to the number of function call parts of the function "
                         "call turn.");
      }
      continue;
    }
    std::vector<Call> calls;
    // Responses are matched only against the calls of the model turn just before; in a turn after
    // another user turn, they match nothing.
    if (i > 0 && model_turn((*contents)[i - 1])) calls = calls_of((*contents)[i - 1], root, i - 1);
    const std::size_t lead = leading_responses(parts);
    for (std::size_t j = 0; j < parts.size(); ++j) {
      if (part_kind(parts[j]) != "functionResponse") continue;
      // A response after a non-response part is reported and not matched, so it cannot use up a
      // call.
      if (j >= lead) {
        errors.push_back(part_at(root, i, j) +
                         ": functionResponse parts must come before the turn's other parts");
        continue;
      }
      const json& response = *parts[j].find("functionResponse");
      if (answered_call(calls, response) == nullptr) {
        errors.push_back(part_at(root, i, j) + ": functionResponse " +
                         response.find("name")->get<std::string>() +
                         " answers no functionCall of the model turn before it");
      }
    }
  }
}

void check_gemini_content(const json& content, std::size_t i, const ChatOptions& options,
                          std::vector<std::string>& errors) {
  check_content(content, "", i, options, errors);
}

WireRead read_gemini(const json& body) {
  WireRead read;
  read.profile = ChatProfile::ANTHROPIC;
  if (const json* tools = member(body, "tools")) read.tools = *tools;
  // The system parts become text parts of one system message, added only when there is at least
  // one part.
  if (const json* system = system_of(body)) {
    json parts = json::array();
    for (const json& part : *system->find("parts")) {
      parts.push_back(json{{"type", "text"}, {"text", *part.find("text")}});
    }
    if (!parts.empty()) read.add(json{{"role", "system"}, {"content", std::move(parts)}}, Piece{}, "systemInstruction");
  }
  const json& contents = *body.find("contents");
  // Everything after the last plain user turn (one without function
  // responses) is the current loop, whose thought signatures must go back.
  std::size_t plain = kNoWire;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    if (!model_turn(contents[i]) && leading_responses(*contents[i].find("parts")) == 0) plain = i;
  }
  // Each part as fit reads it; a thought signature is an opaque part of its own.
  const auto read_part = [](const json& part, std::string_view kind, json& out) {
    if (kind == "text") {
      out.push_back(json{{"type", "text"}, {"text", *part.find("text")}});
    } else {
      json opaque = part;
      opaque["type"] = kind;
      out.push_back(std::move(opaque));
    }
    if (const json* signature = member(part, "thoughtSignature")) {
      out.push_back(json{{"type", "thoughtSignature"}, {"thoughtSignature", *signature}});
    }
  };
  std::vector<Call> calls;
  // calls carries a model turn's calls into the turn after it, so that responses resolve to
  // tool_call_ids; it is cleared after each non-model turn.
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const json& content = contents[i];
    const json& parts = *content.find("parts");
    const std::string source = index_path("contents", i);
    const std::size_t first_read = read.messages.size();
    if (model_turn(content)) {
      calls = calls_of(content, "", i);
      json chat_parts = json::array();
      json tool_calls = json::array();
      // c advances in step with the functionCall parts, which calls_of collected in the same
      // order, so calls[c] is this part's call.
      std::size_t c = 0;
      for (const json& part : parts) {
        const std::string_view kind = part_kind(part);
        if (kind != "functionCall") {
          read_part(part, kind, chat_parts);
          continue;
        }
        const json& call = *part.find("functionCall");
        const json* args = member(call, "args");
        tool_calls.push_back(json{{"id", calls[c++].id},
                                  {"type", "function"},
                                  {"function", {{"name", *call.find("name")},
                                                {"arguments", args == nullptr ? std::string("{}") : args->dump()}}}});
        // The tool_calls entry has no place for a call's thought signature, so it is kept as a
        // content part of its own.
        if (const json* signature = member(part, "thoughtSignature")) {
          chat_parts.push_back(json{{"type", "thoughtSignature"}, {"thoughtSignature", *signature}});
        }
      }
      json message{{"role", "assistant"}};
      // Content is null only when the turn has calls and no other part; otherwise it is the array
      // of parts, which may be empty.
      message["content"] = tool_calls.empty() || !chat_parts.empty() ? std::move(chat_parts) : json();
      if (!tool_calls.empty()) message["tool_calls"] = std::move(tool_calls);
      carry_uncounted(content, {"parts"}, message);
      read.add(std::move(message), Piece{i, i + 1}, source);
    } else {
      const std::size_t lead = leading_responses(parts);
      for (std::size_t j = 0; j < lead; ++j) {
        const json& response = *parts[j].find("functionResponse");
        // call is used unchecked: check_gemini has already matched every leading response of a
        // valid body to a call.
        const Call* call = answered_call(calls, response);
        const json* payload = member(response, "response");
        read.add(json{{"role", "tool"},
                      {"tool_call_id", call->id},
                      {"content", payload == nullptr ? std::string() : payload->dump()}},
                 Piece{i, i + 1, true, j, j + 1}, source);
      }
      // The remaining parts become one user message covering blocks lead to the end, marked as a
      // block range only when responses came before them.
      if (lead < parts.size()) {
        json chat_parts = json::array();
        for (std::size_t k = lead; k < parts.size(); ++k) read_part(parts[k], part_kind(parts[k]), chat_parts);
        read.add(json{{"role", "user"}, {"content", std::move(chat_parts)}},
                 Piece{i, i + 1, lead > 0, lead, parts.size()}, source);
      }
      calls.clear();
    }
    // Messages read from turns after the last plain user turn are required. For example, with
    // plain at 2, the messages of turns 3 and 4 are required, but those of turn 2 are not.
    if (plain != kNoWire && i > plain) {
      for (std::size_t m = first_read; m < read.messages.size(); ++m) read.required.push_back(m);
    }
  }
  return read;
}

json write_gemini(const json& body, const WireRead& read, const ChatFitResult& fitted) {
  json result = body;
  // The body is copied with only contents rewritten; a summary becomes a turn with one text part,
  // taking role model when it stands for an assistant message and user otherwise.
  result["contents"] = write_grouped(
      *body.find("contents"), "parts", read, fitted, [](const json& summary) {
        const bool assistant = summary.find("role")->get_ref<const std::string&>() == "assistant";
        return json{{"role", assistant ? "model" : "user"},
                    {"parts", json::array({json{{"text", *summary.find("content")}}})}};
      });
  return result;
}

std::vector<WireLabel> label_gemini(const json& body, const WireRead& read) {
  const json& contents = *body.find("contents");
  std::vector<WireLabel> labels;
  labels.reserve(read.pieces.size());
  for (const Piece& piece : read.pieces) {
    WireLabel label;
    // A piece whose first is kNoWire stands for the system instruction.
    const json& turn = piece.first == kNoWire ? *system_of(body) : contents[piece.first];
    const json* role = member(turn, "role");
    // A turn without a role is the user's, as the API reads it.
    label.role = piece.first == kNoWire ? std::string("system")
                 : role != nullptr      ? role->get<std::string>()
                                        : std::string("user");
    const json& parts = *turn.find("parts");
    // A piece made from part of a turn labels only its own block range; otherwise it labels all of
    // the turn's parts.
    const std::size_t first = piece.blocks ? piece.block_first : 0;
    const std::size_t end = piece.blocks ? piece.block_end : parts.size();
    for (std::size_t k = first; k < end; ++k) {
      const json& part = parts[k];
      const std::string_view kind = part_kind(part);
      if (kind == "text") {
        append_word(label.text, part.find("text")->get_ref<const std::string&>());
      } else if (kind == "functionCall" || kind == "functionResponse") {
        const json& data = *part.find(kind);
        append_word(label.text, marked(kind, data.find("name")->get_ref<const std::string&>()));
        if (const json* response = member(data, "response")) append_word(label.text, response->dump());
      } else {
        append_word(label.text, marked(kind));
      }
      if (member(part, "thoughtSignature") != nullptr) append_word(label.text, marked("thoughtSignature"));
    }
    labels.push_back(std::move(label));
  }
  return labels;
}

}  // namespace Quillon::Core::Orchestration::detail
