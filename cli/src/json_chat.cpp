// fit's request (messages or a request body, tools, policy and chat options)
// and its result.
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint64_t
#include <limits>       // std::numeric_limits
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::move, std::pair
#include <vector>       // std::vector

#include "json_fields.h"

namespace Quillon::Core::Orchestration::Cli {

using namespace codec;

// Turns a field's name into its flag by replacing underscores, e.g. "output_reserve" gives
// "--output-reserve".
std::string flag_of(std::string_view field) {
  std::string flag = "--";
  for (const char c : field) flag.push_back(c == '_' ? '-' : c);
  return flag;
}

namespace {

// The fields of `flags` written into the document's objects of the same
// names, so that one reader checks a field however it was given.
void add_flag_fields(Json& document, const Json& flags) {
  // A document that is not an object is left alone, for the reader to refuse with its own message.
  if (!document.is_object() || !flags.is_object()) return;
  for (const auto& [part, given] : flags.items()) {
    // A part with no flag fields is skipped, so that it never creates an empty object in the
    // document; an empty "chat" would still be read at its own step.
    if (!given.is_object() || given.empty()) continue;
    Json& into = document[part];
    // A missing or null part becomes an object that can take the flag fields.
    if (into.is_null()) into = Json::object();
    // Anything else in a part is left as it is, so the reader reports it with its own path.
    if (!into.is_object()) continue;  // refused by the reader, with its path
    for (const auto& [field, value] : given.items()) {
      // A field given both on the command line and in the document is an error; neither one
      // overrides the other.
      if (into.contains(field)) {
        fail(member_path(part, field), "given both as " + flag_of(field) + " and in the document");
      }
      // The flag's value is written as a document field, so the same reader checks it later.
      into[field] = value;
    }
  }
}

}  // namespace

// Lifts the large lists out of the document before reading it: messages and tools, or the body
// when a format is given. Each is replaced with an empty placeholder, so the rest is checked
// without copying them. It then merges the flag fields, fills in the default overflow policy and
// reads the policy and the chat options. Last, it returns the lifted values unpacked.
FitRequest read_fit_request(Json&& document, const Json& flags, std::optional<ChatFormat> format) {
  FitRequest request;
  request.format = format;
  // The messages, the tools and a body come back to the caller as they were
  // sent, so packed arrays among them are made ordinary arrays again.
  Json messages;
  Json tools;
  Json body;
  if (document.is_object()) {
    // With a format, the document carries the request's "body", and a "messages" field is refused.
    if (format) {
      if (document.contains("messages")) {
        fail("messages", "with --format the document holds the request's \"body\"");
      }
      const auto it = document.find("body");
      if (it != document.end()) {
        if (!it->is_object()) fail("body", expected("an object", *it));
        // The body is moved out; the empty object left in its place keeps "body" present for the
        // checks below.
        body = std::move(*it);
        *it = Json::object();
      }
    } else {
      // Both names are handled the same way: each value is moved out and an empty array is left in
      // its place.
      for (auto [name, out] : {std::pair<const char*, Json*>{"messages", &messages},
                               std::pair<const char*, Json*>{"tools", &tools}}) {
        const auto it = document.find(name);
        if (it == document.end()) continue;
        // tools may be null but messages may not. A binary value counts as an array because it is
        // a packed one.
        if (!it->is_array() && !it->is_binary() && !(out == &tools && it->is_null())) {
          fail(name, expected("an array", *it));
        }
        *out = std::move(*it);
        *it = Json::array();
      }
    }
  }
  // Merged after the lifting, so the flag fields only ever join the small rest of the document.
  add_flag_fields(document, flags);
  // As for fit in the libraries: the chat library's overflow policy unless
  // the policy names another.
  if (document.is_object()) {
    const auto it = document.find("policy");
    // Only a policy that is an object lacking overflow_policy is filled in; a missing or
    // non-object policy is left for the reader to refuse.
    if (it != document.end() && it->is_object() && !it->contains("overflow_policy")) {
      (*it)["overflow_policy"] =
          kOverflowPolicyNames[static_cast<std::size_t>(kChatDefaultOverflowPolicy)];
    }
  }
  Fields fields(document, "");
  const char* list_name = format ? "body" : "messages";
  // Checked on the document, where a lifted list's placeholder still stands, so a list that was
  // lifted counts as present.
  if (!document.contains(list_name)) fail(list_name, "missing required field");
  if (format) {
    // The lifted field is only marked known; its value is no longer in the document to read.
    fields.known("body");
  } else {
    fields.known("messages").known("tools");
  }
  fields.known("chat");
  // A missing "policy" stops the read here, before any chat option is looked at.
  fields.required("policy", request.policy);
  ChatOptions& options = request.chat;
  // Set before reading, so an absent "chat" or "chat.profile" leaves the library's default
  // profile.
  options.profile = kChatDefaultProfile;
  if (const auto it = document.find("chat"); it != document.end()) {
    std::vector<std::uint64_t> pinned;
    std::vector<std::pair<std::string, std::uint64_t>> by_kind;
    Fields chat(*it, "chat");
    chat.optional("profile", options.profile)
        .optional("partial", options.partial)
        .optional("pinned", pinned)
        .optional("per_message", options.per_message)
        .optional("per_name", options.per_name)
        .optional("reply_priming", options.reply_priming)
        .optional("part_tokens", options.part_tokens)
        .known("part_tokens_by_kind")
        .optional("framing_token", options.framing_token)
        .optional("summary_role", options.summary_role)
        .optional("summary_prefix", options.summary_prefix)
        .optional("summary_tokens", options.summary_tokens)
        .optional("cache", options.prompt_cache)
        .optional("low_water", options.low_water)
        .optional("cache_cold", options.cache_cold)
        .optional("cache_breakpoints", options.cache_breakpoints)
        .optional("cache_min_tokens", options.cache_min_tokens)
        .optional("cache_ttl", options.cache_ttl)
        .optional("uncounted_bytes_limit", options.uncounted_bytes_limit)
        .done();
    // Read by hand because its keys are free kind names, each mapped to a count. The
    // DocumentBuilder has already refused duplicate keys.
    if (const auto kinds = it->find("part_tokens_by_kind"); kinds != it->end()) {
      if (!kinds->is_object()) fail("chat.part_tokens_by_kind", expected("an object", *kinds));
      for (const auto& [kind, tokens] : kinds->items()) {
        std::uint64_t count = 0;
        // Each count gets its own path, e.g. chat.part_tokens_by_kind.image, so an error names the
        // kind.
        read_value(tokens, member_path("chat.part_tokens_by_kind", kind), count);
        options.part_tokens_by_kind.insert_or_assign(kind, count);
      }
    }
    for (std::size_t i = 0; i < pinned.size(); ++i) {
      // Each 64-bit index is checked against size_t before the narrowing assign below; the check
      // can fail only where size_t is narrower.
      if (pinned[i] > std::numeric_limits<std::size_t>::max()) {
        fail(element_path("chat.pinned", i), "out of range");
      }
    }
    options.pinned.assign(pinned.begin(), pinned.end());
  }
  // Unknown top-level fields are refused only after the chat options are read, so a fault inside
  // "chat" is reported first.
  fields.done();
  request.messages = unpacked(std::move(messages));
  request.tools = unpacked(std::move(tools));
  request.body = unpacked(std::move(body));
  return request;
}

namespace {

// A result with no messages writes only its errors. Otherwise it writes the messages, one report
// entry per input message, the token totals and the governed context. `out` may already hold
// members, so the request writer can put "body" first.
OrderedJson write_chat_result(ChatFitResult&& result, const std::vector<std::string>* sources,
                              OrderedJson out) {
  if (!result.messages) {
    out["errors"] = result.errors;
    return out;
  }
  // The messages are copied into the output and then freed from the result.
  out["messages"] = OrderedJson(*result.messages);
  result.messages.reset();
  OrderedJson report = OrderedJson::array();
  for (std::size_t i = 0; i < result.report.size(); ++i) {
    const ChatMessageReport& entry = result.report[i];
    OrderedJson item;
    item["fate"] = enum_name(entry.fate, kChatFateNames);
    item["output_index"] =
        entry.output_index ? OrderedJson(u64(*entry.output_index)) : OrderedJson(nullptr);
    item["tokens_cut"] = u64(entry.tokens_cut);
    item["operation_identity"] = entry.operation_identity;
    item["loss"] = u64(entry.loss);
    item["unit"] = entry.unit;
    item["category"] = enum_name(entry.category, kCategoryNames);
    // Sources line up with report entries by index; an entry past the end of the list gets no
    // "source".
    if (sources != nullptr && i < sources->size()) item["source"] = (*sources)[i];
    report.push_back(std::move(item));
  }
  out["report"] = std::move(report);
  const auto totals = [](const ChatTokenTotals& counted) {
    OrderedJson item;
    for (std::size_t i = 0; i < counted.by_category.size(); ++i) {
      // The totals are keyed by category name, using each by_category index as an index into
      // kCategoryNames.
      item[std::string(kCategoryNames[i])] = u64(counted.by_category[i]);
    }
    item["total"] = u64(counted.total);
    return item;
  };
  out["tokens_before"] = totals(result.before);
  out["tokens_after"] = totals(result.after);
  out["cut_moved"] = result.cut_moved;
  out["stable_prefix_tokens"] = u64(result.stable_prefix_tokens);
  out["headroom_tokens"] = u64(result.headroom_tokens);
  // write_result wraps the context as {"context": ...}; only that member is kept.
  out["context"] = std::move(write_result(std::move(result.governance))["context"]);
  return out;
}

}  // namespace

OrderedJson write_fit_result(ChatFitResult&& result) {
  // Messages form: no body, no sources and no breakpoints.
  return write_chat_result(std::move(result), nullptr, OrderedJson::object());
}

OrderedJson write_request_result(ChatRequestResult&& result) {
  OrderedJson out = OrderedJson::object();
  // The body is written only when the fit produced messages, and it comes ahead of them in the
  // output.
  if (result.body && result.messages) {
    out["body"] = OrderedJson(*result.body);
    result.body.reset();
  }
  // Moved out first, because result itself is moved on the next line.
  const std::vector<std::string> sources = std::move(result.sources);
  const std::vector<std::string> breakpoints = std::move(result.breakpoints);
  out = write_chat_result(std::move(result), &sources, std::move(out));
  // Breakpoints are written only next to messages, that is, after a successful fit.
  if (out.contains("messages")) out["breakpoints"] = breakpoints;
  return out;
}

}  // namespace Quillon::Core::Orchestration::Cli
