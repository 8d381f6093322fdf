// Replay backends: where transform outputs outlive a call, a process or a
// host. A backend is the only door between govern and a durable medium (a
// file, a database server); govern reads it while fitting and writes to it
// once, when the call commits.
//
// Unlike ReplayStore, whose commit keeps the records written before a
// collision, a backend commits one call's new records as one unit: all of
// them or none, collisions included.
//
// Ownership and threads: the caller owns the backend and lends it to govern
// for one call. A backend object is used from one thread at a time; sharing
// the medium (several objects, processes or hosts) is the backend's business.
#pragma once

#include <functional>   // std::function
#include <optional>     // std::optional
#include <span>         // std::span
#include <stdexcept>    // std::runtime_error
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "context_governor/replay_store.h"
#include "context_governor/transform.h"

namespace Quillon::Core::Orchestration {

// A fault of the medium behind a backend: an I/O error, an unreachable
// server, a lock wait that timed out, a full disk, a damaged file. govern
// turns it into the message "context replay store failed: " + what(); what()
// never holds a credential.
class ReplayStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How the text of a ReplayStoreError from commit begins when the medium
// failed in a way that leaves open whether the batch was stored (say, the
// final sync of a local file failed with an I/O error): the records may be
// present after a restart, or not. Every other ReplayStoreError from commit
// means that nothing of the batch was stored.
inline constexpr std::string_view kCommitOutcomeUnknown = "commit outcome unknown: ";

// A replay store that govern reaches through three operations.
class IReplayBackend {
 public:
  virtual ~IReplayBackend() = default;

  // A copy of the record stored under exactly `operation_identity`, or
  // nothing. Throws ReplayStoreError on a fault of the medium.
  virtual std::optional<TransformProvenance> lookup(std::string_view operation_identity) = 0;

  // Stores `records` (one call's fresh records, in the order made) as one
  // unit. A record equal to the one stored under its identity is already
  // there and changes nothing. A record that differs from the stored one, or
  // from an earlier record of the same batch under the same identity, throws
  // std::invalid_argument(kReplayCollisionMessage) and stores nothing of the
  // batch. Throws ReplayStoreError on a fault, with nothing stored, unless
  // its text begins with kCommitOutcomeUnknown.
  virtual void commit(std::span<const TransformProvenance* const> records) = 0;

  // Calls `visit` once for every stored record, in byte-wise order of
  // operation identity. Throws ReplayStoreError on a fault; what `visit`
  // throws propagates.
  virtual void for_each(const std::function<void(const TransformProvenance&)>& visit) = 0;
};

// An in-memory backend: a ReplayStore with the all-or-nothing commit.
// Copyable; the store it holds can be read and compared directly.
class MemoryReplayBackend final : public IReplayBackend {
 public:
  MemoryReplayBackend() = default;
  explicit MemoryReplayBackend(ReplayStore store) : store_(std::move(store)) {}

  std::optional<TransformProvenance> lookup(std::string_view operation_identity) override;
  void commit(std::span<const TransformProvenance* const> records) override;
  void for_each(const std::function<void(const TransformProvenance&)>& visit) override;

  [[nodiscard]] const ReplayStore& store() const noexcept { return store_; }

 private:
  ReplayStore store_;
};

// Throws std::invalid_argument(kReplayCollisionMessage) when two records of
// `records` share an operation identity but differ; otherwise does nothing.
// Backends call it before they touch their medium.
void check_batch(std::span<const TransformProvenance* const> records);

// The stored byte form of a token list: four bytes per token, least
// significant first, whatever the host's byte order, so stored records move
// between hosts unchanged.
[[nodiscard]] std::string encode_tokens(std::span<const TokenId> tokens);

// The tokens of `bytes` in the form encode_tokens writes, or nothing when
// its length is not a multiple of four.
[[nodiscard]] std::optional<std::vector<TokenId>> decode_tokens(std::string_view bytes);

}  // namespace Quillon::Core::Orchestration
