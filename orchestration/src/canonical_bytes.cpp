#include "context_governor/canonical_bytes.h"

#include <algorithm>    // std::sort
#include <array>        // std::array
#include <bit>          // std::bit_width
#include <cstddef>      // std::size_t
#include <functional>   // std::less
#include <limits>       // std::numeric_limits
#include <stdexcept>    // std::length_error
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "canonical_order.h"
#include "context_governor/identity.h"

namespace Quillon::Core::Orchestration {

namespace {

// Appends to a byte array.
struct ByteSink {
  std::vector<std::uint8_t>& out;
  void byte(std::uint8_t b) { out.push_back(b); }
  void bytes(std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
  void u32(std::uint32_t v) {
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                static_cast<std::uint8_t>(v >> 16),
                                static_cast<std::uint8_t>(v >> 24)};
    out.insert(out.end(), le, le + 4);
  }
  void u64(std::uint64_t v) {
    std::uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
    out.insert(out.end(), le, le + 8);
  }
  void zeros(std::size_t n) { out.insert(out.end(), n, 0); }
};

// kFnvPrime to the powers 0 to 12.
constexpr std::array<std::uint64_t, 13> kPrimePowers = [] {
  std::array<std::uint64_t, 13> powers{};
  powers[0] = 1;
  for (std::size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * kFnvPrime;
  return powers;
}();

// Hashes the bytes as they are produced, so graph_hash needs neither a copy
// of the graph nor the byte array: the result equals fnv1a64 of the form.
// A zero byte only multiplies the state by the prime (h ^ 0 == h), so the
// zero high bytes of a little-endian number, and the reset location's zero
// bytes, cost one multiplication by a power of the prime in all.
struct HashSink {
  std::uint64_t h = kFnvOffsetBasis;
  void byte(std::uint8_t b) { h = (h ^ b) * kFnvPrime; }
  void bytes(std::string_view s) {
    std::uint64_t state = h;
    for (char c : s) state = (state ^ static_cast<unsigned char>(c)) * kFnvPrime;
    h = state;
  }
  void u32(std::uint32_t v) { little_endian(v, 4); }
  void u64(std::uint64_t v) { little_endian(v, 8); }
  void zeros(std::size_t n) { h *= kPrimePowers[n]; }

 private:
  void little_endian(std::uint64_t v, std::size_t width) {
    const auto significant = static_cast<std::size_t>(std::bit_width(v) + 7) / 8;
    std::uint64_t state = h;
    for (std::size_t i = 0; i < significant; ++i) state = (state ^ ((v >> (8 * i)) & 0xff)) * kFnvPrime;
    h = state * kPrimePowers[width - significant];
  }
};

using detail::visit_by_id;
using detail::visit_sorted;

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
    visit_by_id(g.nodes, [this](const GraphNode& n) { node(n); });
    count(g.edges.size());
    visit_by_id(g.edges, [this](const GraphEdge& e) { edge(e); });
    count(g.resources.size());
    visit_by_id(g.resources, [this](const GraphResource& r) { resource(r); });
  }

 private:
  void u8(std::uint8_t v) { sink_.byte(v); }

  void u32(std::uint32_t v) { sink_.u32(v); }

  void u64(std::uint64_t v) { sink_.u64(v); }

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
    visit_sorted(list, [this](std::string_view s) { text(s); });
  }

  void location(const SourceLocation& l) {
    if (reset_) {
      // An empty source (length 0), line 0 and column 0.
      sink_.zeros(12);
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
    visit_by_id(n.ports, [this](const GraphPort& p) { port(p); });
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
