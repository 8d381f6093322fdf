// govern on identities crafted against the seen-identity table's hashes,
// beside the same call on ordinary identities of the same length, measured
// in the same iterations. Counter:
//   ordinary_ratio  time with crafted identities / time with ordinary ones;
//                   without the table's probe budgets and sorted fallback it
//                   grows with the segment count (validation turns
//                   quadratic), with them it stays near 1
// The crafted identities share one plain hash, which anyone can craft
// offline, so the table gives up on the plain hash at once; in the cases
// named "plain" that is all, and the keyed hash answers. In the others they
// are also crafted against the keyed hash with this process's key, which
// only code that knows the key can do, so the table gives up on that as
// well and sorting decides. Two calls: "fits" commits at once (validation,
// accounting, the copy of the segments); "checks" is refused under REJECT,
// so it is validation and accounting alone, where the identity check weighs
// most. The segments hold 4 tokens each. The "prefix_N" cases put N equal
// bytes in front of every identity, crafted and ordinary, so that sorting
// them cannot settle anything on their first bytes.
#include <benchmark/benchmark.h>

#include <chrono>            // std::chrono::steady_clock
#include <cstddef>           // std::size_t
#include <cstdint>           // std::int64_t, std::uint32_t
#include <initializer_list>  // std::initializer_list
#include <string>            // std::string
#include <utility>           // std::move
#include <vector>            // std::vector

#include "context_governor/govern.h"
#include "seen_identities.h"
#include "support/crafted_identities.h"
#include "workloads.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_identity_table_crafted(benchmark::State& state, bool refused, std::size_t prefix_bytes,
                               bool plain_only = false) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::string prefix;
  while (prefix.size() < prefix_bytes) prefix += "shared-prefix-16";
  prefix.resize(prefix_bytes);
  std::vector<ContextSegment> ordinary = make_conversation(count, true, RetentionClass::EVICTABLE);
  std::vector<ContextSegment> crafted = ordinary;
  {
    std::vector<std::string> ordinary_ids = Testing::crafted_identities(count, false, prefix);
    std::vector<std::string> crafted_ids =
        plain_only ? Testing::unkeyed_crafted_identities(count, prefix)
                   : Testing::crafted_identities(count, true, prefix);
    for (std::size_t i = 0; i < count; ++i) {
      ordinary[i].identity = std::move(ordinary_ids[i]);
      crafted[i].identity = std::move(crafted_ids[i]);
    }
  }
  const Testing::Answered want =
      plain_only ? Testing::Answered::kByKeyedHash : Testing::Answered::kBySorting;
  if (Testing::answered_by(crafted) != want ||
      Testing::answered_by(ordinary) != Testing::Answered::kByPlainHash) {
    state.SkipWithError("the table does not give up on the crafted identities alone");
    return;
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

void sizes(benchmark::internal::Benchmark* b, std::initializer_list<std::int64_t> counts) {
  for (std::int64_t n : counts) b->Arg(n);
  b->UseManualTime()->Unit(benchmark::kMicrosecond);
}
void short_prefix(benchmark::internal::Benchmark* b) { sizes(b, {1'000, 10'000, 100'000}); }
// A million identities of 256 bytes and more fill a gigabyte, with the
// copies each call makes; of 1 KiB, a hundred thousand.
void prefix_256(benchmark::internal::Benchmark* b) { sizes(b, {1'000, 100'000, 1'000'000}); }
void prefix_1024(benchmark::internal::Benchmark* b) { sizes(b, {1'000, 10'000, 100'000}); }

BENCHMARK_CAPTURE(BM_identity_table_crafted, fits, false, 0)->Apply(short_prefix);
BENCHMARK_CAPTURE(BM_identity_table_crafted, checks, true, 0)->Apply(short_prefix);
BENCHMARK_CAPTURE(BM_identity_table_crafted, fits_prefix_16, false, 16)->Apply(short_prefix);
BENCHMARK_CAPTURE(BM_identity_table_crafted, checks_prefix_16, true, 16)->Apply(short_prefix);
BENCHMARK_CAPTURE(BM_identity_table_crafted, fits_prefix_256, false, 256)->Apply(prefix_256);
BENCHMARK_CAPTURE(BM_identity_table_crafted, checks_prefix_256, true, 256)->Apply(prefix_256);
BENCHMARK_CAPTURE(BM_identity_table_crafted, fits_prefix_1024, false, 1024)->Apply(prefix_1024);
BENCHMARK_CAPTURE(BM_identity_table_crafted, checks_prefix_1024, true, 1024)->Apply(prefix_1024);
BENCHMARK_CAPTURE(BM_identity_table_crafted, fits_plain, false, 0, true)->Apply(short_prefix);
BENCHMARK_CAPTURE(BM_identity_table_crafted, checks_plain, true, 0, true)->Apply(short_prefix);
BENCHMARK_CAPTURE(BM_identity_table_crafted, checks_plain_prefix_16, true, 16, true)
    ->Apply(short_prefix);
BENCHMARK_CAPTURE(BM_identity_table_crafted, checks_plain_prefix_256, true, 256, true)
    ->Apply(prefix_256);
BENCHMARK_CAPTURE(BM_identity_table_crafted, checks_plain_prefix_1024, true, 1024, true)
    ->Apply(prefix_1024);

}  // namespace
