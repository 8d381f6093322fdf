// HttpSummariser against a toy model server that the tests run themselves on
// 127.0.0.1, speaking the llama.cpp / vLLM dialect.
#include "context_governor/http_summariser.h"

#include <gtest/gtest.h>
#include <httplib.h>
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

namespace Quillon::Core::Orchestration {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Testing::make_policy;
using Testing::make_segment;
using Testing::make_segments;

constexpr char kKeyVariable[] = "CONTEXT_GOVERNOR_HTTP_TEST_KEY";
constexpr char kKey[] = "sk-test-5ecret-7f3a";
constexpr char kInstruction[] = "summarise:";
constexpr TokenId kBos = 999;
constexpr TokenId kInstructionToken = 1000;
constexpr TokenId kUnknownToken = 1001;

// A canned answer that replaces the toy model's for one request.
struct Reply {
  int status = 200;
  std::string body{};
  std::string location{};           // a Location header when not empty
  bool echo_authorization = false;  // append the request's Authorization header to body
  bool hang = false;                // answer only when the server stops
};

struct Seen {
  std::string path;
  Json body;
  std::string authorization;
};

// The toy model: the word "wN" is token N, "summarise:" is token 1000, any
// other word 1001, and BOS (999) leads when special tokens are asked for. A
// completion is the first max_tokens words of what follows the instruction.
// /tokenize answers as llama.cpp does, or as vLLM does with `vllm_style`.
class ToyModelServer {
 public:
  explicit ToyModelServer(bool vllm_style = false) : vllm_style_(vllm_style) {
    server_.set_keep_alive_timeout(1);
    for (const char* path : {"/tokenize", "/v1/completions"}) {
      server_.Post(path, [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
      });
    }
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only ends a loop that has started.
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }

  ~ToyModelServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    server_.stop();
    thread_.join();
  }

  ToyModelServer(const ToyModelServer&) = delete;
  ToyModelServer& operator=(const ToyModelServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The next request to `path` gets `reply`; several queue up in order.
  void script(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    scripted_[path].push_back(std::move(reply));
  }

  [[nodiscard]] std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  [[nodiscard]] std::size_t seen_on(const std::string& path) const {
    std::size_t count = 0;
    for (const Seen& request : seen()) count += request.path == path ? 1u : 0u;
    return count;
  }

 private:
  void handle(const httplib::Request& request, httplib::Response& response) {
    std::unique_lock lock(mutex_);
    seen_.push_back({request.path, Json::parse(request.body, nullptr, false),
                     request.get_header_value("Authorization")});
    auto& queue = scripted_[request.path];
    if (!queue.empty()) {
      Reply reply = std::move(queue.front());
      queue.pop_front();
      if (reply.hang) wake_.wait_for(lock, 10s, [this] { return stopping_; });
      if (reply.echo_authorization) reply.body += request.get_header_value("Authorization");
      if (!reply.location.empty()) response.set_header("Location", reply.location);
      response.status = reply.status;
      response.set_content(reply.body, "application/json");
      return;
    }
    const Json body = seen_.back().body;
    lock.unlock();
    if (request.path == "/tokenize") {
      tokenize(body, response);
    } else {
      complete(body, response);
    }
  }

  void tokenize(const Json& body, httplib::Response& response) const {
    std::vector<TokenId> tokens;
    if (body.value("add_special", false)) tokens.push_back(kBos);
    std::istringstream words(body.value("content", std::string()));
    for (std::string word; words >> word;) {
      if (word == kInstruction) {
        tokens.push_back(kInstructionToken);
      } else if (word.size() > 1 && word[0] == 'w') {
        tokens.push_back(static_cast<TokenId>(std::stoul(word.substr(1))));
      } else {
        tokens.push_back(kUnknownToken);
      }
    }
    Json answer = {{"tokens", tokens}};
    if (vllm_style_) {
      answer["count"] = tokens.size();
      answer["max_model_len"] = 4096;
    }
    response.set_content(answer.dump(), "application/json");
  }

  static void complete(const Json& body, httplib::Response& response) {
    const auto prompt = body.at("prompt").get<std::vector<TokenId>>();
    if (prompt.size() < 2 || prompt[0] != kBos || prompt[1] != kInstructionToken) {
      response.status = 400;
      response.set_content(R"({"error":"the prompt does not start with the instruction"})",
                           "application/json");
      return;
    }
    const auto max_tokens = body.at("max_tokens").get<std::size_t>();
    std::string text;
    for (std::size_t i = 2; i < prompt.size() && i - 2 < max_tokens; ++i) {
      text += (text.empty() ? "w" : " w") + std::to_string(prompt[i]);
    }
    const Json answer = {{"choices", Json::array({{{"text", text}, {"index", 0}}})}};
    response.set_content(answer.dump(), "application/json");
  }

  bool vllm_style_;
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, std::deque<Reply>> scripted_;
  std::vector<Seen> seen_;
};

class HttpSummariserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Requests go straight to 127.0.0.1, whatever proxy the machine names.
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(name);
    }
    ASSERT_EQ(setenv(kKeyVariable, kKey, 1), 0);
  }

  static HttpSummariserOptions options_for(const std::string& url) {
    HttpSummariserOptions options;
    options.base_url = url;
    options.model = "toy";
    options.instruction = kInstruction;
    options.timeout = 2000ms;
    options.retries = 2;
    options.api_key_env = kKeyVariable;
    return options;
  }

  // "old" of the fixtures: tokens 1..8, with the target govern would give it.
  static TransformRequest request_for(std::uint64_t token_count, std::uint64_t target) {
    TransformRequest request;
    request.segment =
        make_segment("old", SegmentCategory::HISTORY, RetentionClass::SUMMARISABLE, 1, token_count);
    request.target_tokens = target;
    return request;
  }

  // The message apply throws; it must never hold the API key.
  static std::string failure_of(HttpSummariser& summariser, const TransformRequest& request) {
    try {
      (void)summariser.apply(request);
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
      EXPECT_EQ(message.find(kKey), std::string::npos) << message;
      return message;
    }
    ADD_FAILURE() << "apply did not throw";
    return {};
  }

  ToyModelServer server_;
};

TEST_F(HttpSummariserTest, SummarisesThroughGovernThenReplaysWithoutTheServer) {
  HttpSummariser summariser(options_for(server_.url()));
  ContextPolicy policy = make_policy(OverflowPolicy::SUMMARISE);
  policy.loss_budget = 375000;  // 3 of 8 tokens removed, exactly
  const std::vector<ContextSegment> segments = make_segments(RetentionClass::SUMMARISABLE);
  ReplayStore store;

  const GovernanceResult fresh = govern(policy, segments, &summariser, &store, false);
  ASSERT_TRUE(fresh.context) << (fresh.errors.empty() ? "" : fresh.errors.front());
  EXPECT_EQ(fresh.context->segments[1].tokens, (std::vector<TokenId>{1, 2, 3, 4, 5}));
  ASSERT_EQ(fresh.context->transforms.size(), 1u);
  EXPECT_EQ(fresh.context->transforms[0].loss, 375000u);
  EXPECT_FALSE(fresh.context->transforms[0].replayed);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(server_.seen().size(), 3u);  // instruction, completion, summary

  const GovernanceResult replayed = govern(policy, segments, &summariser, &store, true);
  ASSERT_TRUE(replayed.context);
  EXPECT_EQ(replayed.context->segments, fresh.context->segments);
  EXPECT_TRUE(replayed.context->transforms[0].replayed);
  EXPECT_EQ(server_.seen().size(), 3u);

  // The declared loss is held to the budget in the same unit.
  policy.loss_budget = 374999;
  ReplayStore empty;
  const GovernanceResult over = govern(policy, segments, &summariser, &empty, false);
  EXPECT_EQ(over.errors,
            std::vector<std::string>{"context transform exceeds declared loss budget"});
}

TEST_F(HttpSummariserTest, GovernReportsAFailureAndStoresNothing) {
  HttpSummariser summariser(options_for(server_.url()));
  server_.script("/v1/completions",
                 {.body = R"({"choices":[{"text":"w1 w2 w3 w4 w5 w6 w7 w8 w9"}]})"});
  ContextPolicy policy = make_policy(OverflowPolicy::SUMMARISE);
  ReplayStore store;
  const GovernanceResult result =
      govern(policy, make_segments(RetentionClass::SUMMARISABLE), &summariser, &store, false);
  EXPECT_EQ(result.errors, std::vector<std::string>{
                               "context transform failed: http summariser: the summary holds 9 "
                               "tokens, not fewer than the segment's 8"});
  EXPECT_TRUE(store.empty());
}

TEST_F(HttpSummariserTest, SendsTheDocumentedRequestsAndTokenizesTheInstructionOnce) {
  HttpSummariser summariser(options_for(server_.url()));
  EXPECT_EQ(summariser.apply(request_for(8, 5)), (TransformResult{{1, 2, 3, 4, 5}, 375000}));
  EXPECT_EQ(summariser.apply(request_for(4, 1)), (TransformResult{{1}, 750000}));

  const std::vector<Seen> seen = server_.seen();
  ASSERT_EQ(seen.size(), 5u);
  const Json instruction = {{"content", kInstruction},
                            {"prompt", kInstruction},
                            {"add_special", true},
                            {"add_special_tokens", true},
                            {"model", "toy"}};
  const Json first_completion = {{"model", "toy"},
                                 {"prompt", {999, 1000, 1, 2, 3, 4, 5, 6, 7, 8}},
                                 {"max_tokens", 5},
                                 {"temperature", 0}};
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
  EXPECT_EQ(seen[4].path, "/tokenize");
  for (const Seen& request : seen) {
    EXPECT_EQ(request.authorization, std::string("Bearer ") + kKey);
  }
}

TEST_F(HttpSummariserTest, ReadsLlamaCppAndVllmTokenizeAnswers) {
  for (const bool vllm_style : {false, true}) {
    SCOPED_TRACE(vllm_style ? "vLLM" : "llama.cpp");
    ToyModelServer server(vllm_style);
    HttpSummariserOptions options;
    options.base_url = server.url() + "/";  // a trailing slash is dropped
    options.instruction = kInstruction;
    HttpSummariser summariser(options);
    TransformRequest request;
    request.segment.tokens = {7, 8, 9};
    request.target_tokens = 2;
    EXPECT_EQ(summariser.apply(request), (TransformResult{{7, 8}, 333333}));
    // No key asked for, none sent; no model named, none sent.
    for (const Seen& seen : server.seen()) {
      EXPECT_EQ(seen.authorization, "");
      EXPECT_FALSE(seen.body.contains("model"));
    }
  }
}

TEST_F(HttpSummariserTest, NothingIsSentWhenNoTokenMayRemain) {
  HttpSummariser summariser(options_for(server_.url()));
  EXPECT_EQ(summariser.apply(request_for(8, 0)), (TransformResult{{}, 1000000}));
  EXPECT_EQ(summariser.apply(request_for(1, 5)), (TransformResult{{}, 1000000}));
  EXPECT_EQ(failure_of(summariser, request_for(0, 5)),
            "http summariser: the segment holds no tokens");
  EXPECT_TRUE(server_.seen().empty());
}

TEST_F(HttpSummariserTest, Retries429And5xxWithinTheRetryCount) {
  struct Row {
    const char* name;
    std::string path;
    std::vector<int> statuses;  // answered before the toy model answers
    int retries;
    std::size_t expected_tries;    // on `path`
    std::string expected_failure;  // empty: the summary comes back
  };
  const Row rows[] = {
      {"503 then success", "/v1/completions", {503}, 2, 2, ""},
      {"429 and 502 then success", "/v1/completions", {429, 502}, 2, 3, ""},
      {"500 on /tokenize then success", "/tokenize", {500}, 1, 3, ""},
      {"503 until the retries run out",
       "/v1/completions",
       {503, 503, 503},
       2,
       3,
       "http summariser: POST /v1/completions answered 503: busy"},
      {"no retries",
       "/v1/completions",
       {503},
       0,
       1,
       "http summariser: POST /v1/completions answered 503: busy"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ToyModelServer server;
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
      {"the key echoed back",
       "/tokenize",
       {.status = 401, .body = "refused ", .echo_authorization = true},
       "http summariser: POST /tokenize answered 401: refused Bearer [redacted]"},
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
    HttpSummariser summariser(options_for(server.url()));
    EXPECT_EQ(failure_of(summariser, request_for(8, 5)), row.expected);
    EXPECT_EQ(server.seen_on(row.path), 1u);
  }
}

TEST_F(HttpSummariserTest, ATimeoutIsReportedAndNotRetried) {
  server_.script("/v1/completions", {.hang = true});
  HttpSummariserOptions options = options_for(server_.url());
  options.timeout = 200ms;
  HttpSummariser summariser(options);
  EXPECT_EQ(failure_of(summariser, request_for(8, 5)),
            "http summariser: POST /v1/completions timed out after 200 ms");
  EXPECT_EQ(server_.seen_on("/v1/completions"), 1u);
}

TEST_F(HttpSummariserTest, ARefusedConnectionIsReported) {
  // A port bound but not listening refuses connections, and stays ours.
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length), 0);

  HttpSummariser summariser(
      options_for("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port))));
  EXPECT_EQ(failure_of(summariser, request_for(8, 5)),
            "http summariser: POST /tokenize failed: Couldn't connect to server");
  close(sock);
}

TEST_F(HttpSummariserTest, RefusesOptionsItCannotUse) {
  struct Row {
    const char* name;
    HttpSummariserOptions options;
    std::string expected;
  };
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
      {"instruction not UTF-8", with([](auto& o) { o.instruction = "\xff"; }),
       "http summariser: instruction is not valid UTF-8"},
      {"key variable unset",
       with([](auto& o) { o.api_key_env = "CONTEXT_GOVERNOR_HTTP_TEST_UNSET"; }),
       "http summariser: environment variable CONTEXT_GOVERNOR_HTTP_TEST_UNSET holds no API key"},
  };
  unsetenv("CONTEXT_GOVERNOR_HTTP_TEST_UNSET");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      HttpSummariser summariser(row.options);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), row.expected);
    }
  }
  HttpSummariser upper_case(with([](auto& o) { o.base_url = "HTTP://127.0.0.1:1"; }));
  EXPECT_TRUE(server_.seen().empty());
  // A key that would add a header of its own.
  ASSERT_EQ(setenv(kKeyVariable, "sk-line\r\nX-Injected: 1", 1), 0);
  EXPECT_THROW(HttpSummariser{options_for(server_.url())}, std::invalid_argument);
}

TEST(HttpSummaryLoss, IsTheShareRemovedInMillionthsRoundedHalfUp) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    std::uint64_t original;
    std::uint64_t summary;
    std::uint64_t expected;
  };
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
