// Replay backends: govern gives the same results through a backend as
// through a ReplayStore, a backend's commit stores a call's records whole or
// not at all, and a fault of the medium is one message with nothing written.
#include "context_governor/replay_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "context_governor/govern.h"
#include "context_governor/replay_store.h"
#include "support/fixtures.h"

namespace Quillon::Core::Orchestration {
namespace {

using Testing::make_policy;
using Testing::make_segment;
using Testing::listed;
using Testing::make_provenance;
using Testing::make_segments;
using Testing::RecordingTransform;

// Returns the message of a std::invalid_argument, or a marker when none is thrown. Any other
// exception propagates and fails the test.
std::string collision_of(const std::function<void()>& write) {
  try {
    write();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "<no std::invalid_argument>";
}

// Writes two lowercase hex digits per byte, high nibble first, so byte 0x80 gives "80". The cast
// keeps bytes above 0x7f from indexing digits with a negative value.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Each token takes four bytes, least significant first, so 0x01020304 is written as 04 03 02 01
// whatever the host's byte order.
TEST(TokenBytes, AreLittleEndianOnEveryHost) {
  const struct {
    std::vector<TokenId> tokens;
    const char* bytes;
  } rows[] = {
      {{}, ""},
      {{1}, "01000000"},
      {{0x01020304}, "04030201"},
      {{0xffffffff, 0, 0x80}, "ffffffff0000000080000000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    const std::string bytes = encode_tokens(row.tokens);
    EXPECT_EQ(hex(bytes), row.bytes);
    EXPECT_EQ(decode_tokens(bytes), row.tokens);
  }
  // Lengths 1, 3 and 5 are not multiples of four, so decoding any of them must give no tokens at
  // all.
  for (const char* damaged : {"\x01", "\x01\x02\x03", "\x01\x02\x03\x04\x05"}) {
    EXPECT_EQ(decode_tokens(damaged), std::nullopt) << hex(damaged);
  }
}

TEST(CheckBatch, RefusesOnlyDifferentRecordsUnderOneIdentity) {
  // A few records and many, with the differing one last.
  for (const std::size_t size : {std::size_t{3}, std::size_t{40}}) {
    SCOPED_TRACE(size);
    // For size 3 the keys are "0", "1" and "1". The last record equals the earlier "1", which is
    // allowed.
    std::vector<TransformProvenance> batch;
    for (std::size_t i = 0; i + 1 < size; ++i) batch.push_back(make_provenance(std::to_string(i)));
    batch.push_back(make_provenance("1"));  // an equal repeat
    // The pointers are taken only after the vector is complete, so no reallocation can invalidate
    // them. The change to batch.back() below is then seen through them.
    std::vector<const TransformProvenance*> pointers;
    for (const TransformProvenance& r : batch) pointers.push_back(&r);
    EXPECT_NO_THROW(check_batch(pointers));

    // Now the two records under "1" differ, so the whole batch is refused.
    batch.back().loss = 1;
    EXPECT_EQ(collision_of([&] { check_batch(pointers); }), kReplayCollisionMessage);
  }
}

TEST(MemoryReplayBackend, CommitsAWholeBatchOrNothing) {
  MemoryReplayBackend backend;
  const TransformProvenance a = make_provenance("9");
  const TransformProvenance b = make_provenance("10");
  const TransformProvenance c = make_provenance("11");
  const TransformProvenance* first[] = {&a};
  backend.commit(first);

  TransformProvenance a_changed = a;
  a_changed.output_tokens = {93};
  // b is new, but a_changed differs from the stored a. The batch is refused, so b must not be
  // stored either.
  const TransformProvenance* against_store[] = {&b, &a_changed};
  EXPECT_EQ(collision_of([&] { backend.commit(against_store); }), kReplayCollisionMessage);
  TransformProvenance c_changed = c;
  c_changed.loss = 1;
  // Nothing is stored for c yet, but c and c_changed differ within the batch, so b and c are
  // dropped as well.
  const TransformProvenance* within_batch[] = {&b, &c, &c_changed};
  EXPECT_EQ(collision_of([&] { backend.commit(within_batch); }), kReplayCollisionMessage);
  EXPECT_EQ(listed(backend), std::vector<TransformProvenance>{a});

  // A record equal to the stored one is already there.
  const TransformProvenance* again[] = {&b, &a, &c};
  // a equals the stored record, so this batch commits and adds b and c.
  backend.commit(again);
  // Keys compare as text, so "10" < "11" < "9" and the list comes back as b, c, a.
  EXPECT_EQ(listed(backend), (std::vector<TransformProvenance>{b, c, a}));  // byte-wise order
  EXPECT_EQ(backend.lookup("10"), b);
  // "1" is a prefix of the stored keys "10" and "11", but it is not a key itself.
  EXPECT_EQ(backend.lookup("1"), std::nullopt);
}

// Delegates to an in-memory backend; fails or changes the medium on cue.
class ScriptedBackend final : public IReplayBackend {
 public:
  // Counts every lookup, failed ones included. A failing lookup throws ReplayStoreError before the
  // inner backend is reached.
  std::optional<TransformProvenance> lookup(std::string_view operation_identity) override {
    ++lookups;
    if (fail_lookup) throw ReplayStoreError("disk I/O error");
    return inner.lookup(operation_identity);
  }
  // A failing commit throws before before_commit runs and before anything reaches inner, so the
  // medium is left untouched.
  void commit(std::span<const TransformProvenance* const> records) override {
    if (fail_commit) throw ReplayStoreError("database or disk is full");
    // Runs after the fault check and before the inner commit, so whatever it stores is already
    // present when this call's batch is checked.
    if (before_commit) before_commit();
    inner.commit(records);
  }
  void for_each(const std::function<void(const TransformProvenance&)>& visit) override {
    inner.for_each(visit);
  }

  MemoryReplayBackend inner;
  bool fail_lookup = false;
  bool fail_commit = false;
  std::function<void()> before_commit;  // another worker writing meanwhile
  int lookups = 0;
};

// The in-memory store and a backend holding the same records answer every
// call alike and end up holding the same records.
TEST(GovernWithBackend, MatchesTheInMemoryStore) {
  // A first run produces a real record, which the rows below preload.
  const ContextPolicy summarise = make_policy(OverflowPolicy::SUMMARISE);
  const ContextPolicy externalize = make_policy(OverflowPolicy::EXTERNALIZE);
  const GovernanceResult fresh = [&] {
    RecordingTransform transform;
    ReplayStore store;
    return govern(summarise, make_segments(RetentionClass::SUMMARISABLE), &transform, &store,
                  false);
  }();
  ASSERT_TRUE(fresh.context.has_value());
  TransformProvenance stored = fresh.context->transforms.at(0);
  // Set to false before preloading, because the store counts a record that differs only in
  // replayed as a different record.
  stored.replayed = false;
  TransformProvenance other_model = stored;
  // Same operation identity as stored but a different model, so the stored record does not match
  // this call.
  other_model.model_id = "model-8";

  const struct {
    const char* name;
    ContextPolicy policy;
    RetentionClass history;
    std::vector<TransformProvenance> stored;
    bool replay;
    bool transform_fails;
  } rows[] = {
      {"fresh summary", summarise, RetentionClass::SUMMARISABLE, {}, false, false},
      {"replayed summary", summarise, RetentionClass::SUMMARISABLE, {stored}, true, false},
      {"stored used without replay",
       summarise,
       RetentionClass::SUMMARISABLE,
       {stored},
       false,
       false},
      {"replay finds nothing", summarise, RetentionClass::SUMMARISABLE, {}, true, false},
      {"stored record does not match",
       summarise,
       RetentionClass::SUMMARISABLE,
       {other_model},
       false,
       false},
      {"transform fails", summarise, RetentionClass::SUMMARISABLE, {}, false, true},
      {"externalised", externalize, RetentionClass::EVICTABLE, {make_provenance("1")}, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<ContextSegment> segments = make_segments(row.history);
    ReplayStore store;
    MemoryReplayBackend backend;
    // The store and the backend receive the same records, the backend one record per commit.
    for (const TransformProvenance& r : row.stored) {
      record(store, r);
      const TransformProvenance* one[] = {&r};
      backend.commit(one);
    }
    RecordingTransform by_store;
    RecordingTransform by_backend;
    // Both transforms fail with the same message, so the failure path is compared as well.
    if (row.transform_fails) {
      by_store.failing("engine down");
      by_backend.failing("engine down");
    }
    const GovernanceResult expected = govern(row.policy, segments, &by_store, &store, row.replay);
    const GovernanceResult actual = govern(row.policy, segments, &by_backend, &backend, row.replay);
    EXPECT_EQ(actual, expected);
    // store() gives the backend's content as a ReplayStore, so the two end states can be compared
    // directly.
    EXPECT_EQ(backend.store(), store);
    EXPECT_EQ(by_backend.requests(), by_store.requests());
  }
}

TEST(GovernWithBackend, AFaultIsOneMessageAndWritesNothing) {
  const ContextPolicy policy = make_policy(OverflowPolicy::SUMMARISE);
  const std::vector<ContextSegment> segments = make_segments(RetentionClass::SUMMARISABLE);
  const std::vector<ContextSegment> before = segments;
  ScriptedBackend backend;
  const TransformProvenance unrelated = make_provenance("1");
  // An unrelated record is present from the start, and the faulting calls below must leave it as
  // the only record.
  const TransformProvenance* one[] = {&unrelated};
  backend.inner.commit(one);
  const ReplayStore held = backend.inner.store();
  RecordingTransform transform;

  // A failing lookup ends the call before the transform is asked, hence zero calls. The medium's
  // text follows a fixed prefix in the error.
  backend.fail_lookup = true;
  GovernanceResult result = govern(policy, segments, &transform, &backend, false);
  EXPECT_FALSE(result.context.has_value());
  EXPECT_EQ(result.errors, std::vector<std::string>{"context replay store failed: disk I/O error"});
  EXPECT_EQ(transform.calls(), 0u);

  backend.fail_lookup = false;
  // This time the transform runs but the commit fails, so the store keeps exactly the records it
  // held before.
  backend.fail_commit = true;
  result = govern(policy, segments, &transform, &backend, false);
  EXPECT_FALSE(result.context.has_value());
  EXPECT_EQ(result.errors,
            std::vector<std::string>{"context replay store failed: database or disk is full"});
  EXPECT_EQ(backend.inner.store(), held);
  EXPECT_EQ(segments, before);

  // The fault cleared: the next call works and stores its record.
  backend.fail_commit = false;
  result = govern(policy, segments, &transform, &backend, false);
  ASSERT_TRUE(result.context.has_value());
  // Two records: the unrelated one plus the one this call stored.
  EXPECT_EQ(backend.inner.store().size(), 2u);
}

// Another worker may store a record between this call's lookup and its
// commit. The same output is welcome. A different one that passes the replay
// checks (a summariser that is not bit-for-bit deterministic, run by two
// workers at once) is replayed by a second run of the call, which keeps the
// call's other output without asking the transform again. A record that does
// not fit the segment, or a refusal of the second run, is a collision that
// leaves nothing of this call behind.
TEST(GovernWithBackend, ARecordStoredMeanwhileIsReplayedOrACollision) {
  const ContextPolicy policy = make_policy(OverflowPolicy::SUMMARISE);
  // With the extra older segment the call needs two summaries, so it produces two records: ours
  // for the first and same for the second.
  std::vector<ContextSegment> segments = make_segments(RetentionClass::SUMMARISABLE);
  segments.push_back(
      make_segment("older", SegmentCategory::MEMORY, RetentionClass::SUMMARISABLE, 0, 9));

  // A first call on an empty backend gives the baseline result and the transform's two calls.
  ScriptedBackend probe;
  RecordingTransform first;
  const GovernanceResult alone = govern(policy, segments, &first, &probe, false);
  ASSERT_TRUE(alone.context.has_value());
  ASSERT_EQ(alone.context->transforms.size(), 2u);
  ASSERT_EQ(first.calls(), 2u);
  const TransformProvenance ours = alone.context->transforms[0];
  const TransformProvenance same = alone.context->transforms[1];
  // Keeps the identity and parent of same but has other output and loss, so it can still pass the
  // replay checks.
  TransformProvenance other_summary = same;
  other_summary.output_tokens = {93, 94};
  other_summary.loss = 70000;
  // Also names another parent, so it does not fit the segment and must be treated as a collision.
  TransformProvenance other_segment = other_summary;
  other_segment.parent = "elsewhere";
  // Differs from our first record. Stored before the second commit, it makes the second run
  // collide.
  TransformProvenance ours_other = ours;
  ours_other.output_tokens = {96};

  // The result expected when other_summary is replayed: it replaces the second record, marked as
  // replayed, and the segment it names takes its output tokens, while our first record stays.
  GovernanceResult replayed_other = alone;
  replayed_other.context->transforms[1] = other_summary;
  replayed_other.context->transforms[1].replayed = true;
  for (ContextSegment& s : replayed_other.context->segments) {
    if (s.identity == other_summary.parent) s.tokens = other_summary.output_tokens;
  }

  const struct {
    const char* name;
    std::vector<TransformProvenance> stored_at_first_commit;
    std::vector<TransformProvenance> stored_at_second_commit;
    std::optional<GovernanceResult> result;  // nothing: the collision is thrown
    std::vector<TransformProvenance> stored_after;
  } rows[] = {
      {"an equal record", {same}, {}, alone, {ours, same}},
      {"a different record that fits the segment",
       {other_summary},
       {},
       replayed_other,
       {ours, other_summary}},
      {"a record of another segment", {other_segment}, {}, std::nullopt, {other_segment}},
      {"a second writer before the second commit",
       {other_summary},
       {ours_other},
       std::nullopt,
       {ours_other, other_summary}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedBackend backend;
    int commits = 0;
    // The first commit gets the first list injected and any later commit the second. The injected
    // batch goes straight to inner, bypassing the scripted faults.
    backend.before_commit = [&] {
      const auto& theirs =
          ++commits == 1 ? row.stored_at_first_commit : row.stored_at_second_commit;
      std::vector<const TransformProvenance*> batch;
      for (const TransformProvenance& r : theirs) batch.push_back(&r);
      backend.inner.commit(batch);
    };
    RecordingTransform transform;
    std::optional<GovernanceResult> result;
    const std::string thrown =
        collision_of([&] { result = govern(policy, segments, &transform, &backend, false); });
    // An empty expected result means the call must throw the collision message instead.
    if (row.result) {
      EXPECT_EQ(thrown, "<no std::invalid_argument>");
      EXPECT_EQ(result, row.result);
    } else {
      EXPECT_EQ(thrown, kReplayCollisionMessage);
    }
    // Each segment's transform ran once, in the first run only.
    EXPECT_EQ(transform.calls(), 2u);
    // Sorted by operation identity because listed returns records in byte-wise key order.
    std::vector<TransformProvenance> expected = row.stored_after;
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
      return a.operation_identity < b.operation_identity;
    });
    EXPECT_EQ(listed(backend), expected);
  }

  // The in-memory ReplayStore keeps its documented behaviour: the record
  // stored meanwhile is a collision, never a second run.
  ReplayStore store;
  // Stores other_summary just before the second transform call. Unlike the backend path, the
  // ReplayStore path must then report a collision.
  struct Meanwhile final : IContextTransform {
    ReplayStore& store;
    const TransformProvenance& theirs;
    RecordingTransform inner;
    Meanwhile(ReplayStore& s, const TransformProvenance& t) : store(s), theirs(t) {}
    TransformResult apply(const TransformRequest& request) override {
      if (inner.calls() == 1) record(store, theirs);
      return inner.apply(request);
    }
  } meanwhile(store, other_summary);
  EXPECT_EQ(collision_of([&] { (void)govern(policy, segments, &meanwhile, &store, false); }),
            kReplayCollisionMessage);
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
