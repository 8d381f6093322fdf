// A list handed over, and the held conversation: each gives what fit gives
// for the list lent. Token counts use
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
  alternating.pinned = {1};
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
    WordTokenizer lent_tokenizer;
    const ChatFitResult lent = fit(row.messages, nullptr, row.policy, row.options, lent_tokenizer,
                                   nullptr, nullptr, false);
    WordTokenizer moved_tokenizer;
    json handed = row.messages;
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
  partial.pinned = {1};
  ChatOptions recounted = small_options();
  recounted.per_message = 2;
  recounted.reply_priming = 3;
  ChatOptions parts = small_options();
  parts.part_tokens = 4;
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
    tokenizer.failing = step.tokenizer_fails;
    IContextTransform* transform = step.summarise ? &summariser : nullptr;
    ChatOptions list_options = step.options;
    list_options.cache = nullptr;
    const json held = conversation.messages();
    const ChatFitResult expected =
        fit(held, step.tools, step.policy, list_options, tokenizer, transform, &list_store, false);
    ChatConversationResult got =
        conversation.fit(step.tools, step.policy, step.options, transform, &store, false);
    if (step.options.cache != nullptr) {
      EXPECT_EQ(got.errors, std::vector<std::string>{
                                "options.cache: must be null: a conversation keeps its own "
                                "encodings"});
      continue;
    }
    if (got.messages) {
      // Kept messages are the held ones themselves; the text is the list's.
      for (const json* message : *got.messages) {
        const bool rendered = !got.rendered.empty() && message >= &got.rendered.front() &&
                              message <= &got.rendered.back();
        const bool is_held = message >= &conversation.messages().front() &&
                             message <= &conversation.messages().back();
        EXPECT_TRUE(rendered || is_held);
      }
      EXPECT_EQ(got.dump(), got.list().dump());
    }
    const ChatFitResult result = as_list_result(std::move(got));
    expect_same_result(result, expected);
    last_list = result.messages;
    // Replayed from the store, the held call pays for nothing again.
    if (step.summarise && result.messages) {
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
  EXPECT_EQ(third.list(), kept);
}

// Messages come in under the default bound on members that are not counted;
// a call with a lower bound holds every held message to it.
TEST(ChatConversation, BoundsMembersThatAreNotCountedAsMessagesComeIn) {
  WordTokenizer tokenizer;
  ChatConversation conversation(tokenizer);
  ASSERT_TRUE(conversation.assign(weather()).empty());
  json large = Testing::msg("user", "hi");
  large["metadata"] = std::string(20000, 'x');
  EXPECT_EQ(conversation.append(large),
            std::vector<std::string>{
                "messages[6].metadata: 20002 bytes; the message's members that are not counted "
                "take 20002 bytes, more than options.uncounted_bytes_limit (16384)"});
  json list = weather();
  list[3]["trace"] = std::string(20000, 'x');
  EXPECT_EQ(conversation.assign(list),
            std::vector<std::string>{
                "messages[3].trace: 20002 bytes; the message's members that are not counted "
                "take 20006 bytes, more than options.uncounted_bytes_limit (16384)"});
  EXPECT_EQ(conversation.messages(), weather());

  list = weather();
  list[1]["metadata"] = std::string(500, 'x');
  ASSERT_TRUE(conversation.assign(list).empty());
  ChatOptions options = small_options();
  ASSERT_TRUE(conversation.fit(nullptr, policy_of(100), options, nullptr, nullptr, false)
                  .errors.empty());
  options.uncounted_bytes_limit = 100;
  EXPECT_EQ(conversation.fit(nullptr, policy_of(100), options, nullptr, nullptr, false).errors,
            std::vector<std::string>{
                "messages[1].metadata: 502 bytes; the message's members that are not counted "
                "take 502 bytes, more than options.uncounted_bytes_limit (100)"});
}


}  // namespace
}  // namespace Quillon::Core::Orchestration
