// The replay store never holds two different records under one operation
// identity, and a refused write leaves it exactly as it was.
#include "context_governor/replay_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/fixtures.h"

namespace Quillon::Core::Orchestration {
namespace {

using Testing::make_provenance;

// The message is pinned as literal text, so any change to it fails these tests.
constexpr const char* kCollision = "context replay operation identity collision";

// Runs `write` and returns the message of the std::invalid_argument it
// throws, or a note saying it did not throw one.
std::string collision_message(const std::function<void()>& write) {
  // Other exception types are caught too, so a wrong type fails as a text mismatch instead of
  // escaping the test.
  try {
    write();
  } catch (const std::invalid_argument& e) {
    return e.what();
  } catch (...) {
    return "<another exception>";
  }
  return "<no exception>";
}

TEST(ReplayStore, StartsEmptyAndFindsOnlyExactKeys) {
  ReplayStore store;
  EXPECT_TRUE(store.empty());
  EXPECT_EQ(store.size(), 0u);
  EXPECT_FALSE(lookup(store, "1404645566665411879").has_value());

  // Keys compare as text: "10" and "9" coexist, and the rows below show that no prefix, extension,
  // empty key or trailing space matches.
  record(store, make_provenance("1404645566665411879"));
  record(store, make_provenance("10"));
  record(store, make_provenance("9"));
  EXPECT_EQ(store.size(), 3u);

  const struct {
    const char* key;
    bool found;
  } rows[] = {
      {"1404645566665411879", true},
      {"10", true},
      {"9", true},
      {"14046455666654118790", false},  // a trailing character more
      {"140464556666541187", false},    // a trailing character less
      {"1", false},
      {"", false},
      {"9 ", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    const auto found = lookup(store, row.key);
    ASSERT_EQ(found.has_value(), row.found);
    if (row.found) {
      // make_provenance gives the same record for the same key, so the found record can be checked
      // against a fresh one.
      EXPECT_EQ(*found, make_provenance(row.key));
    }
  }
}

TEST(ReplayStore, LookupReturnsACopy) {
  ReplayStore store;
  record(store, make_provenance("7"));
  // Changing the returned record must not reach the stored one.
  auto copy = lookup(store, "7");
  ASSERT_TRUE(copy.has_value());
  copy->replayed = true;
  copy->output_tokens.push_back(93);
  EXPECT_EQ(*lookup(store, "7"), make_provenance("7"));
}

TEST(ReplayStore, RecordingAnEqualRecordAgainChangesNothing) {
  ReplayStore store;
  record(store, make_provenance("7"));
  // An equal repeat is accepted without error and without adding a record.
  const ReplayStore before = store;
  record(store, make_provenance("7"));
  EXPECT_EQ(store, before);
  EXPECT_EQ(store.size(), 1u);
}

// Each row changes one field of the record under key "7"; every field counts, the replayed flag
// included.
TEST(ReplayStore, RefusesADifferentRecordUnderAStoredIdentity) {
  const struct {
    const char* name;
    std::function<void(TransformProvenance&)> change;
  } rows[] = {
      {"loss", [](TransformProvenance& r) { r.loss += 1; }},
      {"one output token", [](TransformProvenance& r) { r.output_tokens[1] = 93; }},
      {"one output token more", [](TransformProvenance& r) { r.output_tokens.push_back(93); }},
      {"replayed", [](TransformProvenance& r) { r.replayed = true; }},
      {"parent", [](TransformProvenance& r) { r.parent = "older"; }},
      {"content id", [](TransformProvenance& r) { r.content_id = 102; }},
      {"transform id", [](TransformProvenance& r) { r.transform_id = "archive-adapter"; }},
      {"model id", [](TransformProvenance& r) { r.model_id = "model-8"; }},
      {"prompt id", [](TransformProvenance& r) { r.prompt_id = "prompt-4"; }},
      {"policy hash", [](TransformProvenance& r) { r.policy_hash = 0; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ReplayStore store;
    // A second key, "8", shows that the refusal also leaves the other records alone.
    record(store, make_provenance("7"));
    record(store, make_provenance("8"));
    const ReplayStore before = store;
    TransformProvenance different = make_provenance("7");
    // The row for one output token writes index 1, which needs the fixture record to hold at least
    // two output tokens.
    row.change(different);
    EXPECT_EQ(collision_message([&] { record(store, different); }), kCollision);
    EXPECT_EQ(store, before);
  }
}

// A batch stops at its first collision: what came before stays recorded,
// the colliding record and everything after it do not.
TEST(ReplayStore, RecordAllKeepsRecordsBeforeACollision) {
  const TransformProvenance stored = make_provenance("5");
  const TransformProvenance a = make_provenance("1");
  const TransformProvenance b = make_provenance("2");
  const TransformProvenance b_again = make_provenance("2");
  // The second argument gives a record with the same key that differs from the one made without
  // it, as the collisions below show.
  const TransformProvenance b_different = make_provenance("2", 1);
  const TransformProvenance stored_different = make_provenance("5", 1);
  const TransformProvenance d = make_provenance("4");

  const struct {
    const char* name;
    std::vector<const TransformProvenance*> batch;
    bool collides;
    std::vector<const TransformProvenance*> recorded;  // besides `stored`
  } rows[] = {
      {"collision with a stored record", {&a, &stored_different, &d}, true, {&a}},
      {"collision within the batch", {&a, &b, &b_different, &d}, true, {&a, &b}},
      {"collision first", {&stored_different, &a}, true, {}},
      {"equal records within the batch", {&a, &b, &b_again, &stored, &d}, false, {&a, &b, &d}},
      {"empty batch", {}, false, {}},
  };
  // Each row gives the batch, whether it collides, and the records expected besides stored. Equal
  // repeats, including one of stored, are accepted.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ReplayStore store;
    // Each row starts from a store that holds only stored.
    record(store, stored);
    const auto write = [&] { record_all(store, row.batch); };
    if (row.collides) {
      EXPECT_EQ(collision_message(write), kCollision);
    } else {
      EXPECT_NO_THROW(write());
    }
    // The expected store is rebuilt by recording stored and then each listed record, one by one.
    ReplayStore expected;
    record(expected, stored);
    // For a collision within the batch, a and b stay, while b_different and d are not recorded.
    for (const TransformProvenance* r : row.recorded) record(expected, *r);
    EXPECT_EQ(store, expected);
  }
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
