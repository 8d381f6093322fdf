#include "context_governor/graph.h"

#include <algorithm>  // std::stable_sort

#include "context_governor/identity.h"

namespace Quillon::Core::Orchestration {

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
  std::vector<std::reference_wrapper<const Record>> view(records.begin(), records.end());
  std::stable_sort(view.begin(), view.end(),
                   [](const Record& l, const Record& r) { return id_less(l.id, r.id); });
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
  std::vector<std::string> sorted = tags;
  std::sort(sorted.begin(), sorted.end(), id_less);
  return sorted;
}

}  // namespace Quillon::Core::Orchestration
