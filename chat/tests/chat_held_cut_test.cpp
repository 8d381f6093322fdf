// The cut that holds (ChatOptions::prompt_cache): conversations grown turn by
// turn, each turn's output checked against the grid rule worked out here from
// the messages' own counts, against the previous turn's output byte for
// byte, and against the held conversation. Token counts use WordTokenizer
// (one token per word), one framing token per message and no reply priming.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "chat_fit_support.h"
#include "chat_test_support.h"
#include "context_governor/chat.h"

namespace Quillon::Core::Orchestration {
namespace {

using nlohmann::json;
using Testing::call;
using Testing::calls;
using Testing::msg;
using Testing::result;
using Testing::WordTokenizer;
using namespace Testing::Fit;

std::uint64_t words(const std::string& text) {
  std::uint64_t n = 0;
  bool in_word = false;
  for (char c : text) {
    if (c != ' ' && !in_word) ++n;
    in_word = c != ' ';
  }
  return n;
}

// A message as counted: framing, role, content, and each call's name and
// arguments.
std::uint64_t cost(const json& m) {
  std::uint64_t n = 2;
  if (m["content"].is_string()) n += words(m["content"].get<std::string>());
  if (m.contains("tool_calls")) {
    for (const json& c : m["tool_calls"]) {
      n += words(c["function"]["name"].get<std::string>()) +
           words(c["function"]["arguments"].get<std::string>());
    }
  }
  return n;
}

struct Oracle {
  std::vector<std::size_t> kept;  // message indices of the output
  std::size_t cut = 0;            // droppable units the rule cuts
  std::vector<bool> cut_units;
};

// The grid rule on `messages`: C the capacity, g its step.
Oracle rule(const json& messages, std::uint64_t tools_tokens, std::uint64_t capacity,
            double low_water, bool cold, ChatProfile profile,
            const std::vector<std::size_t>& pinned) {
  struct TUnit {
    std::size_t first, end;
    std::uint64_t cost;
  };
  std::vector<TUnit> units;
  std::uint64_t total = tools_tokens;
  for (std::size_t i = 0; i < messages.size();) {
    TUnit u{i, i + 1, cost(messages[i])};
    if (messages[i].contains("tool_calls")) {
      while (u.end < messages.size() && messages[u.end]["role"] == "tool") {
        u.cost += cost(messages[u.end++]);
      }
    }
    total += u.cost;
    units.push_back(u);
    i = u.end;
  }
  std::size_t current = units.size();
  for (std::size_t u = units.size(); u-- > 1;) {
    if (messages[units[u].first]["role"] == "user") {
      current = u;
      break;
    }
  }
  const auto is_pinned = [&](const TUnit& u) {
    for (std::size_t p : pinned) {
      if (p >= u.first && p < u.end) return true;
    }
    return false;
  };
  const std::uint64_t g = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>((1.0 - low_water) * static_cast<double>(capacity)));
  const std::uint64_t mark = cold ? capacity - g : capacity;
  Oracle out;
  out.cut_units.assign(units.size(), false);
  if (total > mark) {
    const std::uint64_t target = (total - mark + g - 1) / g * g;
    std::uint64_t sum = 0;
    std::size_t last = 0;
    for (std::size_t u = 1; u < current && sum < target; ++u) {
      if (is_pinned(units[u])) continue;
      sum += units[u].cost;
      out.cut_units[u] = true;
      last = u;
      ++out.cut;
    }
    // Then the units the profile would drop: up to a user message, or under
    // ALTERNATING one on the other side from a pinned unit kept before.
    const auto user = [&](std::size_t u) { return messages[units[u].first]["role"] == "user"; };
    std::size_t kept_before = 0;
    for (std::size_t u = 1; u < last; ++u) {
      if (!out.cut_units[u]) kept_before = u;
    }
    for (std::size_t u = last + 1; out.cut > 0 && profile != ChatProfile::OPENAI &&
                                   u < current && !is_pinned(units[u]);
         ++u) {
      const bool fits = kept_before == 0 ? user(u)
                        : profile == ChatProfile::ALTERNATING ? user(u) != user(kept_before)
                                                              : true;
      if (fits) break;
      out.cut_units[u] = true;
    }
  }
  for (std::size_t u = 0; u < units.size(); ++u) {
    if (out.cut_units[u]) continue;
    for (std::size_t m = units[u].first; m < units[u].end; ++m) out.kept.push_back(m);
  }
  return out;
}

// `messages` without its newest turn: from the last user message on.
json without_newest_turn(const json& messages) {
  std::size_t n = messages.size();
  while (n > 1 && messages[n - 1]["role"] != "user") --n;
  if (n <= 1) return messages;
  json out = json::array();
  for (std::size_t i = 0; i + 1 < n; ++i) out.push_back(messages[i]);
  return out;
}

std::uint64_t tokens_of(const json& messages, const std::vector<std::size_t>& which) {
  std::uint64_t n = 0;
  for (std::size_t m : which) n += cost(messages[m]);
  return n;
}

struct Grown {
  const char* name;
  std::uint64_t window;
  std::uint64_t output_reserve;
  double low_water;
  ChatProfile profile;
  bool tool_turns;  // every third turn calls a tool, and is fitted once more after it
  bool with_tools;
  std::vector<std::size_t> pinned;
};

std::string filler(std::size_t turn, char role, std::size_t n) {
  std::string out = std::string(1, role) + std::to_string(turn);
  for (std::size_t i = 1; i < n; ++i) out += " w" + std::to_string(i);
  return out;
}

TEST(ChatHeldCut, GrownConversationsKeepTheirPrefixUntilTheGridStepIsCrossed) {
  const std::vector<Grown> cases = {
      {"openai", 120, 20, 0.7, ChatProfile::OPENAI, false, false, {}},
      {"openai tool turns and tools list", 150, 0, 0.7, ChatProfile::OPENAI, true, true, {}},
      {"anthropic tool turns, low water 0.5", 130, 10, 0.5, ChatProfile::ANTHROPIC, true, false,
       {}},
      {"alternating, first question pinned", 110, 0, 0.6, ChatProfile::ALTERNATING, false, false,
       {1}},
  };
  const json tools = json::parse(R"([{"type":"function","function":{"name":"f"}}])");
  for (const Grown& c : cases) {
    SCOPED_TRACE(c.name);
    WordTokenizer tokenizer;
    ChatConversation conversation(tokenizer);
    ChatOptions options = small_options(c.profile);
    options.prompt_cache = true;
    options.low_water = c.low_water;
    options.partial = true;  // refused under prompt_cache: no unit is cut in part
    options.pinned = c.pinned;
    ContextPolicy policy = policy_of(c.window);
    policy.output_reserve = c.output_reserve;
    const std::uint64_t capacity = c.window - c.output_reserve;
    const std::uint64_t step =
        static_cast<std::uint64_t>((1.0 - c.low_water) * static_cast<double>(capacity));
    const json tools_list = c.with_tools ? tools : json();
    const std::uint64_t tools_tokens = c.with_tools ? 1 : 0;

    json messages = json::array({msg("system", "be brief and exact")});
    (void)conversation.append(messages[0]);
    json previous_output;
    std::vector<bool> previous_cut;
    std::uint64_t appended = 0;
    std::size_t moves = 0;
    bool cut_ever = false;
    const auto add = [&](json m) {
      appended += cost(m);
      messages.push_back(m);
      ASSERT_TRUE(conversation.append(std::move(m)).empty());
    };
    const auto turn = [&](std::size_t t) {
      SCOPED_TRACE("messages " + std::to_string(messages.size()));
      const ChatFitResult got =
          fit(messages, tools_list, policy, options, tokenizer, nullptr, nullptr, false);
      ASSERT_TRUE(got.errors.empty()) << got.errors.front();
      const Oracle expected =
          rule(messages, tools_tokens, capacity, c.low_water, false, c.profile, c.pinned);
      json expected_output = json::array();
      for (std::size_t m : expected.kept) expected_output.push_back(messages[m]);
      EXPECT_EQ(*got.messages, expected_output);
      EXPECT_LE(got.after.total, capacity);
      EXPECT_EQ(got.headroom_tokens, capacity - got.after.total);
      for (const ChatMessageReport& r : got.report) EXPECT_NE(r.fate, ChatFate::SHORTENED);

      // Against the rule on the list without its newest turn.
      const json shorter = without_newest_turn(messages);
      const Oracle before =
          rule(shorter, tools_tokens, capacity, c.low_water, false, c.profile, c.pinned);
      std::vector<bool> now_cut = expected.cut_units;
      std::vector<bool> then_cut = before.cut_units;
      now_cut.resize(std::max(now_cut.size(), then_cut.size()), false);
      then_cut.resize(now_cut.size(), false);
      EXPECT_EQ(got.cut_moved, now_cut != then_cut);
      std::size_t same = 0;
      while (same < expected.kept.size() && same < before.kept.size() &&
             expected.kept[same] == before.kept[same] && expected.kept[same] < shorter.size()) {
        ++same;
      }
      EXPECT_EQ(got.stable_prefix_tokens,
                tools_tokens + tokens_of(messages, std::vector<std::size_t>(
                                                       expected.kept.begin(),
                                                       expected.kept.begin() +
                                                           static_cast<std::ptrdiff_t>(same))));

      // Against the previous call's output, byte for byte: while the cut
      // holds, the previous request is a prefix of this one.
      if (expected.cut > 0) cut_ever = true;
      std::vector<bool> cut_now = expected.cut_units;
      cut_now.resize(std::max(cut_now.size(), previous_cut.size()), false);
      previous_cut.resize(cut_now.size(), false);
      if (previous_output.is_array() && cut_now == previous_cut) {
        ASSERT_LE(previous_output.size(), got.messages->size());
        for (std::size_t i = 0; i < previous_output.size(); ++i) {
          EXPECT_EQ((*got.messages)[i].dump(), previous_output[i].dump()) << i;
        }
      } else if (previous_output.is_array()) {
        ++moves;
      }
      previous_output = *got.messages;
      previous_cut = expected.cut_units;

      // The held conversation gives the same.
      const ChatConversationResult held =
          conversation.fit(tools_list, policy, options, nullptr, nullptr, false);
      ASSERT_TRUE(held.errors.empty());
      EXPECT_EQ(held.list(), *got.messages);
      EXPECT_EQ(held.report, got.report);
      EXPECT_EQ(held.cut_moved, got.cut_moved);
      EXPECT_EQ(held.stable_prefix_tokens, got.stable_prefix_tokens);
      EXPECT_EQ(held.headroom_tokens, got.headroom_tokens);
      (void)t;
    };
    for (std::size_t t = 1; t <= 40; ++t) {
      add(msg("user", filler(t, 'u', 2 + t % 4)));
      turn(t);
      if (c.tool_turns && t % 3 == 0) {
        const std::string id = "c" + std::to_string(t);
        add(calls(json::array({call(id, "look", filler(t, 'q', 2))})));
        add(result(id, filler(t, 'r', 3 + t % 5)));
        turn(t);  // an agent's call after the tool's result
      }
      add(msg("assistant", filler(t, 'a', 3 + (t * 7) % 9)));
    }
    EXPECT_TRUE(cut_ever);
    // The cut moves once per grid step of appended tokens, and on the
    // alternating profile's repairs at most once more each.
    EXPECT_LE(moves, appended / step + 2);
  }
}

// A cold cache cuts down to low water at once, one grid step past the warm
// cut; the warm call on the same list goes back to the held cut.
TEST(ChatHeldCut, AColdCacheCutsDownToLowWater) {
  WordTokenizer tokenizer;
  json messages = json::array({msg("system", "be brief")});
  for (std::size_t t = 1; t <= 12; ++t) {
    messages.push_back(msg("user", filler(t, 'u', 3)));
    messages.push_back(msg("assistant", filler(t, 'a', 4)));
  }
  messages.push_back(msg("user", "go on"));
  std::uint64_t total = 0;
  for (const json& m : messages) total += cost(m);  // 4 + 12 * 11 + 4 = 140
  ChatOptions options = small_options();
  options.prompt_cache = true;
  // Under the capacity but over low water; then over the capacity.
  for (const std::uint64_t window : {total + 5, total - 30}) {
    SCOPED_TRACE(window);
    const ContextPolicy policy = policy_of(window);
    options.cache_cold = false;
    const ChatFitResult warm =
        fit(messages, nullptr, policy, options, tokenizer, nullptr, nullptr, false);
    options.cache_cold = true;
    const ChatFitResult cold =
        fit(messages, nullptr, policy, options, tokenizer, nullptr, nullptr, false);
    ASSERT_TRUE(warm.errors.empty());
    ASSERT_TRUE(cold.errors.empty());
    const std::uint64_t step = static_cast<std::uint64_t>(0.3 * static_cast<double>(window));
    EXPECT_LE(cold.after.total, window - step);
    EXPECT_LT(cold.after.total, warm.after.total);
    for (const bool is_cold : {false, true}) {
      const Oracle expected = rule(messages, 0, window, 0.7, is_cold, ChatProfile::OPENAI, {});
      json expected_output = json::array();
      for (std::size_t m : expected.kept) expected_output.push_back(messages[m]);
      EXPECT_EQ(*(is_cold ? cold : warm).messages, expected_output);
    }
    EXPECT_EQ(cold.headroom_tokens, window - cold.after.total);
  }
}

// Under prompt_cache a unit govern shortens is dropped instead, whatever
// `partial` says, and low_water outside (0, 1) is refused by both calls.
TEST(ChatHeldCut, NoPartialCutsAndLowWaterInRange) {
  WordTokenizer tokenizer;
  const ContextPolicy policy = policy_of(14);
  ChatOptions options = small_options();
  options.partial = true;
  const ChatFitResult cut =
      fit(long_history(), nullptr, policy, options, tokenizer, nullptr, nullptr, false);
  ASSERT_TRUE(cut.errors.empty());
  EXPECT_EQ(fates(cut), (std::vector<ChatFate>{ChatFate::SHORTENED, K, K}));
  EXPECT_FALSE(cut.cut_moved);
  EXPECT_EQ(cut.stable_prefix_tokens, 0u);  // not followed without prompt_cache
  EXPECT_EQ(cut.headroom_tokens, 14 - cut.after.total);
  options.prompt_cache = true;
  const ChatFitResult held =
      fit(long_history(), nullptr, policy, options, tokenizer, nullptr, nullptr, false);
  ASSERT_TRUE(held.errors.empty());
  EXPECT_EQ(fates(held), (std::vector<ChatFate>{D, K, K}));

  ChatConversation conversation(tokenizer);
  ASSERT_TRUE(conversation.assign(long_history()).empty());
  for (const double low_water : {0.0, 1.0, -0.5, 1.5, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(low_water);
    options.low_water = low_water;
    const std::vector<std::string> expected = {
        "options.low_water: must be greater than 0 and less than 1"};
    EXPECT_EQ(fit(long_history(), nullptr, policy, options, tokenizer, nullptr, nullptr, false)
                  .errors,
              expected);
    EXPECT_EQ(conversation.fit(nullptr, policy, options, nullptr, nullptr, false).errors,
              expected);
  }
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
