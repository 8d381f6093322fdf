// The orchestration graph as plain values, the binding of a context policy
// into a node, and the canonical order in which the graph's collections are
// written (see canonical_bytes.h).
//
// The graph layer gives meaning to four things only: every record's `id`
// (its sort key), the source locations (ignored by the graph hash), the tag
// lists (written sorted) and a node's `text` (where the context policy is
// bound). Every other field is stored, copied and written as it is.
#pragma once

#include <cstdint>     // std::uint8_t, std::uint32_t, std::uint64_t
#include <functional>  // std::reference_wrapper
#include <optional>    // std::optional
#include <string>      // std::string
#include <vector>      // std::vector

#include "context_governor/context.h"

namespace Quillon::Core::Orchestration {

// Where a record was written in the orchestration's source. Ignored by the
// graph hash; the reset location is an empty source, line 0, column 0.
struct SourceLocation {
  std::string source;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  friend bool operator==(const SourceLocation&, const SourceLocation&) = default;
};

// Optional extra fields of a port, stored and written as they are.
struct PortExtension {
  std::string text_1;
  std::string text_2;
  std::string text_3;
  std::string text_4;
  std::string text_5;
  std::uint64_t value = 0;
  std::uint8_t flag = 0;
  std::string text_6;
  std::string text_7;
  std::string text_8;

  friend bool operator==(const PortExtension&, const PortExtension&) = default;
};

// A port of a node, or one end of an edge.
struct GraphPort {
  std::string id;  // sort key among the ports of one node
  std::uint8_t kind = 0;
  std::string text;
  std::vector<std::uint64_t> values;  // order is significant and never changed
  std::uint8_t flag_1 = 0;
  std::uint8_t flag_2 = 0;
  SourceLocation location;
  std::optional<PortExtension> extension;

  friend bool operator==(const GraphPort&, const GraphPort&) = default;
};

// Carried with its node but never written: annotations do not affect the hash.
struct NodeAnnotation {
  std::string text_1;
  std::uint32_t number = 0;
  std::uint64_t value = 0;
  std::vector<std::string> items;
  std::string text_2;
  std::uint8_t flag = 0;

  friend bool operator==(const NodeAnnotation&, const NodeAnnotation&) = default;
};

// A node and its ports. Annotations travel with the node but are never
// written, so they do not affect the graph hash.
struct GraphNode {
  std::string id;  // sort key among the graph's nodes
  std::uint8_t kind = 0;
  std::string text;  // the context policy is bound here (append_context_policy)
  std::vector<GraphPort> ports;
  SourceLocation location;
  std::uint32_t version = 0;
  std::vector<std::string> tags;  // written in ascending order; duplicates kept
  std::vector<NodeAnnotation> annotations;

  friend bool operator==(const GraphNode&, const GraphNode&) = default;
};

// An edge holds full copies of the two ports it joins; source and target keep
// their positions.
struct GraphEdge {
  std::string id;  // sort key among the graph's edges
  std::uint8_t kind = 0;
  GraphPort source;
  GraphPort target;
  std::string text;
  std::uint8_t flag_1 = 0;
  SourceLocation location;
  std::uint32_t version = 0;
  std::vector<std::string> tags;  // written in ascending order; duplicates kept
  std::uint8_t flag_2 = 0;
  std::uint64_t value = 0;
  std::string text_2;
  std::string text_3;
  std::uint8_t flag_3 = 0;

  friend bool operator==(const GraphEdge&, const GraphEdge&) = default;
};

// A resource the orchestration uses; its fields are stored and written as
// they are.
struct GraphResource {
  std::string id;  // sort key among the graph's resources
  std::string text_1;
  std::string text_2;
  std::string text_3;
  std::string text_4;
  std::optional<std::string> text_5;
  std::uint64_t value_1 = 0;
  std::optional<std::uint64_t> value_2;
  std::optional<std::uint8_t> value_3;
  SourceLocation location;
  std::uint8_t flag_1 = 0;
  std::uint8_t flag_2 = 0;
  std::uint8_t flag_3 = 0;

  friend bool operator==(const GraphResource&, const GraphResource&) = default;
};

// One orchestration: its nodes, edges and resources. Building a graph copies
// the records into it; changing a record afterwards does not change the graph.
struct OrchestrationGraph {
  std::string id;
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  std::vector<GraphResource> resources;
  std::uint8_t flag_1 = 0;
  std::uint8_t flag_2 = 0;
  std::optional<std::string> label;
  std::uint8_t flag_3 = 0;

  friend bool operator==(const OrchestrationGraph&, const OrchestrationGraph&) = default;
};

// Appends ";context-policy=" and the decimal hash_policy(policy) to
// node.text. Nothing is replaced: calling it twice appends two suffixes.
void append_context_policy(GraphNode& node, const ContextPolicy& policy);

// Byte-wise order with unsigned bytes, a proper prefix first: "" < "B" < "a"
// < "ab". No locale, case folding or numeric order.
[[nodiscard]] bool id_less(const std::string& left, const std::string& right) noexcept;

// The records of a collection in ascending `id` order, as references into
// the collection, which is left as it was; they stay valid while the
// collection is neither changed nor destroyed. Records with equal ids keep
// their input order (the order is stable), so the canonical form of a graph
// with duplicate ids still depends only on its contents and that order.
[[nodiscard]] std::vector<std::reference_wrapper<const GraphNode>> ordered_view(
    const std::vector<GraphNode>& nodes);
[[nodiscard]] std::vector<std::reference_wrapper<const GraphEdge>> ordered_view(
    const std::vector<GraphEdge>& edges);
[[nodiscard]] std::vector<std::reference_wrapper<const GraphResource>> ordered_view(
    const std::vector<GraphResource>& resources);
[[nodiscard]] std::vector<std::reference_wrapper<const GraphPort>> ordered_view(
    const std::vector<GraphPort>& ports);

// A copy of `tags` in ascending order; a text listed twice stays twice.
[[nodiscard]] std::vector<std::string> sorted_tags(const std::vector<std::string>& tags);

}  // namespace Quillon::Core::Orchestration
