#pragma once
// Reading a provider's "prompt too long" answer, so that a runtime can fit
// again with the limit the provider really enforces.

#include <cstdint>
#include <optional>
#include <string_view>

namespace Quillon::Core::Orchestration {

// What the provider counted and the most it takes, in its own tokens.
struct ProviderOverflow {
  std::uint64_t actual = 0;
  std::uint64_t limit = 0;

  friend bool operator==(const ProviderOverflow&, const ProviderOverflow&) = default;
};

// The token counts of an error that says the prompt is too long, read from a
// provider's error body (JSON text, also when it is nested in another error's
// message as a string) or from its message alone; none for any other error,
// and for an overflow error that gives no numbers. Read:
//  - OpenAI and vLLM: "maximum context length is L tokens. However, you
//    requested A tokens" (also "your messages resulted in A tokens" and
//    "your request has A input tokens"); when the prompt fits but the
//    requested completion does not ("... and your request has N input
//    tokens", "max_tokens ... is too large: M"), actual is N + M;
//  - vLLM: "The decoder prompt (length A) is longer than the maximum model
//    length of L";
//  - Anthropic: "prompt is too long: A tokens > L maximum";
//  - Gemini: "The input token count (A) exceeds the maximum number of
//    tokens allowed (L)";
//  - llama.cpp: an exceed_context_size_error body's n_prompt_tokens and
//    n_ctx, and "Requested tokens (A) exceed context window of L".
// Numbers too large for 64 bits are not read.
[[nodiscard]] std::optional<ProviderOverflow> overflow_from_error(std::string_view error);

}  // namespace Quillon::Core::Orchestration
