// Segment identities crafted against the seen-identity table's hashes
// (governor/src/seen_identities.h): against the plain hash, which anyone can
// invert, so that all of them share one plain hash; and against the keyed
// hash with this process's key, so that the first of them also start their
// keyed probe sequences within a few slots of each other. The table gives
// up on both, and the sorted answer decides. Only code that knows the key
// can send such identities; no caller outside the process can. Shared by
// the validation tests and the benchmarks.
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

// The plain hash's state after a word: it and the word before it pick the
// next state, and any state can be reached from any other in one word.
constexpr std::uint64_t kPlainMul = 0x9e3779b97f4a7c15ULL;
constexpr std::uint64_t plain_inverse(std::uint64_t a) {
  std::uint64_t x = a;  // Newton's method: each step doubles the correct low bits
  for (int i = 0; i < 5; ++i) x *= 2 - a * x;
  return x;
}
static_assert(plain_inverse(kPlainMul) * kPlainMul == 1);
constexpr std::uint64_t kPlainState = 0x0123456789abcdefULL;

// The plain hash's state after the whole words of `head` (a multiple of 8
// bytes) in an identity of `length` bytes in all.
inline std::uint64_t plain_state_after(const std::string& head, std::size_t length) {
  std::uint64_t h = length * kPlainMul;
  for (std::size_t at = 0; at + 8 <= head.size(); at += 8) {
    h = (h ^ crafted_detail::word_of(&head[at])) * kPlainMul;
    h ^= h >> 32;
  }
  return h;
}

// The word that takes the plain hash from state `h` to kPlainState.
inline std::uint64_t plain_fixing_word(std::uint64_t h) {
  constexpr std::uint64_t kBefore = (kPlainState ^ (kPlainState >> 32)) * plain_inverse(kPlainMul);
  return h ^ kBefore;
}

// `count` distinct identities: `prefix` (whole words of 8 bytes), a
// printable numbered word ("id000000" on), a solving word, a fixing word,
// and the tail "-segment". With `crafted`, each of the first
// crafted_count(count) identities has a fixing word that brings the plain
// hash to one state, so that they all share one plain hash, and a solving
// word searched for until the identity's keyed hash puts it in the first
// few slots of the table govern uses for up to 4 × count segments; the rest
// have random solving and fixing words, as all of them have otherwise:
// ordinary identities of the same shape. The hashes run over the bytes in
// order, so their states after the prefix and the numbered word are worked
// out once per identity, and each try costs a few rounds.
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
    const std::size_t length = head.size() + 24;
    std::uint64_t solving = rng();
    std::uint64_t fixing = rng();
    if (i < crafting) {
      detail::IdentityHasher after_head(key);
      for (std::size_t at = 0; at + 8 <= head.size(); at += 8) after_head.word(word_of(&head[at]));
      const std::uint64_t plain_head = plain_state_after(head, length);
      const std::uint64_t tail = word_of("-segment");
      for (;; ++solving) {
        std::uint64_t h = (plain_head ^ solving) * kPlainMul;
        h ^= h >> 32;
        fixing = plain_fixing_word(h);
        detail::IdentityHasher hasher = after_head;
        hasher.word(solving);
        hasher.word(fixing);
        hasher.word(tail);
        if ((hasher.finish(nullptr, 0, length) & span_mask) < window) break;
      }
    }
    identities.push_back(head + word_bytes(solving) + word_bytes(fixing) + "-segment");
  }
  return identities;
}

// How far the seen-identity table gets with these segments' identities,
// inserted in order as govern inserts them: the plain hash answers for all
// of them, or it gives up and the keyed hash does, or that gives up too and
// the sorted answer decides.
enum class Answered { kByPlainHash, kByKeyedHash, kBySorting };

inline Answered answered_by(std::span<const ContextSegment> segments) {
  using Table = detail::SeenIdentities;
  Table seen(segments, Table::Hash::kPlain);
  std::size_t i = 0;
  for (; i < segments.size(); ++i) {
    if (segments[i].identity.empty()) continue;
    if (seen.insert(static_cast<std::uint32_t>(i),
                    detail::plain_identity_hash(segments[i].identity)) == Table::Insert::kGaveUp) {
      break;
    }
  }
  if (i == segments.size()) return Answered::kByPlainHash;
  seen.start_over(Table::Hash::kKeyed);
  for (std::size_t j = 0; j < segments.size(); ++j) {
    if (segments[j].identity.empty()) continue;
    if (seen.insert(static_cast<std::uint32_t>(j), detail::identity_hash(segments[j].identity)) ==
        Table::Insert::kGaveUp) {
      return Answered::kBySorting;
    }
  }
  return Answered::kByKeyedHash;
}

// True when the table gives up on both hashes, so that sorting decides.
inline bool table_gives_up(std::span<const ContextSegment> segments) {
  return answered_by(segments) == Answered::kBySorting;
}

// Identities of the same shape crafted against the plain hash alone, as
// anyone could craft them offline: all of them share one plain hash. The
// table gives up on that hash early, and to the keyed hash they are ordinary
// identities.
inline std::vector<std::string> unkeyed_crafted_identities(std::size_t count,
                                                           const std::string& prefix = "") {
  using namespace crafted_detail;
  std::mt19937_64 rng(5);
  std::vector<std::string> identities;
  identities.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string head = prefix + "id" + std::to_string(100'000'000 + i).substr(3);
    const std::size_t length = head.size() + 24;
    const std::uint64_t solving = rng();
    std::uint64_t h = (plain_state_after(head, length) ^ solving) * kPlainMul;
    h ^= h >> 32;
    identities.push_back(head + word_bytes(solving) + word_bytes(plain_fixing_word(h)) +
                         "-segment");
  }
  return identities;
}

}  // namespace Quillon::Core::Orchestration::Testing
