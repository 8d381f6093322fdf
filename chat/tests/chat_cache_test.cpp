// fit with the encoding cache: each text encoded once, and a call's result
// whatever came before. Token counts use
// WordTokenizer (one token per word) and, unless a test says otherwise, one
// framing token per message and no reply priming.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <span>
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
  EXPECT_EQ(tokenizer.encodes, encodes);
  EXPECT_EQ(first.messages, second.messages);
  EXPECT_EQ(first.governance, second.governance);
}

// A tokenizer that counts faster in batches (a server) gets every text a
// call has no encoding for in one encode_many, each distinct text once; the
// results are those of counting one text at a time, and a failing batch is
// the call's tokenizer error.
class BatchingTokenizer final : public ITokenizer {
 public:
  std::vector<TokenId> encode(std::string_view text) override { return words.encode(text); }
  std::vector<std::vector<TokenId>> encode_many(std::span<const std::string_view> texts) override {
    if (fail) throw std::runtime_error("server: 503");
    batches_seen.emplace_back(texts.begin(), texts.end());
    return ITokenizer::encode_many(texts);
  }
  std::string decode(std::span<const TokenId> ids) override { return words.decode(ids); }
  bool batches() const noexcept override { return true; }

  WordTokenizer words;
  std::vector<std::vector<std::string>> batches_seen;
  bool fail = false;
};

TEST(ChatCache, ABatchingTokenizerGetsTheCallsTextsInOneBatch) {
  BatchingTokenizer batching;
  WordTokenizer plain;
  const ChatFitResult batched =
      fit(weather(), nullptr, policy_of(20), small_options(), batching, nullptr, nullptr, false);
  const ChatFitResult one_by_one =
      fit(weather(), nullptr, policy_of(20), small_options(), plain, nullptr, nullptr, false);
  // Token ids follow the order words are first met, which batching changes;
  // what is sent and what it costs do not.
  EXPECT_EQ(batched.messages, one_by_one.messages);
  EXPECT_EQ(batched.after, one_by_one.after);
  EXPECT_EQ(batched.report, one_by_one.report);
  ASSERT_EQ(batching.batches_seen.size(), 1u);
  const std::vector<std::string>& batch = batching.batches_seen[0];
  EXPECT_EQ(std::set<std::string>(batch.begin(), batch.end()).size(), batch.size());
  // Five contents and the tool's name and arguments; roles are asked for alone.
  EXPECT_EQ(batch.size(), 7u);

  // A held conversation batches what each call meets first.
  ChatConversation held(batching);
  batching.batches_seen.clear();
  json list = weather();
  const json last = list.back();
  list.erase(list.size() - 1);
  ASSERT_TRUE(held.assign(list).empty());
  const ChatConversationResult first =
      held.fit(nullptr, policy_of(100), small_options(), nullptr, nullptr, false);
  ASSERT_TRUE(first.errors.empty()) << first.errors.front();
  ASSERT_TRUE(held.append(last).empty());
  const ChatConversationResult grown =
      held.fit(nullptr, policy_of(20), small_options(), nullptr, nullptr, false);
  EXPECT_EQ(grown.list(), *one_by_one.messages);
  ASSERT_EQ(batching.batches_seen.size(), 2u);
  EXPECT_EQ(batching.batches_seen[1], std::vector<std::string>{last["content"].get<std::string>()});

  batching.fail = true;
  EXPECT_EQ(fit(weather(), nullptr, policy_of(20), small_options(), batching, nullptr, nullptr,
                false).errors,
            std::vector<std::string>{"tokenizer failed: server: 503"});
}

// The cache keeps the last call's segments and writes again only those whose
// encodings or framing changed. Whatever came before, a call must give the
// result of a call without a cache.
TEST(ChatCache, ACallGivesWhatACallWithoutACacheGivesWhateverCameBefore) {
  struct FailingOn final : ITokenizer {
    WordTokenizer words;
    std::vector<TokenId> encode(std::string_view text) override {
      if (text == "boom") throw std::runtime_error("no");
      return words.encode(text);
    }
    std::string decode(std::span<const TokenId> ids) override { return words.decode(ids); }
  } tokenizer;
  const json tools = json::parse(R"([{"type": "function", "function": {"name": "get_weather"}}])");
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
  for (const bool cleared : {false, true}) {
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(step.name) + (cleared ? ", cleared before" : ""));
      if (cleared) cache.clear();
      ChatOptions options = small_options();
      options.framing_token = step.framing_token;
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
  EXPECT_EQ(cache.find("abcd"), nullptr);
  EXPECT_EQ(cache.find("c"), nullptr);
  check(0);
  EXPECT_EQ(cache.find("a "), nullptr);  // the entry after "ab" is "a": not this text

  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.find("ab"), nullptr);
  const std::vector<TokenId> again = {7, 8};
  cache.insert("ab", again, 1);
  ASSERT_NE(cache.find("ab"), nullptr);
  EXPECT_EQ(std::vector<TokenId>(cache.find("ab")->tokens.begin(), cache.find("ab")->tokens.end()),
            again);
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
