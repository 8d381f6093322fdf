// A reader of the canonical byte form, written from the layout alone, for
// tests: it turns the bytes back into a graph so that a test can compare them
// with the graph they came from. It refuses anything that is not exactly one
// well-formed graph: a wrong magic, a length or count that runs past the end,
// a presence byte other than 0 or 1, or bytes left over.
//
// Node annotations are not part of the form, so a read graph has none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "context_governor/graph.h"

namespace canonical_reader {

using namespace Quillon::Core::Orchestration;

inline constexpr char kMagicText[] = "VELMOR-ORCHESTRATION-IR";
inline constexpr std::uint8_t kMagicVersion = 3;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // The graph, or nothing with error() saying where the form broke.
  std::optional<OrchestrationGraph> graph() {
    OrchestrationGraph g;
    for (std::size_t i = 0; i < sizeof kMagicText - 1; ++i) {
      if (u8() != static_cast<std::uint8_t>(kMagicText[i])) return fail("magic text");
    }
    if (u8() != kMagicVersion) return fail("magic version byte");
    g.id = text();
    g.flag_1 = u8();
    g.flag_2 = u8();
    g.label = optional_text();
    g.flag_3 = u8();
    g.nodes.resize(count(kMinNodeBytes));
    for (GraphNode& n : g.nodes) node(n);
    g.edges.resize(count(kMinEdgeBytes));
    for (GraphEdge& e : g.edges) edge(e);
    g.resources.resize(count(kMinResourceBytes));
    for (GraphResource& r : g.resources) resource(r);
    if (!error_.empty()) return std::nullopt;
    if (pos_ != bytes_.size()) return fail("bytes after the last resource");
    return g;
  }

  const std::string& error() const { return error_; }

 private:
  // The fewest bytes one element can take: a count of n elements that cannot
  // fit in what is left is refused before anything is allocated for them.
  static constexpr std::size_t kMinLocationBytes = 4 + 4 + 4;
  static constexpr std::size_t kMinPortBytes = 4 + 1 + 4 + 4 + 1 + 1 + kMinLocationBytes + 1;
  static constexpr std::size_t kMinNodeBytes = 4 + 1 + 4 + kMinLocationBytes + 4 + 4 + 4;
  static constexpr std::size_t kMinEdgeBytes =
      4 + 1 + 2 * kMinPortBytes + 4 + 1 + kMinLocationBytes + 4 + 4 + 1 + 8 + 4 + 4 + 1;
  static constexpr std::size_t kMinResourceBytes =
      4 + 4 * 4 + 1 + 8 + 1 + 1 + 3 + kMinLocationBytes;

  std::nullopt_t fail(const char* what) {
    if (error_.empty()) error_ = std::string(what) + " at offset " + std::to_string(pos_);
    pos_ = bytes_.size();
    return std::nullopt;
  }

  bool take(std::size_t n) {
    if (!error_.empty()) return false;
    if (bytes_.size() - pos_ < n) {
      fail("length or count past the end");
      return false;
    }
    return true;
  }

  std::uint8_t u8() {
    if (!take(1)) return 0;
    return bytes_[pos_++];
  }

  std::uint64_t little_endian(int width) {
    if (!take(static_cast<std::size_t>(width))) return 0;
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= std::uint64_t{bytes_[pos_++]} << (8 * i);
    return v;
  }

  std::uint32_t u32() { return static_cast<std::uint32_t>(little_endian(4)); }
  std::uint64_t u64() { return little_endian(8); }

  bool present() {
    const std::uint8_t b = u8();
    if (b > 1) fail("presence byte other than 0 or 1");
    return b == 1;
  }

  std::size_t count(std::size_t min_element_bytes) {
    const std::uint32_t n = u32();
    if (!error_.empty()) return 0;
    if (n > (bytes_.size() - pos_) / min_element_bytes) {
      fail("count larger than the bytes left");
      return 0;
    }
    return n;
  }

  std::string text() {
    const std::size_t n = count(1);
    if (!take(n)) return {};
    std::string s(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
    pos_ += n;
    return s;
  }

  std::optional<std::string> optional_text() {
    if (!present()) return std::nullopt;
    return text();
  }

  std::vector<std::string> texts() {
    std::vector<std::string> list(count(4));
    for (std::string& s : list) s = text();
    return list;
  }

  SourceLocation location() {
    SourceLocation l;
    l.source = text();
    l.line = u32();
    l.column = u32();
    return l;
  }

  void port(GraphPort& p) {
    p.id = text();
    p.kind = u8();
    p.text = text();
    p.values.resize(count(8));
    for (std::uint64_t& v : p.values) v = u64();
    p.flag_1 = u8();
    p.flag_2 = u8();
    p.location = location();
    if (present()) {
      PortExtension& x = p.extension.emplace();
      x.text_1 = text();
      x.text_2 = text();
      x.text_3 = text();
      x.text_4 = text();
      x.text_5 = text();
      x.value = u64();
      x.flag = u8();
      x.text_6 = text();
      x.text_7 = text();
      x.text_8 = text();
    }
  }

  void node(GraphNode& n) {
    n.id = text();
    n.kind = u8();
    n.text = text();
    n.location = location();
    n.version = u32();
    n.tags = texts();
    n.ports.resize(count(kMinPortBytes));
    for (GraphPort& p : n.ports) port(p);
  }

  void edge(GraphEdge& e) {
    e.id = text();
    e.kind = u8();
    port(e.source);
    port(e.target);
    e.text = text();
    e.flag_1 = u8();
    e.location = location();
    e.version = u32();
    e.tags = texts();
    e.flag_2 = u8();
    e.value = u64();
    e.text_2 = text();
    e.text_3 = text();
    e.flag_3 = u8();
  }

  void resource(GraphResource& r) {
    r.id = text();
    r.text_1 = text();
    r.text_2 = text();
    r.text_3 = text();
    r.text_4 = text();
    r.text_5 = optional_text();
    r.value_1 = u64();
    if (present()) r.value_2 = u64();
    if (present()) r.value_3 = u8();
    r.flag_1 = u8();
    r.flag_2 = u8();
    r.flag_3 = u8();
    r.location = location();
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::string error_;
};

// Reads `bytes` as one canonical form; nothing when they are not one.
inline std::optional<OrchestrationGraph> read(std::span<const std::uint8_t> bytes,
                                              std::string* error = nullptr) {
  Reader reader(bytes);
  std::optional<OrchestrationGraph> g = reader.graph();
  if (!g && error != nullptr) *error = reader.error();
  return g;
}

}  // namespace canonical_reader
