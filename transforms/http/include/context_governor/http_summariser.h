// A summary engine that asks a model server speaking the llama.cpp / vLLM
// HTTP dialect (/tokenize, /v1/completions) to summarise a segment.
//
// The server's model must share the context's tokenizer: token ids are sent
// and read back as they are. One object is used from one thread at a time.
#pragma once

#include <chrono>   // std::chrono::milliseconds
#include <memory>   // std::unique_ptr
#include <string>   // std::string

#include "context_governor/transform.h"

namespace Quillon::Core::Orchestration {

struct HttpSummariserOptions {
  std::string base_url;  // e.g. "http://127.0.0.1:8080", without a trailing path
  std::string model;     // the "model" field of each completion request
  // Prepended to every segment; the default asks for a faithful, shorter summary.
  std::string instruction =
      "Summarise the following text faithfully and more briefly. Keep every fact, name and "
      "number that matters; add nothing.\n\n";
  std::chrono::milliseconds timeout{60000};  // per HTTP request; default 60 s
  int retries = 2;                           // further tries after a 429 or 5xx
  std::string api_key_env;  // environment variable holding a bearer token; empty: none
};

class HttpSummariser final : public IContextTransform {
 public:
  explicit HttpSummariser(HttpSummariserOptions options);
  ~HttpSummariser() override;
  HttpSummariser(const HttpSummariser&) = delete;
  HttpSummariser& operator=(const HttpSummariser&) = delete;

  TransformResult apply(const TransformRequest& request) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Quillon::Core::Orchestration
