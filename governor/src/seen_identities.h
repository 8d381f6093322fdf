// The duplicate-identity check of validation: which segments have an empty
// identity or one that an earlier segment of the same call already has.
// Internal to the governor; the benchmarks include it to craft identities
// against its hash.
//
// Identities come from outside (message ids, tool-call ids, names users
// chose), and the hash below is unkeyed and invertible, so a caller can make
// every identity land in one probe sequence. No key would stop a caller who
// knows it, so the table does not try to be unpredictable: it counts its
// probes and gives up past a linear budget, and a sort decides the answers
// instead, in O(n log n) steps per eight bytes of shared prefix, for every
// input.
#pragma once

#include <algorithm>    // std::copy, std::fill_n, std::is_sorted, std::sort
#include <array>        // std::array
#include <bit>          // std::bit_width
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint8_t, std::uint32_t, std::uint64_t
#include <cstring>      // std::memcpy
#include <limits>       // std::numeric_limits
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::swap
#include <vector>       // std::vector

#include "context_governor/context.h"

namespace Quillon::Core::Orchestration::detail {

// A hash of identity bytes for the seen-identity table, read eight bytes at
// a time. Only equality is observable through the table, so any hash will do;
// this one avoids the byte-wise loop of std::hash for the short identities
// runtimes use.
inline std::uint64_t identity_hash(std::string_view identity) noexcept {
  constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ULL;
  const char* p = identity.data();
  std::size_t n = identity.size();
  std::uint64_t h = n * kMul;
  for (; n > 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = (h ^ word) * kMul;
    h ^= h >> 32;
  }
  std::uint64_t tail = 0;
  if (n >= 4) {
    std::uint32_t first;
    std::uint32_t last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    tail = (std::uint64_t{first} << 32) | last;
  } else if (n > 0) {
    tail = (std::uint64_t{static_cast<unsigned char>(p[0])} << 16) |
           (std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
           static_cast<unsigned char>(p[n - 1]);
  }
  h = (h ^ tail) * kMul;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 32);
}

// The set of identities seen so far. Only membership is observable, so a flat
// open-addressing table of segment indices stands in for an ordered set of
// copied strings: no string is copied, and there is at most one allocation
// per call (none for a handful of segments). Each slot packs the segment
// index with as many hash bits as the index leaves free, so a probe compares
// identities only when those bits agree.
//
// At a load of at most one half, inserting n identities of well-spread
// hashes meets about n / 2 occupied slots before the free ones, and a probe
// sequence of more than kLongestProbe slots is about as likely as one in
// 10^5 calls of 2^17 identities. The table answers kGaveUp when one insert
// would probe more than that, or when all of them have met more than
// kProbesPerSegment n + kSlackProbes occupied slots, so that crafted
// identities cost at most linear work here. Only collisions are counted,
// so an insert that finds its slot at once costs what it did without the
// budget.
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
    // segments.size() < 2^32 - 1, so an index never has all its bits set and
    // no packed slot equals kEmpty.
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

  // Inserts segments_[index].identity, whose identity_hash is `hash`:
  // kDuplicate when an equal identity is there, kGaveUp when the probe
  // budget ran out (the table then no longer answers for this identity or
  // any later one).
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
      // Only a collision comes here, so only collisions are counted.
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

// Per segment, 1 when its identity is empty or equal to an earlier segment's,
// else 0: the table's answers, decided by sorting instead of hashing.
//
// Identities are sorted eight bytes at a time, most significant chunk
// first: all of them by their first chunk, then each group that agrees on
// it (and is longer) by the next chunk, and so on. Sorting looks only at
// the chunks, a length class and the index, never at whole identities, so
// the work is at most O(n log n) per chunk of the longest prefix an identity
// shares with another, whatever the identities are: a shared prefix costs
// about what reading it costs. Large groups are sorted by a stable radix
// sort, in as many linear passes as their chunks have differing bytes.
// Within a group of equal identities the index decides, so its first is the
// earliest segment.
inline std::vector<std::uint8_t> empty_or_duplicate(std::span<const ContextSegment> segments) {
  struct Keyed {
    std::uint64_t chunk;   // eight bytes from the group's offset, zero-filled
    std::uint32_t index;   // the segment
    std::uint32_t length;  // bytes from that offset on, or 9 for more than eight
  };
  const auto before = [](const Keyed& l, const Keyed& r) {
    if (l.chunk != r.chunk) return l.chunk < r.chunk;
    if (l.length != r.length) return l.length < r.length;
    return l.index < r.index;
  };
  // Groups of identities that agree on every byte before `offset`, each in
  // index order.
  struct Group {
    std::size_t begin;
    std::size_t end;
    std::size_t offset;
  };
  constexpr std::size_t kRadixFrom = 64;  // smaller groups are sorted by comparison

  const std::size_t n = segments.size();
  std::vector<std::uint8_t> flags(n);
  std::vector<Keyed> order(n);
  std::vector<Keyed> spare;
  for (std::uint32_t i = 0; i < n; ++i) order[i].index = i;
  std::vector<Group> groups{{0, n, 0}};
  while (!groups.empty()) {
    const Group g = groups.back();
    groups.pop_back();
    const auto first = order.begin() + static_cast<std::ptrdiff_t>(g.begin);
    const auto last = order.begin() + static_cast<std::ptrdiff_t>(g.end);
    std::uint64_t varying = 0;  // bits in which some chunks of the group differ
    for (auto k = first; k != last; ++k) {
      // A group is split further only where its identities are longer than
      // offset + 8 bytes, so the offset is within every identity.
      const std::string& identity = segments[k->index].identity;
      const std::size_t rest = identity.size() - g.offset;
      k->chunk = 0;
      if (rest != 0) std::memcpy(&k->chunk, identity.data() + g.offset, rest < 8 ? rest : 8);
      k->length = rest > 8 ? 9 : static_cast<std::uint32_t>(rest);
      varying |= k->chunk ^ first->chunk;
      if (g.offset == 0) flags[k->index] = rest == 0;
    }
    if (g.end - g.begin < kRadixFrom) {
      std::sort(first, last, before);
    } else {
      spare.resize(n);
      Keyed* from = order.data() + g.begin;
      Keyed* to = spare.data() + g.begin;
      const std::size_t size = g.end - g.begin;
      for (int shift = 0; shift < 64; shift += 8) {
        if (((varying >> shift) & 0xff) == 0) continue;
        std::array<std::size_t, 257> start{};
        for (std::size_t k = 0; k < size; ++k) ++start[((from[k].chunk >> shift) & 0xff) + 1];
        for (std::size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
        for (std::size_t k = 0; k < size; ++k)
          to[start[(from[k].chunk >> shift) & 0xff]++] = from[k];
        std::swap(from, to);
      }
      if (from != order.data() + g.begin) std::copy(from, from + size, first);
      // The stable passes leave equal chunks in index order; lengths may
      // still be out of order there.
      for (std::size_t b = g.begin; b < g.end;) {
        std::size_t e = b + 1;
        while (e < g.end && order[e].chunk == order[b].chunk) ++e;
        const auto run_first = order.begin() + static_cast<std::ptrdiff_t>(b);
        const auto run_last = order.begin() + static_cast<std::ptrdiff_t>(e);
        if (!std::is_sorted(run_first, run_last, before)) std::sort(run_first, run_last, before);
        b = e;
      }
    }
    for (std::size_t b = g.begin; b < g.end;) {
      std::size_t e = b + 1;
      while (e < g.end && order[e].chunk == order[b].chunk && order[e].length == order[b].length) {
        ++e;
      }
      if (e - b > 1) {
        if (order[b].length > 8) {
          groups.push_back(Group{b, e, g.offset + 8});
        } else {
          // Equal up to here and ending here: equal identities.
          for (std::size_t d = b + 1; d < e; ++d) flags[order[d].index] = 1;
        }
      }
      b = e;
    }
  }
  return flags;
}

}  // namespace Quillon::Core::Orchestration::detail
