// A summary engine that asks an OpenAI-compatible chat-completions endpoint
// (POST /v1/chat/completions: hosted APIs, vLLM, llama.cpp, Ollama) to
// summarise, in text. A tokenizer of the chat library turns the segment's
// tokens into the text sent, and the answer back into tokens.
//
// The tokenizer should be the one of the context's model: it counts both
// what is sent against the input limit and the summary that replaces the
// segment. One object is used from one thread at a time, with its
// tokenizer; distinct objects may run on distinct threads.
//
// One summary of a text of n tokens (as the tokenizer counts it) to a target
// of t tokens:
//   1. The input limit L: the option, else llama.cpp's n_ctx from GET
//      /props (once per object). Each request spends i tokens besides its
//      input: the system instruction's tokens and 16 for the chat template.
//   2. When i + n + min(t, n - 1) <= L: POST /v1/chat/completions with
//      "model" (when set), "messages" = [{"role": "system", "content":
//      instruction}, {"role": "user", "content": text}], "temperature" 0,
//      "seed" (when set) and "max_tokens" = min(t, n - 1); the summary is
//      choices[0].message.content.
//      Otherwise the text is cut into consecutive chunks that fit with the
//      instruction and half the window's answer room, at message boundaries
//      (a line that starts "system: ", "developer: ", "user: ", "assistant: ",
//      "tool: " or "function: ", as the chat library's transcript writes
//      them), then at line boundaries, and only then anywhere; each chunk is
//      summarised as in 2 with its share of the target, and the summaries,
//      joined by line feeds, are summarised again while they are over the
//      target or the window, for at most max_depth rounds in all.
// An answer of more than max_tokens tokens is asked for once more, the
// system message followed by "\n\nYour previous answer was too long. Answer
// in at most W words." (W about three quarters of max_tokens), when the
// window holds it; an answer still too long keeps its end, led by the chat
// library's partial-cut marker (chat_cut_marker(), "[N tokens cut] "),
// within max_tokens. An answer that echoes the API key has it replaced by
// "[redacted]" before it is counted, returned or stored.
// The calls come in a fixed order at temperature 0: the same input gives the
// same requests.
//
// Failures throw std::runtime_error in HttpSummariser's words, from the same
// client and with the same rules: "http summariser: ", the chunk when there
// are several ("http summariser: chunk 3 of 7: POST /v1/chat/completions
// answered 503"), the request, never the API key, and no quote of the
// server's answer while a key is set. 429 and 5xx are retried as there.
#pragma once

#include <chrono>       // std::chrono::milliseconds
#include <cstdint>      // std::uint64_t, std::int64_t
#include <memory>       // std::unique_ptr
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "context_governor/tokenizer.h"
#include "context_governor/transform.h"

namespace Quillon::Core::Orchestration {

struct ChatCompletionsSummariserOptions {
  // "http://host:port" or "https://host:port", maybe with a path prefix;
  // "/v1/chat/completions" (and "/props") are appended to it and trailing
  // "/" are dropped. Other schemes are refused; redirects are not followed.
  std::string base_url;
  // The "model" field of each request, omitted when empty (hosted APIs and
  // vLLM need it; llama.cpp ignores it).
  std::string model;
  // The system message of every request. Must be valid UTF-8.
  std::string instruction =
      "Summarise the text the user sends faithfully and more briefly. Keep every fact, name and "
      "number that matters; add nothing. Answer with the summary alone.";
  std::optional<std::int64_t> seed = 0;      // the "seed" field; none sent when empty
  std::chrono::milliseconds timeout{60000};  // per HTTP request, connecting included
  int retries = 2;                           // further tries after a 429 or 5xx
  // Environment variable holding a bearer token, read once by the
  // constructor and sent as "Authorization: Bearer <token>"; empty: none.
  std::string api_key_env;
  // The most tokens one request may hold, prompt and answer together (the
  // summarising model's context size); 0: as the server reports it.
  std::uint64_t input_limit = 0;
  // Rounds of summarising at most, the first included; at least 1.
  int max_depth = 3;
};

class ChatCompletionsSummariser final : public IContextTransform {
 public:
  // Checks the options and reads the API key as HttpSummariser does, with
  // the same std::invalid_argument messages. Borrows `tokenizer` for the
  // object's life. Sends nothing.
  ChatCompletionsSummariser(ChatCompletionsSummariserOptions options, ITokenizer& tokenizer);
  // The same, owning `tokenizer` (not null) for the object's life, so that
  // nothing else can use it while the object does.
  ChatCompletionsSummariser(ChatCompletionsSummariserOptions options,
                            std::unique_ptr<ITokenizer> tokenizer);
  // The same, counting with the server's own /tokenize and /detokenize: a
  // ServerTokenizer at `base_url` with this object's model, timeout, retries
  // and key, made first (so its "server tokenizer: " errors come first).
  explicit ChatCompletionsSummariser(ChatCompletionsSummariserOptions options);
  ~ChatCompletionsSummariser() override;
  ChatCompletionsSummariser(const ChatCompletionsSummariser&) = delete;
  ChatCompletionsSummariser& operator=(const ChatCompletionsSummariser&) = delete;

  // The summary of a text, to at most about `target_tokens` tokens: the
  // text function of the chat library's TextSummariser, which hands it a
  // unit's transcript. An empty text, or a target of 0, gives "" with no
  // request. Throws std::runtime_error as above.
  [[nodiscard]] std::string summarise(std::string_view text, std::uint64_t target_tokens);

  // Summarises a plain segment: its tokens decoded, summarised as above,
  // and the answer encoded; the loss is http_summary_loss(n, m). When
  // min(t, n - 1) is 0 nothing is sent: the summary is empty and the loss
  // 1000000. Fails, with the segment left as it was, for a segment of no
  // tokens ("http summariser: the segment holds no tokens") and for a
  // summary that does not come out shorter ("http summariser: the summary
  // holds 9 tokens, not fewer than the segment's 8").
  TransformResult apply(const TransformRequest& request) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Quillon::Core::Orchestration
