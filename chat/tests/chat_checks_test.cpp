// fit: the input checks of each profile, the output never refused, required
// messages that do not fit, and errors with their numbers. Token counts use
// WordTokenizer (one token per word) and, unless a test says otherwise, one
// framing token per message and no reply priming.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "chat_fit_support.h"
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
using namespace Testing::Fit;

// Failures providers answer with a 400, and the glue mistakes behind them.
TEST(ChatFailures, NeverReturnsAListAProviderWouldRefuse) {
  // Each row is fitted with no tools, and its fate for every input message is compared. The output
  // must then equal the input messages at the listed indices, copied as given, and fit within the
  // window.
  struct Row {
    const char* name;
    json messages;
    std::uint64_t window;
    bool partial;
    ChatProfile profile;
    std::vector<ChatFate> fates;
    std::vector<std::size_t> output;  // input indices of the output messages
  };
  // Two calls come from one assistant message, and each has its own tool message. The row expects
  // the whole unit to leave together, so no cut keeps one result without the other, or a call
  // without its results.
  const json two_calls = json::parse(R"([
    {"role": "user", "content": "compare the weather"},
    {"role": "assistant", "content": "checking both", "tool_calls": [
      {"id": "a", "type": "function", "function": {"name": "w", "arguments": "Paris"}},
      {"id": "b", "type": "function", "function": {"name": "w", "arguments": "Rome"}}]},
    {"role": "tool", "tool_call_id": "a", "content": "sunny"},
    {"role": "tool", "tool_call_id": "b", "content": "rain and wind"},
    {"role": "user", "content": "thanks"}
  ])");
  // Fates are compared one per input message, in input order, so each fates list has one entry for
  // every message of its row's input.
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
    // Partial cuts are allowed only in the second and third rows. The second row expects the same
    // fates and output as the first, so allowing them must not leave a call apart from its
    // results.
    options.partial = row.partial;
    const ChatFitResult result = fit(row.messages, nullptr, policy_of(row.window), options,
                                     tokenizer, nullptr, nullptr, false);
    // The streamed front() is evaluated only when the assertion fails, that is when errors is not
    // empty, so it never reads an empty vector.
    ASSERT_TRUE(result.errors.empty()) << result.errors.front();
    EXPECT_EQ(fates(result), row.fates);
    // The expected list is built from the input messages themselves, so a kept message must come
    // back unchanged, neither rewritten nor emptied.
    json expected = json::array();
    for (std::size_t i : row.output) expected.push_back(row.messages[i]);
    EXPECT_EQ(*result.messages, expected);
    // Whatever was cut, the counted total after trimming must not pass the window.
    EXPECT_LE(result.after.total, row.window);
  }
}

// Messages that must be sent, as required or pinned, are checked against the prompt capacity and
// any category cap before govern runs. The error states both the need and the bound.
TEST(ChatFailures, RequiredMessagesThatDoNotFitAreRefusedWithTheNumbers) {
  struct Row {
    const char* name;
    json messages;
    ContextPolicy policy;
    std::vector<std::size_t> pinned;
    std::vector<std::string> errors;
  };
  // Window 100 leaves room overall, but SYSTEM is capped at 3 tokens and a KV budget of 10 is set.
  // The row expects only the category-cap error.
  ContextPolicy capped = policy_of(100);
  capped.category_caps[static_cast<std::size_t>(SegmentCategory::SYSTEM)] = 3;
  capped.kv_budget = 10;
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
    // Pins are input indices. The third row pins messages 1 and 4, which under window 20 raises
    // the required total to 21.
    options.pinned = row.pinned;
    // A recording transform is passed so the test can prove that no transform was attempted on a
    // refusal.
    Testing::RecordingTransform transform;
    const ChatFitResult result =
        fit(row.messages, nullptr, row.policy, options, tokenizer, &transform, nullptr, false);
    EXPECT_EQ(result.errors, row.errors);
    // A refusal returns no list at all, not an empty one.
    EXPECT_FALSE(result.messages);
    EXPECT_EQ(result.governance, GovernanceResult{});  // govern was not called
    EXPECT_EQ(transform.calls(), 0u);
  }
}

// Fields and part types the counting does not use, legacy function_call traffic and the function
// role must all come back exactly as given when nothing has to be cut.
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
  // This gives the input_audio part an estimate. Without part_tokens a non-text part is refused,
  // as the malformed-input test shows for image_url.
  options.part_tokens = 10;
  const ChatFitResult result =
      fit(messages, nullptr, policy_of(1000), options, tokenizer, nullptr, nullptr, false);
  ASSERT_TRUE(result.errors.empty()) << result.errors.front();
  // Comparing serialised text rather than json values also fails on a member whose value compares
  // equal but is written differently.
  EXPECT_EQ(result.messages->dump(), messages.dump());
  // Besides passing through, the legacy function_call traffic must still be classed: segment 3 is
  // expected to be TOOL.
  EXPECT_EQ(result.governance.context->segments[3].category, SegmentCategory::TOOL);
}

// Every row runs under all three profiles. A profile must refuse the row's input when it is at
// least as strict as the row's first refusing profile, and accept it otherwise.
TEST(ChatChecks, EachProfileRefusesWhatItsProviderRefuses) {
  struct Row {
    const char* name;
    const char* messages;
    ChatProfile first_refusing;  // the least strict profile that refuses it
    std::vector<std::string> errors;
  };
  using P = ChatProfile;
  // Errors name the member at fault by path, and one input can give several: a result placed after
  // another message leaves its call unanswered and answers nothing itself. ALTERNATING also treats
  // an assistant's tool unit as that assistant's turn, so a following assistant message breaks the
  // alternation.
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
      // This relies on the enum running from least to most strict, so a stricter profile refuses
      // everything a laxer one does.
      if (profile >= row.first_refusing) {
        EXPECT_EQ(result.errors, row.errors);
        EXPECT_FALSE(result.messages);
        EXPECT_EQ(tokenizer.encodes, 0u);  // nothing is called for a refused input
      } else {
        // Below the first refusing profile the same input must pass, which shows the rule belongs
        // to the profile and is not a general shape check.
        EXPECT_TRUE(result.errors.empty()) << result.errors.front();
      }
    }
  }
}

// Shape errors carry the JSON path of the member at fault, are found before any counting, and
// leave the report empty.
TEST(ChatChecks, MalformedInputIsRefusedWithItsPath) {
  struct Row {
    const char* name;
    json messages;
    json tools;
    std::vector<std::size_t> pinned;
    std::vector<std::string> errors;
  };
  // An empty tool_calls list does not count as tool calls, so the null content beside it is
  // refused as well; both errors come back, tool_calls first. The tools row uses an empty message
  // list so that only the tools error remains.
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
    // The whole error list is compared, so an extra or reordered error fails the row as much as a
    // missing one.
    EXPECT_EQ(result.errors, row.errors);
    EXPECT_FALSE(result.messages);
    // A refused input gives an empty report as well as no list.
    EXPECT_TRUE(result.report.empty());
  }
}

// Every encode throws, so any count fit attempts fails. Fit must turn that exception into an error
// rather than let it escape.
class FailingTokenizer final : public ITokenizer {
 public:
  std::vector<TokenId> encode(std::string_view) override { throw std::runtime_error("model: gone"); }
  std::string decode(std::span<const TokenId>) override { return {}; }
};

TEST(ChatErrors, ATokenizerFailureAndGovernsMessagesComeBackAsErrors) {
  FailingTokenizer failing;
  const ChatFitResult failed =
      fit(weather(), nullptr, policy_of(100), small_options(), failing, nullptr, nullptr, false);
  // The exception's own text is kept after a fixed "tokenizer failed: " prefix, and no list is
  // returned.
  EXPECT_EQ(failed.errors, std::vector<std::string>{"tokenizer failed: model: gone"});
  EXPECT_FALSE(failed.messages);

  WordTokenizer tokenizer;
  // With REJECT, going over the window is an error from govern that states the overflow in tokens.
  // Fit passes govern's errors on as its own, unchanged.
  const ChatFitResult rejected = fit(weather(), nullptr, policy_of(20, OverflowPolicy::REJECT),
                                     small_options(), tokenizer, nullptr, nullptr, false);
  EXPECT_EQ(rejected.errors, std::vector<std::string>{"context budget exceeded by 10 tokens"});
  EXPECT_EQ(rejected.governance.errors, rejected.errors);
  // SUMMARISE with no transform given (the nullptr argument) is refused with its own error.
  const ChatFitResult unavailable = fit(weather(), nullptr, policy_of(20, OverflowPolicy::SUMMARISE),
                                        small_options(), tokenizer, nullptr, nullptr, false);
  EXPECT_EQ(unavailable.errors, std::vector<std::string>{"context transform is unavailable"});
}

// A summary carries text the user did not write (tool results above all);
// where the profile accepts a system message mid-conversation it can say
// so, and where it does not the option is refused before anything is called.
TEST(ChatOptionsChecks, SummaryRoleSystemOnlyWhereTheProfileAcceptsIt) {
  // Builds the full expected error for a refused summary role, naming the role and the profile.
  const auto refused = [](const char* role, const char* profile) {
    return std::string("options.summary_role: \"") + role + "\" is refused by the " + profile +
           " profile, which allows system and developer messages only at the start; use "
           "\"user\", \"assistant\" or empty";
  };
  struct Row {
    ChatProfile profile;
    const char* role;
    std::string error;  // empty: accepted, and the summary takes the role
  };
  // OPENAI takes every role listed. The other two refuse system and developer but take user, and
  // ALTERNATING accepts an empty role.
  const Row rows[] = {
      {ChatProfile::OPENAI, "system", ""},
      {ChatProfile::OPENAI, "developer", ""},
      {ChatProfile::OPENAI, "user", ""},
      {ChatProfile::ANTHROPIC, "system", refused("system", "ANTHROPIC")},
      {ChatProfile::ANTHROPIC, "developer", refused("developer", "ANTHROPIC")},
      {ChatProfile::ANTHROPIC, "user", ""},
      {ChatProfile::ALTERNATING, "system", refused("system", "ALTERNATING")},
      {ChatProfile::ALTERNATING, "", ""},
  };
  const json messages = long_history();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.role) + " under profile " +
                 std::to_string(static_cast<int>(row.profile)));
    WordTokenizer tokenizer;
    std::size_t calls = 0;
    // The callback counts its calls and always returns the same text, so the expected output can
    // be written out in full.
    TextSummariser summariser(
        messages,
        [&calls](std::string_view, std::uint64_t) {
          ++calls;
          return std::string("short summary");
        },
        tokenizer);
    ChatOptions options = small_options(row.profile);
    // The role is checked before anything is counted or summarised, so a refused role must leave
    // the callback uncalled.
    options.summary_role = row.role;
    const ChatFitResult result = fit(messages, nullptr, policy_of(14, OverflowPolicy::SUMMARISE),
                                     options, tokenizer, &summariser, nullptr, false);
    if (!row.error.empty()) {
      EXPECT_EQ(result.errors, std::vector<std::string>{row.error});
      EXPECT_EQ(calls, 0u);
      continue;
    }
    ASSERT_TRUE(result.errors.empty()) << result.errors.front();
    // An empty role gives the summary the user role. Its content is the callback's text after a
    // "Summary: " prefix.
    const json summary = {{"role", *row.role != '\0' ? row.role : "user"},
                          {"content", "Summary: short summary"}};
    // Window 14 forces a summary: the expected list is the summary message, then long_history's
    // messages 1 and 2 as given.
    EXPECT_EQ(*result.messages, json::array({summary, messages[1], messages[2]}));
  }
}

// A member the counting does not read is sent all the same: past a bound the
// count would fall short of the request, so the message is refused.
TEST(ChatInputChecks, MembersThatAreNotCountedAreBounded) {
  const std::string big(20000, 'x');  // 20002 bytes of JSON
  // Builds the expected error: the path of the largest uncounted member, its size in JSON bytes,
  // the message's total of such bytes, and the limit, which is 16384 unless a row sets another.
  const auto over = [](const char* path, std::uint64_t largest, std::uint64_t total,
                       std::uint64_t limit = 16384) {
    return std::string(path) + ": " + std::to_string(largest) +
           " bytes; the message's members that are not counted take " + std::to_string(total) +
           " bytes, more than options.uncounted_bytes_limit (" + std::to_string(limit) + ")";
  };
  const json call = {{"id", "c1"},  // 4 bytes, and "function" 10
                     {"type", "function"},
                     {"function", {{"name", "w"}, {"arguments", "{}"}}}};
  // The call's id and type are not counted either. 20002 for trace plus 4 for "c1" and 10 for
  // "function" gives the expected 20016, and the total is the same when the big member sits inside
  // the function object.
  json traced_call = call;
  traced_call["trace"] = big;
  json cached_function = call;
  cached_function["function"]["cache"] = big;
  struct Row {
    const char* name;
    json message;
    std::string error;  // empty: accepted
    std::uint64_t limit = 16384;
  };
  // A text part's type is uncounted too: 20002 plus 6 for "text" gives 20008. The message's role
  // and content, and a function_call's name and arguments, add nothing, as the 20002 totals show.
  const Row rows[] = {
      {"a member of the message",
       {{"role", "user"}, {"content", "hi"}, {"metadata", big}},
       over("messages[1].metadata", 20002, 20002)},
      {"a member of a tool call",
       {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array({traced_call})}},
       over("messages[1].tool_calls[0].trace", 20002, 20016)},
      {"a member of a tool call's function",
       {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array({cached_function})}},
       over("messages[1].tool_calls[0].function.cache", 20002, 20016)},
      {"a member of a legacy function call",
       {{"role", "assistant"},
        {"content", nullptr},
        {"function_call", {{"name", "w"}, {"arguments", "{}"}, {"extra", big}}}},
       over("messages[1].function_call.extra", 20002, 20002)},
      {"a member of a text part",
       {{"role", "user"},
        {"content", json::array({{{"type", "text"}, {"text", "hi"}, {"cache_control", big}}})}},
       over("messages[1].content[0].cache_control", 20002, 20008)},
      {"members that pass one by one, named by the largest",
       {{"role", "user"},
        {"content", "hi"},
        {"a", std::string(8000, 'a')},
        {"b", std::string(9000, 'b')}},
       over("messages[1].b", 9002, 17004)},
      // Measured as sent: each control byte is written as six.
      {"a member short in bytes and long in JSON",
       {{"role", "user"}, {"content", "hi"}, {"raw", std::string(3000, '\x01')}},
       over("messages[1].raw", 18002, 18002)},
      {"a member at the limit",
       {{"role", "user"}, {"content", "hi"}, {"metadata", std::string(16382, 'x')}},
       ""},
      {"a member one byte over the limit",
       {{"role", "user"}, {"content", "hi"}, {"metadata", std::string(16383, 'x')}},
       over("messages[1].metadata", 16385, 16385)},
      // A part that is not text counts as its estimate, whatever it carries.
      {"a large image part",
       {{"role", "user"},
        {"content", json::array({{{"type", "image_url"},
                                  {"image_url", {{"url", "data:image/png;base64," + big}}}}})}},
       ""},
      {"a raised limit",
       {{"role", "user"}, {"content", "hi"}, {"metadata", big}},
       "",
       1u << 20},
      {"a lowered limit",
       {{"role", "user"}, {"content", "hi"}, {"metadata", std::string(200, 'x')}},
       over("messages[1].metadata", 202, 202, 100),
       100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WordTokenizer tokenizer;
    ChatOptions options = small_options();
    // Gives non-text parts an estimate of 5, so the image row is counted by that estimate and its
    // large URL is not bounded.
    options.part_tokens = 5;
    // Each row's limit is 16384 by default, raised to 1 << 20 (1048576) or lowered to 100 where
    // the row sets it.
    options.uncounted_bytes_limit = row.limit;
    // The row's message follows a plain user message, so every expected path starts at
    // messages[1].
    const json messages = json::array({Testing::msg("user", "hello"), row.message});
    const ChatFitResult result =
        fit(messages, nullptr, policy_of(1000), options, tokenizer, nullptr, nullptr, false);
    if (row.error.empty()) {
      EXPECT_TRUE(result.errors.empty()) << result.errors.front();
    } else {
      EXPECT_EQ(result.errors, std::vector<std::string>{row.error});
      // A refused message stops fit before any text is encoded.
      EXPECT_EQ(tokenizer.encodes, 0u);
    }
  }
}


}  // namespace
}  // namespace Quillon::Core::Orchestration
