// fit: rendering (kept, dropped, cut, summarised, externalised) and the
// output's repairs. Token counts use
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

TEST(ChatRendering, APartialCutKeepsTheEndBehindAMarkerAndCostsNoMore) {
  WordTokenizer tokenizer;
  ChatOptions options = small_options();
  options.partial = true;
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
  ChatOptions options = small_options();
  options.summary_tokens = 5;  // the most a block of the first message alone allows
  const ChatFitResult result =
      fit(messages, nullptr, policy, options, tokenizer, &summariser, &store, false);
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
  EXPECT_EQ(record.output_tokens.size(), 5u);
  EXPECT_EQ(result.after.total, 5u + 3 + 3);
  EXPECT_EQ(store.size(), 1u);

  // The same call from the store alone gives the same list.
  const ChatFitResult again =
      fit(messages, nullptr, policy, options, tokenizer, nullptr, &store, true);
  ASSERT_TRUE(again.errors.empty()) << again.errors.front();
  EXPECT_EQ(*again.messages, expected);
  EXPECT_TRUE(again.governance.context->transforms.at(0).replayed);

  // A stored output made under another summary header is refused, not
  // rendered into a wrong message.
  ChatOptions other = options;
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

}  // namespace
}  // namespace Quillon::Core::Orchestration
