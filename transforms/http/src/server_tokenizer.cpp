#include "context_governor/server_tokenizer.h"

#include <string>   // std::string
#include <utility>  // std::move
#include <vector>   // std::vector

#include "http_client.h"

namespace Quillon::Core::Orchestration {

using Http::Json;

struct ServerTokenizer::Impl {
  std::string model;
  Http::Client client;

  Impl(std::string base_url, const ServerTokenizerOptions& options)
      : model(options.model),
        client("server tokenizer: ",
               {std::move(base_url), options.timeout, options.retries, options.api_key_env}) {}
};

ServerTokenizer::ServerTokenizer(std::string base_url, ServerTokenizerOptions options)
    : impl_(std::make_unique<Impl>(std::move(base_url), options)) {}

ServerTokenizer::~ServerTokenizer() = default;

std::vector<TokenId> ServerTokenizer::encode(std::string_view text) {
  if (text.empty()) return {};
  const std::string content(text);
  Json request = {{"content", content},
                  {"prompt", content},
                  {"add_special", false},
                  {"add_special_tokens", false}};
  if (!impl_->model.empty()) request["model"] = impl_->model;
  return impl_->client.read_tokens(impl_->client.post("/tokenize", request), "POST /tokenize");
}

std::string ServerTokenizer::decode(std::span<const TokenId> ids) {
  if (ids.empty()) return {};
  Json request = {{"tokens", std::vector<TokenId>(ids.begin(), ids.end())}};
  if (!impl_->model.empty()) request["model"] = impl_->model;
  const Json answer = impl_->client.post("/detokenize", request);
  for (const char* field : {"content", "prompt"}) {
    const auto text = answer.find(field);
    if (text != answer.end() && text->is_string()) return text->get<std::string>();
  }
  impl_->client.malformed("POST /detokenize", "no \"content\" or \"prompt\" string");
}

}  // namespace Quillon::Core::Orchestration
