// The self-check: runs the governor and the graph hash through a fixed set of
// scenarios. Every check holding prints the capability line and exits 0; the
// first failed check, or any standard exception, prints its message on
// standard error and exits 1.
#include <cstdint>    // std::uint32_t, std::uint64_t
#include <cstdio>     // std::fputs, std::fwrite, stdout, stderr
#include <exception>  // std::exception
#include <stdexcept>  // std::runtime_error
#include <string>     // std::string
#include <utility>    // std::move
#include <vector>     // std::vector

#include "context_governor/canonical_bytes.h"
#include "context_governor/govern.h"
#include "context_governor/graph.h"
#include "context_governor/identity.h"
#include "context_governor/replay_store.h"
#include "fixtures.h"

namespace {

using namespace Quillon::Core::Orchestration;

constexpr char kCapabilityLine[] =
    "context-governor budgets=SYSTEM+INPUT+HISTORY+MEMORY+TOOL+KV+OUTPUT "
    "retention=REQUIRED/PROTECTED/EVICTABLE/SUMMARISABLE policies=ALL provenance=COMPLETE "
    "replay=STORED loss=BOUNDED graph-hash=BOUND transaction=ATOMIC\n";
static_assert(sizeof kCapabilityLine - 1 == 216);

void check(bool condition, const char* message) {
  if (!condition) throw std::runtime_error(message);
}

using Fixtures::make_policy;
using Fixtures::make_segment;
using Fixtures::make_segments;

// A transform double that counts its calls, fails on demand and otherwise
// returns the two tokens 91 and 92 with a fixed declared loss.
class Transform : public IContextTransform {
 public:
  Transform(bool fail_calls, std::uint64_t loss) : fail(fail_calls), declared_loss(loss) {}
  ~Transform() override = default;

  TransformResult apply(const TransformRequest&) override {
    ++calls;
    if (fail) throw std::runtime_error("injected transform failure");
    return TransformResult{{91, 92}, declared_loss};
  }

  std::uint32_t calls = 0;
  bool fail = false;
  std::uint64_t declared_loss = 0;
};

GovernanceResult run(const ContextPolicy& policy, const std::vector<ContextSegment>& segments,
                     Transform* transform, ReplayStore* store, bool replay) {
  return govern(policy, std::span<const ContextSegment>(segments.data(), segments.size()),
                transform, store, replay);
}

bool has_first_record(const GovernanceResult& result) {
  return result.context && !result.context->transforms.empty();
}

}  // namespace

int main() {
  try {
    // 1: REJECT refuses an overflow.
    {
      const auto segments = make_segments(RetentionClass::EVICTABLE);
      const auto result = run(make_policy(OverflowPolicy::REJECT), segments, nullptr, nullptr, false);
      check(!result.context, "reject policy accepted overflow");
    }

    // 2: TRUNCATE keeps the output reserve and cuts the oldest tokens.
    {
      const auto segments = make_segments(RetentionClass::EVICTABLE);
      const auto result =
          run(make_policy(OverflowPolicy::TRUNCATE), segments, nullptr, nullptr, false);
      check(result.context && result.context->accounting.prompt_total == 12,
            "truncate did not preserve output reserve");
      check(result.context->segments.size() > 1 && result.context->segments[1].tokens.size() == 5,
            "FIFO truncation did not remove the oldest overflow tokens");
    }

    // 3: TRUNCATE never reduces PROTECTED history.
    {
      const auto segments = make_segments(RetentionClass::PROTECTED);
      const auto result =
          run(make_policy(OverflowPolicy::TRUNCATE), segments, nullptr, nullptr, false);
      check(!result.context, "truncate discarded protected history");
    }

    // 4: SUMMARISE calls the transform once, records provenance and stores it.
    Transform summary_double(false, 50000);
    ReplayStore summary_store;
    const auto summary_segments = make_segments(RetentionClass::SUMMARISABLE);
    const GovernanceResult summary_result = run(make_policy(OverflowPolicy::SUMMARISE),
                                                summary_segments, &summary_double, &summary_store,
                                                false);
    check(summary_result.context && summary_double.calls == 1 && summary_store.size() == 1,
          "summary transform was not explicitly invoked and recorded");
    {
      bool complete = has_first_record(summary_result);
      if (complete) {
        const TransformProvenance& record = summary_result.context->transforms.front();
        complete = record.parent == "old" && record.content_id == 101 &&
                   record.transform_id == "summary-engine" && record.model_id == "model-7" &&
                   record.prompt_id == "prompt-3" &&
                   record.policy_hash == summary_result.context->policy_hash &&
                   record.loss == 50000 && !record.replayed;
      }
      check(complete, "summary provenance is incomplete");
    }

    // 5: replay takes the stored output instead of calling the transform.
    Transform replay_double(false, 50000);
    {
      const auto segments = make_segments(RetentionClass::SUMMARISABLE);
      const auto result = run(make_policy(OverflowPolicy::SUMMARISE), segments, &replay_double,
                              &summary_store, true);
      check(result.context && replay_double.calls == 0 && has_first_record(result) &&
                result.context->transforms.front().replayed &&
                result.context->segments == summary_result.context->segments,
            "replay recomputed summary instead of using stored output");
    }

    // 6: replay fails on a missing stored output and does not fall back.
    {
      ReplayStore store;
      const auto segments = make_segments(RetentionClass::SUMMARISABLE);
      const auto result =
          run(make_policy(OverflowPolicy::SUMMARISE), segments, &replay_double, &store, true);
      check(!result.context && replay_double.calls == 0,
            "replay silently recomputed a missing summary");
    }

    // 7: a loss over the budget leaves the store untouched.
    {
      Transform lossy_double(false, 100001);
      ReplayStore store;
      const auto segments = make_segments(RetentionClass::SUMMARISABLE);
      const auto result =
          run(make_policy(OverflowPolicy::SUMMARISE), segments, &lossy_double, &store, false);
      check(!result.context && store.size() == 0,
            "loss budget failure partially committed replay state");
    }

    // 8: EXTERNALIZE uses the adapter that the policy names.
    {
      Transform adapter_double(false, 50000);
      ContextPolicy policy = make_policy(OverflowPolicy::EXTERNALIZE);
      policy.transform_id = "archive-adapter";
      const auto segments = make_segments(RetentionClass::EVICTABLE);
      const auto result = run(policy, segments, &adapter_double, nullptr, false);
      check(result.context && adapter_double.calls == 1 && has_first_record(result) &&
                result.context->transforms.front().transform_id == "archive-adapter",
            "externalize policy did not use its explicit adapter");
    }

    // 9: a failing transform leaves the store and context untouched.
    {
      Transform failing_double(true, 50000);
      ReplayStore store;
      const auto segments = make_segments(RetentionClass::SUMMARISABLE);
      const auto result =
          run(make_policy(OverflowPolicy::SUMMARISE), segments, &failing_double, &store, false);
      check(!result.context && store.size() == 0,
            "transform failure partially committed context state");
    }

    // 10: a category cap reduces only its own category.
    {
      ContextPolicy policy = make_policy(OverflowPolicy::TRUNCATE);
      policy.window = 100;
      policy.kv_budget = 100;
      policy.category_caps[static_cast<std::size_t>(SegmentCategory::HISTORY)] = 4;
      auto segments = make_segments(RetentionClass::EVICTABLE);
      segments.push_back(
          make_segment("tool", SegmentCategory::TOOL, RetentionClass::EVICTABLE, 0, 5));
      const auto result = run(policy, segments, nullptr, nullptr, false);
      const auto& by_category = result.context ? result.context->accounting.by_category
                                               : TokenAccounting{}.by_category;
      check(result.context &&
                by_category[static_cast<std::size_t>(SegmentCategory::HISTORY)] == 4 &&
                by_category[static_cast<std::size_t>(SegmentCategory::TOOL)] == 5,
            "category budget evicted an unrelated payload");
    }

    // 11: the graph hash covers the context policy bound into a node.
    ContextPolicy graph_policy = make_policy(OverflowPolicy::SUMMARISE);
    {
      GraphNode node;
      node.id = "language";
      node.text = "base";
      node.version = 1;
      OrchestrationGraph before;
      before.id = "context-hash";
      before.nodes = {node};
      append_context_policy(node, graph_policy);
      OrchestrationGraph after;
      after.id = "context-hash";
      after.nodes = {node};
      check(graph_hash(before) != graph_hash(after), "context policy is absent from graph hash");
    }

    // 12: the policy hash covers the output reserve.
    graph_policy.output_reserve += 1;
    check(hash_policy(graph_policy) != summary_result.context->policy_hash,
          "output reserve is absent from context policy hash");

    std::fwrite(kCapabilityLine, 1, sizeof kCapabilityLine - 1, stdout);
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& e) {
    std::fputs(e.what(), stderr);
    std::fputc('\n', stderr);
    return 1;
  }
}
