// ServerTokenizer against the toy model server of toy_model_server.h.
#include "context_governor/server_tokenizer.h"

#include <gtest/gtest.h>

#include <chrono>     // std::chrono_literals
#include <set>        // std::set
#include <span>       // std::span
#include <cstdlib>    // setenv, unsetenv
#include <stdexcept>  // std::runtime_error, std::invalid_argument
#include <string>     // std::string
#include <string_view>  // std::string_view
#include <vector>     // std::vector

#include "http_test_support.h"
#include "toy_model_server.h"

namespace Quillon::Core::Orchestration {
namespace {

using namespace std::chrono_literals;
using Testing::Json;
using Testing::Reply;
using Testing::Seen;
using Testing::ToyModelServer;
using Testing::failure_of;

// The key starts with "sk-", the prefix that failure_of searches every failure message for by
// default, so any leak of it fails the test that made the call.
constexpr char kKeyVariable[] = "CONTEXT_GOVERNOR_SERVER_TOKENIZER_TEST_KEY";
constexpr char kKey[] = "sk-tok/3n1zer+key=";

// Each test first clears the proxy variables and sets the key variable, so the tokenizer reaches
// the toy server directly and finds its key.
class ServerTokenizerTest : public ::testing::Test {
 protected:
  void SetUp() override { Testing::prepare_environment(kKeyVariable, kKey); }

  // With retries at 1 the tokenizer makes at most two attempts: "a 503 retried" below succeeds on
  // its second request, and "503 twice" fails.
  static ServerTokenizerOptions keyed() {
    ServerTokenizerOptions options;
    options.model = "toy";
    options.timeout = 2000ms;
    options.retries = 1;
    options.api_key_env = kKeyVariable;
    return options;
  }
};

TEST_F(ServerTokenizerTest, EncodesAndDecodesInBothDialects) {
  for (const bool vllm_style : {false, true}) {
    SCOPED_TRACE(vllm_style ? "vLLM" : "llama.cpp");
    ToyModelServer server(vllm_style);
    // The trailing slash on the base URL must not double the slash in the request path: the server
    // still records "/tokenize".
    ServerTokenizer tokenizer(server.url() + "/", keyed());
    // Traced through the toy model: "w7" gives 7, "w8" gives 8, "summarise:" gives 1000 and
    // "other" gives 1001. No BOS (999) leads, because the request asks for no special tokens.
    EXPECT_EQ(tokenizer.encode("w7 w8 summarise: other"),
              (std::vector<TokenId>{7, 8, 1000, 1001}));
    const std::vector<TokenId> ids = {7, 8, 1000};
    EXPECT_EQ(tokenizer.decode(ids), "w7 w8 summarise:");
    // Nothing to send, nothing sent.
    EXPECT_TRUE(tokenizer.encode("").empty());
    EXPECT_EQ(tokenizer.decode({}), "");

    const std::vector<Seen> seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/tokenize");
    // One body carries both dialects' field names ("content" and "prompt", "add_special" and
    // "add_special_tokens"), so the same request suits either server.
    EXPECT_EQ(seen[0].body, (Json{{"content", "w7 w8 summarise: other"},
                                  {"prompt", "w7 w8 summarise: other"},
                                  {"add_special", false},
                                  {"add_special_tokens", false},
                                  {"model", "toy"}}));
    EXPECT_EQ(seen[1].path, "/detokenize");
    EXPECT_EQ(seen[1].body, (Json{{"tokens", {7, 8, 1000}}, {"model", "toy"}}));
    for (const Seen& request : seen) {
      EXPECT_EQ(request.authorization, std::string("Bearer ") + kKey);
    }
  }
}

// Many texts at once: each distinct text is asked for once, with the same
// request as encode(), and every answer lands at its text.
TEST_F(ServerTokenizerTest, EncodesManyTextsAskingForEachDistinctTextOnce) {
  std::vector<std::string> texts;
  for (int i = 0; i < 60; ++i) {
    // Every seventh text (i % 7 == 3) is empty, and the others repeat because i % 23 repeats, so
    // the batch mixes duplicates with empties.
    texts.push_back(i % 7 == 3 ? std::string() : "w" + std::to_string(i % 23) + " other w5");
  }
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  std::vector<std::vector<TokenId>> expected;
  std::set<std::string> distinct;
  for (const std::string& text : texts) {
    // stoul stops at the first space. For "w4 other w5" it reads 4 from "4 other w5", giving {4,
    // 1001, 5}.
    expected.push_back(text.empty() ? std::vector<TokenId>{}
                                    : std::vector<TokenId>{static_cast<TokenId>(
                                                               std::stoul(text.substr(1))),
                                                           1001, 5});
    if (!text.empty()) distinct.insert(text);
  }
  struct Case {
    const char* name;
    // extra_requests counts the requests beyond one per distinct text, here the single retry of a
    // 503.
    std::vector<Reply> replies;  // scripted for /tokenize first
    std::size_t extra_requests;
    std::size_t connections;
  };
  // A transient failure is retried alone, as encode() would.
  const Case cases[] = {{"answered", {}, 0, 4},
                        {"one 503", {Reply{.status = 503}}, 1, 8},
                        {"one connection", {Reply{.status = 503}}, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToyModelServer server;
    for (const Reply& reply : c.replies) server.script("/tokenize", reply);
    ServerTokenizerOptions options = keyed();
    options.connections = c.connections;
    ServerTokenizer tokenizer(server.url(), options);
    // Results come back in input order, with an empty vector at each empty text.
    EXPECT_EQ(tokenizer.encode_many(views), expected);
    std::set<std::string> asked;
    const std::vector<Seen> seen = server.seen();
    for (const Seen& request : seen) {
      asked.insert(request.body.at("content").get<std::string>());
      EXPECT_EQ(request.body, (Json{{"content", request.body.at("content")},
                                    {"prompt", request.body.at("content")},
                                    {"add_special", false},
                                    {"add_special_tokens", false},
                                    {"model", "toy"}}));
      EXPECT_EQ(request.authorization, std::string("Bearer ") + kKey);
    }
    EXPECT_EQ(asked, distinct);
    // Duplicates and empty texts add no requests, so any count above the distinct texts can only
    // come from retries.
    EXPECT_EQ(seen.size(), distinct.size() + c.extra_requests);
    // The pool's connections serve a second call as well.
    EXPECT_EQ(tokenizer.encode_many(std::span(views).first(5)),
              std::vector(expected.begin(), expected.begin() + 5));
  }
  // A refusal reads as encode()'s, never with the key.
  ToyModelServer server;
  // Every possible request is refused with the key as its body, so whichever request fails first
  // would leak the key if the body were quoted.
  for (int i = 0; i < 60; ++i) server.script("/tokenize", {.status = 400, .body = kKey});
  ServerTokenizer tokenizer(server.url(), keyed());
  EXPECT_EQ(failure_of([&] { (void)tokenizer.encode_many(views); }),
            "server tokenizer: POST /tokenize answered 400 (body not shown while an API key is "
            "set)");
  // Nothing to send, nothing sent.
  ToyModelServer idle;
  ServerTokenizer quiet(idle.url(), keyed());
  const std::vector<std::string_view> empties = {"", ""};
  // Two empty texts give two empty results and send nothing.
  EXPECT_EQ(quiet.encode_many(empties), (std::vector<std::vector<TokenId>>(2)));
  EXPECT_TRUE(idle.seen().empty());
}

TEST_F(ServerTokenizerTest, FailuresNameTheRequestAndNeverTheKey) {
  struct Row {
    const char* name;
    std::string path;
    std::vector<Reply> replies;
    bool keyed;
    // An empty expected message marks a row whose call must succeed.
    std::string expected;  // empty: the call succeeds after a retry
  };
  const Row rows[] = {
      {"a 503 retried", "/tokenize", {{.status = 503}}, true, ""},
      {"503 twice", "/detokenize", {{.status = 503}, {.status = 503, .body = "busy"}}, true,
       "server tokenizer: POST /detokenize answered 503 (body not shown while an API key is set)"},
      {"the key echoed", "/tokenize", {{.status = 401, .echo_authorization = true}}, true,
       "server tokenizer: POST /tokenize answered 401 (body not shown while an API key is set)"},
      {"an answer quoted without a key", "/tokenize", {{.status = 400, .body = "bad text"}},
       false, "server tokenizer: POST /tokenize answered 400: bad text"},
      {"a redirect", "/detokenize", {{.status = 307, .location = "http://127.0.0.1:1/"}}, true,
       "server tokenizer: POST /detokenize answered 307"},
      {"no text", "/detokenize", {{.body = R"({"text":"w1"})"}}, true,
       "server tokenizer: POST /detokenize answered with a malformed body: no \"content\" or "
       "\"prompt\" string"},
      {"token pieces", "/tokenize", {{.body = R"({"tokens":[{"id":1,"piece":"w1"}]})"}}, true,
       "server tokenizer: POST /tokenize answered with a malformed body: a token is not an "
       "integer from 0 to 4294967295"},
      {"deep nesting", "/tokenize", {{.body = std::string(100, '[')}}, true,
       "server tokenizer: POST /tokenize answered with a malformed body: nested deeper than 64 "
       "levels"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ToyModelServer server;
    for (const Reply& reply : row.replies) server.script(row.path, reply);
    ServerTokenizerOptions options = keyed();
    // Without a key variable the tokenizer sends no key and may quote the server's body, as the
    // "without a key" row expects.
    if (!row.keyed) options.api_key_env.clear();
    ServerTokenizer tokenizer(server.url(), options);
    // The EXPECT_EQ inside is reached only when the request succeeds. In failure rows the
    // tokenizer throws first and failure_of catches the error.
    const auto call = [&] {
      if (row.path == "/tokenize") {
        EXPECT_EQ(tokenizer.encode("w1 w2"), (std::vector<TokenId>{1, 2}));
      } else {
        EXPECT_EQ(tokenizer.decode(std::vector<TokenId>{1, 2}), "w1 w2");
      }
    };
    if (row.expected.empty()) {
      call();
      // One 503 and then the toy model's answer: two requests on the path.
      EXPECT_EQ(server.seen_on(row.path), 2u);
    } else {
      EXPECT_EQ(failure_of(call), row.expected);
    }
  }
}

TEST_F(ServerTokenizerTest, RefusesOptionsItCannotUse) {
  struct Row {
    const char* name;
    std::string url;
    ServerTokenizerOptions options;
    std::string expected;
  };
  ServerTokenizerOptions unset_key = keyed();
  unset_key.api_key_env = "CONTEXT_GOVERNOR_SERVER_TOKENIZER_UNSET";
  // Unsetting makes sure the variable holds no key, whatever the environment had.
  unsetenv("CONTEXT_GOVERNOR_SERVER_TOKENIZER_UNSET");
  ServerTokenizerOptions no_timeout = keyed();
  no_timeout.timeout = 0ms;
  const Row rows[] = {
      {"another scheme", "ftp://127.0.0.1/", keyed(),
       "server tokenizer: base_url must start with http:// or https://"},
      {"no host", "http://", keyed(), "server tokenizer: base_url names no host"},
      {"no timeout", "http://127.0.0.1:1", no_timeout, "server tokenizer: timeout must be positive"},
      {"key variable unset", "http://127.0.0.1:1", unset_key,
       "server tokenizer: environment variable CONTEXT_GOVERNOR_SERVER_TOKENIZER_UNSET holds no "
       "API key"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Only std::invalid_argument is caught, so a construction that throws any other exception
    // escapes this loop.
    try {
      ServerTokenizer tokenizer(row.url, row.options);
      // Reached only when the constructor accepted options it should have refused.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), row.expected);
    }
  }
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
