// Summarises conversation history that no longer fits a model's context
// window, then governs the same request again from the replay store, without
// calling the summariser.
//
// The summariser stands in for a real summary engine: it keeps the newest
// target_tokens tokens of a segment (at least one, so that a summary never
// vanishes) and declares as its loss the share of tokens it dropped, in parts
// per million.
#include <context_governor/canonical_bytes.h>  // graph_hash
#include <context_governor/govern.h>           // govern, ContextPolicy, ContextSegment
#include <context_governor/graph.h>            // OrchestrationGraph, append_context_policy
#include <context_governor/replay_store.h>     // ReplayStore

#include <cstddef>   // std::size_t, std::ptrdiff_t
#include <cstdint>   // std::uint64_t
#include <iomanip>   // std::setw, std::left
#include <iostream>  // std::cout, std::cerr
#include <string>    // std::string
#include <utility>   // std::move
#include <vector>    // std::vector

namespace {

using namespace Quillon::Core::Orchestration;

class TailSummariser : public IContextTransform {
 public:
  // govern hands over only segments that hold tokens, and asks for fewer
  // tokens than the segment holds.
  TransformResult apply(const TransformRequest& request) override {
    ++calls;
    const std::vector<TokenId>& tokens = request.segment.tokens;
    const std::uint64_t count = tokens.size();
    const std::uint64_t keep = request.target_tokens > 0 ? request.target_tokens : 1;
    TransformResult result;
    result.tokens.assign(tokens.end() - static_cast<std::ptrdiff_t>(keep), tokens.end());
    result.loss = (count - keep) * 1'000'000 / count;
    return result;
  }

  int calls = 0;  // how often govern asked for a fresh summary
};

ContextSegment make_segment(std::string identity, SegmentCategory category,
                            RetentionClass retention, std::uint64_t sequence,
                            std::uint64_t token_count) {
  ContextSegment segment;
  segment.identity = std::move(identity);
  segment.category = category;
  segment.retention = retention;
  segment.sequence = sequence;
  // Token ids stand for real vocabulary entries: 100 * sequence + position.
  for (std::uint64_t i = 1; i <= token_count; ++i) {
    segment.tokens.push_back(static_cast<TokenId>(sequence * 100 + i));
  }
  segment.content_id = 0xc0de0000 + sequence;
  return segment;
}

const char* category_name(SegmentCategory category) {
  switch (category) {
    case SegmentCategory::SYSTEM:
      return "SYSTEM";
    case SegmentCategory::INPUT:
      return "INPUT";
    case SegmentCategory::HISTORY:
      return "HISTORY";
    case SegmentCategory::MEMORY:
      return "MEMORY";
    case SegmentCategory::TOOL:
      return "TOOL";
  }
  return "?";
}

void print_tokens(const std::vector<TokenId>& tokens) {
  std::cout << '[';
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::cout << (i == 0 ? "" : " ") << tokens[i];
  }
  std::cout << ']';
}

void print(const GovernedContext& context) {
  std::cout << "  policy hash " << context.policy_hash << '\n';
  for (const ContextSegment& segment : context.segments) {
    std::cout << "  segment " << std::left << std::setw(7) << segment.identity << ' '
              << std::setw(8) << category_name(segment.category)
              << "tokens=" << segment.tokens.size() << ' ';
    print_tokens(segment.tokens);
    std::cout << '\n';
  }
  const TokenAccounting& accounting = context.accounting;
  std::cout << "  accounting";
  for (std::size_t i = 0; i < kCategoryCount; ++i) {
    std::cout << ' ' << category_name(static_cast<SegmentCategory>(i)) << '='
              << accounting.by_category[i];
  }
  std::cout << " prompt=" << accounting.prompt_total << " kv=" << accounting.kv_total
            << " output_reserve=" << accounting.output_reserve << '\n';
  for (const TransformProvenance& record : context.transforms) {
    std::cout << "  provenance parent=" << record.parent << " transform_id=" << record.transform_id
              << " loss=" << record.loss << " output_tokens=" << record.output_tokens.size()
              << " operation=" << record.operation_identity
              << " replayed=" << (record.replayed ? "true" : "false") << '\n';
  }
}

}  // namespace

int main() {
  ContextPolicy policy;
  policy.window = 24;         // tokens
  policy.output_reserve = 8;  // kept free for the model's answer: 16 for the prompt
  policy.overflow_policy = OverflowPolicy::SUMMARISE;
  policy.transform_id = "tail-summariser";
  policy.model_id = "example-model";
  policy.prompt_id = "chat-v1";
  policy.loss_budget = 900'000;  // no summary may drop more than 90% of a segment

  const std::vector<ContextSegment> segments = {
      make_segment("system", SegmentCategory::SYSTEM, RetentionClass::REQUIRED, 0, 4),
      make_segment("turn-1", SegmentCategory::HISTORY, RetentionClass::SUMMARISABLE, 1, 5),
      make_segment("turn-2", SegmentCategory::HISTORY, RetentionClass::SUMMARISABLE, 2, 8),
      make_segment("input", SegmentCategory::INPUT, RetentionClass::REQUIRED, 3, 4),
  };

  // The store outlives the calls: it is what lets the second call replay.
  ReplayStore store;

  TailSummariser summariser;
  const GovernanceResult first = govern(policy, segments, &summariser, &store, /*replay=*/false);
  if (!first.context) {
    for (const std::string& message : first.errors) std::cerr << message << '\n';
    return 1;
  }
  std::cout << "governed context (summariser called " << summariser.calls << " times, store holds "
            << store.size() << " records)\n";
  print(*first.context);

  // Replay mode insists on stored outputs: the summariser is handed over but
  // never called, and a missing record would fail the call.
  TailSummariser unused;
  const GovernanceResult again = govern(policy, segments, &unused, &store, /*replay=*/true);
  if (!again.context) {
    for (const std::string& message : again.errors) std::cerr << message << '\n';
    return 1;
  }
  std::cout << "replayed context (summariser called " << unused.calls << " times, store holds "
            << store.size() << " records, same segments: "
            << (again.context->segments == first.context->segments ? "yes" : "no") << ")\n";
  print(*again.context);

  // Binding the policy into an orchestration graph makes the graph hash
  // change with it.
  GraphNode node;
  node.id = "language";
  node.text = "chat";
  node.version = 1;
  append_context_policy(node, policy);
  OrchestrationGraph graph;
  graph.id = "summarise-example";
  graph.nodes.push_back(node);
  std::cout << "graph hash with the policy bound: " << graph_hash(graph) << '\n';
  return 0;
}
