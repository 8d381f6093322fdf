// Policies, options, lists and comparisons shared by fit's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "context_governor/chat.h"

namespace Quillon::Core::Orchestration::Testing::Fit {

using nlohmann::json;

inline ContextPolicy policy_of(std::uint64_t window,
                               OverflowPolicy overflow = OverflowPolicy::TRUNCATE) {
  ContextPolicy policy;
  policy.window = window;
  policy.overflow_policy = overflow;
  policy.transform_id = "text-summariser";
  policy.model_id = "model-7";
  policy.prompt_id = "prompt-3";
  return policy;
}

inline ChatOptions small_options(ChatProfile profile = ChatProfile::OPENAI) {
  ChatOptions options;
  options.profile = profile;
  options.per_message = 1;
  options.reply_priming = 0;
  options.summary_prefix = "Summary: ";
  return options;
}

// small_options with an estimate for every opaque kind the wire formats
// carry.
inline ChatOptions wire_options() {
  ChatOptions options = small_options();
  options.part_tokens_by_kind = {{"image", 50},         {"document", 40},
                                 {"thinking", 20},      {"redacted_thinking", 20},
                                 {"compaction", 30},    {"reasoning", 25},
                                 {"input_image", 50},   {"input_file", 40},
                                 {"inlineData", 50},    {"fileData", 40},
                                 {"thought", 20},       {"thoughtSignature", 10}};
  return options;
}

inline std::vector<ChatFate> fates(const ChatFitResult& result) {
  std::vector<ChatFate> out;
  for (const ChatMessageReport& r : result.report) out.push_back(r.fate);
  return out;
}

// Every part of two results, for calls that must not differ.
inline void expect_same_result(const ChatFitResult& got, const ChatFitResult& expected) {
  EXPECT_EQ(got.errors, expected.errors);
  EXPECT_EQ(got.messages, expected.messages);
  EXPECT_EQ(got.governance, expected.governance);
  EXPECT_EQ(got.report, expected.report);
  EXPECT_EQ(got.before, expected.before);
  EXPECT_EQ(got.after, expected.after);
}

inline constexpr ChatFate K = ChatFate::KEPT;
inline constexpr ChatFate D = ChatFate::DROPPED;

// Costs with one framing token per message: 4, 6, 4 + 5 (one tool unit), 7, 4.
inline json weather() {
  return json::parse(R"([
    {"role": "system", "content": "be brief"},
    {"role": "user", "content": "what is the weather"},
    {"role": "assistant", "content": null, "tool_calls": [
      {"id": "c1", "type": "function", "function": {"name": "get_weather", "arguments": "{\"city\":\"Paris\"}"}}]},
    {"role": "tool", "tool_call_id": "c1", "content": "sunny and 21"},
    {"role": "assistant", "content": "it is sunny in Paris"},
    {"role": "user", "content": "and tomorrow"}
  ])");
}

// One history message of 12 tokens (2 of framing and role, 10 words), then
// an answer and the current run of 3 each; window 14 makes govern keep 8.
inline json long_history() {
  return json::parse(R"([
    {"role": "user", "content": "one two three four five six seven eight nine ten", "x": 1},
    {"role": "assistant", "content": "ok"},
    {"role": "user", "content": "go"}
  ])");
}

}  // namespace Quillon::Core::Orchestration::Testing::Fit
