// The tokenizer seam of the chat library: what turns the text that will be
// sent to a model into the token ids that are counted and governed, and back.
//
// The chat library counts every message by encoding the very text it sends,
// so a tokenizer must be the one of the model that receives the messages.
// Implementations live in adapters (SentencePiece models, a model server's
// tokenize endpoints) or in the caller's code.
#pragma once

#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "context_governor/segment.h"

namespace Quillon::Core::Orchestration {

// Turns text into token ids and back, without special tokens (no BOS/EOS):
// the framing around messages is counted separately.
//
// Callers borrow a tokenizer for one call and use it from one thread at a
// time, unless concurrent() says it may be called from several at once; an
// implementation that keeps a cache or a connection need not lock.
// Both operations report a failure by throwing an exception derived from
// std::exception (std::runtime_error for an unreachable server or a bad
// model), whose message names the tokenizer ("sentencepiece: ...").
class ITokenizer {
 public:
  virtual ~ITokenizer() = default;

  // The token ids of `text` (any bytes; UTF-8 expected).
  [[nodiscard]] virtual std::vector<TokenId> encode(std::string_view text) = 0;

  // The token ids of each of `texts`, in order, each as encode() gives
  // them. A tokenizer that can encode several texts at once (a server
  // reached over several connections) overrides it; callers that know many
  // texts ahead hand them over together. By default, encode() one by one.
  [[nodiscard]] virtual std::vector<std::vector<TokenId>> encode_many(
      std::span<const std::string_view> texts) {
    std::vector<std::vector<TokenId>> ids;
    ids.reserve(texts.size());
    for (const std::string_view text : texts) ids.push_back(encode(text));
    return ids;
  }

  // The text of `ids`. decode(encode(t)) need not equal t: callers that must
  // know what a text costs encode the text they will send.
  [[nodiscard]] virtual std::string decode(std::span<const TokenId> ids) = 0;

  // Whether encode_many() is worth more than one encode() per text, as for a
  // server that answers texts over several connections at once. fit then
  // hands over every text of a call it has no encoding for in one batch
  // before counting; for a tokenizer in the process that walk would only
  // cost time.
  [[nodiscard]] virtual bool batches() const noexcept { return false; }

  // Whether encode and decode may run on several threads at once, so that a
  // server can share one tokenizer between its requests.
  [[nodiscard]] virtual bool concurrent() const noexcept { return false; }
};

}  // namespace Quillon::Core::Orchestration
