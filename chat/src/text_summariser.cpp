#include "context_governor/text_summariser.h"

#include <stdexcept>  // std::invalid_argument
#include <string>     // std::string

#include "context_governor/chat.h"

namespace Quillon::Core::Orchestration {

std::uint64_t text_summary_loss(std::uint64_t original_tokens,
                                std::uint64_t summary_tokens) noexcept {
  constexpr std::uint64_t kScale = 1000000;
  const std::uint64_t n = original_tokens;
  if (n == 0 || summary_tokens >= n) return 0;
  if (summary_tokens == 0) return kScale;
  // (n - m) * 10^6 / n by long division, one decimal digit at a time, so that
  // nothing can overflow for any n: each digit is how many times n fits in
  // ten times the remainder, and no intermediate value reaches 2n.
  std::uint64_t remainder = n - summary_tokens;  // < n
  std::uint64_t loss = 0;
  for (int place = 0; place < 6; ++place) {
    std::uint64_t digit = 0;
    std::uint64_t next = 0;  // 10 * remainder mod n
    for (int i = 0; i < 10; ++i) {
      if (remainder >= n - next) {
        next = remainder - (n - next);
        ++digit;
      } else {
        next += remainder;
      }
    }
    loss = loss * 10 + digit;
    remainder = next;
  }
  if (remainder >= n - remainder) ++loss;  // half up
  return loss;
}

TransformResult TextSummariser::apply(const TransformRequest& request) {
  const auto unit = chat_unit_messages(messages_, request.segment.identity);
  if (unit.empty()) {
    throw std::invalid_argument("text summariser: no message of this list forms segment " +
                                request.segment.identity);
  }
  const std::string summary = summarise_(chat_transcript(unit), request.target_tokens);
  TransformResult result;
  result.tokens = tokenizer_.encode(summary);
  result.loss = text_summary_loss(request.segment.tokens.size(), result.tokens.size());
  return result;
}

}  // namespace Quillon::Core::Orchestration
