// A tokenizer for the tests that agrees with the toy model server's count:
// one token per word. "wN" (N below 999) is token N and "summarise:" 1000, as the server
// has them; any other word gets the next free id from 2000 on, the first
// time it is seen, so that decoding gives the words back. Decoding joins
// words with spaces.
#pragma once

#include <map>          // std::map
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "context_governor/tokenizer.h"
#include "toy_model_server.h"

namespace Quillon::Core::Orchestration::Testing {

class WordTokenizer final : public ITokenizer {
 public:
  std::vector<TokenId> encode(std::string_view text) override {
    ++encodes;
    std::vector<TokenId> ids;
    for (const std::string& word : words_of(std::string(text))) {
      if (word == kInstruction) {
        ids.push_back(kInstructionToken);
      } else if (word.size() > 1 && word.size() < 5 && word[0] == 'w' &&
                 word.find_first_not_of("0123456789", 1) == std::string::npos &&
                 std::stoul(word.substr(1)) < kBos) {
        ids.push_back(static_cast<TokenId>(std::stoul(word.substr(1))));
      } else {
        const auto [at, added] = others_.try_emplace(word, next_);
        if (added) {
          words_[next_] = word;
          ++next_;
        }
        ids.push_back(at->second);
      }
    }
    return ids;
  }

  std::string decode(std::span<const TokenId> ids) override {
    std::string text;
    for (const TokenId id : ids) {
      if (!text.empty()) text += ' ';
      if (id == kInstructionToken) {
        text += kInstruction;
      } else if (id < kBos) {
        text += "w" + std::to_string(id);
      } else {
        const auto found = words_.find(id);
        text += found == words_.end() ? "?" : found->second;
      }
    }
    return text;
  }

  int encodes = 0;

 private:
  std::map<std::string, TokenId> others_;
  std::map<TokenId, std::string> words_;
  TokenId next_ = 2000;
};

}  // namespace Quillon::Core::Orchestration::Testing
