// A provider's request body read as Chat Completions messages, each linked to
// the part of the body it came from, and the fitted messages written back in
// the body's own shape. One reader and writer per format, each in its own
// file; the driver (wire_request.cpp) runs fit() between them.
#pragma once

#include <cstddef>      // std::size_t
#include <functional>   // std::function
#include <initializer_list>  // std::initializer_list
#include <limits>       // std::numeric_limits
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "context_governor/chat.h"
#include "context_governor/chat_request.h"
#include "message_fields.h"

namespace Quillon::Core::Orchestration::detail {

inline constexpr std::size_t kNoWire = std::numeric_limits<std::size_t>::max();

// Where a read message came from: the body's messages (items) [first, end),
// and, when it is a share of one message's content, the blocks
// [block_first, block_end) of it. first == kNoWire: the system text.
struct Piece {
  std::size_t first = kNoWire;
  std::size_t end = kNoWire;
  bool blocks = false;
  std::size_t block_first = 0;
  std::size_t block_end = 0;
};

struct WireRead {
  json messages = json::array();
  json tools;  // null or an array
  std::vector<Piece> pieces;          // one per message
  std::vector<std::string> sources;   // one per message: its path in the body
  std::vector<std::size_t> required;  // messages the format never lets go
  ChatProfile profile = ChatProfile::OPENAI;

  void add(json message, Piece piece, std::string source) {
    messages.push_back(std::move(message));
    pieces.push_back(piece);
    sources.push_back(std::move(source));
  }
};

// What stands at one index of the fitted list.
struct Placement {
  const json* message = nullptr;        // the fitted message
  std::optional<std::size_t> source;    // the read message it is, when kept or cut
  bool cut = false;                     // its string content was cut
};

// The fitted list of a successful fit, each message with where it came from.
std::vector<Placement> placements(const ChatFitResult& fitted);

// A list whose messages each became one or more read messages, written
// back: a message all of whose read messages were kept comes back as it
// was; one that kept only some keeps their blocks (under `blocks_key`) in
// order; a cut message keeps its members with its content cut; a message the
// call made is written by `summary`.
json write_grouped(const json& list, std::string_view blocks_key, const WireRead& read,
                   const ChatFitResult& fitted, const std::function<json(const json&)>& summary);

// Copies the members of `from` that neither `read_keys` nor fit's own
// fields name onto `to`, so that what travels uncounted is held to
// ChatOptions::uncounted_bytes_limit as in a message list.
void carry_uncounted(const json& from, std::initializer_list<std::string_view> read_keys, json& to);

// The estimate check of an opaque block or item of type `kind` at `path`.
void check_estimate(const ChatOptions& options, std::string_view kind, const std::string& path,
                    std::vector<std::string>& errors);

// fit() and fit_request() drawing on encodings made before: `reuse`, when
// given, holds encodings that are copied into options.cache instead of
// encoding their texts again. The result is the call's without `reuse`.
ChatFitResult fit_reusing(const json& messages, const json& tools, const ContextPolicy& policy,
                          const ChatOptions& options, ITokenizer& tokenizer,
                          IContextTransform* transform, ReplayStore* store, bool replay,
                          const ChatEncodingCache* reuse);
ChatFitResult fit_reusing(const json& messages, const json& tools, const ContextPolicy& policy,
                          const ChatOptions& options, ITokenizer& tokenizer,
                          IContextTransform* transform, IReplayBackend* backend, bool replay,
                          const ChatEncodingCache* reuse);
ChatRequestResult fit_request_reusing(const json& body, ChatFormat format,
                                      const ContextPolicy& policy, const ChatOptions& options,
                                      ITokenizer& tokenizer, IContextTransform* transform,
                                      ReplayStore* store, bool replay,
                                      const ChatEncodingCache* reuse);
ChatRequestResult fit_request_reusing(const json& body, ChatFormat format,
                                      const ContextPolicy& policy, const ChatOptions& options,
                                      ITokenizer& tokenizer, IContextTransform* transform,
                                      IReplayBackend* backend, bool replay,
                                      const ChatEncodingCache* reuse);

// A read message in the provider's own terms, for a report's row: the role
// or item type the body gives it, and a short text (its text blocks or parts;
// tool calls, tool results and opaque blocks as "[kind name]").
struct WireLabel {
  std::string role;
  std::string text;
};

// Appends `word` to `text`, a space between.
void append_word(std::string& text, std::string_view word);
// "[kind]", or "[kind name]" when `name` is not empty.
std::string marked(std::string_view kind, std::string_view name = {});

// The shape of one message (item, content) of a body's list at index `i`,
// checked alone: what check_<format> checks of it before the rules between
// messages, its paths led by "".

// anthropic-messages. `root` leads every path ("" for the input, "output."
// for the body about to be returned).
void check_anthropic(const json& body, std::string_view root, const ChatOptions& options,
                     std::vector<std::string>& errors);
void check_anthropic_message(const json& message, std::size_t i, const ChatOptions& options,
                             std::vector<std::string>& errors);
WireRead read_anthropic(const json& body);
json write_anthropic(const json& body, const WireRead& read, const ChatFitResult& fitted);
std::vector<WireLabel> label_anthropic(const json& body, const WireRead& read);

// openai-responses.
void check_responses(const json& body, std::string_view root, const ChatOptions& options,
                     std::vector<std::string>& errors);
void check_responses_item(const json& item, std::size_t i, const ChatOptions& options,
                          std::vector<std::string>& errors);
WireRead read_responses(const json& body);
json write_responses(const json& body, const WireRead& read, const ChatFitResult& fitted);
std::vector<WireLabel> label_responses(const json& body, const WireRead& read);

// gemini-contents.
void check_gemini(const json& body, std::string_view root, const ChatOptions& options,
                  std::vector<std::string>& errors);
void check_gemini_content(const json& content, std::size_t i, const ChatOptions& options,
                          std::vector<std::string>& errors);
WireRead read_gemini(const json& body);
json write_gemini(const json& body, const WireRead& read, const ChatFitResult& fitted);
std::vector<WireLabel> label_gemini(const json& body, const WireRead& read);

}  // namespace Quillon::Core::Orchestration::detail
