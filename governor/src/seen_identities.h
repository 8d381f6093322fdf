// The duplicate-identity check of validation: which segments have an empty
// identity or one that an earlier segment of the same call already has.
// Internal to the governor; the tests and benchmarks include it to craft
// identities against its hashes.
//
// Identities come from outside (message ids, tool-call ids, names users
// chose). A call first hashes them with a plain hash, fast on the short
// identities runtimes use; it is unkeyed and invertible, so anyone can craft
// identities that collide in it, and the table gives up on it after a tight
// budget of collisions. The call then starts over with a hash keyed with a
// key drawn once per process, in which no one outside the process can work
// out identities that collide. Code inside the process can still read the
// key, and so can anyone who learns it; so the keyed table also counts its
// probes and gives up past a linear budget, and a sort decides the answers
// instead, in a few linear passes per distinguishing chunk plus one pass
// over any prefix that a whole group of identities shares, for every input.
#pragma once

#include <algorithm>    // std::clamp, std::copy, std::fill_n, std::is_sorted, std::min, std::sort
#include <array>        // std::array
#include <bit>          // std::bit_width, std::rotl
#include <chrono>       // std::chrono::steady_clock
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint8_t, std::uint32_t, std::uint64_t, std::uintptr_t
#include <cstring>      // std::memcmp, std::memcpy, std::memset
#include <limits>       // std::numeric_limits
#include <memory>       // std::unique_ptr
#include <random>       // std::random_device
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::swap
#include <vector>       // std::vector

#include "context_governor/context.h"

namespace Quillon::Core::Orchestration::detail {

// The first hash a call's table uses: unkeyed, one multiply per eight bytes.
// Only equality is observable through the table, so any hash will do while
// identities are ordinary ones.
inline std::uint64_t plain_identity_hash(std::string_view identity) noexcept {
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

// The keyed hash's 128-bit key.
struct IdentityHashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// This process's key, drawn from std::random_device on first use. Where the
// device fails, the clock and the addresses of this code and of a stack
// variable stand in: still not known ahead of the run, and only speed
// depends on the key, never an answer.
inline const IdentityHashKey& identity_hash_key() noexcept {
  static const IdentityHashKey key = [] {
    IdentityHashKey drawn;
    try {
      std::random_device device;
      drawn.k0 = (std::uint64_t{device()} << 32) ^ device();
      drawn.k1 = (std::uint64_t{device()} << 32) ^ device();
    } catch (...) {
      const int local = 0;
      drawn.k0 =
          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) *
          0x9e3779b97f4a7c15ULL;
      drawn.k1 = (reinterpret_cast<std::uintptr_t>(&local) * 0xbf58476d1ce4e5b9ULL) ^
                 reinterpret_cast<std::uintptr_t>(&identity_hash_key);
    }
    return drawn;
  }();
  return key;
}

// SipHash-1-3 of identity bytes under a key: a keyed hash built so that
// without the key, inputs that collide cannot be found any faster than by
// trying. Words are read in the machine's byte order; the value is only ever
// compared within one process.
class IdentityHasher {
 public:
  explicit IdentityHasher(const IdentityHashKey& key) noexcept
      : v0_(key.k0 ^ 0x736f6d6570736575ULL),
        v1_(key.k1 ^ 0x646f72616e646f6dULL),
        v2_(key.k0 ^ 0x6c7967656e657261ULL),
        v3_(key.k1 ^ 0x7465646279746573ULL) {}

  // Takes in the next eight bytes.
  void word(std::uint64_t m) noexcept {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  // The hash once `tail` (fewer than eight bytes) ends an input of `length`
  // bytes in all.
  std::uint64_t finish(const char* tail, std::size_t n, std::size_t length) noexcept {
    std::uint64_t last = static_cast<std::uint64_t>(length) << 56;
    for (std::size_t i = 0; i < n; ++i) {
      last |= std::uint64_t{static_cast<unsigned char>(tail[i])} << (8 * i);
    }
    word(last);
    v2_ ^= 0xff;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() noexcept {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }

  std::uint64_t v0_;
  std::uint64_t v1_;
  std::uint64_t v2_;
  std::uint64_t v3_;
};

// The keyed hash of an identity.
inline std::uint64_t identity_hash(std::string_view identity, const IdentityHashKey& key) noexcept {
  IdentityHasher hasher(key);
  const char* p = identity.data();
  std::size_t n = identity.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    hasher.word(word);
  }
  return hasher.finish(p, n, identity.size());
}

inline std::uint64_t identity_hash(std::string_view identity) noexcept {
  return identity_hash(identity, identity_hash_key());
}

// The set of identities seen so far. Only membership is observable, so a flat
// open-addressing table of segment indices stands in for an ordered set of
// copied strings: no string is copied, and there is at most one allocation
// per call (none for a handful of segments). Each slot packs the segment
// index with as many hash bits as the index leaves free, so a probe compares
// identities only when those bits agree.
//
// At a load of at most one half, inserting identities of well-spread hashes
// meets about one occupied slot per two identities before the free ones,
// from the first insert of a call to the last, and long probe sequences are
// rare. The table answers kGaveUp when one insert would probe more than its
// longest probe, or when the inserts so far have met more occupied slots
// than the segments up to the current one allow, so that crafted
// identities cost at most linear work here, and identities crafted to
// collide from the start of a call make it give up after a few of them
// rather than after the budget of the whole call. Under the plain hash the
// budgets are tighter (2 collisions per segment so far and 64 more, 64
// slots, and 8 + n / 64 identities compared in vain, where an equal tag of
// a different identity is a chance of one in 2^(32 - index bits) per
// collision), so that identities crafted against it cost little before the
// keyed hash takes over; ordinary identities that exceed them only cost the
// call the keyed hash. Under the keyed hash, where giving up costs the call
// a sort, they are looser (4 per segment so far and 64 more, 128 slots, no
// limit). Only collisions are counted.
class SeenIdentities {
 public:
  enum class Insert : std::uint8_t { kNew, kDuplicate, kGaveUp };
  enum class Hash : std::uint8_t { kPlain, kKeyed };

  static constexpr std::size_t kPlainProbesPerSegment = 2;
  static constexpr std::size_t kPlainLongestProbe = 64;
  static constexpr std::size_t kPlainMismatchesPer = 64;  // segments per vain comparison
  static constexpr std::size_t kPlainSlackMismatches = 8;
  static constexpr std::size_t kProbesPerSegment = 4;
  static constexpr std::size_t kSlackProbes = 64;
  static constexpr std::size_t kLongestProbe = 128;

  explicit SeenIdentities(std::span<const ContextSegment> segments, Hash hash = Hash::kKeyed)
      : segments_(segments) {
    std::size_t capacity = kInlineSlots;
    while (capacity < 2 * segments.size()) capacity *= 2;
    if (capacity == kInlineSlots) {
      slots_ = inline_slots_.data();
    } else {
      heap_slots_.resize(capacity);
      slots_ = heap_slots_.data();
    }
    mask_ = capacity - 1;
    // segments.size() < 2^32 - 1, so an index never has all its bits set and
    // no packed slot equals kEmpty.
    const auto index_bits = static_cast<int>(std::bit_width(segments.size()));
    index_mask_ = static_cast<std::uint32_t>((std::uint64_t{1} << index_bits) - 1);
    std::fill_n(slots_, mask_ + 1, kEmpty);
    budgets(hash);
  }
  SeenIdentities(const SeenIdentities&) = delete;
  SeenIdentities& operator=(const SeenIdentities&) = delete;

  // Empties the table for hashes of the other kind, with that kind's budgets.
  void start_over(Hash hash) noexcept {
    // One memset: inlined into the keyed hash's restart, std::fill_n was
    // compiled as a loop of single slots.
    static_assert(kEmpty == 0xffffffffU);
    std::memset(slots_, 0xff, (mask_ + 1) * sizeof(std::uint32_t));
    budgets(hash);
  }

  void prefetch([[maybe_unused]] std::uint64_t hash) const noexcept {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(slots_ + (hash & mask_), 1);
#endif
  }

  // Inserts segments_[index].identity, whose hash of the table's kind is
  // `hash`: kDuplicate when an equal identity is there, kGaveUp when the
  // probe budget ran out (the table then no longer answers for this
  // identity or any later one). Always inlined: govern calls it once per
  // segment, and its other caller, for the keyed hash, must not make it a
  // call of its own on that path.
#if defined(__GNUC__) || defined(__clang__)
  [[gnu::always_inline]]
#endif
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
      if ((held & ~index_mask_) == tag) {
        if (segments_[held & index_mask_].identity == identity) return Insert::kDuplicate;
        if (mismatches_left_ == 0) return Insert::kGaveUp;
        --mismatches_left_;
      }
      // Only a collision comes here, so only collisions are counted.
      slot = (slot + 1) & mask_;
      if (probes_spent_ == probes_per_segment_ * (std::size_t{index} + 1) + kSlackProbes ||
          ((slot - start) & mask_) >= longest_probe_ || slot == start) {
        return Insert::kGaveUp;
      }
      ++probes_spent_;
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t kInlineSlots = 64;

  // The budgets of a table for hashes of this kind.
  void budgets(Hash hash) noexcept {
    const bool plain = hash == Hash::kPlain;
    longest_probe_ = plain ? kPlainLongestProbe : kLongestProbe;
    probes_per_segment_ = plain ? kPlainProbesPerSegment : kProbesPerSegment;
    probes_spent_ = 0;
    mismatches_left_ = plain ? kPlainSlackMismatches + segments_.size() / kPlainMismatchesPer
                             : std::numeric_limits<std::size_t>::max();
  }

  std::span<const ContextSegment> segments_;
  std::size_t probes_per_segment_ = 0;
  std::size_t probes_spent_ = 0;
  std::size_t longest_probe_ = 0;
  std::size_t mismatches_left_ = 0;
  std::array<std::uint32_t, kInlineSlots> inline_slots_;
  std::vector<std::uint32_t> heap_slots_;
  std::uint32_t* slots_ = nullptr;
  std::size_t mask_ = 0;
  std::uint32_t index_mask_ = 0;
};

// How many bytes from the start `a` and `b` agree on, up to `n`.
inline std::size_t common_length(const char* a, const char* b, std::size_t n) noexcept {
  if (std::memcmp(a, b, n) == 0) return n;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) break;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// A bijection of 64-bit words that makes every bit of its input count in the
// high bits of its output. Sorting compares chunks only for equality, which
// a bijection keeps; spread this way, identities that differ in a few bytes
// anywhere in a chunk (counters in ASCII digits, say) differ in the bits a
// radix pass looks at first.
inline std::uint64_t spread_chunk(std::uint64_t chunk) noexcept {
  chunk *= 0x9e3779b97f4a7c15ULL;
  chunk ^= chunk >> 32;
  return chunk * 0xbf58476d1ce4e5b9ULL;
}

namespace sorted_identities {

// An identity while it is sorted: its chunk at the group's offset, spread.
struct Keyed {
  std::uint64_t key;     // spread_chunk of eight bytes from the offset, zero-filled
  std::uint32_t index;   // the segment
  std::uint32_t length;  // bytes from that offset on, or 9 for more than eight
};

inline bool before(const Keyed& l, const Keyed& r) noexcept {
  if (l.key != r.key) return l.key < r.key;
  if (l.length != r.length) return l.length < r.length;
  return l.index < r.index;
}

constexpr std::size_t kRadixFrom = 64;  // smaller runs are sorted by comparison

// The bits below which all keys of `size` items agree once a counting pass
// has taken the highest of the `varying` bits, as many of them as there are
// items (8 to 16), so that ordinary keys leave buckets of one or two.
inline int radix_shift(std::uint64_t varying, std::size_t size) noexcept {
  const int top = static_cast<int>(std::bit_width(varying));
  const int bits = std::clamp(static_cast<int>(std::bit_width(size)), 8, 16);
  return top > bits ? top - bits : 0;
}

// A stable counting pass of `items` into `into` by their key bits from
// `shift` up (all higher bits are equal). Out of line, so that it is
// compiled for speed rather than inlined into its cold caller.
#if defined(__GNUC__) || defined(__clang__)
[[gnu::noinline]]
#endif
inline void counting_pass(const Keyed* items, std::size_t size, Keyed* into, int shift,
                          std::uint64_t varying, std::vector<std::uint32_t>& counts) {
  const std::size_t buckets = std::size_t{1} << (static_cast<int>(std::bit_width(varying)) - shift);
  const std::uint64_t mask = buckets - 1;
  counts.assign(buckets + 1, 0);
  for (std::size_t k = 0; k < size; ++k) ++counts[((items[k].key >> shift) & mask) + 1];
  for (std::size_t d = 1; d <= buckets; ++d) counts[d] += counts[d - 1];
  for (std::size_t k = 0; k < size; ++k) into[counts[(items[k].key >> shift) & mask]++] = items[k];
}

// Calls visit(begin, end, varying) for each run of `items` whose keys agree
// from bit `shift` up, with the bits in which their keys differ.
template <class Visit>
void for_each_bucket(const Keyed* items, std::size_t size, int shift, Visit&& visit) {
  for (std::size_t b = 0; b < size;) {
    const std::uint64_t digit = items[b].key >> shift;
    std::uint64_t varying = 0;
    std::size_t e = b + 1;
    for (; e < size && (items[e].key >> shift) == digit; ++e) {
      varying |= items[e].key ^ items[b].key;
    }
    visit(b, e, varying);
    b = e;
  }
}

// Sorts `items` (in index order wherever their keys are equal) by `before`;
// `varying` has the bits in which some of their keys differ, and `spare`
// has room for as many items. A run of kRadixFrom or more is spread by a
// counting pass and each bucket sorted in turn on the bits below it. Each
// pass takes at least 8 of the 64 bits, so a run costs at most 8 linear
// passes whatever its keys are. Out of line, as counting_pass.
#if defined(__GNUC__) || defined(__clang__)
[[gnu::noinline]]
#endif
inline void sort_keyed(Keyed* items, std::size_t size, std::uint64_t varying, Keyed* spare,
                       std::vector<std::uint32_t>& counts) {
  if (size < kRadixFrom) {
    std::sort(items, items + size, before);
  } else if (varying == 0) {
    // Equal keys stay in index order; only their lengths may be out of order.
    if (!std::is_sorted(items, items + size, before)) std::sort(items, items + size, before);
  } else {
    const int shift = radix_shift(varying, size);
    counting_pass(items, size, spare, shift, varying, counts);
    std::copy(spare, spare + size, items);
    for_each_bucket(items, size, shift, [&](std::size_t b, std::size_t e, std::uint64_t bits) {
      if (e - b > 1) sort_keyed(items + b, e - b, bits, spare + b, counts);
    });
  }
}

}  // namespace sorted_identities

// Per segment, 1 when its identity is empty or equal to an earlier segment's,
// else 0: the table's answers, decided by sorting instead of hashing.
//
// Identities are sorted eight bytes at a time, most significant chunk
// first: all of them by their first chunk, then each group that agrees on
// it (and is longer) by the next chunk, and so on. Sorting looks only at
// the chunks, a length class and the index, never at whole identities, and
// a group's chunks are sorted in at most eight linear passes (see
// sort_keyed), so the work is at most linear per chunk of the longest
// prefix an identity shares with another, whatever the identities are. A
// group whose identities all agree on a chunk skips in one pass to where
// they differ, so a prefix shared by a whole group costs about what reading
// it once costs, however long it is. Within a group of equal identities the
// index decides, so its first is the earliest segment.
//
// Cold and out of line: only identities crafted against both hashes come
// here. Kept with the other cold code, away from govern's ordinary path,
// it leaves that path's code and layout as they were without it (inlined,
// or placed among the hot functions, it cost calls of 16 segments a few
// percent).
#if defined(__GNUC__) || defined(__clang__)
[[gnu::noinline, gnu::cold]]
#endif
inline std::vector<std::uint8_t> empty_or_duplicate(std::span<const ContextSegment> segments) {
  using sorted_identities::Keyed;
  // Groups of identities that agree on every byte before `offset`, each in
  // index order, in one of the two buffers: a counting pass moves a group
  // into the other one rather than copying it back.
  struct Group {
    std::size_t begin;
    std::size_t end;
    std::size_t offset;
    bool in_spare;
    bool loaded;  // the items hold their chunks at the offset already
  };

  const std::size_t n = segments.size();
  std::vector<std::uint8_t> flags(n);
  // Every item is written before it is read: the buffers need no filling.
  std::unique_ptr<Keyed[]> buffers[2] = {std::unique_ptr<Keyed[]>(new Keyed[n]), nullptr};
  std::vector<std::uint32_t> counts;
  std::vector<Group> groups{{0, n, 0, false, false}};
  // Takes the sorted items of group `g` from `begin` on: runs of equal
  // chunks that go on become groups at the next chunk; those that end here
  // are equal identities.
  const auto split = [&](const Group& g, const Keyed* items, std::size_t begin, std::size_t size,
                         bool in_spare) {
    for (std::size_t b = 0; b < size;) {
      std::size_t e = b + 1;
      while (e < size && items[e].key == items[b].key && items[e].length == items[b].length) ++e;
      if (e - b > 1) {
        if (items[b].length > 8) {
          groups.push_back(Group{begin + b, begin + e, g.offset + 8, in_spare, false});
        } else {
          for (std::size_t d = b + 1; d < e; ++d) flags[items[d].index] = 1;
        }
      }
      b = e;
    }
  };
  while (!groups.empty()) {
    const Group g = groups.back();
    groups.pop_back();
    const std::size_t size = g.end - g.begin;
    if (size == 0) continue;
    Keyed* const first = buffers[g.in_spare].get() + g.begin;
    if (g.offset == 0) {
      // The first group is every segment, in order.
      for (std::size_t k = 0; k < size; ++k) first[k].index = static_cast<std::uint32_t>(k);
    }
    std::uint64_t varying = 0;  // bits in which some keys of the group differ
    bool all_go_on = true;      // every identity is longer than offset + 8 bytes
    // Reads the identity's chunk at `offset` into *k; false when it ends
    // within eight bytes from there.
    const auto load = [&](Keyed* k, const std::string& identity, std::size_t offset) {
      const std::size_t rest = identity.size() - offset;
      std::uint64_t chunk = 0;
      if (rest >= 8) {
        std::memcpy(&chunk, identity.data() + offset, 8);
      } else if (rest != 0) {
        std::memcpy(&chunk, identity.data() + offset, rest);
      }
      k->key = spread_chunk(chunk);
      k->length = rest > 8 ? 9 : static_cast<std::uint32_t>(rest);
      if (offset == 0) flags[k->index] = rest == 0;
      return rest > 8;
    };
    if (g.loaded) {
      for (Keyed* k = first; k != first + size; ++k) {
        varying |= k->key ^ first->key;
        all_go_on = all_go_on && k->length > 8;
      }
      if (varying == 0 && all_go_on && size > 1) {
        // Not after a skip, which ends where two identities differ or one
        // ends; but should a group agree on the whole chunk, it goes on.
        groups.push_back(Group{g.begin, g.end, g.offset + 8, g.in_spare, false});
        continue;
      }
    } else {
      // A group is split further only where its identities are longer than
      // offset + 8 bytes, so the offset is within every identity.
      //
      // While the whole group agrees on this chunk and goes on, the bytes
      // after it that every identity so far shares with the first, read
      // while the identity is at hand; and, so that a group that turns out
      // to share a prefix is not read again, each identity's chunk where the
      // group would move on to (`ahead`, as far as the identities so far
      // tell).
      const std::size_t next = g.offset + 8;
      const std::string& lead = segments[first->index].identity;
      std::size_t common = lead.size() > next ? lead.size() - next : 0;
      std::size_t ahead = next + common / 8 * 8;
      std::size_t ahead_from = 0;  // items before it hold chunks at an earlier guess
      std::size_t guessed = 0;     // items before it hold chunks at a guess, not at the offset
      Keyed lead_item{0, first->index, 0};
      load(&lead_item, lead, g.offset);
      Keyed* k = first;
      for (; k != first + size && varying == 0 && all_go_on; ++k) {
        const std::string& identity = segments[k->index].identity;
        all_go_on = load(k, identity, g.offset);
        varying = k->key ^ lead_item.key;
        if (varying == 0 && all_go_on) {
          if (common >= 8 && k != first) {
            common = common_length(lead.data() + next, identity.data() + next,
                                   std::min(common, identity.size() - next));
            if (next + common / 8 * 8 != ahead) {
              ahead = next + common / 8 * 8;
              ahead_from = static_cast<std::size_t>(k - first);
            }
          }
          load(k, identity, ahead);
          guessed = static_cast<std::size_t>(k - first) + 1;
        }
      }
      for (; k != first + size; ++k) {
        all_go_on = load(k, segments[k->index].identity, g.offset) && all_go_on;
        varying |= k->key ^ lead_item.key;
      }
      if (varying == 0 && all_go_on && size > 1) {
        // The group stays whole, still in index order. Instead of eight
        // bytes a round, it moves on to the last whole chunk before the
        // first byte where any two of its identities differ, so a long
        // shared prefix costs about what reading it once costs; and it has
        // read that chunk already, but for the items read before the guess
        // settled.
        for (Keyed* j = first; j != first + ahead_from; ++j) {
          load(j, segments[j->index].identity, ahead);
        }
        groups.push_back(Group{g.begin, g.end, ahead, g.in_spare, true});
        continue;
      }
      for (Keyed* j = first; j != first + guessed; ++j) {
        load(j, segments[j->index].identity, g.offset);
      }
    }
    if (size < sorted_identities::kRadixFrom || varying == 0) {
      sorted_identities::sort_keyed(first, size, varying, nullptr, counts);
      split(g, first, g.begin, size, g.in_spare);
      continue;
    }
    if (buffers[1] == nullptr) buffers[1].reset(new Keyed[n]);
    Keyed* const into = buffers[!g.in_spare].get() + g.begin;
    const int shift = sorted_identities::radix_shift(varying, size);
    sorted_identities::counting_pass(first, size, into, shift, varying, counts);
    // Ordinary identities leave buckets of one or two; the group's old
    // place is the room a larger bucket is sorted in.
    sorted_identities::for_each_bucket(
        into, size, shift, [&](std::size_t b, std::size_t e, std::uint64_t bits) {
          if (e - b == 1) return;
          if (e - b == 2) {
            if (sorted_identities::before(into[b + 1], into[b])) std::swap(into[b], into[b + 1]);
          } else {
            sorted_identities::sort_keyed(into + b, e - b, bits, first + b, counts);
          }
          split(g, into + b, g.begin + b, e - b, !g.in_spare);
        });
  }
  return flags;
}

}  // namespace Quillon::Core::Orchestration::detail
