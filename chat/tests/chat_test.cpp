// fit: counting as sent, units and their classes, the input checks of each
// profile, rendering (kept, dropped, cut, summarised), the output's repairs,
// errors with their numbers, replay and the encoding cache. Token counts use
// WordTokenizer (one token per word) and, unless a test says otherwise, one
// framing token per message and no reply priming.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "chat_test_support.h"
#include "context_governor/chat.h"
#include "context_governor/govern.h"
#include "context_governor/identity.h"
#include "context_governor/replay_store.h"
#include "context_governor/text_summariser.h"
#include "support/fixtures.h"

namespace Quillon::Core::Orchestration {
namespace {

using nlohmann::json;
using Testing::WordTokenizer;

// Every policy here shares the same transform, model and prompt ids, so two calls with equal
// window and overflow policy get equal policies; TRUNCATE is the default overflow policy.
ContextPolicy policy_of(std::uint64_t window, OverflowPolicy overflow = OverflowPolicy::TRUNCATE) {
  ContextPolicy policy;
  policy.window = window;
  policy.overflow_policy = overflow;
  policy.transform_id = "text-summariser";
  policy.model_id = "model-7";
  policy.prompt_id = "prompt-3";
  return policy;
}

// With one framing token, no reply priming and WordTokenizer, a plain message costs 1 + 1 for its
// role + its word count, so {user, "go"} costs 3 and {user, "what is the weather"} costs 6; the
// one-word prefix "Summary: " adds 1 to a rendered summary's header.
ChatOptions small_options(ChatProfile profile = ChatProfile::OPENAI) {
  ChatOptions options;
  options.profile = profile;
  options.per_message = 1;
  options.reply_priming = 0;
  options.summary_prefix = "Summary: ";
  return options;
}

// The report holds one entry per input message in input order, even for messages sharing one unit,
// so the result lines up with K and D rows indexed like the input.
std::vector<ChatFate> fates(const ChatFitResult& result) {
  std::vector<ChatFate> out;
  for (const ChatMessageReport& r : result.report) out.push_back(r.fate);
  return out;
}

// Every part of two results, for calls that must not differ.
void expect_same_result(const ChatFitResult& got, const ChatFitResult& expected) {
  EXPECT_EQ(got.errors, expected.errors);
  // messages is an optional, so a refused call matches only another refused call, and a list only
  // an equal list.
  EXPECT_EQ(got.messages, expected.messages);
  EXPECT_EQ(got.governance, expected.governance);
  EXPECT_EQ(got.report, expected.report);
  EXPECT_EQ(got.before, expected.before);
  EXPECT_EQ(got.after, expected.after);
}

// Short names for the two fates most rows expect.
constexpr ChatFate K = ChatFate::KEPT;
constexpr ChatFate D = ChatFate::DROPPED;

// Costs with one framing token per message: 4, 6, 4 + 5 (one tool unit), 7, 4.
json weather() {
  // Totals 30 tokens: the call and its result form one TOOL unit of 9, the system prompt and the
  // last user turn are required, and messages 1 and 4 are the history of 6 + 7.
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

TEST(ChatCounting, CountsEveryPartThatIsSent) {
  struct Row {
    const char* name;
    json messages;
    json tools;
    ChatOptions options;
    ChatTokenTotals expected;
  };
  ChatOptions defaults;  // 3 per message, 1 per name, 3 to prime the reply
  ChatOptions parts = defaults;
  // part_tokens is the flat estimate charged for each part that is not text, such as the image_url
  // below; without it that part is refused.
  parts.part_tokens = 85;
  // Each expected value lists the per-category counts, then the total. In the first row the one
  // user message is the current run, so its 3 + 1 + 2 and the 3 priming tokens all fall in the
  // second slot; the name row adds per_name 1 and "bob" 1 to reach 10; the last row splits
  // weather() as SYSTEM 4, current run 4, history 6 + 7 and the tool unit's 9, 30 in all.
  const Row rows[] = {
      {"framing, role and words", json::parse(R"([{"role": "user", "content": "hello world"}])"),
       nullptr, defaults, {{0, 3 + 1 + 2 + 3, 0, 0, 0}, 9}},
      {"a name costs per_name and its words",
       json::parse(R"([{"role": "user", "name": "bob", "content": "hi"}])"), nullptr, defaults,
       {{0, 3 + 1 + 1 + 1 + 1 + 3, 0, 0, 0}, 10}},
      {"a tool call costs its name and arguments",
       json::parse(R"([{"role": "user", "content": "hi"},
         {"role": "assistant", "content": null, "tool_calls": [
           {"id": "c1", "type": "function", "function": {"name": "f", "arguments": "{} {}"}}]},
         {"role": "tool", "tool_call_id": "c1", "content": "done"}])"),
       nullptr, defaults, {{0, 5 + 7 + 5 + 3, 0, 0, 0}, 20}},
      {"text parts and estimated parts",
       json::parse(R"([{"role": "user", "content": [
         {"type": "text", "text": "look at"},
         {"type": "image_url", "image_url": {"url": "data:,"}}]}])"),
       nullptr, parts, {{0, 3 + 1 + 2 + 85 + 3, 0, 0, 0}, 94}},
      {"the tools list counts once as SYSTEM",
       json::parse(R"([{"role": "system", "content": "s"}, {"role": "user", "content": "u"}])"),
       json::parse(R"([{"type": "function", "function": {"name": "f", "description": "a b c"}}])"),
       defaults, {{5 + 3, 5 + 3, 0, 0, 0}, 16}},
      {"history and tool units before the current run", weather(), nullptr, small_options(),
       {{4, 4, 6 + 7, 0, 9}, 30}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WordTokenizer tokenizer;
    const ChatFitResult result = fit(row.messages, row.tools, policy_of(1000), row.options,
                                     tokenizer, nullptr, nullptr, false);
    ASSERT_TRUE(result.errors.empty()) << result.errors.front();
    // Window 1000 leaves room for every row, so nothing is reduced: the totals before and after
    // are equal and the list comes back exactly as given.
    EXPECT_EQ(result.before, row.expected);
    EXPECT_EQ(result.after, row.expected);
    EXPECT_EQ(*result.messages, row.messages);
  }
}

TEST(ChatUnits, SegmentsCarryIdentityCategoryAndRetention) {
  WordTokenizer tokenizer;
  ChatOptions options = small_options();
  options.pinned = {3};  // a message of the tool unit pins the unit
  const json messages = weather();
  struct Expected {
    std::string identity;
    SegmentCategory category;
    RetentionClass retention;
    std::uint64_t sequence;
  };
  using C = SegmentCategory;
  using R = RetentionClass;
  for (OverflowPolicy overflow : {OverflowPolicy::TRUNCATE, OverflowPolicy::SUMMARISE}) {
    SCOPED_TRACE(static_cast<int>(overflow));
    // Old history is SUMMARISABLE only under SUMMARISE and EVICTABLE otherwise; the system prompt
    // and the current user turn are REQUIRED in both, and the tool unit is PROTECTED because
    // message 3 is pinned.
    const R old = overflow == OverflowPolicy::SUMMARISE ? R::SUMMARISABLE : R::EVICTABLE;
    // Six messages give five segments: the tool unit takes the identity of its first message,
    // messages[2], message 3 has no segment of its own, and sequences count units from 1.
    const std::vector<Expected> expected = {
        {"messages[0]", C::SYSTEM, R::REQUIRED, 1},  {"messages[1]", C::HISTORY, old, 2},
        {"messages[2]", C::TOOL, R::PROTECTED, 3},   {"messages[4]", C::HISTORY, old, 5},
        {"messages[5]", C::INPUT, R::REQUIRED, 6},
    };
    const ChatFitResult result =
        fit(messages, nullptr, policy_of(1000, overflow), options, tokenizer, nullptr, nullptr, false);
    ASSERT_TRUE(result.governance.context);
    const auto& segments = result.governance.context->segments;
    ASSERT_EQ(segments.size(), expected.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
      EXPECT_EQ(segments[i].identity, expected[i].identity);
      EXPECT_EQ(segments[i].category, expected[i].category);
      EXPECT_EQ(segments[i].retention, expected[i].retention);
      EXPECT_EQ(segments[i].sequence, expected[i].sequence);
    }
    // Framing tokens come first and the content last: "be brief" is 2 words.
    EXPECT_EQ(segments[0].tokens.size(), 4u);
    EXPECT_EQ(segments[0].tokens[0], options.framing_token);
  }
}

TEST(ChatUnits, ContentIdFollowsTheContentNotTheIndex) {
  WordTokenizer tokenizer;
  const json a = json::parse(R"([{"role": "user", "content": "x"}, {"role": "user", "content": "y"}])");
  json b = a;
  b[0]["content"] = "z";
  json c = a;
  c[0]["cache_control"] = {{"type", "ephemeral"}};  // not counted, not content
  const auto ids = [&](const json& messages) {
    const ChatFitResult r =
        fit(messages, nullptr, policy_of(100), small_options(), tokenizer, nullptr, nullptr, false);
    // Only the first segment's id is read; the lists differ only in message 0, and the second
    // message is the same in all three.
    return r.governance.context->segments[0].content_id;
  };
  EXPECT_NE(ids(a), ids(b));
  EXPECT_EQ(ids(a), ids(c));
}

// Failures providers answer with a 400, and the glue mistakes behind them.
TEST(ChatFailures, NeverReturnsAListAProviderWouldRefuse) {
  struct Row {
    const char* name;
    json messages;
    std::uint64_t window;
    bool partial;
    ChatProfile profile;
    std::vector<ChatFate> fates;
    std::vector<std::size_t> output;  // input indices of the output messages
  };
  const json two_calls = json::parse(R"([
    {"role": "user", "content": "compare the weather"},
    {"role": "assistant", "content": "checking both", "tool_calls": [
      {"id": "a", "type": "function", "function": {"name": "w", "arguments": "Paris"}},
      {"id": "b", "type": "function", "function": {"name": "w", "arguments": "Rome"}}]},
    {"role": "tool", "tool_call_id": "a", "content": "sunny"},
    {"role": "tool", "tool_call_id": "b", "content": "rain and wind"},
    {"role": "user", "content": "thanks"}
  ])");
  // Row one traced: 30 tokens against 20, with 8 required; dropping message 1 frees 6 and the tool
  // unit 9, leaving 15, so message 4 stays. In the last row that kept assistant message would
  // follow the system prompt, which ANTHROPIC refuses, so it goes too and only the 8 required
  // tokens remain.
  const Row rows[] = {
      // Window 20: messages[1] is emptied and the tool unit loses 4 of its 9
      // tokens; the unit goes whole, so no tool result opens the history.
      {"a history that would open with a tool result", weather(), 20, false, ChatProfile::OPENAI,
       {K, D, D, D, K, K}, {0, 4, 5}},
      {"a cut between a call and its results, partial cuts allowed", weather(), 20, true,
       ChatProfile::OPENAI, {K, D, D, D, K, K}, {0, 4, 5}},
      // Costs 5, 2 + 2 + 1 + 1 + 2 + 1 + 1 + 3 + 2 + 3 = 18, 4. Window 12 cuts
      // 5 + 6 of it: the results of both calls go with their call.
      {"results from two different calls in one cut", two_calls, 12, true, ChatProfile::OPENAI,
       {D, D, D, D, K}, {4}},
      {"the profile's start after trimming", weather(), 20, false, ChatProfile::ANTHROPIC,
       {K, D, D, D, D, K}, {0, 5}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WordTokenizer tokenizer;
    ChatOptions options = small_options(row.profile);
    options.partial = row.partial;
    const ChatFitResult result = fit(row.messages, nullptr, policy_of(row.window), options,
                                     tokenizer, nullptr, nullptr, false);
    ASSERT_TRUE(result.errors.empty()) << result.errors.front();
    EXPECT_EQ(fates(result), row.fates);
    json expected = json::array();
    for (std::size_t i : row.output) expected.push_back(row.messages[i]);
    EXPECT_EQ(*result.messages, expected);
    // Whatever was dropped to repair the list, the count as sent stays within the window.
    EXPECT_LE(result.after.total, row.window);
  }
}

TEST(ChatFailures, RequiredMessagesThatDoNotFitAreRefusedWithTheNumbers) {
  struct Row {
    const char* name;
    json messages;
    ContextPolicy policy;
    std::vector<std::size_t> pinned;
    std::vector<std::string> errors;
  };
  ContextPolicy capped = policy_of(100);
  // A SYSTEM cap of 3 and a KV budget of 10 together; only the cap is named in the expected error,
  // because the 4-token system prompt alone exceeds it.
  capped.category_caps[static_cast<std::size_t>(SegmentCategory::SYSTEM)] = 3;
  capped.kv_budget = 10;
  // Pinned history counts as required: in the third row the system prompt 4, the current turn 4
  // and pinned messages 1 and 4 (6 + 7) make 21, one more than the window; in the second, 4 + 4 =
  // 8 exceeds 6.
  const Row rows[] = {
      // The current run: the user message and its own tool traffic (4 + 4 + 9).
      {"the current run's tool traffic", json::parse(R"([
         {"role": "user", "content": "old question"},
         {"role": "user", "content": "find it"},
         {"role": "assistant", "content": null, "tool_calls": [
           {"id": "c1", "type": "function", "function": {"name": "search", "arguments": "q"}}]},
         {"role": "tool", "tool_call_id": "c1", "content": "a long result of many words"}])"),
       policy_of(15), {},
       {"required and pinned messages need 16 tokens, more than the prompt capacity of 15"}},
      {"the system prompt with a tiny window", weather(), policy_of(6), {},
       {"required and pinned messages need 8 tokens, more than the prompt capacity of 6"}},
      {"pinned history counts as required", weather(), policy_of(20), {1, 4},
       {"required and pinned messages need 21 tokens, more than the prompt capacity of 20"}},
      {"a KV budget and a category cap", weather(), capped, {},
       {"required and pinned SYSTEM messages need 4 tokens, more than the category cap of 3"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WordTokenizer tokenizer;
    ChatOptions options = small_options();
    options.pinned = row.pinned;
    // A transform is supplied so that any call to it is counted; each row is refused before govern
    // runs, so it must stay uncalled and the governance result stays empty.
    Testing::RecordingTransform transform;
    const ChatFitResult result =
        fit(row.messages, nullptr, row.policy, options, tokenizer, &transform, nullptr, false);
    EXPECT_EQ(result.errors, row.errors);
    EXPECT_FALSE(result.messages);
    EXPECT_EQ(result.governance, GovernanceResult{});  // govern was not called
    EXPECT_EQ(transform.calls(), 0u);
  }
}

TEST(ChatPassThrough, UnknownFieldsAndPartsComeBackAsGiven) {
  const json messages = json::parse(R"([
    {"role": "developer", "content": [{"type": "text", "text": "rules", "cache_control": {"type": "ephemeral"}}]},
    {"role": "user", "name": "ann", "content": [{"type": "text", "text": "see"},
      {"type": "input_audio", "input_audio": {"data": "AAAA", "format": "wav"}}], "x-trace": 7},
    {"role": "assistant", "content": "ok", "refusal": null, "annotations": []},
    {"role": "assistant", "content": null, "function_call": {"name": "f", "arguments": "{}"}},
    {"role": "function", "name": "f", "content": "42"},
    {"role": "user", "content": "go", "metadata": {"a": [1, 2]}}
  ])");
  WordTokenizer tokenizer;
  ChatOptions options = small_options();
  // part_tokens lets the input_audio part be counted; a part with no estimate is refused.
  options.part_tokens = 10;
  const ChatFitResult result =
      fit(messages, nullptr, policy_of(1000), options, tokenizer, nullptr, nullptr, false);
  ASSERT_TRUE(result.errors.empty()) << result.errors.front();
  // Comparing the dumps checks the whole list as serialised: the developer message's
  // cache_control, the name, the audio part, x-trace, refusal, annotations and metadata must all
  // come back untouched.
  EXPECT_EQ(result.messages->dump(), messages.dump());
  // Messages 0 to 2 are one unit each, so segment 3 is the function_call with its function answer,
  // classed as TOOL like a tool_calls unit.
  EXPECT_EQ(result.governance.context->segments[3].category, SegmentCategory::TOOL);
}

TEST(ChatChecks, EachProfileRefusesWhatItsProviderRefuses) {
  struct Row {
    const char* name;
    const char* messages;
    ChatProfile first_refusing;  // the least strict profile that refuses it
    std::vector<std::string> errors;
  };
  using P = ChatProfile;
  // In the row with a result after another message, two errors come back: the call is left
  // unanswered, and the late tool message answers nothing because a user message stands directly
  // before it. In the last row the tool unit counts as an assistant turn, so the assistant message
  // after it breaks alternation.
  const Row rows[] = {
      {"an unmatched call output",
       R"([{"role": "user", "content": "hi"}, {"role": "tool", "tool_call_id": "c9", "content": "x"}])",
       P::OPENAI, {"messages[1].tool_call_id: answers no tool call of the assistant message before it"}},
      {"a call without its result",
       R"([{"role": "user", "content": "hi"}, {"role": "assistant", "content": null, "tool_calls": [
          {"id": "a", "type": "function", "function": {"name": "f", "arguments": ""}},
          {"id": "b", "type": "function", "function": {"name": "f", "arguments": ""}}]},
          {"role": "tool", "tool_call_id": "a", "content": "x"}, {"role": "user", "content": "go"}])",
       P::OPENAI, {"messages[1].tool_calls[1].id: no tool message answers this call"}},
      {"a result after another message",
       R"([{"role": "user", "content": "hi"}, {"role": "assistant", "content": null, "tool_calls": [
          {"id": "a", "type": "function", "function": {"name": "f", "arguments": ""}}]},
          {"role": "user", "content": "wait"}, {"role": "tool", "tool_call_id": "a", "content": "x"}])",
       P::OPENAI,
       {"messages[1].tool_calls[0].id: no tool message answers this call",
        "messages[3].tool_call_id: answers no tool call of the assistant message before it"}},
      {"a call answered twice",
       R"([{"role": "user", "content": "hi"}, {"role": "assistant", "content": null, "tool_calls": [
          {"id": "a", "type": "function", "function": {"name": "f", "arguments": ""}}]},
          {"role": "tool", "tool_call_id": "a", "content": "x"}, {"role": "tool", "tool_call_id": "a", "content": "y"}])",
       P::OPENAI, {"messages[3].tool_call_id: answers a tool call that is already answered"}},
      {"a repeated tool call id",
       R"([{"role": "user", "content": "hi"}, {"role": "assistant", "content": null, "tool_calls": [
          {"id": "a", "type": "function", "function": {"name": "f", "arguments": ""}}]},
          {"role": "tool", "tool_call_id": "a", "content": "x"}, {"role": "user", "content": "more"},
          {"role": "assistant", "content": null, "tool_calls": [
          {"id": "a", "type": "function", "function": {"name": "f", "arguments": ""}}]},
          {"role": "tool", "tool_call_id": "a", "content": "y"}])",
       P::OPENAI, {"messages[4].tool_calls[0].id: repeats the id of messages[1].tool_calls[0]"}},
      {"a function call without its result",
       R"([{"role": "user", "content": "hi"},
          {"role": "assistant", "content": null, "function_call": {"name": "f", "arguments": "{}"}},
          {"role": "user", "content": "go"}])",
       P::OPENAI, {"messages[1].function_call: no function message answers it"}},
      {"a function result without its call",
       R"([{"role": "user", "content": "hi"}, {"role": "function", "name": "f", "content": "1"}])",
       P::OPENAI,
       {"messages[1].role: a function message must answer the function_call of the assistant "
        "message directly before it"}},
      {"a system message after the start",
       R"([{"role": "system", "content": "s"}, {"role": "user", "content": "hi"},
          {"role": "developer", "content": "d"}])",
       P::ANTHROPIC, {"messages[2].role: system and developer messages may only open the conversation"}},
      {"an assistant opening the conversation",
       R"([{"role": "system", "content": "s"}, {"role": "assistant", "content": "hello"},
          {"role": "user", "content": "hi"}])",
       P::ANTHROPIC,
       {"messages[1].role: the first message after the system messages must be a user message"}},
      {"two user messages in a row",
       R"([{"role": "user", "content": "a"}, {"role": "user", "content": "b"}])", P::ALTERNATING,
       {"messages[1].role: user and assistant messages must alternate"}},
      {"a tool unit counts as the assistant's",
       R"([{"role": "user", "content": "a"}, {"role": "assistant", "content": null, "tool_calls": [
          {"id": "a", "type": "function", "function": {"name": "f", "arguments": ""}}]},
          {"role": "tool", "tool_call_id": "a", "content": "x"}, {"role": "assistant", "content": "b"}])",
       P::ALTERNATING, {"messages[3].role: user and assistant messages must alternate"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (ChatProfile profile : {P::OPENAI, P::ANTHROPIC, P::ALTERNATING}) {
      SCOPED_TRACE(static_cast<int>(profile));
      WordTokenizer tokenizer;
      Testing::RecordingTransform transform;
      const ChatFitResult result = fit(json::parse(row.messages), nullptr, policy_of(1000),
                                       small_options(profile), tokenizer, &transform, nullptr, false);
      // Profiles are compared by enum value as OPENAI, ANTHROPIC, ALTERNATING from least to most
      // strict, so a row is expected to be refused identically by its first refusing profile and
      // every stricter one, and accepted by every looser one.
      if (profile >= row.first_refusing) {
        EXPECT_EQ(result.errors, row.errors);
        EXPECT_FALSE(result.messages);
        EXPECT_EQ(tokenizer.encodes, 0u);  // nothing is called for a refused input
      } else {
        EXPECT_TRUE(result.errors.empty()) << result.errors.front();
      }
    }
  }
}

TEST(ChatChecks, MalformedInputIsRefusedWithItsPath) {
  struct Row {
    const char* name;
    json messages;
    json tools;
    std::vector<std::size_t> pinned;
    std::vector<std::string> errors;
  };
  // Errors are expected in full and in order; the empty tool_calls row shows checking goes on
  // after a failure, also reporting the null content that a non-empty tool_calls list lets through
  // elsewhere.
  const Row rows[] = {
      {"not a list", json::object(), nullptr, {}, {"messages: must be an array"}},
      {"not an object", json::parse(R"([1])"), nullptr, {}, {"messages[0]: must be an object"}},
      {"an unknown role", json::parse(R"([{"role": "robot", "content": "x"}])"), nullptr, {},
       {"messages[0].role: must be one of system, developer, user, assistant, tool, function"}},
      {"no content", json::parse(R"([{"role": "user"}])"), nullptr, {},
       {"messages[0].content: must be a string or a list of parts"}},
      {"a part without an estimate",
       json::parse(R"([{"role": "user", "content": [{"type": "text", "text": "a"}, {"type": "image_url"}]}])"),
       nullptr, {},
       {"messages[0].content[1]: no token estimate for a part of type image_url (set part_tokens)"}},
      {"a text part without text", json::parse(R"([{"role": "user", "content": [{"type": "text"}]}])"),
       nullptr, {}, {"messages[0].content[0].text: must be a string"}},
      {"arguments that are not text",
       json::parse(R"([{"role": "assistant", "content": null, "tool_calls": [
         {"id": "a", "type": "function", "function": {"name": "f", "arguments": {}}}]},
         {"role": "tool", "tool_call_id": "a", "content": "x"}])"),
       nullptr, {}, {"messages[0].tool_calls[0].function.arguments: must be a string"}},
      {"tool calls on a user message",
       json::parse(R"([{"role": "user", "content": "x", "tool_calls": []}])"), nullptr, {},
       {"messages[0].tool_calls: only an assistant message may carry tool calls"}},
      {"an empty list of tool calls",
       json::parse(R"([{"role": "assistant", "content": null, "tool_calls": []}])"), nullptr, {},
       {"messages[0].tool_calls: must be a non-empty list",
        "messages[0].content: must be a string or a list of parts"}},
      {"a tool message without its id", json::parse(R"([{"role": "tool", "content": "x"}])"),
       nullptr, {}, {"messages[0].tool_call_id: must be a string"}},
      {"tools that are not a list", json::array(), json::object(), {}, {"tools: must be an array"}},
      {"a pin past the end", json::parse(R"([{"role": "user", "content": "x"}])"), nullptr, {0, 9},
       {"options.pinned[1]: 9 is not an index of messages"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WordTokenizer tokenizer;
    ChatOptions options = small_options();
    options.pinned = row.pinned;
    const ChatFitResult result =
        fit(row.messages, row.tools, policy_of(1000), options, tokenizer, nullptr, nullptr, false);
    EXPECT_EQ(result.errors, row.errors);
    EXPECT_FALSE(result.messages);
    // A refused input yields no report at all, not one entry per message.
    EXPECT_TRUE(result.report.empty());
  }
}

// One history message of 12 tokens (2 of framing and role, 10 words), then
// an answer and the current run of 3 each; window 14 makes govern keep 8.
json long_history() {
  // The extra "x" field is not counted, and a shortened message keeps it: the partial-cut test
  // expects only the content to change.
  return json::parse(R"([
    {"role": "user", "content": "one two three four five six seven eight nine ten", "x": 1},
    {"role": "assistant", "content": "ok"},
    {"role": "user", "content": "go"}
  ])");
}

TEST(ChatRendering, APartialCutKeepsTheEndBehindAMarkerAndCostsNoMore) {
  WordTokenizer tokenizer;
  ChatOptions options = small_options();
  options.partial = true;
  // Trace: 12 + 3 + 3 = 18 against a window of 14 leaves 8 tokens for message 0, its 2 header
  // tokens and 6 of content; the report's 7 is the 10 words less the 3 kept.
  const ChatFitResult result =
      fit(long_history(), nullptr, policy_of(14), options, tokenizer, nullptr, nullptr, false);
  ASSERT_TRUE(result.errors.empty()) << result.errors.front();
  // "[7 tokens cut]" costs 3 of the 6 content tokens left; 3 words remain.
  json expected = long_history();
  expected[0]["content"] = "[7 tokens cut] eight nine ten";
  EXPECT_EQ(*result.messages, expected);
  EXPECT_EQ(result.report[0], (ChatMessageReport{ChatFate::SHORTENED, 0, 7, "", 0, "messages[0]",
                                                 SegmentCategory::HISTORY}));
  EXPECT_EQ(result.governance.context->segments[0].tokens.size(), 8u);
  EXPECT_EQ(result.after.total, 14u);

  // Without partial cuts the whole message goes, leaving only 3 + 3 = 6 rather than filling the
  // window.
  options.partial = false;
  const ChatFitResult whole =
      fit(long_history(), nullptr, policy_of(14), options, tokenizer, nullptr, nullptr, false);
  EXPECT_EQ(fates(whole), (std::vector<ChatFate>{D, K, K}));
  EXPECT_EQ(whole.after.total, 6u);
}

TEST(ChatRendering, ASummaryTakesItsUnitsPlaceAndIsCountedAsSent) {
  WordTokenizer tokenizer;
  const json messages = long_history();
  std::vector<std::pair<std::string, std::uint64_t>> asked;
  TextSummariser summariser(
      messages,
      [&](std::string_view transcript, std::uint64_t target) {
        asked.emplace_back(transcript, target);
        return std::string("short summary");
      },
      tokenizer);
  ReplayStore store;
  const ContextPolicy policy = policy_of(14, OverflowPolicy::SUMMARISE);
  const ChatFitResult result =
      fit(messages, nullptr, policy, small_options(), tokenizer, &summariser, &store, false);
  ASSERT_TRUE(result.errors.empty()) << result.errors.front();
  // govern's target is 12 - 4 = 8; the summary message's header (framing,
  // "user", "Summary:") takes 3 of it.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "user: one two three four five six seven eight nine ten\n");
  EXPECT_EQ(asked[0].second, 5u);
  const json expected = json::array({{{"role", "user"}, {"content", "Summary: short summary"}},
                                     messages[1], messages[2]});
  EXPECT_EQ(*result.messages, expected);
  const TransformProvenance& record = result.governance.context->transforms.at(0);
  EXPECT_EQ(result.report[0], (ChatMessageReport{ChatFate::SUMMARISED, 0, 0,
                                                 record.operation_identity, 833333, "messages[0]",
                                                 SegmentCategory::HISTORY}));
  // The record's 5 output tokens are the whole summary message as sent: framing, "user",
  // "Summary:" and the two words returned, which is also its share of the 5 + 3 + 3 total.
  EXPECT_EQ(record.output_tokens.size(), 5u);
  EXPECT_EQ(result.after.total, 5u + 3 + 3);
  // One transform call stores one output, which the next two calls find.
  EXPECT_EQ(store.size(), 1u);

  // The same call from the store alone gives the same list.
  const ChatFitResult again =
      fit(messages, nullptr, policy, small_options(), tokenizer, nullptr, &store, true);
  // With no transform and the last argument true, the output can come only from the store, and the
  // provenance marks it replayed.
  ASSERT_TRUE(again.errors.empty()) << again.errors.front();
  EXPECT_EQ(*again.messages, expected);
  EXPECT_TRUE(again.governance.context->transforms.at(0).replayed);

  // A stored output made under another summary header is refused, not
  // rendered into a wrong message.
  ChatOptions other = small_options();
  other.summary_role = "assistant";
  const ChatFitResult refused =
      fit(messages, nullptr, policy, other, tokenizer, nullptr, &store, true);
  EXPECT_EQ(refused.errors,
            std::vector<std::string>{"messages[0]: the stored output of transform " +
                                     record.operation_identity +
                                     " was made with another summary_role, summary_prefix, "
                                     "framing_token or tokenizer"});
  EXPECT_FALSE(refused.messages);
}

TEST(ChatRendering, ExternalisedUnitsAndAnEmptyOutputAreReported) {
  WordTokenizer tokenizer;
  const json messages = long_history();
  Testing::RecordingTransform transform({}, 1000000);  // nothing remains
  const ChatFitResult dropped = fit(messages, nullptr, policy_of(14, OverflowPolicy::EXTERNALIZE),
                                    small_options(), tokenizer, &transform, nullptr, false);
  ASSERT_TRUE(dropped.errors.empty()) << dropped.errors.front();
  // An empty transform output leaves message 0 dropped, yet the report still carries the
  // transform's loss and operation identity, where a plain cut reports an empty identity.
  EXPECT_EQ(fates(dropped), (std::vector<ChatFate>{D, K, K}));
  EXPECT_EQ(dropped.report[0].loss, 1000000u);
  EXPECT_FALSE(dropped.report[0].operation_identity.empty());

  TextSummariser summariser(
      messages, [](std::string_view, std::uint64_t) { return std::string("see archive 7"); },
      tokenizer);
  const ChatFitResult externalised =
      fit(messages, nullptr, policy_of(14, OverflowPolicy::EXTERNALIZE), small_options(),
          tokenizer, &summariser, nullptr, false);
  ASSERT_TRUE(externalised.errors.empty()) << externalised.errors.front();
  // The summariser's text under EXTERNALIZE is rendered like a summary, with the same prefix, but
  // reported as EXTERNALISED.
  EXPECT_EQ(externalised.report[0].fate, ChatFate::EXTERNALISED);
  EXPECT_EQ((*externalised.messages)[0]["content"], "Summary: see archive 7");
}

TEST(ChatRendering, AlternationIsRestoredByDroppingAroundAPinnedMessage) {
  // user (pinned) / assistant (evicted) / user / assistant / user: the two
  // user messages that meet lose the one that may go.
  const json messages = json::parse(R"([
    {"role": "user", "content": "remember the number 7"},
    {"role": "assistant", "content": "a very long answer that takes up the most room"},
    {"role": "user", "content": "and then"},
    {"role": "assistant", "content": "sure"},
    {"role": "user", "content": "what number"}
  ])");
  WordTokenizer tokenizer;
  ChatOptions options = small_options(ChatProfile::ALTERNATING);
  options.pinned = {0};
  // Trace: 6, 12, 4, 3 and 4 make 29 against 20; with message 0 pinned and message 4 current (10
  // required), evicting the 12-token answer suffices, but users 0 and 2 then meet and 2 is
  // dropped, leaving 6 + 3 + 4 = 13.
  const ChatFitResult result =
      fit(messages, nullptr, policy_of(20), options, tokenizer, nullptr, nullptr, false);
  ASSERT_TRUE(result.errors.empty()) << result.errors.front();
  EXPECT_EQ(fates(result), (std::vector<ChatFate>{K, D, D, K, K}));
  EXPECT_EQ(*result.messages, json::array({messages[0], messages[3], messages[4]}));

  // Pin the second user message too: nothing may go, so no list.
  options.pinned = {0, 2};
  const ChatFitResult refused =
      fit(messages, nullptr, policy_of(20), options, tokenizer, nullptr, nullptr, false);
  EXPECT_EQ(refused.errors,
            std::vector<std::string>{"messages[2]: cannot keep user and assistant messages "
                                     "alternating without dropping required or pinned messages"});
  EXPECT_FALSE(refused.messages);
}

class FailingTokenizer final : public ITokenizer {
 public:
  // encode throws on every text; fit turns the exception's message into a single error prefixed
  // with "tokenizer failed: " and returns no list.
  std::vector<TokenId> encode(std::string_view) override { throw std::runtime_error("model: gone"); }
  std::string decode(std::span<const TokenId>) override { return {}; }
};

TEST(ChatErrors, ATokenizerFailureAndGovernsMessagesComeBackAsErrors) {
  FailingTokenizer failing;
  const ChatFitResult failed =
      fit(weather(), nullptr, policy_of(100), small_options(), failing, nullptr, nullptr, false);
  EXPECT_EQ(failed.errors, std::vector<std::string>{"tokenizer failed: model: gone"});
  EXPECT_FALSE(failed.messages);

  WordTokenizer tokenizer;
  const ChatFitResult rejected = fit(weather(), nullptr, policy_of(20, OverflowPolicy::REJECT),
                                     small_options(), tokenizer, nullptr, nullptr, false);
  // weather() costs 30 against a window of 20, hence the 10 in govern's refusal, which fit passes
  // on unchanged as its own errors.
  EXPECT_EQ(rejected.errors, std::vector<std::string>{"context budget exceeded by 10 tokens"});
  EXPECT_EQ(rejected.governance.errors, rejected.errors);
  const ChatFitResult unavailable = fit(weather(), nullptr, policy_of(20, OverflowPolicy::SUMMARISE),
                                        small_options(), tokenizer, nullptr, nullptr, false);
  EXPECT_EQ(unavailable.errors, std::vector<std::string>{"context transform is unavailable"});
}

TEST(ChatCache, EachTextIsEncodedOnceAcrossCalls) {
  WordTokenizer tokenizer;
  ChatEncodingCache cache;
  ChatOptions options = small_options();
  options.cache = &cache;
  const ChatFitResult first =
      fit(weather(), nullptr, policy_of(20), options, tokenizer, nullptr, nullptr, false);
  const std::size_t encodes = tokenizer.encodes;
  // Each distinct text once: 4 roles, 5 contents, the tool's name and
  // arguments, and the summary prefix ("user" is a role already).
  EXPECT_EQ(encodes, 12u);
  EXPECT_EQ(cache.size(), 12u);
  const ChatFitResult second =
      fit(weather(), nullptr, policy_of(20), options, tokenizer, nullptr, nullptr, false);
  // The second call finds every text in the cache and calls the tokenizer no more, yet yields the
  // same list and governance.
  EXPECT_EQ(tokenizer.encodes, encodes);
  EXPECT_EQ(first.messages, second.messages);
  EXPECT_EQ(first.governance, second.governance);
}

// The cache keeps the last call's segments and writes again only those whose
// encodings or framing changed. Whatever came before, a call must give the
// result of a call without a cache.
TEST(ChatCache, ACallGivesWhatACallWithoutACacheGivesWhateverCameBefore) {
  struct FailingOn final : ITokenizer {
    WordTokenizer words;
    std::vector<TokenId> encode(std::string_view text) override {
      // Throws only for the text "boom", so a step can fail part way through a call that has
      // already encoded earlier texts.
      if (text == "boom") throw std::runtime_error("no");
      return words.encode(text);
    }
    std::string decode(std::span<const TokenId> ids) override { return words.decode(ids); }
  } tokenizer;
  const json tools = json::parse(R"([{"type": "function", "function": {"name": "get_weather"}}])");
  // Removing messages 1 to 3 shifts the later messages into earlier units, so the segments the
  // cache kept no longer line up with the units.
  const json shorter = [] {
    json m = weather();
    m.erase(m.begin() + 1, m.begin() + 4);  // the first user turn and the tool unit
    return m;
  }();
  const json swapped = [] {
    json m = weather();
    m[4]["content"] = "what is the weather";  // another message's text: its cached tokens
    return m;
  }();
  const json forecast = [] {
    json m = weather();
    m[1]["content"] = "what is the forecast";
    return m;
  }();
  const json failing = [&] {
    json m = forecast;  // its second message is written to its slot before the failure
    m[4]["content"] = "boom";
    return m;
  }();
  struct Step {
    const char* name;
    json messages;
    json tools;
    TokenId framing_token;
    std::uint64_t window;
  };
  const std::vector<Step> steps = {
      {"first call", weather(), nullptr, 0, 20},
      {"the same again", weather(), nullptr, 0, 20},
      {"another framing token", weather(), nullptr, 9, 20},
      {"units moved to other slots", shorter, nullptr, 9, 20},
      {"a tools list in front of every unit", weather(), tools, 9, 20},
      {"a text replaced by another's", swapped, tools, 9, 24},
      {"a call that fails half way", failing, tools, 9, 100},
      {"the same again after it", swapped, tools, 9, 100},
      {"no tools list", weather(), nullptr, 0, 100},
      // Cleared before it, its text takes the storage and the token count of
      // the text it replaces.
      {"a text of as many words in another's place", forecast, nullptr, 0, 100},
  };
  ChatEncodingCache cache;
  // The first pass runs the steps in order against one cache carrying state between them; the
  // second clears it before each step, covering calls that follow a clear.
  for (const bool cleared : {false, true}) {
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(step.name) + (cleared ? ", cleared before" : ""));
      if (cleared) cache.clear();
      ChatOptions options = small_options();
      options.framing_token = step.framing_token;
      // The expected result comes from the same call without a cache and with the same tokenizer,
      // so only the cache's presence differs.
      const ChatFitResult expected = fit(step.messages, step.tools, policy_of(step.window),
                                         options, tokenizer, nullptr, nullptr, false);
      options.cache = &cache;
      expect_same_result(fit(step.messages, step.tools, policy_of(step.window), options,
                             tokenizer, nullptr, nullptr, false),
                         expected);
    }
  }
}

// The cache answers by the text itself, whatever order it is asked in: the
// entry after the last one found is tried first, and a wrong guess must fall
// back to the index, never answer for another text.
TEST(ChatCache, AnswersEveryTextWithItsOwnEntryInAnyOrder) {
  ChatEncodingCache cache;
  // Texts that share prefixes, an empty one, and one larger than a block of
  // the cache's storage.
  const std::vector<std::string> texts = {"ab", "a", "", "abc", std::string(300000, 'x'), "b"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Each text gets a distinct token count and value, size / 1000 + i + 1 copies of i, so an
    // answer from another entry shows; the 300000-character text gets 300 + 4 + 1 = 305.
    std::vector<TokenId> tokens(texts[i].size() / 1000 + i + 1, static_cast<TokenId>(i));
    const auto& entry = cache.insert(texts[i], tokens, fnv1a64(texts[i]));
    EXPECT_EQ(entry.tokens.size(), tokens.size());
  }
  const auto check = [&](std::size_t i) {
    const ChatEncodingCache::Entry* entry = cache.find(texts[i]);
    ASSERT_NE(entry, nullptr) << i;
    EXPECT_EQ(entry->fingerprint, fnv1a64(texts[i])) << i;
    ASSERT_EQ(entry->tokens.size(), texts[i].size() / 1000 + i + 1) << i;
    EXPECT_TRUE(std::all_of(entry->tokens.begin(), entry->tokens.end(),
                            [&](TokenId t) { return t == static_cast<TokenId>(i); }))
        << i;
  };
  for (const int order : {0, 1, 2}) {
    for (std::size_t k = 0; k < texts.size(); ++k) {
      // In order, in reverse, and each text twice in a row.
      const std::size_t i = order == 0 ? k : order == 1 ? texts.size() - 1 - k : k / 2;
      check(i);
    }
  }
  // Texts never inserted are not found, whether one extending "abc" or a single letter like the
  // inserted "a" and "b".
  EXPECT_EQ(cache.find("abcd"), nullptr);
  EXPECT_EQ(cache.find("c"), nullptr);
  // Finding "ab" again makes the entry inserted after it, "a", the next guess.
  check(0);
  EXPECT_EQ(cache.find("a "), nullptr);  // the entry after "ab" is "a": not this text

  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.find("ab"), nullptr);
  const std::vector<TokenId> again = {7, 8};
  // The fingerprint 1 is arbitrary; after clear, the entry is found by its text and returns the
  // new tokens.
  cache.insert("ab", again, 1);
  ASSERT_NE(cache.find("ab"), nullptr);
  EXPECT_EQ(std::vector<TokenId>(cache.find("ab")->tokens.begin(), cache.find("ab")->tokens.end()),
            again);
}

// A runtime that keeps the returned list as its history hands its list over
// instead of lending it: the result is the same, and a refused call, at any
// stage, leaves the list as it was.
TEST(ChatOwnership, AListHandedOverGivesTheSameResultAndSurvivesARefusal) {
  struct Row {
    const char* what;
    json messages;
    ContextPolicy policy;
    ChatOptions options;
    std::string error;  // the first error, empty for none
  };
  ChatOptions partial = small_options();
  partial.partial = true;
  ChatOptions alternating = small_options(ChatProfile::ALTERNATING);
  // The pinned message is the assistant's, so in the last row it can neither be dropped nor open
  // the list.
  alternating.pinned = {1};
  // Last row traced: 8 + 3 + 3 = 14 against 9, with 3 + 3 required, so message 0 goes; the list
  // would then open with the pinned assistant message, which ALTERNATING refuses. The
  // refused-input row fails because the tool unit counts as an assistant turn before message 4.
  const Row rows[] = {
      {"a tool unit dropped", weather(), policy_of(20), small_options(), ""},
      {"a message cut", long_history(), policy_of(14), partial, ""},
      {"nothing reduced", weather(), policy_of(1000), small_options(), ""},
      {"govern refuses", weather(), policy_of(20, OverflowPolicy::REJECT), small_options(),
       "context budget exceeded by 10 tokens"},
      {"the input is refused", weather(), policy_of(20), small_options(ChatProfile::ALTERNATING),
       "messages[4].role: user and assistant messages must alternate"},
      {"the output cannot open the conversation",
       json::array({Testing::msg("user", "a b c d e f"), Testing::msg("assistant", "ok"),
                    Testing::msg("user", "go")}),
       policy_of(9), alternating,
       "messages[1]: cannot open the conversation under this profile, and may not be dropped"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each side gets its own tokenizer, so neither call's encodes affect the other.
    WordTokenizer lent_tokenizer;
    const ChatFitResult lent = fit(row.messages, nullptr, row.policy, row.options, lent_tokenizer,
                                   nullptr, nullptr, false);
    WordTokenizer moved_tokenizer;
    json handed = row.messages;
    // Only for a refusal does the test require handed back as it was; after a successful call its
    // contents are not checked.
    const ChatFitResult moved = fit(std::move(handed), nullptr, row.policy, row.options,
                                    moved_tokenizer, nullptr, nullptr, false);
    expect_same_result(moved, lent);
    EXPECT_EQ(lent.errors.empty() ? "" : lent.errors.front(), row.error);
    if (!row.error.empty()) {
      EXPECT_EQ(handed, row.messages);
    }
  }
}

// A held conversation's call, as the list call's result, for comparing the two.
ChatFitResult as_list_result(ChatConversationResult result) {
  ChatFitResult out;
  // list() builds the JSON array from the conversation's result; without messages the output stays
  // empty, as a refused fit leaves it.
  if (result.messages) out.messages = result.list();
  out.errors = std::move(result.errors);
  out.governance = std::move(result.governance);
  out.report = std::move(result.report);
  out.before = result.before;
  out.after = result.after;
  return out;
}

// Whatever was appended, assigned or asked before, a held conversation's call
// gives what fit gives for the held list with the same arguments.
TEST(ChatConversation, EachCallGivesWhatFitGivesForTheHeldList) {
  struct FailingOn final : ITokenizer {
    WordTokenizer words;
    bool failing = false;  // fails on "boom" while set
    std::vector<TokenId> encode(std::string_view text) override {
      if (failing && text == "boom") throw std::runtime_error("no");
      return words.encode(text);
    }
    std::string decode(std::span<const TokenId> ids) override { return words.decode(ids); }
  } tokenizer;
  // The conversation keeps the tokenizer and its own encodings across every step below; the plain
  // fit for each expected result uses the same tokenizer.
  ChatConversation conversation(tokenizer);
  // One store each: a call finding the other's output would replay it.
  ReplayStore list_store;
  ReplayStore store;
  TextSummariser summariser(
      conversation.messages(),
      [](std::string_view, std::uint64_t) { return std::string("short summary"); }, tokenizer);
  const json tools = json::parse(R"([{"type": "function", "function": {"name": "get_weather"}}])");
  const json image = json::parse(
      R"({"role": "user", "content": [{"type": "text", "text": "and this"},
          {"type": "image_url", "image_url": {"url": "https://example.com/a.png"}}]})");
  const json paris = Testing::call("c1", "get_weather", "{\"city\":\"Paris\"}");

  ChatOptions partial = small_options();
  partial.partial = true;
  // Pins message 1 and allows cuts, for the step that trims under a pin.
  partial.pinned = {1};
  ChatOptions recounted = small_options();
  recounted.per_message = 2;
  recounted.reply_priming = 3;
  ChatOptions parts = small_options();
  parts.part_tokens = 4;
  // Changes the profile and framing token together, with the part estimate the image needs.
  ChatOptions framed = small_options(ChatProfile::ANTHROPIC);
  framed.framing_token = 9;
  framed.part_tokens = 4;
  ChatOptions cached = small_options();
  ChatEncodingCache cache;
  cached.cache = &cache;

  struct Step {
    const char* name;
    std::vector<json> append;          // appended before the call
    std::optional<json> assign;        // assigned before the call (before appending)
    bool assign_output = false;        // assign the last call's list before this one
    ContextPolicy policy;
    ChatOptions options;
    json tools = nullptr;
    bool summarise = false;
    bool tokenizer_fails = false;
  };
  // The steps change one thing at a time: appends, the counting, a part estimate given and
  // withdrawn, a profile and framing token, a failing tokenizer, an assigned list, a summary, its
  // output assigned back and a govern refusal.
  const std::vector<Step> steps = {
      {"a first turn", {Testing::msg("system", "be brief"), Testing::msg("user", "what is the weather")},
       {}, false, policy_of(100), small_options()},
      {"a call waiting for its result", {Testing::calls(json::array({paris}))}, {}, false,
       policy_of(100), small_options()},
      {"the result and the next turn",
       {Testing::result("c1", "sunny and 21"), Testing::msg("assistant", "it is sunny in Paris"),
        Testing::msg("user", "and tomorrow")},
       {}, false, policy_of(20), small_options()},
      {"a cut under a pin", {}, {}, false, policy_of(14), partial},
      {"counted otherwise", {}, {}, false, policy_of(40), recounted},
      {"counted as before", {Testing::msg("assistant", "rain")}, {}, false, policy_of(20),
       small_options()},
      {"a part with no estimate", {image}, {}, false, policy_of(100), small_options()},
      {"the part with an estimate", {}, {}, false, policy_of(100), parts},
      {"the estimate gone again", {}, {}, false, policy_of(100), small_options()},
      {"a tools list and another profile", {}, {}, false, policy_of(100), framed, tools},
      {"a text the tokenizer fails on", {Testing::msg("assistant", "boom")}, {}, false,
       policy_of(100), parts, nullptr, false, true},
      // A message that failed part way is counted whole once the tokenizer
      // is back.
      {"the tokenizer back", {}, {}, false, policy_of(100), parts},
      {"a list assigned in its place", {}, weather(), false, policy_of(100), small_options()},
      {"a cache that is not the conversation's", {}, {}, false, policy_of(100), cached},
      {"a summary", {}, long_history(), false, policy_of(14, OverflowPolicy::SUMMARISE),
       small_options(), nullptr, true},
      {"its list kept as the history", {Testing::msg("assistant", "one two three four five"),
                                        Testing::msg("user", "go on")},
       {}, true, policy_of(100, OverflowPolicy::SUMMARISE), small_options(), nullptr, true},
      {"refused by govern", {}, {}, false, policy_of(10, OverflowPolicy::REJECT), small_options()},
  };
  std::optional<json> last_list;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.assign) {
      ASSERT_TRUE(conversation.assign(*step.assign).empty());
    }
    if (step.assign_output) {
      ASSERT_TRUE(last_list);
      ASSERT_TRUE(conversation.assign(*last_list).empty());
    }
    for (const json& message : step.append) ASSERT_TRUE(conversation.append(message).empty());
    // Set per step, so only the step that appends "boom" fails, and the next runs with the same
    // held list and a working tokenizer.
    tokenizer.failing = step.tokenizer_fails;
    IContextTransform* transform = step.summarise ? &summariser : nullptr;
    // The plain fit gets no cache, so a step giving the conversation a cache still has a
    // comparison result.
    ChatOptions list_options = step.options;
    list_options.cache = nullptr;
    const json held = conversation.messages();
    const ChatFitResult expected =
        fit(held, step.tools, step.policy, list_options, tokenizer, transform, &list_store, false);
    ChatConversationResult got =
        conversation.fit(step.tools, step.policy, step.options, transform, &store, false);
    // A conversation refuses any options.cache with this one error, so the comparison is skipped
    // for that step.
    if (step.options.cache != nullptr) {
      EXPECT_EQ(got.errors, std::vector<std::string>{
                                "options.cache: must be null: a conversation keeps its own "
                                "encodings"});
      continue;
    }
    if (got.messages) {
      // Kept messages are the held ones themselves; the text is the list's.
      for (const json* message : *got.messages) {
        // got.messages holds pointers; each must point into got.rendered, for a rendered message,
        // or into the conversation's held list, for a kept one.
        const bool rendered = !got.rendered.empty() && message >= &got.rendered.front() &&
                              message <= &got.rendered.back();
        const bool is_held = message >= &conversation.messages().front() &&
                             message <= &conversation.messages().back();
        EXPECT_TRUE(rendered || is_held);
      }
      // Serialising the view directly must give the same text as building the list first.
      EXPECT_EQ(got.dump(), got.list().dump());
    }
    const ChatFitResult result = as_list_result(std::move(got));
    expect_same_result(result, expected);
    // Kept for a later step that assigns the last output list as the held history.
    last_list = result.messages;
    // Replayed from the store, the held call pays for nothing again.
    if (step.summarise && result.messages) {
      // Replay uses the conversation's own store, not list_store, and no transform, so the list
      // must come from the stored summary.
      const ChatConversationResult replayed =
          conversation.fit(step.tools, step.policy, step.options, nullptr, &store, true);
      EXPECT_EQ(replayed.list(), *result.messages);
    }
  }
}

// A message is checked as it comes in, and nothing of a refused one is
// held; each text is encoded once, however many calls follow.
TEST(ChatConversation, RefusesBadMessagesAndEncodesEachTextOnce) {
  WordTokenizer tokenizer;
  ChatConversation conversation(tokenizer);
  // A refused append leaves nothing held; the error path uses the index the message would take, 0
  // here and 6 after weather's six.
  EXPECT_EQ(conversation.append(json{{"role", "robot"}, {"content", "hi"}}),
            std::vector<std::string>{"messages[0].role: must be one of system, developer, user, "
                                     "assistant, tool, function"});
  EXPECT_EQ(conversation.assign(json::object()),
            std::vector<std::string>{"messages: must be an array"});
  ASSERT_TRUE(conversation.assign(weather()).empty());
  EXPECT_EQ(conversation.append(json{{"role", "tool"}, {"content", "x"}}),
            std::vector<std::string>{"messages[6].tool_call_id: must be a string"});
  EXPECT_EQ(conversation.assign(json::array({json{{"role", "user"}}})),
            std::vector<std::string>{"messages[0].content: must be a string or a list of parts"});
  // After two refused appends and a refused assign, the held list is still weather() as assigned.
  EXPECT_EQ(conversation.messages(), weather());

  const ChatConversationResult first =
      conversation.fit(nullptr, policy_of(20), small_options(), nullptr, nullptr, false);
  ASSERT_TRUE(first.errors.empty()) << first.errors.front();
  const std::size_t encodes = tokenizer.encodes;
  ASSERT_TRUE(conversation.append(Testing::msg("assistant", "rain")).empty());
  const ChatConversationResult second =
      conversation.fit(nullptr, policy_of(20), small_options(), nullptr, nullptr, false);
  ASSERT_TRUE(second.errors.empty()) << second.errors.front();
  EXPECT_EQ(tokenizer.encodes, encodes + 1);  // "rain"
  // A list assigned in its place reuses the encodings of the texts it keeps.
  // (Its view ends with the list it points into.)
  const json kept = second.list();
  ASSERT_TRUE(conversation.assign(kept).empty());
  const ChatConversationResult third =
      conversation.fit(nullptr, policy_of(20), small_options(), nullptr, nullptr, false);
  ASSERT_TRUE(third.errors.empty()) << third.errors.front();
  EXPECT_EQ(tokenizer.encodes, encodes + 1);
  // The third call has nothing to reduce, so its list equals the one assigned.
  EXPECT_EQ(third.list(), kept);
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
