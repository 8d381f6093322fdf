#include "context_governor/canonical_bytes.h"

#include <algorithm>    // std::stable_sort
#include <cstddef>      // std::size_t
#include <limits>       // std::numeric_limits
#include <stdexcept>    // std::length_error
#include <string_view>  // std::string_view

#include "context_governor/identity.h"

namespace Quillon::Core::Orchestration {

namespace {

// Appends to a byte array.
struct ByteSink {
  std::vector<std::uint8_t>& out;
  void byte(std::uint8_t b) { out.push_back(b); }
  void bytes(std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
};

// Hashes the bytes as they are produced, so graph_hash needs neither a copy
// of the graph nor the byte array: the result equals fnv1a64 of the form.
struct HashSink {
  std::uint64_t h = kFnvOffsetBasis;
  void byte(std::uint8_t b) {
    h ^= b;
    h *= kFnvPrime;
  }
  void bytes(std::string_view s) {
    for (char c : s) byte(static_cast<std::uint8_t>(c));
  }
};

// Writes the canonical form into a sink. With `reset_locations` every source
// location is written as the reset location, which is what writing a copy of
// the graph with its locations reset would produce.
template <typename Sink>
class Writer {
 public:
  Writer(Sink& sink, bool reset_locations) : sink_(sink), reset_(reset_locations) {}

  void graph(const OrchestrationGraph& g) {
    for (std::uint8_t b : kIrMagic) sink_.byte(b);
    text(g.id);
    u8(g.flag_1);
    u8(g.flag_2);
    optional_text(g.label);
    u8(g.flag_3);
    count(g.nodes.size());
    for (const GraphNode& n : ordered_view(g.nodes)) node(n);
    count(g.edges.size());
    for (const GraphEdge& e : ordered_view(g.edges)) edge(e);
    count(g.resources.size());
    for (const GraphResource& r : ordered_view(g.resources)) resource(r);
  }

 private:
  void u8(std::uint8_t v) { sink_.byte(v); }

  void u32(std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) sink_.byte(static_cast<std::uint8_t>(v >> shift));
  }

  void u64(std::uint64_t v) {
    for (int shift = 0; shift < 64; shift += 8) sink_.byte(static_cast<std::uint8_t>(v >> shift));
  }

  void count(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) {
      throw std::length_error("orchestration graph length does not fit the canonical form");
    }
    u32(static_cast<std::uint32_t>(n));
  }

  void text(std::string_view s) {
    count(s.size());
    sink_.bytes(s);
  }

  void optional_text(const std::optional<std::string>& s) {
    u8(s ? 1 : 0);
    if (s) text(*s);
  }

  void texts(const std::vector<std::string>& list) {
    count(list.size());
    for (const std::string& s : sorted_tags(list)) text(s);
  }

  void location(const SourceLocation& l) {
    if (reset_) {
      text({});
      u32(0);
      u32(0);
      return;
    }
    text(l.source);
    u32(l.line);
    u32(l.column);
  }

  void port(const GraphPort& p) {
    text(p.id);
    u8(p.kind);
    text(p.text);
    count(p.values.size());
    for (std::uint64_t v : p.values) u64(v);
    u8(p.flag_1);
    u8(p.flag_2);
    location(p.location);
    u8(p.extension ? 1 : 0);
    if (p.extension) {
      const PortExtension& x = *p.extension;
      text(x.text_1);
      text(x.text_2);
      text(x.text_3);
      text(x.text_4);
      text(x.text_5);
      u64(x.value);
      u8(x.flag);
      text(x.text_6);
      text(x.text_7);
      text(x.text_8);
    }
  }

  // `ports` is written after `tags` although it precedes `location` in the
  // record; annotations are never written.
  void node(const GraphNode& n) {
    text(n.id);
    u8(n.kind);
    text(n.text);
    location(n.location);
    u32(n.version);
    texts(n.tags);
    count(n.ports.size());
    for (const GraphPort& p : ordered_view(n.ports)) port(p);
  }

  void edge(const GraphEdge& e) {
    text(e.id);
    u8(e.kind);
    port(e.source);
    port(e.target);
    text(e.text);
    u8(e.flag_1);
    location(e.location);
    u32(e.version);
    texts(e.tags);
    u8(e.flag_2);
    u64(e.value);
    text(e.text_2);
    text(e.text_3);
    u8(e.flag_3);
  }

  // `location` is written last, after the three flags.
  void resource(const GraphResource& r) {
    text(r.id);
    text(r.text_1);
    text(r.text_2);
    text(r.text_3);
    text(r.text_4);
    optional_text(r.text_5);
    u64(r.value_1);
    u8(r.value_2 ? 1 : 0);
    if (r.value_2) u64(*r.value_2);
    u8(r.value_3 ? 1 : 0);
    if (r.value_3) u8(*r.value_3);
    u8(r.flag_1);
    u8(r.flag_2);
    u8(r.flag_3);
    location(r.location);
  }

  Sink& sink_;
  bool reset_;
};

}  // namespace

std::vector<std::uint8_t> canonical_bytes(const OrchestrationGraph& graph) {
  std::vector<std::uint8_t> out;
  ByteSink sink{out};
  Writer<ByteSink>(sink, false).graph(graph);
  return out;
}

std::uint64_t graph_hash(const OrchestrationGraph& graph) {
  HashSink sink;
  Writer<HashSink>(sink, true).graph(graph);
  return sink.h;
}

}  // namespace Quillon::Core::Orchestration
