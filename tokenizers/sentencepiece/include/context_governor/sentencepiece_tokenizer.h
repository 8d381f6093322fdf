// A tokenizer over a SentencePiece model file (the .model a model ships for
// its tokenizer, or one trained with spm_train).
//
// Text is encoded without the model's special tokens (no BOS, no EOS), as
// ITokenizer requires. A model trained with byte fallback encodes any bytes;
// one without maps what it does not know to its unknown token, so decoding
// does not give the text back.
#pragma once

#include <cstddef>      // std::size_t
#include <memory>       // std::unique_ptr
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "context_governor/tokenizer.h"

namespace Quillon::Core::Orchestration {

class SentencePieceTokenizer final : public ITokenizer {
 public:
  // Loads `model_file`. Throws std::runtime_error
  //   "sentencepiece: cannot load model <model_file>: <reason>"
  // when the file is missing, unreadable or not a SentencePiece model.
  explicit SentencePieceTokenizer(const std::string& model_file);
  ~SentencePieceTokenizer() override;
  SentencePieceTokenizer(const SentencePieceTokenizer&) = delete;
  SentencePieceTokenizer& operator=(const SentencePieceTokenizer&) = delete;

  // Throws std::runtime_error "sentencepiece: cannot encode: <reason>" when
  // the library refuses the text.
  [[nodiscard]] std::vector<TokenId> encode(std::string_view text) override;

  // Throws std::runtime_error "sentencepiece: token id 5000 is outside the
  // vocabulary of 512" for an id the model does not have.
  [[nodiscard]] std::string decode(std::span<const TokenId> ids) override;

  // The processor's Encode and Decode only read the loaded model.
  [[nodiscard]] bool concurrent() const noexcept override { return true; }

  // The number of token ids the model defines: ids run from 0 to this less 1.
  [[nodiscard]] std::size_t vocabulary_size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Quillon::Core::Orchestration
