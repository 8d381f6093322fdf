// The orchestration graph from JavaScript, and the graph functions: its
// canonical bytes, its hash and a node's context policy text.
#pragma once

#include <napi.h>

#include <cstdint>  // std::uint8_t, std::uint64_t
#include <string>   // std::string
#include <vector>   // std::vector

#include "context_governor/canonical_bytes.h"
#include "context_governor/graph.h"
#include "convert.h"
#include "core.h"

namespace Quillon::Core::Orchestration::Node {

// Read only, by name: graphs are hashed, not governed in bulk.

namespace graph {

// Only undefined keeps the value already in `out`. Null goes to text_into like any other value,
// unlike optional_text below, which skips it.
inline void text(const Napi::Object& o, const Path& path, const char* name, std::string& out) {
  const Napi::Value v = o.Get(name);
  if (!v.IsUndefined()) text_into(v, path.field(name), out);
}

// Absence keeps the current `out` (a struct default, say), because `out` is also passed as
// unsigned_or's fallback. The limit passed is T's largest value, for example 255 when T is
// std::uint8_t, so an accepted value fits before the cast.
template <class T>
void number(const Napi::Object& o, const Path& path, const char* name, T& out) {
  out = static_cast<T>(unsigned_or(o.Get(name), path.field(name), std::numeric_limits<T>::max(), out));
}

// Undefined and null both return early without resetting `out`, so an earlier value stays. Only a
// present value is converted and stored.
inline void optional_text(const Napi::Object& o, const Path& path, const char* name,
                          std::optional<std::string>& out) {
  const Napi::Value v = o.Get(name);
  if (v.IsUndefined() || v.IsNull()) return;
  out = text_from_js(v, path.field(name));
}

// Skips undefined and null like optional_text. It uses unsigned_from_js, which takes no fallback,
// because an absent value never reaches it. The limit is again T's largest value.
template <class T>
void optional_number(const Napi::Object& o, const Path& path, const char* name,
                     std::optional<T>& out) {
  const Napi::Value v = o.Get(name);
  if (v.IsUndefined() || v.IsNull()) return;
  out = static_cast<T>(unsigned_from_js(v, path.field(name), std::numeric_limits<T>::max()));
}

// An undefined field leaves `out` as it was. A present array replaces the old contents, because
// `out` is cleared before filling. Items are read in index order, each with its own indexed path,
// so a failure names the item it came from.
template <class T, class Read>
void list(const Napi::Object& o, const Path& path, const char* name, std::vector<T>& out,
          Read read) {
  const Napi::Value v = o.Get(name);
  if (v.IsUndefined()) return;
  const Path field = path.field(name);
  const Napi::Array items = array_from_js(v, field);
  const std::uint32_t count = items.Length();
  out.clear();
  reserve_for(out, count);
  for (std::uint32_t i = 0; i < count; ++i) out.push_back(read(items.Get(i), field.at(i)));
}

// Adapts text_from_js to list's (value, path) reader signature, so lists of strings can be read.
inline std::string text_item(const Napi::Value& v, const Path& path) { return text_from_js(v, path); }
// Accepts the full 64-bit unsigned range, so the only limit is the one unsigned_from_js enforces
// itself.
inline std::uint64_t u64_item(const Napi::Value& v, const Path& path) {
  return unsigned_from_js(v, path, std::numeric_limits<std::uint64_t>::max());
}

// An undefined location yields a default-constructed SourceLocation. Any other value must pass
// object_from_js.
inline SourceLocation location(const Napi::Value& v, const Path& path) {
  SourceLocation out;
  if (v.IsUndefined()) return out;
  const Napi::Object o = object_from_js(v, path);
  text(o, path, "source", out.source);
  number(o, path, "line", out.line);
  number(o, path, "column", out.column);
  return out;
}

// Called only when `extension` is neither undefined nor null, because port checks first. Each
// field then keeps its default unless present.
inline PortExtension extension(const Napi::Value& v, const Path& path) {
  PortExtension out;
  const Napi::Object o = object_from_js(v, path);
  text(o, path, "text1", out.text_1);
  text(o, path, "text2", out.text_2);
  text(o, path, "text3", out.text_3);
  text(o, path, "text4", out.text_4);
  text(o, path, "text5", out.text_5);
  number(o, path, "value", out.value);
  number(o, path, "flag", out.flag);
  text(o, path, "text6", out.text_6);
  text(o, path, "text7", out.text_7);
  text(o, path, "text8", out.text_8);
  return out;
}

// The same reader serves a node's ports and an edge's source and target. `location` is always
// assigned, to a default one when absent. `extension` is assigned only when given.
inline GraphPort port(const Napi::Value& v, const Path& path) {
  GraphPort out;
  const Napi::Object o = object_from_js(v, path);
  text(o, path, "id", out.id);
  number(o, path, "kind", out.kind);
  text(o, path, "text", out.text);
  list(o, path, "values", out.values, u64_item);
  number(o, path, "flag1", out.flag_1);
  number(o, path, "flag2", out.flag_2);
  out.location = location(o.Get("location"), path.field("location"));
  const Napi::Value ext = o.Get("extension");
  if (!ext.IsUndefined() && !ext.IsNull()) out.extension = extension(ext, path.field("extension"));
  return out;
}

// Reads one entry of a node's `annotations` list, with `items` read as a list of strings.
inline NodeAnnotation annotation(const Napi::Value& v, const Path& path) {
  NodeAnnotation out;
  const Napi::Object o = object_from_js(v, path);
  text(o, path, "text1", out.text_1);
  number(o, path, "number", out.number);
  number(o, path, "value", out.value);
  list(o, path, "items", out.items, text_item);
  text(o, path, "text2", out.text_2);
  number(o, path, "flag", out.flag);
  return out;
}

// Ports and annotations are read through list, so each one's errors carry its index within the
// node's path.
inline GraphNode node(const Napi::Value& v, const Path& path) {
  GraphNode out;
  const Napi::Object o = object_from_js(v, path);
  text(o, path, "id", out.id);
  number(o, path, "kind", out.kind);
  text(o, path, "text", out.text);
  list(o, path, "ports", out.ports, port);
  out.location = location(o.Get("location"), path.field("location"));
  number(o, path, "version", out.version);
  list(o, path, "tags", out.tags, text_item);
  list(o, path, "annotations", out.annotations, annotation);
  return out;
}

// `source` and `target` are replaced only when defined. Null is not skipped here, so it reaches
// port's object_from_js.
inline GraphEdge edge(const Napi::Value& v, const Path& path) {
  GraphEdge out;
  const Napi::Object o = object_from_js(v, path);
  text(o, path, "id", out.id);
  number(o, path, "kind", out.kind);
  const Napi::Value source = o.Get("source");
  if (!source.IsUndefined()) out.source = port(source, path.field("source"));
  const Napi::Value target = o.Get("target");
  if (!target.IsUndefined()) out.target = port(target, path.field("target"));
  text(o, path, "text", out.text);
  number(o, path, "flag1", out.flag_1);
  out.location = location(o.Get("location"), path.field("location"));
  number(o, path, "version", out.version);
  list(o, path, "tags", out.tags, text_item);
  number(o, path, "flag2", out.flag_2);
  number(o, path, "value", out.value);
  text(o, path, "text2", out.text_2);
  text(o, path, "text3", out.text_3);
  number(o, path, "flag3", out.flag_3);
  return out;
}

// Optional fields stay empty when undefined or null. Plain fields keep their defaults when
// undefined.
inline GraphResource resource(const Napi::Value& v, const Path& path) {
  GraphResource out;
  const Napi::Object o = object_from_js(v, path);
  text(o, path, "id", out.id);
  text(o, path, "text1", out.text_1);
  text(o, path, "text2", out.text_2);
  text(o, path, "text3", out.text_3);
  text(o, path, "text4", out.text_4);
  optional_text(o, path, "text5", out.text_5);
  number(o, path, "value1", out.value_1);
  optional_number(o, path, "value2", out.value_2);
  optional_number(o, path, "value3", out.value_3);
  out.location = location(o.Get("location"), path.field("location"));
  number(o, path, "flag1", out.flag_1);
  number(o, path, "flag2", out.flag_2);
  number(o, path, "flag3", out.flag_3);
  return out;
}

// The whole graph is read again on each call to canonical_bytes_js or graph_hash_js, and no C++
// copy is kept between calls.
inline OrchestrationGraph orchestration(const Napi::Value& v, const Path& path) {
  OrchestrationGraph out;
  const Napi::Object o = object_from_js(v, path);
  text(o, path, "id", out.id);
  list(o, path, "nodes", out.nodes, node);
  list(o, path, "edges", out.edges, edge);
  list(o, path, "resources", out.resources, resource);
  number(o, path, "flag1", out.flag_1);
  number(o, path, "flag2", out.flag_2);
  optional_text(o, path, "label", out.label);
  number(o, path, "flag3", out.flag_3);
  return out;
}

}  // namespace graph

namespace {

// The node is read into a C++ copy before the policy, so node errors are raised first. The cast
// below cannot fail, because graph::node already required an object. The new text is written back
// onto the caller's node object and also returned.
Napi::Value append_context_policy_js(const Napi::CallbackInfo& info) {
  const Path path{nullptr, "node"};
  GraphNode node = graph::node(info[0], path);
  append_context_policy(node, policy_from_js(info[1], Path{nullptr, "policy"}));
  const Napi::String text = text_to_js(info.Env(), node.text);
  info[0].As<Napi::Object>().Set("text", text);
  return text;
}

// Buffer::Copy gives JavaScript its own copy of the bytes, because the vector is freed when this
// function returns.
Napi::Value canonical_bytes_js(const Napi::CallbackInfo& info) {
  const std::vector<std::uint8_t> bytes =
      canonical_bytes(graph::orchestration(info[0], Path{nullptr, "graph"}));
  return Napi::Buffer<std::uint8_t>::Copy(info.Env(), bytes.data(), bytes.size());
}

// Hashes a freshly read C++ copy of the graph. id_to_js converts the hash for return.
Napi::Value graph_hash_js(const Napi::CallbackInfo& info) {
  return id_to_js(info.Env(), graph_hash(graph::orchestration(info[0], Path{nullptr, "graph"})));
}

}  // namespace
}  // namespace Quillon::Core::Orchestration::Node
