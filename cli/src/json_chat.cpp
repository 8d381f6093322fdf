// fit's request (messages, tools, policy and chat options) and its result.
#include <array>        // std::array
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint64_t
#include <limits>       // std::numeric_limits
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::move, std::pair
#include <vector>       // std::vector

#include "json_fields.h"

namespace Quillon::Core::Orchestration::Cli {

using namespace codec;

FitRequest read_fit_request(Json&& document) {
  FitRequest request;
  // The messages and the tools come back to the caller as they were sent,
  // so packed arrays among them are made ordinary arrays again.
  Json messages;
  Json tools;
  if (document.is_object()) {
    for (auto [name, out] : {std::pair<const char*, Json*>{"messages", &messages},
                             std::pair<const char*, Json*>{"tools", &tools}}) {
      const auto it = document.find(name);
      if (it == document.end()) continue;
      if (!it->is_array() && !it->is_binary() && !(out == &tools && it->is_null())) {
        fail(name, expected("an array", *it));
      }
      *out = std::move(*it);
      *it = Json::array();
    }
  }
  // As for fit in the libraries, TRUNCATE unless the policy names another.
  if (document.is_object()) {
    const auto it = document.find("policy");
    if (it != document.end() && it->is_object() && !it->contains("overflow_policy")) {
      (*it)["overflow_policy"] = "TRUNCATE";
    }
  }
  Fields fields(document, "");
  if (!document.contains("messages")) fail("messages", "missing required field");
  fields.known("messages").known("tools").known("chat");
  fields.required("policy", request.policy);
  if (const auto it = document.find("chat"); it != document.end()) {
    ChatOptions& options = request.chat;
    std::string profile = "openai";
    std::vector<std::uint64_t> pinned;
    Fields(*it, "chat")
        .optional("profile", profile)
        .optional("partial", options.partial)
        .optional("pinned", pinned)
        .optional("per_message", options.per_message)
        .optional("per_name", options.per_name)
        .optional("reply_priming", options.reply_priming)
        .optional("part_tokens", options.part_tokens)
        .optional("summary_role", options.summary_role)
        .optional("summary_prefix", options.summary_prefix)
        .optional("summary_tokens", options.summary_tokens)
        .optional("cache", options.prompt_cache)
        .optional("low_water", options.low_water)
        .optional("cache_cold", options.cache_cold)
        .done();
    if (profile == "openai") {
      options.profile = ChatProfile::OPENAI;
    } else if (profile == "anthropic") {
      options.profile = ChatProfile::ANTHROPIC;
    } else if (profile == "alternating") {
      options.profile = ChatProfile::ALTERNATING;
    } else {
      fail("chat.profile",
           "unknown profile " + codec::quoted(profile) + " (openai, anthropic or alternating)");
    }
    for (std::size_t i = 0; i < pinned.size(); ++i) {
      if (pinned[i] > std::numeric_limits<std::size_t>::max()) {
        fail(element_path("chat.pinned", i), "out of range");
      }
    }
    options.pinned.assign(pinned.begin(), pinned.end());
  }
  fields.done();
  request.messages = unpacked(std::move(messages));
  request.tools = unpacked(std::move(tools));
  return request;
}

OrderedJson write_fit_result(ChatFitResult&& result) {
  OrderedJson out;
  if (!result.messages) {
    out["errors"] = result.errors;
    return out;
  }
  out["messages"] = OrderedJson(*result.messages);
  result.messages.reset();
  static constexpr std::array<std::string_view, 5> kFateNames = {"kept", "shortened", "dropped",
                                                                 "summarised", "externalised"};
  OrderedJson report = OrderedJson::array();
  for (const ChatMessageReport& entry : result.report) {
    OrderedJson item;
    item["fate"] = enum_name(entry.fate, kFateNames);
    item["output_index"] =
        entry.output_index ? OrderedJson(u64(*entry.output_index)) : OrderedJson(nullptr);
    item["tokens_cut"] = u64(entry.tokens_cut);
    item["operation_identity"] = entry.operation_identity;
    item["loss"] = u64(entry.loss);
    report.push_back(std::move(item));
  }
  out["report"] = std::move(report);
  const auto totals = [](const ChatTokenTotals& counted) {
    OrderedJson item;
    for (std::size_t i = 0; i < counted.by_category.size(); ++i) {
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
  out["context"] = std::move(write_result(std::move(result.governance))["context"]);
  return out;
}

}  // namespace Quillon::Core::Orchestration::Cli
