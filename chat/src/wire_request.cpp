// fit_request: a provider's request body read as Chat Completions messages,
// fitted by fit(), and written back in the body's own shape.
#include <algorithm>   // std::any_of
#include <cstdint>     // std::int64_t, std::uint64_t
#include <functional>  // std::function
#include <iterator>  // std::size
#include <string>    // std::string
#include <utility>   // std::move
#include <vector>    // std::vector

#include "context_governor/chat_request.h"
#include "context_governor/identity.h"
#include "cache_breakpoints.h"
#include "message_checks.h"
#include "wire_formats.h"

namespace Quillon::Core::Orchestration {

using nlohmann::json;

namespace detail {

// A report row with an output index and fate KEPT or SHORTENED claims that fitted slot. A slot
// that no such row names keeps an empty source.
std::vector<Placement> placements(const ChatFitResult& fitted) {
  const json& list = *fitted.messages;
  std::vector<Placement> out(list.size());
  // These point into fitted.messages, so the placements hold only while fitted lives.
  for (std::size_t i = 0; i < list.size(); ++i) out[i].message = &list[i];
  for (std::size_t m = 0; m < fitted.report.size(); ++m) {
    const ChatMessageReport& r = fitted.report[m];
    if (!r.output_index) continue;
    if (r.fate == ChatFate::KEPT || r.fate == ChatFate::SHORTENED) {
      Placement& p = out[*r.output_index];
      p.source = m;
      p.cut = r.fate == ChatFate::SHORTENED;
    }
  }
  return out;
}

json write_grouped(const json& list, std::string_view blocks_key, const WireRead& read,
                   const ChatFitResult& fitted, const std::function<json(const json&)>& summary) {
  // How many read messages each body message became.
  std::vector<std::size_t> shares(list.size(), 0);
  // For example, a body message read as three pieces gets shares 3. The system text, with first ==
  // kNoWire, counts toward no message.
  for (const Piece& piece : read.pieces) {
    if (piece.first != kNoWire) ++shares[piece.first];
  }
  json out = json::array();
  // The kept shares of one body message, written once the next output
  // message comes from elsewhere.
  std::size_t open = kNoWire;
  std::vector<std::size_t> kept;
  const auto flush = [&] {
    if (open == kNoWire) return;
    // When every share was kept, the body message goes back unchanged; otherwise only the kept
    // pieces' blocks are rebuilt.
    if (kept.size() == shares[open]) {
      out.push_back(list[open]);
    } else {
      json message = list[open];
      json blocks = json::array();
      const json& content = *list[open].find(blocks_key);
      // Kept pieces are taken in output order: pieces [0,2) and [3,5) of a five-block message give
      // blocks 0, 1, 3 and 4.
      for (std::size_t m : kept) {
        for (std::size_t k = read.pieces[m].block_first; k < read.pieces[m].block_end; ++k) {
          blocks.push_back(content[k]);
        }
      }
      message[std::string(blocks_key)] = std::move(blocks);
      out.push_back(std::move(message));
    }
    open = kNoWire;
    kept.clear();
  };
  for (const Placement& p : placements(fitted)) {
    // A placement with no source is a message the fit made, written in the body's shape by
    // `summary`.
    if (!p.source) {
      flush();
      out.push_back(summary(*p.message));
      continue;
    }
    const Piece& piece = read.pieces[*p.source];
    if (piece.first == kNoWire) continue;  // the system text stays where it is
    // The cut content replaces the body message's block list under blocks_key, and its other
    // members are kept.
    if (p.cut) {
      flush();
      json message = list[piece.first];
      message[std::string(blocks_key)] = *p.message->find("content");
      out.push_back(std::move(message));
      continue;
    }
    // Consecutive pieces of one body message gather into one write; a piece from a different
    // message closes the open one first.
    if (open != piece.first) flush();
    open = piece.first;
    kept.push_back(*p.source);
  }
  // Writes the last open message.
  flush();
  return out;
}

void carry_uncounted(const json& from, std::initializer_list<std::string_view> read_keys, json& to) {
  constexpr std::string_view kFitKeys[] = {"role",         "content",       "name",
                                           "tool_calls",   "tool_call_id",  "function_call",
                                           "function",     "id",            "type"};
  // Copies every member that neither kFitKeys nor read_keys names; a key already on `to` is
  // overwritten.
  for (const auto& item : from.items()) {
    const std::string& key = item.key();
    const auto named = [&key](std::string_view k) { return key == k; };
    if (std::any_of(std::begin(kFitKeys), std::end(kFitKeys), named) ||
        std::any_of(read_keys.begin(), read_keys.end(), named)) {
      continue;
    }
    to[key] = item.value();
  }
}

void check_estimate(const ChatOptions& options, std::string_view kind, const std::string& path,
                    std::vector<std::string>& errors) {
  // Only adds an error, led by the path, when the options give no estimate for this kind.
  if (!part_estimate(options, kind)) {
    errors.push_back(path + ": no token estimate for a block of type " + std::string(kind) +
                     " (set part_tokens_by_kind or part_tokens)");
  }
}

void append_word(std::string& text, std::string_view word) {
  if (word.empty()) return;
  // No space goes before the first word, and an empty word adds nothing.
  if (!text.empty()) text += ' ';
  text += word;
}

std::string marked(std::string_view kind, std::string_view name) {
  std::string out = "[";
  out += kind;
  // marked("function", "get") gives "[function get]"; marked("image") gives "[image]".
  if (!name.empty()) out.append(" ").append(name);
  out += ']';
  return out;
}

namespace {

// Indexed by ChatFormat's value. chat_format_name and chat_format_named convert by position, so
// this order must match the enum's.
const char* kFormatNames[] = {"openai-chat", "anthropic-messages", "openai-responses",
                              "gemini-contents"};

bool count_value(const json* value) {
  return value != nullptr && value->is_number_integer() &&
         (value->is_number_unsigned() || value->get<std::int64_t>() >= 0);
}

// The body's own limit on the reply, or 0.
std::uint64_t reply_limit(const json& body) {
  // The first key holding a valid count wins, in this order; an invalid value falls through to the
  // next key.
  for (const char* key : {"max_tokens", "max_completion_tokens", "max_output_tokens"}) {
    const json* value = member(body, key);
    if (count_value(value)) return value->get<std::uint64_t>();
  }
  // Gemini bodies nest their limit under generationConfig.maxOutputTokens.
  if (const json* config = member(body, "generationConfig"); config != nullptr && config->is_object()) {
    const json* value = member(*config, "maxOutputTokens");
    if (count_value(value)) return value->get<std::uint64_t>();
  }
  return 0;
}

// Reads the body, or says why not. For openai-chat the read messages are the
// body's own.
bool read_body(const json& body, ChatFormat format, const ChatOptions& options, WireRead& read,
               std::vector<std::string>& errors) {
  if (!body.is_object()) {
    errors.emplace_back("body: must be an object");
    return false;
  }
  switch (format) {
    case ChatFormat::OPENAI_CHAT: {
      // Only presence is checked here, not that the value is an array.
      const json* messages = member(body, "messages");
      if (messages == nullptr) {
        errors.emplace_back("messages: must be an array");
        return false;
      }
      read.messages = *messages;
      if (const json* tools = member(body, "tools")) read.tools = *tools;
      read.profile = options.profile;
      // Each message is one piece, its own body message; a list that is not an array gets no
      // pieces.
      for (std::size_t i = 0; messages->is_array() && i < messages->size(); ++i) {
        read.pieces.push_back(Piece{i, i + 1});
        read.sources.push_back(index_path("messages", i));
      }
      return true;
    }
    case ChatFormat::ANTHROPIC_MESSAGES:
      check_anthropic(body, "", options, errors);
      // The reader runs only on a body that passed its format's checks.
      if (!errors.empty()) return false;
      read = read_anthropic(body);
      return true;
    case ChatFormat::OPENAI_RESPONSES:
      check_responses(body, "", options, errors);
      if (!errors.empty()) return false;
      read = read_responses(body);
      return true;
    case ChatFormat::GEMINI_CONTENTS:
      check_gemini(body, "", options, errors);
      if (!errors.empty()) return false;
      read = read_gemini(body);
      return true;
  }
  // Reached only for a value outside the four named formats.
  errors.emplace_back("format: not a format");
  return false;
}

// An error of fit's naming a read message ("messages[4]...") names what the
// message was read from instead.
std::string body_path(std::string error, const WireRead& read) {
  // For example, "messages[4].content: bad" with sources[4] set to "input[2]" becomes "input[2]
  // (read as messages[4]).content: bad".
  constexpr std::string_view kHead = "messages[";
  if (!error.starts_with(kHead)) return error;
  const std::size_t close = error.find(']');
  std::size_t m = 0;
  // Reads the digits between the brackets as the read message's index.
  for (std::size_t k = kHead.size(); k < close; ++k) m = m * 10 + static_cast<std::size_t>(error[k] - '0');
  // An index with no source leaves the error as it was.
  if (m >= read.sources.size()) return error;
  return read.sources[m] + " (read as " + error.substr(0, close + 1) + ")" + error.substr(close + 1);
}

// A Chat Completions message as a report row shows it.
WireLabel label_chat(const json& message) {
  WireLabel label;
  if (const json* role = member(message, "role"); role != nullptr && role->is_string()) {
    label.role = role->get<std::string>();
  }
  // String content is taken whole; array parts become words, with non-text parts shown as [type].
  if (const json* content = member(message, "content"); content != nullptr && content->is_string()) {
    label.text = content->get<std::string>();
  } else if (content != nullptr && content->is_array()) {
    for (const json& part : *content) {
      const std::string& type = part.find("type")->get_ref<const std::string&>();
      append_word(label.text,
                  type == "text" ? part.find("text")->get_ref<const std::string&>() : marked(type));
    }
  }
  // tool_calls take precedence; function_call is read only when there is no tool_calls array.
  if (const json* calls = member(message, "tool_calls"); calls != nullptr && calls->is_array()) {
    for (const json& call : *calls) {
      append_word(label.text, marked("function", call.find("function")->find("name")->get_ref<const std::string&>()));
    }
  } else if (const json* call = member(message, "function_call"); call != nullptr && call->is_object()) {
    append_word(label.text, marked("function_call", call->find("name")->get_ref<const std::string&>()));
  }
  return label;
}

std::vector<WireLabel> labels_of(const json& body, ChatFormat format, const WireRead& read) {
  switch (format) {
    case ChatFormat::ANTHROPIC_MESSAGES:
      return label_anthropic(body, read);
    case ChatFormat::OPENAI_RESPONSES:
      return label_responses(body, read);
    case ChatFormat::GEMINI_CONTENTS:
      return label_gemini(body, read);
    // openai-chat labels its read messages, which are the body's own.
    default: {
      std::vector<WireLabel> labels;
      for (const json& message : read.messages) labels.push_back(label_chat(message));
      return labels;
    }
  }
}

json write_body(const json& body, ChatFormat format, const WireRead& read,
                const ChatFitResult& fitted) {
  switch (format) {
    case ChatFormat::ANTHROPIC_MESSAGES:
      return write_anthropic(body, read, fitted);
    case ChatFormat::OPENAI_RESPONSES:
      return write_responses(body, read, fitted);
    case ChatFormat::GEMINI_CONTENTS:
      return write_gemini(body, read, fitted);
    // For openai-chat the fitted list replaces messages, and every other member of the body is
    // kept.
    default: {
      json out = body;
      out["messages"] = *fitted.messages;
      return out;
    }
  }
}

// Shared by both store types. The steps run in order: read the body, derive the policy and
// options, map the caller's pins, fit, rename fit's errors to body paths, write back, place
// breakpoints and recheck the written body. Any failing step returns with errors.
template <typename Store>
ChatRequestResult fit_request_impl(const json& body, ChatFormat format,
                                   const ContextPolicy& policy, const ChatOptions& options,
                                   ITokenizer& tokenizer, IContextTransform* transform,
                                   Store* store, bool replay, const ChatEncodingCache* reuse) {
  ChatRequestResult result;
  WireRead read;
  if (!read_body(body, format, options, read, result.errors)) return result;
  ContextPolicy fitted_policy = policy;
  // A zero reserve takes the body's own reply limit, so max_tokens 1024 reserves 1024; a nonzero
  // reserve in the policy wins.
  if (fitted_policy.output_reserve == 0) fitted_policy.output_reserve = reply_limit(body);
  if (options.cache_breakpoints && format != ChatFormat::ANTHROPIC_MESSAGES) {
    result.errors.push_back("options.cache_breakpoints: only the anthropic-messages format "
                            "carries cache_control breakpoints");
    return result;
  }
  ChatOptions fitted_options = options;
  fitted_options.cache_breakpoints = false;  // placed on the written body below
  // The reader sets the profile; for openai-chat it is options.profile itself.
  fitted_options.profile = read.profile;
  // The pin list starts with the messages the format requires, and caller pins are appended after
  // them.
  fitted_options.pinned = read.required;
  // The caller pins the body's messages (items); each pins what it became.
  for (std::size_t k = 0; k < options.pinned.size(); ++k) {
    bool found = false;
    for (std::size_t m = 0; m < read.pieces.size(); ++m) {
      const Piece& piece = read.pieces[m];
      // Caller pins are body indices. Every read message whose piece spans the index is pinned, so
      // a body message read as three pieces pins all three.
      if (piece.first != kNoWire && piece.first <= options.pinned[k] && options.pinned[k] < piece.end) {
        fitted_options.pinned.push_back(m);
        found = true;
      }
    }
    // An index that no piece covers is an error, reported with the pin's position in
    // options.pinned.
    if (!found) {
      result.errors.push_back(index_path("options.pinned", k) + ": " +
                              decimal_text(options.pinned[k]) + " is not an index of the body's "
                              "messages");
    }
  }
  // All bad pins are reported together, before any fitting.
  if (!result.errors.empty()) return result;
  ChatFitResult fitted = fit_reusing(read.messages, read.tools, fitted_policy, fitted_options,
                                     tokenizer, transform, store, replay, reuse);
  // fit's errors name read messages; these now name the body's paths instead.
  for (std::string& error : fitted.errors) error = body_path(std::move(error), read);
  // Fills the ChatFitResult part of the result and leaves the request-only members for later.
  static_cast<ChatFitResult&>(result) = std::move(fitted);
  if (!result.errors.empty()) return result;
  json written = write_body(body, format, read, result);
  // Breakpoints are placed on the written body using the caller's own options, which may ask for
  // them.
  std::vector<std::string> breakpoints = place_cache_breakpoints(written, result, options);
  // The output is held to every rule the input was.
  std::vector<std::string> errors;
  // openai-chat output gets no format check here.
  if (format == ChatFormat::ANTHROPIC_MESSAGES) check_anthropic(written, "output.", options, errors);
  if (format == ChatFormat::OPENAI_RESPONSES) check_responses(written, "output.", options, errors);
  if (format == ChatFormat::GEMINI_CONTENTS) check_gemini(written, "output.", options, errors);
  // A written body that breaks its format's rules fails the call. Messages, report and after are
  // cleared, so only the errors remain.
  if (!errors.empty()) {
    result.errors = std::move(errors);
    result.messages.reset();
    result.report.clear();
    result.after = {};
    return result;
  }
  // These are set only on success; the read record's sources move into the result.
  result.sources = std::move(read.sources);
  result.breakpoints = std::move(breakpoints);
  result.body = std::move(written);
  return result;
}

}  // namespace

ChatRequestResult fit_request_reusing(const json& body, ChatFormat format,
                                      const ContextPolicy& policy, const ChatOptions& options,
                                      ITokenizer& tokenizer, IContextTransform* transform,
                                      ReplayStore* store, bool replay,
                                      const ChatEncodingCache* reuse) {
  // Forwards to the shared path with a ReplayStore.
  return fit_request_impl(body, format, policy, options, tokenizer, transform, store, replay,
                          reuse);
}

ChatRequestResult fit_request_reusing(const json& body, ChatFormat format,
                                      const ContextPolicy& policy, const ChatOptions& options,
                                      ITokenizer& tokenizer, IContextTransform* transform,
                                      IReplayBackend* backend, bool replay,
                                      const ChatEncodingCache* reuse) {
  return fit_request_impl(body, format, policy, options, tokenizer, transform, backend, replay,
                          reuse);
}

}  // namespace detail

std::string_view chat_format_name(ChatFormat format) noexcept {
  const auto k = static_cast<std::size_t>(format);
  // A value past the table gives an empty view.
  return k < std::size(detail::kFormatNames) ? detail::kFormatNames[k] : "";
}

std::optional<ChatFormat> chat_format_named(std::string_view name) noexcept {
  for (std::size_t k = 0; k < std::size(detail::kFormatNames); ++k) {
    // The inverse of chat_format_name by position; an unknown name gives nullopt.
    if (name == detail::kFormatNames[k]) return static_cast<ChatFormat>(k);
  }
  return std::nullopt;
}

ChatRequestMessages chat_request_messages(const json& body, ChatFormat format,
                                          const ChatOptions& options) {
  ChatRequestMessages out;
  detail::WireRead read;
  // A body that fails reading leaves rows, messages and tools empty, with only errors set.
  if (detail::read_body(body, format, options, read, out.errors)) {
    // The rows are labelled only once the messages' shapes are known sound.
    std::vector<std::string> shape_errors;
    // read_body checked the other formats' shapes; openai-chat's list is checked only here.
    if (format == ChatFormat::OPENAI_CHAT) {
      if (!read.messages.is_array()) {
        shape_errors.emplace_back("messages: must be an array");
      } else {
        (void)detail::check_shapes(read.messages, "messages", options, shape_errors);
      }
    }
    // With shape errors the rows stay empty, yet messages and tools are still returned.
    if (shape_errors.empty()) {
      std::vector<detail::WireLabel> labels = detail::labels_of(body, format, read);
      out.rows.reserve(labels.size());
      for (std::size_t m = 0; m < labels.size(); ++m) {
        // Sources and labels run one per read message in the same order, so m indexes both.
        out.rows.push_back(ChatRequestRow{std::move(read.sources[m]), std::move(labels[m].role),
                                          std::move(labels[m].text)});
      }
    }
    out.messages = std::move(read.messages);
    out.tools = std::move(read.tools);
  }
  return out;
}

ChatRequestResult fit_request(const json& body, ChatFormat format, const ContextPolicy& policy,
                              const ChatOptions& options, ITokenizer& tokenizer,
                              IContextTransform* transform, ReplayStore* store, bool replay) {
  // Passes no reuse cache, so nothing is copied from earlier encodings.
  return detail::fit_request_impl(body, format, policy, options, tokenizer, transform, store,
                                  replay, nullptr);
}

ChatRequestResult fit_request(const json& body, ChatFormat format, const ContextPolicy& policy,
                              const ChatOptions& options, ITokenizer& tokenizer,
                              IContextTransform* transform, IReplayBackend* backend,
                              bool replay) {
  return detail::fit_request_impl(body, format, policy, options, tokenizer, transform, backend,
                                  replay, nullptr);
}

}  // namespace Quillon::Core::Orchestration
