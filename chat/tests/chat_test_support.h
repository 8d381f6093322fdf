// Tokenizers and builders shared by the chat library's tests, fuzzer and
// benchmark.
#pragma once

#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint64_t
#include <map>          // std::map
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include <nlohmann/json.hpp>

#include "context_governor/tokenizer.h"

namespace Quillon::Core::Orchestration::Testing {

// One token per word (a run of bytes other than ' '); spaces are not
// tokens, so decode(encode(t)) joins the words with single spaces and does
// not round-trip "a  b" or " a". Ids are given out in order of first
// appearance from 1; 0 is never a word, so it can stand for framing.
class WordTokenizer final : public ITokenizer {
 public:
  std::vector<TokenId> encode(std::string_view text) override {
    ++encodes;
    std::vector<TokenId> out;
    std::size_t i = 0;
    while (i < text.size()) {
      if (text[i] == ' ') {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < text.size() && text[j] != ' ') ++j;
      const std::string word(text.substr(i, j - i));
      auto it = ids_.find(word);
      if (it == ids_.end()) {
        it = ids_.emplace(word, static_cast<TokenId>(words_.size() + 1)).first;
        words_.push_back(word);
      }
      out.push_back(it->second);
      i = j;
    }
    return out;
  }

  std::string decode(std::span<const TokenId> ids) override {
    std::string out;
    for (TokenId id : ids) {
      if (!out.empty()) out += ' ';
      out += id >= 1 && id <= words_.size() ? words_[id - 1] : std::string("<unk>");
    }
    return out;
  }

  std::size_t encodes = 0;  // calls of encode

 private:
  std::map<std::string, TokenId, std::less<>> ids_;
  std::vector<std::string> words_;
};

// Builders for messages.
inline nlohmann::json msg(std::string role, std::string content) {
  return {{"role", std::move(role)}, {"content", std::move(content)}};
}

inline nlohmann::json call(std::string id, std::string name, std::string arguments) {
  return {{"id", std::move(id)},
          {"type", "function"},
          {"function", {{"name", std::move(name)}, {"arguments", std::move(arguments)}}}};
}

inline nlohmann::json calls(nlohmann::json tool_calls) {
  return {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", std::move(tool_calls)}};
}

inline nlohmann::json result(std::string id, std::string content) {
  return {{"role", "tool"}, {"tool_call_id", std::move(id)}, {"content", std::move(content)}};
}

}  // namespace Quillon::Core::Orchestration::Testing
