// Compaction: under SUMMARISE the oldest history becomes one summary message.
// Token counts use WordTokenizer (one token per word), one framing token per
// message, no reply priming and the prefix "Summary: ", so a summary
// message's header (framing, "user", "Summary:") is 3 tokens.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat_fit_support.h"
#include "chat_test_support.h"
#include "context_governor/chat.h"
#include "context_governor/replay_store.h"
#include "context_governor/text_summariser.h"

namespace Quillon::Core::Orchestration {
namespace {

using nlohmann::json;
using Testing::WordTokenizer;
using namespace Testing::Fit;

constexpr ChatFate S = ChatFate::SUMMARISED;

// A system message, ten short turns of 4 tokens each (messages 1 to 10,
// user first) and the current user message: 48 tokens.
json short_turns() {
  json messages = json::array({Testing::msg("system", "be brief")});
  for (int i = 1; i <= 10; ++i) {
    messages.push_back(Testing::msg(i % 2 == 1 ? "user" : "assistant",
                                    "turn" + std::to_string(i) + " words"));
  }
  messages.push_back(Testing::msg("user", "now go"));
  return messages;
}

// A text summariser that records what it was asked and answers `answer`.
struct Recording {
  std::vector<std::pair<std::string, std::uint64_t>> asked;
  std::string answer = "s1 s2";
  SummariseText function() {
    return [this](std::string_view transcript, std::uint64_t target) {
      asked.emplace_back(transcript, target);
      return answer;
    };
  }
};

// Window 30: 18 tokens must go. The block is the fewest oldest turns whose
// summary (header 3 + summary_tokens) frees them; unset, summary_tokens is
// 30 / 8 = 3. The summariser is asked for summary_tokens at most: govern's
// target less the header, when that is lower.
TEST(ChatCompaction, ShortTurnsBecomeOneSummaryAndRecentTurnsStayVerbatim) {
  struct Row {
    std::optional<std::uint64_t> summary_tokens;
    std::size_t last;      // the block's last message
    std::uint64_t target;  // what the summariser is asked for
  };
  const Row rows[] = {
      {4, 7, 4},              // 48 - 28 + 7 = 27; six turns leave 48 - 24 + 7 = 31
      {std::nullopt, 6, 3},   // 48 - 24 + 6 = 30; govern's target 24 - 18 - 3 = 3
      {0, 6, 0},              // 48 - 24 + 3 = 27; five turns leave 31
  };
  const json messages = short_turns();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.last);
    WordTokenizer tokenizer;
    Recording recording;
    TextSummariser summariser(messages, recording.function(), tokenizer);
    ChatOptions options = small_options();
    options.summary_tokens = row.summary_tokens;
    const ChatFitResult result = fit(messages, nullptr, policy_of(30, OverflowPolicy::SUMMARISE),
                                     options, tokenizer, &summariser, nullptr, false);
    ASSERT_TRUE(result.errors.empty()) << result.errors.front();
    const std::string block = "messages[1.." + std::to_string(row.last) + "]";
    ASSERT_EQ(recording.asked.size(), 1u);
    EXPECT_EQ(recording.asked[0].first,
              chat_transcript(chat_unit_messages(messages, block)));
    EXPECT_EQ(recording.asked[0].second, row.target);
    EXPECT_EQ(chat_unit_messages(messages, block).size(), row.last);

    json expected = json::array({messages[0], Testing::msg("user", "Summary: s1 s2")});
    for (std::size_t m = row.last + 1; m < messages.size(); ++m) expected.push_back(messages[m]);
    EXPECT_EQ(*result.messages, expected);
    const std::string& operation = result.governance.context->transforms.at(0).operation_identity;
    for (std::size_t m = 0; m < messages.size(); ++m) {
      SCOPED_TRACE(m);
      const ChatMessageReport& report = result.report[m];
      if (m >= 1 && m <= row.last) {
        EXPECT_EQ(report.fate, S);
        EXPECT_EQ(report.output_index, 1u);
        EXPECT_EQ(report.unit, block);
        EXPECT_EQ(report.operation_identity, operation);
        EXPECT_EQ(report.category, SegmentCategory::HISTORY);
      } else {
        EXPECT_EQ(report.fate, K);
        EXPECT_EQ(report.output_index, m == 0 ? 0 : m - row.last + 1);
      }
    }
    EXPECT_LE(result.after.total, 30u);
  }
}

// An engine that cut an answer over its target leads it with the cut
// marker; the report carries its count on the summarised messages, so a
// reader learns the summary lost more than it was asked to.
TEST(ChatCompaction, TheReportTellsASummaryCutByItsEngine) {
  const json messages = short_turns();
  for (const auto& [answer, cut] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"[9 tokens cut] s1", 9}, {"s1 [9 tokens cut]", 0}, {"[many tokens cut] s1", 0}}) {
    SCOPED_TRACE(answer);
    WordTokenizer tokenizer;
    const std::string reply = answer;  // a lambda may not capture a structured binding
    TextSummariser summariser(
        messages, [&](std::string_view, std::uint64_t) { return reply; }, tokenizer);
    ChatOptions options = small_options();
    options.summary_tokens = 4;  // each answer is four words
    const ChatFitResult result = fit(messages, nullptr, policy_of(30, OverflowPolicy::SUMMARISE),
                                     options, tokenizer, &summariser, nullptr, false);
    ASSERT_TRUE(result.errors.empty()) << result.errors.front();
    ASSERT_EQ(result.report[1].fate, S);
    EXPECT_EQ(result.report[1].tokens_cut, cut);
    EXPECT_EQ(result.report[0].tokens_cut, 0u);
  }
}

// The cut falls after a whole tool unit, never between a call and its
// result, and the block's messages are found by its identity.
TEST(ChatCompaction, AToolUnitIsNeverSplit) {
  // Costs 4, 6, 4 + 5 (messages 2 and 3), 7, 4: 30. Window 25 with a
  // summary of 4 needs more than the first user message (30 - 6 + 4 = 28),
  // and the tool unit whole is enough (30 - 15 + 4 = 19).
  const json messages = weather();
  WordTokenizer tokenizer;
  Recording recording;
  TextSummariser summariser(messages, recording.function(), tokenizer);
  ChatOptions options = small_options();
  options.summary_tokens = 1;
  const ChatFitResult result = fit(messages, nullptr, policy_of(25, OverflowPolicy::SUMMARISE),
                                   options, tokenizer, &summariser, nullptr, false);
  ASSERT_TRUE(result.errors.empty()) << result.errors.front();
  EXPECT_EQ(fates(result), (std::vector<ChatFate>{K, S, S, S, K, K}));
  EXPECT_EQ(result.report[3].unit, "messages[1..3]");
  ASSERT_EQ(recording.asked.size(), 1u);
  EXPECT_EQ(recording.asked[0].first,
            "user: what is the weather\nassistant: get_weather({\"city\":\"Paris\"})\n"
            "tool: sunny and 21\n");
  EXPECT_EQ(*result.messages,
            json::array({messages[0], Testing::msg("user", "Summary: s1 s2"), messages[4],
                         messages[5]}));

  // What a block's identity names: whole units only.
  const std::pair<const char*, std::size_t> identities[] = {
      {"messages[1..3]", 3}, {"messages[0..5]", 6}, {"messages[2..3]", 2},
      {"messages[2]", 2},    {"messages[4..4]", 1}, {"messages[1..2]", 0},
      {"messages[3..3]", 0}, {"messages[3..1]", 0}, {"messages[01..3]", 0},
      {"messages[1..03]", 0}, {"messages[1..]", 0},  {"messages[..3]", 0},
      {"messages[1..6]", 0}, {"messages[1...3]", 0}, {"messages[1..3..4]", 0}};
  for (const auto& [identity, size] : identities) {
    EXPECT_EQ(chat_unit_messages(messages, identity).size(), size) << identity;
  }
}

// A block that cannot shrink (no oldest run of turns is larger than its
// summary) falls back to dropping the oldest turns before govern, as few as
// make the list fit; the summariser is not called. Only when dropping every
// droppable message is not enough does the call fail.
TEST(ChatCompaction, ABlockTooSmallFallsBackToDroppingOrFails) {
  struct Row {
    const char* what;
    std::uint64_t window;
    std::vector<std::size_t> pinned;
    std::vector<ChatFate> fates;
    std::string error;
  };
  // short_turns(): with summary_tokens 40 no block of the 40 tokens of turns
  // is larger than its summary of 43.
  const std::vector<ChatFate> two_dropped = {K, D, D, K, K, K, K, K, K, K, K, K};
  const std::vector<ChatFate> pinned_kept = {K, D, K, D, K, K, K, K, K, K, K, K};
  const Row rows[] = {
      {"the two oldest turns dropped", 40, {}, two_dropped, ""},
      {"a pinned turn kept, the next dropped", 40, {2}, pinned_kept, ""},
      {"nothing can make it fit", 7, {},
       {},
       "required and pinned messages need 8 tokens, more than the prompt capacity of 7"},
  };
  const json messages = short_turns();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WordTokenizer tokenizer;
    Recording recording;
    TextSummariser summariser(messages, recording.function(), tokenizer);
    ChatOptions options = small_options();
    options.summary_tokens = 40;
    options.pinned = row.pinned;
    const ChatFitResult result =
        fit(messages, nullptr, policy_of(row.window, OverflowPolicy::SUMMARISE), options,
            tokenizer, &summariser, nullptr, false);
    EXPECT_TRUE(recording.asked.empty());
    if (!row.error.empty()) {
      EXPECT_EQ(result.errors, std::vector<std::string>{row.error});
      continue;
    }
    ASSERT_TRUE(result.errors.empty()) << result.errors.front();
    EXPECT_EQ(fates(result), row.fates);
    EXPECT_TRUE(result.governance.context->transforms.empty());
    EXPECT_EQ(result.report[1].unit, "messages[1]");
    EXPECT_EQ(result.report[1].operation_identity, "");
    EXPECT_EQ(result.before.total, 48u);
    EXPECT_LE(result.after.total, row.window);
  }
}

// Fifty turns held in a ChatConversation, the fitted list assigned back
// after each call that summarised: the summary rolls forward (the next
// block starts with it, and the summariser reads it), the output never
// holds more than one summary, and every turn refitted from the store
// alone, with no summariser, gives the same list.
TEST(ChatCompaction, TheSummaryRollsForwardOverFiftyTurns) {
  WordTokenizer tokenizer;
  ChatConversation conversation(tokenizer);
  ASSERT_TRUE(conversation.append(Testing::msg("system", "you answer questions")).empty());
  const ContextPolicy policy = policy_of(80, OverflowPolicy::SUMMARISE);
  ChatOptions options = small_options();
  options.summary_tokens = 6;
  ReplayStore store;
  std::size_t compactions = 0;
  std::size_t rolled = 0;
  for (int turn = 0; turn < 50; ++turn) {
    SCOPED_TRACE(turn);
    ASSERT_TRUE(conversation
                    .append(Testing::msg("user", "question " + std::to_string(turn) +
                                                     " about the number " +
                                                     std::to_string(turn * 7)))
                    .empty());
    const json held = conversation.messages();
    Recording recording;
    recording.answer = "gist of turns up to " + std::to_string(turn);
    TextSummariser summariser(held, recording.function(), tokenizer);
    const ChatConversationResult result =
        conversation.fit(nullptr, policy, options, &summariser, &store, false);
    ASSERT_TRUE(result.errors.empty()) << result.errors.front();
    const json fitted = result.list();
    EXPECT_LE(result.after.total, 80u);
    std::size_t summaries = 0;
    for (const json& m : fitted) {
      if (m["content"].get<std::string>().starts_with("Summary: ")) ++summaries;
    }
    EXPECT_LE(summaries, 1u);

    // Refitted from the store alone: no summariser, the same list.
    const ChatFitResult replayed =
        fit(held, nullptr, policy, options, tokenizer, nullptr, &store, true);
    ASSERT_TRUE(replayed.errors.empty()) << replayed.errors.front();
    EXPECT_EQ(*replayed.messages, fitted);

    if (!recording.asked.empty()) {
      ASSERT_EQ(recording.asked.size(), 1u);
      ++compactions;
      EXPECT_EQ(fitted[1], Testing::msg("user", "Summary: " + recording.answer));
      EXPECT_TRUE(result.report[1].unit.starts_with("messages[1"));
      if (held[1]["content"].get<std::string>().starts_with("Summary: ")) {
        ++rolled;
        EXPECT_EQ(result.report[1].fate, S);
        EXPECT_TRUE(recording.asked[0].first.starts_with("user: Summary: gist of turns"));
      }
      ASSERT_TRUE(conversation.assign(fitted).empty());
    }
    ASSERT_TRUE(conversation.append(Testing::msg("assistant", "answer " + std::to_string(turn) +
                                                                  " is a fine number"))
                    .empty());
    EXPECT_LE(conversation.size(), 20u);
  }
  EXPECT_GE(compactions, 5u);
  EXPECT_EQ(rolled, compactions - 1);
}

// With prompt_cache and the fitted list kept as the history, a compaction
// brings the list down to low water and the next one waits until it passes
// the capacity again: one summary per compaction, and every other turn's
// output starts with the previous turn's, byte for byte. The grid is laid
// under 60 less the summary's 7 tokens, in steps of 26.
TEST(ChatCompaction, HeldCompactionWaitsForTheCapacityToBePassedAgain) {
  WordTokenizer tokenizer;
  Recording recording;
  ChatOptions options = small_options();
  options.prompt_cache = true;
  options.low_water = 0.5;
  options.summary_tokens = 4;
  const ContextPolicy policy = policy_of(60, OverflowPolicy::SUMMARISE);
  json history = json::array({Testing::msg("system", "be brief")});
  std::size_t compactions = 0;
  std::uint64_t appended = 0;
  for (int turn = 1; turn <= 60; ++turn) {
    SCOPED_TRACE(turn);
    json messages = history;
    messages.push_back(Testing::msg(turn % 2 == 1 ? "user" : "assistant",
                                    "turn" + std::to_string(turn) + " has four words"));
    appended += 5;
    TextSummariser summariser(messages, recording.function(), tokenizer);
    const ChatFitResult result =
        fit(messages, nullptr, policy, options, tokenizer, &summariser, nullptr, false);
    ASSERT_TRUE(result.errors.empty()) << result.errors.front();
    const bool compacted = result.report[1].fate == S;
    if (compacted) {
      ++compactions;
      // Down to low water, less what the turn that passed the capacity
      // added beyond it (at most its 5 tokens).
      EXPECT_LE(result.after.total, 60u - 26u + 5u);
    } else {
      ASSERT_EQ(result.messages->size(), history.size() + 1);
      for (std::size_t i = 0; i < history.size(); ++i) {
        EXPECT_EQ((*result.messages)[i].dump(), history[i].dump()) << i;
      }
    }
    history = *result.messages;
  }
  EXPECT_EQ(recording.asked.size(), compactions);
  EXPECT_GE(compactions, 2u);
  EXPECT_LE(compactions, (appended + 25) / 26 + 1);
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
