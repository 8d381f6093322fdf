// govern on generated conversations, each case timed against its floor: the
// cost of copying just the segments and tokens the call returns into fresh
// containers, measured in the same iterations so that both see the same
// machine. Counters:
//   floor_ratio   govern time / floor time
//   alloc_ratio   bytes govern allocates per call / bytes the returned
//                 context holds (buffers of its vectors, heap parts of its
//                 strings, token arrays)
//   checks_ratio  time of the checks every call makes before it can fit
//                 anything (validation, policy hash, accounting: govern on
//                 the same segments under REJECT with half the budget) /
//                 floor time; the floor copies only what is kept, the checks
//                 read every segment
//   ns_per_seg    govern time per input segment; at most ~1.2x from one
//                 size to the next tenfold one keeps growth within n log n
//   floor_ns_per_seg  the floor's time per input segment, which shows how
//                 much of that growth the memory hierarchy imposes on any
//                 copy of the result
#include <benchmark/benchmark.h>

#include <algorithm>  // std::equal
#include <chrono>     // std::chrono::steady_clock
#include <cstddef>    // std::size_t
#include <string>     // std::string
#include <vector>     // std::vector

#include "alloc_counter.h"
#include "context_governor/govern.h"
#include "context_governor/prepared_policy.h"
#include "context_governor/replay_store.h"
#include "workloads.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

enum class Case {
  kFits,         // every budget holds: commit at once
  kTruncate,     // half the history tokens dropped
  kSummarise,    // half the history tokens summarised, records written to a fresh store
  kReplay,       // the same call again, every summary replayed from that store
  kExternalize,  // half the history tokens externalised, no store
};

constexpr std::uint64_t kOutputReserve = 512;

// Generating 100,000 segments takes a while and google benchmark calls a
// case several times; the last conversation is kept for the next call.
const std::vector<ContextSegment>& conversation(std::size_t count, bool tiny,
                                                RetentionClass history) {
  static std::vector<ContextSegment> cached;
  static std::size_t cached_count = 0;
  static bool cached_tiny = false;
  static RetentionClass cached_history = RetentionClass::REQUIRED;
  if (cached.empty() || cached_count != count || cached_tiny != tiny || cached_history != history) {
    cached.clear();
    cached.shrink_to_fit();
    cached = make_conversation(count, tiny, history);
    cached_count = count;
    cached_tiny = tiny;
    cached_history = history;
  }
  return cached;
}

ContextPolicy policy_for(Case kind, const TokenTotals& totals) {
  ContextPolicy policy;
  policy.output_reserve = kOutputReserve;
  policy.model_id = "model-7";
  policy.prompt_id = "prompt-3";
  policy.loss_budget = 100000;
  switch (kind) {
    case Case::kFits:
      policy.overflow_policy = OverflowPolicy::TRUNCATE;
      policy.window = totals.all + kOutputReserve;
      return policy;
    case Case::kTruncate:
      policy.overflow_policy = OverflowPolicy::TRUNCATE;
      break;
    case Case::kSummarise:
    case Case::kReplay:
      policy.overflow_policy = OverflowPolicy::SUMMARISE;
      policy.transform_id = "summary-engine";
      break;
    case Case::kExternalize:
      policy.overflow_policy = OverflowPolicy::EXTERNALIZE;
      policy.transform_id = "archive-adapter";
      break;
  }
  policy.window = totals.all - totals.history / 2 + kOutputReserve;
  return policy;
}

// One kept segment of the floor: whose fields to copy and which tokens.
struct Kept {
  const ContextSegment* source;
  const TokenId* tokens;
  std::size_t token_count;
};

// The kept segments of `context`, their tokens taken from the caller's
// segment where they are a suffix of it (truncation) and from the context
// otherwise (transform output).
std::vector<Kept> kept_of(const GovernedContext& context,
                          const std::vector<ContextSegment>& segments) {
  std::vector<Kept> kept;
  kept.reserve(context.segments.size());
  std::size_t j = 0;
  for (const ContextSegment& out : context.segments) {
    while (segments[j].identity != out.identity) ++j;
    const ContextSegment& source = segments[j];
    const std::size_t n = out.tokens.size();
    const TokenId* tokens = out.tokens.data();
    if (n <= source.tokens.size() &&
        std::equal(out.tokens.begin(), out.tokens.end(),
                   source.tokens.end() - static_cast<std::ptrdiff_t>(n))) {
      tokens = source.tokens.data() + (source.tokens.size() - n);
    }
    kept.push_back(Kept{&source, tokens, n});
  }
  return kept;
}

std::vector<ContextSegment> build_floor(const std::vector<Kept>& kept) {
  std::vector<ContextSegment> out;
  out.reserve(kept.size());
  for (const Kept& k : kept) {
    ContextSegment& segment = out.emplace_back();
    segment.identity = k.source->identity;
    segment.category = k.source->category;
    segment.retention = k.source->retention;
    segment.sequence = k.source->sequence;
    segment.content_id = k.source->content_id;
    segment.tokens.assign(k.tokens, k.tokens + k.token_count);
  }
  return out;
}

const std::size_t kSsoCapacity = std::string().capacity();

std::size_t heap_bytes(const std::string& s) {
  return s.capacity() > kSsoCapacity ? s.capacity() + 1 : 0;
}

template <typename T>
std::size_t heap_bytes(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

std::size_t context_bytes(const GovernedContext& context) {
  std::size_t bytes = heap_bytes(context.segments);
  for (const ContextSegment& s : context.segments) {
    bytes += heap_bytes(s.identity) + heap_bytes(s.tokens);
  }
  bytes += heap_bytes(context.evicted);
  for (const std::string& e : context.evicted) bytes += heap_bytes(e);
  bytes += heap_bytes(context.transforms);
  for (const TransformProvenance& t : context.transforms) {
    bytes += heap_bytes(t.operation_identity) + heap_bytes(t.parent) + heap_bytes(t.transform_id) +
             heap_bytes(t.model_id) + heap_bytes(t.prompt_id) + heap_bytes(t.output_tokens);
  }
  return bytes;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_govern(benchmark::State& state, Case kind, bool tiny, bool prepare) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const RetentionClass history = (kind == Case::kSummarise || kind == Case::kReplay)
                                     ? RetentionClass::SUMMARISABLE
                                     : RetentionClass::EVICTABLE;
  const std::vector<ContextSegment>& segments = conversation(count, tiny, history);
  const ContextPolicy plain = policy_for(kind, totals_of(segments));
  // Preparing happens once per session, outside the timed calls.
  const PreparedPolicy prepared(plain);
  const auto call = [&](IContextTransform* t, ReplayStore* s, bool r) {
    return prepare ? govern(prepared, segments, t, s, r) : govern(plain, segments, t, s, r);
  };
  KeepTail keep_tail;
  IContextTransform* transform =
      (kind == Case::kFits || kind == Case::kTruncate) ? nullptr : &keep_tail;
  const bool replay = kind == Case::kReplay;

  // The replay case reads the records a fresh call wrote.
  ReplayStore filled;
  if (replay) {
    const GovernanceResult first = call(transform, &filled, false);
    if (!first.context || filled.empty()) {
      state.SkipWithError("the call that fills the replay store failed");
      return;
    }
  }
  const auto store_for = [&](ReplayStore& fresh) -> ReplayStore* {
    if (kind == Case::kSummarise) return &fresh;
    if (kind == Case::kReplay) return &filled;
    return nullptr;
  };

  GovernanceResult reference;
  ReplayStore reference_store;
  const std::size_t allocated =
      bytes_allocated_by([&] { reference = call(transform, store_for(reference_store), replay); });
  if (!reference.context) {
    state.SkipWithError(reference.errors.empty() ? "no context" : reference.errors[0].c_str());
    return;
  }
  const std::vector<Kept> kept = kept_of(*reference.context, segments);
  ContextPolicy rejecting = policy_for(Case::kTruncate, totals_of(segments));
  rejecting.overflow_policy = OverflowPolicy::REJECT;

  double govern_seconds = 0;
  double floor_seconds = 0;
  double checks_seconds = 0;
  for (auto _ : state) {
    // A fresh store per call; making and dropping it is not the call's work.
    ReplayStore fresh;
    ReplayStore* store = store_for(fresh);
    const Clock::time_point t0 = Clock::now();
    {
      GovernanceResult result = call(transform, store, replay);
      benchmark::DoNotOptimize(result);
    }
    const Clock::time_point t1 = Clock::now();
    {
      std::vector<ContextSegment> floor = build_floor(kept);
      benchmark::DoNotOptimize(floor);
    }
    const Clock::time_point t2 = Clock::now();
    {
      GovernanceResult rejected = govern(rejecting, segments, nullptr, nullptr, false);
      benchmark::DoNotOptimize(rejected);
    }
    const Clock::time_point t3 = Clock::now();
    state.SetIterationTime(seconds(t1 - t0));
    govern_seconds += seconds(t1 - t0);
    floor_seconds += seconds(t2 - t1);
    checks_seconds += seconds(t3 - t2);
  }

  const auto iterations = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
  state.counters["floor_ratio"] = govern_seconds / floor_seconds;
  state.counters["checks_ratio"] = checks_seconds / floor_seconds;
  state.counters["alloc_ratio"] =
      static_cast<double>(allocated) / static_cast<double>(context_bytes(*reference.context));
  state.counters["ns_per_seg"] = govern_seconds * 1e9 / iterations / static_cast<double>(count);
  state.counters["floor_ns_per_seg"] =
      floor_seconds * 1e9 / iterations / static_cast<double>(count);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : {16, 100, 1'000, 10'000, 100'000}) b->Arg(n);
  b->UseManualTime()->Unit(benchmark::kMicrosecond);
}

void many_tiny(benchmark::internal::Benchmark* b) {
  b->Arg(100'000)->UseManualTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(BM_govern, fits, Case::kFits, false, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_govern, fits_prepared, Case::kFits, false, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_govern, truncate, Case::kTruncate, false, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_govern, truncate_prepared, Case::kTruncate, false, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_govern, summarise, Case::kSummarise, false, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_govern, summarise_replay, Case::kReplay, false, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_govern, externalize, Case::kExternalize, false, false)->Apply(sizes);

BENCHMARK_CAPTURE(BM_govern, fits_tiny, Case::kFits, true, false)->Apply(many_tiny);
BENCHMARK_CAPTURE(BM_govern, truncate_tiny, Case::kTruncate, true, false)->Apply(many_tiny);
BENCHMARK_CAPTURE(BM_govern, summarise_tiny, Case::kSummarise, true, false)->Apply(many_tiny);
BENCHMARK_CAPTURE(BM_govern, summarise_replay_tiny, Case::kReplay, true, false)->Apply(many_tiny);
BENCHMARK_CAPTURE(BM_govern, externalize_tiny, Case::kExternalize, true, false)->Apply(many_tiny);

}  // namespace
