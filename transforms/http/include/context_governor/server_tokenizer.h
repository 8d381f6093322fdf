// The tokenizer of a model server, through its HTTP endpoints: llama.cpp's
// and vLLM's POST /tokenize and POST /detokenize.
//
// Every encode and decode is one request (two dialects spoken at once, as
// HttpSummariser does):
//   POST /tokenize   {"content": text, "prompt": text, "add_special": false,
//                     "add_special_tokens": false[, "model": model]}
//                    answered {"tokens": [ids...]} (vLLM adds "count")
//   POST /detokenize {"tokens": [ids...][, "model": model]}
//                    answered {"content": text} (llama.cpp) or
//                    {"prompt": text} (vLLM)
// The client is HttpSummariser's: http and https only, no redirects,
// answers bounded, 429 and 5xx retried, a bearer key from an environment
// variable that no message holds, and no quote of an answer while a key is
// set. Failures throw std::runtime_error starting "server tokenizer: ",
// e.g. "server tokenizer: POST /tokenize failed: Couldn't connect to server".
// One object is used from one thread at a time.
#pragma once

#include <chrono>       // std::chrono::milliseconds
#include <cstddef>      // std::size_t
#include <memory>       // std::unique_ptr
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "context_governor/tokenizer.h"

namespace Quillon::Core::Orchestration {

struct ServerTokenizerOptions {
  // The "model" field of each request, omitted when empty (vLLM checks it).
  std::string model;
  std::chrono::milliseconds timeout{60000};  // per HTTP request, connecting included
  int retries = 2;                           // further tries after a 429 or 5xx
  // Environment variable holding a bearer token; empty: none.
  std::string api_key_env;
  // Requests encode_many() keeps under way at once, each over a connection
  // of its own that stays open between calls; 0 or 1: one after another.
  // At most the server's HTTP worker threads (llama.cpp's --threads-http,
  // by default the larger of n_parallel + 2 and the cores less one): a
  // server holds a worker per open connection, and a request on a
  // connection no worker has taken waits until one lets its own go.
  std::size_t connections = 4;
};

class ServerTokenizer final : public ITokenizer {
 public:
  // `base_url` as HttpSummariserOptions::base_url. Throws
  // std::invalid_argument for options HttpSummariser would refuse, in its
  // words but starting "server tokenizer: ". Sends nothing.
  explicit ServerTokenizer(std::string base_url, ServerTokenizerOptions options = {});
  ~ServerTokenizer() override;
  ServerTokenizer(const ServerTokenizer&) = delete;
  ServerTokenizer& operator=(const ServerTokenizer&) = delete;

  [[nodiscard]] std::vector<TokenId> encode(std::string_view text) override;
  // The same requests as encode() for each distinct text among `texts`
  // (equal texts are asked for once), up to `connections` at a time over
  // as many connections. A request that fails is sent again alone, as encode()
  // would, so failures read as encode()'s.
  [[nodiscard]] bool batches() const noexcept override { return true; }
  [[nodiscard]] std::vector<std::vector<TokenId>> encode_many(
      std::span<const std::string_view> texts) override;
  [[nodiscard]] std::string decode(std::span<const TokenId> ids) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Quillon::Core::Orchestration
