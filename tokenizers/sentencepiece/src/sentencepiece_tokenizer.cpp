/*
 * Adapts the SentencePiece library's processor to ITokenizer. The constructor loads the model and
 * records its piece count. encode turns the library's int ids into TokenId values. decode checks
 * each id against the recorded count before handing ints back to the library. The processor sits
 * behind Impl, so the public header never includes the library's header.
 */
#include "context_governor/sentencepiece_tokenizer.h"

#include <sentencepiece_processor.h>

#include <memory>     // std::make_unique
#include <exception>  // std::exception
#include <stdexcept>  // std::runtime_error
#include <string>     // std::string, std::to_string
#include <vector>     // std::vector

namespace Quillon::Core::Orchestration {

struct SentencePieceTokenizer::Impl {
  sentencepiece::SentencePieceProcessor processor;
  // Set only after a successful load; while it is 0, decode refuses every id.
  std::size_t vocabulary = 0;
};

SentencePieceTokenizer::SentencePieceTokenizer(const std::string& model_file)
    : impl_(std::make_unique<Impl>()) {
  // Built before loading so that both failure paths, a thrown exception and a bad status, give the
  // same prefix naming the file.
  const std::string failure = "sentencepiece: cannot load model " + model_file + ": ";
  sentencepiece::util::Status status;
  try {
    status = impl_->processor.Load(model_file);
  } catch (const std::exception& error) {
    // The library's file reader throws for some files (a directory) instead
    // of answering with a status.
    throw std::runtime_error(failure + error.what());
  }
  if (!status.ok()) throw std::runtime_error(failure + status.ToString());
  const int size = impl_->processor.GetPieceSize();
  // A count of zero or less is stored as 0, so decode then rejects any non-empty input.
  impl_->vocabulary = size > 0 ? static_cast<std::size_t>(size) : 0;
}

SentencePieceTokenizer::~SentencePieceTokenizer() = default;

std::vector<TokenId> SentencePieceTokenizer::encode(std::string_view text) {
  std::vector<int> ids;
  // The status is checked before anything is copied, so a refused text throws without returning
  // partial tokens.
  const auto status = impl_->processor.Encode(text, &ids);
  if (!status.ok()) throw std::runtime_error("sentencepiece: cannot encode: " + status.ToString());
  std::vector<TokenId> tokens;
  tokens.reserve(ids.size());
  // Piece ids are never negative: they index the model's vocabulary.
  for (const int id : ids) tokens.push_back(static_cast<TokenId>(id));
  return tokens;
}

std::string SentencePieceTokenizer::decode(std::span<const TokenId> ids) {
  std::vector<int> pieces;
  pieces.reserve(ids.size());
  for (const TokenId id : ids) {
    // Checked before the narrowing cast: since the count came from an int, every id that passes
    // fits in int. With 512 pieces, id 5000 throws instead of reaching the library.
    if (id >= impl_->vocabulary) {
      throw std::runtime_error("sentencepiece: token id " + std::to_string(id) +
                               " is outside the vocabulary of " +
                               std::to_string(impl_->vocabulary));
    }
    pieces.push_back(static_cast<int>(id));
  }
  std::string text;
  // An empty span gives an empty pieces vector, which decodes to an empty string.
  const auto status = impl_->processor.Decode(pieces, &text);
  if (!status.ok()) throw std::runtime_error("sentencepiece: cannot decode: " + status.ToString());
  return text;
}

std::size_t SentencePieceTokenizer::vocabulary_size() const { return impl_->vocabulary; }

}  // namespace Quillon::Core::Orchestration
