// Segment identities crafted against the seen-identity table's keyed hash
// (identity_hash in governor/src/seen_identities.h) with this process's key:
// the first of them all start their probe sequences within a few slots of
// each other, so the table meets a long run of occupied slots and gives up.
// Only code that knows the key can send such identities; no caller outside
// the process can. Shared by the validation tests and the benchmarks.
#pragma once

#include <algorithm>  // std::min
#include <bit>        // std::bit_ceil, std::bit_floor
#include <cstddef>    // std::size_t
#include <cstdint>    // std::uint64_t
#include <cstring>    // std::memcpy
#include <random>     // std::mt19937_64
#include <span>       // std::span
#include <string>     // std::string, std::to_string
#include <vector>     // std::vector

#include "context_governor/context.h"
#include "governor/src/seen_identities.h"

namespace Quillon::Core::Orchestration::Testing {

namespace crafted_detail {

inline std::uint64_t word_of(const char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, 8);
  return word;
}

inline std::string word_bytes(std::uint64_t word) {
  std::string bytes(8, '\0');
  std::memcpy(bytes.data(), &word, 8);
  return bytes;
}

}  // namespace crafted_detail

// How many of `count` crafted identities are crafted: enough for the table
// to give up, whatever the count.
inline std::size_t crafted_count(std::size_t count) { return std::min<std::size_t>(count, 256); }

// `count` distinct identities: `prefix` (whole words of 8 bytes), a
// printable numbered word ("id000000" on), a solving word, and the tail
// "-segment". With `crafted`, the solving word of each of the first
// crafted_count(count) identities is searched for until the identity's hash
// puts it in the first few slots of the table govern uses for up to 4 ×
// count segments; the rest have a random solving word, as all of them have
// otherwise: ordinary identities of the same shape. The hash runs over the
// bytes in order, so the state after the prefix and the numbered word is
// worked out once per identity, and each try costs a few rounds.
inline std::vector<std::string> crafted_identities(std::size_t count, bool crafted = true,
                                                   const std::string& prefix = "") {
  using namespace crafted_detail;
  const detail::IdentityHashKey& key = detail::identity_hash_key();
  const std::size_t slots = std::bit_ceil(std::max<std::size_t>(64, 2 * count));
  const std::uint64_t span_mask = 4 * slots - 1;
  const std::size_t crafting = crafted ? crafted_count(count) : 0;
  // Narrow enough that the crafted identities alone overrun the table's
  // probe budget (a few crafted identities) or longest probe (many).
  const std::uint64_t window =
      std::min<std::uint64_t>(64, std::max<std::size_t>(1, std::bit_floor(crafting / 4)));
  std::mt19937_64 rng(7);
  std::vector<std::string> identities;
  identities.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string head = prefix + "id" + std::to_string(100'000'000 + i).substr(3);
    std::uint64_t solving = rng();
    if (i < crafting) {
      detail::IdentityHasher after_head(key);
      for (std::size_t at = 0; at + 8 <= head.size(); at += 8) after_head.word(word_of(&head[at]));
      const std::uint64_t tail = word_of("-segment");
      const std::size_t length = head.size() + 16;
      for (;; ++solving) {
        detail::IdentityHasher hasher = after_head;
        hasher.word(solving);
        hasher.word(tail);
        if ((hasher.finish(nullptr, 0, length) & span_mask) < window) break;
      }
    }
    identities.push_back(head + word_bytes(solving) + "-segment");
  }
  return identities;
}

// True when the seen-identity table gives up on these segments' identities,
// inserted in order as govern inserts them.
inline bool table_gives_up(std::span<const ContextSegment> segments) {
  detail::SeenIdentities seen(segments);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].identity.empty()) continue;
    if (seen.insert(static_cast<std::uint32_t>(i), detail::identity_hash(segments[i].identity)) ==
        detail::SeenIdentities::Insert::kGaveUp) {
      return true;
    }
  }
  return false;
}

// Identities of the same shape crafted against the table's former unkeyed
// hash, which anyone could compute offline: after the prefix and the
// numbered word, one solving word brings that hash's invertible state to a
// chosen value, so all of them shared one 64-bit hash. Against the keyed
// hash they are ordinary identities.
inline std::vector<std::string> unkeyed_crafted_identities(std::size_t count,
                                                           const std::string& prefix = "") {
  using namespace crafted_detail;
  constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ULL;
  constexpr auto inverse = [](std::uint64_t a) {
    std::uint64_t x = a;  // Newton's method: each step doubles the correct low bits
    for (int i = 0; i < 5; ++i) x *= 2 - a * x;
    return x;
  };
  static_assert(inverse(kMul) * kMul == 1);
  constexpr std::uint64_t kState = 0x0123456789abcdefULL;
  constexpr std::uint64_t kBeforeSolving = (kState ^ (kState >> 32)) * inverse(kMul);
  std::vector<std::string> identities;
  identities.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string head = prefix + "id" + std::to_string(100'000'000 + i).substr(3);
    std::uint64_t h = (head.size() + 16) * kMul;
    for (std::size_t at = 0; at + 8 <= head.size(); at += 8) {
      h = (h ^ word_of(&head[at])) * kMul;
      h ^= h >> 32;
    }
    identities.push_back(head + word_bytes(h ^ kBeforeSolving) + "-segment");
  }
  return identities;
}

}  // namespace Quillon::Core::Orchestration::Testing
