// The canonical byte form is the graph's identity across processes and
// platforms: every byte is pinned, and the graph hash must ignore exactly
// record order, tag order, source locations and annotations.
#include "context_governor/canonical_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "context_governor/graph.h"
#include "context_governor/identity.h"
#include "support/fixtures.h"

namespace Quillon::Core::Orchestration {
namespace {

using Testing::make_policy;

// Writes each byte as two lowercase hex digits, high nibble first, so a byte of 0x3c becomes "3c"
// and a mismatch shows up as a readable string diff; the result is always twice as long as the
// input.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

const std::string kMagic = "56454c4d4f522d4f524348455354524154494f4e2d495203";
const std::string kResetLocation = "000000000000000000000000";

// Only the graph id and the node's id, text and version are set; every other field keeps its
// default, which worked_hex spells out as zero bytes and zero counts.
OrchestrationGraph worked_graph(std::string node_text) {
  GraphNode node;
  node.id = "language";
  node.text = std::move(node_text);
  node.version = 1;
  OrchestrationGraph graph;
  graph.id = "context-hash";
  graph.nodes = {node};
  return graph;
}

// clang-format off
std::string worked_hex(const std::string& text_length, const std::string& text) {
  // text_length must be the little-endian u32 hex of the text's byte count, for example "04000000"
  // for the four bytes of "base"; the pieces are concatenated in layout order.
  return kMagic +
         "0c000000" "636f6e746578742d68617368"  // id "context-hash"
         "00" "00" "00" "00"                    // flag_1, flag_2, no label, flag_3
         "01000000"                             // one node
         "08000000" "6c616e6775616765"          // id "language"
         "00" +                                 // kind
         text_length + text +                   // text
         kResetLocation +                       // location
         "01000000"                             // version 1
         "00000000" "00000000"                  // no tags, no ports
         "00000000" "00000000";                 // no edges, no resources
}
// clang-format on

struct GoldenRow {
  const char* name;
  // A factory rather than a graph value, so each row builds its graph fresh when the loop runs.
  std::function<OrchestrationGraph()> graph;
  std::string bytes;
  std::uint64_t hash;
};

TEST(CanonicalBytes, MatchesGoldenVectors) {
  // The empty graph's 20 zero bytes are a 4-byte empty id, four single bytes (flag_1, flag_2,
  // label-absent, flag_3) and three 4-byte record counts: 4 + 4 + 12.
  const GoldenRow rows[] = {
      {"empty graph is the magic and 20 zero bytes", [] { return OrchestrationGraph{}; },
       kMagic + std::string(40, '0'), 0x7495c66e295775bdULL},
      {"worked example", [] { return worked_graph("base"); }, worked_hex("04000000", "62617365"),
       0xf9d8ccd00612eb3cULL},
      {"worked example with the summarise policy bound",
       [] {
         OrchestrationGraph graph = worked_graph("base");
         // Binding the policy appends ";context-policy=" and a decimal number to the node text, so
         // its length goes from 4 to 4 + 16 + 20 = 40, written as "28000000".
         append_context_policy(graph.nodes[0], make_policy(OverflowPolicy::SUMMARISE));
         return graph;
       },
       worked_hex("28000000",
                  "62617365"
                  "3b636f6e746578742d706f6c6963793d"            // "base;context-policy="
                  "3136303031353637393837373135303239393231"),  // "16001567987715029921"
       0x7b5494725fd2666aULL},
  };
  for (const GoldenRow& row : rows) {
    SCOPED_TRACE(row.name);
    const OrchestrationGraph graph = row.graph();
    const std::vector<std::uint8_t> bytes = canonical_bytes(graph);
    EXPECT_EQ(hex(bytes), row.bytes);
    EXPECT_EQ(bytes.size() * 2, row.bytes.size());
    EXPECT_EQ(graph_hash(graph), row.hash);
  }
  // 101 bytes: a 24-byte magic, 16 for the id, 4 flag bytes, a 4-byte node count, a 64-byte node
  // and three 4-byte counts. The bound policy adds 36 text bytes, giving 137.
  EXPECT_EQ(canonical_bytes(worked_graph("base")).size(), 101u);
  OrchestrationGraph bound = worked_graph("base");
  append_context_policy(bound.nodes[0], make_policy(OverflowPolicy::SUMMARISE));
  EXPECT_EQ(canonical_bytes(bound).size(), 137u);
}

// The expected form written out field by field, in the order of the layout,
// with little-endian integers built from shifts so the host does not matter.
class Expected {
 public:
  Expected& u8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  // Emits the low byte first, so 0x0a0b0c0d becomes 0d 0c 0b 0a whatever the host's byte order.
  Expected& u32(std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) bytes_.push_back(static_cast<std::uint8_t>(v >> s));
    return *this;
  }
  Expected& u64(std::uint64_t v) {
    for (int s = 0; s < 64; s += 8) bytes_.push_back(static_cast<std::uint8_t>(v >> s));
    return *this;
  }
  // A text is a u32 byte count followed by the raw bytes, with no terminator, so embedded NUL
  // bytes are kept.
  Expected& text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  Expected& magic() {
    // The kIrMagic bytes must match the prefix that canonical_bytes writes, since tests built from
    // this helper compare whole encodings.
    bytes_.insert(bytes_.end(), std::begin(kIrMagic), std::end(kIrMagic));
    return *this;
  }
  // A location is encoded as its source text followed by line and column as u32 values.
  Expected& location(std::string_view source, std::uint32_t line, std::uint32_t column) {
    return text(source).u32(line).u32(column);
  }
  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Each row gives the bytes between the magic and the three empty record
// lists, spaced by field.
TEST(CanonicalBytes, PrimitiveEncodings) {
  const struct {
    const char* name;
    std::function<void(OrchestrationGraph&)> change;
    std::string fields;  // id, flag_1, flag_2, label, flag_3
  } rows[] = {
      {"absent label is one byte", [](OrchestrationGraph&) {}, "00000000 00 00 00 00"},
      {"empty label is presence and an empty text", [](OrchestrationGraph& g) { g.label = ""; },
       "00000000 00 00 01 00000000 00"},
      {"flags are raw bytes, label between flag_2 and flag_3",
       [](OrchestrationGraph& g) {
         g.flag_1 = 0xff;
         g.flag_2 = 0x80;
         g.label = "L";
         g.flag_3 = 0x01;
       },
       "00000000 ff 80 01 01000000 4c 01"},
      {"text is a little-endian u32 length and the raw bytes",
       [](OrchestrationGraph& g) { g.id = std::string("a\0\xff", 3); },
       "03000000 6100ff 00 00 00 00"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OrchestrationGraph graph;
    row.change(graph);
    std::string expected = kMagic;
    // The spaces in fields only separate fields for reading and are dropped before comparing.
    for (char c : row.fields) {
      if (c != ' ') expected += c;
    }
    // Three u32 counts of zero for nodes, edges and resources.
    expected += std::string(24, '0');  // no nodes, edges or resources
    EXPECT_EQ(hex(canonical_bytes(graph)), expected);
  }
}

// One of every record, every field set to a distinct value, so a field
// written in the wrong place, width or order cannot go unseen.
OrchestrationGraph full_graph() {
  GraphPort in;
  in.id = "in";
  in.kind = 0x11;
  in.text = "port-text";
  in.values = {0x0102030405060708ULL, 9};
  in.flag_1 = 0x12;
  in.flag_2 = 0x13;
  in.location = {"in.cpp", 21, 22};

  GraphPort out;
  out.id = "out";
  out.kind = 0x14;
  out.location = {"out.cpp", 23, 24};
  out.extension =
      PortExtension{"x1", "x2", "x3", "x4", "x5", 0xa1a2a3a4a5a6a7a8ULL, 0x15, "x6", "x7", "x8"};

  GraphNode node;
  node.id = "n";
  node.kind = 0x21;
  node.text = "node-text";
  // Ports are listed out before in, and tags as t2 before t1, so the expected form (in before out,
  // t1 before t2) shows the encoder sorts them by id and by text.
  node.ports = {out, in};
  node.location = {"node.cpp", 0x01020304, 5};
  node.version = 0x0a0b0c0d;
  node.tags = {"t2", "t1"};
  // Set only to show they leave no trace: expected_full writes no annotation bytes.
  node.annotations = {NodeAnnotation{"a", 1, 2, {"i"}, "b", 3}};

  GraphEdge edge;
  edge.id = "e";
  edge.kind = 0x31;
  // An edge holds whole copies of the two ports, and each is encoded in full again inside the
  // edge.
  edge.source = out;
  edge.target = in;
  edge.text = "edge-text";
  edge.flag_1 = 0x32;
  edge.location = {"edge.cpp", 6, 7};
  edge.version = 8;
  edge.tags = {"z", "y"};
  edge.flag_2 = 0x33;
  edge.value = 0xb1b2b3b4b5b6b7b8ULL;
  edge.text_2 = "e2";
  edge.text_3 = "e3";
  edge.flag_3 = 0x34;

  GraphResource resource;
  resource.id = "r";
  resource.text_1 = "r1";
  resource.text_2 = "r2";
  resource.text_3 = "r3";
  resource.text_4 = "r4";
  resource.text_5 = "r5";
  resource.value_1 = 0xc1;
  resource.value_2 = 0xc2;
  resource.value_3 = 0xc3;
  resource.location = {"res.cpp", 10, 11};
  resource.flag_1 = 0x41;
  resource.flag_2 = 0x42;
  resource.flag_3 = 0x43;

  OrchestrationGraph graph;
  graph.id = "g";
  graph.nodes = {node};
  graph.edges = {edge};
  graph.resources = {resource};
  graph.flag_1 = 0x51;
  graph.flag_2 = 0x52;
  graph.label = "label";
  graph.flag_3 = 0x53;
  return graph;
}

// reset selects the zeroed location that graph_hash encodes in place of the real one. The two port
// values are written as a u32 count and then each u64 in order.
void expect_port_in(Expected& e, bool reset) {
  e.text("in")
      .u8(0x11)
      .text("port-text")
      .u32(2)
      .u64(0x0102030405060708ULL)
      .u64(9)
      .u8(0x12)
      .u8(0x13);
  // The conditional is used only for its side effect of appending one of the two locations.
  reset ? e.location("", 0, 0) : e.location("in.cpp", 21, 22);
  e.u8(0);  // no extension
}

void expect_port_out(Expected& e, bool reset) {
  // The out port sets no text, values or flags, so it writes an empty text, a count of 0 and two
  // zero flag bytes.
  e.text("out").u8(0x14).text("").u32(0).u8(0).u8(0);
  reset ? e.location("", 0, 0) : e.location("out.cpp", 23, 24);
  // A presence byte of 1 precedes the ten extension fields; a port without an extension writes a
  // single 0.
  e.u8(1)
      .text("x1")
      .text("x2")
      .text("x3")
      .text("x4")
      .text("x5")
      .u64(0xa1a2a3a4a5a6a7a8ULL)
      .u8(0x15)
      .text("x6")
      .text("x7")
      .text("x8");
}

std::vector<std::uint8_t> expected_full(bool reset) {
  Expected e;
  // The 1 is the label's presence byte, written between flag_2 and flag_3.
  e.magic().text("g").u8(0x51).u8(0x52).u8(1).text("label").u8(0x53);
  // Node: ports after tags, annotations never.
  e.u32(1).text("n").u8(0x21).text("node-text");
  reset ? e.location("", 0, 0) : e.location("node.cpp", 0x01020304, 5);
  // Version, then tags sorted as t1 and t2, then the port count of 2; the ports follow sorted by
  // id, so "in" comes before "out".
  e.u32(0x0a0b0c0d).u32(2).text("t1").text("t2").u32(2);
  expect_port_in(e, reset);
  expect_port_out(e, reset);
  // Edge: source and target keep their positions.
  e.u32(1).text("e").u8(0x31);
  // Inside an edge the ports stay in source-then-target order and are not sorted, so out precedes
  // in here.
  expect_port_out(e, reset);
  expect_port_in(e, reset);
  e.text("edge-text").u8(0x32);
  reset ? e.location("", 0, 0) : e.location("edge.cpp", 6, 7);
  // Edge tags are sorted as well, so y is written before z.
  e.u32(8)
      .u32(2)
      .text("y")
      .text("z")
      .u8(0x33)
      .u64(0xb1b2b3b4b5b6b7b8ULL)
      .text("e2")
      .text("e3")
      .u8(0x34);
  // Resource: location last, after the flags.
  e.u32(1)
      .text("r")
      .text("r1")
      .text("r2")
      .text("r3")
      .text("r4")
      .u8(1)
      .text("r5")
      .u64(0xc1)
      .u8(1)
      .u64(0xc2)
      .u8(1)
      .u8(0xc3)
      .u8(0x41)
      .u8(0x42)
      .u8(0x43);
  reset ? e.location("", 0, 0) : e.location("res.cpp", 10, 11);
  return e.bytes();
}

TEST(CanonicalBytes, WritesEveryFieldInLayoutOrder) {
  const OrchestrationGraph graph = full_graph();
  // Byte comparison uses the real locations, while the hash must equal FNV-1a over the same form
  // with every location reset.
  EXPECT_EQ(hex(canonical_bytes(graph)), hex(expected_full(false)));
  // The hash is taken over the form with every location reset.
  EXPECT_EQ(graph_hash(graph), fnv1a64(std::span<const std::uint8_t>(expected_full(true))));
}

TEST(CanonicalBytes, OptionalResourceFieldsAbsent) {
  GraphResource resource;
  resource.id = "r";
  OrchestrationGraph graph;
  graph.resources = {resource};
  Expected e;
  // Header: an empty id, four zero single bytes (absent label included), no nodes, no edges, one
  // resource.
  e.magic().text("").u8(0).u8(0).u8(0).u8(0).u32(0).u32(0).u32(1);
  // Each absent optional is a single 0 byte with no payload. value_1, which has no presence byte,
  // still writes 8 zero bytes.
  e.text("r").text("").text("").text("").text("").u8(0).u64(0).u8(0).u8(0).u8(0).u8(0).u8(0);
  e.location("", 0, 0);
  EXPECT_EQ(hex(canonical_bytes(graph)), hex(e.bytes()));
}

// Ids compare as unsigned bytes, so "" < "B" (0x42) < "a" < "ab" < "z" < "\xc3". A shorter prefix
// comes first, and 0xc3 sorts last rather than first as it would as a signed char.
TEST(CanonicalBytes, OrdersIdsByUnsignedBytes) {
  OrchestrationGraph graph;
  for (const char* id : {"ab", "\xc3", "a", "", "B", "z"}) {
    GraphNode node;
    node.id = id;
    graph.nodes.push_back(node);
  }
  Expected e;
  e.magic().text("").u8(0).u8(0).u8(0).u8(0).u32(6);
  for (const char* id : {"", "B", "a", "ab", "z", "\xc3"}) {
    // A default node: id, kind 0, empty text, zero location, version 0, and counts of zero for
    // tags and ports.
    e.text(id).u8(0).text("").location("", 0, 0).u32(0).u32(0).u32(0);
  }
  e.u32(0).u32(0);
  EXPECT_EQ(hex(canonical_bytes(graph)), hex(e.bytes()));
}

using Change = std::function<void(OrchestrationGraph&)>;

void no_change(OrchestrationGraph&) {}

// Two variants of full_graph(), built by applying `first` to one copy and
// `second` to another.
struct PairRow {
  const char* name;
  Change first;
  Change second;
};

// The added node is default apart from its id "m", which sorts before "n", so the permuted row
// puts the vector in the opposite order to the sorted output.
void add_node(OrchestrationGraph& g) {
  GraphNode second;
  second.id = "m";
  g.nodes.push_back(second);
}

void add_edge(OrchestrationGraph& g) {
  // A copy of the existing edge under id "d", so only the id decides the order against "e".
  GraphEdge second = g.edges[0];
  second.id = "d";
  g.edges.push_back(second);
}

void add_resource(OrchestrationGraph& g) {
  // A copy of the resource under id "q", which sorts before "r", with value_1 also changed so the
  // two records differ beyond their ids.
  GraphResource second = g.resources[0];
  second.id = "q";
  second.value_1 = 0;
  g.resources.push_back(second);
}

TEST(CanonicalBytes, IgnoresRecordOrderTagOrderAndAnnotations) {
  const PairRow rows[] = {
      {"nodes permuted", add_node,
       [](OrchestrationGraph& g) {
         add_node(g);
         std::swap(g.nodes[0], g.nodes[1]);
       }},
      {"ports permuted", no_change,
       [](OrchestrationGraph& g) { std::swap(g.nodes[0].ports[0], g.nodes[0].ports[1]); }},
      {"edges permuted", add_edge,
       [](OrchestrationGraph& g) {
         add_edge(g);
         std::swap(g.edges[0], g.edges[1]);
       }},
      {"resources permuted", add_resource,
       [](OrchestrationGraph& g) {
         add_resource(g);
         std::swap(g.resources[0], g.resources[1]);
       }},
      {"node tags permuted", no_change,
       [](OrchestrationGraph& g) { std::swap(g.nodes[0].tags[0], g.nodes[0].tags[1]); }},
      {"edge tags permuted", no_change,
       [](OrchestrationGraph& g) { std::swap(g.edges[0].tags[0], g.edges[0].tags[1]); }},
      {"annotation changed", no_change,
       [](OrchestrationGraph& g) { g.nodes[0].annotations[0].text_1 = "changed"; }},
      {"annotation added", no_change,
       [](OrchestrationGraph& g) { g.nodes[0].annotations.emplace_back(); }},
      {"annotations removed", no_change,
       [](OrchestrationGraph& g) { g.nodes[0].annotations.clear(); }},
  };
  for (const PairRow& row : rows) {
    SCOPED_TRACE(row.name);
    OrchestrationGraph first = full_graph();
    OrchestrationGraph second = full_graph();
    row.first(first);
    row.second(second);
    // Proves each change really altered the graph value, so equal bytes mean the encoder ignores
    // the difference rather than that the change did nothing.
    ASSERT_NE(first, second);
    EXPECT_EQ(hex(canonical_bytes(first)), hex(canonical_bytes(second)));
    EXPECT_EQ(graph_hash(first), graph_hash(second));
  }
}

// canonical_bytes keeps every location, including those of ports nested in nodes and edges, but
// graph_hash encodes them all reset.
TEST(CanonicalBytes, LocationsChangeTheBytesButNotTheHash) {
  const struct {
    const char* name;
    Change change;
  } rows[] = {
      {"node source", [](OrchestrationGraph& g) { g.nodes[0].location.source = "moved.cpp"; }},
      {"node line", [](OrchestrationGraph& g) { g.nodes[0].location.line += 1; }},
      {"node column", [](OrchestrationGraph& g) { g.nodes[0].location.column += 1; }},
      {"node port", [](OrchestrationGraph& g) { g.nodes[0].ports[1].location.line = 99; }},
      {"edge", [](OrchestrationGraph& g) { g.edges[0].location.source.clear(); }},
      {"edge source port", [](OrchestrationGraph& g) { g.edges[0].source.location.column = 0; }},
      {"edge target port", [](OrchestrationGraph& g) { g.edges[0].target.location.source = "t"; }},
      {"resource",
       [](OrchestrationGraph& g) {
         g.resources[0].location = {"r", 1, 2};
       }},
  };
  const OrchestrationGraph base = full_graph();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OrchestrationGraph changed = base;
    row.change(changed);
    EXPECT_NE(hex(canonical_bytes(changed)), hex(canonical_bytes(base)));
    EXPECT_EQ(graph_hash(changed), graph_hash(base));
  }
}

// Contrasts with the ignored differences above: duplicate tags are kept rather than merged, value
// order and edge ends keep their positions, and an absent optional differs from a present empty or
// zero one.
TEST(CanonicalBytes, EverythingElseChangesBytesAndHash) {
  const PairRow rows[] = {
      {"duplicate node tag", no_change,
       [](OrchestrationGraph& g) { g.nodes[0].tags.push_back("t1"); }},
      {"duplicate edge tag", no_change,
       [](OrchestrationGraph& g) { g.edges[0].tags.push_back("z"); }},
      {"port values reordered", no_change,
       [](OrchestrationGraph& g) {
         // ports[1] is the in port, the only one with two values.
         auto& values = g.nodes[0].ports[1].values;
         std::swap(values[0], values[1]);
       }},
      {"edge ends swapped", no_change,
       [](OrchestrationGraph& g) { std::swap(g.edges[0].source, g.edges[0].target); }},
      {"absent versus empty label", [](OrchestrationGraph& g) { g.label.reset(); },
       [](OrchestrationGraph& g) { g.label = ""; }},
      {"port without versus with an empty extension", no_change,
       [](OrchestrationGraph& g) { g.nodes[0].ports[1].extension = PortExtension{}; }},
      {"resource text_5 absent versus empty",
       [](OrchestrationGraph& g) { g.resources[0].text_5.reset(); },
       [](OrchestrationGraph& g) { g.resources[0].text_5 = ""; }},
      {"resource value_2 absent versus 0",
       [](OrchestrationGraph& g) { g.resources[0].value_2.reset(); },
       [](OrchestrationGraph& g) { g.resources[0].value_2 = 0; }},
      {"resource value_3 absent versus 0",
       [](OrchestrationGraph& g) { g.resources[0].value_3.reset(); },
       [](OrchestrationGraph& g) { g.resources[0].value_3 = 0; }},
      {"a byte moved between adjacent texts",
       [](OrchestrationGraph& g) {
         g.edges[0].text_2 = "ab";
         g.edges[0].text_3 = "";
       },
       [](OrchestrationGraph& g) {
         g.edges[0].text_2 = "a";
         g.edges[0].text_3 = "b";
       }},
      {"node text bound to a policy", no_change,
       [](OrchestrationGraph& g) {
         append_context_policy(g.nodes[0], make_policy(OverflowPolicy::SUMMARISE));
       }},
      {"graph id", no_change, [](OrchestrationGraph& g) { g.id = "h"; }},
      {"graph flag_3", no_change, [](OrchestrationGraph& g) { g.flag_3 = 0; }},
      {"node kind", no_change, [](OrchestrationGraph& g) { g.nodes[0].kind = 0; }},
      {"node version", no_change, [](OrchestrationGraph& g) { g.nodes[0].version = 1; }},
      {"port flag_2", no_change, [](OrchestrationGraph& g) { g.nodes[0].ports[1].flag_2 = 0; }},
      {"extension text_8", no_change,
       [](OrchestrationGraph& g) { g.nodes[0].ports[0].extension->text_8 = "y8"; }},
      {"edge value", no_change, [](OrchestrationGraph& g) { g.edges[0].value = 1; }},
      {"edge flag_3", no_change, [](OrchestrationGraph& g) { g.edges[0].flag_3 = 0; }},
      {"resource flag_1", no_change, [](OrchestrationGraph& g) { g.resources[0].flag_1 = 0; }},
      {"record id", no_change, [](OrchestrationGraph& g) { g.resources[0].id = "s"; }},
  };
  for (const PairRow& row : rows) {
    SCOPED_TRACE(row.name);
    OrchestrationGraph first = full_graph();
    OrchestrationGraph second = full_graph();
    row.first(first);
    row.second(second);
    EXPECT_NE(hex(canonical_bytes(first)), hex(canonical_bytes(second)));
    EXPECT_NE(graph_hash(first), graph_hash(second));
  }
}

// Encoding and hashing a graph whose nodes are out of id order must leave the caller's vector as
// it was, and repeated calls must give identical results.
TEST(CanonicalBytes, LeavesTheCallersGraphAlone) {
  OrchestrationGraph graph = full_graph();
  add_node(graph);
  std::swap(graph.nodes[0], graph.nodes[1]);
  const OrchestrationGraph before = graph;
  const std::vector<std::uint8_t> bytes = canonical_bytes(graph);
  const std::uint64_t hash = graph_hash(graph);
  EXPECT_EQ(graph, before);
  EXPECT_EQ(canonical_bytes(graph), bytes);
  EXPECT_EQ(graph_hash(graph), hash);
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
