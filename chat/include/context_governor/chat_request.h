// Whole request bodies in a provider's own wire format: fit_request reads the
// body into the Chat Completions messages fit() works on, fits them with the
// same units, decisions and rendering, and writes the fitted messages back in
// the body's own shape, every other field of the body passed through.
//
// Formats:
//   "openai-chat"         {"messages": [...], "tools": [...]}: fit() itself.
//   "anthropic-messages"  {"system": ..., "messages": [...], "tools": [...]}:
//                         an assistant message's text and other blocks are
//                         its content, its tool_use blocks its tool calls
//                         (arguments: the compact JSON of `input`); the
//                         tool_result blocks leading the next user message
//                         are tool messages, the user message's other blocks
//                         one user message after them. `system` is a
//                         leading system message. Profile ANTHROPIC.
//   "openai-responses"    {"instructions": ..., "input": [...], "tools": [...]}:
//                         a message item is a message (input_text and
//                         output_text parts are text), a batch of
//                         function_call items one assistant message with
//                         tool calls, each function_call_output a tool
//                         message; a reasoning item goes with the item after
//                         it, as a part of the message that item becomes.
//                         `instructions` is a leading system message.
//                         Profile OPENAI.
//   "gemini-contents"     {"systemInstruction": ..., "contents": [...], "tools": [...]}:
//                         a model turn's text and other parts are its
//                         content, its functionCall parts its tool calls
//                         (arguments: the compact JSON of `args`; id: the
//                         call's own, or its path); the functionResponse
//                         parts leading the next user turn are tool messages
//                         (content: the compact JSON of `response`), matched
//                         by id or else by name in order, and the turn's
//                         other parts one user message after them. A
//                         thoughtSignature is an opaque part of its own.
//                         Profile ANTHROPIC.
//
// Every block or item that is not text (image, document, thinking,
// redacted_thinking, compaction, reasoning, a Gemini thought or
// thoughtSignature, ...) is opaque: it is copied byte
// for byte, never read as text, cut or summarised on its own, and costs
// ChatOptions::part_tokens_by_kind[its type] (or part_tokens); without an
// estimate it is an input error naming its path.
//
// What the format requires is pinned (never reduced): under
// anthropic-messages every message after the last plain user turn (one
// without tool_result blocks), the last assistant message when it carries
// thinking, and a message with a compaction block and everything after it
// (from the plain user turn before it, so that the output still opens with
// one); under openai-responses a compaction item and everything after it;
// under gemini-contents every turn after the last plain user turn (one
// without functionResponse parts), with its thought signatures.
// ChatOptions::pinned holds indices of the body's messages (input items);
// each pins every message it becomes.
//
// Writing: a message or item the call did not reduce comes back as the very
// same JSON; a user message whose leading tool_results and later blocks went
// different ways keeps the blocks that stay; a summary is a user (or
// summary_role) turn with one text block, a message item with one
// input_text part, or a user (model) turn with one text part, holding
// summary_prefix and the summary; a cut message
// keeps its own members with its string content cut. The output body is
// checked against every rule the input was before it is returned.
//
// The output reserve is the policy's, or, when that is 0, the body's own
// limit on the reply: max_tokens, max_completion_tokens, max_output_tokens
// or generationConfig.maxOutputTokens.
#pragma once

#include <cstddef>      // std::nullptr_t, std::size_t
#include <cstdint>      // std::uint8_t
#include <memory>       // std::unique_ptr
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include <nlohmann/json.hpp>  // nlohmann::json

#include "context_governor/chat.h"

namespace Quillon::Core::Orchestration {

enum class ChatFormat : std::uint8_t {
  OPENAI_CHAT = 0,
  ANTHROPIC_MESSAGES = 1,
  OPENAI_RESPONSES = 2,
  GEMINI_CONTENTS = 3,
};

// "openai-chat", "anthropic-messages", "openai-responses", "gemini-contents".
[[nodiscard]] std::string_view chat_format_name(ChatFormat format) noexcept;
// The format with that name, or none.
[[nodiscard]] std::optional<ChatFormat> chat_format_named(std::string_view name) noexcept;

struct ChatRequestResult : ChatFitResult {
  // The fitted body, present exactly when `errors` is empty. `messages`
  // holds the fitted list as fit() saw it (Chat Completions shape), and
  // `report` has one entry per message of that list.
  std::optional<nlohmann::json> body;
  // For each entry of `report`: the path in the body of what that message
  // was read from ("system", "messages[3]", "input[5]").
  std::vector<std::string> sources;
  // The paths in `body` where the call placed a cache_control breakpoint
  // (ChatOptions::cache_breakpoints), in the order the provider reads them.
  std::vector<std::string> breakpoints;
};

// One message as read from a body, in the provider's own terms rather than
// the Chat Completions shape it is fitted as: what a report's row shows.
struct ChatRequestRow {
  // Its path in the body: "system", "messages[3]", "input[5]", "contents[2]".
  std::string source;
  // The role the body gives it ("user", "assistant", "model", "developer"),
  // or, for a Responses item that is not a message, its type
  // ("function_call", "function_call_output", "reasoning"); a body's system
  // text (system, instructions, systemInstruction) is "system".
  std::string role;
  // Its text blocks or parts, separated by spaces, with tool calls, tool
  // results and opaque blocks as their kind and name: "[tool_use get_weather]",
  // "[tool_result toolu_1] sunny", "[functionCall get_weather]",
  // "[function_call_output call_1] rain", "[thinking]", "[reasoning]",
  // "[thoughtSignature]", "[image]".
  std::string text;
};

// The Chat Completions messages and tools a body is fitted as, with the
// errors that refuse the body; a TextSummariser for fit_request is made with
// these messages.
struct ChatRequestMessages {
  nlohmann::json messages;  // a JSON array; null when refused
  nlohmann::json tools;     // null or a JSON array
  std::vector<std::string> errors;
  // One per message of `messages`; empty when the body is refused (or, for
  // openai-chat, when a message's shape is).
  std::vector<ChatRequestRow> rows;
};

[[nodiscard]] ChatRequestMessages chat_request_messages(const nlohmann::json& body,
                                                        ChatFormat format,
                                                        const ChatOptions& options);

[[nodiscard]] ChatRequestResult fit_request(const nlohmann::json& body, ChatFormat format,
                                            const ContextPolicy& policy,
                                            const ChatOptions& options, ITokenizer& tokenizer,
                                            IContextTransform* transform, ReplayStore* store,
                                            bool replay);
[[nodiscard]] ChatRequestResult fit_request(const nlohmann::json& body, ChatFormat format,
                                            const ContextPolicy& policy,
                                            const ChatOptions& options, ITokenizer& tokenizer,
                                            IContextTransform* transform,
                                            IReplayBackend* backend, bool replay);
[[nodiscard]] inline ChatRequestResult fit_request(const nlohmann::json& body, ChatFormat format,
                                                   const ContextPolicy& policy,
                                                   const ChatOptions& options,
                                                   ITokenizer& tokenizer,
                                                   IContextTransform* transform, std::nullptr_t,
                                                   bool replay) {
  return fit_request(body, format, policy, options, tokenizer, transform,
                     static_cast<ReplayStore*>(nullptr), replay);
}

// A request body held between turns, in one format, for a runtime that
// fits the same growing conversation every turn: fit() gives exactly what
// fit_request() gives for body() with the same arguments, and keeps the
// encodings of the body's texts from call to call, so that each text is
// encoded once (the call's segments are kept too, and only those that
// changed are written again). The cut that holds (ChatOptions::prompt_cache)
// is the rule's, as in fit_request: it keeps no state.
//
// The body starts as {"messages": []} ("input" for openai-responses,
// "contents" for gemini-contents). append() adds one entry to that list: a
// Chat Completions message, an Anthropic message, a Responses input item or
// a Gemini content. It refuses an entry whose own shape the format refuses
// (its path is the index it would take: "contents[4].parts[0]: ..."),
// except for a part or block that is not text, which is checked against the
// estimates when fitted; the rules between entries (a tool_use answered at
// the start of the next user message, a batch of function calls answered
// directly after it, alternation) are checked by fit, so a call and its
// results are appended one at a time. assign() replaces the whole body,
// every other field (system, instructions, systemInstruction, tools,
// max_tokens, ...) included, checked the same way; to append to a body whose
// `input` is a string, assign one whose input is a list.
//
// The conversation keeps its own encodings: a call's options.cache must be
// null. Encodings of texts no longer held are released by the first call
// after assign(). A TextSummariser for fit() is made with
// chat_request_messages(body(), format(), options). The conversation
// borrows the tokenizer; use it from one thread at a time. One moved from
// may only be assigned to or destroyed.
class ChatRequestConversation {
 public:
  ChatRequestConversation(ITokenizer& tokenizer, ChatFormat format);
  ChatRequestConversation(const ChatRequestConversation&) = delete;
  ChatRequestConversation& operator=(const ChatRequestConversation&) = delete;
  ChatRequestConversation(ChatRequestConversation&&) noexcept;
  ChatRequestConversation& operator=(ChatRequestConversation&&) noexcept;
  ~ChatRequestConversation();

  // Appends `entry` to the body's list, or returns the errors that refuse it
  // and holds nothing new.
  std::vector<std::string> append(nlohmann::json entry);
  // Replaces the held body with `body` (a JSON object whose list is an
  // array, or a string `input`), or returns the errors that refuse it and
  // keeps the body as it was.
  std::vector<std::string> assign(nlohmann::json body);

  // The held body.
  [[nodiscard]] const nlohmann::json& body() const noexcept { return body_; }
  [[nodiscard]] ChatFormat format() const noexcept { return format_; }
  // The body's list ("messages", "input" or "contents"): a JSON array, or
  // the string `input` of an openai-responses body.
  [[nodiscard]] const nlohmann::json& entries() const noexcept;
  // The entries of the body's list (1 for a string `input`).
  [[nodiscard]] std::size_t size() const noexcept;

  // Fits the held body, as fit_request() does.
  [[nodiscard]] ChatRequestResult fit(const ContextPolicy& policy, const ChatOptions& options,
                                      IContextTransform* transform, ReplayStore* store,
                                      bool replay);
  [[nodiscard]] ChatRequestResult fit(const ContextPolicy& policy, const ChatOptions& options,
                                      IContextTransform* transform, IReplayBackend* backend,
                                      bool replay);
  [[nodiscard]] ChatRequestResult fit(const ContextPolicy& policy, const ChatOptions& options,
                                      IContextTransform* transform, std::nullptr_t,
                                      bool replay) {
    return fit(policy, options, transform, static_cast<ReplayStore*>(nullptr), replay);
  }

 private:
  template <typename Store>
  ChatRequestResult fit_held(const ContextPolicy& policy, const ChatOptions& options,
                             IContextTransform* transform, Store* store, bool replay);

  ITokenizer* tokenizer_;
  ChatFormat format_;
  nlohmann::json body_;
  std::unique_ptr<ChatEncodingCache> cache_;
  // After assign(): the encodings made for the body before, reused by the
  // next call and then released.
  std::unique_ptr<ChatEncodingCache> previous_;
};

}  // namespace Quillon::Core::Orchestration
