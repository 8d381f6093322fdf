/*
 * Checks overflow_from_error against a table of provider error texts, each paired with the
 * overflow it should yield or with nullopt. The nullopt rows cover an overflow stated without
 * numbers, an unrelated error, an empty string and a count too large for 64 bits. Each row runs
 * under a trace named after it, so a failure names its case.
 */
#include "context_governor/overflow_errors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace Quillon::Core::Orchestration {
namespace {

// One row of the table: a label for the trace, the raw error text as a provider returns it, and
// the expected result. Every row gives the request's token count first and the model's limit
// second, e.g. {130563, 128000}.
struct Case {
  const char* name;
  std::string error;
  std::optional<ProviderOverflow> expected;
};

// Some rows test more than plain wording. The vLLM completion row derives its count: 3500 input
// tokens plus max_tokens 1000 gives 4500 against 4096. The nested Gemini row finds the wording
// inside an escaped JSON string. The llama.cpp rows read n_prompt_tokens and n_ctx in either
// order, even with escaped quotes.
TEST(OverflowFromError, ReadsEachProvidersWordingAndNothingElse) {
  const Case cases[] = {
      {"openai body",
       R"({"error":{"message":"This model's maximum context length is 128000 tokens. However, )"
       R"(your messages resulted in 130563 tokens. Please reduce the length of the messages.",)"
       R"("type":"invalid_request_error","param":"messages","code":"context_length_exceeded"}})",
       ProviderOverflow{130563, 128000}},
      {"openai requested",
       "This model's maximum context length is 8192 tokens. However, you requested 9000 tokens "
       "(8000 in the messages, 1000 in the completion).",
       ProviderOverflow{9000, 8192}},
      {"vllm input tokens",
       "This model's maximum context length is 4096 tokens. However, your request has 5000 input "
       "tokens. Please reduce the length of the input messages.",
       ProviderOverflow{5000, 4096}},
      {"vllm completion too large",
       "'max_tokens' or 'max_completion_tokens' is too large: 1000. This model's maximum context "
       "length is 4096 tokens and your request has 3500 input tokens (1000 > 4096 - 3500).",
       ProviderOverflow{4500, 4096}},
      {"vllm decoder prompt",
       "The decoder prompt (length 70000) is longer than the maximum model length of 65536. Make "
       "sure that `max_model_len` is no smaller than the number of text tokens.",
       ProviderOverflow{70000, 65536}},
      {"anthropic body",
       R"({"type":"error","error":{"type":"invalid_request_error",)"
       R"("message":"prompt is too long: 208310 tokens > 200000 maximum"}})",
       ProviderOverflow{208310, 200000}},
      {"gemini body",
       R"({"error":{"code":400,"message":"The input token count (1196265) exceeds the maximum )"
       R"(number of tokens allowed (1048576).","status":"INVALID_ARGUMENT"}})",
       ProviderOverflow{1196265, 1048576}},
      {"gemini nested in another error's message",
       R"({"error":{"message":"{\n  \"error\": {\n    \"code\": 400,\n    \"message\": \"The input )"
       R"(token count (3475108) exceeds the maximum number of tokens allowed (1048576).\",\n )"
       R"(   \"status\": \"INVALID_ARGUMENT\"\n  }\n}\n","code":400}})",
       ProviderOverflow{3475108, 1048576}},
      {"llama.cpp body",
       R"({"error":{"code":400,"message":"the request exceeds the available context size, try )"
       R"(increasing it","type":"exceed_context_size_error","n_prompt_tokens":14429,"n_ctx":8192}})",
       ProviderOverflow{14429, 8192}},
      {"llama.cpp members the other way round",
       R"({\"n_ctx\": 256, \"n_prompt_tokens\": 1407})", ProviderOverflow{1407, 256}},
      {"llama-cpp-python", "Requested tokens (2285) exceed context window of 2048",
       ProviderOverflow{2285, 2048}},
      {"overflow without numbers",
       "Your input exceeds the context window of this model. Please adjust your input and try "
       "again.",
       std::nullopt},
      {"another error", R"({"error":{"message":"Invalid API key","code":"invalid_api_key"}})",
       std::nullopt},
      {"empty", "", std::nullopt},
      {"a count past 64 bits",
       "prompt is too long: 99999999999999999999999 tokens > 200000 maximum", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing optionals means a nullopt row fails if any overflow is read, and a numbered row
    // fails if either number differs.
    EXPECT_EQ(overflow_from_error(c.error), c.expected);
  }
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
