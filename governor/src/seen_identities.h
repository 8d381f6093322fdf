// The duplicate-identity check of validation: which segments have an empty
// identity or one that an earlier segment of the same call already has.
// Internal to the governor; the benchmarks include it to craft identities
// against its hash.
//
// Identities come from outside (message ids, tool-call ids, names users
// chose), and the hash below is unkeyed and invertible, so a caller can make
// every identity land in one probe sequence. No key would stop a caller who
// knows it, so the table does not try to be unpredictable: it counts its
// probes and gives up past a linear budget, and the sorted fallback decides
// the rest in O(n log n) comparisons, for every input.
#pragma once

#include <algorithm>    // std::fill_n, std::sort
#include <array>        // std::array
#include <bit>          // std::bit_width
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint8_t, std::uint32_t, std::uint64_t
#include <cstring>      // std::memcpy
#include <limits>       // std::numeric_limits
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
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
// hashes takes about 1.5 n probes, and a probe sequence of more than
// kLongestProbe slots is about as likely as one in 10^5 calls of 2^17
// identities. The table answers kGaveUp when one insert would probe more
// than that, or all of them more than kProbesPerSegment n + kSlackProbes,
// so that crafted identities cost at most linear work here.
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
    std::size_t slot = hash & mask_;
    for (std::size_t probes = 1; probes <= kLongestProbe; ++probes, slot = (slot + 1) & mask_) {
      const std::uint32_t held = slots_[slot];
      if (held == kEmpty) {
        slots_[slot] = tag | index;
        return spend(probes, Insert::kNew);
      }
      if ((held & ~index_mask_) == tag && segments_[held & index_mask_].identity == identity) {
        return spend(probes, Insert::kDuplicate);
      }
    }
    return Insert::kGaveUp;
  }

 private:
  Insert spend(std::size_t probes, Insert answer) noexcept {
    if (probes > probes_left_) return Insert::kGaveUp;
    probes_left_ -= probes;
    return answer;
  }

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
// else 0: the table's answers, decided by sorting instead of hashing, in
// O(n log n) identity comparisons whatever the identities are.
inline std::vector<std::uint8_t> empty_or_duplicate(std::span<const ContextSegment> segments) {
  // Any order that keeps equal identities together will do. Segments are
  // put in order of their first eight bytes by a stable radix sort, which
  // costs a few linear passes and touches no segment; only runs of equal
  // first bytes are then sorted by length and whole identity, and index
  // order breaks ties there, so the first of each run of equal identities
  // is the earliest segment.
  struct Keyed {
    std::uint64_t prefix;  // the first eight bytes, zero-filled
    std::uint32_t index;
    std::uint32_t length;  // the identity's length, or 9 for any longer one
  };
  const std::size_t n = segments.size();
  std::vector<Keyed> order(n);
  std::vector<Keyed> spare(n);
  std::uint64_t varying = 0;  // bits in which some prefixes differ
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::string& identity = segments[i].identity;
    std::uint64_t prefix = 0;
    std::memcpy(&prefix, identity.data(), identity.size() < 8 ? identity.size() : 8);
    order[i] =
        Keyed{prefix, i, identity.size() > 8 ? 9 : static_cast<std::uint32_t>(identity.size())};
    varying |= prefix ^ order[0].prefix;
  }
  for (int shift = 0; shift < 64; shift += 8) {
    if (((varying >> shift) & 0xff) == 0) continue;
    std::array<std::size_t, 257> start{};
    for (const Keyed& k : order) ++start[((k.prefix >> shift) & 0xff) + 1];
    for (std::size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
    for (const Keyed& k : order) spare[start[(k.prefix >> shift) & 0xff]++] = k;
    order.swap(spare);
  }
  const auto identity_of = [segments](const Keyed& k) -> const std::string& {
    return segments[k.index].identity;
  };
  for (std::size_t begin = 0; begin < n;) {
    std::size_t end = begin + 1;
    while (end < n && order[end].prefix == order[begin].prefix) ++end;
    if (end - begin > 1) {
      std::sort(order.begin() + static_cast<std::ptrdiff_t>(begin),
                order.begin() + static_cast<std::ptrdiff_t>(end),
                [&identity_of](const Keyed& l, const Keyed& r) {
                  if (l.length != r.length) return l.length < r.length;
                  const int c = l.length > 8 ? identity_of(l).compare(identity_of(r)) : 0;
                  return c != 0 ? c < 0 : l.index < r.index;
                });
    }
    begin = end;
  }
  // A prefix and a length of at most eight bytes are the whole identity.
  const auto same = [&identity_of](const Keyed& l, const Keyed& r) {
    return l.prefix == r.prefix && l.length == r.length &&
           (l.length <= 8 || identity_of(l) == identity_of(r));
  };
  std::vector<std::uint8_t> flags(n);
  for (std::size_t k = 0; k < n; ++k) {
    flags[order[k].index] = order[k].length == 0 || (k > 0 && same(order[k - 1], order[k]));
  }
  return flags;
}

}  // namespace Quillon::Core::Orchestration::detail
