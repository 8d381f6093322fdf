// The orchestration graph's records and its canonical bytes and hash.
#include <cstdint>  // std::uint8_t
#include <vector>   // std::vector

#include "binding.h"
#include "context_governor/canonical_bytes.h"

namespace Quillon::Core::Orchestration::Python {

// Registers every graph record type with Python. Each Record chain names the exposed fields
// against their C++ members and closes with finish().
void bind_graph(py::module_& m) {
  // SourceLocation is bound first; the port, node, edge and resource records below all reference
  // it through their location field.
  Record<SourceLocation>(m, "SourceLocation", "Where a record was written.")
      .field("source", &SourceLocation::source)
      .field("line", &SourceLocation::line)
      .field("column", &SourceLocation::column)
      .finish();
  // PortExtension is exposed before GraphPort because GraphPort holds it in its extension field.
  Record<PortExtension>(m, "PortExtension", "Optional extra fields of a port.")
      .field("text_1", &PortExtension::text_1)
      .field("text_2", &PortExtension::text_2)
      .field("text_3", &PortExtension::text_3)
      .field("text_4", &PortExtension::text_4)
      .field("text_5", &PortExtension::text_5)
      .field("value", &PortExtension::value)
      .field("flag", &PortExtension::flag)
      .field("text_6", &PortExtension::text_6)
      .field("text_7", &PortExtension::text_7)
      .field("text_8", &PortExtension::text_8)
      .finish();
  // GraphPort is used both inside GraphNode.ports and as the source and target of GraphEdge.
  Record<GraphPort>(m, "GraphPort", "A port of a node, or one end of an edge.")
      .field("id", &GraphPort::id)
      .field("kind", &GraphPort::kind)
      .field("text", &GraphPort::text)
      .field("values", &GraphPort::values)
      .field("flag_1", &GraphPort::flag_1)
      .field("flag_2", &GraphPort::flag_2)
      .field("location", &GraphPort::location)
      .field("extension", &GraphPort::extension)
      .finish();
  // The docstring states that annotations are never hashed, so changing them should leave
  // graph_hash unchanged. GraphNode carries them in its annotations field.
  Record<NodeAnnotation>(m, "NodeAnnotation", "Carried with a node, never hashed.")
      .field("text_1", &NodeAnnotation::text_1)
      .field("number", &NodeAnnotation::number)
      .field("value", &NodeAnnotation::value)
      .field("items", &NodeAnnotation::items)
      .field("text_2", &NodeAnnotation::text_2)
      .field("flag", &NodeAnnotation::flag)
      .finish();
  // GraphNode groups a node's ports together with its location, version, tags and annotations.
  Record<GraphNode>(m, "GraphNode", "A node and its ports.")
      .field("id", &GraphNode::id)
      .field("kind", &GraphNode::kind)
      .field("text", &GraphNode::text)
      .field("ports", &GraphNode::ports)
      .field("location", &GraphNode::location)
      .field("version", &GraphNode::version)
      .field("tags", &GraphNode::tags)
      .field("annotations", &GraphNode::annotations)
      .finish();
  // According to its docstring, the edge's source and target hold copies of the two ports it
  // joins.
  Record<GraphEdge>(m, "GraphEdge", "An edge joining copies of two ports.")
      .field("id", &GraphEdge::id)
      .field("kind", &GraphEdge::kind)
      .field("source", &GraphEdge::source)
      .field("target", &GraphEdge::target)
      .field("text", &GraphEdge::text)
      .field("flag_1", &GraphEdge::flag_1)
      .field("location", &GraphEdge::location)
      .field("version", &GraphEdge::version)
      .field("tags", &GraphEdge::tags)
      .field("flag_2", &GraphEdge::flag_2)
      .field("value", &GraphEdge::value)
      .field("text_2", &GraphEdge::text_2)
      .field("text_3", &GraphEdge::text_3)
      .field("flag_3", &GraphEdge::flag_3)
      .finish();
  // GraphResource is listed in OrchestrationGraph.resources.
  Record<GraphResource>(m, "GraphResource", "A resource the orchestration uses.")
      .field("id", &GraphResource::id)
      .field("text_1", &GraphResource::text_1)
      .field("text_2", &GraphResource::text_2)
      .field("text_3", &GraphResource::text_3)
      .field("text_4", &GraphResource::text_4)
      .field("text_5", &GraphResource::text_5)
      .field("value_1", &GraphResource::value_1)
      .field("value_2", &GraphResource::value_2)
      .field("value_3", &GraphResource::value_3)
      .field("location", &GraphResource::location)
      .field("flag_1", &GraphResource::flag_1)
      .field("flag_2", &GraphResource::flag_2)
      .field("flag_3", &GraphResource::flag_3)
      .finish();
  // OrchestrationGraph is the top-level record that canonical_bytes and graph_hash accept.
  Record<OrchestrationGraph>(m, "OrchestrationGraph", "One orchestration.")
      .field("id", &OrchestrationGraph::id)
      .field("nodes", &OrchestrationGraph::nodes)
      .field("edges", &OrchestrationGraph::edges)
      .field("resources", &OrchestrationGraph::resources)
      .field("flag_1", &OrchestrationGraph::flag_1)
      .field("flag_2", &OrchestrationGraph::flag_2)
      .field("label", &OrchestrationGraph::label)
      .field("flag_3", &OrchestrationGraph::flag_3)
      .finish();

  // The C++ function is exposed directly, taking the node and the policy as keyword-capable
  // arguments.
  m.def("append_context_policy", &append_context_policy, py::arg("node"), py::arg("policy"));
  m.def(
      "canonical_bytes",
      [](const OrchestrationGraph& graph) {
        // The canonical encoding comes back as a byte vector and is handed to Python as an
        // immutable bytes object rather than a list of ints.
        const std::vector<std::uint8_t> bytes = canonical_bytes(graph);
        // The cast is needed because py::bytes takes a char pointer. An empty vector yields an
        // empty bytes object, since the size passed is zero.
        return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      },
      py::arg("graph"));
  // graph_hash is exposed unchanged, taking the same graph record as canonical_bytes.
  m.def("graph_hash", &graph_hash, py::arg("graph"));
}

}  // namespace Quillon::Core::Orchestration::Python
