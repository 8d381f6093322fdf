// Seeded, reproducible workloads for the benchmarks. Every generator draws
// from std::mt19937_64 with a fixed seed and maps its raw output by hand
// (the standard distributions differ between library implementations), so
// the same workload comes out on every platform.
#pragma once

#include <algorithm>  // std::min
#include <cstddef>    // std::ptrdiff_t, std::size_t
#include <cstdint>    // std::uint64_t

#include <vector>  // std::vector

#include "context_governor/context.h"
#include "context_governor/transform.h"
#include "context_governor/graph.h"

namespace bench {

using namespace Quillon::Core::Orchestration;

// A conversation: one REQUIRED SYSTEM segment first, one REQUIRED INPUT
// segment last and `count` - 2 HISTORY segments between them in arrival
// order, all with `history` retention. Token counts average about 200
// (between 20 and 2,000), or are all 4 when `tiny`.
std::vector<ContextSegment> make_conversation(std::size_t count, bool tiny,
                                              RetentionClass history);

// The benchmarks' transform: keeps the last few tokens of the segment,
// declaring a loss of 1.
class KeepTail final : public IContextTransform {
 public:
  TransformResult apply(const TransformRequest& request) override {
    const std::vector<TokenId>& tokens = request.segment.tokens;
    const std::size_t keep = std::min<std::size_t>(4, tokens.size() / 2);
    return TransformResult{
        std::vector<TokenId>(tokens.end() - static_cast<std::ptrdiff_t>(keep), tokens.end()), 1};
  }
};

// Token totals of a conversation, for setting budgets.
struct TokenTotals {
  std::uint64_t all = 0;
  std::uint64_t history = 0;
};
TokenTotals totals_of(const std::vector<ContextSegment>& segments);

// SUMMARISE of half the history tokens of a conversation with these totals,
// with an output reserve of 512 and the model, prompt, engine and loss
// budget of the in-memory govern cases; the durable stores' cases use it.
ContextPolicy summarise_policy(const TokenTotals& totals);

// A graph of `node_count` nodes with two to four ports each (some with an
// extension), as many edges as nodes, a resource for every fourth node,
// unsorted tags and ids in shuffled order, and source locations everywhere.
OrchestrationGraph make_graph(std::size_t node_count);

}  // namespace bench
