// SentencePieceTokenizer over the tiny model trained at build time from the
// corpus in testdata/.
#include "context_governor/sentencepiece_tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>  // std::ranges::find
#include <stdexcept>  // std::runtime_error
#include <string>     // std::string
#include <vector>     // std::vector

namespace Quillon::Core::Orchestration {
namespace {

constexpr char kModel[] = CONTEXT_GOVERNOR_TINY_MODEL;
constexpr char kCorpus[] = CONTEXT_GOVERNOR_TINY_CORPUS;

std::string load_failure(const std::string& file) {
  try {
    SentencePieceTokenizer tokenizer(file);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  ADD_FAILURE() << file << " loaded";
  return {};
}

TEST(SentencePieceTokenizer, EncodesWithoutSpecialTokensAndDecodesBack) {
  SentencePieceTokenizer tokenizer(kModel);
  // Byte fallback: 256 byte pieces, the control pieces and the learnt ones.
  EXPECT_GT(tokenizer.vocabulary_size(), 259u);
  const std::string texts[] = {
      "The summary replaces the segment it was made from.",
      "user: book a table for two at 20:00, please",
      "Grüße aus Lisboa, 東京 and 🙂",  // pieces the corpus never saw, as bytes
      "{\"name\": \"search_files\", \"arguments\": \"{}\"}",
      "x",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::vector<TokenId> ids = tokenizer.encode(text);
    ASSERT_FALSE(ids.empty());
    // The default model's <unk>, <s> and </s> are 0, 1 and 2; none is added.
    for (const TokenId control : {TokenId{0}, TokenId{1}, TokenId{2}}) {
      EXPECT_EQ(std::ranges::find(ids, control), ids.end()) << control;
    }
    EXPECT_EQ(tokenizer.decode(ids), text);
  }
  EXPECT_TRUE(tokenizer.encode("").empty());
  EXPECT_EQ(tokenizer.decode({}), "");
  // Learnt pieces: a sentence from the corpus costs fewer tokens than bytes.
  const std::string known = "Keep every tool call together with its results";
  EXPECT_LT(tokenizer.encode(known).size(), known.size());
}

TEST(SentencePieceTokenizer, RefusesAnIdOutsideTheVocabulary) {
  SentencePieceTokenizer tokenizer(kModel);
  const auto size = static_cast<TokenId>(tokenizer.vocabulary_size());
  const std::vector<TokenId> ids = {5, size};
  try {
    (void)tokenizer.decode(ids);
    ADD_FAILURE() << "decoded";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "sentencepiece: token id " + std::to_string(size) +
                                             " is outside the vocabulary of " +
                                             std::to_string(size));
  }
  EXPECT_NO_THROW((void)tokenizer.decode(std::vector<TokenId>{size - 1}));
}

TEST(SentencePieceTokenizer, ALoadFailureNamesTheFile) {
  const std::string files[] = {
      "/nonexistent/tiny.model",
      kCorpus,  // a file, but not a model
      "/",      // a directory
  };
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const std::string message = load_failure(file);
    const std::string prefix = "sentencepiece: cannot load model " + file + ": ";
    EXPECT_EQ(message.substr(0, prefix.size()), prefix);
    EXPECT_GT(message.size(), prefix.size());  // and says why
  }
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
