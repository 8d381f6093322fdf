// Segment identities that all share one value of the seen-identity table's
// hash (identity_hash in governor/src/seen_identities.h), so that every one
// of them lands in one probe sequence with the same tag bits: what a caller
// who knows the hash can send. Shared by the validation tests and the
// benchmarks.
#pragma once

#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint64_t
#include <cstring>  // std::memcpy
#include <random>   // std::mt19937_64
#include <string>   // std::string, std::to_string
#include <vector>   // std::vector

namespace Quillon::Core::Orchestration::Testing {

namespace crafted_detail {

constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ULL;  // identity_hash's multiplier

// The multiplicative inverse of an odd number modulo 2^64 (Newton's method:
// each step doubles the number of correct low bits, from 3).
constexpr std::uint64_t inverse(std::uint64_t a) {
  std::uint64_t x = a;
  for (int i = 0; i < 5; ++i) x *= 2 - a * x;
  return x;
}
static_assert(inverse(kMul) * kMul == 1);

inline std::string word_bytes(std::uint64_t word) {
  std::string bytes(8, '\0');
  std::memcpy(bytes.data(), &word, 8);
  return bytes;
}

}  // namespace crafted_detail

// `count` distinct identities: `prefix` (whole words of 8 bytes), a
// printable numbered word ("id-00000" on), a solving word, and the tail
// "-segment". identity_hash reads every word but the last into its state
// with h = (h ^ word) * kMul; h ^= h >> 32, both steps invertible, so after
// the prefix and the numbered word exactly one solving word brings the state
// to a chosen value, and the common tail then gives all of them the same
// 64-bit hash. With `crafted` false the solving word is random instead:
// ordinary identities of the same shape.
inline std::vector<std::string> crafted_identities(std::size_t count, bool crafted = true,
                                                   const std::string& prefix = "") {
  using namespace crafted_detail;
  constexpr std::uint64_t kState = 0x0123456789abcdefULL;
  // (h ^ second word), before the multiplication, that gives kState.
  constexpr std::uint64_t kBeforeSecond = (kState ^ (kState >> 32)) * inverse(kMul);
  std::mt19937_64 rng(7);
  std::vector<std::string> identities;
  identities.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string head = prefix + "id-" + std::to_string(10'000'000 + i).substr(3, 5);
    std::uint64_t h = (head.size() + 16) * kMul;
    for (std::size_t at = 0; at + 8 <= head.size(); at += 8) {
      std::uint64_t word;
      std::memcpy(&word, head.data() + at, 8);
      h = (h ^ word) * kMul;
      h ^= h >> 32;
    }
    identities.push_back(head + word_bytes(crafted ? h ^ kBeforeSecond : rng()) + "-segment");
  }
  return identities;
}

}  // namespace Quillon::Core::Orchestration::Testing
