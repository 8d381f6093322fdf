// HttpSummariser against a toy model server that the tests run themselves on
// 127.0.0.1, speaking the llama.cpp / vLLM dialect.
#include "context_governor/http_summariser.h"

#include <gtest/gtest.h>
#include <netinet/in.h>  // sockaddr_in
#include <sys/socket.h>  // socket, bind
#include <unistd.h>      // close

#include <chrono>              // std::chrono
#include <condition_variable>  // std::condition_variable
#include <cstdint>             // std::uint64_t
#include <cstdlib>             // setenv, unsetenv
#include <deque>               // std::deque
#include <limits>              // std::numeric_limits
#include <map>                 // std::map
#include <mutex>               // std::mutex
#include <nlohmann/json.hpp>
#include <sstream>    // std::istringstream
#include <stdexcept>  // std::runtime_error, std::invalid_argument
#include <string>     // std::string
#include <thread>     // std::thread
#include <vector>     // std::vector

#include "context_governor/govern.h"
#include "context_governor/replay_store.h"
#include "support/fixtures.h"
#include "http_test_support.h"
#include "toy_model_server.h"

namespace Quillon::Core::Orchestration {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Testing::make_policy;
using Testing::make_segment;
using Testing::make_segments;
using Testing::Reply;
using Testing::Seen;
using Testing::ToyModelServer;
using Testing::request_for;
using Testing::kInstruction;

constexpr char kKeyVariable[] = "CONTEXT_GOVERNOR_HTTP_TEST_KEY";
constexpr char kKey[] = "sk-test/5ecret+7f3a=";
class HttpSummariserTest : public ::testing::Test {
 protected:
  // Runs before every test, handing the shared helper the variable name and the key that each
  // options_for result points the summariser at.
  void SetUp() override { Testing::prepare_environment(kKeyVariable, kKey); }

  // Options that work against a toy server: a nonzero input_limit means the server's window is
  // never asked for, and retries of 2 allow up to three tries of one request, as the retry rows
  // show.
  static HttpSummariserOptions options_for(const std::string& url) {
    HttpSummariserOptions options;
    options.base_url = url;
    options.model = "toy";
    options.instruction = kInstruction;
    options.timeout = 2000ms;
    options.retries = 2;
    options.api_key_env = kKeyVariable;
    // Zero here makes the summariser ask the server for its window instead; the input-limit and
    // chunking tests set it to 0 for that reason.
    options.input_limit = 4096;
    return options;
  }

  // The message apply throws; it must never hold the API key.
  static std::string failure_of(HttpSummariser& summariser, const TransformRequest& request) {
    // The summary apply would return is discarded; only the message it throws is compared, and
    // kKey is passed so the helper can check the message against it.
    return Testing::failure_of([&] { (void)summariser.apply(request); }, kKey);
  }

  // One server shared by a test's body; tests that need another window, dialect or script build
  // their own ToyModelServer inside their loop.
  ToyModelServer server_;
};

// The toy model answers with the first max_tokens tokens of the input that follows the
// instruction, so 8 tokens summarised to 5 keep tokens 1 to 5 and remove 3/8, which is 375000
// millionths.
TEST_F(HttpSummariserTest, SummarisesThroughGovernThenReplaysWithoutTheServer) {
  HttpSummariser summariser(options_for(server_.url()));
  ContextPolicy policy = make_policy(OverflowPolicy::SUMMARISE);
  policy.loss_budget = 375000;  // 3 of 8 tokens removed, exactly
  const std::vector<ContextSegment> segments = make_segments(RetentionClass::SUMMARISABLE);
  ReplayStore store;

  // The last argument false makes govern call the summariser and record the operation in the
  // store; true, below, makes it take the stored result.
  const GovernanceResult fresh = govern(policy, segments, &summariser, &store, false);
  ASSERT_TRUE(fresh.context) << (fresh.errors.empty() ? "" : fresh.errors.front());
  // The summarised segment's 8 tokens are cut to the toy model's first 5.
  EXPECT_EQ(fresh.context->segments[1].tokens, (std::vector<TokenId>{1, 2, 3, 4, 5}));
  ASSERT_EQ(fresh.context->transforms.size(), 1u);
  EXPECT_EQ(fresh.context->transforms[0].loss, 375000u);
  EXPECT_FALSE(fresh.context->transforms[0].replayed);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(server_.seen().size(), 3u);  // instruction, completion, summary

  // Replay uses the same policy and segments, so the operation found in the store is the one
  // recorded above, and the server's count of requests stays at 3.
  const GovernanceResult replayed = govern(policy, segments, &summariser, &store, true);
  ASSERT_TRUE(replayed.context);
  EXPECT_EQ(replayed.context->segments, fresh.context->segments);
  EXPECT_TRUE(replayed.context->transforms[0].replayed);
  EXPECT_EQ(server_.seen().size(), 3u);

  // The declared loss is held to the budget in the same unit.
  policy.loss_budget = 374999;
  // An empty store means nothing recorded by the first run can satisfy this call, so the
  // summariser runs again and its declared loss of 375000 meets a budget one millionth lower.
  ReplayStore empty;
  const GovernanceResult over = govern(policy, segments, &summariser, &empty, false);
  EXPECT_EQ(over.errors,
            std::vector<std::string>{"context transform exceeds declared loss budget"});
}

// A 400 is not retried, and because options_for sets a key the message drops the body; the store
// stays empty because a failed transform records nothing.
TEST_F(HttpSummariserTest, GovernReportsAFailureAndStoresNothing) {
  HttpSummariser summariser(options_for(server_.url()));
  server_.script("/v1/completions", {.status = 400, .body = R"({"error":"no"})"});
  ContextPolicy policy = make_policy(OverflowPolicy::SUMMARISE);
  ReplayStore store;
  const GovernanceResult result =
      govern(policy, make_segments(RetentionClass::SUMMARISABLE), &summariser, &store, false);
  EXPECT_EQ(result.errors, std::vector<std::string>{
                               "context transform failed: http summariser: POST /v1/completions "
                               "answered 400 (body not shown while an API key is set)"});
  EXPECT_TRUE(store.empty());
}

// A completion that echoes the request's key: the text tokenized, what
// govern keeps and what the store holds carry "[redacted]" instead.
TEST_F(HttpSummariserTest, ASummaryEchoingTheKeyKeepsNoKey) {
  // The reply is built in three parts: the body, then the Authorization header the request carried
  // ("Bearer " and the key), then the tail, so the completion's text is "w1 Bearer " followed by
  // the key.
  HttpSummariser summariser(options_for(server_.url()));
  server_.script("/v1/completions", {.body = R"({"choices":[{"text":"w1 )",
                                     .echo_authorization = true,
                                     .tail = R"("}]})"});
  ContextPolicy policy = make_policy(OverflowPolicy::SUMMARISE);
  policy.loss_budget = 1000000;
  ReplayStore store;
  const GovernanceResult result =
      govern(policy, make_segments(RetentionClass::SUMMARISABLE), &summariser, &store, false);
  ASSERT_TRUE(result.context) << (result.errors.empty() ? "" : result.errors.front());
  const std::vector<Json> tokenized = server_.bodies_on("/tokenize");
  // The second /tokenize call carries the summary text; its content shows the key replaced before
  // the text left for tokenizing.
  ASSERT_EQ(tokenized.size(), 2u);  // the instruction, then the summary
  EXPECT_EQ(tokenized[1].at("content"), "w1 Bearer [redacted]");
  // The toy tokenizer would lose the key's letters: the text sent is what
  // shows it gone; the tokens are those of the redacted text.
  ASSERT_EQ(result.context->transforms.size(), 1u);
  // The store is looked up by the operation identity govern recorded, so this checks what a later
  // replay would return.
  const auto stored = lookup(store, result.context->transforms[0].operation_identity);
  ASSERT_TRUE(stored);
  // One token for w1, then 1001 for each of the two words after it, "Bearer" and "[redacted]".
  EXPECT_EQ(stored->output_tokens, (std::vector<TokenId>{1, 1001, 1001}));
}

// An answer longer than asked is asked for once more, with a note that
// states the length after the input, when the window holds it; an answer
// still too long is cut to the target, its end kept behind the chat
// library's partial-cut marker. 8 tokens to 5: the toy server counts
// "[7 tokens cut] " as 3 tokens (1001 each), so 2 remain.
TEST_F(HttpSummariserTest, AnAnswerOverItsLengthIsAskedAgainThenCut) {
  // Nine words against a target of 5, so every answer built from this reply is too long.
  const Reply too_long{.body = R"({"choices":[{"text":"w1 w2 w3 w4 w5 w6 w7 w8 w9"}]})"};
  // "Your previous answer was too long. Answer in at most 3 words."
  const std::vector<TokenId> note(12, 1001);
  // The first prompt: 999 and 1000 for BOS and the instruction word, then the segment's 8 tokens.
  std::vector<TokenId> plain = {999, 1000, 1, 2, 3, 4, 5, 6, 7, 8};
  // The second prompt is the first one with the note's 12 tokens appended after the input, so the
  // input is sent again unchanged.
  std::vector<TokenId> noted = plain;
  noted.insert(noted.end(), note.begin(), note.end());
  struct Case {
    const char* name;
    std::uint64_t input_limit;
    int long_answers;
    std::vector<std::vector<TokenId>> prompts;
    std::vector<TokenId> summary;
  };
  // 2 instruction tokens, 8 of input and 5 of answer: 20 leaves no room
  // for the 12 of the note.
  const Case cases[] = {
      {"too long once", 4096, 1, {plain, noted}, {1, 2, 3, 4, 5}},
      {"always too long", 4096, 2, {plain, noted}, {1001, 1001, 1001, 8, 9}},
      {"no room to ask again", 20, 1, {plain}, {1001, 1001, 1001, 8, 9}},
  };
  // Each case gets its own server, so the scripted long answers of one case cannot reach the next;
  // once the script runs out the toy model answers normally.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToyModelServer server;
    for (int i = 0; i < c.long_answers; ++i) server.script("/v1/completions", too_long);
    HttpSummariserOptions options = options_for(server.url());
    options.input_limit = c.input_limit;
    HttpSummariser summariser(options);
    // Every case ends at 5 tokens from 8, so the loss is 375000 whatever the tokens are. In the
    // cut cases 9 tokens go to 5: 3 for the marker leave 2, so w8 and w9 stay as 8 and 9 and 7
    // tokens are cut.
    EXPECT_EQ(summariser.apply(request_for(8, 5)), (TransformResult{c.summary, 375000}));
    std::vector<std::vector<TokenId>> prompts;
    for (const Json& body : server.bodies_on("/v1/completions")) {
      prompts.push_back(body.at("prompt").get<std::vector<TokenId>>());
      // The repeated request asks for the same 5 tokens as the first; only the prompt gains the
      // note.
      EXPECT_EQ(body.at("max_tokens"), 5);
    }
    EXPECT_EQ(prompts, c.prompts);
    // Only a cut summary starts with a marker token, and then the last text tokenized is the
    // marker itself, with its trailing space.
    if (c.summary.front() == 1001) {
      EXPECT_EQ(server.bodies_on("/tokenize").back().at("content"), "[7 tokens cut] ");
    }
  }
}

// Two applies on one summariser: the instruction is tokenized before the first completion and its
// tokens reused for the second apply, so five requests are made, not six.
TEST_F(HttpSummariserTest, SendsTheDocumentedRequestsAndTokenizesTheInstructionOnce) {
  HttpSummariser summariser(options_for(server_.url()));
  EXPECT_EQ(summariser.apply(request_for(8, 5)), (TransformResult{{1, 2, 3, 4, 5}, 375000}));
  // 4 tokens to 1 removes 3/4, so the loss is 750000.
  EXPECT_EQ(summariser.apply(request_for(4, 1)), (TransformResult{{1}, 750000}));

  const std::vector<Seen> seen = server_.seen();
  ASSERT_EQ(seen.size(), 5u);
  // The text goes under both "content" and "prompt" and the special-token flag under both names,
  // so one body serves both server dialects; add_special true is what puts BOS (999) ahead of the
  // instruction's token.
  const Json instruction = {{"content", kInstruction},
                            {"prompt", kInstruction},
                            {"add_special", true},
                            {"add_special_tokens", true},
                            {"model", "toy"}};
  // The prompt is token ids, not text: the instruction's tokens, then the segment's. Temperature 0
  // is sent with every completion.
  const Json first_completion = {{"model", "toy"},
                                 {"prompt", {999, 1000, 1, 2, 3, 4, 5, 6, 7, 8}},
                                 {"max_tokens", 5},
                                 {"temperature", 0}};
  // The summary is tokenized with special tokens off, so no BOS enters the tokens apply returns.
  const Json first_summary = {{"content", "w1 w2 w3 w4 w5"},
                              {"prompt", "w1 w2 w3 w4 w5"},
                              {"add_special", false},
                              {"add_special_tokens", false},
                              {"model", "toy"}};
  const Json second_completion = {
      {"model", "toy"}, {"prompt", {999, 1000, 1, 2, 3, 4}}, {"max_tokens", 1}, {"temperature", 0}};
  EXPECT_EQ(seen[0].path, "/tokenize");
  EXPECT_EQ(seen[0].body, instruction);
  EXPECT_EQ(seen[1].path, "/v1/completions");
  EXPECT_EQ(seen[1].body, first_completion);
  EXPECT_EQ(seen[2].path, "/tokenize");
  EXPECT_EQ(seen[2].body, first_summary);
  EXPECT_EQ(seen[3].path, "/v1/completions");
  EXPECT_EQ(seen[3].body, second_completion);
  // This is the second summary, "w1"; only its path is checked.
  EXPECT_EQ(seen[4].path, "/tokenize");
  for (const Seen& request : seen) {
    // Each of the five requests, tokenize calls included, carries the key as a bearer token.
    EXPECT_EQ(request.authorization, std::string("Bearer ") + kKey);
  }
}

// The same request against both answer formats must give the same tokens, so the summariser reads
// each dialect's /tokenize answer.
TEST_F(HttpSummariserTest, ReadsLlamaCppAndVllmTokenizeAnswers) {
  for (const bool vllm_style : {false, true}) {
    SCOPED_TRACE(vllm_style ? "vLLM" : "llama.cpp");
    ToyModelServer server(vllm_style);
    HttpSummariserOptions options;
    options.base_url = server.url() + "/";  // a trailing slash is dropped
    // Only the URL and instruction are set: no model, no api_key_env.
    options.instruction = kInstruction;
    HttpSummariser summariser(options);
    TransformRequest request;
    request.segment.tokens = {7, 8, 9};
    request.target_tokens = 2;
    // 3 tokens to 2 removes 1/3, 333333.3 millionths, rounded down to 333333.
    EXPECT_EQ(summariser.apply(request), (TransformResult{{7, 8}, 333333}));
    // No key asked for, none sent; no model named, none sent.
    for (const Seen& seen : server.seen()) {
      EXPECT_EQ(seen.authorization, "");
      EXPECT_FALSE(seen.body.contains("model"));
    }
  }
}

// Each of these requests is answered without the instruction being tokenized or any completion
// asked for; the seen list stays empty.
TEST_F(HttpSummariserTest, NothingIsSentWhenNoTokenMayRemain) {
  HttpSummariser summariser(options_for(server_.url()));
  // A target of 0 gives an empty summary and a loss of the whole segment, 1000000.
  EXPECT_EQ(summariser.apply(request_for(8, 0)), (TransformResult{{}, 1000000}));
  EXPECT_EQ(summariser.apply(request_for(1, 5)), (TransformResult{{}, 1000000}));
  // An empty segment is refused with an error rather than given an empty summary.
  EXPECT_EQ(failure_of(summariser, request_for(0, 5)),
            "http summariser: the segment holds no tokens");
  EXPECT_TRUE(server_.seen().empty());
}

// Only 429 and 5xx answers are retried, and retries counts the extra tries: with retries 2 a
// request is tried at most 3 times.
TEST_F(HttpSummariserTest, Retries429And5xxWithinTheRetryCount) {
  struct Row {
    const char* name;
    std::string path;
    std::vector<int> statuses;  // answered before the toy model answers
    int retries;
    std::size_t expected_tries;    // on `path`
    std::string expected_failure;  // empty: the summary comes back
  };
  // On /tokenize, one 500 and its retry for the instruction plus one later request for the summary
  // make 3 tries. 503 three times with retries 2 uses all three tries and the last 503 is
  // reported. With retries 0 a single 503 ends the call.
  const Row rows[] = {
      {"503 then success", "/v1/completions", {503}, 2, 2, ""},
      {"429 and 502 then success", "/v1/completions", {429, 502}, 2, 3, ""},
      {"500 on /tokenize then success", "/tokenize", {500}, 1, 3, ""},
      {"503 until the retries run out",
       "/v1/completions",
       {503, 503, 503},
       2,
       3,
       "http summariser: POST /v1/completions answered 503 (body not shown while an API key is "
       "set)"},
      {"no retries",
       "/v1/completions",
       {503},
       0,
       1,
       "http summariser: POST /v1/completions answered 503 (body not shown while an API key is "
       "set)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ToyModelServer server;
    // The scripted failures come first on the row's path; after them the toy model answers
    // normally.
    for (const int status : row.statuses)
      server.script(row.path, {.status = status, .body = "busy"});
    HttpSummariserOptions options = options_for(server.url());
    options.retries = row.retries;
    HttpSummariser summariser(options);
    if (row.expected_failure.empty()) {
      EXPECT_EQ(summariser.apply(request_for(8, 5)), (TransformResult{{1, 2, 3, 4, 5}, 375000}));
    } else {
      EXPECT_EQ(failure_of(summariser, request_for(8, 5)), row.expected_failure);
    }
    // Counts only requests on the row's path, so the /tokenize row's 3 includes the summary's
    // tokenize call.
    EXPECT_EQ(server.seen_on(row.path), row.expected_tries);
  }
}

TEST_F(HttpSummariserTest, OtherFailuresAreReportedOnceWithTheirEndpoint) {
  struct Row {
    const char* name;
    std::string path;
    Reply reply;
    std::string expected;
  };
  // 300 bytes, longer than the 200 a message quotes.
  const std::string long_body(300, 'x');
  const Row rows[] = {
      {"400",
       "/v1/completions",
       {.status = 400, .body = R"({"error":"bad prompt"})"},
       R"(http summariser: POST /v1/completions answered 400: {"error":"bad prompt"})"},
      {"404 without a body",
       "/tokenize",
       {.status = 404},
       "http summariser: POST /tokenize answered 404"},
      {"a redirect is not followed",
       "/tokenize",
       {.status = 302, .location = "file:///etc/passwd"},
       "http summariser: POST /tokenize answered 302"},
      {"the body on one line",
       "/v1/completions",
       {.status = 422, .body = "line one\r\nline two\n"},
       "http summariser: POST /v1/completions answered 422: line one  line two"},
      {"a long body cut short",
       "/v1/completions",
       {.status = 400, .body = long_body},
       "http summariser: POST /v1/completions answered 400: " + long_body.substr(0, 200) + "..."},
      {"cut at a character, bad bytes marked",
       "/v1/completions",
       {.status = 400, .body = std::string(199, 'x') + "\xc3\xa9" + "tail"},
       "http summariser: POST /v1/completions answered 400: " + std::string(199, 'x') +
           "\xc3\xa9..."},
      {"bytes that are not UTF-8",
       "/v1/completions",
       {.status = 400, .body = "a\xff\xc3z\xed\xa0\x80\xe2\x82\xac"},
       "http summariser: POST /v1/completions answered 400: a??z???\xe2\x82\xac"},
      {"not JSON",
       "/tokenize",
       {.body = "<html>"},
       "http summariser: POST /tokenize answered with a malformed body: not JSON"},
      {"not an object",
       "/tokenize",
       {.body = "[1,2]"},
       "http summariser: POST /tokenize answered with a malformed body: not a JSON object"},
      {"tokens not an array",
       "/tokenize",
       {.body = R"({"tokens":"1 2"})"},
       R"(http summariser: POST /tokenize answered with a malformed body: no "tokens" array)"},
      {"a negative token",
       "/tokenize",
       {.body = R"({"tokens":[1,-2]})"},
       "http summariser: POST /tokenize answered with a malformed body: a token is not an "
       "integer from 0 to 4294967295"},
      {"a token past 32 bits",
       "/tokenize",
       {.body = R"({"tokens":[4294967296]})"},
       "http summariser: POST /tokenize answered with a malformed body: a token is not an "
       "integer from 0 to 4294967295"},
      {"a fractional token",
       "/tokenize",
       {.body = R"({"tokens":[1.5]})"},
       "http summariser: POST /tokenize answered with a malformed body: a token is not an "
       "integer from 0 to 4294967295"},
      {"a token as text",
       "/tokenize",
       {.body = R"({"tokens":["7"]})"},
       "http summariser: POST /tokenize answered with a malformed body: a token is not an "
       "integer from 0 to 4294967295"},
      {"token pieces instead of ids",
       "/tokenize",
       {.body = R"({"tokens":[{"id":1,"piece":"a"}]})"},
       "http summariser: POST /tokenize answered with a malformed body: a token is not an "
       "integer from 0 to 4294967295"},
      {"no choices",
       "/v1/completions",
       {.body = R"({"choices":[]})"},
       R"(http summariser: POST /v1/completions answered with a malformed body: no "choices[0].text" string)"},
      {"text not a string",
       "/v1/completions",
       {.body = R"({"choices":[{"text":5}]})"},
       R"(http summariser: POST /v1/completions answered with a malformed body: no "choices[0].text" string)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ToyModelServer server;
    server.script(row.path, row.reply);
    // With no key, an answer's start is quoted.
    HttpSummariserOptions options = options_for(server.url());
    // With no key variable named the summariser holds no key, and only then is a body quoted.
    options.api_key_env.clear();
    HttpSummariser summariser(options);
    EXPECT_EQ(failure_of(summariser, request_for(8, 5)), row.expected);
    // One request on the failing path: none of these failures is retried.
    EXPECT_EQ(server.seen_on(row.path), 1u);
  }
}

TEST_F(HttpSummariserTest, WithAKeySetNoAnswerIsQuoted) {
  // Echoes of the key that no search for the key itself would find.
  struct Row {
    const char* name;
    int status;
    std::string body;
  };
  // The key holds '/', '+' and '=', which JSON escaping and URL encoding rewrite, so the escaped
  // and encoded rows differ from the raw key.
  const std::string key = kKey;
  const Row rows[] = {
      {"the key as sent", 401, "refused Bearer " + key},
      {"JSON-escaped", 401, R"({"error":"bad key sk-test\/5ecret+7f3a="})"},
      {"URL-encoded", 403, "key=sk-test%2F5ecret%2B7f3a%3D"},
      {"masked but for a prefix", 401, R"({"error":"Incorrect API key: sk-tes**********7f3a="})"},
      {"a server error after the retries", 500, "upstream saw sk-test/5ecret"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ToyModelServer server;
    // Three failures are scripted so that the 500 row fails on every one of its three tries.
    for (int i = 0; i < 3; ++i) server.script("/tokenize", {.status = row.status, .body = row.body});
    HttpSummariser summariser(options_for(server.url()));
    const std::string message = failure_of(summariser, request_for(8, 5));
    EXPECT_EQ(message, "http summariser: POST /tokenize answered " + std::to_string(row.status) +
                           " (body not shown while an API key is set)");
    // Not even the key's prefix appears, since the masked row keeps "sk-tes" and the 500 row part
    // of the key.
    EXPECT_EQ(message.find("sk-"), std::string::npos);
  }
  // Nor is any part of the key in a failure that quotes nothing.
  server_.script("/tokenize", {.status = 404});
  HttpSummariser summariser(options_for(server_.url()));
  EXPECT_EQ(failure_of(summariser, request_for(8, 5)),
            "http summariser: POST /tokenize answered 404");
}

TEST_F(HttpSummariserTest, AnswersAreReadWithinDepthAndMemoryBounds) {
  // nested(64) holds the object and 63 arrays, 64 levels; its "tokens" are just the instruction's
  // 999 and 1000.
  const auto nested = [](std::size_t depth) {
    // {"tokens":[BOS, instruction], "x": [[...]]}: the object is one level,
    // the arrays the rest.
    return R"({"tokens":[999,1000],"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           "}";
  };
  std::string many_values = R"({"tokens":[)";
  // About 6 MB of text, under the 16 MiB cap on the raw body, so only the parsed size can refuse
  // it.
  for (int i = 0; i < 3000000; ++i) many_values += i == 0 ? "1" : ",1";
  many_values += "]}";
  // An 8 MiB string beside the tokens: under both caps, so the answer is read.
  std::string long_string = R"({"tokens":[999,1000],"x":")" + std::string(8 << 20, 'a') + "\"}";
  struct Row {
    const char* name;
    std::string body;
    std::string expected;  // empty: read
  };
  const std::string refused =
      "http summariser: POST /tokenize answered with a malformed body: ";
  // The 14 MB of '[' are under 16 MiB raw and refused for depth, not size; the 17 MiB of spaces
  // are refused by the raw-size cap before any JSON is read.
  const Row rows[] = {
      {"64 levels", nested(64), ""},
      {"65 levels", nested(65), refused + "nested deeper than 64 levels"},
      {"14 MB of nesting", std::string(14 << 20, '['), refused + "nested deeper than 64 levels"},
      {"3 million values", many_values, refused + "larger than 64 MiB once parsed"},
      {"one long string", long_string, ""},
      {"over 16 MiB", std::string(17 << 20, ' '),
       "http summariser: POST /tokenize answered with a body over 16 MiB"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ToyModelServer server;
    server.script("/tokenize", {.body = row.body});
    HttpSummariser summariser(options_for(server.url()));
    if (row.expected.empty()) {
      // A body read within bounds has its extra field "x" ignored; the summary comes out as usual.
      EXPECT_EQ(summariser.apply(request_for(8, 5)).tokens, (std::vector<TokenId>{1, 2, 3, 4, 5}));
    } else {
      EXPECT_EQ(failure_of(summariser, request_for(8, 5)), row.expected);
    }
  }
}

TEST_F(HttpSummariserTest, TakesTheInputLimitFromTheServerWhenNotSet) {
  struct Row {
    const char* name;
    bool vllm_style;
    std::size_t window;
    std::vector<Reply> props;  // scripted answers to GET /props
    std::size_t expected_props_calls;
    std::string expected_failure;  // empty: two summaries come back
  };
  // Two applies per row: the llama.cpp rows must ask /props once and reuse the window. The vLLM
  // row asks /props never, and the last row's window of 3 is refused because the instruction's 2
  // tokens are counted against it.
  const Row rows[] = {
      {"llama.cpp's /props, read once", false, 64, {}, 1, ""},
      {"llama.cpp's older /props", false, 64, {{.body = R"({"n_ctx":64})"}}, 1, ""},
      {"vLLM's max_model_len", true, 64, {}, 0, ""},
      {"no /props", false, 0, {}, 1,
       "http summariser: the input limit is not set and GET /props answered 404; set the input "
       "limit"},
      {"no n_ctx in /props", false, 64, {{.body = R"({"total_slots":1})"}}, 1,
       "http summariser: the input limit is not set and GET /props names no n_ctx; set the input "
       "limit"},
      {"a window too small", false, 3, {}, 1,
       "http summariser: the input limit of 3 tokens leaves no room beside the instruction's 2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The second argument is the window the toy server reports; the row with window 0 gets a 404
    // from /props, as its expected message shows.
    ToyModelServer server(row.vllm_style, row.window);
    for (const Reply& reply : row.props) server.script("/props", reply);
    HttpSummariserOptions options = options_for(server.url());
    options.input_limit = 0;
    HttpSummariser summariser(options);
    if (row.expected_failure.empty()) {
      EXPECT_EQ(summariser.apply(request_for(8, 5)), (TransformResult{{1, 2, 3, 4, 5}, 375000}));
      EXPECT_EQ(summariser.apply(request_for(4, 1)), (TransformResult{{1}, 750000}));
    } else {
      EXPECT_EQ(failure_of(summariser, request_for(8, 5)), row.expected_failure);
    }
    EXPECT_EQ(server.seen_on("/props"), row.expected_props_calls);
  }
}

// A segment of 80 tokens through a window of 16: the instruction holds 2
// (BOS and the instruction word), so 14 remain for a chunk and its answer.
TEST_F(HttpSummariserTest, SummarisesASegmentLargerThanTheWindowThroughChunks) {
  // max_depth limits the rounds of chunking; the window of 16 comes from the server because
  // input_limit is 0.
  const auto run = [](int max_depth) {
    ToyModelServer server(false, 16);
    HttpSummariserOptions options = options_for(server.url());
    options.input_limit = 0;  // the server's 16
    options.max_depth = max_depth;
    HttpSummariser summariser(options);
    const TransformResult result = summariser.apply(request_for(80, 10));
    return std::make_pair(result, server.seen());
  };
  // Round 1 takes 12 chunks: 8 of 7 tokens and 4 of 6, 56 + 24 = 80.
  const auto [result, seen] = run(3);
  // Round 1: 12 chunks of 7 or 6 tokens, with 7 tokens of answer room, each
  // summarised to its share of the target, 1 token. Round 2: those 12 in 2
  // chunks of 6, 5 tokens each. 10 tokens meet the target.
  std::vector<Json> completions;
  // (The server refuses a request over its window, which would fail apply.)
  for (const Seen& request : seen) {
    if (request.path == "/v1/completions") completions.push_back(request.body);
  }
  ASSERT_EQ(completions.size(), 14u);
  std::vector<TokenId> first_tokens;  // what round 1 kept of each chunk
  TokenId next = 1;
  // Segment tokens are numbered from 1, so each chunk must hold the next run of them: the chunks
  // cover the segment in order with no overlap.
  for (std::size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE("chunk " + std::to_string(i + 1));
    const std::size_t size = i < 8 ? 7 : 6;
    std::vector<TokenId> prompt = {999, 1000};
    for (std::size_t k = 0; k < size; ++k) prompt.push_back(next++);
    EXPECT_EQ(completions[i].at("prompt"), Json(prompt));
    EXPECT_EQ(completions[i].at("max_tokens"), 1);
    // With max_tokens 1 the toy model keeps the chunk's first input token, the one after 999 and
    // 1000.
    first_tokens.push_back(prompt[2]);
  }
  // Round 2 splits the 12 kept tokens into two chunks of 6, each asked for 5.
  const std::vector<TokenId> round_two_a(first_tokens.begin(), first_tokens.begin() + 6);
  const std::vector<TokenId> round_two_b(first_tokens.begin() + 6, first_tokens.end());
  std::vector<TokenId> prompt_a = {999, 1000};
  prompt_a.insert(prompt_a.end(), round_two_a.begin(), round_two_a.end());
  std::vector<TokenId> prompt_b = {999, 1000};
  prompt_b.insert(prompt_b.end(), round_two_b.begin(), round_two_b.end());
  EXPECT_EQ(completions[12], (Json{{"model", "toy"}, {"prompt", prompt_a}, {"max_tokens", 5},
                                   {"temperature", 0}}));
  EXPECT_EQ(completions[13].at("prompt"), Json(prompt_b));
  // Each round-2 chunk keeps its first 5, giving the 10 tokens of the target.
  std::vector<TokenId> expected(round_two_a.begin(), round_two_a.begin() + 5);
  expected.insert(expected.end(), round_two_b.begin(), round_two_b.begin() + 5);
  // The loss is taken between the original 80 tokens and the final 10, not added up across rounds.
  EXPECT_EQ(result, (TransformResult{expected, http_summary_loss(80, 10)}));

  // The same segment gives the same requests.
  const auto again = run(3);
  EXPECT_EQ(again.first, result);
  ASSERT_EQ(again.second.size(), seen.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(again.second[i].path, seen[i].path);
    EXPECT_EQ(again.second[i].body, seen[i].body);
  }

  // One round at most: round 1's 12 tokens come back, over the target but
  // shorter than the segment.
  const auto shallow = run(1);
  // The 12 round-1 tokens are returned even though they exceed the target of 10, with the loss of
  // 80 to 12.
  EXPECT_EQ(shallow.first, (TransformResult{first_tokens, http_summary_loss(80, 12)}));
  std::size_t shallow_completions = 0;
  for (const Seen& request : shallow.second) shallow_completions += request.path == "/v1/completions";
  EXPECT_EQ(shallow_completions, 12u);
}

TEST_F(HttpSummariserTest, AFailureNamesItsChunk) {
  ToyModelServer server(false, 16);
  // Entries with pass let the toy model answer normally, so the first two completions succeed and
  // the third, for chunk 3, gets the 500.
  server.script("/v1/completions", {.pass = true});
  server.script("/v1/completions", {.pass = true});
  server.script("/v1/completions", {.status = 500, .body = "down"});
  HttpSummariserOptions options = options_for(server.url());
  // With retries 0 the 500 ends the call at once, on chunk 3.
  options.retries = 0;
  options.input_limit = 16;
  HttpSummariser summariser(options);
  EXPECT_EQ(failure_of(summariser, request_for(80, 10)),
            "http summariser: chunk 3 of 12: POST /v1/completions answered 500 (body not shown "
            "while an API key is set)");
  // A failure in the second round says so.
  ToyModelServer later(false, 16);
  // All 12 round-1 completions and round 2's first pass; round 2's second gets "{}". A round-1
  // failure is named by chunk alone, a later one by round and chunk.
  for (int i = 0; i < 12; ++i) later.script("/v1/completions", {.pass = true});
  later.script("/v1/completions", {.pass = true});
  later.script("/v1/completions", {.body = "{}"});
  HttpSummariserOptions small = options_for(later.url());
  small.input_limit = 16;
  // This summariser keeps retries at 2, but the malformed body is reported after one try.
  HttpSummariser windowed(small);
  EXPECT_EQ(failure_of(windowed, request_for(80, 10)),
            "http summariser: round 2, chunk 2 of 2: POST /v1/completions answered with a "
            "malformed body: no \"choices[0].text\" string");
}

TEST_F(HttpSummariserTest, ATimeoutIsReportedAndNotRetried) {
  // The server never answers this completion, so only the timeout can end the call.
  server_.script("/v1/completions", {.hang = true});
  HttpSummariserOptions options = options_for(server_.url());
  options.timeout = 200ms;
  HttpSummariser summariser(options);
  EXPECT_EQ(failure_of(summariser, request_for(8, 5)),
            "http summariser: POST /v1/completions timed out after 200 ms");
  // A timeout is not retried even with retries set to 2.
  EXPECT_EQ(server_.seen_on("/v1/completions"), 1u);
}

TEST_F(HttpSummariserTest, ARefusedConnectionIsReported) {
  // A port bound but not listening refuses connections, and stays ours.
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  // Zeroed, so sin_port is 0 and bind takes a free loopback port, which getsockname then reads
  // back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length), 0);

  // Nothing listens on this port, so the first request, the instruction's tokenize, is the one
  // reported.
  HttpSummariser summariser(
      options_for("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port))));
  EXPECT_EQ(failure_of(summariser, request_for(8, 5)),
            "http summariser: POST /tokenize failed: Couldn't connect to server");
  // Closed only after the call, so the port stays bound and cannot be taken by another listener
  // meanwhile.
  close(sock);
}

TEST_F(HttpSummariserTest, RefusesOptionsItCannotUse) {
  struct Row {
    const char* name;
    HttpSummariserOptions options;
    std::string expected;
  };
  // Starts from working options and changes one field, so each row's refusal has one cause.
  const auto with = [this](auto change) {
    HttpSummariserOptions options = options_for(server_.url());
    change(options);
    return options;
  };
  const Row rows[] = {
      {"another scheme", with([](auto& o) { o.base_url = "file:///etc/passwd"; }),
       "http summariser: base_url must start with http:// or https://"},
      {"no scheme", with([](auto& o) { o.base_url = "127.0.0.1:8080"; }),
       "http summariser: base_url must start with http:// or https://"},
      {"no host", with([](auto& o) { o.base_url = "https:///v1"; }),
       "http summariser: base_url names no host"},
      {"no timeout", with([](auto& o) { o.timeout = 0ms; }),
       "http summariser: timeout must be positive"},
      {"negative retries", with([](auto& o) { o.retries = -1; }),
       "http summariser: retries must not be negative"},
      {"no rounds", with([](auto& o) { o.max_depth = 0; }),
       "http summariser: max_depth must be at least 1"},
      {"instruction not UTF-8", with([](auto& o) { o.instruction = "\xff"; }),
       "http summariser: instruction is not valid UTF-8"},
      {"key variable unset",
       with([](auto& o) { o.api_key_env = "CONTEXT_GOVERNOR_HTTP_TEST_UNSET"; }),
       "http summariser: environment variable CONTEXT_GOVERNOR_HTTP_TEST_UNSET holds no API key"},
  };
  // The unset-key row needs this variable absent.
  unsetenv("CONTEXT_GOVERNOR_HTTP_TEST_UNSET");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      HttpSummariser summariser(row.options);
      // Reached only if the constructor accepts options the row expects it to refuse.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), row.expected);
    }
  }
  // The scheme is matched without regard to case, and constructing sends no request, so even a
  // port nothing serves is not contacted here.
  HttpSummariser upper_case(with([](auto& o) { o.base_url = "HTTP://127.0.0.1:1"; }));
  EXPECT_TRUE(server_.seen().empty());
  // A key that would add a header of its own.
  ASSERT_EQ(setenv(kKeyVariable, "sk-line\r\nX-Injected: 1", 1), 0);
  EXPECT_THROW(HttpSummariser{options_for(server_.url())}, std::invalid_argument);
}

// The share of tokens removed, in millionths, with half a millionth rounded up: 3 to 1 removes
// 2/3, 666666.67, giving 666667; 2000000 to 1999999 removes exactly 0.5 and gives 1, while 2000001
// to 2000000 removes just under 0.5 and gives 0. 0 to 0 gives 0.
TEST(HttpSummaryLoss, IsTheShareRemovedInMillionthsRoundedHalfUp) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    std::uint64_t original;
    std::uint64_t summary;
    std::uint64_t expected;
  };
  // The kMax rows need the arithmetic not to overflow 64 bits. kMax is odd, so kMax / 2 removes
  // (kMax + 1) / 2, just over half, still 500000; kMax to 1 is a hair under the whole share and
  // rounds to 1000000.
  const Row rows[] = {
      {8, 5, 375000},     {8, 0, 1000000},       {3, 2, 333333},           {3, 1, 666667},
      {2, 1, 500000},     {2000000, 1999999, 1}, {2000001, 2000000, 0},    {8, 8, 0},
      {0, 0, 0},          {kMax, 0, 1000000},    {kMax, kMax / 2, 500000}, {kMax, kMax - 1, 0},
      {kMax, 1, 1000000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.original) + " to " + std::to_string(row.summary));
    EXPECT_EQ(http_summary_loss(row.original, row.summary), row.expected);
  }
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
