// Identity hashing: raw fnv1a64 throughput, the policy hash every govern
// call takes, and the operation identity every transform step takes.
#include <cstddef>  // std::size_t
#include <cstdint>  // std::int64_t, std::uint8_t
#include <random>   // std::mt19937_64
#include <vector>   // std::vector

#include <benchmark/benchmark.h>

#include "context_governor/identity.h"
#include "selfcheck/fixtures.h"
#include "workloads.h"

namespace {

using namespace bench;

void BM_fnv1a64(benchmark::State& state) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(state.range(0)));
  // A fixed seed gives every run the same random bytes. DoNotOptimize on the data each iteration
  // keeps the hash from being computed once and reused.
  std::mt19937_64 rng(42);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(rng());
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes.data());
    benchmark::DoNotOptimize(fnv1a64(bytes));
  }
  // Throughput counts the whole buffer, range(0) bytes, once per iteration.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_fnv1a64)->Arg(16)->Arg(256)->Arg(4096)->Arg(1 << 20);

void BM_hash_policy(benchmark::State& state) {
  const ContextPolicy policy = Fixtures::make_policy(OverflowPolicy::SUMMARISE);
  for (auto _ : state) benchmark::DoNotOptimize(hash_policy(policy));
}
BENCHMARK(BM_hash_policy);

void BM_operation_identity_of(benchmark::State& state) {
  const ContextPolicy policy = Fixtures::make_policy(OverflowPolicy::SUMMARISE);
  // A three-segment conversation is built, and segments[1] is passed as the segment whose identity
  // is taken.
  const std::vector<ContextSegment> segments =
      make_conversation(3, false, RetentionClass::SUMMARISABLE);
  // The policy hash is computed once before the loop, so only operation_identity_of is timed.
  const std::uint64_t policy_hash = hash_policy(policy);
  for (auto _ : state) {
    benchmark::DoNotOptimize(operation_identity_of(policy, segments[1], 100, policy_hash));
  }
}
BENCHMARK(BM_operation_identity_of);

}  // namespace
