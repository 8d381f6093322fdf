// The orchestration graph and its records.
#include <string>  // std::string

#include "json_fields.h"

namespace Quillon::Core::Orchestration::Cli::codec {

// Every field is optional, so an absent one leaves its member as it was on entry. done() still
// refuses any key not named here and reports it at that key's member path.
void read_value(const Json& value, const std::string& path, SourceLocation& out) {
  Fields(value, path)
      .optional("source", out.source)
      .optional("line", out.line)
      .optional("column", out.column)
      .done();
}

// The ten names here are the only keys a port extension may carry. The object must be an object,
// or the Fields constructor fails at `path`.
void read_value(const Json& value, const std::string& path, PortExtension& out) {
  Fields(value, path)
      .optional("text_1", out.text_1)
      .optional("text_2", out.text_2)
      .optional("text_3", out.text_3)
      .optional("text_4", out.text_4)
      .optional("text_5", out.text_5)
      .optional("value", out.value)
      .optional("flag", out.flag)
      .optional("text_6", out.text_6)
      .optional("text_7", out.text_7)
      .optional("text_8", out.text_8)
      .done();
}

// location and extension are read by their own overloads with this port's member path, so a fault
// inside them is reported with the full path from the root.
void read_value(const Json& value, const std::string& path, GraphPort& out) {
  Fields(value, path)
      .optional("id", out.id)
      .optional("kind", out.kind)
      .optional("text", out.text)
      .optional("values", out.values)
      .optional("flag_1", out.flag_1)
      .optional("flag_2", out.flag_2)
      .optional("location", out.location)
      .optional("extension", out.extension)
      .done();
}

// items goes through the container readers, so a fault names the element by index through
// element_path.
void read_value(const Json& value, const std::string& path, NodeAnnotation& out) {
  Fields(value, path)
      .optional("text_1", out.text_1)
      .optional("number", out.number)
      .optional("value", out.value)
      .optional("items", out.items)
      .optional("text_2", out.text_2)
      .optional("flag", out.flag)
      .done();
}

// ports and annotations are vectors. Each element is read at path[i] by the vector template, which
// first resizes the vector to the element count with default-constructed values.
void read_value(const Json& value, const std::string& path, GraphNode& out) {
  Fields(value, path)
      .optional("id", out.id)
      .optional("kind", out.kind)
      .optional("text", out.text)
      .optional("ports", out.ports)
      .optional("location", out.location)
      .optional("version", out.version)
      .optional("tags", out.tags)
      .optional("annotations", out.annotations)
      .done();
}

// An edge's source and target are read as plain fields here. Nothing in this reader checks them
// against the graph's node ids.
void read_value(const Json& value, const std::string& path, GraphEdge& out) {
  Fields(value, path)
      .optional("id", out.id)
      .optional("kind", out.kind)
      .optional("source", out.source)
      .optional("target", out.target)
      .optional("text", out.text)
      .optional("flag_1", out.flag_1)
      .optional("location", out.location)
      .optional("version", out.version)
      .optional("tags", out.tags)
      .optional("flag_2", out.flag_2)
      .optional("value", out.value)
      .optional("text_2", out.text_2)
      .optional("text_3", out.text_3)
      .optional("flag_3", out.flag_3)
      .done();
}

// As with the other graph records, an unknown key fails the whole document, while a missing one
// keeps its default.
void read_value(const Json& value, const std::string& path, GraphResource& out) {
  Fields(value, path)
      .optional("id", out.id)
      .optional("text_1", out.text_1)
      .optional("text_2", out.text_2)
      .optional("text_3", out.text_3)
      .optional("text_4", out.text_4)
      .optional("text_5", out.text_5)
      .optional("value_1", out.value_1)
      .optional("value_2", out.value_2)
      .optional("value_3", out.value_3)
      .optional("location", out.location)
      .optional("flag_1", out.flag_1)
      .optional("flag_2", out.flag_2)
      .optional("flag_3", out.flag_3)
      .done();
}

}  // namespace Quillon::Core::Orchestration::Cli::codec

namespace Quillon::Core::Orchestration::Cli {

using namespace codec;

// The root path is empty, so member paths start from the document itself. An empty object yields a
// default-constructed graph, because every field is optional.
OrchestrationGraph read_graph(const Json& document) {
  OrchestrationGraph graph;
  Fields(document, "")
      .optional("id", graph.id)
      .optional("nodes", graph.nodes)
      .optional("edges", graph.edges)
      .optional("resources", graph.resources)
      .optional("flag_1", graph.flag_1)
      .optional("flag_2", graph.flag_2)
      .optional("label", graph.label)
      .optional("flag_3", graph.flag_3)
      .done();
  return graph;
}

}  // namespace Quillon::Core::Orchestration::Cli
