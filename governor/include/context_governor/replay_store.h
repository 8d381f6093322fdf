// The replay store: transform outputs kept under their operation identity so
// that later calls reuse them instead of paying for the same transform again.
//
// The caller owns the store and lends it to govern one call at a time; govern
// reads it while fitting and writes to it only when the call commits. Entries
// are only ever added. The store is in memory only and has no lock: use it
// from one thread at a time.
#pragma once

#include <cstddef>      // std::size_t
#include <functional>   // std::less
#include <map>          // std::map
#include <optional>     // std::optional
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "context_governor/transform.h"

namespace Quillon::Core::Orchestration {

// The text of the std::invalid_argument that every store throws when an
// operation identity is already stored with a different record.
inline constexpr std::string_view kReplayCollisionMessage =
    "context replay operation identity collision";

class ReplayStore;
class MemoryReplayBackend;

// A copy of the record stored under exactly `operation_identity`, or nothing.
// The store is not changed.
[[nodiscard]] std::optional<TransformProvenance> lookup(const ReplayStore& store,
                                                        std::string_view operation_identity);

// Adds `provenance` under its operation_identity. Recording a record equal to
// the stored one does nothing; a different record under a stored identity
// throws std::invalid_argument("context replay operation identity collision")
// and leaves the store unchanged. Strong guarantee on std::bad_alloc.
void record(ReplayStore& store, const TransformProvenance& provenance);

// An ordered map from operation identity to the provenance record of the
// transform that produced it. A new store is empty; read it with lookup(),
// add to it with record() or record_all(). Copyable; two stores are equal
// when they hold equal records under equal identities.
class ReplayStore {
 public:
  // Number of entries; grows by one with every new record.
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }

  friend bool operator==(const ReplayStore&, const ReplayStore&) = default;

 private:
  friend std::optional<TransformProvenance> lookup(const ReplayStore&, std::string_view);
  friend void record(ReplayStore&, const TransformProvenance&);
  friend void record_all(ReplayStore&, std::span<const TransformProvenance* const>);
  friend class MemoryReplayBackend;  // lists the entries in key order

  // Byte-wise key order, a proper prefix first ("10" before "9").
  std::map<std::string, TransformProvenance, std::less<>> entries_;
};

// Records every record in order, as if by record() one after another, but
// with all memory taken before the store is touched: std::bad_alloc leaves
// the store unchanged. A collision throws like record(); records before the
// colliding one stay in the store, it and those after it are not recorded.
void record_all(ReplayStore& store, std::span<const TransformProvenance* const> records);

}  // namespace Quillon::Core::Orchestration
