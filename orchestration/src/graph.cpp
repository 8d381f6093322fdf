/*
 * Lists a graph's records and tags in the canonical order that the canonical writer uses, so a
 * view and the written bytes never disagree. It also defines id_less and adds a context policy's
 * hash to a node's text. Both the views and the tag list come from the shared visitors in
 * canonical_order.h.
 */
#include "context_governor/graph.h"

#include <string_view>  // std::string_view

#include "canonical_order.h"
#include "context_governor/identity.h"

namespace Quillon::Core::Orchestration {

// Each call adds one more suffix, even if one is already there. Node text is written into the
// canonical form, so this changes graph_hash.
void append_context_policy(GraphNode& node, const ContextPolicy& policy) {
  std::string suffix = ";context-policy=";
  append_decimal(suffix, hash_policy(policy));
  node.text += suffix;
}

bool id_less(const std::string& left, const std::string& right) noexcept {
  // char_traits<char>::compare orders bytes as unsigned char, which is the
  // order the canonical form is defined by even where char is signed.
  return left.compare(right) < 0;
}

namespace {

template <typename Record>
std::vector<std::reference_wrapper<const Record>> by_id(const std::vector<Record>& records) {
  std::vector<std::reference_wrapper<const Record>> view;
  view.reserve(records.size());
  // Records come out by ascending id, with equal ids in stored order. The references point into
  // `records`, so they stop being valid if that vector reallocates.
  detail::visit_by_id(records, [&view](const Record& record) { view.push_back(record); });
  return view;
}

}  // namespace

std::vector<std::reference_wrapper<const GraphNode>> ordered_view(
    const std::vector<GraphNode>& nodes) {
  return by_id(nodes);
}

std::vector<std::reference_wrapper<const GraphEdge>> ordered_view(
    const std::vector<GraphEdge>& edges) {
  return by_id(edges);
}

std::vector<std::reference_wrapper<const GraphResource>> ordered_view(
    const std::vector<GraphResource>& resources) {
  return by_id(resources);
}

std::vector<std::reference_wrapper<const GraphPort>> ordered_view(
    const std::vector<GraphPort>& ports) {
  return by_id(ports);
}

std::vector<std::string> sorted_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> sorted;
  sorted.reserve(tags.size());
  // Duplicate tags are kept, one copy per occurrence.
  detail::visit_sorted(tags, [&sorted](std::string_view tag) { sorted.emplace_back(tag); });
  return sorted;
}

}  // namespace Quillon::Core::Orchestration
