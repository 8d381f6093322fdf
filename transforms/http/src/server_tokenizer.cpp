/*
 * Turns text into token ids and back by asking a model server's /tokenize and /detokenize
 * endpoints through the shared HTTP client, which adds the key, bounds answers and retries. encode
 * sends one text. encode_many drops empty and repeated texts, sends the rest side by side through
 * post_many, and spreads the answers back over the input order. decode takes the text from
 * "content", else from "prompt". Impl holds the one client, so all calls share its connections.
 */
#include "context_governor/server_tokenizer.h"

#include <cstddef>        // std::size_t
#include <string>         // std::string
#include <unordered_map>  // std::unordered_map
#include <utility>  // std::move
#include <vector>   // std::vector

#include "http_client.h"

namespace Quillon::Core::Orchestration {

using Http::Json;

namespace {
// It can never equal a real index into requests, which is always smaller than texts.size().
constexpr std::size_t kNone = static_cast<std::size_t>(-1);  // an empty text: no request
}  // namespace

struct ServerTokenizer::Impl {
  std::string model;
  std::size_t connections;
  Http::Client client;

  Impl(std::string base_url, const ServerTokenizerOptions& options)
      : model(options.model),
        connections(options.connections),
        client("server tokenizer: ",
               {std::move(base_url), options.timeout, options.retries, options.api_key_env}) {}

  // The text and the no-special-tokens flag go under both pairs of field names, so a server that
  // reads either pair finds them; without special tokens the ids count the text alone.
  Json tokenize_request(std::string_view text) const {
    const std::string content(text);
    Json request = {{"content", content},
                    {"prompt", content},
                    {"add_special", false},
                    {"add_special_tokens", false}};
    if (!model.empty()) request["model"] = model;
    return request;
  }
};

ServerTokenizer::ServerTokenizer(std::string base_url, ServerTokenizerOptions options)
    : impl_(std::make_unique<Impl>(std::move(base_url), options)) {}

ServerTokenizer::~ServerTokenizer() = default;

std::vector<TokenId> ServerTokenizer::encode(std::string_view text) {
  // No request is sent for an empty text.
  if (text.empty()) return {};
  return impl_->client.read_tokens(impl_->client.post("/tokenize", impl_->tokenize_request(text)),
                                   "POST /tokenize");
}

std::vector<std::vector<TokenId>> ServerTokenizer::encode_many(
    std::span<const std::string_view> texts) {
  // Each distinct text is asked for once, in the order of first sight.
  std::unordered_map<std::string_view, std::size_t> asked;
  std::vector<std::size_t> answer_of(texts.size(), kNone);
  std::vector<Json> requests;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].empty()) continue;
    // A repeated text keeps the index of its first request. For texts {"a", "", "a", "b"} this
    // gives two requests, "a" and "b", and answer_of {0, kNone, 0, 1}. The keys view the caller's
    // texts, which outlive this call.
    const auto [at, added] = asked.try_emplace(texts[i], requests.size());
    if (added) requests.push_back(impl_->tokenize_request(texts[i]));
    answer_of[i] = at->second;
  }
  // Answers come back in request order; a request that keeps failing throws through post().
  const std::vector<Json> answers = impl_->client.post_many("/tokenize", requests, impl_->connections);
  std::vector<std::vector<TokenId>> tokens(answers.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    tokens[i] = impl_->client.read_tokens(answers[i], "POST /tokenize");
  }
  // A slot marked kNone stays an empty id list.
  std::vector<std::vector<TokenId>> ids(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (answer_of[i] != kNone) ids[i] = tokens[answer_of[i]];
  }
  return ids;
}

std::string ServerTokenizer::decode(std::span<const TokenId> ids) {
  if (ids.empty()) return {};
  Json request = {{"tokens", std::vector<TokenId>(ids.begin(), ids.end())}};
  if (!impl_->model.empty()) request["model"] = impl_->model;
  const Json answer = impl_->client.post("/detokenize", request);
  // "content" is tried before "prompt".
  for (const char* field : {"content", "prompt"}) {
    const auto text = answer.find(field);
    if (text != answer.end() && text->is_string()) return text->get<std::string>();
  }
  // malformed() never returns, so the function cannot fall off its end.
  impl_->client.malformed("POST /detokenize", "no \"content\" or \"prompt\" string");
}

}  // namespace Quillon::Core::Orchestration
