#include "context_governor/replay_store.h"

#include <stdexcept>  // std::invalid_argument
#include <utility>    // std::move
#include <vector>     // std::vector

namespace Quillon::Core::Orchestration {

std::optional<TransformProvenance> lookup(const ReplayStore& store,
                                          std::string_view operation_identity) {
  const auto found = store.entries_.find(operation_identity);
  if (found == store.entries_.end()) return std::nullopt;
  return found->second;
}

void record(ReplayStore& store, const TransformProvenance& provenance) {
  const TransformProvenance* one[] = {&provenance};
  record_all(store, one);
}

void record_all(ReplayStore& store, std::span<const TransformProvenance* const> records) {
  using Map = decltype(store.entries_);
  // Every node is allocated before the store is touched; moving a node handle
  // into the map allocates nothing, so running out of memory cannot leave
  // half a commit behind.
  if (records.empty()) return;
  std::vector<Map::node_type> nodes;
  nodes.reserve(records.size());
  // Built here, while the store is untouched: copying it later to throw it
  // allocates nothing, so a collision never turns into std::bad_alloc after
  // earlier records went in.
  const std::invalid_argument collision{std::string(kReplayCollisionMessage)};
  for (const TransformProvenance* provenance : records) {
    Map scratch;
    scratch.emplace(provenance->operation_identity, *provenance);
    nodes.push_back(scratch.extract(scratch.begin()));
  }
  for (Map::node_type& node : nodes) {
    const auto found = store.entries_.find(node.key());
    if (found != store.entries_.end()) {
      if (found->second == node.mapped()) continue;
      throw collision;
    }
    store.entries_.insert(std::move(node));
  }
}

}  // namespace Quillon::Core::Orchestration
