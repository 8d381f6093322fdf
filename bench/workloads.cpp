/*
 * Builds the synthetic inputs the benchmarks share: conversations of segments with random token
 * contents, their token totals, a summarising policy sized from those totals, and randomly shaped
 * orchestration graphs. Every value comes from an mt19937_64 started at a fixed seed, with the
 * graph's seed offset by its node count, so the same arguments yield the same data on every run.
 * The store benchmarks chain make_conversation, totals_of and summarise_policy in that order.
 */
#include "workloads.h"

#include <random>   // std::mt19937_64
#include <string>   // std::string, std::to_string
#include <utility>  // std::swap

namespace bench {

namespace {

// A fixed seed, so that every run and every case builds identical inputs.
constexpr std::uint64_t kSeed = 0x5eed'c0de'2024'0001ULL;

// A value in [low, high]; the modulo bias is far below anything measured.
std::uint64_t draw(std::mt19937_64& rng, std::uint64_t low, std::uint64_t high) {
  // The span is high − low + 1 values. For draw(rng, 20, 260), rng() % 241 falls in 0..240, giving
  // 20..260.
  return low + rng() % (high - low + 1);
}

// Mostly short turns with an occasional long document: 93% in [20, 260] and
// 7% in [261, 2000] average about 209 tokens.
std::size_t turn_length(std::mt19937_64& rng) {
  // Worked mean: 0.93 × 140 + 0.07 × 1130.5 ≈ 130.2 + 79.1 ≈ 209.
  if (rng() % 100 < 93) return draw(rng, 20, 260);
  return draw(rng, 261, 2000);
}

ContextSegment make_segment(std::mt19937_64& rng, std::string identity, SegmentCategory category,
                            RetentionClass retention, std::uint64_t sequence,
                            std::size_t token_count) {
  ContextSegment segment;
  segment.identity = std::move(identity);
  segment.category = category;
  segment.retention = retention;
  segment.sequence = sequence;
  segment.tokens.resize(token_count);
  // Shifting a 64-bit draw right by 40 keeps 24 bits, so token ids fall in [0, 2^24).
  for (TokenId& token : segment.tokens) token = static_cast<TokenId>(rng() >> 40);
  // Derived from the sequence, so content ids differ between the segments of one conversation.
  segment.content_id = sequence + 100;
  return segment;
}

template <typename T>
void shuffle(std::vector<T>& items, std::mt19937_64& rng) {
  // Fisher–Yates from the back: each step swaps the last unshuffled item with one drawn from the
  // first i, including itself.
  for (std::size_t i = items.size(); i > 1; --i) {
    std::swap(items[i - 1], items[rng() % i]);
  }
}

std::string numbered(const char* prefix, std::size_t n) {
  std::string text = prefix;
  text += std::to_string(n);
  return text;
}

SourceLocation location_at(std::mt19937_64& rng) {
  return SourceLocation{"pipelines/assistant.yaml", static_cast<std::uint32_t>(draw(rng, 1, 4000)),
                        static_cast<std::uint32_t>(draw(rng, 1, 120))};
}

std::vector<std::string> some_tags(std::mt19937_64& rng, std::size_t most) {
  static const char* const kVocabulary[] = {"llm",    "tool",  "retrieval", "cache",
                                            "stream", "batch", "guarded",   "summary"};
  std::vector<std::string> tags;
  const std::size_t count = draw(rng, 0, most);
  // Tags are drawn with replacement, so a node can carry the same tag twice.
  for (std::size_t i = 0; i < count; ++i) tags.emplace_back(kVocabulary[rng() % 8]);
  return tags;
}

GraphPort make_port(std::mt19937_64& rng, std::size_t index) {
  GraphPort port;
  // Even indexes become inputs ("in-0") and odd ones outputs ("out-1"), and kind mirrors that as 0
  // or 1.
  port.id = numbered(index % 2 == 0 ? "in-" : "out-", index);
  port.kind = static_cast<std::uint8_t>(index % 2);
  port.text = index % 2 == 0 ? "tokens:u32[]" : "context:segment[]";
  const std::size_t values = draw(rng, 0, 4);
  for (std::size_t i = 0; i < values; ++i) port.values.push_back(rng());
  port.flag_1 = static_cast<std::uint8_t>(rng() % 2);
  port.location = location_at(rng);
  // About one port in four gets an extension.
  if (rng() % 4 == 0) {
    port.extension = PortExtension{"schema", "v2", "utf-8", "", "bounded", rng(), 1,
                                   "streaming", "", "retry=3"};
  }
  return port;
}

}  // namespace

std::vector<ContextSegment> make_conversation(std::size_t count, bool tiny,
                                              RetentionClass history) {
  std::mt19937_64 rng(kSeed);
  // With tiny set, every segment has 4 tokens and no length is drawn from rng, so the token
  // contents differ from the non-tiny case.
  const auto length = [&] { return tiny ? std::size_t{4} : turn_length(rng); };
  std::vector<ContextSegment> segments;
  segments.reserve(count);
  // For count ≥ 2 the layout is system at sequence 0, history 1..count−2, and input at count−1.
  // With count 16 that is 1 + 14 + 1 segments.
  segments.push_back(make_segment(rng, "system", SegmentCategory::SYSTEM, RetentionClass::REQUIRED,
                                  0, length()));
  for (std::size_t i = 1; i + 1 < count; ++i) {
    segments.push_back(
        make_segment(rng, numbered("history-", i), SegmentCategory::HISTORY, history, i, length()));
  }
  segments.push_back(make_segment(rng, "input", SegmentCategory::INPUT, RetentionClass::REQUIRED,
                                  count - 1, length()));
  return segments;
}

TokenTotals totals_of(const std::vector<ContextSegment>& segments) {
  TokenTotals totals;
  for (const ContextSegment& segment : segments) {
    // all counts every category, while history counts only HISTORY segments.
    totals.all += segment.tokens.size();
    if (segment.category == SegmentCategory::HISTORY) totals.history += segment.tokens.size();
  }
  return totals;
}

ContextPolicy summarise_policy(const TokenTotals& totals) {
  constexpr std::uint64_t kOutputReserve = 512;
  ContextPolicy policy;
  policy.output_reserve = kOutputReserve;
  policy.model_id = "model-7";
  policy.prompt_id = "prompt-3";
  policy.loss_budget = 100000;
  policy.overflow_policy = OverflowPolicy::SUMMARISE;
  policy.transform_id = "summary-engine";
  // The window holds the whole input less half the history, plus the output reserve. Example: all
  // 10,000 and history 8,000 give 10,000 − 4,000 + 512 = 6,512.
  policy.window = totals.all - totals.history / 2 + kOutputReserve;
  return policy;
}

OrchestrationGraph make_graph(std::size_t node_count) {
  // Offsetting the seed by the node count gives each size its own graph that is still
  // reproducible.
  std::mt19937_64 rng(kSeed + node_count);
  OrchestrationGraph graph;
  graph.id = "assistant-pipeline";
  graph.flag_1 = 1;
  graph.label = "bench";

  graph.nodes.reserve(node_count);
  for (std::size_t i = 0; i < node_count; ++i) {
    GraphNode node;
    node.id = numbered("node-", i);
    node.kind = static_cast<std::uint8_t>(rng() % 6);
    node.text = "op=governed-call;model=model-7";
    const std::size_t ports = draw(rng, 2, 4);
    for (std::size_t p = 0; p < ports; ++p) node.ports.push_back(make_port(rng, p));
    shuffle(node.ports, rng);
    node.location = location_at(rng);
    node.version = 1;
    node.tags = some_tags(rng, 4);
    if (rng() % 8 == 0) node.annotations.push_back(NodeAnnotation{"owner", 1, 7, {"a"}, "", 0});
    graph.nodes.push_back(std::move(node));
  }

  graph.edges.reserve(node_count);
  for (std::size_t i = 0; i < node_count; ++i) {
    // Endpoints are drawn with replacement, so self-edges and repeated pairs can occur. Each node
    // has at least two ports, so the port index is always valid.
    const GraphNode& from = graph.nodes[rng() % node_count];
    const GraphNode& to = graph.nodes[rng() % node_count];
    GraphEdge edge;
    edge.id = numbered("edge-", i);
    edge.kind = static_cast<std::uint8_t>(rng() % 3);
    // Edges hold copies of ports rather than indexes, which is why the nodes can be shuffled
    // afterwards without breaking them.
    edge.source = from.ports[rng() % from.ports.size()];
    edge.target = to.ports[rng() % to.ports.size()];
    edge.text = "dataflow";
    edge.location = location_at(rng);
    edge.version = 2;
    edge.tags = some_tags(rng, 2);
    edge.value = rng();
    edge.text_2 = "fifo";
    graph.edges.push_back(std::move(edge));
  }

  // node_count / 4 + 1 always yields at least one resource. Example: 10 nodes give 3 resources,
  // and 0 nodes give 1.
  const std::size_t resource_count = node_count / 4 + 1;
  for (std::size_t i = 0; i < resource_count; ++i) {
    GraphResource resource;
    resource.id = numbered("resource-", i);
    resource.text_1 = "kv-cache";
    resource.text_2 = "gpu";
    resource.text_3 = "shared";
    if (rng() % 2 == 0) resource.text_5 = "region=local";
    resource.value_1 = rng();
    if (rng() % 2 == 0) resource.value_2 = rng();
    if (rng() % 3 == 0) resource.value_3 = static_cast<std::uint8_t>(rng());
    resource.location = location_at(rng);
    graph.resources.push_back(std::move(resource));
  }

  // Callers add records in no particular order; the canonical form sorts them.
  shuffle(graph.nodes, rng);
  // Edges and resources are shuffled too, each drawing further from the same rng.
  shuffle(graph.edges, rng);
  shuffle(graph.resources, rng);
  return graph;
}

}  // namespace bench
