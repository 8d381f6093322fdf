// govern on identities crafted against the seen-identity table's own hash,
// beside the same call on ordinary identities of the same length, measured
// in the same iterations. Counter:
//   ordinary_ratio  time with crafted identities / time with ordinary ones;
//                   without the table's probe budget and sorted fallback it
//                   grows with the segment count (validation turns
//                   quadratic), with them it stays near 1
// Two calls: "fits" commits at once (validation, accounting, the copy of the
// segments); "checks" is refused under REJECT, so it is validation and
// accounting alone, where the identity check weighs most. The segments hold
// 4 tokens each. The "shared_prefix" cases put 16 equal bytes in front of
// every identity, crafted and ordinary, so that sorting them cannot settle
// anything on their first bytes.
#include <benchmark/benchmark.h>

#include <chrono>   // std::chrono::steady_clock
#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint64_t
#include <string>   // std::string
#include <vector>   // std::vector

#include "context_governor/govern.h"
#include "seen_identities.h"
#include "support/crafted_identities.h"
#include "workloads.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_identity_table_crafted(benchmark::State& state, bool refused, const char* prefix) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<ContextSegment> ordinary = make_conversation(count, true, RetentionClass::EVICTABLE);
  std::vector<ContextSegment> crafted = ordinary;
  const std::vector<std::string> ordinary_ids = Testing::crafted_identities(count, false, prefix);
  const std::vector<std::string> crafted_ids = Testing::crafted_identities(count, true, prefix);
  const std::uint64_t one_hash = detail::identity_hash(crafted_ids[0]);
  for (std::size_t i = 0; i < count; ++i) {
    if (detail::identity_hash(crafted_ids[i]) != one_hash) {
      state.SkipWithError("crafted identities do not share one hash");
      return;
    }
    ordinary[i].identity = ordinary_ids[i];
    crafted[i].identity = crafted_ids[i];
  }

  ContextPolicy policy;
  policy.overflow_policy = OverflowPolicy::REJECT;
  policy.window = totals_of(ordinary).all + (refused ? 0 : 1);
  policy.output_reserve = 1;
  for (const std::vector<ContextSegment>* segments : {&ordinary, &crafted}) {
    const GovernanceResult result = govern(policy, *segments, nullptr, nullptr, false);
    if (result.context.has_value() == refused || (refused && result.errors.size() != 1)) {
      state.SkipWithError("the call did not end as the case requires");
      return;
    }
  }

  double crafted_seconds = 0;
  double ordinary_seconds = 0;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    {
      GovernanceResult result = govern(policy, crafted, nullptr, nullptr, false);
      benchmark::DoNotOptimize(result);
    }
    const Clock::time_point t1 = Clock::now();
    {
      GovernanceResult result = govern(policy, ordinary, nullptr, nullptr, false);
      benchmark::DoNotOptimize(result);
    }
    const Clock::time_point t2 = Clock::now();
    state.SetIterationTime(seconds(t1 - t0));
    crafted_seconds += seconds(t1 - t0);
    ordinary_seconds += seconds(t2 - t1);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
  state.counters["ordinary_ratio"] = crafted_seconds / ordinary_seconds;
}

void sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : {1'000, 10'000, 100'000}) b->Arg(n);
  b->UseManualTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(BM_identity_table_crafted, fits, false, "")->Apply(sizes);
BENCHMARK_CAPTURE(BM_identity_table_crafted, checks, true, "")->Apply(sizes);
BENCHMARK_CAPTURE(BM_identity_table_crafted, fits_shared_prefix, false, "shared-prefix-16")
    ->Apply(sizes);
BENCHMARK_CAPTURE(BM_identity_table_crafted, checks_shared_prefix, true, "shared-prefix-16")
    ->Apply(sizes);

}  // namespace
