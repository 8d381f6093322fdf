// Byte-level BPE tokenizers in-process, token for token what the models' own
// tokenizers give: OpenAI's tiktoken rank files (o200k_base, cl100k_base,
// o200k_harmony, ...) and Hugging Face tokenizer.json files of byte-level BPE
// models (Llama 3, Qwen 2.5 and 3).
#pragma once

#include <cstdint>      // std::uint32_t
#include <filesystem>   // std::filesystem::path
#include <memory>       // std::unique_ptr
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "context_governor/tokenizer.h"

namespace Quillon::Core::Orchestration {

// Encodes text the way tiktoken or Hugging Face tokenizers do for the same
// vocabulary, pre-tokenisation pattern and special tokens. Bytes that are not
// valid UTF-8 are encoded as bytes, so decode(encode(x)) == x for any x.
//
// Special tokens written in the text ("<|endoftext|>") are plain text to
// encode(): a message that quotes one costs what it costs as text. Use
// encode_with_special() for text whose special tokens are meant.
// Non-special added tokens of a tokenizer.json (Qwen's "<think>") are always
// single tokens, as in Hugging Face tokenizers.
//
// Not thread-safe (it keeps a cache of encoded pieces): one thread at a time,
// as ITokenizer allows.
class BpeTokenizer final : public ITokenizer {
 public:
  // A tiktoken rank file ("<base64 token> <rank>" per line) of the named
  // encoding, whose pattern and special tokens come from the built-in table
  // (encodings()). An empty name takes the file's stem ("o200k_base" for
  // ".../o200k_base.tiktoken"). Throws std::runtime_error naming the file for
  // an unreadable or malformed file or an unknown encoding.
  static std::unique_ptr<BpeTokenizer> from_tiktoken_file(const std::filesystem::path& path,
                                                          std::string_view encoding = {});
  // The same from the file's contents.
  static std::unique_ptr<BpeTokenizer> from_tiktoken(std::string_view ranks,
                                                     std::string_view encoding);

  // A Hugging Face tokenizer.json of a byte-level BPE model. A normaliser,
  // pre-tokeniser, pattern or model option this class does not implement is
  // refused with a std::runtime_error that names it.
  static std::unique_ptr<BpeTokenizer> from_tokenizer_json_file(const std::filesystem::path& path);
  static std::unique_ptr<BpeTokenizer> from_tokenizer_json(std::string_view json);

  // The encodings this class knows by name, and the encoding of a model name
  // ("gpt-4o" -> "o200k_base"; empty when unknown). A dated or suffixed
  // model name ("gpt-4o-2024-08-06") takes its family's encoding.
  static std::vector<std::string> encodings();
  static std::string encoding_for_model(std::string_view model);

  ~BpeTokenizer() override;
  BpeTokenizer(const BpeTokenizer&) = delete;
  BpeTokenizer& operator=(const BpeTokenizer&) = delete;

  [[nodiscard]] std::vector<TokenId> encode(std::string_view text) override;
  // Special tokens in the text become their ids.
  [[nodiscard]] std::vector<TokenId> encode_with_special(std::string_view text);
  // Throws std::out_of_range for an id that is not in the vocabulary.
  [[nodiscard]] std::string decode(std::span<const TokenId> ids) override;

  // The id of a special or added token, or of a token of the vocabulary
  // given by its bytes; throws std::out_of_range when there is none.
  [[nodiscard]] TokenId token_id(std::string_view token) const;
  // One more than the highest id.
  [[nodiscard]] std::size_t vocabulary_size() const;
  // The encoding's name, or "tokenizer.json".
  [[nodiscard]] const std::string& name() const;

  // Whether encoded pieces are remembered (on by default). Results are the
  // same either way; off costs speed.
  void set_piece_cache(bool enabled);

  struct Impl;

 private:
  explicit BpeTokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace Quillon::Core::Orchestration
