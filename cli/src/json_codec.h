// The command's JSON documents: reading requests, policies, graphs, replay
// records and transform replies into the library's records, and writing
// results, records and transform requests back out (docs/json-format.md).
//
// Field names are the C++ field names, enumerations are written by name and
// unsigned 64-bit values are written as decimal strings, since JavaScript
// readers lose precision past 2^53. Reading is strict: an unknown field, a
// duplicate field, a wrong type, an unknown enumeration name or a value out
// of range throws InputError naming the JSON path of the fault, so that a
// typo never passes silently.
#pragma once

#include <cstddef>     // std::size_t
#include <cstdint>     // std::uint64_t
#include <functional>  // std::function
#include <optional>    // std::optional
#include <nlohmann/json.hpp>
#include <stdexcept>    // std::runtime_error
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "context_governor/chat.h"
#include "context_governor/chat_request.h"
#include "context_governor/context.h"
#include "context_governor/graph.h"
#include "context_governor/transform.h"

namespace Quillon::Core::Orchestration::Cli {

using Json = nlohmann::json;
// Output keeps the C++ field order, so documents are stable byte for byte.
using OrderedJson = nlohmann::ordered_json;

// A document that does not read as what it should be. what() is
// "<json path>: <fault>", or "malformed JSON: ..." when it does not parse.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How deeply arrays and objects may nest in a document; the command's own
// documents need six levels at most.
inline constexpr std::size_t kMaxDepth = 64;

// Parses `text`, refusing a field given twice in one object, nesting deeper
// than kMaxDepth, a number past a double's range and a NUL byte anywhere.
// Throws InputError. Arrays of whole numbers below 2^32 come back as binary
// values of four bytes per number, which the readers below take for arrays.
[[nodiscard]] Json parse_document(std::string_view text);

// What `govern` is called with.
struct GovernRequest {
  ContextPolicy policy;
  std::vector<ContextSegment> segments;
};

// `value` with every packed array (see parse_document) made an ordinary
// array of numbers again, for JSON that goes back out as it came in.
[[nodiscard]] Json unpacked(Json&& value);

// What `fit` is called with. `messages` is a JSON array and `tools` an array
// or null, both as ordinary JSON (no packed arrays). With a wire format,
// `body` is the request body in that format (as ordinary JSON) and
// `messages` and `tools` are left for the caller to read from it.
struct FitRequest {
  Json messages;
  Json tools;
  ContextPolicy policy;
  ChatOptions chat;
  std::optional<ChatFormat> format;
  Json body;
};

// The flag that gives a document field: "output_reserve" is --output-reserve.
[[nodiscard]] std::string flag_of(std::string_view field);

// Each throws InputError on the first fault found. read_request frees the
// document's parts as it reads them.
[[nodiscard]] GovernRequest read_request(Json&& document);
// `flags` holds the fields given on the command line, {"policy": {...},
// "chat": {...}}, each named as in the document; a field given both there
// and in the document is a fault. With `format`, the document holds the
// request's "body" in place of "messages" and "tools".
[[nodiscard]] FitRequest read_fit_request(Json&& document, const Json& flags = Json::object(),
                                          std::optional<ChatFormat> format = std::nullopt);
[[nodiscard]] ContextPolicy read_policy(const Json& document);
[[nodiscard]] OrchestrationGraph read_graph(const Json& document);
[[nodiscard]] TransformProvenance read_record(const Json& document);
// A govern result as write_result writes it: exactly one of a context and
// at least one message.
[[nodiscard]] GovernanceResult read_result(const Json& document);

// A transform command's reply to the request with the same `id`: either a
// result or the command's own message.
struct TransformReply {
  std::uint64_t id = 0;
  TransformResult result;
  std::string error;
  bool failed = false;
};
[[nodiscard]] TransformReply read_transform_reply(const Json& document);

// A transform command's reply to a text request (fit): the summary text or
// the command's own message.
struct TextReply {
  std::uint64_t id = 0;
  std::string text;
  std::string error;
  bool failed = false;
};
[[nodiscard]] TextReply read_text_reply(const Json& document);

// Frees the result's token lists as it writes them.
[[nodiscard]] OrderedJson write_result(GovernanceResult&& result);
[[nodiscard]] OrderedJson write_record(const TransformProvenance& record);
// The request line numbered `id`, the number its reply echoes.
[[nodiscard]] OrderedJson write_transform_request(std::uint64_t id,
                                                  const TransformRequest& request);

// The request line numbered `id` that asks for a summary of `transcript` in
// at most `target_tokens` tokens.
[[nodiscard]] OrderedJson write_text_request(std::uint64_t id, std::string_view transcript,
                                             std::uint64_t target_tokens);
// fit's result: the messages, the report, the token totals and the governed
// context as write_result writes it, or the errors alone. Frees the result's
// token lists as it writes them.
[[nodiscard]] OrderedJson write_fit_result(ChatFitResult&& result);
// fit's result for a request body in its wire format: the fitted "body"
// first, then what write_fit_result writes, each report entry with the
// "source" in the body its message was read from, and last the
// "breakpoints" placed in the body.
[[nodiscard]] OrderedJson write_request_result(ChatRequestResult&& result);

// Indented by two spaces, with arrays of plain values (token lists) kept on
// one line; ends with a line feed. Bytes that are not UTF-8 are written as
// U+FFFD.
[[nodiscard]] std::string pretty(const OrderedJson& document);
// One line and a line feed.
[[nodiscard]] std::string compact(const OrderedJson& document);
// The text of compact() (`one_line`) or pretty(), handed to `write` in pieces
// of about a megabyte, so that a long document is never held whole.
void write_document(const OrderedJson& document, bool one_line,
                    const std::function<void(std::string_view)>& write);

// Whether `text` is an unsigned 64-bit value in decimal_text's form: digits
// only, no leading zero except "0" itself, at most 2^64 - 1.
[[nodiscard]] bool is_decimal_u64(std::string_view text) noexcept;

}  // namespace Quillon::Core::Orchestration::Cli
