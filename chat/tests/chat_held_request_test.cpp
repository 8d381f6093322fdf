// The held request body (ChatRequestConversation): every format's body grown
// entry by entry fits as fit_request fits the same body, refused entries
// leave it as it was, and the cut that holds keeps each turn's start. Token
// counts use WordTokenizer (one token per word), one framing token per
// message and no reply priming.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "chat_fit_support.h"
#include "chat_test_support.h"
#include "context_governor/chat.h"
#include "context_governor/chat_request.h"
#include "context_governor/text_summariser.h"

namespace Quillon::Core::Orchestration {
namespace {

using nlohmann::json;
using Testing::WordTokenizer;
using namespace Testing::Fit;

json read_json(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

const char* list_key(ChatFormat format) {
  if (format == ChatFormat::OPENAI_RESPONSES) return "input";
  if (format == ChatFormat::GEMINI_CONTENTS) return "contents";
  return "messages";
}

void expect_same(const ChatRequestResult& got, const ChatRequestResult& expected) {
  expect_same_result(got, expected);
  EXPECT_EQ(got.body, expected.body);
  EXPECT_EQ(got.sources, expected.sources);
  EXPECT_EQ(got.breakpoints, expected.breakpoints);
  EXPECT_EQ(got.cut_moved, expected.cut_moved);
  EXPECT_EQ(got.stable_prefix_tokens, expected.stable_prefix_tokens);
  EXPECT_EQ(got.headroom_tokens, expected.headroom_tokens);
}

// Every golden body, and a Chat Completions one, as (format, body).
std::vector<std::pair<ChatFormat, json>> corpus() {
  std::vector<std::pair<ChatFormat, json>> out;
  json chat{{"model", "gpt-4o"}, {"max_tokens", 8}, {"messages", weather()}};
  out.emplace_back(ChatFormat::OPENAI_CHAT, std::move(chat));
  for (const char* name : {"anthropic-messages", "openai-responses", "gemini-contents"}) {
    for (const auto& entry : std::filesystem::directory_iterator(
             std::filesystem::path(CONTEXT_GOVERNOR_CHAT_GOLDEN) / name)) {
      out.emplace_back(*chat_format_named(name), read_json(entry.path()));
    }
  }
  return out;
}

struct Call {
  const char* name;
  double window_share;  // of the whole body's tokens as sent
  OverflowPolicy overflow;
  bool prompt_cache;
  bool cache_breakpoints;
};

// Each golden body is assigned with its list emptied, then grown an entry at
// a time; after every entry each call gives what fit_request gives for the
// held body, errors of a tail not yet answered included.
TEST(ChatHeldRequest, GoldenBodiesGrownEntryByEntryFitAsTheWholeBody) {
  const std::vector<Call> calls = {
      {"room to spare", 4.0, OverflowPolicy::TRUNCATE, false, false},
      {"tight", 0.7, OverflowPolicy::TRUNCATE, false, false},
      {"tight, prompt cache", 0.7, OverflowPolicy::TRUNCATE, true, false},
      {"tight, summarised", 0.7, OverflowPolicy::SUMMARISE, false, false},
      {"cache breakpoints", 4.0, OverflowPolicy::TRUNCATE, false, true},
  };
  std::size_t reduced = 0;
  std::size_t refused_tails = 0;
  for (const auto& [format, whole] : corpus()) {
    SCOPED_TRACE(std::string(chat_format_name(format)) + " " + whole.dump().substr(0, 60));
    WordTokenizer tokenizer;
    const ChatRequestResult full = fit_request(whole, format, policy_of(1000000), wire_options(),
                                               tokenizer, nullptr, nullptr, false);
    ASSERT_TRUE(full.errors.empty()) << full.errors.front();
    const json& entries = whole.at(list_key(format));

    ChatRequestConversation conversation(tokenizer, format);
    json start = whole;
    start[list_key(format)] = json::array();
    ASSERT_TRUE(conversation.assign(start).empty());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE("entries " + std::to_string(i + 1));
      ASSERT_EQ(conversation.append(entries[i]), std::vector<std::string>{});
      ASSERT_EQ(conversation.size(), i + 1);
      for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        if (c.cache_breakpoints && format != ChatFormat::ANTHROPIC_MESSAGES) continue;
        ContextPolicy policy = policy_of(
            static_cast<std::uint64_t>(c.window_share * static_cast<double>(full.before.total)) +
                32,
            c.overflow);
        ChatOptions options = wire_options();
        options.prompt_cache = c.prompt_cache;
        options.cache_breakpoints = c.cache_breakpoints;
        options.cache_min_tokens = 4;
        const ChatRequestMessages read = chat_request_messages(conversation.body(), format, options);
        const SummariseText summarise = [](std::string_view, std::uint64_t) {
          return std::string("short");
        };
        TextSummariser held_summariser(read.messages, summarise, tokenizer);
        TextSummariser list_summariser(read.messages, summarise, tokenizer);
        const ChatRequestResult held =
            conversation.fit(policy, options, &held_summariser, nullptr, false);
        const ChatRequestResult expected = fit_request(conversation.body(), format, policy,
                                                       options, tokenizer, &list_summariser,
                                                       nullptr, false);
        expect_same(held, expected);
        if (!expected.errors.empty()) ++refused_tails;
        for (const ChatMessageReport& r : expected.report) reduced += r.fate != ChatFate::KEPT;
      }
    }
    EXPECT_EQ(conversation.body(), whole);
  }
  // The table reaches both cuts and a tail whose call is not answered yet.
  EXPECT_GT(reduced, 0u);
  EXPECT_GT(refused_tails, 0u);
}

// Each text is encoded once across turns: a call on the same body encodes
// nothing, an appended entry only its own texts; after assign() the texts
// still held are taken from the encodings made before, and those no longer
// held are released by the next call.
TEST(ChatHeldRequest, EncodingsAreKeptAcrossTurnsAndReleasedAfterAssign) {
  for (const auto& [format, whole] : corpus()) {
    SCOPED_TRACE(std::string(chat_format_name(format)) + " " + whole.dump().substr(0, 60));
    const json& entries = whole.at(list_key(format));
    if (entries.size() < 2) continue;
    WordTokenizer tokenizer;
    ChatRequestConversation conversation(tokenizer, format);
    const ContextPolicy policy = policy_of(1000000);
    const json& expected = whole;  // a lambda may not name a structured binding (clang 14)
    const auto fitted = [&] {
      const ChatRequestResult result =
          conversation.fit(policy, wire_options(), nullptr, nullptr, false);
      EXPECT_EQ(result.body, expected);
    };
    ASSERT_TRUE(conversation.assign(whole).empty());
    EXPECT_EQ(conversation.entries(), entries);
    fitted();
    const std::size_t first = tokenizer.encodes;
    EXPECT_GT(first, 0u);
    fitted();
    EXPECT_EQ(tokenizer.encodes, first);
    ASSERT_TRUE(conversation.assign(whole).empty());
    fitted();
    EXPECT_EQ(tokenizer.encodes, first);

    // Only the appended entry's texts are new. (A user turn where thinking
    // is on, as a final assistant message would need thinking of its own.)
    json longer = whole;
    longer[list_key(format)].push_back(
        format == ChatFormat::GEMINI_CONTENTS
            ? json{{"role", "model"}, {"parts", json::array({json{{"text", "fresh"}}})}}
            : json{{"role", whole.contains("thinking") ? "user" : "assistant"},
                   {"content", "fresh"}});
    ASSERT_TRUE(conversation.append(longer[list_key(format)].back()).empty());
    const ChatRequestResult grown =
        conversation.fit(policy, wire_options(), nullptr, nullptr, false);
    EXPECT_EQ(grown.body, longer);
    EXPECT_EQ(tokenizer.encodes, first + 1);

    // A body of its first entry alone: once fitted, the texts it no longer
    // holds are gone and encoded again when they come back.
    json shorter = whole;
    shorter[list_key(format)] = json::array({entries.front()});
    ASSERT_TRUE(conversation.assign(shorter).empty());
    const ChatRequestResult alone = conversation.fit(policy, wire_options(), nullptr, nullptr, false);
    ASSERT_TRUE(alone.errors.empty()) << alone.errors.front();
    EXPECT_EQ(tokenizer.encodes, first + 1);
    ASSERT_TRUE(conversation.assign(whole).empty());
    fitted();
    EXPECT_GT(tokenizer.encodes, first + 1);
  }
}

struct RefusedEntry {
  ChatFormat format;
  const char* entry;
  const char* error;
};

// An entry whose own shape the format refuses is refused with the path it
// would take and the body stays as it was; an entry whose answer is still to
// come is taken and held to the rules when fitted.
TEST(ChatHeldRequest, RefusedEntriesLeaveTheBodyAsItWas) {
  const std::vector<RefusedEntry> cases = {
      {ChatFormat::OPENAI_CHAT, R"({"role": "critic", "content": "x"})", "messages[1].role"},
      {ChatFormat::ANTHROPIC_MESSAGES, R"({"role": "system", "content": "x"})",
       "messages[1].role: \"system\" is not a message role here"},
      {ChatFormat::ANTHROPIC_MESSAGES,
       R"({"role": "user", "content": [{"type": "tool_use", "id": "t", "name": "f", "input": {}}]})",
       "messages[1].content[0]: a tool_use block belongs to an assistant message"},
      {ChatFormat::OPENAI_RESPONSES, R"({"type": "function_call", "name": "f", "arguments": "{}"})",
       "input[1].call_id: must be a non-empty string"},
      {ChatFormat::GEMINI_CONTENTS, R"({"role": "model", "parts": []})",
       "contents[1].parts: must be a non-empty array"},
  };
  const std::vector<std::string> firsts = {
      R"({"role": "user", "content": "hello there"})",
      R"({"role": "user", "content": "hello there"})",
      R"({"role": "user", "content": "hello there"})",
      R"({"role": "user", "content": "hello there"})",
      R"({"role": "user", "parts": [{"text": "hello there"}]})",
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const RefusedEntry& c = cases[k];
    SCOPED_TRACE(c.entry);
    WordTokenizer tokenizer;
    ChatRequestConversation conversation(tokenizer, c.format);
    ASSERT_TRUE(conversation.append(json::parse(firsts[k])).empty());
    const json before = conversation.body();
    const std::vector<std::string> errors = conversation.append(json::parse(c.entry));
    ASSERT_FALSE(errors.empty());
    EXPECT_TRUE(errors.front().starts_with(c.error)) << errors.front();
    EXPECT_EQ(conversation.body(), before);
    EXPECT_EQ(conversation.size(), 1u);
    // The same entry in a whole body is refused by assign, which keeps the body.
    json body = before;
    body[list_key(c.format)].push_back(json::parse(c.entry));
    EXPECT_EQ(conversation.assign(body), errors);
    EXPECT_EQ(conversation.body(), before);
  }

  WordTokenizer tokenizer;
  ChatRequestConversation conversation(tokenizer, ChatFormat::ANTHROPIC_MESSAGES);
  ASSERT_TRUE(conversation.append(json::parse(R"({"role": "user", "content": "go"})")).empty());
  ASSERT_TRUE(conversation
                  .append(json::parse(R"({"role": "assistant", "content": [
                      {"type": "tool_use", "id": "t1", "name": "f", "input": {}}]})"))
                  .empty());
  const ChatRequestResult open =
      conversation.fit(policy_of(1000), wire_options(), nullptr, nullptr, false);
  EXPECT_EQ(open.errors, std::vector<std::string>{"messages[1].content[0]: tool_use id t1 has no "
                                                  "tool_result block at the start of the next "
                                                  "user message"});
  ASSERT_TRUE(conversation
                  .append(json::parse(R"({"role": "user", "content": [
                      {"type": "tool_result", "tool_use_id": "t1", "content": "done"}]})"))
                  .empty());
  EXPECT_TRUE(conversation.fit(policy_of(1000), wire_options(), nullptr, nullptr, false)
                  .errors.empty());

  // The conversation's encodings are its own; a string input takes no entry.
  ChatEncodingCache cache;
  ChatOptions with_cache = wire_options();
  with_cache.cache = &cache;
  EXPECT_EQ(conversation.fit(policy_of(1000), with_cache, nullptr, nullptr, false).errors,
            std::vector<std::string>{
                "options.cache: must be null: a conversation keeps its own encodings"});
  ChatRequestConversation responses(tokenizer, ChatFormat::OPENAI_RESPONSES);
  ASSERT_TRUE(responses.assign(json{{"input", "hello"}}).empty());
  EXPECT_EQ(responses.size(), 1u);
  EXPECT_FALSE(responses.append(json::parse(R"({"role": "user", "content": "x"})")).empty());
  EXPECT_EQ(responses.body(), (json{{"input", "hello"}}));
  EXPECT_EQ(responses.assign(json::array()), std::vector<std::string>{"body: must be an object"});
  EXPECT_EQ(responses.assign(json{{"input", 3}}),
            std::vector<std::string>{"input: must be a string or an array of items"});
}

// One turn of plain text in each format.
json turn(ChatFormat format, bool user, const std::string& text) {
  if (format == ChatFormat::GEMINI_CONTENTS) {
    return json{{"role", user ? "user" : "model"}, {"parts", json::array({json{{"text", text}}})}};
  }
  return json{{"role", user ? "user" : "assistant"}, {"content", text}};
}

json system_body(ChatFormat format) {
  switch (format) {
    case ChatFormat::ANTHROPIC_MESSAGES:
      return json{{"system", "be brief and exact"}, {"messages", json::array()}};
    case ChatFormat::OPENAI_RESPONSES:
      return json{{"instructions", "be brief and exact"}, {"input", json::array()}};
    case ChatFormat::GEMINI_CONTENTS:
      return json{{"systemInstruction", {{"parts", json::array({json{{"text", "be brief"}}})}}},
                  {"contents", json::array()}};
    default:
      return json{{"messages", json::array({json{{"role", "system"}, {"content", "be brief"}}})}};
  }
}

std::string words(std::size_t turn_index, char role, std::size_t n) {
  std::string out = std::string(1, role) + std::to_string(turn_index);
  for (std::size_t i = 1; i < n; ++i) out += " w" + std::to_string(i);
  return out;
}

// Conversations grown turn by turn under prompt_cache: while the entries cut
// stay the same, the previous turn's fitted list leads this turn's byte for
// byte, and the cut moves about once per grid step of appended tokens.
TEST(ChatHeldRequest, TheHeldCutKeepsEachTurnsStart) {
  for (ChatFormat format : {ChatFormat::OPENAI_CHAT, ChatFormat::ANTHROPIC_MESSAGES,
                            ChatFormat::OPENAI_RESPONSES, ChatFormat::GEMINI_CONTENTS}) {
    SCOPED_TRACE(chat_format_name(format));
    WordTokenizer tokenizer;
    ChatRequestConversation conversation(tokenizer, format);
    ASSERT_TRUE(conversation.assign(system_body(format)).empty());
    ContextPolicy policy = policy_of(120);
    policy.output_reserve = 20;
    ChatOptions options = small_options();
    options.prompt_cache = true;
    const std::uint64_t step = static_cast<std::uint64_t>((1.0 - options.low_water) * 100.0);
    std::vector<std::string> previous_cut;
    json previous_list;
    std::uint64_t appended = 0;
    std::size_t moves = 0;
    std::size_t held = 0;
    for (std::size_t t = 1; t <= 40; ++t) {
      SCOPED_TRACE(t);
      const std::string question = words(t, 'u', 2 + t % 4);
      ASSERT_TRUE(conversation.append(turn(format, true, question)).empty());
      const ChatRequestResult got = conversation.fit(policy, options, nullptr, nullptr, false);
      expect_same(got, fit_request(conversation.body(), format, policy, options, tokenizer,
                                   nullptr, nullptr, false));
      ASSERT_TRUE(got.errors.empty()) << got.errors.front();
      std::vector<std::string> cut;
      for (std::size_t m = 0; m < got.report.size(); ++m) {
        if (got.report[m].fate == ChatFate::DROPPED) cut.push_back(got.sources[m]);
      }
      const json& list = got.body->at(list_key(format));
      if (previous_list.is_array() && cut == previous_cut) {
        ASSERT_LE(previous_list.size(), list.size());
        for (std::size_t i = 0; i < previous_list.size(); ++i) {
          EXPECT_EQ(list[i].dump(), previous_list[i].dump()) << i;
        }
        if (!cut.empty()) ++held;
      } else if (previous_list.is_array()) {
        ++moves;
      }
      previous_cut = std::move(cut);
      previous_list = list;
      const std::string answer = words(t, 'a', 3 + (t * 7) % 9);
      appended += 2 * 2 + (2 + t % 4) + (3 + (t * 7) % 9);
      ASSERT_TRUE(conversation.append(turn(format, false, answer)).empty());
    }
    EXPECT_GT(held, 0u);
    EXPECT_LE(moves, appended / step + 2);
  }
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
