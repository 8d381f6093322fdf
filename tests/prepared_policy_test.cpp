// A prepared policy gives the same result, message for message and byte for
// byte, as the plain policy it was made from, refused policies included.
#include "context_governor/prepared_policy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "context_governor/govern.h"
#include "context_governor/identity.h"
#include "context_governor/replay_store.h"
#include "support/fixtures.h"

namespace Quillon::Core::Orchestration {
namespace {

using Testing::make_policy;
using Testing::make_segment;
using Testing::make_segments;
using Testing::RecordingTransform;

TEST(PreparedPolicy, KnowsItsHashAndItsMessages) {
  const ContextPolicy valid = make_policy(OverflowPolicy::SUMMARISE);
  const PreparedPolicy prepared(valid);
  EXPECT_EQ(prepared.policy(), valid);
  EXPECT_EQ(prepared.hash(), hash_policy(valid));
  EXPECT_TRUE(prepared.errors().empty());

  // These two changes produce three messages in this order, because a window of 0 also leaves the
  // output reserve no prompt capacity.
  ContextPolicy refused = valid;
  refused.window = 0;
  refused.transform_id.clear();
  EXPECT_EQ(PreparedPolicy(refused).errors(),
            (std::vector<std::string>{
                "context window must be positive", "output reserve must leave prompt capacity",
                "transform policy requires an explicit engine or adapter id"}));
}

TEST(PreparedPolicy, GovernsExactlyAsThePlainPolicy) {
  // Builds a fixture policy of the given kind and applies one change to it; the lambda named same
  // applies no change.
  const auto with = [](OverflowPolicy kind, auto change) {
    ContextPolicy policy = make_policy(kind);
    change(policy);
    return policy;
  };
  const auto same = [](ContextPolicy&) {};
  // Appending a copy of the second segment gives two segments that share one identity.
  std::vector<ContextSegment> duplicated = make_segments(RetentionClass::SUMMARISABLE);
  duplicated.push_back(duplicated[1]);
  std::vector<ContextSegment> out_of_order = make_segments(RetentionClass::SUMMARISABLE);
  // The extra MEMORY segment is appended after the others. With window 15 the row needs two
  // summaries, and the check after the govern calls confirms this.
  out_of_order.push_back(
      make_segment("older", SegmentCategory::MEMORY, RetentionClass::SUMMARISABLE, 0, 9));

  const struct {
    const char* name;
    ContextPolicy policy;
    std::vector<ContextSegment> segments;
    bool replay;
  } rows[] = {
      {"fits", with(OverflowPolicy::REJECT, [](ContextPolicy& p) { p.window = 64; }),
       make_segments(RetentionClass::EVICTABLE), false},
      {"rejected", with(OverflowPolicy::REJECT, same), make_segments(RetentionClass::EVICTABLE),
       false},
      {"truncated", with(OverflowPolicy::TRUNCATE, same), make_segments(RetentionClass::EVICTABLE),
       false},
      {"summarised twice", with(OverflowPolicy::SUMMARISE, [](ContextPolicy& p) { p.window = 15; }),
       out_of_order, false},
      {"externalised", with(OverflowPolicy::EXTERNALIZE, same),
       make_segments(RetentionClass::EVICTABLE), false},
      {"replay finds nothing", with(OverflowPolicy::SUMMARISE, same),
       make_segments(RetentionClass::SUMMARISABLE), true},
      {"refused policy and segments",
       with(OverflowPolicy::SUMMARISE,
            [](ContextPolicy& p) {
              // An output reserve of 16 equals the fixture's window of 16, leaving no prompt
              // capacity. Clearing the transform id adds a second refusal, while the duplicated
              // segments add problems of their own.
              p.output_reserve = 16;
              p.transform_id.clear();
            }),
       duplicated, false},
      {"unknown overflow policy",
       with(OverflowPolicy::TRUNCATE,
            [](ContextPolicy& p) { p.overflow_policy = static_cast<OverflowPolicy>(9); }),
       make_segments(RetentionClass::EVICTABLE), false},
  };
  // Rows include an overflow policy cast from 9, which is outside the four named enumerators, so
  // both paths must also treat an unknown kind alike.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each path gets its own store and transform. Comparing them afterwards shows that both paths
    // stored the same records and made the same requests.
    ReplayStore plain_store;
    ReplayStore prepared_store;
    RecordingTransform plain_transform;
    RecordingTransform prepared_transform;
    const GovernanceResult plain =
        govern(row.policy, row.segments, &plain_transform, &plain_store, row.replay);
    // The prepared policy is made from the row's policy even when that policy is refused or of an
    // unknown kind.
    const PreparedPolicy prepared(row.policy);
    EXPECT_EQ(govern(prepared, row.segments, &prepared_transform, &prepared_store, row.replay),
              plain);
    EXPECT_EQ(prepared_store, plain_store);
    EXPECT_EQ(prepared_transform.requests(), plain_transform.requests());
    // Confirms that the row really reaches two transforms; otherwise it would not exercise a
    // second summary.
    if (std::string(row.name) == "summarised twice") {
      ASSERT_TRUE(plain.context.has_value());
      EXPECT_EQ(plain.context->transforms.size(), 2u);
    }
    // A prepared policy serves any number of calls.
    EXPECT_EQ(govern(prepared, row.segments, &prepared_transform, nullptr, row.replay).errors,
              govern(row.policy, row.segments, &plain_transform, nullptr, row.replay).errors);
  }
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
