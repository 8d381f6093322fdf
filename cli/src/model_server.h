// The summary engines that ask a model server (--summariser-url), set up
// from the command's options.
#pragma once

#include <cstdint>  // std::int64_t, std::uint64_t
#include <memory>   // std::unique_ptr
#include <string>   // std::string

#include "context_governor/transform.h"

namespace Quillon::Core::Orchestration::Cli {

struct ModelServerOptions {
  std::string url;             // --summariser-url
  std::string api;             // --summariser-api: "completions", "chat" or "" (from the URL)
  std::string model;           // --summariser-model
  std::string key_env;         // --summariser-key-env
  std::int64_t timeout_ms = 60000;    // --summariser-timeout
  std::uint64_t input_limit = 0;      // --summariser-input-limit; 0: as the server reports
  std::string tokenizer_model;  // --summariser-tokenizer-model: SentencePiece file for chat
};

// The engine the options name: HttpSummariser for "completions",
// ChatCompletionsSummariser for "chat", with the SentencePiece model named,
// or else the server's own /tokenize and /detokenize, as its tokenizer.
// A URL whose path ends in /v1/chat/completions (or /chat/completions) or in
// /v1/completions has that path taken off to make the base URL, and, without
// an api, names the engine; any other URL is the base URL and, without an
// api, means completions. Throws UsageError when the engine cannot be set up.
std::unique_ptr<IContextTransform> make_model_server_summariser(const ModelServerOptions& options);

}  // namespace Quillon::Core::Orchestration::Cli
