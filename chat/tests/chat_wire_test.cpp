// fit_request: provider request bodies read, fitted and written back. Token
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
#include "context_governor/replay_store.h"
#include "context_governor/text_summariser.h"

namespace Quillon::Core::Orchestration {
namespace {

using nlohmann::json;
using Testing::WordTokenizer;
using namespace Testing::Fit;

// Fits a whole request body with a new WordTokenizer, no summariser, no replay store and the final
// flag false, putting the window and overflow policy into policy_of, TRUNCATE unless a test asks
// otherwise. A fresh tokenizer per call means a count never depends on ids handed out by earlier
// calls.
ChatRequestResult fit_body(const json& body, ChatFormat format, std::uint64_t window,
                           const ChatOptions& options = wire_options(),
                           OverflowPolicy overflow = OverflowPolicy::TRUNCATE) {
  WordTokenizer tokenizer;
  return fit_request(body, format, policy_of(window, overflow), options, tokenizer, nullptr,
                     nullptr, false);
}

// Reads the whole file through its stream buffer and parses it; json::parse throws on text that is
// not JSON, so a bad golden file fails the test with an exception.
json read_json(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// Every format's name must map back to the same format, a name outside the table maps to nullopt,
// and a body that is an array rather than an object is refused with one error and no body.
TEST(ChatWire, FormatsAreNamedBothWays) {
  for (ChatFormat format : {ChatFormat::OPENAI_CHAT, ChatFormat::ANTHROPIC_MESSAGES,
                            ChatFormat::OPENAI_RESPONSES, ChatFormat::GEMINI_CONTENTS}) {
    EXPECT_EQ(chat_format_named(chat_format_name(format)), format);
  }
  EXPECT_EQ(chat_format_named("anthropic"), std::nullopt);
  const ChatRequestResult result = fit_body(json::array(), ChatFormat::GEMINI_CONTENTS, 1000);
  EXPECT_EQ(result.errors, std::vector<std::string>{"body: must be an object"});
  EXPECT_FALSE(result.body);
}

// Every conversation of the corpus, fitted with room to spare, comes back as
// the very same bytes, every message kept.
TEST(ChatWire, TheGoldenCorpusComesBackByteIdentical) {
  // The three directory names are also format names, so dereferencing the optional from
  // chat_format_named relies on each of them being known.
  for (const char* name : {"anthropic-messages", "openai-responses", "gemini-contents"}) {
    const ChatFormat format = *chat_format_named(name);
    std::size_t files = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(CONTEXT_GOVERNOR_CHAT_GOLDEN) / name)) {
      SCOPED_TRACE(entry.path().string());
      ++files;
      const json body = read_json(entry.path());
      // With a 100000-token window nothing has to go, so the written body must dump to the same
      // text as the input, every report entry must have fate K, there must be one source per
      // report entry, and before must equal after.
      const ChatRequestResult result = fit_body(body, format, 100000);
      ASSERT_TRUE(result.errors.empty()) << result.errors.front();
      ASSERT_TRUE(result.body);
      EXPECT_EQ(result.body->dump(), body.dump());
      EXPECT_EQ(fates(result), std::vector<ChatFate>(result.report.size(), K));
      EXPECT_EQ(result.sources.size(), result.report.size());
      EXPECT_GT(result.after.total, 0u);
      EXPECT_EQ(result.after, result.before);
    }
    // At least three files per format, so an empty or misplaced directory cannot pass without
    // testing anything.
    EXPECT_GE(files, 3u);
  }
}

TEST(ChatWire, OpenAIChatBodiesAreFitAsTheyAre) {
  // Members that have nothing to do with fitting, model and temperature, must travel through
  // untouched; with a 1000-token window the dump is unchanged.
  json body{{"model", "gpt-4o"}, {"temperature", 0.5}, {"messages", weather()}};
  const ChatRequestResult whole = fit_body(body, ChatFormat::OPENAI_CHAT, 1000);
  ASSERT_TRUE(whole.errors.empty()) << whole.errors.front();
  EXPECT_EQ(whole.body->dump(), body.dump());
  // max_tokens reserves the reply: with a window of 30, 8 left for the prompt.
  body["max_tokens"] = 22;
  const ChatRequestResult reserved = fit_body(body, ChatFormat::OPENAI_CHAT, 30);
  ASSERT_TRUE(reserved.errors.empty()) << reserved.errors.front();
  WordTokenizer tokenizer;
  ContextPolicy policy = policy_of(30);
  policy.output_reserve = 22;
  // The list call on the bare messages, so the equality below ties the body path to the list path.
  const ChatFitResult direct =
      fit(weather(), nullptr, policy, wire_options(), tokenizer, nullptr, nullptr, false);
  ASSERT_TRUE(direct.errors.empty());
  EXPECT_EQ(reserved.body->at("messages"), *direct.messages);
  EXPECT_LT(reserved.body->at("messages").size(), weather().size());
  EXPECT_EQ(reserved.body->at("max_tokens"), 22);
}

// One refusal: a label for the trace, a request body as JSON text and the single error it must
// produce.
struct Refused {
  const char* case_name;
  const char* body;
  const char* error;
};

// Each rule the provider enforces, broken once, refused on input with its
// path and nothing else.
TEST(ChatWire, AnthropicRulesAreCheckedOnInputWithTheirPaths) {
  // Each body breaks one Anthropic rule, and the error names the path of the offending message,
  // block or member, such as messages[0].content[0].text for the empty text block. Because the
  // error list is compared whole, each body must trigger no other error.
  const Refused cases[] = {
      {"tool_use unanswered",
       R"({"messages": [{"role": "user", "content": "hi"},
         {"role": "assistant", "content": [{"type": "tool_use", "id": "toolu_1", "name": "f", "input": {}}]},
         {"role": "user", "content": "no result"}]})",
       "messages[1].content[0]: tool_use id toolu_1 has no tool_result block at the start of the "
       "next user message"},
      {"unexpected tool_use_id",
       R"({"messages": [{"role": "user", "content": "hi"},
         {"role": "assistant", "content": "plain"},
         {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "toolu_9", "content": "x"}]}]})",
       "messages[2].content[0]: unexpected tool_use_id toolu_9: no tool_use block of the previous "
       "assistant message is left for it"},
      {"tool_result not first",
       R"({"messages": [{"role": "user", "content": "hi"},
         {"role": "assistant", "content": [{"type": "tool_use", "id": "t1", "name": "f", "input": {}}]},
         {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "t1"},
           {"type": "text", "text": "and"}, {"type": "tool_result", "tool_use_id": "t1"}]}]})",
       "messages[2].content[2]: 1 tool_result block not at the beginning of the user message; "
       "tool_result blocks must come before any other block"},
      {"empty text",
       R"({"messages": [{"role": "user", "content": [{"type": "text", "text": ""}]}]})",
       "messages[0].content[0].text: text content blocks must be non-empty"},
      {"system role",
       R"({"messages": [{"role": "user", "content": "hi"}, {"role": "system", "content": "be brief"}]})",
       "messages[1].role: \"system\" is not a message role here; the system prompt is the top-level "
       "system field"},
      {"first is assistant",
       R"({"messages": [{"role": "assistant", "content": "hello"}, {"role": "user", "content": "hi"}]})",
       "messages[0]: the first message must be a user turn that is not a tool_result"},
      {"five breakpoints",
       R"({"system": [{"type": "text", "text": "a", "cache_control": {"type": "ephemeral"}},
                      {"type": "text", "text": "b", "cache_control": {"type": "ephemeral"}}],
           "messages": [{"role": "user", "content": [
             {"type": "text", "text": "c", "cache_control": {"type": "ephemeral"}},
             {"type": "text", "text": "d", "cache_control": {"type": "ephemeral"}},
             {"type": "text", "text": "e", "cache_control": {"type": "ephemeral"}}]}]})",
       "messages[0].content[2].cache_control: more than 4 cache_control breakpoints"},
      {"1h after 5m",
       R"({"system": [{"type": "text", "text": "a", "cache_control": {"type": "ephemeral"}}],
           "messages": [{"role": "user", "content": [
             {"type": "text", "text": "c", "cache_control": {"type": "ephemeral", "ttl": "1h"}}]}]})",
       "messages[0].content[0].cache_control: a 1-hour cache_control breakpoint may not come after "
       "a 5-minute one (system[0].cache_control)"},
      {"no estimate",
       R"({"messages": [{"role": "user", "content": [{"type": "audio", "data": "AAA"}]}]})",
       "messages[0].content[0]: no token estimate for a block of type audio (set "
       "part_tokens_by_kind or part_tokens)"},
      {"tool loop without thinking",
       R"({"thinking": {"type": "enabled", "budget_tokens": 1024},
           "messages": [{"role": "user", "content": "hi"},
         {"role": "assistant", "content": [{"type": "text", "text": "let me look"},
           {"type": "tool_use", "id": "t1", "name": "f", "input": {}}]},
         {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "t1", "content": "x"}]}]})",
       "messages[1]: with thinking enabled, the final assistant message must start with a "
       "thinking or redacted_thinking block"},
      {"thinking after thinking was turned off",
       R"({"thinking": {"type": "disabled"},
           "messages": [{"role": "user", "content": "hi"},
         {"role": "assistant", "content": [{"type": "redacted_thinking", "data": "AAA"},
           {"type": "text", "text": "so"}]}]})",
       "messages[1].content[0]: with thinking disabled, an assistant message in the final "
       "position cannot hold thinking"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.case_name);
    // The window is 1000, so no case can fail for size; each refusal comes from reading the input.
    const ChatRequestResult result =
        fit_body(json::parse(c.body), ChatFormat::ANTHROPIC_MESSAGES, 1000);
    // The whole error list must equal the one message, with no body and no report, since nothing
    // was fitted.
    EXPECT_EQ(result.errors, std::vector<std::string>{c.error});
    EXPECT_FALSE(result.body);
    EXPECT_TRUE(result.report.empty());
  }
}

TEST(ChatWire, ResponsesRulesAreCheckedOnInputWithTheirPaths) {
  // The same pattern for the Responses input list: calls and outputs are matched by call_id, and
  // an output must follow its batch of calls directly and only once; the third case repeats an
  // output after a user item.
  const Refused cases[] = {
      {"call without output",
       R"({"input": [{"role": "user", "content": "hi"},
         {"type": "function_call", "call_id": "call_1", "name": "f", "arguments": "{}"},
         {"role": "user", "content": "next"}]})",
       "input[1]: No tool output found for function call call_1."},
      {"output without call",
       R"({"input": [{"role": "user", "content": "hi"},
         {"type": "function_call_output", "call_id": "call_7", "output": "x"}]})",
       "input[1]: No tool call found for function call output with call_id call_7."},
      {"output after another item",
       R"({"input": [{"role": "user", "content": "hi"},
         {"type": "function_call", "call_id": "call_1", "name": "f", "arguments": "{}"},
         {"type": "function_call_output", "call_id": "call_1", "output": "x"},
         {"role": "user", "content": "again"},
         {"type": "function_call_output", "call_id": "call_1", "output": "y"}]})",
       "input[4]: the output for function call call_1 must follow its batch of function calls "
       "directly, once"},
      {"reasoning without estimate",
       R"({"input": [{"role": "user", "content": "hi"},
         {"type": "reasoning", "encrypted_content": "gAAA"}]})",
       "input[1]: no token estimate for a block of type reasoning (set part_tokens_by_kind or "
       "part_tokens)"},
  };
  ChatOptions options = wire_options();
  // Erasing the reasoning estimate is what makes the last case fail; the other three bodies hold
  // no reasoning item, so the change cannot affect them.
  options.part_tokens_by_kind.erase("reasoning");
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.case_name);
    const ChatRequestResult result =
        fit_body(json::parse(c.body), ChatFormat::OPENAI_RESPONSES, 1000, options);
    EXPECT_EQ(result.errors, std::vector<std::string>{c.error});
    EXPECT_FALSE(result.body);
  }
}

TEST(ChatWire, GeminiRulesAreCheckedOnInputWithTheirPaths) {
  // Gemini pairs a call turn with the turn after it by counting parts: in the first case two
  // functionCall parts meet one functionResponse, so the call turn contents[1] is blamed.
  const Refused cases[] = {
      {"calls unanswered",
       R"({"contents": [{"role": "user", "parts": [{"text": "hi"}]},
         {"role": "model", "parts": [{"functionCall": {"name": "f", "args": {}}},
                                     {"functionCall": {"name": "g", "args": {}}}]},
         {"role": "user", "parts": [{"functionResponse": {"name": "f", "response": {}}}]}]})",
       "contents[1]: Please ensure that the number of function response parts is equal to the "
       "number of function call parts of the function call turn."},
      {"call turn after a model turn",
       R"({"contents": [{"role": "user", "parts": [{"text": "hi"}]},
         {"role": "model", "parts": [{"text": "thinking aloud"}]},
         {"role": "model", "parts": [{"functionCall": {"name": "f"}}]},
         {"role": "user", "parts": [{"functionResponse": {"name": "f", "response": {}}}]}]})",
       "contents[2]: Please ensure that function call turn comes immediately after a user turn or "
       "after a function response turn."},
      {"response to nothing",
       R"({"contents": [{"role": "user", "parts": [{"text": "hi"}]},
         {"role": "model", "parts": [{"text": "ok"}]},
         {"role": "user", "parts": [{"functionResponse": {"name": "f", "response": {}}}]}]})",
       "contents[2].parts[0]: functionResponse f answers no functionCall of the model turn before it"},
      {"signature without estimate",
       R"({"contents": [{"role": "user", "parts": [{"text": "hi", "thoughtSignature": "c2ln"}]}]})",
       "contents[0].parts[0].thoughtSignature: no token estimate for a block of type "
       "thoughtSignature (set part_tokens_by_kind or part_tokens)"},
  };
  ChatOptions options = wire_options();
  // The same for thoughtSignature, which only the last case carries; its error path names the
  // member inside the part, contents[0].parts[0].thoughtSignature.
  options.part_tokens_by_kind.erase("thoughtSignature");
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.case_name);
    const ChatRequestResult result =
        fit_body(json::parse(c.body), ChatFormat::GEMINI_CONTENTS, 1000, options);
    EXPECT_EQ(result.errors, std::vector<std::string>{c.error});
    EXPECT_FALSE(result.body);
  }
}

// A history too long for the window: what goes is dropped whole, the output
// opens with a real user turn, tool pairs stay whole and the current loop's
// thinking comes back byte for byte; the fitted body passes the input checks.
TEST(ChatWire, AnthropicHistoryDropsKeepEveryRule) {
  const json body = json::parse(R"({
    "model": "claude", "max_tokens": 10,
    "messages": [
      {"role": "user", "content": "one two three four five six seven eight nine ten"},
      {"role": "assistant", "content": [
        {"type": "thinking", "thinking": "old loop", "signature": "sig-old"},
        {"type": "tool_use", "id": "t1", "name": "look", "input": {"q": "a"}}]},
      {"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": "t1", "content": "alpha beta gamma delta"},
        {"type": "text", "text": "and keep going"}]},
      {"role": "assistant", "content": "done with that"},
      {"role": "user", "content": "new question"},
      {"role": "assistant", "content": [
        {"type": "thinking", "thinking": "current loop", "signature": "sig-now"},
        {"type": "tool_use", "id": "t2", "name": "look", "input": {"q": "b"}}]},
      {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "t2", "content": "found"}]}
    ]})");
  // A 10000-token window keeps everything, which gives the full count all to compare each fitted
  // total against.
  const ChatRequestResult whole = fit_body(body, ChatFormat::ANTHROPIC_MESSAGES, 10000);
  ASSERT_TRUE(whole.errors.empty()) << whole.errors.front();
  const std::uint64_t all = whole.before.total;
  const json& messages = body["messages"];
  // Room for the current loop and a few more tokens: the history goes.
  for (const std::uint64_t room : std::vector<std::uint64_t>{0, 4, 8, 12}) {
    SCOPED_TRACE(room);
    const std::uint64_t required = 31;  // the last three messages
    const ChatRequestResult result =
        fit_body(body, ChatFormat::ANTHROPIC_MESSAGES, 10 + required + room);
    ASSERT_TRUE(result.errors.empty()) << result.errors.front();
    const json& out = result.body->at("messages");
    // With 8 to spare the answer "done with that" would fit, but it would
    // open the conversation: it goes too. With 12 the user turn before it stays.
    ASSERT_EQ(out.size(), room < 12 ? 3u : 5u);
    EXPECT_LT(result.after.total, all);
    // messages[4] is compared as a value, and the two messages of the current loop by their dumped
    // text, so the thinking blocks and their signatures must come through unchanged.
    EXPECT_EQ(out[out.size() - 3], messages[4]);
    EXPECT_EQ(out[out.size() - 2].dump(), messages[5].dump());
    EXPECT_EQ(out[out.size() - 1].dump(), messages[6].dump());
    // The output must open with a user turn whose first block is not a tool_result, as the input
    // check demands.
    EXPECT_EQ(out[0]["role"], "user");
    EXPECT_FALSE(out[0]["content"].is_array() && out[0]["content"][0]["type"] == "tool_result");
    // Fitting the output again with room to spare must raise no error, so every fitted body also
    // passes the input rules.
    const ChatRequestResult again =
        fit_body(*result.body, ChatFormat::ANTHROPIC_MESSAGES, 10000);
    EXPECT_TRUE(again.errors.empty()) << again.errors.front();
  }
  // The old tool unit dropped but the text after its results kept: the user
  // message keeps that block alone. The last three messages take 31 tokens,
  // the two before them 5 each.
  const ChatRequestResult split = fit_body(body, ChatFormat::ANTHROPIC_MESSAGES, 10 + 41);
  ASSERT_TRUE(split.errors.empty()) << split.errors.front();
  const json expected = json::parse(R"([
      {"role": "user", "content": [{"type": "text", "text": "and keep going"}]},
      {"role": "assistant", "content": "done with that"}])");
  ASSERT_GE(split.body->at("messages").size(), 2u);
  EXPECT_EQ(split.body->at("messages")[0], expected[0]);
  EXPECT_EQ(split.body->at("messages")[1], expected[1]);
}

TEST(ChatWire, RequiredHistoryThatCannotFitIsRefused) {
  // A compaction block and everything after it never go.
  const json body = read_json(std::filesystem::path(CONTEXT_GOVERNOR_CHAT_GOLDEN) /
                              "anthropic-messages" / "compaction.json");
  // This window cannot hold what may never go, so fit must refuse with one error rather than drop
  // required history.
  const ChatRequestResult result = fit_body(body, ChatFormat::ANTHROPIC_MESSAGES, 48 + 20);
  ASSERT_EQ(result.errors.size(), 1u);
  // Only the opening words of the error are fixed here.
  EXPECT_TRUE(result.errors[0].starts_with("required and pinned messages need")) << result.errors[0];
}

TEST(ChatWire, GeminiHistoryDropsKeepTheCurrentLoopsSignatures) {
  const json body = read_json(std::filesystem::path(CONTEXT_GOVERNOR_CHAT_GOLDEN) /
                              "gemini-contents" / "thought_signatures.json");
  const json& contents = body["contents"];
  // The full count sets where the descending scan below starts.
  const ChatRequestResult whole = fit_body(body, ChatFormat::GEMINI_CONTENTS, 100000);
  ASSERT_TRUE(whole.errors.empty()) << whole.errors.front();
  std::vector<std::size_t> sizes;
  // Starts 64 above the full count and lowers the window one token at a time until the first
  // refusal. Each accepted output is checked, and its size is recorded only when it changes, so
  // sizes lists the distinct lengths in the order they appear.
  for (std::uint64_t window = whole.before.total + 64; window > 0; --window) {
    const ChatRequestResult result = fit_body(body, ChatFormat::GEMINI_CONTENTS, window);
    if (!result.errors.empty()) break;
    const json& out = result.body->at("contents");
    if (sizes.empty() || sizes.back() != out.size()) sizes.push_back(out.size());
    for (std::size_t k = 0; k < out.size(); ++k) {
      // Each kept turn must match, byte for byte, the turn at the same distance from the end of
      // the input: whole turns are dropped, and only from the front.
      EXPECT_EQ(out[k].dump(), contents[contents.size() - out.size() + k].dump());
    }
    // A turn without a role counts as user here; the first kept turn must be a user turn that does
    // not open with a functionResponse.
    EXPECT_EQ(out[0].value("role", "user"), "user");
    EXPECT_FALSE(out[0]["parts"][0].contains("functionResponse"));
  }
  // Whole, then the last turn alone: without the first turn a model turn
  // would open the list, and it goes with its function responses, and so on.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5, 1}));
}

// The output body is held to every rule the input was: a drop that would
// put a function call turn right after a model turn fails the call instead.
TEST(ChatWire, AnOutputThatBreaksARuleIsNotReturned) {
  // Under wire_options turn 2 alone costs 1 + 1 + 10 = 12. Turns 0 and 1 are pinned, so a window
  // of 25 forces drops after them, and dropping turn 2 leaves the model turn holding the
  // functionCall directly after the pinned model turn.
  const json body = json::parse(R"({"contents": [
      {"role": "user", "parts": [{"text": "a b"}]},
      {"role": "model", "parts": [{"text": "c"}]},
      {"role": "user", "parts": [{"text": "one two three four five six seven eight nine ten"}]},
      {"role": "model", "parts": [{"functionCall": {"name": "f", "args": {}}}]},
      {"role": "user", "parts": [{"functionResponse": {"name": "f", "response": {}}}]},
      {"role": "model", "parts": [{"text": "done"}]},
      {"role": "user", "parts": [{"text": "now"}]}]})");
  ChatOptions options = wire_options();
  options.pinned = {0, 1};
  // With room for everything, the same body and options are accepted, so the later refusal comes
  // from the cut and not from the input.
  ASSERT_TRUE(fit_body(body, ChatFormat::GEMINI_CONTENTS, 1000, options).errors.empty());
  const ChatRequestResult result = fit_body(body, ChatFormat::GEMINI_CONTENTS, 25, options);
  // The path is prefixed with output., and the whole call fails: no body and no report.
  EXPECT_EQ(result.errors, std::vector<std::string>{
                               "output.contents[2]: Please ensure that function call turn comes "
                               "immediately after a user turn or after a function response turn."});
  EXPECT_FALSE(result.body);
  EXPECT_TRUE(result.report.empty());
}

// A summary is a user turn with one text block (Anthropic) or a user message
// item (Responses), and costs what was counted.
TEST(ChatWire, SummariesAreWrittenInTheFormatsOwnShape) {
  // One case per format: a request body, and the summary item that format must write, both as JSON
  // text.
  struct Case {
    ChatFormat format;
    const char* body;
    const char* summary;
  };
  const Case cases[] = {
      {ChatFormat::ANTHROPIC_MESSAGES,
       R"({"messages": [{"role": "user", "content": "one two three four five six seven eight nine ten"},
          {"role": "assistant", "content": "ok"}, {"role": "user", "content": "go"}]})",
       R"({"role": "user", "content": [{"type": "text", "text": "Summary: short summary"}]})"},
      {ChatFormat::OPENAI_RESPONSES,
       R"({"input": [{"role": "user", "content": "one two three four five six seven eight nine ten"},
          {"role": "assistant", "content": "ok"}, {"role": "user", "content": "go"}]})",
       R"({"type": "message", "role": "user", "content": [{"type": "input_text", "text": "Summary: short summary"}]})"},
      {ChatFormat::GEMINI_CONTENTS,
       R"({"contents": [{"role": "user", "parts": [{"text": "one two three four five six seven eight nine ten"}]},
          {"role": "model", "parts": [{"text": "ok"}]}, {"role": "user", "parts": [{"text": "go"}]}]})",
       R"({"role": "user", "parts": [{"text": "Summary: short summary"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(chat_format_name(c.format));
    const json body = json::parse(c.body);
    WordTokenizer tokenizer;
    const ChatOptions options = wire_options();
    // The summariser needs the messages as fit_request will read them, so they come from
    // chat_request_messages with the same format and options.
    const ChatRequestMessages read = chat_request_messages(body, c.format, options);
    ASSERT_TRUE(read.errors.empty());
    // The callback ignores its text and budget and always returns "short summary"; the written
    // item then holds "Summary: short summary".
    TextSummariser summariser(
        read.messages, [](std::string_view, std::uint64_t) { return std::string("short summary"); },
        tokenizer);
    ReplayStore store;
    // The input costs 12 + 3 + 3 = 18 in a 14-token window under SUMMARISE. The summary text is
    // three words, 5 tokens with framing and role, so the list becomes 5 + 3 + 3 = 11, within 14,
    // and stays three items long.
    const ChatRequestResult result =
        fit_request(body, c.format, policy_of(14, OverflowPolicy::SUMMARISE), options, tokenizer,
                    &summariser, &store, false);
    ASSERT_TRUE(result.errors.empty()) << result.errors.front();
    // The message list lives under messages, input or contents depending on the format.
    const json& list = c.format == ChatFormat::ANTHROPIC_MESSAGES ? result.body->at("messages")
                       : c.format == ChatFormat::OPENAI_RESPONSES ? result.body->at("input")
                                                                  : result.body->at("contents");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], json::parse(c.summary));
    EXPECT_EQ(result.report[0].fate, ChatFate::SUMMARISED);
    EXPECT_LE(result.after.total, 14u);
  }
}

TEST(ChatWire, ResponsesHistoryDropsKeepBatchesAndReasoningWhole) {
  // The same descending scan as the Gemini test, over a Responses input that holds a reasoning
  // item, recording the distinct output lengths.
  const json body = read_json(std::filesystem::path(CONTEXT_GOVERNOR_CHAT_GOLDEN) /
                              "openai-responses" / "reasoning.json");
  const json& input = body["input"];
  const ChatRequestResult whole = fit_body(body, ChatFormat::OPENAI_RESPONSES, 100000);
  ASSERT_TRUE(whole.errors.empty());
  std::vector<std::size_t> sizes;
  for (std::uint64_t window = whole.before.total + 64; window > 0; --window) {
    const ChatRequestResult result = fit_body(body, ChatFormat::OPENAI_RESPONSES, window);
    if (!result.errors.empty()) break;
    const json& out = result.body->at("input");
    if (sizes.empty() || sizes.back() != out.size()) sizes.push_back(out.size());
    // Whatever is left is a suffix of items taken whole: the reasoning before
    // a call never without its call, a call never without its output.
    ASSERT_LE(out.size(), input.size());
    for (std::size_t k = 0; k < out.size(); ++k) {
      EXPECT_EQ(out[k].dump(), input[input.size() - out.size() + k].dump());
    }
    const std::size_t first = input.size() - out.size();
    // first is the input index of the first kept item. It may not be a call or an output cut off
    // from its partner, and the item before it may not be a reasoning item, since that would mean
    // the reasoning was dropped while the item after it was kept.
    EXPECT_NE(input[first].value("type", ""), "function_call");
    EXPECT_NE(input[first].value("type", ""), "function_call_output");
    if (first > 0) {
      EXPECT_NE(input[first - 1].value("type", ""), "reasoning");
    }
    // Each output must also pass the input checks on its own.
    EXPECT_TRUE(fit_body(*result.body, ChatFormat::OPENAI_RESPONSES, 100000).errors.empty());
  }
  // Whole, then without the first user turn, without the call's unit (the
  // reasoning, the call and its output), and without the answer.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{7, 6, 3, 1}));
}

// The list call counts each kind of part by its own estimate, the rest by
// part_tokens, and refuses a kind with neither.
TEST(ChatWire, PartEstimatesByKindCountInTheListCallToo) {
  // One image_url part, one input_audio part and a three-word text part, fitted through the list
  // call under small_options.
  const json messages = json::parse(R"([{"role": "user", "content": [
      {"type": "image_url", "image_url": {"url": "https://example.com/a.png"}},
      {"type": "input_audio", "input_audio": {"data": "AAA", "format": "wav"}},
      {"type": "text", "text": "what is this"}]}])");
  WordTokenizer tokenizer;
  ChatOptions options = small_options();
  // Only image_url has a per-kind estimate and there is no part_tokens to fall back on, so the
  // audio part is refused with its path.
  options.part_tokens_by_kind = {{"image_url", 85}};
  const ChatFitResult refused =
      fit(messages, nullptr, policy_of(1000), options, tokenizer, nullptr, nullptr, false);
  EXPECT_EQ(refused.errors, std::vector<std::string>{
                                "messages[0].content[1]: no token estimate for a part of type "
                                "input_audio (set part_tokens)"});
  // part_tokens 7 now covers the audio part: 1 framing + 1 role + 85 + 7 + 3 words = 97, with no
  // reply priming.
  options.part_tokens = 7;
  const ChatFitResult counted =
      fit(messages, nullptr, policy_of(1000), options, tokenizer, nullptr, nullptr, false);
  ASSERT_TRUE(counted.errors.empty()) << counted.errors.front();
  EXPECT_EQ(counted.before.total, 1u + 1u + 85u + 7u + 3u);
  // A ChatConversation holding the same messages must reach the same total; assign returns its
  // errors, which must be empty here.
  ChatConversation conversation(tokenizer);
  ASSERT_TRUE(conversation.assign(messages).empty());
  EXPECT_EQ(conversation.fit(nullptr, policy_of(1000), options, nullptr, nullptr, false).before.total,
            counted.before.total);
  // Lowering the image_url estimate from 85 to 5 after assign must lower the held conversation's
  // total by 80, so the count follows the options given to each fit call.
  options.part_tokens_by_kind["image_url"] = 5;  // a held conversation counts again
  EXPECT_EQ(conversation.fit(nullptr, policy_of(1000), options, nullptr, nullptr, false).before.total,
            counted.before.total - 80u);
}

// Members nothing counts travel with the request: held to
// uncounted_bytes_limit, named by where they are in the body.
TEST(ChatWire, UncountedMembersAreHeldToTheirLimit) {
  // A valid tool round trip whose uncounted members fit within 100 bytes. The extra member added
  // next is a 200-character string, 202 bytes once written with its quotes, which pushes the
  // message's uncounted members to 206 bytes.
  json body = json::parse(R"({"messages": [{"role": "user", "content": "hi"},
      {"role": "assistant", "content": [{"type": "tool_use", "id": "t1", "name": "f", "input": {}}]},
      {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "t1", "content": "x"}]}]})");
  ChatOptions options = wire_options();
  options.uncounted_bytes_limit = 100;
  ASSERT_TRUE(fit_body(body, ChatFormat::ANTHROPIC_MESSAGES, 1000, options).errors.empty());
  body["messages"][2]["content"][0]["extra"] = std::string(200, 'a');
  // The error names the message both by its place in the body and by the path it was read as, then
  // the member; here both are messages[2].
  EXPECT_EQ(fit_body(body, ChatFormat::ANTHROPIC_MESSAGES, 1000, options).errors,
            std::vector<std::string>{
                "messages[2] (read as messages[2]).extra: 202 bytes; the message's members that "
                "are not counted take 206 bytes, more than options.uncounted_bytes_limit (100)"});
}

// A cut message keeps its own members, its string content cut behind the
// marker.
TEST(ChatWire, ACutMessageKeepsItsOwnMembers) {
  // Under wire_options the three messages cost 12 + 3 + 3 = 18, four more than a window of 14.
  // With partial on, the first message is cut instead of dropped: it keeps its last three words
  // behind the marker "[7 tokens cut]", which is itself three words, so it costs 1 + 1 + 3 + 3 =
  // 8, and 8 + 3 + 3 = 14.
  const json body = json::parse(R"({"messages": [
      {"role": "user", "content": "one two three four five six seven eight nine ten", "x": 1},
      {"role": "assistant", "content": "ok"}, {"role": "user", "content": "go"}]})");
  ChatOptions options = wire_options();
  options.partial = true;
  const ChatRequestResult result = fit_body(body, ChatFormat::ANTHROPIC_MESSAGES, 14, options);
  ASSERT_TRUE(result.errors.empty()) << result.errors.front();
  // Only content changes; the message's own member x stays as it was.
  json expected = body;
  expected["messages"][0]["content"] = "[7 tokens cut] eight nine ten";
  EXPECT_EQ(*result.body, expected);
  EXPECT_EQ(result.report[0].fate, ChatFate::SHORTENED);
}

}  // namespace
}  // namespace Quillon::Core::Orchestration

namespace Quillon::Core::Orchestration {
namespace {

// cache_control breakpoints placed on an anthropic-messages body: the
// caller's kept, never more than four, never a 1-hour one after a 5-minute
// one, none whose prefix is under the minimum.
TEST(ChatWire, CacheBreakpointsFollowTheProvidersRules) {
  // The two lifetimes as written into cache_control: the 5-minute one carries no ttl member.
  const json five = {{"type", "ephemeral"}};
  const json hour = {{"type", "ephemeral"}, {"ttl", "1h"}};
  // Builds a body with one tool, one system block, a string user turn, a string assistant turn and
  // a final user turn of one text block; a null argument leaves the system block or the last block
  // without cache_control.
  const auto body_with = [&](json system_control, json tail_control) {
    json system = json::array({{{"type", "text"}, {"text", "You answer briefly and well."}}});
    if (!system_control.is_null()) system[0]["cache_control"] = system_control;
    json last = json::array({{{"type", "text"}, {"text", "and what about tomorrow then"}}});
    if (!tail_control.is_null()) last[0]["cache_control"] = tail_control;
    return json{
        {"model", "m"},
        {"tools", json::array({{{"name", "weather"}, {"input_schema", {{"type", "object"}}}}})},
        {"system", system},
        {"messages", json::array({{{"role", "user"}, {"content", "what is the weather today"}},
                                  {{"role", "assistant"}, {"content", "sunny all day long"}},
                                  {{"role", "user"}, {"content", last}}})}};
  };
  // ttl and min_tokens go into the options; placed lists, in order, the paths where fit must put
  // breakpoints, and controls the cache_control expected at each.
  struct Case {
    const char* name;
    json system_control;
    json tail_control;
    std::string ttl;
    std::uint64_t min_tokens;
    std::vector<std::string> placed;
    std::vector<json> controls;  // what each placed breakpoint asks for
  };
  // With a minimum of 1 there are four places: the tool, the system block, the assistant turn and
  // the last block; the first user turn is never one. A breakpoint of the caller's takes one of
  // the four. A 1-hour breakpoint may come only before the caller's 5-minute one, so tools[0]
  // stays 1-hour and later ones become 5-minute, and a caller's 1-hour breakpoint on the last
  // block rules out any 5-minute one before it.
  const std::vector<Case> cases = {
      {"every place when nothing stands in the way", nullptr, nullptr, "5m", 1,
       {"tools[0]", "system[0]", "messages[1].content[0]", "messages[2].content[0]"},
       {five, five, five, five}},
      {"the caller's own count against the four", five, nullptr, "5m", 1,
       {"tools[0]", "messages[1].content[0]", "messages[2].content[0]"}, {five, five, five}},
      {"a 1-hour breakpoint after the caller's 5-minute one becomes a 5-minute one", five,
       nullptr, "1h", 1, {"tools[0]", "messages[1].content[0]", "messages[2].content[0]"},
       {hour, five, five}},
      {"no 5-minute breakpoint before the caller's 1-hour one", nullptr, hour, "5m", 1,
       {}, {}},
      {"1-hour breakpoints before the caller's 1-hour one", nullptr, hour, "1h", 1,
       {"tools[0]", "system[0]", "messages[1].content[0]"}, {hour, hour, hour}},
      {"none under the minimum prefix", nullptr, nullptr, "5m", 1000000, {}, {}},
  };
  // Each case turns placement on and fits with room to spare, so only the breakpoint rules decide
  // what is placed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatOptions options = wire_options();
    options.cache_breakpoints = true;
    options.cache_ttl = c.ttl;
    options.cache_min_tokens = c.min_tokens;
    const json body = body_with(c.system_control, c.tail_control);
    const ChatRequestResult result = fit_body(body, ChatFormat::ANTHROPIC_MESSAGES, 1000, options);
    ASSERT_TRUE(result.errors.empty()) << result.errors.front();
    EXPECT_EQ(result.breakpoints, c.placed);
    for (std::size_t k = 0; k < c.placed.size(); ++k) {
      // Turns a placed path into a JSON pointer: messages[1].content[0] becomes
      // messages/1/content/0 by mapping '[' and '.' to '/' and erasing ']', giving
      // /messages/1/content/0/cache_control. at() throws if the pointer is missing, so every
      // placed spot must exist in the output, even where the input held string content.
      EXPECT_EQ(result.body->at(json::json_pointer(
                    "/" + [&] {
                      std::string p = c.placed[k];
                      for (char& ch : p) ch = (ch == '[' || ch == '.') ? '/' : ch;
                      std::erase(p, ']');
                      return p;
                    }() + "/cache_control")),
                c.controls[k])
          << c.placed[k];
    }
    // The caller's breakpoints stay where they were.
    if (!c.system_control.is_null()) {
      EXPECT_EQ(result.body->at("system")[0]["cache_control"], c.system_control);
    }
    // When nothing is placed, the body must come back exactly as given.
    if (c.placed.empty()) {
      EXPECT_EQ(*result.body, body);
    }
  }
}

// A breakpoint the caller put on a block inside a tool_result counts
// against the four and orders the lifetimes like any other: the placed ones
// give way to it instead of failing the output check.
TEST(ChatWire, CacheBreakpointsInsideToolResultsCount) {
  // The caller's 5-minute breakpoint sits on a text block inside the tool_result of messages[2].
  const json body = json::parse(R"({
    "tools": [{"name": "look", "input_schema": {"type": "object"}}],
    "system": [{"type": "text", "text": "You answer briefly and well."}],
    "messages": [
      {"role": "user", "content": "what is the weather today"},
      {"role": "assistant", "content": [{"type": "tool_use", "id": "t1", "name": "look", "input": {}}]},
      {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "t1", "content": [
        {"type": "text", "text": "sunny all day", "cache_control": {"type": "ephemeral"}}]}]},
      {"role": "assistant", "content": [{"type": "text", "text": "it is sunny"}]},
      {"role": "user", "content": [{"type": "text", "text": "and tomorrow"}]}]})");
  ChatOptions options = wire_options();
  options.cache_breakpoints = true;
  // With ttl 1h, breakpoints before the caller's 5-minute one may be 1-hour, and any after it must
  // be 5-minute.
  options.cache_ttl = "1h";
  options.cache_min_tokens = 1;
  const ChatRequestResult result = fit_body(body, ChatFormat::ANTHROPIC_MESSAGES, 1000, options);
  ASSERT_TRUE(result.errors.empty()) << result.errors.front();
  // Two 1-hour ones before the caller's 5-minute one, one 5-minute one
  // after it, and no room for the tail's.
  EXPECT_EQ(result.breakpoints,
            (std::vector<std::string>{"tools[0]", "system[0]", "messages[3].content[0]"}));
  const json hour = {{"type", "ephemeral"}, {"ttl", "1h"}};
  // tools[0], system[0] and messages[3].content[0] plus the caller's make four, so the last user
  // block gets none.
  EXPECT_EQ(result.body->at("tools")[0]["cache_control"], hour);
  EXPECT_EQ(result.body->at("system")[0]["cache_control"], hour);
  EXPECT_EQ(result.body->at("messages")[3]["content"][0]["cache_control"], json({{"type", "ephemeral"}}));
  EXPECT_FALSE(result.body->at("messages")[4]["content"][0].contains("cache_control"));
}

TEST(ChatWire, CacheBreakpointsOnlyWhereTheFormatHasThem) {
  ChatOptions options = wire_options();
  options.cache_breakpoints = true;
  // The body is valid in any format, so the only error can come from the option itself.
  const json body = {{"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
  EXPECT_EQ(fit_body(body, ChatFormat::OPENAI_CHAT, 1000, options).errors,
            std::vector<std::string>{"options.cache_breakpoints: only the anthropic-messages "
                                     "format carries cache_control breakpoints"});
  // Even with placement off, cache_ttl is checked, and anything other than "5m" or "1h" is
  // refused.
  options.cache_breakpoints = false;
  options.cache_ttl = "2h";
  EXPECT_EQ(fit_body(body, ChatFormat::ANTHROPIC_MESSAGES, 1000, options).errors,
            std::vector<std::string>{"options.cache_ttl: must be \"5m\" or \"1h\""});
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
