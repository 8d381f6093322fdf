// The duplicate-identity check of govern on ordinary identities, three ways
// in the same iterations, each as govern runs it (every identity hashed and
// its slot prefetched eight segments ahead, then inserted):
//   current   the governor's table: the plain hash, the keyed one only once
//             the table gives up on the plain one
//   keyed     the same table under the keyed hash (SipHash-1-3) throughout
//   baseline  the table as it was before it had a keyed hash: the plain hash
//             alone, with one budget (kept here, below, for this comparison)
// Counters: baseline_ratio = current / baseline and keyed_ratio = keyed /
// baseline (time), and ns per identity of each. The identities are those of
// the govern benchmarks' conversations ("system", "turn-N", "input").
#include <benchmark/benchmark.h>

#include <algorithm>  // std::fill_n, std::min
#include <array>      // std::array
#include <bit>        // std::bit_width
#include <chrono>     // std::chrono::steady_clock
#include <cstddef>    // std::size_t
#include <cstdint>    // std::int64_t, std::uint32_t, std::uint64_t
#include <cstring>    // std::memcpy
#include <limits>     // std::numeric_limits
#include <span>       // std::span
#include <string_view>  // std::string_view
#include <vector>     // std::vector

#include "seen_identities.h"
#include "workloads.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;
namespace detail = Quillon::Core::Orchestration::detail;

// ---- The table before it had a keyed hash, for comparison only -----------

namespace baseline {

inline std::uint64_t identity_hash(std::string_view identity) noexcept {
  return detail::plain_identity_hash(identity);  // the same function, unchanged
}

class SeenIdentities {
 public:
  enum class Insert : std::uint8_t { kNew, kDuplicate, kGaveUp };

  static constexpr std::size_t kProbesPerSegment = 4;
  static constexpr std::size_t kSlackProbes = 64;
  static constexpr std::size_t kLongestProbe = 128;

  explicit SeenIdentities(std::span<const ContextSegment> segments)
      : segments_(segments), probes_left_(kProbesPerSegment * segments.size() + kSlackProbes) {
    std::size_t capacity = kInlineSlots;
    while (capacity < 2 * segments.size()) capacity *= 2;
    if (capacity == kInlineSlots) {
      slots_ = inline_slots_.data();
    } else {
      heap_slots_.resize(capacity);
      slots_ = heap_slots_.data();
    }
    std::fill_n(slots_, capacity, kEmpty);
    mask_ = capacity - 1;
    const auto index_bits = static_cast<int>(std::bit_width(segments.size()));
    index_mask_ = static_cast<std::uint32_t>((std::uint64_t{1} << index_bits) - 1);
  }
  SeenIdentities(const SeenIdentities&) = delete;
  SeenIdentities& operator=(const SeenIdentities&) = delete;

  void prefetch([[maybe_unused]] std::uint64_t hash) const noexcept {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(slots_ + (hash & mask_), 1);
#endif
  }

  Insert insert(std::uint32_t index, std::uint64_t hash) {
    const std::uint32_t tag = static_cast<std::uint32_t>(hash >> 32) & ~index_mask_;
    const std::string_view identity = segments_[index].identity;
    const std::size_t start = hash & mask_;
    for (std::size_t slot = start;;) {
      const std::uint32_t held = slots_[slot];
      if (held == kEmpty) {
        slots_[slot] = tag | index;
        return Insert::kNew;
      }
      if ((held & ~index_mask_) == tag && segments_[held & index_mask_].identity == identity) {
        return Insert::kDuplicate;
      }
      slot = (slot + 1) & mask_;
      if (probes_left_ == 0 || ((slot - start) & mask_) >= kLongestProbe || slot == start) {
        return Insert::kGaveUp;
      }
      --probes_left_;
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t kInlineSlots = 64;
  std::span<const ContextSegment> segments_;
  std::size_t probes_left_;
  std::array<std::uint32_t, kInlineSlots> inline_slots_;
  std::vector<std::uint32_t> heap_slots_;
  std::uint32_t* slots_ = nullptr;
  std::size_t mask_ = 0;
  std::uint32_t index_mask_ = 0;
};

}  // namespace baseline

// How many identities are empty or repeated, found as govern finds them:
// `Table` made by `make`, hashes from `hash`.
template <typename Table, typename Make, typename Hash>
[[gnu::noinline]] std::size_t offending(std::span<const ContextSegment> segments, const Make& make,
                                        const Hash& hash) {
  constexpr std::size_t kAhead = 8;
  std::array<std::uint64_t, kAhead> ahead{};
  Table seen = make(segments);
  std::size_t found = 0;
  const std::size_t count = segments.size();
  for (std::size_t next = 0; next < count + kAhead; ++next) {
    if (next >= kAhead) {
      const std::size_t i = next - kAhead;
      if (segments[i].identity.empty() ||
          seen.insert(static_cast<std::uint32_t>(i), ahead[i % kAhead]) != Table::Insert::kNew) {
        ++found;
      }
    }
    if (next < count) {
      ahead[next % kAhead] = hash(segments[next].identity);
      seen.prefetch(ahead[next % kAhead]);
    }
  }
  return found;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_identity_check(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::vector<ContextSegment> segments =
      make_conversation(count, true, RetentionClass::EVICTABLE);
  const detail::IdentityHashKey& key = detail::identity_hash_key();
  using Table = detail::SeenIdentities;
  const auto current = [&] {
    return offending<Table>(
        segments, [](auto s) { return Table(s, Table::Hash::kPlain); },
        [](std::string_view id) { return detail::plain_identity_hash(id); });
  };
  const auto keyed = [&] {
    return offending<Table>(
        segments, [](auto s) { return Table(s, Table::Hash::kKeyed); },
        [&key](std::string_view id) { return detail::identity_hash(id, key); });
  };
  const auto before = [&] {
    return offending<baseline::SeenIdentities>(
        segments, [](auto s) { return baseline::SeenIdentities(s); },
        [](std::string_view id) { return baseline::identity_hash(id); });
  };
  if (current() != 0 || keyed() != 0 || before() != 0) {
    state.SkipWithError("ordinary identities were found repeated");
    return;
  }
  // The plain table must answer for every identity on its own, as govern's
  // does for ordinary ones, or the current figure would not be govern's.
  {
    Table seen(segments, Table::Hash::kPlain);
    for (std::size_t i = 0; i < count; ++i) {
      if (seen.insert(static_cast<std::uint32_t>(i),
                      detail::plain_identity_hash(segments[i].identity)) != Table::Insert::kNew) {
        state.SkipWithError("the plain table gave up on ordinary identities");
        return;
      }
    }
  }

  double current_seconds = 0;
  double keyed_seconds = 0;
  double before_seconds = 0;
  std::size_t round = 0;
  for (auto _ : state) {
    // The order turns every round, so that no one of them always runs
    // first, with the caches the one before left.
    Clock::duration took[3];
    const auto run = [&](int which) {
      const Clock::time_point t0 = Clock::now();
      std::size_t found = which == 0 ? current() : which == 1 ? keyed() : before();
      benchmark::DoNotOptimize(found);
      took[which] = Clock::now() - t0;
    };
    for (std::size_t k = 0; k < 3; ++k) run(static_cast<int>((round + k) % 3));
    ++round;
    state.SetIterationTime(seconds(took[0]));
    current_seconds += seconds(took[0]);
    keyed_seconds += seconds(took[1]);
    before_seconds += seconds(took[2]);
  }
  const double per = 1e9 / static_cast<double>(state.iterations()) / static_cast<double>(count);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
  state.counters["baseline_ratio"] = current_seconds / before_seconds;
  state.counters["keyed_ratio"] = keyed_seconds / before_seconds;
  state.counters["ns_per_id"] = current_seconds * per;
  state.counters["keyed_ns_per_id"] = keyed_seconds * per;
  state.counters["baseline_ns_per_id"] = before_seconds * per;
}

BENCHMARK(BM_identity_check)
    ->Arg(16)
    ->Arg(100)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
