// A summary engine from any text function: TextSummariser turns
// summarise(transcript, target_tokens) -> text into an IContextTransform for
// fit(), so a chat runtime can summarise with whatever text API it has.
//
// One apply, for the segment of a unit of n tokens and a target of t:
//   1. the unit's messages are found by the segment's identity in the
//      message list the summariser was made with (chat_unit_messages);
//   2. summarise(chat_transcript(unit), t) is called once;
//   3. its text is encoded with the tokenizer: m tokens;
//   4. the result is those m tokens with loss text_summary_loss(n, m).
// A segment that is not a unit of that list (the tools list, the reply
// priming, another list) throws std::invalid_argument, which govern reports
// as "context transform failed: text summariser: no message of this list
// forms segment <identity>". What summarise throws passes through to govern
// the same way. A summary that is not shorter than the segment fails in
// govern with "context transform did not reduce tokens".
//
// The summariser borrows the messages, the function and the tokenizer: make
// it for one fit call, with the very list passed to fit, and use it on that
// call's thread.
#pragma once

#include <cstdint>      // std::uint64_t
#include <functional>   // std::function
#include <string>       // std::string
#include <string_view>  // std::string_view

#include <nlohmann/json.hpp>  // nlohmann::json

#include "context_governor/tokenizer.h"
#include "context_governor/transform.h"

namespace Quillon::Core::Orchestration {

// The share of a segment's tokens a summary removed, in millionths:
// (n - m) * 1000000 / n rounded half up, exactly, for n > 0 and m <= n; 0 for
// n = 0 or m > n. The same unit as HttpSummariser's declared loss.
[[nodiscard]] std::uint64_t text_summary_loss(std::uint64_t original_tokens,
                                              std::uint64_t summary_tokens) noexcept;

// transcript: chat_transcript of the unit; target_tokens: how many tokens
// the summary should hold at most (advisory; 0 asks for nothing to remain).
using SummariseText =
    std::function<std::string(std::string_view transcript, std::uint64_t target_tokens)>;

class TextSummariser final : public IContextTransform {
 public:
  TextSummariser(const nlohmann::json& messages, SummariseText summarise, ITokenizer& tokenizer)
      : messages_(messages), summarise_(std::move(summarise)), tokenizer_(tokenizer) {}

  TransformResult apply(const TransformRequest& request) override;

 private:
  const nlohmann::json& messages_;
  SummariseText summarise_;
  ITokenizer& tokenizer_;
};

}  // namespace Quillon::Core::Orchestration
