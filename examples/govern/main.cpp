/*
 * Governs three hand-made token segments under a 16-token window with TRUNCATE and prints the
 * surviving segments' tokens and the prompt total, or the errors when no context results.
 */
#include <context_governor/govern.h>

#include <iostream>

using namespace Quillon::Core::Orchestration;

int main() {
  ContextPolicy policy;
  policy.window = 16;          // tokens
  policy.output_reserve = 4;   // kept free for the model's answer
  policy.kv_budget = 12;
  policy.overflow_policy = OverflowPolicy::TRUNCATE;

  // The two REQUIRED segments hold 3 and 4 tokens, and the 8-token evictable history brings the
  // total to 15, over the 12 that the window minus the reserve leaves.
  const std::vector<ContextSegment> segments = {
      {"system", SegmentCategory::SYSTEM, RetentionClass::REQUIRED, 0, {1, 2, 3}, 100},
      {"old", SegmentCategory::HISTORY, RetentionClass::EVICTABLE, 1, {1, 2, 3, 4, 5, 6, 7, 8}, 101},
      {"input", SegmentCategory::INPUT, RetentionClass::REQUIRED, 2, {1, 2, 3, 4}, 102},
  };

  const GovernanceResult result = govern(policy, segments, /*transform=*/nullptr,
                                         /*store=*/nullptr, /*replay=*/false);
  if (!result.context) {
    for (const std::string& message : result.errors) std::cerr << message << '\n';
    return 1;
  }
  for (const ContextSegment& segment : result.context->segments) {
    std::cout << segment.identity << ':';
    for (TokenId token : segment.tokens) std::cout << ' ' << token;
    std::cout << '\n';
  }
  std::cout << "prompt_total " << result.context->accounting.prompt_total << '\n';
}
