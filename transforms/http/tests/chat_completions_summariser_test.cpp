// ChatCompletionsSummariser against the toy model server of
// toy_model_server.h, with a tokenizer that counts words as it does.
#include "context_governor/chat_completions_summariser.h"

#include <gtest/gtest.h>

#include <algorithm>  // std::count
#include <chrono>     // std::chrono_literals
#include <cstdlib>    // setenv, unsetenv
#include <memory>     // std::make_unique, std::unique_ptr
#include <stdexcept>  // std::runtime_error, std::invalid_argument
#include <string>     // std::string
#include <utility>    // std::pair
#include <vector>     // std::vector

#include "context_governor/chat.h"
#include "context_governor/govern.h"
#include "context_governor/http_summariser.h"  // http_summary_loss
#include "context_governor/replay_store.h"
#include "context_governor/server_tokenizer.h"
#include "context_governor/text_summariser.h"
#include "support/fixtures.h"
#include "http_test_support.h"
#include "toy_model_server.h"
#include "word_tokenizer.h"

namespace Quillon::Core::Orchestration {
namespace {

using namespace std::chrono_literals;
using Testing::Json;
using Testing::kInstruction;
using Testing::make_policy;
using Testing::make_segment;
using Testing::make_segments;
using Testing::Reply;
using Testing::Seen;
using Testing::ToyModelServer;
using Testing::request_for;
using Testing::failure_of;
using Testing::WordTokenizer;
using Testing::words_of;

// The variable SetUp fills with kKey before each test.
constexpr char kKeyVariable[] = "CONTEXT_GOVERNOR_CHAT_TEST_KEY";
constexpr char kKey[] = "sk-chat/5ecret+key=";
constexpr char kChat[] = "/v1/chat/completions";

// "w<first> ... w<first + count - 1>"
std::string words(int first, int count) {
  // For example, words(3, 2) gives "w3 w4".
  std::string text;
  for (int i = 0; i < count; ++i) text += (i == 0 ? "w" : " w") + std::to_string(first + i);
  return text;
}

class ChatCompletionsSummariserTest : public ::testing::Test {
 protected:
  // Every summariser built from options_for therefore sends kKey as its bearer key unless a test
  // clears api_key_env.
  void SetUp() override { Testing::prepare_environment(kKeyVariable, kKey); }

  static ChatCompletionsSummariserOptions options_for(const std::string& url) {
    ChatCompletionsSummariserOptions options;
    options.base_url = url;
    options.model = "toy";
    options.instruction = kInstruction;
    options.timeout = 2000ms;
    options.retries = 2;
    options.api_key_env = kKeyVariable;
    // A known window, so none of these summarisers asks the server for /props. The tests that
    // clear it show /props asked first.
    options.input_limit = 4096;
    return options;
  }

  // The user messages the server was sent, in order.
  static std::vector<std::string> user_texts(const ToyModelServer& server) {
    std::vector<std::string> texts;
    // Index 1 skips the system message that carries the instruction.
    for (const Json& body : server.bodies_on(kChat)) texts.push_back(body.at("messages")[1].at("content"));
    return texts;
  }

  WordTokenizer tokenizer_;
  // Shared by every summariser in a test, so its seen() list adds up across them, as the count of
  // ten paths further down relies on.
  ToyModelServer server_;
};

TEST_F(ChatCompletionsSummariserTest, SendsTheDocumentedRequest) {
  ChatCompletionsSummariser summariser(options_for(server_.url()), tokenizer_);
  // The loss 375000 is 8 tokens cut to 5: 3/8 of the 1000000 scale.
  EXPECT_EQ(summariser.apply(request_for(8, 5)), (TransformResult{{1, 2, 3, 4, 5}, 375000}));
  const std::vector<Seen> seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, kChat);
  // With the model and seed left as set, both go into the body; max_tokens is the target of 5.
  EXPECT_EQ(seen[0].body, (Json{{"model", "toy"},
                                {"messages",
                                 {{{"role", "system"}, {"content", kInstruction}},
                                  {{"role", "user"}, {"content", "w1 w2 w3 w4 w5 w6 w7 w8"}}}},
                                {"temperature", 0},
                                {"seed", 0},
                                {"max_tokens", 5}}));
  EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + kKey);

  // No model, no seed, no key: none sent. The text function of the chat
  // library's TextSummariser sends the text as it is.
  ChatCompletionsSummariserOptions bare = options_for(server_.url());
  bare.model.clear();
  bare.seed.reset();
  bare.api_key_env.clear();
  ChatCompletionsSummariser plain(bare, tokenizer_);
  // The toy server answers with the first max_tokens words of the user message, so a target of 2
  // keeps "user:" and "w1".
  EXPECT_EQ(plain.summarise("user: w1 w2\nassistant: w3\n", 2), "user: w1");
  const Json body = server_.seen().back().body;
  EXPECT_FALSE(body.contains("model"));
  EXPECT_FALSE(body.contains("seed"));
  EXPECT_EQ(body.at("messages")[1].at("content"), "user: w1 w2\nassistant: w3\n");
  // With api_key_env cleared, no Authorization header is sent.
  EXPECT_EQ(server_.seen().back().authorization, "");
  // Nothing may remain, or nothing is there: nothing is sent.
  EXPECT_EQ(plain.summarise("user: w1 w2", 0), "");
  EXPECT_EQ(plain.summarise("", 5), "");
  // A target of 0 returns the empty result with the full loss of 1000000.
  EXPECT_EQ(summariser.apply(request_for(8, 0)), (TransformResult{{}, 1000000}));
  // A one-token segment can only shrink to zero tokens, so it also gets the empty result with no
  // request.
  EXPECT_EQ(summariser.apply(request_for(1, 4)), (TransformResult{{}, 1000000}));
  EXPECT_EQ(failure_of([&] { (void)summariser.apply(request_for(0, 4)); }),
            "http summariser: the segment holds no tokens");
  // Only the two summarising calls above reached the server; the empty, zero-target and zero-token
  // cases sent nothing.
  EXPECT_EQ(server_.seen().size(), 2u);
}

TEST_F(ChatCompletionsSummariserTest, SummarisesThroughGovernThenReplaysWithoutTheServer) {
  ChatCompletionsSummariser summariser(options_for(server_.url()), tokenizer_);
  ContextPolicy policy = make_policy(OverflowPolicy::SUMMARISE);
  // A budget of exactly 375000 admits the one summary of 8 tokens to 5.
  policy.loss_budget = 375000;
  const std::vector<ContextSegment> segments = make_segments(RetentionClass::SUMMARISABLE);
  ReplayStore store;
  const GovernanceResult fresh = govern(policy, segments, &summariser, &store, false);
  ASSERT_TRUE(fresh.context) << (fresh.errors.empty() ? "" : fresh.errors.front());
  EXPECT_EQ(fresh.context->segments[1].tokens, (std::vector<TokenId>{1, 2, 3, 4, 5}));
  ASSERT_EQ(fresh.context->transforms.size(), 1u);
  EXPECT_EQ(fresh.context->transforms[0].loss, 375000u);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(server_.seen().size(), 1u);

  // A replay is served from the store, so the server count stays at 1.
  const GovernanceResult replayed = govern(policy, segments, &summariser, &store, true);
  ASSERT_TRUE(replayed.context);
  EXPECT_EQ(replayed.context->segments, fresh.context->segments);
  EXPECT_TRUE(replayed.context->transforms[0].replayed);
  EXPECT_EQ(server_.seen().size(), 1u);
}

// A chat unit reaches the summariser as the chat library's transcript, through
// its TextSummariser; the replay store then serves the same list.
TEST_F(ChatCompletionsSummariserTest, SummarisesAChatUnitThroughTheChatLibraryThenReplays) {
  const Json messages = Json::parse(R"([
    {"role": "user", "content": "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10"},
    {"role": "assistant", "content": "ok"},
    {"role": "user", "content": "go"}
  ])");
  ChatOptions options;
  options.per_message = 1;
  options.reply_priming = 0;
  options.summary_prefix = "Summary: ";
  options.summary_tokens = 5;  // more than the window's eighth, which is 1 here
  ContextPolicy policy;
  policy.window = 14;  // 12 + 3 + 3 to fit: the first message's target is 8
  policy.overflow_policy = OverflowPolicy::SUMMARISE;
  policy.transform_id = "chat-completions";
  policy.model_id = "toy";
  policy.prompt_id = "summarise-1";
  ChatCompletionsSummariser summariser(options_for(server_.url()), tokenizer_);
  TextSummariser text(
      messages,
      [&](std::string_view transcript, std::uint64_t target) {
        return summariser.summarise(transcript, target);
      },
      tokenizer_);
  ReplayStore store;
  // The first message, of 12 tokens, is summarised through the TextSummariser, which hands the
  // summariser its transcript.
  const ChatFitResult fresh = fit(messages, nullptr, policy, options, tokenizer_, &text, &store, false);
  ASSERT_TRUE(fresh.errors.empty()) << fresh.errors.front();
  // The summary message's header (framing, role, prefix) takes 3 of the 8.
  const std::vector<Json> sent = server_.bodies_on(kChat);
  ASSERT_EQ(sent.size(), 1u);
  // The transcript puts each message on its own line as "role: content".
  EXPECT_EQ(sent[0].at("messages")[1].at("content"), "user: w1 w2 w3 w4 w5 w6 w7 w8 w9 w10\n");
  EXPECT_EQ(sent[0].at("max_tokens"), 5);
  // The 5-word answer, led by the summary prefix, replaces the first message; the other two
  // messages are kept as they were.
  const Json expected = Json::array(
      {{{"role", "user"}, {"content", "Summary: user: w1 w2 w3 w4"}}, messages[1], messages[2]});
  EXPECT_EQ(*fresh.messages, expected);
  EXPECT_EQ(fresh.report[0].fate, ChatFate::SUMMARISED);
  EXPECT_EQ(store.size(), 1u);

  // With no summariser, the summary can only come from the store.
  const ChatFitResult replayed =
      fit(messages, nullptr, policy, options, tokenizer_, nullptr, &store, true);
  ASSERT_TRUE(replayed.errors.empty()) << replayed.errors.front();
  EXPECT_EQ(*replayed.messages, expected);
  EXPECT_TRUE(replayed.governance.context->transforms.at(0).replayed);
  EXPECT_EQ(server_.seen_on(kChat), 1u);
}

TEST_F(ChatCompletionsSummariserTest, WorksWithTheServersOwnTokenizer) {
  // ids reach the summariser as text through /detokenize and are counted again through /tokenize,
  // so every step goes through the server.
  ServerTokenizer tokenizer(server_.url());
  ChatCompletionsSummariser summariser(options_for(server_.url()), tokenizer);
  EXPECT_EQ(summariser.apply(request_for(8, 5)), (TransformResult{{1, 2, 3, 4, 5}, 375000}));
  std::vector<std::string> paths;
  for (const Seen& request : server_.seen()) paths.push_back(request.path);
  // The segment decoded and counted, the instruction counted, the summary
  // asked for and encoded.
  EXPECT_EQ(paths, (std::vector<std::string>{"/detokenize", "/tokenize", "/tokenize", kChat,
                                             "/tokenize"}));

  // Made without a tokenizer, it counts with that server's, as above.
  ChatCompletionsSummariser own(options_for(server_.url()));
  EXPECT_EQ(own.apply(request_for(8, 5)), (TransformResult{{1, 2, 3, 4, 5}, 375000}));
  paths.clear();
  for (const Seen& request : server_.seen()) paths.push_back(request.path);
  // Five requests from the first summariser and five from the second, on the shared server.
  EXPECT_EQ(paths.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(paths.begin() + 5, paths.end()),
            (std::vector<std::string>{"/detokenize", "/tokenize", "/tokenize", kChat, "/tokenize"}));
}

TEST_F(ChatCompletionsSummariserTest, OwnsATokenizerItIsGiven) {
  ChatCompletionsSummariser summariser(options_for(server_.url()),
                                       std::make_unique<ServerTokenizer>(server_.url()));
  EXPECT_EQ(summariser.apply(request_for(8, 5)), (TransformResult{{1, 2, 3, 4, 5}, 375000}));
  try {
    // An empty unique_ptr is refused at construction.
    ChatCompletionsSummariser none(options_for(server_.url()), std::unique_ptr<ITokenizer>());
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), "http summariser: no tokenizer given");
  }
}

// A server that echoes the request's key in its answer: the summary, what
// govern keeps and what the store holds carry "[redacted]" instead.
TEST_F(ChatCompletionsSummariserTest, ASummaryEchoingTheKeyKeepsNoKey) {
  // The toy server puts the request's Authorization value between body and tail, so the raw answer
  // would carry "Bearer" and the key.
  const Reply echo{.body = R"({"choices":[{"message":{"content":"w1 )",
                   .echo_authorization = true,
                   .tail = R"("}}]})"};
  ChatCompletionsSummariser summariser(options_for(server_.url()), tokenizer_);
  server_.script(kChat, echo);
  // The key is replaced before the answer is tokenized, so it is not in the summary.
  EXPECT_EQ(summariser.summarise("user: w1 w2 w3 w4 w5 w6", 4), "w1 Bearer [redacted]");

  server_.script(kChat, echo);
  ContextPolicy policy = make_policy(OverflowPolicy::SUMMARISE);
  policy.loss_budget = 1000000;
  ReplayStore store;
  const GovernanceResult result =
      govern(policy, make_segments(RetentionClass::SUMMARISABLE), &summariser, &store, false);
  ASSERT_TRUE(result.context) << (result.errors.empty() ? "" : result.errors.front());
  ASSERT_EQ(result.context->transforms.size(), 1u);
  const auto stored = lookup(store, result.context->transforms[0].operation_identity);
  ASSERT_TRUE(stored);
  // Both the governed segment and the stored output decode to the redacted text.
  for (const std::vector<TokenId>& tokens :
       {result.context->segments[1].tokens, stored->output_tokens}) {
    EXPECT_EQ(tokenizer_.decode(tokens), "w1 Bearer [redacted]");
  }
}

// An answer longer than asked is asked for once more, under an instruction
// that states the length, when the window holds it; an answer still too
// long is cut to the target, its end kept behind the chat library's
// partial-cut marker. 8 tokens to 5: "[7 tokens cut] " costs 3, 2 remain.
TEST_F(ChatCompletionsSummariserTest, AnAnswerOverItsLengthIsAskedAgainThenCut) {
  // Nine words, more than the target of 5 in every case below.
  const Reply too_long{.body = Json{{"choices", {{{"message", {{"content", words(1, 9)}}}}}}}.dump()};
  const std::string firmer =
      std::string(kInstruction) + "\n\nYour previous answer was too long. Answer in at most 3 words.";
  struct Case {
    const char* name;
    std::uint64_t input_limit;
    int long_answers;
    std::vector<std::string> instructions;  // of the requests sent
    std::string summary;
  };
  // 1 instruction word, 16 of template, 8 of input and 5 of answer: 30
  // leaves no room for the 13 words of the firmer instruction.
  const Case cases[] = {
      {"too long once", 4096, 1, {kInstruction, firmer}, "w1 w2 w3 w4 w5"},
      {"always too long", 4096, 2, {kInstruction, firmer}, "[7 tokens cut] w8 w9"},
      {"no room to ask again", 30, 1, {kInstruction}, "[7 tokens cut] w8 w9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToyModelServer server;
    // Scripted replies are used in turn; later requests get the toy server's usual answer of the
    // first words.
    for (int i = 0; i < c.long_answers; ++i) server.script(kChat, too_long);
    ChatCompletionsSummariserOptions options = options_for(server.url());
    options.input_limit = c.input_limit;
    WordTokenizer tokenizer;
    ChatCompletionsSummariser summariser(options, tokenizer);
    const TransformResult result = summariser.apply(request_for(8, 5));
    EXPECT_EQ(tokenizer.decode(result.tokens), c.summary);
    // The loss depends only on 8 tokens becoming 5, whether the summary was cut or not.
    EXPECT_EQ(result.loss, 375000u);
    std::vector<std::string> instructions;
    for (const Json& body : server.bodies_on(kChat)) {
      instructions.push_back(body.at("messages")[0].at("content"));
      // The firmer request keeps the same max_tokens; only the instruction changes.
      EXPECT_EQ(body.at("max_tokens"), 5);
    }
    EXPECT_EQ(instructions, c.instructions);

    // The text a TextSummariser is handed comes back within its target as well.
    for (int i = 0; i < 2; ++i) server.script(kChat, too_long);
    EXPECT_EQ(summariser.summarise(words(1, 8), 5), "[7 tokens cut] w8 w9");
  }

  // Through govern, which would refuse a summary that did not shorten the
  // segment, the cut summary is kept and stored.
  server_.script(kChat, too_long);
  server_.script(kChat, too_long);
  ChatCompletionsSummariser summariser(options_for(server_.url()), tokenizer_);
  ContextPolicy policy = make_policy(OverflowPolicy::SUMMARISE);
  policy.loss_budget = 1000000;
  ReplayStore store;
  const GovernanceResult result =
      govern(policy, make_segments(RetentionClass::SUMMARISABLE), &summariser, &store, false);
  ASSERT_TRUE(result.context) << (result.errors.empty() ? "" : result.errors.front());
  EXPECT_EQ(store.size(), 1u);
}

// A conversation of 64 messages of 10 words, 640 tokens, through a window
// of 64: each request spends 17 on the instruction and the chat template,
// so 47 remain for a chunk and its answer.
TEST_F(ChatCompletionsSummariserTest, SummarisesTenWindowsThroughChunks) {
  // 64 lines of a role word and 9 numbered words, 10 tokens each; the numbers run on across lines.
  std::string transcript;
  for (int i = 0; i < 64; ++i) {
    transcript += (i % 2 == 0 ? "user: " : "assistant: ") + words(i * 9 + 1, 9) + "\n";
  }
  const auto run = [&](int max_depth) {
    // The second argument is the window the toy server reports from /props.
    ToyModelServer server(false, 64);
    ChatCompletionsSummariserOptions options = options_for(server.url());
    options.input_limit = 0;  // the server's 64, from /props
    options.max_depth = max_depth;
    WordTokenizer tokenizer;
    ChatCompletionsSummariser summariser(options, tokenizer);
    const std::string summary = summariser.summarise(transcript, 40);
    return std::make_pair(summary, server.seen());
  };
  const auto [summary, seen] = run(3);
  ASSERT_FALSE(seen.empty());
  // With input_limit 0 the window is asked for before any summary.
  EXPECT_EQ(seen[0].path, "/props");
  std::vector<Json> chats;
  for (const Seen& request : seen) {
    if (request.path == kChat) chats.push_back(request.body);
  }
  // Round 1: 32 chunks of two whole messages (20 tokens; 23 of answer room
  // leave 24), each summarised to its share of 40, 2 tokens. Round 2: the
  // 32 summaries, 64 tokens, in chunks of 12, 12 and 8 lines, summarised
  // to 15, 15 and 10 tokens: 40 meet the target.
  ASSERT_EQ(chats.size(), 35u);
  for (int i = 0; i < 32; ++i) {
    SCOPED_TRACE("chunk " + std::to_string(i + 1));
    EXPECT_EQ(chats[static_cast<std::size_t>(i)].at("messages")[1].at("content"),
              "user: " + words(i * 18 + 1, 9) + "\nassistant: " + words(i * 18 + 10, 9) + "\n");
    EXPECT_EQ(chats[static_cast<std::size_t>(i)].at("max_tokens"), 2);
  }
  std::string round_two;
  // Each first-round answer is its chunk's first 2 words, "user: w<i*18+1>", one per line; the
  // first 12 of them form the second round's first chunk.
  for (int i = 0; i < 12; ++i) round_two += "user: w" + std::to_string(i * 18 + 1) + "\n";
  EXPECT_EQ(chats[32].at("messages")[1].at("content"), round_two);
  EXPECT_EQ(chats[32].at("max_tokens"), 15);
  EXPECT_EQ(chats[33].at("max_tokens"), 15);
  EXPECT_EQ(chats[34].at("max_tokens"), 10);
  EXPECT_EQ(words_of(summary).size(), 40u);
  // 12 + 12 + 8 lines answered with 15 + 15 + 10 words make the 40.
  EXPECT_EQ(std::count(summary.begin(), summary.end(), '\n'), 2);  // three answers joined

  // The same input gives the same requests and the same summary.
  const auto again = run(3);
  EXPECT_EQ(again.first, summary);
  ASSERT_EQ(again.second.size(), seen.size());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(again.second[i].body, seen[i].body);

  // One round at most: the 32 summaries come back, over the target.
  const auto shallow = run(1);
  std::size_t shallow_chats = 0;
  for (const Seen& request : shallow.second) shallow_chats += request.path == kChat ? 1u : 0u;
  EXPECT_EQ(shallow_chats, 32u);
  EXPECT_EQ(words_of(shallow.first).size(), 64u);
}

// A window of 40 leaves 23 beside the instruction and the template; with a
// target above that, 11 answer and 12 remain for a chunk.
TEST_F(ChatCompletionsSummariserTest, ChunksEndAtMessagesThenLinesThenAnywhere) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::string> chunks;  // the first round's user messages
  };
  const Row rows[] = {
      {"whole messages",
       "user: w1 w2 w3\nassistant: w4 w5 w6\nuser: w7 w8 w9 w10 w11\n",
       {"user: w1 w2 w3\nassistant: w4 w5 w6\n", "user: w7 w8 w9 w10 w11\n"}},
      {"a message over a chunk, at its lines",
       "user: w1 w2 w3 w4 w5\nw6 w7 w8 w9 w10\nw11 w12 w13 w14 w15\nassistant: w16\n",
       {"user: w1 w2 w3 w4 w5\nw6 w7 w8 w9 w10\n", "w11 w12 w13 w14 w15\nassistant: w16\n"}},
      {"a line over a chunk, anywhere",
       "user: " + words(1, 29) + "\n",
       {"user: " + words(1, 11), words(12, 12), words(24, 6)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // With input_limit 40 and max_depth 1, only the first round's chunks are sent, and each holds
    // at most 12 tokens.
    ToyModelServer server(false, 40);
    ChatCompletionsSummariserOptions options = options_for(server.url());
    options.input_limit = 40;
    options.max_depth = 1;
    WordTokenizer tokenizer;
    ChatCompletionsSummariser summariser(options, tokenizer);
    (void)summariser.summarise(row.text, 1000);
    EXPECT_EQ(user_texts(server), row.chunks);
  }
}

// Each row runs on a fresh server; options_for allows 2 retries, so at most 3 tries are made.
TEST_F(ChatCompletionsSummariserTest, RetriesAndRefusesAsTheClientDoes) {
  struct Row {
    const char* name;
    std::vector<Reply> replies;
    bool keyed;
    std::size_t expected_tries;
    std::string expected;  // empty: the summary comes back
  };
  const std::string chat = std::string("http summariser: POST ") + kChat;
  // While a key is set, a server's error body is never quoted.
  const std::string hidden = " (body not shown while an API key is set)";
  const Row rows[] = {
      {"503 then success", {{.status = 503}}, true, 2, ""},
      {"429 and 502 then success", {{.status = 429}, {.status = 502}}, true, 3, ""},
      {"503 until the retries run out",
       {{.status = 503, .body = "busy"}, {.status = 503, .body = "busy"}, {.status = 503, .body = "busy"}},
       true, 3, chat + " answered 503" + hidden},
      {"an error quoted without a key", {{.status = 400, .body = R"({"error":"too long"})"}}, false,
       1, chat + R"( answered 400: {"error":"too long"})"},
      {"an echoed key, escaped", {{.status = 401, .body = R"({"error":"sk-chat\/5ecret+key="})"}},
       true, 1, chat + " answered 401" + hidden},
      {"a redirect", {{.status = 301, .location = "http://127.0.0.1:1/"}}, true, 1,
       chat + " answered 301"},
      {"not JSON", {{.body = "<html>"}}, true, 1,
       chat + " answered with a malformed body: not JSON"},
      {"no choices", {{.body = R"({"choices":[]})"}}, true, 1,
       chat + R"( answered with a malformed body: no "choices[0].message.content" string)"},
      {"a completion's text, not a message", {{.body = R"({"choices":[{"text":"w1"}]})"}}, true, 1,
       chat + R"( answered with a malformed body: no "choices[0].message.content" string)"},
      {"content null", {{.body = R"({"choices":[{"message":{"content":null}}]})"}}, true, 1,
       chat + R"( answered with a malformed body: no "choices[0].message.content" string)"},
      {"deep nesting", {{.body = std::string(1000, '[')}}, true, 1,
       chat + " answered with a malformed body: nested deeper than 64 levels"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ToyModelServer server;
    for (const Reply& reply : row.replies) server.script(kChat, reply);
    ChatCompletionsSummariserOptions options = options_for(server.url());
    // Without a key the server's error body is quoted in the message.
    if (!row.keyed) options.api_key_env.clear();
    ChatCompletionsSummariser summariser(options, tokenizer_);
    if (row.expected.empty()) {
      EXPECT_EQ(summariser.apply(request_for(8, 5)), (TransformResult{{1, 2, 3, 4, 5}, 375000}));
    } else {
      EXPECT_EQ(failure_of([&] { (void)summariser.apply(request_for(8, 5)); }), row.expected);
    }
    // Only 429 and 5xx answers are tried again; every other failure stops after one try.
    EXPECT_EQ(server.seen_on(kChat), row.expected_tries);
  }
}

TEST_F(ChatCompletionsSummariserTest, ATimeoutOrARefusedConnectionIsReportedOnce) {
  // The toy server never answers this request, so the 200 ms timeout fires.
  server_.script(kChat, {.hang = true});
  ChatCompletionsSummariserOptions options = options_for(server_.url());
  options.timeout = 200ms;
  ChatCompletionsSummariser summariser(options, tokenizer_);
  EXPECT_EQ(failure_of([&] { (void)summariser.apply(request_for(8, 5)); }),
            std::string("http summariser: POST ") + kChat + " timed out after 200 ms");
  // A timeout is not tried again.
  EXPECT_EQ(server_.seen_on(kChat), 1u);

  // Port 1 on the loopback: nothing listens there.
  ChatCompletionsSummariser nowhere(options_for("http://127.0.0.1:1"), tokenizer_);
  EXPECT_EQ(failure_of([&] { (void)nowhere.apply(request_for(8, 5)); }),
            std::string("http summariser: POST ") + kChat +
                " failed: Couldn't connect to server");
}

// Eight lines of 10 tokens; a target of 20 through a window of 40 puts one message in each chunk.
TEST_F(ChatCompletionsSummariserTest, FailuresNameTheChunkAndTheMissingLimit) {
  std::string transcript;
  for (int i = 0; i < 8; ++i) transcript += "user: " + words(i * 9 + 1, 9) + "\n";
  ToyModelServer server(false, 40);
  server.script(kChat, {.pass = true});
  server.script(kChat, {.pass = true});
  // The first two chunks are answered as usual and the third gets 404, so the scope names chunk 3.
  server.script(kChat, {.status = 404});
  ChatCompletionsSummariserOptions options = options_for(server.url());
  options.input_limit = 40;
  ChatCompletionsSummariser summariser(options, tokenizer_);
  // Chunks of one message (10 tokens), 8 of them.
  EXPECT_EQ(failure_of([&] { (void)summariser.summarise(transcript, 20); }),
            std::string("http summariser: chunk 3 of 8: POST ") + kChat + " answered 404");

  struct Row {
    const char* name;
    std::size_t window;
    std::string expected;
  };
  // A window of 0 makes the toy server answer /props with 404; 18 is reported but leaves nothing
  // beside the 17 of the instruction and template.
  const Row rows[] = {
      {"no /props", 0,
       "http summariser: the input limit is not set and GET /props answered 404; set the input "
       "limit"},
      {"a window the instruction fills", 18,
       "http summariser: the input limit of 18 tokens leaves no room beside the instruction's 17"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ToyModelServer unknown(false, row.window);
    ChatCompletionsSummariserOptions discovering = options_for(unknown.url());
    discovering.input_limit = 0;
    ChatCompletionsSummariser asking(discovering, tokenizer_);
    EXPECT_EQ(failure_of([&] { (void)asking.apply(request_for(8, 5)); }), row.expected);
    // Both refusals come before any summary is asked for.
    EXPECT_EQ(unknown.seen_on(kChat), 0u);
  }
}

TEST_F(ChatCompletionsSummariserTest, RefusesOptionsItCannotUse) {
  struct Row {
    const char* name;
    void (*change)(ChatCompletionsSummariserOptions&);
    std::string expected;
  };
  // Each option is refused by the constructor with its own message.
  const Row rows[] = {
      {"another scheme", [](auto& o) { o.base_url = "file:///etc/passwd"; },
       "http summariser: base_url must start with http:// or https://"},
      {"no rounds", [](auto& o) { o.max_depth = 0; },
       "http summariser: max_depth must be at least 1"},
      {"instruction not UTF-8", [](auto& o) { o.instruction = "\xc3"; },
       "http summariser: instruction is not valid UTF-8"},
      {"negative retries", [](auto& o) { o.retries = -1; },
       "http summariser: retries must not be negative"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChatCompletionsSummariserOptions options = options_for(server_.url());
    row.change(options);
    try {
      ChatCompletionsSummariser summariser(options, tokenizer_);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), row.expected);
    }
  }
  // No option refused here led to a request.
  EXPECT_TRUE(server_.seen().empty());
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
