#include "context_governor/overflow_errors.h"

#include <charconv>  // std::from_chars
#include <cstddef>   // std::size_t
#include <regex>     // std::regex, std::regex_search
#include <string>    // std::string
#include <vector>    // std::vector

namespace Quillon::Core::Orchestration {

namespace {

// One wording: which capture is the count and which the limit.
struct Wording {
  std::regex pattern;
  std::size_t actual;
  std::size_t limit;
};

// A JSON body nested in another's message escapes its quotes, so a member
// name may stand as "n_ctx" or \"n_ctx\".
const std::vector<Wording>& wordings() {
  constexpr auto flags = std::regex::ECMAScript | std::regex::icase | std::regex::optimize;
  static const std::vector<Wording> all = [] {
    std::vector<Wording> w;
    w.push_back({std::regex(R"(prompt is too long:\s*(\d+)\s*tokens\s*>\s*(\d+))", flags), 1, 2});
    w.push_back({std::regex(R"(input token count\s*\(?(\d+)\)?\s*exceeds the maximum number of )"
                            R"(tokens allowed\s*\(?(\d+))",
                            flags),
                 1, 2});
    w.push_back({std::regex(R"(maximum context length is\s*(\d+)\s*tokens\.?\s*However,\s*)"
                            R"((?:you requested|your messages resulted in|your request has)\s*)"
                            R"((\d+))",
                            flags),
                 2, 1});
    w.push_back({std::regex(R"(decoder prompt\s*\(length\s*(\d+)\)\s*is longer than the maximum )"
                            R"(model length of\s*(\d+))",
                            flags),
                 1, 2});
    w.push_back({std::regex(R"(requested tokens\s*\((\d+)\)\s*exceed context window of\s*(\d+))",
                            flags),
                 1, 2});
    w.push_back({std::regex(R"(n_prompt_tokens\\?"\s*:\s*(\d+)[\s\S]*?n_ctx\\?"\s*:\s*(\d+))", flags),
                 1, 2});
    w.push_back({std::regex(R"(n_ctx\\?"\s*:\s*(\d+)[\s\S]*?n_prompt_tokens\\?"\s*:\s*(\d+))", flags),
                 2, 1});
    return w;
  }();
  return all;
}

bool read_number(const std::csub_match& match, std::uint64_t& out) {
  const char* first = &*match.first;
  const char* last = first + match.length();
  const auto [end, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && end == last;
}

// vLLM's wording for a completion that does not fit beside the prompt:
// "'max_tokens' ... is too large: M. This model's maximum context length is
// L tokens and your request has N input tokens".
std::optional<ProviderOverflow> completion_overflow(std::string_view text) {
  constexpr auto flags = std::regex::ECMAScript | std::regex::icase | std::regex::optimize;
  static const std::regex too_large(R"(is too large:\s*(\d+))", flags);
  static const std::regex request(
      R"(maximum context length is\s*(\d+)\s*tokens\s*and your request has\s*(\d+)\s*input tokens)",
      flags);
  std::cmatch large;
  std::cmatch has;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (!std::regex_search(begin, end, has, request)) return std::nullopt;
  ProviderOverflow overflow;
  std::uint64_t completion = 0;
  if (!read_number(has[1], overflow.limit) || !read_number(has[2], overflow.actual)) {
    return std::nullopt;
  }
  if (std::regex_search(begin, end, large, too_large) && read_number(large[1], completion) &&
      overflow.actual <= UINT64_MAX - completion) {
    overflow.actual += completion;
  }
  return overflow;
}

}  // namespace

std::optional<ProviderOverflow> overflow_from_error(std::string_view error) {
  const char* begin = error.data();
  const char* end = begin + error.size();
  std::cmatch match;
  for (const Wording& wording : wordings()) {
    if (!std::regex_search(begin, end, match, wording.pattern)) continue;
    ProviderOverflow overflow;
    if (read_number(match[wording.actual], overflow.actual) &&
        read_number(match[wording.limit], overflow.limit)) {
      return overflow;
    }
  }
  return completion_overflow(error);
}

}  // namespace Quillon::Core::Orchestration
