// Canonical bytes and graph hash of generated graphs. graph_hash is timed
// against its floor, fnv1a64 over the very bytes it hashes (the canonical
// form with locations reset), built once outside timing; both are measured
// in the same iterations. Counter floor_ratio = graph_hash time / floor time.
#include <chrono>   // std::chrono::steady_clock
#include <cstddef>  // std::size_t
#include <cstdint>  // std::int64_t
#include <map>      // std::map
#include <vector>   // std::vector

#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include "context_governor/canonical_bytes.h"
#include "context_governor/identity.h"
#include "workloads.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

// Keeps one graph per node count in a static map, so the several calls google benchmark makes for
// one size build it only once. The returned reference stays valid as later sizes are added,
// because std::map does not move its elements on insertion.
const OrchestrationGraph& graph_of(std::size_t node_count) {
  static std::map<std::size_t, OrchestrationGraph> graphs;
  auto found = graphs.find(node_count);
  if (found == graphs.end()) found = graphs.emplace(node_count, make_graph(node_count)).first;
  return found->second;
}

// Takes its own copy and clears the location of every node, port, edge (with both its end ports)
// and resource. The canonical bytes of the result are the input the floor hashes.
OrchestrationGraph with_locations_reset(OrchestrationGraph graph) {
  const auto reset_port = [](GraphPort& port) { port.location = SourceLocation{}; };
  for (GraphNode& node : graph.nodes) {
    node.location = SourceLocation{};
    for (GraphPort& port : node.ports) reset_port(port);
  }
  for (GraphEdge& edge : graph.edges) {
    edge.location = SourceLocation{};
    reset_port(edge.source);
    reset_port(edge.target);
  }
  for (GraphResource& resource : graph.resources) resource.location = SourceLocation{};
  return graph;
}

void BM_canonical_bytes(benchmark::State& state) {
  const OrchestrationGraph& graph = graph_of(static_cast<std::size_t>(state.range(0)));
  // Only the last iteration's size is kept; every iteration encodes the same cached graph, so each
  // yields the same byte count.
  std::size_t size = 0;
  for (auto _ : state) {
    std::vector<std::uint8_t> bytes = canonical_bytes(graph);
    size = bytes.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_canonical_bytes)->Arg(10)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

void BM_graph_hash(benchmark::State& state) {
  const OrchestrationGraph& graph = graph_of(static_cast<std::size_t>(state.range(0)));
  const std::vector<std::uint8_t> hashed = canonical_bytes(with_locations_reset(graph));
  // If graph_hash did not equal fnv1a64 of the reset form, the floor would be hashing different
  // bytes and floor_ratio would compare unlike work, so the case is skipped.
  if (graph_hash(graph) != fnv1a64(hashed)) {
    state.SkipWithError("graph_hash differs from fnv1a64 of the reset canonical form");
    return;
  }
  // Allocation is measured on one untimed call and reported as a per-call total, not summed over
  // iterations.
  const std::size_t allocated = bytes_allocated_by([&] { benchmark::DoNotOptimize(graph_hash(graph)); });

  double hash_seconds = 0;
  double floor_seconds = 0;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    benchmark::DoNotOptimize(graph_hash(graph));
    const Clock::time_point t1 = Clock::now();
    benchmark::DoNotOptimize(fnv1a64(hashed));
    const Clock::time_point t2 = Clock::now();
    const double elapsed = std::chrono::duration<double>(t1 - t0).count();
    // Only graph_hash's time is the manual iteration time; the floor's time feeds floor_ratio
    // alone.
    state.SetIterationTime(elapsed);
    hash_seconds += elapsed;
    floor_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(hashed.size()));
  state.counters["floor_ratio"] = hash_seconds / floor_seconds;
  state.counters["alloc_bytes"] = static_cast<double>(allocated);
}
BENCHMARK(BM_graph_hash)
    ->Arg(10)
    ->Arg(1'000)
    ->Arg(10'000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
