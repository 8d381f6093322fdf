// Fuzzes the canonical byte form and the graph hash with decoded graphs
// (collections of up to 64 records, ids of up to 40 bytes with long shared
// prefixes, zero and 0xff bytes), and traps when:
// - the form differs from that of a plain writer: records put in order by a
//   stable sort on byte-wise id comparison, then every field written out
//   as the layout lists it;
// - the form does not read back (with canonical_reader.h) into exactly the
//   graph it was written from, collections in ascending byte-wise id order,
//   tags sorted, annotations left out, every byte consumed;
// - permuting records with distinct ids, or tags, changes the bytes or hash;
// - moving source locations changes the hash, or changing annotations changes
//   the bytes or hash;
// - the hash is not FNV-1a of the form of the graph with locations reset;
// - writing or hashing modifies the graph;
// - binding a policy into a node does not append its hash to the node text
//   and change the hash.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "byte_source.h"
#include "canonical_reader.h"
#include "context_governor/canonical_bytes.h"
#include "context_governor/graph.h"
#include "context_governor/identity.h"

namespace {

using namespace Quillon::Core::Orchestration;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "graph invariant broken: %s\n", what);
  std::abort();
}

void expect(bool condition, const char* what) {
  if (!condition) broken(what);
}

// ---------------------------------------------------------------- decoding

std::string short_id(ByteSource& in) {
  // Duplicates, prefixes, case and high bytes are what ordering gets wrong.
  static const char* const kPool[] = {"", "a", "B", "ab", "b", "abc", "\x80", "\xff"};
  const std::size_t pick = in.range<std::size_t>(0, 9);
  if (pick == 8) return std::string("a\0", 2);
  if (pick < 8) return kPool[pick];
  return in.text(6);
}

// 0 to 40 bytes: one of a few long shared prefixes (ending anywhere around
// the 8- and 16-byte marks where sort keys split), then a few bytes that
// are mostly zero, 0xff and other extremes.
const std::string kPrefixes[] = {
    "",
    "node-",
    "abcdefgh",
    "abcdefghi",
    "pipeline/stage/",
    "pipeline/stage/0",
    "pipeline/stage/01",
    std::string(7, '\0'),
    std::string(12, '\0'),
    std::string(9, '\xff'),
    std::string(16, '\xff'),
    "tool-call-identifier-0000-",
};
const char kBytes[] = {'\0', '\x01', 'A', 'a', 'b', '\x7f', '\x80', '\xfe', '\xff'};

std::string long_id(ByteSource& in) {
  std::string out = kPrefixes[in.range<std::size_t>(0, std::size(kPrefixes) - 1)];
  const std::size_t extra = in.range<std::size_t>(0, 10);
  for (std::size_t i = 0; i < extra; ++i) {
    const std::size_t pick = in.range<std::size_t>(0, std::size(kBytes));
    out += pick < std::size(kBytes) ? kBytes[pick] : static_cast<char>(in.integral<std::uint8_t>());
  }
  if (out.size() > 40) out.resize(40);
  return out;
}

std::string id(ByteSource& in) { return in.range<int>(0, 2) == 0 ? long_id(in) : short_id(in); }

// The size of a collection: mostly a handful, sometimes more than the 16
// records below which the canonical order takes another path.
std::size_t collection_size(ByteSource& in, std::size_t few) {
  return in.range<int>(0, 3) == 0 ? in.range<std::size_t>(few + 1, 64)
                                  : in.range<std::size_t>(0, few);
}

// The ids of a large collection, from a seed and two prefixes, so that a few
// input bytes give many ids: each is one of the two prefixes followed by up
// to six bytes of kBytes, often equal in their first bytes and different
// after them.
class IdStream {
 public:
  explicit IdStream(ByteSource& in)
      : prefix_{in.range<std::size_t>(0, std::size(kPrefixes) - 1),
                in.range<std::size_t>(0, std::size(kPrefixes) - 1)},
        state_(in.integral<std::uint64_t>()) {}

  std::string next() {
    std::string out = kPrefixes[prefix_[draw(2)]];
    const std::uint64_t extra = draw(7);
    for (std::uint64_t i = 0; i < extra; ++i) out += kBytes[draw(std::size(kBytes))];
    if (out.size() > 40) out.resize(40);
    return out;
  }

 private:
  // splitmix64: the same values on every platform.
  std::uint64_t draw(std::uint64_t bound) {
    state_ += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return (z ^ (z >> 31)) % bound;
  }

  std::size_t prefix_[2];
  std::uint64_t state_;
};

// A record of a large collection, cheap in input bytes: an id from the
// stream and a number that tells it from records with the same id.
template <typename Record>
Record numbered(IdStream& ids, std::size_t number) {
  Record r;
  r.id = ids.next();
  if constexpr (requires { r.text; }) {
    r.text = std::to_string(number);
  } else {
    r.text_1 = std::to_string(number);
  }
  return r;
}

std::string text(ByteSource& in) { return in.text(10); }

std::vector<std::string> tags(ByteSource& in) {
  std::vector<std::string> out(collection_size(in, 4));
  for (std::string& t : out) t = id(in);
  return out;
}

SourceLocation location(ByteSource& in) {
  if (in.flag()) return {};
  return {text(in), in.integral<std::uint32_t>(), in.integral<std::uint32_t>()};
}

GraphPort port(ByteSource& in) {
  GraphPort p;
  p.id = id(in);
  p.kind = in.integral<std::uint8_t>();
  p.text = text(in);
  p.values.resize(in.range<std::size_t>(0, 4));
  for (std::uint64_t& v : p.values) v = in.integral<std::uint64_t>();
  p.flag_1 = in.integral<std::uint8_t>();
  p.flag_2 = in.integral<std::uint8_t>();
  p.location = location(in);
  if (in.flag()) {
    p.extension = PortExtension{text(in),
                                text(in),
                                text(in),
                                text(in),
                                text(in),
                                in.integral<std::uint64_t>(),
                                in.integral<std::uint8_t>(),
                                text(in),
                                text(in),
                                text(in)};
  }
  return p;
}

NodeAnnotation annotation(ByteSource& in) {
  NodeAnnotation a;
  a.text_1 = text(in);
  a.number = in.integral<std::uint32_t>();
  a.value = in.integral<std::uint64_t>();
  a.items = tags(in);
  a.text_2 = text(in);
  a.flag = in.integral<std::uint8_t>();
  return a;
}

GraphNode node(ByteSource& in) {
  GraphNode n;
  n.id = id(in);
  n.kind = in.integral<std::uint8_t>();
  n.text = text(in);
  const std::size_t ports = collection_size(in, 4);
  if (ports > 4) {
    IdStream ids(in);
    for (std::size_t i = 0; i < ports; ++i) {
      n.ports.push_back(in.range<int>(0, 7) == 7 ? port(in) : numbered<GraphPort>(ids, i));
    }
  } else {
    for (std::size_t i = 0; i < ports; ++i) n.ports.push_back(port(in));
  }
  n.location = location(in);
  n.version = in.integral<std::uint32_t>();
  n.tags = tags(in);
  n.annotations.resize(in.range<std::size_t>(0, 2));
  for (NodeAnnotation& a : n.annotations) a = annotation(in);
  return n;
}

GraphEdge edge(ByteSource& in) {
  GraphEdge e;
  e.id = id(in);
  e.kind = in.integral<std::uint8_t>();
  e.source = port(in);
  e.target = port(in);
  e.text = text(in);
  e.flag_1 = in.integral<std::uint8_t>();
  e.location = location(in);
  e.version = in.integral<std::uint32_t>();
  e.tags = tags(in);
  e.flag_2 = in.integral<std::uint8_t>();
  e.value = in.integral<std::uint64_t>();
  e.text_2 = text(in);
  e.text_3 = text(in);
  e.flag_3 = in.integral<std::uint8_t>();
  return e;
}

GraphResource resource(ByteSource& in) {
  GraphResource r;
  r.id = id(in);
  r.text_1 = text(in);
  r.text_2 = text(in);
  r.text_3 = text(in);
  r.text_4 = text(in);
  if (in.flag()) r.text_5 = text(in);
  r.value_1 = in.integral<std::uint64_t>();
  if (in.flag()) r.value_2 = in.integral<std::uint64_t>();
  if (in.flag()) r.value_3 = in.integral<std::uint8_t>();
  r.location = location(in);
  r.flag_1 = in.integral<std::uint8_t>();
  r.flag_2 = in.integral<std::uint8_t>();
  r.flag_3 = in.integral<std::uint8_t>();
  return r;
}

OrchestrationGraph graph(ByteSource& in) {
  OrchestrationGraph g;
  g.id = text(in);
  // Records of large collections are mostly numbered ones, so that a few
  // input bytes make many records.
  const auto fill = [&in](auto& records, std::size_t few, auto decode_one) {
    using Record = typename std::remove_reference_t<decltype(records)>::value_type;
    const std::size_t count = collection_size(in, few);
    if (count <= few) {
      for (std::size_t i = 0; i < count; ++i) records.push_back(decode_one(in));
      return;
    }
    IdStream ids(in);
    for (std::size_t i = 0; i < count; ++i) {
      records.push_back(in.range<int>(0, 7) == 7 ? decode_one(in) : numbered<Record>(ids, i));
    }
  };
  fill(g.nodes, 6, node);
  fill(g.edges, 4, edge);
  fill(g.resources, 4, resource);
  g.flag_1 = in.integral<std::uint8_t>();
  g.flag_2 = in.integral<std::uint8_t>();
  if (in.flag()) g.label = text(in);
  g.flag_3 = in.integral<std::uint8_t>();
  return g;
}

// ------------------------------------------------------------ expectations

// Byte-wise with unsigned bytes, a proper prefix first.
bool byte_less(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

template <typename T>
void sort_by_id(std::vector<T>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const T& a, const T& b) { return byte_less(a.id, b.id); });
}

// What reading the canonical form must give back.
OrchestrationGraph canonical(OrchestrationGraph g) {
  sort_by_id(g.nodes);
  for (GraphNode& n : g.nodes) {
    sort_by_id(n.ports);
    std::sort(n.tags.begin(), n.tags.end(), byte_less);
    n.annotations.clear();
  }
  sort_by_id(g.edges);
  for (GraphEdge& e : g.edges) std::sort(e.tags.begin(), e.tags.end(), byte_less);
  sort_by_id(g.resources);
  return g;
}

template <typename F>
void each_location(OrchestrationGraph& g, F f) {
  for (GraphNode& n : g.nodes) {
    f(n.location);
    for (GraphPort& p : n.ports) f(p.location);
  }
  for (GraphEdge& e : g.edges) {
    f(e.location);
    f(e.source.location);
    f(e.target.location);
  }
  for (GraphResource& r : g.resources) f(r.location);
}

// ------------------------------------------------------------ plain writer

// The canonical form as the layout describes it, field after field, with
// every collection put in order by a stable sort on byte-wise ids.
class PlainWriter {
 public:
  std::vector<std::uint8_t> write(const OrchestrationGraph& g) {
    out_.clear();
    for (char c : std::string("VELMOR-ORCHESTRATION-IR")) u8(static_cast<std::uint8_t>(c));
    u8(3);
    text(g.id);
    u8(g.flag_1);
    u8(g.flag_2);
    optional_text(g.label);
    u8(g.flag_3);
    u32(g.nodes.size());
    for (const GraphNode& n : sorted_by_id(g.nodes)) {
      text(n.id);
      u8(n.kind);
      text(n.text);
      location(n.location);
      u32(n.version);
      tags(n.tags);
      u32(n.ports.size());
      for (const GraphPort& p : sorted_by_id(n.ports)) port(p);
    }
    u32(g.edges.size());
    for (const GraphEdge& e : sorted_by_id(g.edges)) {
      text(e.id);
      u8(e.kind);
      port(e.source);
      port(e.target);
      text(e.text);
      u8(e.flag_1);
      location(e.location);
      u32(e.version);
      tags(e.tags);
      u8(e.flag_2);
      u64(e.value);
      text(e.text_2);
      text(e.text_3);
      u8(e.flag_3);
    }
    u32(g.resources.size());
    for (const GraphResource& r : sorted_by_id(g.resources)) {
      text(r.id);
      text(r.text_1);
      text(r.text_2);
      text(r.text_3);
      text(r.text_4);
      optional_text(r.text_5);
      u64(r.value_1);
      u8(r.value_2.has_value());
      if (r.value_2) u64(*r.value_2);
      u8(r.value_3.has_value());
      if (r.value_3) u8(*r.value_3);
      u8(r.flag_1);
      u8(r.flag_2);
      u8(r.flag_3);
      location(r.location);
    }
    return out_;
  }

 private:
  template <typename T>
  static std::vector<T> sorted_by_id(std::vector<T> records) {
    sort_by_id(records);
    return records;
  }

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u32(std::uint64_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void text(const std::string& t) {
    u32(t.size());
    for (char c : t) u8(static_cast<std::uint8_t>(c));
  }
  void optional_text(const std::optional<std::string>& t) {
    u8(t.has_value());
    if (t) text(*t);
  }
  void location(const SourceLocation& l) {
    text(l.source);
    u32(l.line);
    u32(l.column);
  }
  void tags(std::vector<std::string> t) {
    std::sort(t.begin(), t.end(), byte_less);
    u32(t.size());
    for (const std::string& x : t) text(x);
  }
  void port(const GraphPort& p) {
    text(p.id);
    u8(p.kind);
    text(p.text);
    u32(p.values.size());
    for (std::uint64_t v : p.values) u64(v);
    u8(p.flag_1);
    u8(p.flag_2);
    location(p.location);
    u8(p.extension.has_value());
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

  std::vector<std::uint8_t> out_;
};

// A permutation that moves records with distinct ids freely and keeps those
// with equal ids in their relative order (their order is not fixed by the
// form).
template <typename T>
void shuffle_distinct(std::vector<T>& records, std::mt19937_64& rng) {
  std::vector<std::size_t> order(records.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::map<std::string, std::vector<std::size_t>> slots_of;  // id -> its records' old positions
  for (std::size_t i = 0; i < records.size(); ++i) slots_of[records[i].id].push_back(i);
  std::map<std::string, std::size_t> taken;
  std::vector<T> out;
  out.reserve(records.size());
  for (std::size_t i : order) {
    const std::string& key = records[i].id;
    out.push_back(records[slots_of[key][taken[key]++]]);
  }
  records = std::move(out);
}

OrchestrationGraph permuted(OrchestrationGraph g, std::mt19937_64& rng) {
  shuffle_distinct(g.nodes, rng);
  for (GraphNode& n : g.nodes) {
    shuffle_distinct(n.ports, rng);
    std::shuffle(n.tags.begin(), n.tags.end(), rng);
  }
  shuffle_distinct(g.edges, rng);
  for (GraphEdge& e : g.edges) std::shuffle(e.tags.begin(), e.tags.end(), rng);
  shuffle_distinct(g.resources, rng);
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteSource in(data, size);
  const OrchestrationGraph g = graph(in);
  std::mt19937_64 rng(in.integral<std::uint64_t>());

  OrchestrationGraph work = g;
  const std::vector<std::uint8_t> bytes = canonical_bytes(work);
  const std::uint64_t hash = graph_hash(work);
  expect(work == g, "writing or hashing modified the graph");

  // The form is the plain writer's, and so is the hash's.
  PlainWriter plain;
  expect(bytes == plain.write(g), "canonical form differs from the plain writer's");

  // The form reads back into the canonical graph, consuming every byte.
  std::string error;
  const std::optional<OrchestrationGraph> read = canonical_reader::read(bytes, &error);
  if (!read) std::fprintf(stderr, "reader: %s\n", error.c_str());
  expect(read.has_value(), "canonical form does not read back");
  expect(*read == canonical(g), "canonical form reads back into another graph");

  // The hash is FNV-1a of the form with every location reset.
  OrchestrationGraph reset = g;
  each_location(reset, [](SourceLocation& l) { l = {}; });
  const std::vector<std::uint8_t> reset_bytes = canonical_bytes(reset);
  const std::vector<std::uint8_t> plain_reset = plain.write(reset);
  expect(hash == fnv1a64(std::span<const unsigned char>(plain_reset.data(), plain_reset.size())),
         "graph hash is not fnv1a64 of the plain form with locations reset");
  expect(graph_hash(reset) == hash, "resetting locations changed the hash");

  // Order of records with distinct ids, and of tags, does not matter.
  const OrchestrationGraph shuffled = permuted(g, rng);
  expect(canonical_bytes(shuffled) == bytes, "permuting records changed the canonical form");
  expect(graph_hash(shuffled) == hash, "permuting records changed the hash");

  // Source locations do not enter the hash.
  OrchestrationGraph moved = g;
  each_location(moved, [&](SourceLocation& l) {
    l.source += static_cast<char>(rng());
    l.line = static_cast<std::uint32_t>(rng());
    l.column = static_cast<std::uint32_t>(rng());
  });
  expect(graph_hash(moved) == hash, "moving source locations changed the hash");

  // Annotations enter neither the form nor the hash.
  OrchestrationGraph annotated = g;
  for (GraphNode& n : annotated.nodes) {
    if (rng() % 2 == 0) {
      n.annotations.clear();
    } else {
      n.annotations.push_back(NodeAnnotation{"note", 1, rng(), {"x"}, "y", 2});
    }
  }
  expect(canonical_bytes(annotated) == bytes, "annotations changed the canonical form");
  expect(graph_hash(annotated) == hash, "annotations changed the hash");

  // Binding a policy appends its hash to the node text, and the hash follows.
  if (!g.nodes.empty()) {
    ContextPolicy policy;
    policy.window = rng();
    policy.model_id = "model-" + std::to_string(rng() % 10);
    OrchestrationGraph bound = g;
    GraphNode& target = bound.nodes[rng() % bound.nodes.size()];
    const std::string before = target.text;
    append_context_policy(target, policy);
    expect(target.text == before + ";context-policy=" + std::to_string(hash_policy(policy)),
           "append_context_policy did not append the policy hash");
    expect(canonical_bytes(bound) != bytes, "binding a policy left the canonical form unchanged");
    expect(graph_hash(bound) != hash, "binding a policy left the hash unchanged");
  }
  return 0;
}
