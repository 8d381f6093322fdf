// A summary engine that asks a model server speaking the llama.cpp / vLLM
// HTTP dialect (/tokenize, /v1/completions) to summarise a segment.
//
// The server's model must share the context's tokenizer: token ids are sent
// and read back as they are. One object is used from one thread at a time;
// distinct objects may run on distinct threads.
//
// One apply, for a segment of n tokens and a target of t tokens:
//   1. POST /tokenize with the instruction text, special tokens (BOS) added;
//      done once per object and reused: its i tokens.
//   2. The input limit L: the option, else vLLM's "max_model_len" in that
//      answer, else llama.cpp's n_ctx from GET /props (once per object).
//   3. When i + n + min(t, n - 1) <= L: POST /v1/completions with "prompt" =
//      instruction tokens then the segment's tokens, "max_tokens" =
//      min(t, n - 1), "temperature" = 0, then POST /tokenize with
//      choices[0].text, no special tokens added.
//      Otherwise the segment is cut into consecutive chunks of equal size
//      that fit with the instruction and half the window's answer room; each
//      chunk is summarised as in 3 with its share of the target, and the
//      summaries, joined, are summarised again while they are over the
//      target or the window, for at most max_depth rounds in all.
//      An answer of more than max_tokens tokens is asked for once more,
//      with "\n\nYour previous answer was too long. Answer in at most W
//      words.\n" (W about three quarters of max_tokens) after the input,
//      when the window holds it; an answer still too long keeps its end,
//      led by the chat library's partial-cut marker (chat_cut_marker(),
//      "[N tokens cut] "), within max_tokens.
//   4. Return the m tokens of the last answer, with loss http_summary_loss(n, m).
// A server that echoes the API key in an answer has it replaced by
// "[redacted]" before the answer is tokenized, kept or stored.
// When min(t, n - 1) is 0 nothing is sent: the summary is empty and the loss
// 1000000, and govern drops the segment. A segment of no tokens fails.
// The calls come in a fixed order at temperature 0: the same segment and
// target give the same requests.
//
// Both /tokenize dialects are spoken at once: the request carries the text
// as "content" (llama.cpp) and "prompt" (vLLM), and the flag as
// "add_special" and "add_special_tokens"; an answer {"tokens": [ids...]}
// with or without vLLM's "count" is read.
//
// Failures throw std::runtime_error whose what() starts "http summariser: ",
// names the chunk when there are several, and names the request, e.g.
//   http summariser: POST /v1/completions answered 400: <start of the body>
//   http summariser: chunk 3 of 7: POST /v1/completions answered 503
//   http summariser: round 2, chunk 1 of 2: POST /tokenize timed out after 60000 ms
//   http summariser: POST /tokenize failed: Couldn't connect to server
//   http summariser: POST /tokenize answered with a malformed body: <what>
//   http summariser: the summary holds 9 tokens, not fewer than the segment's 8
//   http summariser: the input limit is not set and GET /props answered 404; set the input limit
// so govern reports "context transform failed: http summariser: ...". An
// answer of 429 or 5xx is tried again, up to `retries` more times, after
// 100 ms, 200 ms, 400 ms ... (at most 2 s); Retry-After is not read.
// Nothing else is retried. No message ever holds the API key, the base URL
// or the request body; while a key is set, no message quotes the server's
// answer either (a server may echo the key escaped, encoded or masked).
// Answers over 16 MiB, nested deeper than 64 levels or larger than 64 MiB
// once parsed are refused as they are read.
#pragma once

#include <chrono>   // std::chrono::milliseconds
#include <cstdint>  // std::uint64_t
#include <memory>   // std::unique_ptr
#include <string>   // std::string

#include "context_governor/transform.h"

namespace Quillon::Core::Orchestration {

// The loss an HttpSummariser declares: the share of the segment's tokens the
// summary removed, in millionths, (n - m) * 1000000 / n rounded half up,
// computed exactly, without overflow, for every n > 0 and m <= n (0 for n = 0
// or m > n). 1000000 means everything was removed; 1 token removed of more
// than 2000000 reads as 0. It is a count of tokens, not a measure of meaning
// lost: set ContextPolicy::loss_budget in the same unit (e.g. 750000 refuses
// summaries that keep less than a quarter of the segment).
[[nodiscard]] std::uint64_t http_summary_loss(std::uint64_t original_tokens,
                                              std::uint64_t summary_tokens) noexcept;

struct HttpSummariserOptions {
  // "http://host:port" or "https://host:port", maybe with a path prefix
  // ("http://host/llm"); the endpoint paths are appended to it and trailing
  // "/" are dropped. Other schemes are refused; redirects are not followed.
  std::string base_url;
  // The "model" field of each request, omitted when empty: llama.cpp ignores
  // it, vLLM checks it against the model it serves.
  std::string model;
  // Prepended to every segment; the default asks for a faithful, shorter
  // summary. Must be valid UTF-8.
  std::string instruction =
      "Summarise the following text faithfully and more briefly. Keep every fact, name and "
      "number that matters; add nothing.\n\n";
  std::chrono::milliseconds timeout{60000};  // per HTTP request, connecting included; default 60 s
  int retries = 2;                           // further tries after a 429 or 5xx; default 2
  // Environment variable holding a bearer token, read once by the
  // constructor and sent as "Authorization: Bearer <token>"; empty: none.
  std::string api_key_env;
  // The most tokens one request may hold, prompt and answer together (the
  // summarising model's context size); 0: as the server reports it.
  std::uint64_t input_limit = 0;
  // Rounds of summarising at most, the first included; at least 1.
  int max_depth = 3;
};

class HttpSummariser final : public IContextTransform {
 public:
  // Checks the options and reads the API key. Throws std::invalid_argument
  // when base_url is not http:// or https://, timeout is not positive,
  // retries is negative, max_depth is below 1, the instruction is not valid UTF-8, or api_key_env
  // names a variable that is unset, empty or holds a line break (the
  // message names the variable, never its value); std::runtime_error when
  // libcurl cannot start. Sends nothing.
  explicit HttpSummariser(HttpSummariserOptions options);
  ~HttpSummariser() override;
  HttpSummariser(const HttpSummariser&) = delete;
  HttpSummariser& operator=(const HttpSummariser&) = delete;

  // Summarises request.segment as described above; the overflow policy is
  // not consulted, so an EXTERNALIZE policy gets a summary too. Throws
  // std::runtime_error on every failure, with the segment left as it was.
  TransformResult apply(const TransformRequest& request) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Quillon::Core::Orchestration
