// The graph model's own operations: binding a policy into a node, the
// canonical order of ids and tags, and ordered views that never reorder or
// copy the caller's records.
#include "context_governor/graph.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context_governor/identity.h"
#include "support/fixtures.h"

namespace Quillon::Core::Orchestration {
namespace {

using Testing::make_policy;

TEST(AppendContextPolicy, AppendsTheDecimalPolicyHashAndNothingElse) {
  GraphNode node;
  node.id = "language";
  node.kind = 7;
  node.text = "base";
  node.ports.emplace_back().id = "p";
  node.location = {"graph.cpp", 3, 4};
  node.version = 1;
  node.tags = {"b", "a"};
  node.annotations.emplace_back().text_1 = "note";
  const GraphNode before = node;

  const ContextPolicy summarise = make_policy(OverflowPolicy::SUMMARISE);
  append_context_policy(node, summarise);
  GraphNode expected = before;
  expected.text = "base;context-policy=16001567987715029921";
  EXPECT_EQ(node, expected);

  // A second call appends a second suffix; nothing is replaced.
  ContextPolicy wider = summarise;
  // Changing only the output reserve gives a different policy hash, so the second suffix carries a
  // different number from the first one.
  wider.output_reserve = 5;
  append_context_policy(node, wider);
  expected.text += ";context-policy=13342535057721306406";
  EXPECT_EQ(node, expected);
}

// With an empty text the suffix still begins with its semicolon, so the result is the separator,
// the key and the decimal hash with nothing before them.
TEST(AppendContextPolicy, WorksOnAnEmptyText) {
  GraphNode node;
  const ContextPolicy policy = make_policy(OverflowPolicy::REJECT);
  append_context_policy(node, policy);
  EXPECT_EQ(node.text, ";context-policy=" + decimal_text(hash_policy(policy)));
}

// The rows show that bytes compare as unsigned values, so "\x80" and "\xff" sort after "z" and
// uppercase sorts before lowercase. A string also sorts before any longer string it prefixes, even
// one that only adds a zero byte.
TEST(IdLess, ComparesUnsignedBytesWithPrefixFirst) {
  const struct {
    std::string left;
    std::string right;
    bool less;
  } rows[] = {
      {"", "B", true},
      {"B", "a", true},
      {"a", "ab", true},
      {"ab", "abc", true},
      {"z", "\x80", true},
      {"\x7f", "\xff", true},
      {"a", "a", false},
      {"", "", false},
      {"ab", "a", false},
      {"a", "B", false},
      {"\xff", "z", false},
      {std::string("a\0", 2), "a", false},
      {"a", std::string("a\0", 2), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("\"" + row.left + "\" < \"" + row.right + "\"");
    EXPECT_EQ(id_less(row.left, row.right), row.less);
  }
}

// Reads the ids through the view's references, in the view's order, so the result shows the order
// and not the collection's.
template <typename Record>
std::vector<std::string> ids_of(const std::vector<std::reference_wrapper<const Record>>& view) {
  std::vector<std::string> ids;
  for (const Record& r : view) ids.push_back(r.id);
  return ids;
}

// Builds default records with only the id set, one per id, in the given order.
template <typename Record>
std::vector<Record> records_with_ids(const std::vector<std::string>& ids) {
  std::vector<Record> records;
  for (const std::string& id : ids) records.emplace_back().id = id;
  return records;
}

template <typename Record>
class OrderedView : public ::testing::Test {};

using RecordTypes = ::testing::Types<GraphNode, GraphPort, GraphEdge, GraphResource>;
// Each typed test below runs once for each of the four record types.
TYPED_TEST_SUITE(OrderedView, RecordTypes);

TYPED_TEST(OrderedView, VisitsIdsInCanonicalOrderWithoutTouchingTheCollection) {
  // Canonical order puts "" first, then "B" before the lowercase ids, and "\xc3" last as a high
  // unsigned byte.
  const std::vector<TypeParam> records = records_with_ids<TypeParam>({"ab", "a", "\xc3", "", "B"});
  const std::vector<TypeParam> before = records;
  // The view holds references into records, so records must outlive it and must not be resized
  // while it is in use.
  const auto view = ordered_view(records);
  EXPECT_EQ(ids_of(view), (std::vector<std::string>{"", "B", "a", "ab", "\xc3"}));
  EXPECT_EQ(records, before);
  // The view refers to the caller's records; it does not copy them.
  EXPECT_EQ(&view[0].get(), &records[3]);
  EXPECT_EQ(&view[4].get(), &records[2]);
}

// Records sharing an id keep their input order, also in collections long
// enough for a sort to partition them.
TYPED_TEST(OrderedView, KeepsTheInputOrderOfEqualIds) {
  std::vector<std::string> ids;
  // The ids cycle w, x, v, so each one appears about 67 times, interleaved with the other two.
  for (int i = 0; i < 200; ++i) ids.push_back(i % 3 == 0 ? "w" : i % 3 == 1 ? "x" : "v");
  const std::vector<TypeParam> records = records_with_ids<TypeParam>(ids);
  const auto view = ordered_view(records);
  ASSERT_EQ(view.size(), records.size());
  for (std::size_t i = 1; i < view.size(); ++i) {
    const TypeParam& previous = view[i - 1].get();
    const TypeParam& current = view[i].get();
    // Neighbours must never go backwards. Because records is one contiguous vector, a lower
    // address among equal ids means an earlier input position.
    ASSERT_FALSE(id_less(current.id, previous.id)) << i;
    if (current.id == previous.id) {
      EXPECT_LT(&previous, &current) << i;
    }
  }
}

TEST(SortedTags, SortsACopyAndKeepsDuplicates) {
  const std::vector<std::string> tags = {"b", "a", "B", "b", "", "ab"};
  const std::vector<std::string> before = tags;
  // The duplicate "b" stays twice, and the result follows the same unsigned byte order as the ids.
  EXPECT_EQ(sorted_tags(tags), (std::vector<std::string>{"", "B", "a", "ab", "b", "b"}));
  EXPECT_EQ(tags, before);
  EXPECT_TRUE(sorted_tags({}).empty());
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
