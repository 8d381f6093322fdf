// Running out of memory anywhere inside a call must leave the caller as if
// the call had not happened, or as if it had fully happened, never half-way.
//
// For each representative call, every allocation the call makes is failed in
// turn: first only the k-th (later ones succeed, so recovery paths that
// allocate are exercised), then the k-th and all after it. k grows until the
// call completes without reaching the failure. At every k the outcome must be
// one of:
// - the result of the same call without injection, with the same store;
// - a result whose only error starts with "context transform failed: " (the
//   failure fell inside the guarded transform call), store unchanged;
// - std::bad_alloc escaping, store unchanged;
// and the caller's segments must be unchanged. The collision call is allowed
// its documented partial store instead of "unchanged" when the collision
// itself, not the injected failure, ends it. Leaks are caught by the
// sanitizer build, which runs this test with leak detection.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "alloc_injection.h"
#include "collision_fixture.h"
#include "context_governor/canonical_bytes.h"
#include "context_governor/govern.h"
#include "context_governor/graph.h"
#include "context_governor/identity.h"
#include "context_governor/replay_store.h"
#include "support/crafted_identities.h"

namespace {

using namespace Quillon::Core::Orchestration;
using alloc_injection::Mode;

bool g_failed = false;

void report(const std::string& scenario, Mode mode, std::size_t k, const std::string& what) {
  g_failed = true;
  std::fprintf(stderr, "FAIL %s (%s, allocation %zu): %s\n", scenario.c_str(),
               mode == Mode::kOnce ? "one failure" : "every allocation from there on", k,
               what.c_str());
}

// Runs `attempt(k, mode)` for k = 1, 2, ... in both modes until an attempt
// reaches no injected failure. `attempt` arms the injection around the call
// under test only and returns an error text, empty when the outcome is
// acceptable, and whether the failure point was reached.
struct Attempt {
  bool reached = false;
  std::string error;
};

void sweep(const std::string& scenario, const std::function<Attempt(std::size_t, Mode)>& attempt) {
  std::size_t points = 0;
  bool held = true;
  for (Mode mode : {Mode::kOnce, Mode::kPersistent}) {
    for (std::size_t k = 1;; ++k) {
      const Attempt a = attempt(k, mode);
      if (!a.error.empty()) {
        report(scenario, mode, k, a.error);
        held = false;
      }
      if (!a.reached) {
        points = k - 1;
        break;
      }
      if (k > 100000) {
        report(scenario, mode, k, "allocations do not end");
        return;
      }
    }
  }
  if (held) {
    std::printf("%s: each of its %zu allocations failed in turn, outcome always whole or none\n",
                scenario.c_str(), points);
  }
}

// ------------------------------------------------------------------ govern

constexpr TokenId kSummaryToken = 91;

// Returns the first half of the segment's tokens with a fixed loss. Its
// result vector allocates, so failures inside apply are injected too.
class HalvingTransform final : public IContextTransform {
 public:
  TransformResult apply(const TransformRequest& request) override {
    ++calls;
    const auto& tokens = request.segment.tokens;
    TransformResult result;
    result.tokens.assign(tokens.begin(),
                         tokens.begin() + static_cast<std::ptrdiff_t>(tokens.size() / 2));
    result.tokens.push_back(kSummaryToken);
    result.tokens.erase(result.tokens.begin());
    result.loss = 50000;
    return result;
  }
  int calls = 0;
};

// Returns no tokens: what the colliding fixture needs to end with a fit.
class EmptyingTransform final : public IContextTransform {
 public:
  TransformResult apply(const TransformRequest&) override { return {{}, 1}; }
};

struct GovernCase {
  std::string name;
  ContextPolicy policy;
  std::vector<ContextSegment> segments;
  std::function<std::unique_ptr<IContextTransform>()> make_transform;  // null: no transform
  std::optional<ReplayStore> store;  // the store as the call finds it; none: no store
  bool replay = false;
};

enum class Escaped { kNothing, kBadAlloc, kCollision };

struct GovernOutcome {
  std::optional<GovernanceResult> result;
  Escaped escaped = Escaped::kNothing;
  std::optional<ReplayStore> store;
};

// One call; injection armed around govern alone when `k` is given.
GovernOutcome call_govern(const GovernCase& c, const std::vector<ContextSegment>& segments,
                          std::optional<std::pair<std::size_t, Mode>> inject, bool* reached) {
  GovernOutcome out;
  out.store = c.store;
  std::unique_ptr<IContextTransform> transform = c.make_transform ? c.make_transform() : nullptr;
  ReplayStore* store = out.store ? &*out.store : nullptr;
  std::optional<GovernanceResult> result;
  if (inject) alloc_injection::arm(inject->first, inject->second);
  try {
    result.emplace(govern(c.policy, segments, transform.get(), store, c.replay));
  } catch (const std::bad_alloc&) {
    out.escaped = Escaped::kBadAlloc;
  } catch (const std::invalid_argument&) {
    out.escaped = Escaped::kCollision;
  }
  const bool hit = alloc_injection::disarm();
  if (reached != nullptr) *reached = hit;
  out.result = std::move(result);
  return out;
}

std::string describe(const GovernOutcome& o) {
  if (o.escaped == Escaped::kBadAlloc) return "std::bad_alloc escaped";
  if (o.escaped == Escaped::kCollision) return "the collision escaped";
  if (o.result->context) return "a context";
  std::string text = "errors:";
  for (const std::string& e : o.result->errors) text += " [" + e + "]";
  return text;
}

void sweep_govern(const GovernCase& c) {
  const std::vector<ContextSegment> pristine = c.segments;
  const GovernOutcome reference = call_govern(c, pristine, std::nullopt, nullptr);
  sweep("govern " + c.name, [&](std::size_t k, Mode mode) {
    Attempt a;
    const std::vector<ContextSegment> segments = pristine;
    const GovernOutcome o = call_govern(c, segments, std::make_pair(k, mode), &a.reached);
    const bool store_unchanged = o.store == c.store;
    const bool as_reference = o.escaped == reference.escaped && o.result == reference.result &&
                              o.store == reference.store;
    if (segments != pristine) {
      a.error = "the caller's segments changed";
    } else if (!a.reached) {
      if (!as_reference) a.error = "without a failure the call gave " + describe(o);
    } else if (as_reference) {
      // The failure was absorbed without a trace: the call completed as a whole.
    } else if (o.escaped == Escaped::kBadAlloc) {
      if (!store_unchanged) a.error = "std::bad_alloc escaped with the store changed";
    } else if (o.escaped == Escaped::kNothing && !o.result->context &&
               o.result->errors.size() == 1 &&
               o.result->errors.front().rfind("context transform failed: ", 0) == 0) {
      if (!store_unchanged) a.error = "a failed transform left the store changed";
    } else {
      a.error = "unexpected outcome: " + describe(o) + (store_unchanged ? "" : ", store changed");
    }
    return a;
  });
}

ContextSegment segment(std::string identity, SegmentCategory category, RetentionClass retention,
                       std::uint64_t sequence, std::uint32_t count, std::uint64_t content_id) {
  ContextSegment s;
  s.identity = std::move(identity);
  s.category = category;
  s.retention = retention;
  s.sequence = sequence;
  for (std::uint32_t i = 0; i < count; ++i) s.tokens.push_back(i + 1);
  s.content_id = content_id;
  return s;
}

// Identities and ids longer than any small-string buffer, so that copying
// them allocates.
ContextPolicy policy(OverflowPolicy kind) {
  ContextPolicy p;
  p.window = 40;
  p.output_reserve = 8;
  p.kv_budget = 24;
  p.category_caps = {0, 0, 12, 0, 0};
  p.overflow_policy = kind;
  p.transform_id = "summary-engine-with-a-long-identifier";
  p.model_id = "model-with-a-long-identifier-7";
  p.prompt_id = "prompt-template-with-a-long-identifier-3";
  p.loss_budget = 100000;
  return p;
}

std::vector<ContextSegment> segments(RetentionClass reducible) {
  return {
      segment("system-prompt-of-the-assistant", SegmentCategory::SYSTEM, RetentionClass::REQUIRED, 0, 6, 100),
      segment("oldest-conversation-history-turn", SegmentCategory::HISTORY, reducible, 1, 10, 101),
      segment("retrieved-long-term-memory-entry", SegmentCategory::MEMORY, reducible, 2, 9, 102),
      segment("protected-conversation-history-turn", SegmentCategory::HISTORY, RetentionClass::PROTECTED, 3, 3, 103),
      segment("tool-output-without-any-tokens-at-all", SegmentCategory::TOOL, reducible, 4, 0, 104),
      segment("current-input-of-the-user-request", SegmentCategory::INPUT, RetentionClass::REQUIRED, 5, 5, 105),
  };
}

std::unique_ptr<IContextTransform> halving() { return std::make_unique<HalvingTransform>(); }

// A store holding records unrelated to the calls below, so that writing it
// inserts into a non-empty tree.
ReplayStore unrelated_store() {
  ReplayStore store;
  for (int i = 0; i < 3; ++i) {
    TransformProvenance r;
    r.operation_identity = "unrelated-operation-identity-" + std::to_string(i);
    r.parent = "some-segment-elsewhere-with-a-long-name";
    r.output_tokens = {1, 2, 3};
    record(store, r);
  }
  return store;
}

void govern_scenarios() {
  // Refused at validation: many messages.
  {
    GovernCase c{"invalid policy and segments", policy(OverflowPolicy::SUMMARISE), segments(RetentionClass::SUMMARISABLE), halving, unrelated_store(), false};
    c.policy.window = 0;
    c.policy.transform_id.clear();
    c.segments.push_back(c.segments.front());
    c.segments.back().retention = RetentionClass::EVICTABLE;
    sweep_govern(c);
  }
  // Fits at once: the segments are copied unchanged, empty ones included.
  {
    GovernCase c{"fitting at once", policy(OverflowPolicy::REJECT), segments(RetentionClass::EVICTABLE), nullptr, std::nullopt, false};
    c.policy.window = 1000;
    c.policy.kv_budget = 0;
    c.policy.category_caps = {};
    sweep_govern(c);
  }
  sweep_govern({"REJECT", policy(OverflowPolicy::REJECT), segments(RetentionClass::EVICTABLE), nullptr, std::nullopt, false});
  {
    // The oldest history is emptied (and listed as evicted), the memory cut.
    GovernCase c{"TRUNCATE", policy(OverflowPolicy::TRUNCATE), segments(RetentionClass::EVICTABLE), nullptr, std::nullopt, false};
    c.policy.kv_budget = 20;
    sweep_govern(c);
  }
  sweep_govern({"SUMMARISE with a store", policy(OverflowPolicy::SUMMARISE), segments(RetentionClass::SUMMARISABLE), halving, unrelated_store(), false});
  sweep_govern({"EXTERNALIZE without a store", policy(OverflowPolicy::EXTERNALIZE), segments(RetentionClass::EVICTABLE), halving, std::nullopt, false});

  // Replay: a store filled by an ordinary SUMMARISE call serves a replay call.
  {
    GovernCase c{"replay from a filled store", policy(OverflowPolicy::SUMMARISE), segments(RetentionClass::SUMMARISABLE), halving, unrelated_store(), true};
    HalvingTransform fill;
    const GovernanceResult filled = govern(c.policy, c.segments, &fill, &*c.store, false);
    if (!filled.context || c.store->size() != 5) {
      report(c.name, Mode::kOnce, 0, "filling the store did not store two records");
      return;
    }
    sweep_govern(c);
    // The same store half filled: one record replayed, one transform fresh.
    GovernCase half{"replay of one record and one fresh transform", c.policy, c.segments, halving, unrelated_store(), false};
    TransformProvenance first = filled.context->transforms.front();
    record(*half.store, first);
    sweep_govern(half);
  }

  // Two transforms of one call share an operation identity: the commit
  // records the first and throws on the second.
  {
    GovernCase c{"colliding operation identities", collision_fixture::policy(), collision_fixture::segments(),
                 [] { return std::make_unique<EmptyingTransform>(); }, unrelated_store(), false};
    const std::uint64_t h = hash_policy(c.policy);
    if (operation_identity_of(c.policy, c.segments[1], 0, h) !=
        operation_identity_of(c.policy, c.segments[2], 0, h)) {
      report(c.name, Mode::kOnce, 0, "the fixture's identities no longer collide");
    }
    const GovernOutcome reference = call_govern(c, c.segments, std::nullopt, nullptr);
    if (reference.escaped != Escaped::kCollision || reference.store->size() != c.store->size() + 1) {
      report(c.name, Mode::kOnce, 0, "the collision did not leave exactly the first record stored");
    }
    sweep_govern(c);
  }

  // More segments than the seen-identity table holds inline (32): its slots
  // are allocated. With identities crafted against the table's keyed hash, the
  // table gives up and the duplicates are decided by sorting, which
  // allocates too; one identity repeats after that point.
  for (const bool crafted : {false, true}) {
    const std::vector<std::string> ids = Testing::crafted_identities(40, crafted);
    GovernCase c{crafted ? "40 segments with crafted identities" : "40 segments",
                 policy(OverflowPolicy::TRUNCATE), {}, nullptr, std::nullopt, false};
    c.policy.window = 120;
    c.policy.kv_budget = 0;
    c.policy.category_caps = {};
    for (std::size_t i = 0; i < ids.size(); ++i) {
      c.segments.push_back(segment(ids[i], SegmentCategory::HISTORY, RetentionClass::EVICTABLE,
                                   (i * 7) % 40, static_cast<std::uint32_t>(1 + i % 5), i));
    }
    if (Testing::table_gives_up(c.segments) != crafted) {
      report(c.name, Mode::kOnce, 0, "the table gives up on ordinary identities or not on crafted");
    }
    sweep_govern(c);
    if (crafted) {
      c.name = "40 segments with a repeated crafted identity";
      c.segments[35].identity = c.segments[3].identity;
      sweep_govern(c);
    }
  }
}

// ------------------------------------------------------------ replay store

TransformProvenance provenance(std::string op, std::string parent, std::vector<TokenId> tokens) {
  TransformProvenance r;
  r.operation_identity = std::move(op);
  r.parent = std::move(parent);
  r.content_id = 7;
  r.transform_id = "summary-engine-with-a-long-identifier";
  r.model_id = "model-with-a-long-identifier-7";
  r.prompt_id = "prompt-template-with-a-long-identifier-3";
  r.policy_hash = 16001567987715029921ULL;
  r.loss = 50000;
  r.output_tokens = std::move(tokens);
  return r;
}

// `write` changes the store; the reference is the same write without
// injection. A std::bad_alloc must leave the store as it was.
void sweep_store(const std::string& name, const ReplayStore& initial,
                 const std::function<void(ReplayStore&)>& write) {
  ReplayStore reference = initial;
  Escaped reference_escaped = Escaped::kNothing;
  try {
    write(reference);
  } catch (const std::invalid_argument&) {
    reference_escaped = Escaped::kCollision;
  }
  sweep(name, [&](std::size_t k, Mode mode) {
    Attempt a;
    ReplayStore store = initial;
    Escaped escaped = Escaped::kNothing;
    alloc_injection::arm(k, mode);
    try {
      write(store);
    } catch (const std::bad_alloc&) {
      escaped = Escaped::kBadAlloc;
    } catch (const std::invalid_argument&) {
      escaped = Escaped::kCollision;
    }
    a.reached = alloc_injection::disarm();
    if (escaped == Escaped::kBadAlloc) {
      if (!(store == initial)) a.error = "std::bad_alloc left the store changed";
    } else if (escaped != reference_escaped || !(store == reference)) {
      a.error = "the write did not end as without injection";
    }
    return a;
  });
}

void store_scenarios() {
  const ReplayStore initial = [] {
    ReplayStore s = unrelated_store();
    record(s, provenance("1404645566665411879", "already-stored-history-segment", {91, 92}));
    return s;
  }();
  const TransformProvenance fresh = provenance("88", "a-new-history-segment-to-record", {1, 2, 3});
  const TransformProvenance other = provenance("89", "another-new-segment-to-record", {4});
  const TransformProvenance colliding =
      provenance("1404645566665411879", "already-stored-history-segment", {91, 93});

  sweep_store("record of a new record", initial, [&](ReplayStore& s) { record(s, fresh); });
  sweep_store("record of an equal record", initial, [&](ReplayStore& s) {
    record(s, provenance("1404645566665411879", "already-stored-history-segment", {91, 92}));
  });
  sweep_store("record of a colliding record", initial, [&](ReplayStore& s) { record(s, colliding); });
  sweep_store("record_all of a batch", initial, [&](ReplayStore& s) {
    const TransformProvenance* batch[] = {&fresh, &other};
    record_all(s, batch);
  });
  // The documented partial effect: the first record stays, the second
  // collides, the third is never recorded.
  sweep_store("record_all of a batch whose second record collides", initial, [&](ReplayStore& s) {
    const TransformProvenance* batch[] = {&fresh, &colliding, &other};
    record_all(s, batch);
  });
}

// ------------------------------------------------------------------- graph

GraphPort port(std::string id, std::vector<std::uint64_t> values, bool extended) {
  GraphPort p;
  p.id = std::move(id);
  p.kind = 2;
  p.text = "a port text that does not fit a small string";
  p.values = std::move(values);
  p.location = {"orchestration/definition/source-file.flow", 12, 4};
  if (extended) {
    p.extension = PortExtension{"extension text number one", "two", "three", "four", "five", 9, 1,
                                "six", "seven", "extension text number eight"};
  }
  return p;
}

OrchestrationGraph graph() {
  OrchestrationGraph g;
  g.id = "context-hash-graph-with-a-long-id";
  g.label = "a label longer than a small string";
  for (const char* id : {"summariser-node", "language-model-node", "Retriever-node"}) {
    GraphNode n;
    n.id = id;
    n.text = "base";
    n.version = 1;
    n.ports = {port("output-port-of-node", {3, 1, 2}, true), port("input-port-of-node", {}, false)};
    n.location = {"orchestration/definition/source-file.flow", 1, 1};
    n.tags = {"zeta-tag-of-the-node", "alpha-tag-of-the-node", "alpha-tag-of-the-node"};
    n.annotations = {NodeAnnotation{"annotation text", 1, 2, {"item one of many", "two"}, "x", 0}};
    g.nodes.push_back(n);
  }
  append_context_policy(g.nodes[1], policy(OverflowPolicy::SUMMARISE));
  GraphEdge e;
  e.id = "edge-from-retriever-to-model";
  e.source = port("output-port-of-node", {1}, false);
  e.target = port("input-port-of-node", {2}, true);
  e.tags = {"second-edge-tag-text", "first-edge-tag-text"};
  e.text_2 = "edge text two, longer than small";
  g.edges = {e, e};
  g.edges[1].id = "another-edge-between-the-nodes";
  GraphResource r;
  r.id = "shared-resource-identifier";
  r.text_1 = "resource text one that allocates";
  r.text_5 = "optional resource text that allocates";
  r.value_2 = 5;
  r.value_3 = 6;
  // More resources than the canonical order sorts in place (16), in
  // shuffled order, each id given to two of them.
  for (int i = 0; i < 20; ++i) {
    g.resources.push_back(r);
    g.resources.back().id = "shared-resource-identifier-" + std::to_string((i * 7) % 20 / 2);
    g.resources.back().value_1 = static_cast<std::uint64_t>(i);
  }
  return g;
}

void graph_scenarios() {
  const OrchestrationGraph g = graph();
  const std::vector<std::uint8_t> bytes = canonical_bytes(g);
  const std::uint64_t hash = graph_hash(g);

  sweep("canonical_bytes", [&](std::size_t k, Mode mode) {
    Attempt a;
    const OrchestrationGraph copy = g;
    std::optional<std::vector<std::uint8_t>> out;
    alloc_injection::arm(k, mode);
    try {
      out = canonical_bytes(copy);
    } catch (const std::bad_alloc&) {
    }
    a.reached = alloc_injection::disarm();
    if (!(copy == g)) a.error = "the graph changed";
    if (out && *out != bytes) a.error = "the bytes differ from those without injection";
    if (!out && !a.reached) a.error = "std::bad_alloc without an injected failure";
    return a;
  });
  sweep("graph_hash", [&](std::size_t k, Mode mode) {
    Attempt a;
    const OrchestrationGraph copy = g;
    std::optional<std::uint64_t> out;
    alloc_injection::arm(k, mode);
    try {
      out = graph_hash(copy);
    } catch (const std::bad_alloc&) {
    }
    a.reached = alloc_injection::disarm();
    if (!(copy == g)) a.error = "the graph changed";
    if (out && *out != hash) a.error = "the hash differs from the one without injection";
    if (!out && !a.reached) a.error = "std::bad_alloc without an injected failure";
    return a;
  });
}

}  // namespace

int main() {
  try {
    govern_scenarios();
    store_scenarios();
    graph_scenarios();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "FAIL: exception outside an injected call: %s\n", e.what());
    return 1;
  }
  if (g_failed) return 1;
  std::printf("every allocation failure left its call whole or undone\n");
  return 0;
}
