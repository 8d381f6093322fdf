// Identity texts and hashes. A policy and every transform operation reduce to
// a canonical text and its 64-bit FNV-1a hash; the transform hash, written in
// decimal, is the key under which a replay store keeps the output.
//
// All functions are pure, keep no state and may run on any thread. They fail
// only by running out of memory (std::bad_alloc).
#pragma once

#include <cstdint>      // std::uint64_t
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "context_governor/context.h"

namespace Quillon::Core::Orchestration {

// FNV-1a over bytes with this system's own offset basis. It is not the
// published FNV-1a basis, so published test vectors do not apply; every
// stored operation identity and graph hash depends on this value.
inline constexpr std::uint64_t kFnvOffsetBasis = 0x14650fb0739d0383ULL;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;  // the published 64-bit prime

// The hash of `bytes`, first byte first; an empty sequence hashes to
// kFnvOffsetBasis.
[[nodiscard]] constexpr std::uint64_t fnv1a64(std::span<const unsigned char> bytes) noexcept {
  std::uint64_t h = kFnvOffsetBasis;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= kFnvPrime;
  }
  return h;
}

// The hash of the bytes of `text` as they are: no terminator, no length, no
// normalisation. fnv1a64("abc") == 0xe16801510db89efd.
[[nodiscard]] constexpr std::uint64_t fnv1a64(std::string_view text) noexcept {
  std::uint64_t h = kFnvOffsetBasis;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
  return h;
}

// Base-10 digits only: no sign, no leading zeros, no grouping, whatever the
// locale. 0 is "0"; the largest value has 20 digits.
[[nodiscard]] std::string decimal_text(std::uint64_t value);

// Appends decimal_text(value) to `out`.
void append_decimal(std::string& out, std::uint64_t value);

// "context-governor-v1;version=...;window=...;output=...;kv=...;policy=...;
// transform=...;model=...;prompt=...;loss=...;cap=..." with five caps in
// category order. Texts are written verbatim, so a value containing ";" or
// "=" can make two policies share one text.
[[nodiscard]] std::string policy_identity(const ContextPolicy& policy);

// fnv1a64 of policy_identity(policy). Equal policies hash equally; a change of
// any one field changes the text.
[[nodiscard]] std::uint64_t hash_policy(const ContextPolicy& policy);

// "context-transform-v1;policy=...;policy_hash=...;parent=...;content=...;
// tokens=...;target=...;transform=..." for one transform of `segment` in its
// current state. The model and prompt ids enter through `policy_hash`.
[[nodiscard]] std::string transform_identity(const ContextPolicy& policy,
                                             const ContextSegment& segment,
                                             std::uint64_t target_tokens,
                                             std::uint64_t policy_hash);

// Decimal text of fnv1a64(transform_identity(...)): a provenance record's
// operation_identity and the replay store's key.
[[nodiscard]] std::string operation_identity_of(const ContextPolicy& policy,
                                                const ContextSegment& segment,
                                                std::uint64_t target_tokens,
                                                std::uint64_t policy_hash);

}  // namespace Quillon::Core::Orchestration
