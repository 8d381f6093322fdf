/*
 * Tests the context governor's report layer: describe_govern_call, which turns a policy, the
 * request's segments and a govern result into per-segment fates, budgets and mismatch texts;
 * complete_fit_report, which fills the derived figures of a hand-built FitReport; and the HTML
 * pages built from either report. Most describe tests call govern first through the shared
 * fixtures, so the report reads a real result. The table-size tests build GovernReport and
 * FitReport rows directly to control fates and counts. Pages are checked only by substring search,
 * so each expectation pins an exact attribute order and spelling that the renderer must keep.
 */
#include "context_governor/report.h"

#include <gtest/gtest.h>

#include <cstddef>  // std::size_t
#include <string>   // std::string, std::stoul, std::to_string
#include <tuple>    // std::tuple
#include <utility>  // std::move, std::pair
#include <vector>   // std::vector

#include "context_governor/govern.h"
#include "context_governor/identity.h"
#include "support/fixtures.h"

namespace Quillon::Core::Orchestration {
namespace {

using Testing::make_policy;
using Testing::make_segment;
using Testing::make_segments;
using Testing::RecordingTransform;

// Reduces the report to its fates in report order, so a whole table is compared in one EXPECT_EQ.
std::vector<SegmentFate> fates_of(const GovernReport& report) {
  std::vector<SegmentFate> fates;
  for (const ReportedSegment& row : report.segments) fates.push_back(row.fate);
  return fates;
}

// Same for each row's tokens after governing; evicted, dropped and ungoverned rows are expected to
// read 0.
std::vector<std::uint64_t> after_of(const GovernReport& report) {
  std::vector<std::uint64_t> after;
  for (const ReportedSegment& row : report.segments) after.push_back(row.tokens_after);
  return after;
}

// Overflow 5 under TRUNCATE: "tool" (2 tokens, oldest) is evicted, "old"
// loses 3, and "blank", which never had tokens, is removed when fitting ends.
std::vector<ContextSegment> truncation_segments() {
  // Token totals: 3 + 2 + 8 + 4 + 0 = 17 before; after fitting 3 + 0 + 5 + 4 + 0 = 12, the figures
  // the budget test below expects.
  return {make_segment("system", SegmentCategory::SYSTEM, RetentionClass::REQUIRED, 0, 3),
          make_segment("tool", SegmentCategory::TOOL, RetentionClass::EVICTABLE, 1, 2),
          make_segment("old", SegmentCategory::HISTORY, RetentionClass::EVICTABLE, 2, 8),
          make_segment("input", SegmentCategory::INPUT, RetentionClass::REQUIRED, 3, 4),
          make_segment("blank", SegmentCategory::MEMORY, RetentionClass::EVICTABLE, 9, 0)};
}

TEST(DescribeGovernCall, EveryFateFromTheInputsAndTheResult) {
  // One case: the policy kind, the request's segments, and the expected fate and tokens_after of
  // each segment, both in input order.
  struct Row {
    const char* name;
    OverflowPolicy kind;
    std::vector<ContextSegment> segments;
    std::vector<SegmentFate> fates;
    std::vector<std::uint64_t> after;
  };
  using F = SegmentFate;
  // In the "rejected" case REJECT gives no fitted context, so every segment is expected as
  // NOT_GOVERNED with 0 tokens after.
  const std::vector<Row> rows = {
      {"fits unchanged",
       OverflowPolicy::REJECT,
       {make_segment("a", SegmentCategory::SYSTEM, RetentionClass::REQUIRED, 0, 3)},
       {F::KEPT},
       {3}},
      {"rejected",
       OverflowPolicy::REJECT,
       make_segments(RetentionClass::EVICTABLE),
       {F::NOT_GOVERNED, F::NOT_GOVERNED, F::NOT_GOVERNED},
       {0, 0, 0}},
      {"truncated, evicted and dropped",
       OverflowPolicy::TRUNCATE,
       truncation_segments(),
       {F::KEPT, F::EVICTED, F::TRUNCATED, F::KEPT, F::DROPPED_EMPTY},
       {3, 0, 5, 4, 0}},
      {"summarised",
       OverflowPolicy::SUMMARISE,
       make_segments(RetentionClass::SUMMARISABLE),
       {F::KEPT, F::SUMMARISED, F::KEPT},
       {3, 2, 4}},
      {"externalised",
       OverflowPolicy::EXTERNALIZE,
       make_segments(RetentionClass::EVICTABLE),
       {F::KEPT, F::EXTERNALISED, F::KEPT},
       {3, 2, 4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh transform per case, so what one case's summarising or externalising records does not
    // carry into the next.
    RecordingTransform transform;
    const ContextPolicy policy = make_policy(row.kind);
    const GovernanceResult result = govern(policy, row.segments, &transform, nullptr, false);
    // The same policy and segments that govern saw, so the report must find nothing to complain
    // about.
    const GovernReport report = describe_govern_call(policy, row.segments, result);
    EXPECT_EQ(fates_of(report), row.fates);
    EXPECT_EQ(after_of(report), row.after);
    EXPECT_EQ(report.mismatches, std::vector<std::string>{});
    EXPECT_EQ(report.policy_hash, hash_policy(policy));
    // The report carries the result's errors as they are.
    EXPECT_EQ(report.errors, result.errors);
    for (const ReportedSegment& segment : report.segments) {
      // A transform record is expected on summarised and externalised rows and on no other fate.
      const bool transformed = segment.fate == F::SUMMARISED || segment.fate == F::EXTERNALISED;
      EXPECT_EQ(segment.transform.has_value(), transformed) << segment.identity;
    }
  }
}

TEST(DescribeGovernCall, BudgetsBeforeAndAfterWithTheOverflowThatDroveFitting) {
  ContextPolicy policy = make_policy(OverflowPolicy::TRUNCATE);
  // A HISTORY cap of 6, under the 8 tokens of "old", so the report gains a third budget row.
  policy.category_caps[static_cast<std::size_t>(SegmentCategory::HISTORY)] = 6;
  const std::vector<ContextSegment> segments = truncation_segments();
  // No transform is passed: under TRUNCATE, eviction and truncation alone bring the 17 tokens down
  // to 12.
  const GovernReport report =
      describe_govern_call(policy, segments, govern(policy, segments, nullptr, nullptr, false));
  EXPECT_EQ(report.overflow_before, 5u);
  EXPECT_EQ(report.before.prompt_total, 17u);
  ASSERT_TRUE(report.after.has_value());
  EXPECT_EQ(report.after->prompt_total, 12u);
  // Each row reads name, limit, before, after, then the excess before fitting: 17 - 12 = 5 for
  // both totals and 8 - 6 = 2 for HISTORY, whose 5 after is "old" cut from 8 to 5.
  const std::vector<BudgetUse> want = {{"prompt capacity", 12, 17, 12, 5},
                                       {"KV budget", 12, 17, 12, 5},
                                       {"HISTORY cap", 6, 8, 5, 2}};
  EXPECT_EQ(report.budgets, want);
}

TEST(DescribeGovernCall, AReplayedTransformKeepsItsRecord) {
  const ContextPolicy policy = make_policy(OverflowPolicy::SUMMARISE);
  const std::vector<ContextSegment> segments = make_segments(RetentionClass::SUMMARISABLE);
  // The store takes the transform's output on the first call, so the second call can take it back
  // without a transform.
  ReplayStore store;
  RecordingTransform transform;
  ASSERT_TRUE(govern(policy, segments, &transform, &store, false).context);
  // With no transform and the last argument true, segment 1's summary can only come from the store
  // filled above.
  const GovernanceResult replayed = govern(policy, segments, nullptr, &store, true);
  const GovernReport report = describe_govern_call(policy, segments, replayed);
  ASSERT_TRUE(report.segments[1].transform.has_value());
  // The record says it was replayed and still keeps its loss figure.
  EXPECT_TRUE(report.segments[1].transform->replayed);
  EXPECT_EQ(report.segments[1].transform->loss, 50000u);
}

TEST(DescribeGovernCall, AResultFromAnotherCallIsNamed) {
  const ContextPolicy policy = make_policy(OverflowPolicy::SUMMARISE);
  const std::vector<ContextSegment> segments = make_segments(RetentionClass::SUMMARISABLE);
  RecordingTransform transform;
  const GovernanceResult result = govern(policy, segments, &transform, nullptr, false);
  ASSERT_TRUE(result.context);

  struct Row {
    const char* name;
    ContextPolicy policy;
    std::vector<ContextSegment> segments;
    GovernanceResult result;
    std::vector<std::string> mismatches;
  };
  // A window of 17 changes the policy hash, so the result no longer belongs to this request.
  ContextPolicy other_policy = policy;
  other_policy.window = 17;
  GovernanceResult stranger = result;
  // Renames the first kept segment; the escape byte and quote are expected back as \x1B and \x22
  // in the mismatch text, and the rename also leaves "system" unmatched.
  stranger.context->segments[0].identity = "str\x1b[0m\"anger";
  GovernanceResult grown = result;
  // One extra token on segment 2 ("input" in the expected text) both breaks the accounting and
  // exceeds the request's count, giving two mismatches.
  grown.context->segments[2].tokens.push_back(9);
  GovernanceResult miscounted = result;
  // The largest uint64 value in one category, so the category figures no longer match the totals.
  miscounted.context->accounting.by_category[0] = 18446744073709551615u;
  // Default-constructed: neither a context nor messages.
  GovernanceResult neither;
  // Mismatch lists are compared whole, so their order is part of the contract: the result's
  // unknown segment before the request's missing one, the accounting before the token growth.
  const std::vector<Row> rows = {
      {"another policy",
       other_policy,
       segments,
       result,
       {"the result's policy hash " + decimal_text(hash_policy(policy)) +
        " is not the request's policy hash " + decimal_text(hash_policy(other_policy))}},
      {"a segment the request lacks",
       policy,
       segments,
       stranger,
       {"the result's kept segment \"str\\x1B[0m\\x22anger\" is not in the request",
        "the request's segment \"system\" is missing from the result"}},
      {"more tokens than given",
       policy,
       segments,
       grown,
       {"the result's accounting does not count its segments",
        "the result's segment \"input\" holds more tokens than the request's"}},
      {"an accounting that does not count the segments",
       policy,
       segments,
       miscounted,
       {"the result's accounting does not count its segments"}},
      {"neither context nor messages",
       policy,
       segments,
       neither,
       {"the result holds neither a context nor messages"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(describe_govern_call(row.policy, row.segments, row.result).mismatches,
              row.mismatches);
  }
}

TEST(FateName, NamesUsedInTheDocument) {
  // These spellings are the ones the page tests search for, as in fate-evicted rows and
  // not-governed ranges.
  EXPECT_STREQ(fate_name(SegmentFate::KEPT), "kept");
  EXPECT_STREQ(fate_name(SegmentFate::TRUNCATED), "truncated");
  EXPECT_STREQ(fate_name(SegmentFate::EVICTED), "evicted");
  EXPECT_STREQ(fate_name(SegmentFate::SUMMARISED), "summarised");
  EXPECT_STREQ(fate_name(SegmentFate::EXTERNALISED), "externalised");
  EXPECT_STREQ(fate_name(SegmentFate::DROPPED_EMPTY), "dropped-empty");
  EXPECT_STREQ(fate_name(SegmentFate::NOT_GOVERNED), "not-governed");
}

// The report of one kept segment with `identity`, under a policy that fits.
std::string page_with(const std::string& identity, const ReportOptions& options = {}) {
  // A window of 100 leaves room for the single 3-token segment, so the page always shows one kept
  // row.
  ContextPolicy policy = make_policy(OverflowPolicy::REJECT);
  policy.window = 100;
  const std::vector<ContextSegment> segments = {
      make_segment(identity, SegmentCategory::SYSTEM, RetentionClass::REQUIRED, 0, 3)};
  // Options pass through to the renderer; the title test relies on that.
  return govern_report_html(policy, segments, govern(policy, segments, nullptr, nullptr, false),
                            options);
}

TEST(ReportHtml, TextsFromTheCallAreShownAsText) {
  struct Row {
    const char* name;
    std::string identity;
    std::string shown;  // the identity's cell
  };
  // 60 characters, past the cut: the cell keeps 39 and an ellipsis, and the title keeps the whole
  // name.
  const std::string long_name(60, 'a');
  // 39 characters, the ellipsis at the 40th; "é" is two bytes and whole.
  const std::string accented = std::string(38, 'b') + "\xC3\xA9" + "tail";
  const std::vector<Row> rows = {
      {"markup", "<script>alert(1)</script>",
       "<span class=\"id\">&lt;script&gt;alert(1)&lt;/script&gt;</span>"},
      {"quotes in an attribute", "\" onmouseover='x'",
       "<span class=\"id\">&quot; onmouseover=&#39;x&#39;</span>"},
      {"control bytes and backslash", "a\x07\x1b\\\x7f",
       "<span class=\"id\">a\\x07\\x1B\\x5C\\x7F</span>"},
      {"bidirectional override", "\xE2\x80\xAEtxt.exe",
       "<span class=\"id\">\\u{202E}txt.exe</span>"},
      {"C1 control", "x\xC2\x85y", "<span class=\"id\">x\\u{85}y</span>"},
      {"bytes that are not UTF-8", "a\xFF\xC0\x80\xED\xA0\x80z",
       // one U+FFFD for each byte that starts no well-formed sequence
       "<span class=\"id\">a" +
           [] {
             std::string s;
             for (int i = 0; i < 6; ++i) s += "\xEF\xBF\xBD";
             return s;
           }() +
           "z</span>"},
      {"a long identity", long_name,
       "<span class=\"id\" title=\"" + long_name + "\">" + std::string(39, 'a') +
           "\xE2\x80\xA6</span>"},
      {"cut beside a two-byte character", accented,
       "<span class=\"id\" title=\"" + accented + "\">" + std::string(38, 'b') + "\xC3\xA9" +
           "\xE2\x80\xA6</span>"},
      {"escaped before it is shortened", std::string(45, '<'),
       "<span class=\"id\" title=\"" +
           [] {
             std::string s;
             for (int i = 0; i < 45; ++i) s += "&lt;";
             return s;
           }() +
           "\">" +
           [] {
             // The cell keeps 39 whole entities: the cut counts each &lt; as one character and
             // never splits it.
             std::string s;
             for (int i = 0; i < 39; ++i) s += "&lt;";
             return s;
           }() +
           "\xE2\x80\xA6</span>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string page = page_with(row.identity);
    // The search starts at the segment table, so a match elsewhere on the page does not count; a
    // failure prints the table's start.
    const std::size_t table = page.find("id=\"segment-table\"");
    EXPECT_NE(page.find(row.shown, table), std::string::npos) << page.substr(table, 900);
  }
}

// Whether `text` is well-formed UTF-8.
bool is_utf8(const std::string& text) {
  // Walks the text one encoded sequence at a time and returns false at the first bad byte.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Sequence length from the lead byte: below 0x80 one byte, 0xE0 and up three, 0xF0 and up
    // four, the rest two; for example 0xC3 gives 2.
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // Bytes 0x80 to 0xC1 cannot start a sequence, nor can anything above 0xF4, and a sequence may
    // not run past the end.
    if ((lead >= 0x80 && lead < 0xC2) || lead > 0xF4 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      // Each following byte must have the form 10xxxxxx.
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

TEST(ReportHtml, AnyBytesStayInsideTheirCell) {
  // Identities of random bytes, weighted towards the ones that mean
  // something to HTML or a terminal.
  const std::string special = "<>&\"'\\/\x00\x07\x1b\n\r\t\x7f\xc2\x85\xe2\x80\xae\xff";
  // A fixed seed makes every run draw the same 500 identities; it must be nonzero, since xorshift
  // never leaves zero.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  // xorshift64 with shifts 13, 7 and 17.
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 500; ++round) {
    std::string identity;
    // 1 to 70 bytes, so some identities pass the 40-character cut and take the title path too.
    const std::size_t size = 1 + next() % 70;
    for (std::size_t i = 0; i < size; ++i) {
      const std::uint64_t pick = next();
      // Even draws take a byte from special; odd ones take any byte, from bits 8 to 15 of the
      // draw.
      identity += pick % 2 == 0 ? special[(pick >> 8) % special.size()]
                                : static_cast<char>((pick >> 8) & 0xFF);
    }
    SCOPED_TRACE(round);
    const std::string page = page_with(identity);
    // Whatever the input, the page must be valid UTF-8 and hold no control byte but newline, so
    // bad bytes must be replaced or escaped.
    ASSERT_TRUE(is_utf8(page));
    for (char c : page) {
      ASSERT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n') << int(c);
    }
    // The first identity cell after the segment table; page_with gives exactly one row.
    const std::size_t cell = page.find("<span class=\"id\"", page.find("id=\"segment-table\""));
    ASSERT_NE(cell, std::string::npos);
    const std::size_t open_end = page.find('>', cell);
    const std::size_t close = page.find("</span>", open_end);
    ASSERT_NE(close, std::string::npos);
    // The opening tag holds at most a title, quoted once; the text no markup.
    const std::string open = page.substr(cell, open_end - cell);
    // The tag is either bare or ends in a title whose only quote after the opening one is the
    // tag's last character, so the text cannot close the attribute and add another.
    EXPECT_TRUE(open == "<span class=\"id\"" ||
                (open.rfind("<span class=\"id\" title=\"", 0) == 0 &&
                 open.find('"', 25) == open.size() - 1))
        << open;
    // The cell text holds no '<', so no markup was let through.
    EXPECT_EQ(page.substr(open_end + 1, close - open_end - 1).find('<'), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
  }
}

TEST(FitReport, MessagesWithTheirFatesAndTheWindowOfTheirTotals) {
  FitReport report;
  report.policy = make_policy(OverflowPolicy::TRUNCATE);
  // Before: 15 tokens, 8 of them in the last category; after: 7, with that category emptied.
  report.before.by_category = {3, 4, 0, 0, 8};
  report.before.prompt_total = report.before.kv_total = 15;
  TokenAccounting after;
  after.by_category = {3, 4, 0, 0, 0};
  after.prompt_total = after.kv_total = 7;
  report.after = after;
  report.messages = {{"system", "be brief", "messages[0]", SegmentCategory::SYSTEM,
                      MessageFate::KEPT, 0, 0, "", 0, ""},
                     {"assistant", "<call>", "messages[1]", SegmentCategory::TOOL,
                      MessageFate::DROPPED, std::nullopt, 0, "", 0, ""},
                     {"tool", "</td>", "messages[1]", SegmentCategory::TOOL, MessageFate::DROPPED,
                      std::nullopt, 0, "", 0, ""},
                     {"user", "long story", "messages[3]", SegmentCategory::INPUT,
                      MessageFate::SHORTENED, 1, 6, "", 0, ""}};
  // Fills the figures derived from the policy and the accountings: the policy hash, the overflow
  // and the budget rows.
  complete_fit_report(report);
  EXPECT_EQ(report.policy_hash, hash_policy(report.policy));
  EXPECT_EQ(report.overflow_before, 3u);
  ASSERT_EQ(report.budgets.size(), 2u);
  // Capacity 12 against 15 before and 7 after: 15 - 12 = 3 over, which is also the overflow bar's
  // token count.
  EXPECT_EQ(report.budgets[0], (BudgetUse{"prompt capacity", 12, 15, 7, 3}));

  const std::string page = report_html(report);
  EXPECT_NE(page.find("<span class=\"text\">&lt;call&gt;</span>"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"text\">&lt;/td&gt;</span>"), std::string::npos);
  // The shortened message's cut of 6 shows both in an attribute and in a quoted marker.
  EXPECT_NE(page.find("data-fate=\"shortened\" data-cut=\"6\""), std::string::npos);
  EXPECT_NE(page.find("shortened: \"[6 tokens cut] \""), std::string::npos);
  // Two dropped rows, though both come from messages[1]: totals count rows, not source units.
  EXPECT_NE(page.find("<li data-fate=\"dropped\">dropped: 2</li>"), std::string::npos);
  EXPECT_NE(page.find("data-bar=\"overflow\" data-tokens=\"3\""), std::string::npos);
  EXPECT_STREQ(message_fate_name(MessageFate::EXTERNALISED), "externalised");
}

// The rows a page lists, by the index in their first cell, and the fate of each.
std::vector<std::pair<std::size_t, std::string>> listed_rows_of(const std::string& page) {
  // Each "<tr class=\"fate-" starts one listed row; the fate is the text up to the next quote, and
  // the index is the first numeric cell after it.
  std::vector<std::pair<std::size_t, std::string>> rows;
  const std::string fate = "<tr class=\"fate-";
  for (std::size_t at = page.find(fate); at != std::string::npos; at = page.find(fate, at + 1)) {
    const std::size_t name = at + fate.size();
    // 16 is the length of <td class="num">, so cell points at the digits.
    const std::size_t cell = page.find("<td class=\"num\">", at) + 16;
    // stoul throws if the cell does not start with digits, which fails the test loudly.
    rows.emplace_back(std::stoul(page.substr(cell, page.find('<', cell) - cell)),
                      page.substr(name, page.find('"', name) - name));
  }
  return rows;
}

// A govern report and a fit report of rows with `fates` (by name).
GovernReport govern_report_of(const std::vector<SegmentFate>& fates) {
  // Each row holds 3 tokens, and evicted ones 0 after; after is set, unlike the failed fit below,
  // whose rows all show as not-governed.
  GovernReport report;
  report.policy = make_policy(OverflowPolicy::TRUNCATE);
  report.after = TokenAccounting{};
  report.segments.reserve(fates.size());
  for (std::size_t i = 0; i < fates.size(); ++i) {
    ReportedSegment row;
    row.identity = "turn-" + std::to_string(i);
    row.category = SegmentCategory::HISTORY;
    row.retention = RetentionClass::EVICTABLE;
    row.sequence = i;
    row.tokens_before = 3;
    row.tokens_after = fates[i] == SegmentFate::EVICTED ? 0 : 3;
    row.fate = fates[i];
    report.segments.push_back(std::move(row));
  }
  return report;
}

// Same for messages; with governed false, after stays empty, and the page is expected to show
// every range and total as not-governed.
FitReport fit_report_of(const std::vector<MessageFate>& fates, bool governed = true) {
  FitReport report;
  report.policy = make_policy(OverflowPolicy::TRUNCATE);
  if (governed) report.after = TokenAccounting{};
  report.messages.reserve(fates.size());
  for (std::size_t i = 0; i < fates.size(); ++i) {
    report.messages.push_back({"user", "message " + std::to_string(i),
                               "messages[" + std::to_string(i) + "]", SegmentCategory::HISTORY,
                               fates[i], std::nullopt, 0, "", 0, ""});
  }
  // Fills the hash, overflow and budgets before the page is built.
  complete_fit_report(report);
  return report;
}

bool holds(const std::string& page, const std::string& part) {
  return page.find(part) != std::string::npos;
}

// The cut (the dropped run after the system messages), the block that became
// one summary, and the cache's figures, each where a reader looks for it.
TEST(FitReport, ShowsTheCutTheSummarisedBlockAndTheCache) {
  FitReport report;
  report.policy = make_policy(OverflowPolicy::SUMMARISE);
  report.after = TokenAccounting{};
  // Every message has the same role and text; only unit, category, fate and the sent index vary.
  const auto row = [](const char* unit, SegmentCategory category, MessageFate fate,
                      std::optional<std::uint64_t> sent) {
    return ReportedMessage{"user", "text", unit, category, fate, sent, 0, "", 0, ""};
  };
  // Rows 1 and 2 are dropped after the system message; rows 3 to 5 share one unit and are sent as
  // message 1.
  report.messages = {row("messages[0]", SegmentCategory::SYSTEM, MessageFate::KEPT, 0),
                     row("messages[1]", SegmentCategory::HISTORY, MessageFate::DROPPED, {}),
                     row("messages[2]", SegmentCategory::HISTORY, MessageFate::DROPPED, {}),
                     row("messages[3..5]", SegmentCategory::HISTORY, MessageFate::SUMMARISED, 1),
                     row("messages[3..5]", SegmentCategory::TOOL, MessageFate::SUMMARISED, 1),
                     row("messages[3..5]", SegmentCategory::HISTORY, MessageFate::SUMMARISED, 1),
                     row("messages[6]", SegmentCategory::INPUT, MessageFate::KEPT, 2)};
  // The three figures are expected back as data-cut-moved, data-stable-prefix and data-headroom.
  report.cache = FitCacheReport{true, 1234, 567};
  complete_fit_report(report);
  const std::string page = report_html(report);
  // The cut is described by count and by index range, with the en dash written as an entity.
  EXPECT_TRUE(holds(page, "<dd data-cut-messages=\"2\">the oldest 2 messages after the system messages "
                          "(#1&ndash;#2) were dropped</dd>"));
  EXPECT_TRUE(holds(page, "<dd data-block=\"3-5\">#3&ndash;#5"));
  EXPECT_TRUE(holds(page, "became one summary message, sent as #1</dd>"));
  EXPECT_TRUE(holds(page, "data-cut-moved=\"true\""));
  EXPECT_TRUE(holds(page, "data-stable-prefix=\"1234\""));
  EXPECT_TRUE(holds(page, "data-headroom=\"567\""));
  // A failed fit has nothing to show there.
  report.after.reset();
  EXPECT_FALSE(holds(report_html(report), "id=\"cache\""));
}

TEST(ReportHtml, ALongTableListsItsEndsAndGivesTheFatesOfTheRestInRanges) {
  using F = SegmentFate;
  using M = MessageFate;
  // 20 rows, 3 listed at each end: rows 3 to 16 are left out, in four runs.
  std::vector<F> segment_fates(20, F::KEPT);
  std::vector<M> message_fates(20, M::KEPT);
  // Rows 0 to 7 are gone; rows 0 to 2 are listed, and 3 to 7 form the first left-out run.
  for (std::size_t i = 0; i < 8; ++i) {
    segment_fates[i] = F::EVICTED;
    message_fates[i] = M::DROPPED;
  }
  // Row 14 alone differs inside the kept stretch, splitting it into runs 8 to 13 and 15 to 16.
  segment_fates[14] = F::TRUNCATED;
  message_fates[14] = M::SHORTENED;
  ReportOptions options;
  options.rows_at_each_end = 3;

  struct Case {
    const char* name;
    std::string page;
    std::string what;
    std::string gone;     // the fate of rows 0 to 7
    std::string touched;  // the fate of row 14
    std::string kept;
  };
  // One page per case: the same fates as segments, as messages, and as messages of a fit that
  // failed.
  const std::vector<Case> cases = {
      {"govern", report_html(govern_report_of(segment_fates), options), "segments", "evicted",
       "truncated", "kept"},
      {"fit", report_html(fit_report_of(message_fates), options), "messages", "dropped",
       "shortened", "kept"},
      {"failed fit", report_html(fit_report_of(message_fates, false), options), "messages",
       "not-governed", "not-governed", "not-governed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& page = c.page;
    // Listed rows keep their own fate in the row class even for the failed fit, so its first rows
    // read dropped.
    const std::vector<std::pair<std::size_t, std::string>> want = {
        {0, c.name == std::string("failed fit") ? "dropped" : c.gone},
        {1, c.name == std::string("failed fit") ? "dropped" : c.gone},
        {2, c.name == std::string("failed fit") ? "dropped" : c.gone},
        {17, "kept"},
        {18, "kept"},
        {19, "kept"}};
    EXPECT_EQ(listed_rows_of(page), want);
    // Said above the table, in it, and after it.
    EXPECT_TRUE(holds(page, "Of the 20 " + c.what + ", this table lists the first 3 and the "
                            "last 3. The 14 between them, rows 3 to 16, are not listed one by "
                            "one"));
    EXPECT_TRUE(holds(page, "rows 3 to 16 (14 " + c.what + ") not listed"));
    // The elided section carries the range and count both as attributes and in its heading.
    EXPECT_TRUE(holds(page, "<section id=\"elided\" data-from=\"3\" data-to=\"16\" "
                            "data-count=\"14\"><h2>Rows 3 to 16, not listed (14 " +
                                c.what + ")</h2>"));
    // Their fates, in runs, adding up to the rows left out.
    if (c.gone == c.kept) {
      EXPECT_TRUE(holds(page, "<tr data-range-fate=\"not-governed\" data-from=\"3\" "
                              "data-to=\"16\">"));
      EXPECT_TRUE(holds(page, "<li data-elided-fate=\"not-governed\" data-count=\"14\">"));
    } else {
      for (const auto& [fate, from, to] :
           std::vector<std::tuple<std::string, int, int>>{
               {c.gone, 3, 7}, {c.kept, 8, 13}, {c.touched, 14, 14}, {c.kept, 15, 16}}) {
        EXPECT_TRUE(holds(page, "<tr data-range-fate=\"" + fate + "\" data-from=\"" +
                                    std::to_string(from) + "\" data-to=\"" + std::to_string(to) +
                                    "\">"))
            << fate << " " << from;
      }
      // 5 gone rows are rows 3 to 7; the 8 kept rows left out are 6 in rows 8 to 13 and 2 in rows
      // 15 to 16.
      EXPECT_TRUE(holds(page, "<li data-elided-fate=\"" + c.gone + "\" data-count=\"5\">"));
      EXPECT_TRUE(holds(page, "<li data-elided-fate=\"" + c.kept + "\" data-count=\"8\">"));
      EXPECT_TRUE(holds(page, "<li data-elided-fate=\"" + c.touched + "\" data-count=\"1\">"));
      // The totals count every row, listed or not.
      EXPECT_TRUE(holds(page, "<li data-fate=\"" + c.gone + "\">" + c.gone + ": 8</li>"));
      // 11 kept = 20 - 8 gone - 1 touched.
      EXPECT_TRUE(holds(page, "<li data-fate=\"" + c.kept + "\">" + c.kept + ": 11</li>"));
      EXPECT_TRUE(holds(page, "<li data-fate=\"" + c.touched + "\">" + c.touched + ": 1</li>"));
    }
    // Headings give the full count of 20 rows.
    EXPECT_TRUE(holds(page, "(20)</h2>"));
  }

  // Twice as many rows as are listed at each end: all of them, and nothing
  // said about rows left out.
  segment_fates.resize(6);
  const std::string whole = report_html(govern_report_of(segment_fates), options);
  EXPECT_EQ(listed_rows_of(whole).size(), 6u);
  for (const char* part : {"id=\"rows-listed\"", "id=\"elided", "not listed"}) {
    EXPECT_FALSE(holds(whole, part)) << part;
  }
}

TEST(ReportHtml, RowsLeftOutInMoreRangesThanAreListedAreStillCounted) {
  // 1,002 rows of alternating fates with one listed at each end: 1,000 rows
  // left out, in 1,000 runs of one row.
  std::vector<SegmentFate> fates;
  // Rows alternate kept and evicted, so every left-out row is its own run.
  for (std::size_t i = 0; i < 1002; ++i) {
    fates.push_back(i % 2 == 0 ? SegmentFate::KEPT : SegmentFate::EVICTED);
  }
  ReportOptions options;
  options.rows_at_each_end = 1;
  const std::string page = report_html(govern_report_of(fates), options);
  std::size_t ranges = 0;
  for (std::size_t at = page.find("<tr data-range-fate="); at != std::string::npos;
       at = page.find("<tr data-range-fate=", at + 1)) {
    ++ranges;
  }
  // Only 200 runs are listed as table rows; rows 1 to 200 fill them, one row each.
  EXPECT_EQ(ranges, 200u);
  EXPECT_TRUE(holds(page, "<tr data-range-fate=\"kept\" data-from=\"200\" data-to=\"200\">"));
  // The remaining 800 runs, rows 201 to 1000, are counted but not listed.
  EXPECT_TRUE(holds(page, "id=\"ranges-not-listed\" data-from=\"201\" data-ranges=\"800\""));
  EXPECT_TRUE(holds(page, "800 more ranges, rows 201 to 1000"));
  // Of rows 1 to 1000, the 500 even ones are kept and the 500 odd ones evicted.
  EXPECT_TRUE(holds(page, "<li data-elided-fate=\"kept\" data-count=\"500\">"));
  EXPECT_TRUE(holds(page, "<li data-elided-fate=\"evicted\" data-count=\"500\">"));
  // Totals add row 0 (kept) and row 1001 (evicted): 501 each.
  EXPECT_TRUE(holds(page, "<li data-fate=\"kept\">kept: 501</li>"));
  EXPECT_TRUE(holds(page, "<li data-fate=\"evicted\">evicted: 501</li>"));
}

TEST(ReportHtml, AHundredThousandRowsMakeAPageOfUnderTwoMegabytes) {
  // Rows as a long conversation gives them: texts longer than a cell shows,
  // so each row carries its whole text in a title as well.
  constexpr std::size_t kRows = 100000;
  constexpr std::size_t kLimit = 2'000'000;
  std::vector<MessageFate> message_fates(kRows, MessageFate::KEPT);
  std::vector<SegmentFate> segment_fates(kRows, SegmentFate::KEPT);
  for (std::size_t i = 0; i < kRows / 2; ++i) {
    // In the first half, every 7th row is shortened or truncated and the rest are dropped or
    // evicted; the second half is kept.
    message_fates[i] = i % 7 == 0 ? MessageFate::SHORTENED : MessageFate::DROPPED;
    segment_fates[i] = i % 7 == 0 ? SegmentFate::TRUNCATED : SegmentFate::EVICTED;
  }
  FitReport fit = fit_report_of(message_fates);
  for (std::size_t i = 0; i < kRows; ++i) {
    // 180 filler characters, far past what a cell shows, so each listed row also carries a title.
    fit.messages[i].text = "Message " + std::to_string(i) + ": " + std::string(180, 'x');
  }
  GovernReport govern = govern_report_of(segment_fates);
  for (std::size_t i = 0; i < kRows; ++i) {
    govern.segments[i].identity = "conversation-0001/turn-" + std::to_string(i) + "/" +
                                  std::string(40, 'y');
  }
  const std::string fit_page = report_html(fit);
  const std::string govern_page = report_html(govern);
  EXPECT_LT(fit_page.size(), kLimit);
  EXPECT_LT(govern_page.size(), kLimit);
  // By default, 1000 listed rows: 500 at each end, leaving rows 500 to 99499 out.
  EXPECT_EQ(listed_rows_of(fit_page).size(), 1000u);
  EXPECT_EQ(listed_rows_of(govern_page).size(), 1000u);
  EXPECT_TRUE(holds(fit_page, "rows 500 to 99499 (99000 messages) not listed"));
  EXPECT_TRUE(holds(govern_page, "rows 500 to 99499 (99000 segments) not listed"));
}

TEST(ReportHtml, TheTitleIsEscaped) {
  ReportOptions options;
  // A title that would close the title element and open a script if written raw.
  options.title = "</title><script>";
  const std::string page = page_with("system", options);
  EXPECT_NE(page.find("<title>&lt;/title&gt;&lt;script&gt;</title>"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST(ReportHtml, ADocumentThatFetchesNothing) {
  const std::string page = page_with("system");
  // The page must start with the doctype and a policy that forbids any fetch and allows only
  // inline style.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
  EXPECT_NE(page.find("content=\"default-src 'none'; style-src 'unsafe-inline'\""),
            std::string::npos);
  // No attribute or rule that could load anything.
  for (const char* fetching : {"src=", "href=", "url(", "@import", "<script", "<link"}) {
    EXPECT_EQ(page.find(fetching), std::string::npos) << fetching;
  }
}

TEST(ReportHtml, AFailedCallShowsItsMessagesAndNoContext) {
  const ContextPolicy policy = make_policy(OverflowPolicy::REJECT);
  const std::vector<ContextSegment> segments = make_segments(RetentionClass::EVICTABLE);
  // REJECT over budget: govern fails with an error and no context.
  const std::string page =
      govern_report_html(policy, segments, govern(policy, segments, nullptr, nullptr, false));
  EXPECT_NE(page.find("data-outcome=\"errors\""), std::string::npos);
  // The error text and the budget row both give the 3-token excess.
  EXPECT_NE(page.find("<span class=\"message\">context budget exceeded by 3 tokens</span>"),
            std::string::npos);
  EXPECT_NE(page.find("data-budget=\"prompt capacity\" data-exceeded=\"3\""), std::string::npos);
  EXPECT_NE(page.find("no context: the call failed"), std::string::npos);
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
