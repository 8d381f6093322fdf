// The report of one call: what happened to every segment and where the
// window's tokens went, worked out from the call's inputs and its result
// alone, and written as one self-contained HTML document (inline SVG and
// CSS, no script, nothing fetched) that reads offline and prints.
//
// The report never changes a result: it only reads the policy, the segments
// and the result it is lent, and keeps nothing between calls. Texts from the
// call (identities, ids, messages) are shown as text, never as markup:
// control and bidirectional-override characters and backslashes appear as
// \xNN or \u{XXXX}, bytes that are not UTF-8 as U+FFFD, and a long text is
// shortened with the whole of it in the element's title.
//
// A chat fit is reported the same way with one row per input message
// (FitReport): the window drawing, the budgets, the policy and the escaping
// are shared.
#pragma once

#include <cstddef>   // std::size_t
#include <cstdint>   // std::uint8_t, std::uint64_t
#include <optional>  // std::optional
#include <span>      // std::span
#include <string>    // std::string
#include <vector>    // std::vector

#include "context_governor/context.h"
#include "context_governor/segment.h"
#include "context_governor/transform.h"

namespace Quillon::Core::Orchestration {

// What the call did to one segment.
enum class SegmentFate : std::uint8_t {
  KEPT = 0,           // in the context with all its tokens
  TRUNCATED = 1,      // in the context, its oldest tokens dropped
  EVICTED = 2,        // truncation emptied it; listed in `evicted`
  SUMMARISED = 3,     // its tokens replaced by a SUMMARISE transform's output
  EXTERNALISED = 4,   // its tokens replaced by an EXTERNALIZE transform's output
  DROPPED_EMPTY = 5,  // held no tokens and fitting ran, so it was removed
  NOT_GOVERNED = 6,   // the call failed: nothing was applied
};

// The name shown in a report and in its data-fate attribute: "kept",
// "truncated", "evicted", "summarised", "externalised", "dropped-empty",
// "not-governed".
[[nodiscard]] const char* fate_name(SegmentFate fate) noexcept;

// One row of the report, in the caller's order.
struct ReportedSegment {
  std::string identity;
  SegmentCategory category = SegmentCategory::SYSTEM;
  RetentionClass retention = RetentionClass::REQUIRED;
  std::uint64_t sequence = 0;
  std::uint64_t content_id = 0;
  std::uint64_t tokens_before = 0;
  std::uint64_t tokens_after = 0;  // 0 when the call failed
  SegmentFate fate = SegmentFate::NOT_GOVERNED;
  std::optional<TransformProvenance> transform;  // SUMMARISED and EXTERNALISED only

  friend bool operator==(const ReportedSegment&, const ReportedSegment&) = default;
};

// One budget of the policy measured against an accounting: the prompt
// capacity (window - output_reserve), the KV budget when not 0, and every
// non-zero category cap.
struct BudgetUse {
  std::string name;                 // "prompt capacity", "KV budget", "HISTORY cap", ...
  std::uint64_t limit = 0;          // tokens
  std::uint64_t before = 0;         // tokens counted against it before fitting
  std::uint64_t after = 0;          // ... and in the result's context; 0 when the call failed
  std::uint64_t excess_before = 0;  // before - limit when before > limit, else 0

  friend bool operator==(const BudgetUse&, const BudgetUse&) = default;
};

// Everything a report shows, in the order the caller gave it.
struct GovernReport {
  ContextPolicy policy;
  std::uint64_t policy_hash = 0;         // hash_policy(policy)
  TokenAccounting before;                // of the caller's segments
  std::optional<TokenAccounting> after;  // the result's; absent when the call failed
  std::uint64_t overflow_before = 0;     // overflow_amount(before, policy): what drove fitting
  std::vector<BudgetUse> budgets;
  std::vector<ReportedSegment> segments;
  std::vector<std::string> errors;  // the result's messages; empty when it holds a context
  // Faults showing that the result is not the result of these inputs (a
  // different policy hash, a kept segment the request does not hold, ...);
  // the report shows them above everything else.
  std::vector<std::string> mismatches;

  friend bool operator==(const GovernReport&, const GovernReport&) = default;
};

// Works out every segment's fate from the inputs and the result. Never
// throws for an inconsistent result; it lists the faults in `mismatches`.
[[nodiscard]] GovernReport describe_govern_call(const ContextPolicy& policy,
                                                std::span<const ContextSegment> segments,
                                                const GovernanceResult& result);

// What a chat fit did to one input message.
enum class MessageFate : std::uint8_t {
  KEPT = 0,          // sent unchanged
  SHORTENED = 1,     // sent with the start of its text cut, led by a marker
  DROPPED = 2,       // not sent; a tool call and its answers go together
  SUMMARISED = 3,    // its unit became a summary message
  EXTERNALISED = 4,  // its unit became a message from the transform
};

// "kept", "shortened", "dropped", "summarised" or "externalised".
[[nodiscard]] const char* message_fate_name(MessageFate fate) noexcept;

// One row of a fit report, in input order.
struct ReportedMessage {
  std::string role;  // as the caller's request names it ("user", "model", "function_call")
  std::string text;  // its text as sent: the content, or its text parts joined
  std::string unit;  // the segment identity of its unit ("messages[3]")
  SegmentCategory category = SegmentCategory::HISTORY;
  MessageFate fate = MessageFate::KEPT;
  std::optional<std::uint64_t> output_index;  // where it, or what it became, is sent
  std::uint64_t tokens_cut = 0;  // the marker's count: SHORTENED, or a transformed unit whose answer was cut
  std::string operation_identity;             // SUMMARISED, EXTERNALISED
  std::uint64_t loss = 0;                     // SUMMARISED, EXTERNALISED
  // For a message read from a provider's request body, the part of the body
  // it was read from ("messages[3]", "input[5]"); shown under its role.
  std::string source;

  friend bool operator==(const ReportedMessage&, const ReportedMessage&) = default;
};

// What a prompt cache keeps of a fit's output, as the fit reported it.
struct FitCacheReport {
  bool cut_moved = false;                 // the cut differs from the previous turn's
  std::uint64_t stable_prefix_tokens = 0;  // sent byte for byte as the previous turn's
  std::uint64_t headroom_tokens = 0;      // what may be appended before the cut moves

  friend bool operator==(const FitCacheReport&, const FitCacheReport&) = default;
};

// Everything a fit report shows. The caller fills policy, before (the input
// counted as sent, per category), after (the output; absent when the fit
// failed), messages and errors; complete_fit_report fills the rest.
struct FitReport {
  ContextPolicy policy;
  std::uint64_t policy_hash = 0;
  TokenAccounting before;
  std::optional<TokenAccounting> after;
  std::uint64_t overflow_before = 0;
  std::vector<BudgetUse> budgets;
  std::vector<ReportedMessage> messages;
  std::vector<std::string> errors;
  std::vector<std::string> mismatches;
  // Set by a caller whose fit succeeded: the page then shows where history
  // was cut, which block became one summary, and the cache's figures.
  std::optional<FitCacheReport> cache;

  friend bool operator==(const FitReport&, const FitReport&) = default;
};

// Sets policy_hash, overflow_before and budgets from policy, before and after.
void complete_fit_report(FitReport& report);

// How a report is written.
struct ReportOptions {
  // What it is titled with; empty: "Context governor report".
  std::string title;
  // A table of more than twice this many rows lists only the first and the
  // last this many; the page says which rows it leaves out and gives their
  // fates in ranges, and every total still counts every row. A row takes
  // about 800 bytes, so a call of any size makes a page of about 1 MB at
  // most, which a browser lays out in a few seconds.
  std::size_t rows_at_each_end = 500;
};

// The HTML document, UTF-8, for `report`.
[[nodiscard]] std::string report_html(const GovernReport& report,
                                      const ReportOptions& options = {});

// The HTML document, UTF-8, for a fit.
[[nodiscard]] std::string report_html(const FitReport& report, const ReportOptions& options = {});

// report_html(describe_govern_call(policy, segments, result), options).
[[nodiscard]] std::string govern_report_html(const ContextPolicy& policy,
                                             std::span<const ContextSegment> segments,
                                             const GovernanceResult& result,
                                             const ReportOptions& options = {});

}  // namespace Quillon::Core::Orchestration
