// The text summariser the chat fuzzers fit with: the transcript's first
// words, as many as the target allows and at most `most`, so that a summary
// may be empty, fit its target exactly or fall short of it, and its words are
// ones the tokenizer already counted.
#pragma once

#include <algorithm>    // std::min
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint64_t
#include <string>       // std::string
#include <string_view>  // std::string_view

inline auto first_words(std::uint64_t most) {
  return [most](std::string_view transcript, std::uint64_t target) {
    std::string out;
    std::size_t n = 0;
    for (std::size_t i = 0; i < transcript.size() && n < std::min<std::uint64_t>(target, most); ++i) {
      if (transcript[i] == ' ' || transcript[i] == '\n') continue;
      std::size_t j = i;
      while (j < transcript.size() && transcript[j] != ' ' && transcript[j] != '\n') ++j;
      out.append(n++ == 0 ? "" : " ").append(transcript.substr(i, j - i));
      i = j;
    }
    return out;
  };
}
