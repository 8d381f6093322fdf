// The text summariser and what it is built on: the transcript a unit is
// shown as, finding a unit's messages by segment identity, the declared
// loss, and a 50-turn conversation that summarises with a replay store.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "chat_test_support.h"
#include "context_governor/chat.h"
#include "context_governor/replay_store.h"
#include "context_governor/text_summariser.h"

namespace Quillon::Core::Orchestration {
namespace {

using nlohmann::json;
using Testing::WordTokenizer;

// Covers each message shape the transcript handles: a system message and user content made of text
// and image parts. It also has an assistant with two tool calls answered by two tool messages, and
// a function_call answered by a function message. The tests below treat messages 2 to 4 and 5 to 6
// as single units.
const json kConversation = json::parse(R"([
  {"role": "system", "content": "be brief"},
  {"role": "user", "name": "ann", "content": [{"type": "text", "text": "what is this"},
    {"type": "image_url", "image_url": {"url": "data:,"}}, {"type": "text", "text": "and this"}]},
  {"role": "assistant", "content": "let me look", "tool_calls": [
    {"id": "a", "type": "function", "function": {"name": "lookup", "arguments": "{\"q\":1}"}},
    {"id": "b", "type": "function", "function": {"name": "lookup", "arguments": "{\"q\":2}"}}]},
  {"role": "tool", "tool_call_id": "a", "content": "a cat"},
  {"role": "tool", "tool_call_id": "b", "content": [{"type": "text", "text": "a dog"}]},
  {"role": "assistant", "content": null, "function_call": {"name": "count", "arguments": "{}"}},
  {"role": "function", "name": "count", "content": "2"},
  {"role": "user", "content": "thanks"}
])");

TEST(ChatUnitMessages, FindsAUnitByItsSegmentIdentity) {
  struct Row {
    std::string identity;
    std::size_t first;
    std::size_t count;  // 0: no unit
  };
  // A unit is named only by its first message's exact index. messages[3] and messages[6] fall
  // inside units and messages[8] is past the end. Leading zeros, empty or unclosed brackets, a
  // negative or oversized index, and non-message identities all give no unit.
  const Row rows[] = {
      {"messages[0]", 0, 1},  {"messages[1]", 1, 1},  {"messages[2]", 2, 3},
      {"messages[5]", 5, 2},  {"messages[7]", 7, 1},  {"messages[3]", 0, 0},
      {"messages[6]", 0, 0},  {"messages[8]", 0, 0},  {"messages[02]", 0, 0},
      {"messages[]", 0, 0},   {"messages[1", 0, 0},   {"tools", 0, 0},
      {"reply-priming", 0, 0}, {"messages[-1]", 0, 0}, {"messages[99999999999999999999]", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.identity);
    const auto unit = chat_unit_messages(kConversation, row.identity);
    ASSERT_EQ(unit.size(), row.count);
    if (row.count > 0) {
      // Comparing addresses checks that the returned span points into kConversation itself.
      EXPECT_EQ(&unit.front(), &kConversation[row.first]);
    }
  }
}

TEST(ChatTranscript, ShowsRolesTextToolCallsAndResults) {
  const auto all = kConversation.get_ref<const json::array_t&>();
  // Each message's text gets its role as prefix, and text parts are joined by newlines with other
  // parts shown as their type in brackets. Each tool call becomes its own "role: name(arguments)"
  // line after the message's text. A null content with a function_call shows only the call.
  EXPECT_EQ(chat_transcript(all),
            "system: be brief\n"
            "user: what is this\n[image_url]\nand this\n"
            "assistant: let me look\n"
            "assistant: lookup({\"q\":1})\n"
            "assistant: lookup({\"q\":2})\n"
            "tool: a cat\n"
            "tool: a dog\n"
            "assistant: count({})\n"
            "function: 2\n"
            "user: thanks\n");
}

// The loss is (n - m) / n in millionths, rounded half up, and 0 when m is not smaller. E.g. 8 and
// 5 give 3/8 = 375000, and 3 and 1 give 666666.67, rounded to 666667. 2000001 and 2000000 give
// just under 0.5, so 0, while 2000000 and 1999999 give exactly 0.5, so 1. The kMax rows expect
// exact results at the top of uint64.
TEST(TextSummaryLoss, IsTheRemovedShareInMillionthsRoundedHalfUp) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    std::uint64_t n, m, loss;
  };
  const Row rows[] = {
      {8, 5, 375000},  {12, 2, 833333}, {3, 1, 666667},       {2000001, 2000000, 0},
      {2000000, 1999999, 1}, {10, 0, 1000000}, {10, 10, 0},   {10, 11, 0},
      {0, 0, 0},       {kMax, kMax / 2, 500000}, {kMax, 1, 1000000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.n) + " " + std::to_string(row.m));
    EXPECT_EQ(text_summary_loss(row.n, row.m), row.loss);
  }
}

// Segment messages[5] is the function_call unit, so its two-message transcript is passed on
// together with the target of 3. The segment claims 8 tokens and the reply encodes to 2 tokens, so
// the loss is (8 - 2) / 8 = 750000. An identity naming no message unit throws invalid_argument
// that quotes the identity.
TEST(TextSummariser, SummarisesTheUnitsTranscriptAndDeclaresItsLoss) {
  WordTokenizer tokenizer;
  std::string seen;
  std::uint64_t target = 0;
  TextSummariser summariser(
      kConversation,
      [&](std::string_view transcript, std::uint64_t t) {
        seen = transcript;
        target = t;
        return std::string("two pets");
      },
      tokenizer);
  TransformRequest request;
  request.segment.identity = "messages[5]";
  request.segment.tokens.assign(8, 0);
  request.target_tokens = 3;
  const TransformResult result = summariser.apply(request);
  EXPECT_EQ(seen, "assistant: count({})\nfunction: 2\n");
  EXPECT_EQ(target, 3u);
  EXPECT_EQ(result.tokens, tokenizer.encode("two pets"));
  EXPECT_EQ(result.loss, 750000u);

  request.segment.identity = "tools";
  try {
    (void)summariser.apply(request);
    FAIL() << "a segment that is no unit of the list was summarised";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "text summariser: no message of this list forms segment tools");
  }
}

TEST(TextSummariser, ASummaryNoShorterThanTheUnitFailsAsGovernSays) {
  WordTokenizer tokenizer;
  const json messages = json::parse(R"([
    {"role": "user", "content": "one two three four five six seven eight nine ten"},
    {"role": "assistant", "content": "ok"}, {"role": "user", "content": "go"}])");
  TextSummariser summariser(
      messages, [](std::string_view t, std::uint64_t) { return std::string(t); }, tokenizer);
  ChatOptions options;
  options.per_message = 1;
  options.reply_priming = 0;
  options.summary_prefix = "Summary: ";  // short enough for the first message to shrink
  ContextPolicy policy;
  policy.window = 14;
  policy.overflow_policy = OverflowPolicy::SUMMARISE;
  policy.transform_id = "text";
  const ChatFitResult result =
      fit(messages, nullptr, policy, options, tokenizer, &summariser, nullptr, false);
  EXPECT_EQ(result.errors, std::vector<std::string>{"context transform did not reduce tokens"});
  EXPECT_FALSE(result.messages);
}

// Whether `messages` passes fit's own input checks under `options`.
bool accepted(const json& messages, const ChatOptions& options) {
  WordTokenizer tokenizer;
  ContextPolicy roomy;
  // A window of 2^30 leaves nothing to shrink, and no transform or store is passed. Any error left
  // therefore comes from fit's input checks under options.
  roomy.window = 1u << 30;
  return fit(messages, nullptr, roomy, options, tokenizer, nullptr, nullptr, false).errors.empty();
}

// Answers are long enough that summarising one keeps something.
constexpr const char* kLongAnswer =
    " means little on its own but here is a long explanation of why that is so, with several"
    " asides about counting, primes, squares and the history of the digits we write today";

// Fifty turns, each adding a user message and an answer (every fifth a tool
// call with its result), fitted under SUMMARISE with the returned list kept
// as the next turn's history. Every turn fits and passes the profile, and
// fitting any turn again with replay calls no summariser and gives the same
// list.
TEST(ChatConversation, FiftyTurnsCompactedWithReplay) {
  WordTokenizer tokenizer;
  ChatOptions options;
  options.profile = ChatProfile::ALTERNATING;
  options.summary_role = "";  // a summary takes its unit's side, so turns still alternate
  options.summary_prefix = "Earlier: ";
  ContextPolicy policy;
  policy.window = 300;
  policy.output_reserve = 20;
  policy.overflow_policy = OverflowPolicy::SUMMARISE;
  policy.transform_id = "text-summariser";
  policy.model_id = "model-7";
  ReplayStore store;
  std::uint64_t calls = 0;
  // Keeps the first and the last few words of the transcript, within target.
  const auto summarise = [&](std::string_view transcript, std::uint64_t target) {
    ++calls;
    std::vector<std::string> words;
    std::string word;
    for (char c : transcript) {
      if (c == ' ' || c == '\n') {
        if (!word.empty()) words.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
    std::string out;
    for (std::size_t i = 0; i < words.size() && i < std::min<std::uint64_t>(target, 6); ++i) {
      // Words are taken from the end backwards. The output is the transcript's last words in
      // reverse order, at most six and at most target of them.
      out += (i == 0 ? "" : " ") + words[words.size() - 1 - i];
    }
    return out;
  };

  // history carries each turn's fitted list into the next, so summaries made earlier stay in it
  // and are fitted again later.
  json history = json::array({{{"role", "system"}, {"content", "you answer questions about numbers"}}});
  std::vector<json> inputs;
  std::vector<json> outputs;
  std::size_t summarised_turns = 0;
  for (int turn = 0; turn < 50; ++turn) {
    SCOPED_TRACE(turn);
    json messages = history;
    messages.push_back({{"role", "user"},
                        {"content", "question " + std::to_string(turn) +
                                        " asks what the number " + std::to_string(turn * 7) +
                                        " means in this long conversation"}});
    // A new summariser each turn, since it is built over the very message list whose units it
    // summarises.
    TextSummariser summariser(messages, summarise, tokenizer);
    const ChatFitResult result =
        fit(messages, nullptr, policy, options, tokenizer, &summariser, &store, false);
    ASSERT_TRUE(result.errors.empty()) << result.errors.front();
    // The fitted total must leave the 20-token output reserve free within the 300-token window, so
    // at most 280.
    EXPECT_LE(result.after.total, policy.window - policy.output_reserve);
    // The returned list must pass fit's own input checks, since it becomes the next turn's input.
    EXPECT_TRUE(accepted(*result.messages, options));
    for (const json& m : *result.messages) {
      if (m["content"].is_string() &&
          m["content"].get<std::string>().starts_with(options.summary_prefix)) {
        ++summarised_turns;  // a summary, fresh or kept from an earlier turn
        break;
      }
    }
    inputs.push_back(messages);
    outputs.push_back(*result.messages);

    // The answer joins the history; the returned list is the history.
    history = *result.messages;
    const std::string id = "call-" + std::to_string(turn);
    // Turns 4, 9, 14 and so on answer with a tool call and its result, giving units of more than
    // one message.
    if (turn % 5 == 4) {
      history.push_back({{"role", "assistant"},
                         {"content", nullptr},
                         {"tool_calls", json::array({Testing::call(id, "lookup", "{\"n\":" + std::to_string(turn) + "}")})}});
      history.push_back(Testing::result(id, "the number is prime or not, who knows"));
    } else {
      history.push_back({{"role", "assistant"},
                         {"content", "the number " + std::to_string(turn * 7) + kLongAnswer}});
    }
  }
  // At least half of the 50 turns must end with a summary somewhere in the list.
  EXPECT_GE(summarised_turns, 25u);  // summaries stay in the list as messages
  const std::uint64_t paid = calls;
  for (std::size_t turn = 0; turn < inputs.size(); ++turn) {
    SCOPED_TRACE(turn);
    // Refitting each recorded input without a summariser and with replay on must give the same
    // list from the stored records alone.
    const ChatFitResult again =
        fit(inputs[turn], nullptr, policy, options, tokenizer, nullptr, &store, true);
    ASSERT_TRUE(again.errors.empty()) << again.errors.front();
    EXPECT_EQ(*again.messages, outputs[turn]);
  }
  EXPECT_EQ(calls, paid);
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
