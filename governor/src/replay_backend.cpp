#include "context_governor/replay_backend.h"

#include <cstddef>    // std::size_t
#include <stdexcept>  // std::invalid_argument
#include <utility>    // std::move

namespace Quillon::Core::Orchestration {

void check_batch(std::span<const TransformProvenance* const> records) {
  // A call stages a handful of records, so comparing each with those before
  // it costs less than building an index.
  if (records.size() < 2) return;
  if (records.size() <= 32) {
    for (std::size_t i = 1; i < records.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (records[i]->operation_identity == records[j]->operation_identity &&
            !(*records[i] == *records[j])) {
          throw std::invalid_argument(std::string(kReplayCollisionMessage));
        }
      }
    }
    return;
  }
  std::map<std::string_view, const TransformProvenance*> first;
  for (const TransformProvenance* record : records) {
    const auto [at, inserted] = first.emplace(record->operation_identity, record);
    if (!inserted && !(*at->second == *record)) {
      throw std::invalid_argument(std::string(kReplayCollisionMessage));
    }
  }
}

std::optional<TransformProvenance> MemoryReplayBackend::lookup(
    std::string_view operation_identity) {
  return Orchestration::lookup(store_, operation_identity);
}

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

std::optional<std::vector<TokenId>> decode_tokens(std::string_view bytes) {
  if (bytes.size() % 4 != 0) return std::nullopt;
  std::vector<TokenId> tokens(bytes.size() / 4);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto byte = [&](std::size_t k) {
      return static_cast<TokenId>(static_cast<unsigned char>(bytes[4 * i + k]));
    };
    tokens[i] = byte(0) | (byte(1) << 8) | (byte(2) << 16) | (byte(3) << 24);
  }
  return tokens;
}

}  // namespace Quillon::Core::Orchestration
