/*
 * Keeps transform provenance records in memory, keyed by operation identity, and packs token ids
 * into bytes. A commit first checks the batch against itself, then against the store, and only
 * then writes. Any mismatch under one identity throws std::invalid_argument before the store
 * changes. Tokens are stored as four little-endian bytes each.
 */
#include "context_governor/replay_backend.h"

#include <algorithm>  // std::sort
#include <cstddef>    // std::size_t
#include <stdexcept>  // std::invalid_argument
#include <utility>    // std::move

namespace Quillon::Core::Orchestration {

// Rejects a batch in which two records share an operation identity but differ. Equal duplicates
// pass, and a batch of fewer than two records has nothing to compare.
void check_batch(std::span<const TransformProvenance* const> records) {
  if (records.size() < 2) return;
  // Records under one identity end up side by side, and equality is
  // transitive, so comparing neighbours finds every difference.
  std::vector<const TransformProvenance*> by_identity(records.begin(), records.end());
  std::sort(by_identity.begin(), by_identity.end(),
            [](const TransformProvenance* l, const TransformProvenance* r) {
              return l->operation_identity < r->operation_identity;
            });
  for (std::size_t i = 1; i < by_identity.size(); ++i) {
    const TransformProvenance& before = *by_identity[i - 1];
    const TransformProvenance& at = *by_identity[i];
    if (before.operation_identity == at.operation_identity && !(before == at)) {
      throw std::invalid_argument(std::string(kReplayCollisionMessage));
    }
  }
}

// The call is qualified so it reaches the free lookup over the store; unqualified lookup would
// find this member first.
std::optional<TransformProvenance> MemoryReplayBackend::lookup(
    std::string_view operation_identity) {
  return Orchestration::lookup(store_, operation_identity);
}

// Both checks finish before anything is written, so a throw leaves the store as it was. A record
// equal to one already stored is accepted.
void MemoryReplayBackend::commit(std::span<const TransformProvenance* const> records) {
  check_batch(records);
  for (const TransformProvenance* record : records) {
    const auto found = store_.entries_.find(record->operation_identity);
    if (found != store_.entries_.end() && !(found->second == *record)) {
      throw std::invalid_argument(std::string(kReplayCollisionMessage));
    }
  }
  // Nothing can collide any more, and record_all takes all its memory before
  // it touches the store: the batch goes in whole or, on std::bad_alloc, not
  // at all.
  record_all(store_, records);
}

void MemoryReplayBackend::for_each(const std::function<void(const TransformProvenance&)>& visit) {
  for (const auto& [identity, record] : store_.entries_) visit(record);
}

// Writes each token's low 32 bits lowest byte first, so 0x0A0B0C0D becomes bytes 0D 0C 0B 0A. An
// empty span gives an empty string.
std::string encode_tokens(std::span<const TokenId> tokens) {
  std::string bytes;
  bytes.resize(tokens.size() * 4);
  std::size_t at = 0;
  for (const TokenId token : tokens) {
    bytes[at++] = static_cast<char>(token & 0xffu);
    bytes[at++] = static_cast<char>((token >> 8) & 0xffu);
    bytes[at++] = static_cast<char>((token >> 16) & 0xffu);
    bytes[at++] = static_cast<char>((token >> 24) & 0xffu);
  }
  return bytes;
}

// Reverses encode_tokens. A length that is not a multiple of four yields nullopt, and empty input
// yields an empty vector.
std::optional<std::vector<TokenId>> decode_tokens(std::string_view bytes) {
  if (bytes.size() % 4 != 0) return std::nullopt;
  std::vector<TokenId> tokens(bytes.size() / 4);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto byte = [&](std::size_t k) {
      // Going through unsigned char stops a byte above 0x7f from being sign-extended before the
      // shift.
      return static_cast<TokenId>(static_cast<unsigned char>(bytes[4 * i + k]));
    };
    tokens[i] = byte(0) | (byte(1) << 8) | (byte(2) << 16) | (byte(3) << 24);
  }
  return tokens;
}

}  // namespace Quillon::Core::Orchestration
