// fit: counting as sent, and units with their classes. Token counts use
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

// Each row is fitted in a 1000-token window, so nothing has to go: the totals before and after
// must both equal the row's expected totals, and the messages must come back unchanged. Worked for
// the tool-call row under the defaults: "hi" costs 3+1+1=5, the assistant message 3+1 plus 1 for
// the name f and 2 for the arguments "{} {}" = 7, the tool message 3+1+1=5, and priming adds 3,
// giving 20.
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
  // An estimated part costs part_tokens. In the parts row the image_url part adds 85 to 3 framing,
  // 1 role, 2 words for "look at" and 3 priming, giving 94.
  parts.part_tokens = 85;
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
    // A fresh tokenizer for each row, so ids start again from 1; the counts depend only on how
    // many words there are, not on which ids they get.
    WordTokenizer tokenizer;
    const ChatFitResult result = fit(row.messages, row.tools, policy_of(1000), row.options,
                                     tokenizer, nullptr, nullptr, false);
    // The streamed front() is evaluated only when the assertion fails, so it never reads an empty
    // error list.
    ASSERT_TRUE(result.errors.empty()) << result.errors.front();
    EXPECT_EQ(result.before, row.expected);
    EXPECT_EQ(result.after, row.expected);
    EXPECT_EQ(*result.messages, row.messages);
  }
}

// Under small_options each message costs one framing token. Message 3 belongs to the tool unit
// that begins at messages[2], so pinning it makes that whole unit PROTECTED. The unit is one
// segment named after its first message, which is why messages[3] has no segment of its own and
// the sequence jumps from 3 to 5: each sequence is its first message's index plus one.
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
  // Both overflow policies must give the same identities and classes, since the list fits in 1000
  // tokens and nothing is compacted.
  for (OverflowPolicy overflow : {OverflowPolicy::TRUNCATE, OverflowPolicy::SUMMARISE}) {
    SCOPED_TRACE(static_cast<int>(overflow));
    // Under SUMMARISE only a compacted block is SUMMARISABLE, and this list
    // fits as it is.
    const R old = R::EVICTABLE;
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
    // The four tokens are the framing token, one for the role and the two words, so the first must
    // be framing_token.
    EXPECT_EQ(segments[0].tokens[0], options.framing_token);
  }
}

// Changing message 0's text must change its content_id, while adding cache_control, which counting
// ignores, must leave it alone; message 1 is the same in all three lists.
TEST(ChatUnits, ContentIdFollowsTheContentNotTheIndex) {
  WordTokenizer tokenizer;
  const json a = json::parse(R"([{"role": "user", "content": "x"}, {"role": "user", "content": "y"}])");
  json b = a;
  b[0]["content"] = "z";
  json c = a;
  c[0]["cache_control"] = {{"type", "ephemeral"}};  // not counted, not content
  // Each call fits in a window of 100 and compares only the first segment's content_id.
  const auto ids = [&](const json& messages) {
    const ChatFitResult r =
        fit(messages, nullptr, policy_of(100), small_options(), tokenizer, nullptr, nullptr, false);
    return r.governance.context->segments[0].content_id;
  };
  EXPECT_NE(ids(a), ids(b));
  EXPECT_EQ(ids(a), ids(c));
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
