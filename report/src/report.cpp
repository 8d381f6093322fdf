/*
 * Turns a governed call, or a chat fit the caller has described, into one offline HTML page.
 * describe_govern_call rebuilds each segment's fate by matching the result's kept, evicted and
 * transformed lists to the caller's segments by identity, and records anything that does not line
 * up as a mismatch instead of stopping. complete_fit_report fills the budget figures of a fit
 * report the caller built. Both report_html overloads append to one string in a fixed order:
 * open_page, outcome_section, window_section, a row table that may be cut to its two ends, the
 * fates of the rows left out, policy_section, close_page. Every text from the call passes through
 * visible_characters before HTML escaping.
 */
#include "context_governor/report.h"

#include <algorithm>      // std::max, std::min
#include <array>          // std::array
#include <charconv>       // std::to_chars
#include <cstddef>        // std::size_t
#include <string_view>    // std::string_view
#include <system_error>   // std::errc
#include <unordered_map>  // std::unordered_map
#include <utility>        // std::move

#include "context_governor/govern.h"
#include "context_governor/identity.h"

namespace Quillon::Core::Orchestration {
namespace {

// Indexed by a category's numeric value, the same index that by_category and category_caps use
// throughout this file.
constexpr std::array<const char*, kCategoryCount> kCategoryNames = {"SYSTEM", "INPUT", "HISTORY",
                                                                    "MEMORY", "TOOL"};
// Read only through name_of, so a retention value past the fourth prints "?" instead of indexing
// past the array.
constexpr std::array<const char*, 4> kRetentionNames = {"REQUIRED", "PROTECTED", "EVICTABLE",
                                                        "SUMMARISABLE"};
// Same lookup as above, keyed by the overflow policy's numeric value.
constexpr std::array<const char*, 4> kOverflowNames = {"REJECT", "TRUNCATE", "SUMMARISE",
                                                       "EXTERNALIZE"};
// Category colours, told apart in print and by most colour-blind readers.
constexpr std::array<const char*, kCategoryCount> kCategoryColours = {
    "#4e79a7", "#f28e2b", "#59a14f", "#b07aa1", "#9c755f"};

// Maps an enum to its name by its underlying number; for example, a RetentionClass cast from 7
// gives "?" because 7 is not below 4.
template <std::size_t N, typename Enum>
const char* name_of(const std::array<const char*, N>& names, Enum value) noexcept {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : "?";
}

// ---- Text ------------------------------------------------------------------

// The next code point of `text` from `at`, or -1 for a byte that does not
// start a well-formed UTF-8 sequence (which then counts as one byte).
long next_code_point(std::string_view text, std::size_t& at) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  std::size_t length = 0;
  unsigned long value = 0;
  unsigned long least = 0;
  // Lead bytes C0, C1 and F5 to FF fall to the else branch: C0 and C1 could only encode values
  // below 0x80, and F5 and up would pass U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1Fu, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0Fu, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07u, least = 0x10000;
  } else {
    ++at;
    return -1;
  }
  // A sequence cut off by the end of the text fails here; only its lead byte is consumed, so the
  // continuation bytes after it each become their own U+FFFD on later calls.
  if (at + length > text.size()) {
    ++at;
    return -1;
  }
  for (std::size_t i = 1; i < length; ++i) {
    // Each trailing byte must have the form 10xxxxxx; the first one that does not ends the attempt
    // after one byte, and that byte is read again as a fresh lead.
    if ((byte(at + i) & 0xC0u) != 0x80u) {
      ++at;
      return -1;
    }
    value = (value << 6) | (byte(at + i) & 0x3Fu);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, below the least value 0x800), values past
  // U+10FFFF from an F4 lead, and UTF-16 surrogates.
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++at;
    return -1;
  }
  // Only a fully valid sequence advances by its length. Each failure above advances by exactly one
  // byte, so the loop in visible_characters always makes progress.
  at += length;
  return static_cast<long>(value);
}

// Encodes a scalar value as 1 to 4 bytes; for example, U+00E9 gives 0xC0|3 = C3 and 0x80|0x29 =
// A9. Callers pass values next_code_point accepted, or U+FFFD.
void append_utf8(std::string& out, unsigned long c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Characters that would hide or reorder what is around them: C0 and C1
// controls, DEL, the bidirectional marks, embeddings, overrides and
// isolates, and the line and paragraph separators.
bool is_invisible(unsigned long c) noexcept {
  // visible_characters escapes C0 controls and DEL before asking, so in practice this selects the
  // C1 controls, the bidirectional and separator characters listed, and U+FEFF.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 ||
         c == 0x2029 || c == 0xFEFF;
}

constexpr char kHex[] = "0123456789ABCDEF";

// How a text from the call is shown: one entry per shown character, each
// the UTF-8 of what the reader sees, so that shortening never splits one.
std::vector<std::string> visible_characters(std::string_view text) {
  // One entry per code point or rejected byte, so text.size() bounds the number of entries.
  std::vector<std::string> shown;
  shown.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const long c = next_code_point(text, at);
    std::string one;
    if (c < 0) {
      append_utf8(one, 0xFFFD);
    } else if (c == '\\' || c < 0x20 || c == 0x7F) {
      const auto v = static_cast<unsigned long>(c);
      one = {'\\', 'x', kHex[v >> 4], kHex[v & 0xF]};
    } else if (is_invisible(static_cast<unsigned long>(c))) {
      one = "\\u{";
      char digits[8];
      // to_chars writes lowercase hex with no leading zeros, and eight chars are more than enough
      // for 10FFFF. The loop uppercases a to f.
      const auto done = std::to_chars(digits, digits + sizeof digits, c, 16);
      for (const char* d = digits; d != done.ptr; ++d) {
        one += static_cast<char>(*d >= 'a' ? *d - 'a' + 'A' : *d);
      }
      one += '}';
    } else {
      append_utf8(one, static_cast<unsigned long>(c));
    }
    shown.push_back(std::move(one));
  }
  return shown;
}

// Escapes the five characters that mean something in HTML text and in a
// quoted attribute.
void append_escaped(std::string& out, std::string_view text) {
  // Works byte by byte. The five replaced characters are all ASCII, so multi-byte UTF-8 passes
  // through unchanged.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

// A text from the call as escaped HTML text, whole.
std::string shown(std::string_view text) {
  // Used for texts shown in full, such as the policy's ids and the page title. Making characters
  // visible first and escaping second means a < or & in the text is still escaped, and the
  // backslash escapes contain nothing HTML treats specially.
  std::string out;
  for (const std::string& one : visible_characters(text)) append_escaped(out, one);
  return out;
}

// A text from the call in an element of `tag` with `attributes`: shortened to
// `limit` characters with an ellipsis, the whole text then in its title.
std::string shortened(std::string_view text, std::size_t limit, std::string_view tag,
                      std::string_view attributes = {}) {
  // Counts shown characters, not bytes, so an escape such as \x09 counts as one character and is
  // never split by the cut.
  const std::vector<std::string> characters = visible_characters(text);
  std::string out = "<" + std::string(tag);
  if (!attributes.empty()) out += " " + std::string(attributes);
  std::string body;
  // A text at or under the limit is written whole and gets no title attribute.
  if (characters.size() <= limit) {
    for (const std::string& one : characters) append_escaped(body, one);
  } else {
    std::string whole;
    for (const std::string& one : characters) append_escaped(whole, one);
    // The title holds the whole text, escaped the same way, so a quote in the text cannot end the
    // attribute early.
    out += " title=\"" + whole + "\"";
    // Keeps limit - 1 characters so that, with the ellipsis, exactly limit are shown. For example,
    // with limit 40 a 50-character identity shows 39 characters and the ellipsis.
    for (std::size_t i = 0; i + 1 < limit; ++i) append_escaped(body, characters[i]);
    body += "\xE2\x80\xA6";  // U+2026 HORIZONTAL ELLIPSIS
  }
  out += ">" + body + "</" + std::string(tag) + ">";
  return out;
}

// A text from the call inside a plain-text message, quoted, with nothing
// that a terminal would act on.
std::string quoted(std::string_view text) {
  // Used for identities named in mismatch messages. Only the double quote is swapped for \x22, so
  // the quotes placed around the text are the only ones in it.
  std::string out = "\"";
  for (const std::string& one : visible_characters(text)) out += one == "\"" ? "\\x22" : one;
  return out + "\"";
}

std::string number(std::uint64_t value) { return decimal_text(value); }

// A length in CSS pixels or percent, with three decimals at most, the same in
// every locale.
std::string length(double value) {
  // Fixed notation with three decimals, then trimmed: 12.500 gives "12.5", 0.125 stays as it is.
  // to_chars ignores the locale, so the decimal point is always a dot.
  char digits[64];
  const auto done =
      std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 3);
  std::string text(digits, done.ptr);
  // Stops at the decimal point, so the zeros of the integer part are kept: "100.000" trims to
  // "100", not "1".
  while (text.find('.') != text.npos && (text.back() == '0' || text.back() == '.')) {
    const bool dot = text.back() == '.';
    text.pop_back();
    if (dot) break;
  }
  return text;
}

// ---- Working out the fates ---------------------------------------------------

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept {
  // Clamps at zero instead of wrapping; for example, 300 - 500 gives 0, which budgets_of reads as
  // no excess.
  return a > b ? a - b : 0;
}

std::uint64_t capacity_of(const ContextPolicy& policy) noexcept {
  // A reserve at or above the window gives a capacity of 0.
  return saturating_sub(policy.window, policy.output_reserve);
}

std::vector<BudgetUse> budgets_of(const ContextPolicy& policy, const TokenAccounting& before,
                                  const std::optional<TokenAccounting>& after) {
  // Rows come out in a fixed order: prompt capacity, then the KV budget if set, then the caps in
  // category order; window_section prints them in this order. A zero KV budget or cap means none
  // and gets no row.
  std::vector<BudgetUse> budgets;
  const auto add = [&](std::string name, std::uint64_t limit, std::uint64_t used_before,
                       std::uint64_t used_after) {
    // For example, window 8000 and reserve 1000 give a limit of 7000; with 7500 tokens before,
    // excess_before is 500.
    budgets.push_back(
        {std::move(name), limit, used_before, used_after, saturating_sub(used_before, limit)});
  };
  // When the call failed, every after figure is 0; window_section shows a dash for it rather than
  // this 0.
  add("prompt capacity", capacity_of(policy), before.prompt_total, after ? after->prompt_total : 0);
  if (policy.kv_budget != 0) {
    add("KV budget", policy.kv_budget, before.kv_total, after ? after->kv_total : 0);
  }
  for (std::size_t c = 0; c < kCategoryCount; ++c) {
    if (policy.category_caps[c] == 0) continue;
    add(std::string(kCategoryNames[c]) + " cap", policy.category_caps[c], before.by_category[c],
        after ? after->by_category[c] : 0);
  }
  return budgets;
}

}  // namespace

// Each name is also the row's fate-<name> CSS class in the segment table, so renaming one changes
// which style applies. A value outside the enum falls through to "?".
const char* fate_name(SegmentFate fate) noexcept {
  switch (fate) {
    case SegmentFate::KEPT:
      return "kept";
    case SegmentFate::TRUNCATED:
      return "truncated";
    case SegmentFate::EVICTED:
      return "evicted";
    case SegmentFate::SUMMARISED:
      return "summarised";
    case SegmentFate::EXTERNALISED:
      return "externalised";
    case SegmentFate::DROPPED_EMPTY:
      return "dropped-empty";
    case SegmentFate::NOT_GOVERNED:
      return "not-governed";
  }
  return "?";
}

GovernReport describe_govern_call(const ContextPolicy& policy,
                                  std::span<const ContextSegment> segments,
                                  const GovernanceResult& result) {
  // Copies the policy and before-figures, adds one NOT_GOVERNED row per input segment, and returns
  // early on failure. Otherwise it checks the result's hash and accounting, then assigns fates.
  GovernReport report;
  report.policy = policy;
  report.policy_hash = hash_policy(policy);
  std::vector<std::string> counting_errors;  // already among the result's messages
  // The before figures are this function's own count of the caller's segments, not a figure read
  // from the result.
  report.before = account_tokens(segments, policy, counting_errors);
  report.overflow_before = overflow_amount(report.before, policy);
  report.errors = result.errors;
  if (result.context) report.after = result.context->accounting;
  report.budgets = budgets_of(policy, report.before, report.after);

  // Rows are built before the result is read, so they keep the caller's order and indices; the
  // loops below only find and update them.
  report.segments.reserve(segments.size());
  for (const ContextSegment& segment : segments) {
    ReportedSegment row;
    row.identity = segment.identity;
    row.category = segment.category;
    row.retention = segment.retention;
    row.sequence = segment.sequence;
    row.content_id = segment.content_id;
    row.tokens_before = segment.tokens.size();
    report.segments.push_back(std::move(row));
  }
  // On failure every row stays NOT_GOVERNED with tokens_after 0. Only a result holding neither a
  // context nor any message is itself a mismatch.
  if (!result.context) {
    if (result.errors.empty())
      report.mismatches.push_back("the result holds neither a context nor messages");
    return report;
  }

  const GovernedContext& context = *result.context;
  // The hash is recomputed from the policy given here. A result made under any other policy is
  // flagged, but its fates are still worked out.
  if (context.policy_hash != report.policy_hash) {
    report.mismatches.push_back("the result's policy hash " + number(context.policy_hash) +
                                " is not the request's policy hash " + number(report.policy_hash));
  }
  std::vector<std::string> recount_errors;
  // Recounts the result's own segments. A different total, or any counting error, means the after
  // figures shown do not match the segments the result lists.
  if (account_tokens(context.segments, policy, recount_errors) != context.accounting ||
      !recount_errors.empty()) {
    report.mismatches.push_back("the result's accounting does not count its segments");
  }
  // The first segment of each identity; a successful call had unique ones.
  std::unordered_map<std::string_view, std::size_t> by_identity;
  by_identity.reserve(segments.size());
  // emplace does not overwrite an existing key, which is what keeps the first index. The keys view
  // the caller's strings, which stay alive for the whole call.
  for (std::size_t i = 0; i < segments.size(); ++i) by_identity.emplace(segments[i].identity, i);
  // Marks the rows the result names; rows left unmarked are examined after all three lists.
  std::vector<bool> placed(segments.size(), false);
  // Returns the caller's row for an identity and marks it placed. An identity the request lacks
  // becomes a mismatch naming the list it came from, and the caller skips it.
  const auto find = [&](const std::string& identity, const char* where) -> ReportedSegment* {
    const auto it = by_identity.find(identity);
    if (it == by_identity.end()) {
      report.mismatches.push_back(std::string("the result's ") + where + " segment " +
                                  quoted(identity) + " is not in the request");
      return nullptr;
    }
    placed[it->second] = true;
    return &report.segments[it->second];
  };

  // Every transform record gets the same fate, chosen by the policy: EXTERNALIZE gives
  // EXTERNALISED, and any other overflow policy gives SUMMARISED.
  const SegmentFate transformed = policy.overflow_policy == OverflowPolicy::EXTERNALIZE
                                      ? SegmentFate::EXTERNALISED
                                      : SegmentFate::SUMMARISED;
  // Kept segments are applied first, then evicted, then transformed. An identity named in more
  // than one list ends with the fate of the last list that names it.
  for (const ContextSegment& kept : context.segments) {
    if (ReportedSegment* row = find(kept.identity, "kept")) {
      row->tokens_after = kept.tokens.size();
      if (row->tokens_after > row->tokens_before) {
        report.mismatches.push_back("the result's segment " + quoted(kept.identity) +
                                    " holds more tokens than the request's");
      }
      // The fate is set even when the count grew, so such a row reads kept beside its mismatch.
      // For example, 120 before and 80 after is TRUNCATED; 120 and 120 is KEPT.
      row->fate =
          row->tokens_after < row->tokens_before ? SegmentFate::TRUNCATED : SegmentFate::KEPT;
    }
  }
  for (const std::string& identity : context.evicted) {
    if (ReportedSegment* row = find(identity, "evicted")) {
      row->fate = SegmentFate::EVICTED;
      row->tokens_after = 0;
    }
  }
  for (const TransformProvenance& record : context.transforms) {
    if (ReportedSegment* row = find(record.parent, "transformed")) {
      row->fate = transformed;
      // tokens_after counts the transform's output, not the parent's tokens: a 900-token parent
      // summarised to 60 shows 900 before and 60 after.
      row->tokens_after = record.output_tokens.size();
      row->transform = record;
    }
  }
  // A row the result never names is accepted only when it held no tokens. Otherwise it stays
  // NOT_GOVERNED with tokens_after 0 and is reported missing.
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (placed[i]) continue;
    ReportedSegment& row = report.segments[i];
    if (row.tokens_before == 0) {
      row.fate = SegmentFate::DROPPED_EMPTY;
    } else {
      report.mismatches.push_back("the request's segment " + quoted(row.identity) +
                                  " is missing from the result");
    }
  }
  return report;
}

namespace {

// ---- Drawing -----------------------------------------------------------------

constexpr double kPlotLeft = 90;
constexpr double kPlotWidth = 840;
constexpr double kBarHeight = 30;

// Maps token positions to SVG x. tokens is the axis length: with 1000 tokens, x(250) = 90 + 0.25 ×
// 840 = 300, and the axis ends at 930.
struct Scale {
  double tokens = 1;  // tokens across the plot's width
  [[nodiscard]] double x(std::uint64_t at) const {
    return kPlotLeft + static_cast<double>(at) / tokens * kPlotWidth;
  }
  [[nodiscard]] double width(std::uint64_t count) const {
    return static_cast<double>(count) / tokens * kPlotWidth;
  }
};

// attributes and tip are inserted without escaping; every caller here builds them only from fixed
// names and numbers.
void rect(std::string& out, double x, double y, double w, double h, std::string_view fill,
          std::string_view attributes, std::string_view tip) {
  out += "<rect x=\"" + length(x) + "\" y=\"" + length(y) + "\" width=\"" + length(w) +
         "\" height=\"" + length(h) + "\" fill=\"" + std::string(fill) + "\" " +
         std::string(attributes) + "><title>" + std::string(tip) + "</title></rect>\n";
}

// Draws a dashed line from just under its label down to bottom. Callers give each mark its own
// label_y (16, 32, 48), so the three labels do not overlap when their marks are close.
void vertical_mark(std::string& out, const Scale& scale, std::uint64_t at, double label_y,
                   std::string_view mark, std::string_view label, std::string_view colour,
                   double bottom) {
  const std::string x = length(scale.x(at));
  out += "<g data-mark=\"" + std::string(mark) + "\" data-tokens=\"" + number(at) + "\">";
  out += "<line x1=\"" + x + "\" x2=\"" + x + "\" y1=\"" + length(label_y + 4) + "\" y2=\"" +
         length(bottom) + "\" stroke=\"" + std::string(colour) +
         "\" stroke-width=\"1.5\" stroke-dasharray=\"4 3\"/>";
  // A mark in the right half anchors its label at the end, so the text runs leftward and stays
  // inside the 960-wide drawing.
  const bool right_half = scale.x(at) > kPlotLeft + kPlotWidth / 2;
  out += "<text x=\"" + x + "\" y=\"" + length(label_y) + "\" font-size=\"12\" fill=\"" +
         std::string(colour) + "\" text-anchor=\"" + (right_half ? "end" : "start") + "\">" +
         std::string(label) + "</text></g>\n";
}

// One stacked bar: the categories in order from 0, each category's cap as a
// tick where the category would have to end, counted from its own start.
void stacked_bar(std::string& out, const Scale& scale, const TokenAccounting& accounting,
                 const ContextPolicy& policy, double y, std::string_view which) {
  // start sums the tokens drawn so far, so each category begins where the previous one ended. An
  // empty category draws no rectangle but still places its cap tick.
  std::uint64_t start = 0;
  for (std::size_t c = 0; c < kCategoryCount; ++c) {
    const std::uint64_t count = accounting.by_category[c];
    if (count != 0) {
      rect(out, scale.x(start), y, scale.width(count), kBarHeight, kCategoryColours[c],
           "data-bar=\"" + std::string(which) + "\" data-category=\"" + kCategoryNames[c] +
               "\" data-tokens=\"" + number(count) + "\" stroke=\"#fff\" stroke-width=\"0.5\"",
           std::string(kCategoryNames[c]) + ": " + number(count) + " tokens");
    }
    const std::uint64_t cap = policy.category_caps[c];
    if (cap != 0) {
      // The tick sits cap tokens after the category's own start. For example, SYSTEM at 200 and an
      // INPUT cap of 500 put the INPUT tick at 700, which INPUT passes only if it holds more than
      // 500.
      const std::string x = length(scale.x(start + cap));
      out += "<g data-cap=\"" + std::string(kCategoryNames[c]) + "\" data-bar=\"" +
             std::string(which) + "\"><line x1=\"" + x + "\" x2=\"" + x + "\" y1=\"" +
             length(y - 3) + "\" y2=\"" + length(y + kBarHeight + 3) +
             "\" stroke=\"#222\" stroke-width=\"2\"/><title>" + kCategoryNames[c] + " cap " +
             number(cap) + " tokens" + (count > cap ? ", exceeded by " + number(count - cap) : "") +
             "</title></g>\n";
    }
    start += count;  // the accounting's counters never pass 2^64 - 1 together
  }
}

std::string window_svg(const ContextPolicy& policy, const TokenAccounting& before,
                       const std::optional<TokenAccounting>& after, std::uint64_t overflow_before) {
  // The axis is the largest of the window, the before and after prompt totals and the KV budget,
  // and at least 1. The window, capacity and KV marks therefore fit, and the scale never divides
  // by zero.
  const std::uint64_t capacity = capacity_of(policy);
  std::uint64_t axis =
      std::max({policy.window, before.prompt_total, policy.kv_budget, std::uint64_t{1}});
  if (after) axis = std::max(axis, after->prompt_total);
  const Scale scale{static_cast<double>(axis)};

  // Fixed vertical layout: mark labels at 16 to 48, the before bar at 66, the after bar at 122,
  // and the axis below kBottom. Everything must stay inside the 196-high viewBox.
  constexpr double kBeforeY = 66;
  constexpr double kAfterY = 122;
  constexpr double kBottom = kAfterY + kBarHeight + 8;
  std::string out;
  out +=
      "<svg id=\"window-drawing\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 960 196\" "
      "width=\"960\" height=\"196\" role=\"img\" data-axis-tokens=\"" +
      number(axis) + "\" data-plot-left=\"" + length(kPlotLeft) + "\" data-plot-width=\"" +
      length(kPlotWidth) + "\"><title>The window before and after, drawn to scale</title>\n";

  // The output reserve, at the window's end on both bars.
  if (policy.output_reserve != 0 && policy.output_reserve < policy.window) {
    // The reserve is drawn only when it is non-zero and smaller than the window. It spans from the
    // capacity to the window's end on both bars and is 4 taller than them, so it frames their
    // ends.
    for (const auto& [y, which] : {std::pair{kBeforeY, "before"}, std::pair{kAfterY, "after"}}) {
      rect(out, scale.x(capacity), y - 2, scale.width(policy.output_reserve), kBarHeight + 4,
           "#e4e4e4",
           std::string("data-bar=\"") + which +
               "\" data-category=\"OUTPUT_RESERVE\" data-tokens=\"" +
               number(policy.output_reserve) + "\" stroke=\"#888\" stroke-dasharray=\"3 2\"",
           "output reserve: " + number(policy.output_reserve) + " tokens");
    }
  }
  out += "<text x=\"" + length(kPlotLeft - 8) + "\" y=\"" + length(kBeforeY + 20) +
         "\" text-anchor=\"end\" font-size=\"13\">before</text>\n";
  stacked_bar(out, scale, before, policy, kBeforeY, "before");
  out += "<text x=\"" + length(kPlotLeft - 8) + "\" y=\"" + length(kAfterY + 20) +
         "\" text-anchor=\"end\" font-size=\"13\">after</text>\n";
  if (after) {
    stacked_bar(out, scale, *after, policy, kAfterY, "after");
  } else {
    out += "<text x=\"" + length(kPlotLeft + 6) + "\" y=\"" + length(kAfterY + 20) +
           "\" font-size=\"13\" fill=\"#b00020\" data-bar=\"after\">no context: the call "
           "failed</text>\n";
  }

  // The overflow that drove fitting, where the budget that set it is passed.
  if (overflow_before != 0) {
    // By default the overflow is drawn as the tail of the before bar, the tokens past its total
    // minus the overflow.
    std::uint64_t from = saturating_sub(before.prompt_total, overflow_before);
    std::string source = "prompt capacity";
    // The source is the first budget whose excess equals the overflow, checked as prompt capacity,
    // then KV budget, then caps in category order. A KV overflow keeps the default position at the
    // bar's end.
    if (saturating_sub(before.prompt_total, capacity) != overflow_before) {
      if (policy.kv_budget != 0 &&
          saturating_sub(before.kv_total, policy.kv_budget) == overflow_before) {
        source = "KV budget";
      } else {
        std::uint64_t start = 0;
        for (std::size_t c = 0; c < kCategoryCount; ++c) {
          const std::uint64_t cap = policy.category_caps[c];
          if (cap != 0 && saturating_sub(before.by_category[c], cap) == overflow_before) {
            // For a cap, the red bar starts where the category passes its cap. For example,
            // HISTORY starting at 1200 with a cap of 2000 and 2600 tokens has an excess of 600,
            // drawn from 3200 to 3800.
            from = start + cap;
            source = std::string(kCategoryNames[c]) + " cap";
            break;
          }
          // Runs only for categories not chosen, so when the loop breaks, start is the chosen
          // category's own start.
          start += before.by_category[c];
        }
      }
    }
    // A thin 6-high strip just under the before bar, with its label below it.
    rect(out, scale.x(from), kBeforeY + kBarHeight + 4, scale.width(overflow_before), 6, "#d62728",
         "data-bar=\"overflow\" data-tokens=\"" + number(overflow_before) + "\"",
         "overflow: " + number(overflow_before) + " tokens past the " + source);
    out += "<text x=\"" + length(scale.x(from)) + "\" y=\"" + length(kBeforeY + kBarHeight + 20) +
           "\" font-size=\"11\" fill=\"#d62728\">overflow " + number(overflow_before) + " (" +
           source + ")</text>\n";
  }

  vertical_mark(out, scale, capacity, 16, "prompt-capacity", "prompt capacity " + number(capacity),
                "#1f3b73", kBottom);
  if (policy.kv_budget != 0) {
    vertical_mark(out, scale, policy.kv_budget, 32, "kv-budget",
                  "KV budget " + number(policy.kv_budget), "#6a3d9a", kBottom);
  }
  vertical_mark(out, scale, policy.window, 48, "window", "window " + number(policy.window), "#333",
                kBottom);

  // The axis.
  out += "<line x1=\"" + length(kPlotLeft) + "\" x2=\"" + length(kPlotLeft + kPlotWidth) +
         "\" y1=\"" + length(kBottom + 4) + "\" y2=\"" + length(kBottom + 4) +
         "\" stroke=\"#999\"/>\n<text x=\"" + length(kPlotLeft) + "\" y=\"" + length(kBottom + 20) +
         "\" font-size=\"11\" fill=\"#555\">0</text><text x=\"" + length(kPlotLeft + kPlotWidth) +
         "\" y=\"" + length(kBottom + 20) +
         "\" font-size=\"11\" fill=\"#555\" text-anchor=\"end\">" + number(axis) +
         " tokens</text>\n</svg>\n";
  return out;
}

// ---- The document --------------------------------------------------------------

constexpr std::size_t kIdentityChars = 40;
// Limits for shortened, counted in shown characters, not bytes.
constexpr std::size_t kIdChars = 32;
constexpr std::size_t kMessageChars = 400;
constexpr std::size_t kTextChars = 80;

// Inlined into the page's style element, which is the only thing the page's
// Content-Security-Policy lets load. The fate-<name> row classes come from fate_name and
// message_fate_name, so those names and these selectors must agree for the colours to apply.
constexpr const char* kStyle = R"(
:root { color-scheme: light; }
* { box-sizing: border-box; }
body { font: 14px/1.45 system-ui, -apple-system, "Segoe UI", "DejaVu Sans", sans-serif;
  color: #1d1d1f; margin: 24px auto; max-width: 1100px; padding: 0 16px; }
h1 { font-size: 22px; margin: 0 0 4px; }
h2 { font-size: 17px; margin: 28px 0 8px; border-bottom: 1px solid #ddd; padding-bottom: 4px; }
code, .mono, td.num, .id { font-family: "DejaVu Sans Mono", ui-monospace, monospace; font-size: 12.5px; }
.outcome { padding: 10px 14px; border-radius: 6px; margin: 12px 0; font-weight: 600; }
.outcome.fits { background: #e8f5e9; border: 1px solid #81c784; }
.outcome.failed { background: #fdecea; border: 1px solid #e57373; }
.mismatch { background: #fff4e5; border: 1px solid #ffb74d; padding: 10px 14px; border-radius: 6px; }
.messages li { font-family: "DejaVu Sans Mono", ui-monospace, monospace; white-space: pre-wrap; overflow-wrap: anywhere; }
svg { max-width: 100%; height: auto; display: block; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 3px 8px; border-bottom: 1px solid #eee; vertical-align: top; }
th { background: #f4f4f6; font-weight: 600; }
thead { display: table-header-group; }
tr { break-inside: avoid; }
td.num, th.num { text-align: right; }
.legend { display: flex; flex-wrap: wrap; gap: 6px 18px; margin: 8px 0; padding: 0; list-style: none; }
.swatch { display: inline-block; width: 12px; height: 12px; border-radius: 2px; vertical-align: -1px; margin-right: 4px; }
.exceeded { color: #b00020; font-weight: 600; }
.fate { font-weight: 600; }
.fate-truncated .fate, .fate-evicted .fate, .fate-dropped-empty .fate { color: #b35900; }
.fate-summarised .fate, .fate-externalised .fate { color: #1f3b73; }
.fate-not-governed .fate { color: #777; }
.rowbar { display: block; position: relative; width: 120px; height: 12px; background: #f1f1f1; }
.rowbar span { position: absolute; left: 0; display: block; }
.rowbar .was { top: 0; height: 6px; background: #c3cfe0; }
.rowbar .now { top: 6px; height: 6px; background: #1f3b73; }
.id { overflow-wrap: anywhere; }
.role { white-space: nowrap; }
dl.policy { display: grid; grid-template-columns: max-content 1fr; gap: 2px 16px; }
dl.policy dt { color: #555; }
dl.policy dd { margin: 0; font-family: "DejaVu Sans Mono", ui-monospace, monospace; overflow-wrap: anywhere; }
footer { margin-top: 32px; color: #777; font-size: 12px; }
.elided-note { background: #fff8e1; border: 1px solid #e0c060; padding: 6px 10px; }
tr.elided td { background: #fff8e1; text-align: center; font-style: italic; }
@media print {
  body { margin: 0; max-width: none; font-size: 11px; }
  * { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
  h2 { break-after: avoid; }
  svg { width: 100%; }
}
@page { size: A4 landscape; margin: 12mm; }
)";

// Only three fates read differently from their names. TRUNCATED always has after below before, so
// 120 and 80 give "truncated by 40".
std::string fate_text(const ReportedSegment& row) {
  switch (row.fate) {
    case SegmentFate::TRUNCATED:
      return "truncated by " + number(row.tokens_before - row.tokens_after);
    case SegmentFate::DROPPED_EMPTY:
      return "dropped (no tokens)";
    case SegmentFate::NOT_GOVERNED:
      return "not governed";
    default:
      return fate_name(row.fate);
  }
}

// governed is false for a failed call. The after cell then shows a dash, and the data-after
// attribute and the after bar are left out.
void segment_row(std::string& out, const ReportedSegment& row, std::size_t index,
                 std::uint64_t largest, bool governed) {
  // Counts become percentages of the largest before-count, so the biggest segment fills the 120px
  // track. With largest 400, a row of 100 then 60 gives 25% and 15%. A largest of 0 leaves every
  // width at 0.
  const double scale = largest == 0 ? 0 : 100.0 / static_cast<double>(largest);
  out += "<tr class=\"fate-";
  out += fate_name(row.fate);
  out += "\" data-fate=\"";
  out += fate_name(row.fate);
  out += "\" data-before=\"" + number(row.tokens_before) + "\"";
  if (governed) out += " data-after=\"" + number(row.tokens_after) + "\"";
  // index is the row's position in the caller's order, kept as it is for the rows after an elided
  // gap.
  out += "><td class=\"num\">" + std::to_string(index) + "</td><td>" +
         shortened(row.identity, kIdentityChars, "span", "class=\"id\"") + "</td><td>" +
         name_of(kCategoryNames, row.category) + "</td><td>" +
         name_of(kRetentionNames, row.retention) + "</td><td class=\"num\">" +
         number(row.sequence) + "</td><td class=\"num\">" + number(row.tokens_before) +
         "</td><td class=\"num\">" + (governed ? number(row.tokens_after) : "\xE2\x80\x94") +
         "</td><td><span class=\"fate\">" + fate_text(row) + "</span>";
  // Only rows with a transform record show its id, loss, whether it was replayed and its operation
  // identity, each shortened.
  if (row.transform) {
    const TransformProvenance& t = *row.transform;
    out += "<br>" + shortened(t.transform_id, kIdChars, "span", "class=\"mono\"") + ", loss " +
           number(t.loss) + ", " +
           (t.replayed ? "<b data-replayed=\"true\">replayed</b>"
                       : "<span data-replayed=\"false\">fresh</span>") +
           "<br>op " + shortened(t.operation_identity, 24, "span", "class=\"mono\"");
  }
  out += "</td><td><span class=\"rowbar\"><span class=\"was\" style=\"width:" +
         length(static_cast<double>(row.tokens_before) * scale) + "%\"></span>";
  if (governed) {
    out += "<span class=\"now\" style=\"width:" +
           length(static_cast<double>(row.tokens_after) * scale) + "%\"></span>";
  }
  out += "</span></td></tr>\n";
}

// Shared by both report types through their like-named fields. Numbers are written directly; the
// three id texts come from the caller and go through shown.
template <typename Report>
void policy_section(std::string& out, const Report& report) {
  const ContextPolicy& p = report.policy;
  const auto field = [&](std::string_view name, const std::string& value_html) {
    out += "<dt>" + std::string(name) + "</dt><dd data-field=\"" + std::string(name) + "\">" +
           value_html + "</dd>\n";
  };
  out += "<section id=\"policy\"><h2>Policy</h2><dl class=\"policy\">\n";
  field("policy_hash", "<span id=\"policy-hash\">" + number(report.policy_hash) + "</span>");
  field("window", number(p.window));
  field("output_reserve", number(p.output_reserve));
  // Zero budgets and caps read as none here, matching budgets_of, which gives them no row.
  field("kv_budget", number(p.kv_budget) + (p.kv_budget == 0 ? " (no budget)" : ""));
  std::string caps;
  for (std::size_t c = 0; c < kCategoryCount; ++c) {
    if (c != 0) caps += ", ";
    caps += std::string(kCategoryNames[c]) + " " +
            (p.category_caps[c] == 0 ? std::string("no cap") : number(p.category_caps[c]));
  }
  field("category_caps", caps);
  field("overflow_policy", name_of(kOverflowNames, p.overflow_policy));
  field("transform_id", shown(p.transform_id));
  field("model_id", shown(p.model_id));
  field("prompt_id", shown(p.prompt_id));
  field("loss_budget", number(p.loss_budget) + (p.loss_budget == 0 ? " (unlimited)" : ""));
  field("version", std::to_string(p.version));
  out += "</dl></section>\n";
}

}  // namespace

namespace {

// Writes the head, the inline style, the title and, if there are any, the mismatches as the first
// thing in the body. The header element opened here is closed by outcome_section, so the two must
// run in this order.
void open_page(std::string& out, const ReportOptions& options,
               const std::vector<std::string>& mismatches) {
  const std::string title =
      options.title.empty() ? std::string("Context governor report") : options.title;
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      // Nothing may be fetched and no script may run, whatever a text holds.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  // A caller's title may hold anything, so it gets the same escaping as texts from the call.
  out += shown(title);
  out += "</title>\n<style>";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n<header><h1>";
  out += shown(title);
  out += "</h1>\n";
  if (!mismatches.empty()) {
    out +=
        "<div class=\"mismatch\" id=\"mismatches\"><b>This result does not belong to this "
        "request:</b><ul>";
    for (const std::string& m : mismatches) {
      out += "<li>" + shortened(m, kMessageChars, "span") + "</li>";
    }
    out += "</ul></div>\n";
  }
}

// `counts`: how many rows had each fate, by name, in the fates' order.
template <typename Report>
void outcome_section(std::string& out, const Report& report, std::string_view what,
                     const std::vector<std::pair<std::string, std::size_t>>& counts) {
  // A present after means success: the page shows the totals and the non-zero fate counts.
  // Otherwise it lists the errors, each shortened to 400 characters with the whole text in its
  // title.
  if (report.after) {
    out += "<p class=\"outcome fits\" id=\"outcome\" data-outcome=\"context\">The " +
           std::string(what) + " fits: " + number(report.after->prompt_total) +
           " prompt tokens of a capacity of " + number(capacity_of(report.policy)) + " (" +
           number(report.before.prompt_total) + " before";
    if (report.overflow_before != 0) {
      out += ", overflow " + number(report.overflow_before) + " handled by " +
             name_of(kOverflowNames, report.policy.overflow_policy);
    }
    out += ").</p>\n<ul class=\"legend\" id=\"fate-counts\">";
    for (const auto& [name, count] : counts) {
      if (count == 0) continue;
      // Fates with no rows are skipped. The names are fixed strings, so they are written
      // unescaped.
      out += "<li data-fate=\"" + name + "\">" + name + ": " + std::to_string(count) + "</li>";
    }
    out += "</ul>\n";
  } else {
    out +=
        "<div class=\"outcome failed\" id=\"outcome\" data-outcome=\"errors\">The call "
        "failed; no " +
        std::string(what) + " was returned.<ul class=\"messages\">";
    for (const std::string& message : report.errors) {
      out += "<li>" + shortened(message, kMessageChars, "span", "class=\"message\"") + "</li>";
    }
    out += "</ul></div>\n";
  }
  out += "</header>\n";
}

template <typename Report>
void window_section(std::string& out, const Report& report) {
  // Draws the window, a legend of each category's before and after counts, and the budgets table
  // built from report.budgets.
  const bool governed = report.after.has_value();
  out += "<section id=\"window\"><h2>The window</h2>\n";
  out += window_svg(report.policy, report.before, report.after, report.overflow_before);
  out += "<ul class=\"legend\">";
  for (std::size_t c = 0; c < kCategoryCount; ++c) {
    out += "<li><span class=\"swatch\" style=\"background:" + std::string(kCategoryColours[c]) +
           "\"></span>" + kCategoryNames[c] + " " + number(report.before.by_category[c]);
    if (governed) out += " \xE2\x86\x92 " + number(report.after->by_category[c]);
    out += "</li>";
  }
  out +=
      "<li><span class=\"swatch\" style=\"background:#e4e4e4;border:1px dashed #888\"></span>"
      "output reserve " +
      number(report.policy.output_reserve) + "</li></ul>\n";
  out +=
      "<table id=\"budgets\"><thead><tr><th>budget</th><th class=\"num\">limit</th>"
      "<th class=\"num\">before</th><th class=\"num\">exceeded by</th><th class=\"num\">"
      "after</th></tr></thead><tbody>\n";
  for (const BudgetUse& budget : report.budgets) {
    // A budget is marked as setting the overflow when its excess equals the overflow amount, so
    // two budgets with the same excess are both marked.
    const bool binding =
        budget.excess_before != 0 && budget.excess_before == report.overflow_before;
    // The exceeded class, styled red, goes on both the name cell and the excess cell.
    const std::string mark = budget.excess_before != 0 ? " exceeded" : "";
    out +=
        "<tr data-budget=\"" + budget.name + "\"" +
        (budget.excess_before != 0 ? " data-exceeded=\"" + number(budget.excess_before) + "\""
                                   : std::string()) +
        "><td class=\"name" + mark + "\">" + budget.name + (binding ? " (sets the overflow)" : "") +
        "</td><td class=\"num\">" + number(budget.limit) + "</td><td class=\"num\">" +
        number(budget.before) + "</td><td class=\"num" + mark + "\">" +
        (budget.excess_before != 0 ? number(budget.excess_before) : std::string("\xE2\x80\x94")) +
        "</td><td class=\"num\">" + (governed ? number(budget.after) : "\xE2\x80\x94") +
        "</td></tr>\n";
  }
  out += "</tbody></table></section>\n";
}

// Which rows a table lists: all of them, or, past twice `each_end`, the
// first and the last `each_end`, so that a call of any size gives a page a
// browser opens in moments. Rows [head, tail) are left out.
struct ListedRows {
  // Keeps head ≤ tail ≤ count. With nothing left out, head = tail = count, so the two listing
  // loops together visit every row once.
  std::size_t head = 0;
  std::size_t tail = 0;
  std::size_t count = 0;
  [[nodiscard]] bool elides() const noexcept { return head < tail; }
};

// For example, 1200 rows with 500 at each end give head 500 and tail 700, leaving out rows 500 to
// 699. A table of 1000 rows is listed whole, and an empty one leaves nothing out.
ListedRows listed_rows(std::size_t count, std::size_t each_end) {
  if (count <= 2 * each_end) return {count, count, count};
  return {each_end, count - each_end, count};
}

// At most this many ranges of one fate are listed for the rows left out;
// the count of each fate over all of them is always given.
constexpr std::size_t kElidedRanges = 200;

// Says above a table what it leaves out.
void elided_note(std::string& out, const ListedRows& rows, std::string_view what) {
  // data-listed-tail is the number of rows after the gap, count - tail, not an index.
  if (!rows.elides()) return;
  out += "<p class=\"elided-note\" id=\"rows-listed\" data-listed-head=\"" +
         std::to_string(rows.head) + "\" data-listed-tail=\"" +
         std::to_string(rows.count - rows.tail) + "\">Of the " + std::to_string(rows.count) +
         " " + std::string(what) + ", this table lists the first " + std::to_string(rows.head) +
         " and the last " + std::to_string(rows.count - rows.tail) + ". The " +
         std::to_string(rows.tail - rows.head) + " between them, rows " +
         std::to_string(rows.head) + " to " + std::to_string(rows.tail - 1) +
         ", are not listed one by one: their fates follow the table, in ranges. Every total "
         "on this page counts all " +
         std::to_string(rows.count) + ".</p>\n";
}

// The row that stands in the table for the rows left out.
void elided_row(std::string& out, const ListedRows& rows, std::string_view what,
                std::size_t columns) {
  // columns must equal the table's column count so the row spans it: 9 for segments, 7 for
  // messages.
  out += "<tr class=\"elided\" id=\"elided-row\"><td colspan=\"" + std::to_string(columns) +
         "\">\xE2\x80\xA6 rows " + std::to_string(rows.head) + " to " +
         std::to_string(rows.tail - 1) + " (" + std::to_string(rows.tail - rows.head) + " " +
         std::string(what) + ") not listed; their fates are below the table \xE2\x80\xA6</td></tr>\n";
}

// The fates of the rows left out: how many had each, and the runs of one
// fate in order. `fate_of(i)` names row i's fate; `names` lists every name
// it can give, in the order the counts are shown.
template <typename FateOf>
void elided_fates(std::string& out, const ListedRows& rows, std::string_view what,
                  const std::vector<std::string>& names, const FateOf& fate_of) {
  // fate_of must return an index below names.size(), because that index is used directly on counts
  // and names.
  if (!rows.elides()) return;
  std::vector<std::size_t> counts(names.size());
  struct Range {
    std::size_t first;
    std::size_t last;
    std::size_t fate;
  };
  std::vector<Range> ranges;
  std::size_t range_count = 0;
  std::size_t unlisted_from = rows.tail;  // where the ranges past the listed ones start
  // Every run is counted, but only the first kElidedRanges are kept. The first row of the first
  // run past them is recorded once, for the closing note.
  const auto end_range = [&](const Range& range) {
    ++range_count;
    if (ranges.size() < kElidedRanges) {
      ranges.push_back(range);
    } else if (unlisted_from == rows.tail) {
      unlisted_from = range.first;
    }
  };
  // The run is seeded with the first row left out. That row is then counted in the loop and
  // extends this run rather than starting a new one.
  Range run{rows.head, rows.head, fate_of(rows.head)};
  for (std::size_t i = rows.head; i < rows.tail; ++i) {
    const std::size_t fate = fate_of(i);
    ++counts[fate];
    // A change of fate closes the run so far. For example, 100 kept rows from 500 followed by 100
    // truncated ones give ranges 500–599 and 600–699.
    if (fate != run.fate) {
      end_range(run);
      run = Range{i, i, fate};
    }
    run.last = i;
  }
  // Closes the last run; one always exists, since this point is reached only when at least one row
  // is left out.
  end_range(run);
  out += "<section id=\"elided\" data-from=\"" + std::to_string(rows.head) + "\" data-to=\"" +
         std::to_string(rows.tail - 1) + "\" data-count=\"" +
         std::to_string(rows.tail - rows.head) + "\"><h2>Rows " + std::to_string(rows.head) +
         " to " + std::to_string(rows.tail - 1) + ", not listed (" +
         std::to_string(rows.tail - rows.head) + " " + std::string(what) +
         ")</h2>\n<ul class=\"legend\" id=\"elided-fate-counts\">";
  for (std::size_t f = 0; f < names.size(); ++f) {
    if (counts[f] == 0) continue;
    out += "<li data-elided-fate=\"" + names[f] + "\" data-count=\"" + std::to_string(counts[f]) +
           "\">" + names[f] + ": " + std::to_string(counts[f]) + "</li>";
  }
  out += "</ul>\n<table id=\"elided-ranges\"><thead><tr><th class=\"num\">from</th><th "
         "class=\"num\">to</th><th class=\"num\">rows</th><th>fate</th></tr></thead><tbody>\n";
  for (const Range& range : ranges) {
    out += "<tr data-range-fate=\"" + names[range.fate] + "\" data-from=\"" +
           std::to_string(range.first) + "\" data-to=\"" + std::to_string(range.last) +
           "\"><td class=\"num\">" + std::to_string(range.first) + "</td><td class=\"num\">" +
           std::to_string(range.last) + "</td><td class=\"num\">" +
           std::to_string(range.last - range.first + 1) + "</td><td>" + names[range.fate] +
           "</td></tr>\n";
  }
  // Runs only when ranges were dropped. It says how many and from which row, while the counts
  // above still include every row left out.
  if (range_count > ranges.size()) {
    out += "<tr class=\"elided\" id=\"ranges-not-listed\" data-from=\"" +
           std::to_string(unlisted_from) + "\" data-ranges=\"" +
           std::to_string(range_count - ranges.size()) + "\"><td colspan=\"4\">\xE2\x80\xA6 " +
           std::to_string(range_count - ranges.size()) + " more ranges, rows " +
           std::to_string(unlisted_from) + " to " + std::to_string(rows.tail - 1) +
           ", counted in the totals above \xE2\x80\xA6</td></tr>\n";
  }
  out += "</tbody></table></section>\n";
}

void close_page(std::string& out) {
  out +=
      "<footer>Written by context-governor from the call's request and result. Numbers are "
      "tokens.</footer>\n</body>\n</html>\n";
}

// Shows the marker with its count; for example, a SHORTENED row with 37 tokens cut reads
// shortened: "[37 tokens cut] ".
std::string message_fate_text(const ReportedMessage& row) {
  if (row.fate == MessageFate::SHORTENED) {
    return "shortened: \"[" + number(row.tokens_cut) + " tokens cut] \"";
  }
  if (row.tokens_cut != 0) {
    // The engine's answer ran over its target and was cut behind the marker.
    return std::string(message_fate_name(row.fate)) + ", answer cut: \"[" +
           number(row.tokens_cut) + " tokens cut] \"";
  }
  return message_fate_name(row.fate);
}

// On a failed fit every row's fate reads "not governed", whatever its fate field holds, but the
// sent-as column still shows any output_index given.
void message_row(std::string& out, const ReportedMessage& row, std::size_t index, bool governed) {
  const char* fate = message_fate_name(row.fate);
  out += "<tr class=\"fate-" + std::string(fate) + "\" data-fate=\"" + fate + "\"";
  if (row.tokens_cut != 0) out += " data-cut=\"" + number(row.tokens_cut) + "\"";
  out += "><td class=\"num\">" + std::to_string(index) + "</td><td>" +
         shortened(row.role, 24, "span", "class=\"id role\"");
  // A request body's row names the part of the body it was read from.
  if (!row.source.empty()) {
    out.append("<br>").append(shortened(row.source, kIdentityChars, "span", "class=\"source mono\""));
  }
  out += "</td><td>";
  out += shortened(row.text, kTextChars, "span", "class=\"text\"") + "</td><td>" +
         shortened(row.unit, kIdentityChars, "span", "class=\"unit mono\"") + "</td><td>" +
         name_of(kCategoryNames, row.category) + "</td><td><span class=\"fate\">" +
         (governed ? message_fate_text(row) : std::string("not governed")) + "</span>";
  // Loss and operation identity depend only on the fate field, so they appear for transformed rows
  // on a failed fit as well.
  if (row.fate == MessageFate::SUMMARISED || row.fate == MessageFate::EXTERNALISED) {
    out += "<br>loss " + number(row.loss) + "<br>op " +
           shortened(row.operation_identity, 24, "span", "class=\"mono\"");
  }
  // A dash when neither the message nor what it became is sent.
  out += "</td><td class=\"num\">" +
         (row.output_index ? number(*row.output_index) : std::string("\xE2\x80\x94")) +
         "</td></tr>\n";
}

}  // namespace

// Writes the sections in the shared order. The segment table holds the rows before the gap, the
// elided row, then the rows after it.
std::string report_html(const GovernReport& report, const ReportOptions& options) {
  const bool governed = report.after.has_value();
  std::string out;
  // About 900 bytes per listed row plus 4096 for the rest; this only sizes the buffer and does not
  // limit the output.
  out.reserve(4096 + std::min<std::size_t>(report.segments.size(), 2 * options.rows_at_each_end) * 900);
  open_page(out, options, report.mismatches);
  std::vector<std::pair<std::string, std::size_t>> counts;
  // Counts only the six fates before NOT_GOVERNED. outcome_section shows these counts only when
  // the call succeeded.
  for (std::size_t f = 0; f + 1 < 7; ++f)
    counts.emplace_back(fate_name(static_cast<SegmentFate>(f)), 0);
  for (const ReportedSegment& row : report.segments) {
    const auto f = static_cast<std::size_t>(row.fate);
    if (f < counts.size()) ++counts[f].second;
  }
  outcome_section(out, report, "context", counts);
  window_section(out, report);

  // Every segment, in the caller's order.
  std::uint64_t largest = 0;
  // largest is taken over every segment, listed or not, so bar widths can be compared across the
  // whole table.
  for (const ReportedSegment& row : report.segments) largest = std::max(largest, row.tokens_before);
  const ListedRows rows = listed_rows(report.segments.size(), options.rows_at_each_end);
  out += "<section id=\"segments\"><h2>Segments (" + std::to_string(report.segments.size()) +
         ")</h2>\n";
  elided_note(out, rows, "segments");
  out += "<table id=\"segment-table\"><thead><tr><th class=\"num\">#</th><th>identity"
         "</th><th>category</th><th>retention</th><th class=\"num\">sequence</th><th "
         "class=\"num\">before</th><th class=\"num\">after</th><th>fate</th><th>tokens</th>"
         "</tr></thead><tbody>\n";
  for (std::size_t i = 0; i < rows.head; ++i) {
    segment_row(out, report.segments[i], i, largest, governed);
  }
  if (rows.elides()) elided_row(out, rows, "segments", 9);
  for (std::size_t i = rows.tail; i < rows.count; ++i) {
    segment_row(out, report.segments[i], i, largest, governed);
  }
  out += "</tbody></table></section>\n";
  std::vector<std::string> names;
  // All seven names, so NOT_GOVERNED rows in the gap are counted there. fate_of maps any value
  // outside the enum to the last name, not-governed.
  for (std::size_t f = 0; f < 7; ++f) names.emplace_back(fate_name(static_cast<SegmentFate>(f)));
  elided_fates(out, rows, "segments", names, [&](std::size_t i) {
    const auto f = static_cast<std::size_t>(report.segments[i].fate);
    return f < names.size() ? f : names.size() - 1;
  });

  policy_section(out, report);
  close_page(out);
  return out;
}

// As with fate_name, each name is also the row's fate-<name> class; a value outside the enum gives
// "?".
const char* message_fate_name(MessageFate fate) noexcept {
  switch (fate) {
    case MessageFate::KEPT:
      return "kept";
    case MessageFate::SHORTENED:
      return "shortened";
    case MessageFate::DROPPED:
      return "dropped";
    case MessageFate::SUMMARISED:
      return "summarised";
    case MessageFate::EXTERNALISED:
      return "externalised";
  }
  return "?";
}

// Must run after the caller sets policy, before and after, and before report_html. Until then the
// hash and overflow stay 0, budgets stays empty, and the page shows no budget rows.
void complete_fit_report(FitReport& report) {
  report.policy_hash = hash_policy(report.policy);
  report.overflow_before = overflow_amount(report.before, report.policy);
  report.budgets = budgets_of(report.policy, report.before, report.after);
}

// Where the oldest history went: the run of dropped messages after the
// leading system messages (the cut), each block that became one summary,
// and what a prompt cache keeps.
void cache_section(std::string& out, const FitReport& report) {
  // Written only for a successful fit with messages. The cut, the summaries and the cache figures
  // all come from the rows' fates and units and from report.cache.
  if (!report.after || report.messages.empty()) return;
  out += "<section id=\"cache\"><h2>Cut, summary and cache</h2><dl class=\"policy\">\n";
  // The cut is the run of DROPPED messages right after the leading SYSTEM ones. For example,
  // SYSTEM, dropped, dropped, kept gives first 1 and end 3, shown as #1–#2.
  std::size_t first = 0;
  while (first < report.messages.size() &&
         report.messages[first].category == SegmentCategory::SYSTEM) {
    ++first;
  }
  std::size_t end = first;
  while (end < report.messages.size() && report.messages[end].fate == MessageFate::DROPPED) {
    ++end;
  }
  out += "<dt>cut</dt><dd data-cut-messages=\"" + number(end - first) + "\">";
  if (end == first) {
    out += "none: the history is sent from its start";
  } else {
    out += "the oldest " + number(end - first) + " messages after the system messages (#" +
           number(first) + "&ndash;#" + number(end - 1) + ") were dropped";
  }
  out += "</dd>\n";
  // Groups consecutive messages with the same unit into one block. Only the block's first message
  // is checked: the block counts as a summary when it is SUMMARISED and was sent.
  for (std::size_t i = 0; i < report.messages.size();) {
    const ReportedMessage& row = report.messages[i];
    std::size_t j = i + 1;
    while (j < report.messages.size() && report.messages[j].unit == row.unit) ++j;
    if (row.fate == MessageFate::SUMMARISED && row.output_index) {
      // For example, messages 4 to 9 of one unit, sent as output 2, give data-block "4-9" and
      // "sent as #2".
      out += "<dt>summary</dt><dd data-block=\"" + number(i) + "-" + number(j - 1) + "\">#" +
             number(i) + "&ndash;#" + number(j - 1) + " (" + shortened(row.unit, kMessageChars,
             "span", "class=\"unit\"") + ") became one summary message, sent as #" +
             number(*row.output_index) + "</dd>\n";
    }
    i = j;
  }
  // The cache figures come only from the caller. Without them the section ends after the cut and
  // the summaries.
  if (report.cache) {
    out += "<dt>cut moved this turn</dt><dd data-cut-moved=\"" +
           std::string(report.cache->cut_moved ? "true" : "false") + "\">" +
           (report.cache->cut_moved ? "yes" : "no") + "</dd>\n";
    out += "<dt>stable prefix</dt><dd data-stable-prefix=\"" +
           number(report.cache->stable_prefix_tokens) + "\">" +
           number(report.cache->stable_prefix_tokens) +
           " tokens sent as the previous turn sent them</dd>\n";
    out += "<dt>headroom</dt><dd data-headroom=\"" + number(report.cache->headroom_tokens) +
           "\">" + number(report.cache->headroom_tokens) +
           " tokens may be appended before the cut moves</dd>\n";
  }
  out += "</dl></section>\n";
}

// Same order as the segment report, with cache_section after the window. Counts cover all five
// message fates, since a message has no separate not-governed fate.
std::string report_html(const FitReport& report, const ReportOptions& options) {
  const bool governed = report.after.has_value();
  std::string out;
  out.reserve(4096 + std::min<std::size_t>(report.messages.size(), 2 * options.rows_at_each_end) * 900);
  open_page(out, options, report.mismatches);
  std::vector<std::pair<std::string, std::size_t>> counts;
  for (std::size_t f = 0; f < 5; ++f) {
    counts.emplace_back(message_fate_name(static_cast<MessageFate>(f)), 0);
  }
  for (const ReportedMessage& row : report.messages) {
    const auto f = static_cast<std::size_t>(row.fate);
    if (f < counts.size()) ++counts[f].second;
  }
  outcome_section(out, report, "message list", counts);
  window_section(out, report);
  cache_section(out, report);

  // Every input message, in input order.
  const ListedRows rows = listed_rows(report.messages.size(), options.rows_at_each_end);
  out += "<section id=\"messages\"><h2>Messages (" + std::to_string(report.messages.size()) +
         ")</h2>\n";
  elided_note(out, rows, "messages");
  out += "<table id=\"segment-table\"><thead><tr><th class=\"num\">#</th><th>role"
         "</th><th>text</th><th>unit</th><th>category</th><th>fate</th><th class=\"num\">sent "
         "as</th></tr></thead><tbody>\n";
  for (std::size_t i = 0; i < rows.head; ++i) {
    message_row(out, report.messages[i], i, governed);
  }
  if (rows.elides()) elided_row(out, rows, "messages", 7);
  for (std::size_t i = rows.tail; i < rows.count; ++i) {
    message_row(out, report.messages[i], i, governed);
  }
  out += "</tbody></table></section>\n";
  // A failed fit sent nothing: its rows all read "not governed".
  std::vector<std::string> names;
  // Five fate names plus a sixth, not-governed, at index 5.
  for (std::size_t f = 0; f < 5; ++f) {
    names.emplace_back(message_fate_name(static_cast<MessageFate>(f)));
  }
  names.emplace_back("not-governed");
  elided_fates(out, rows, "messages", names, [&](std::size_t i) {
    const auto f = static_cast<std::size_t>(report.messages[i].fate);
    // On a failed fit every row left out counts as not-governed, matching what the listed rows
    // show; a value outside the enum counts the same way.
    return !governed || f >= 5 ? std::size_t{5} : f;
  });

  policy_section(out, report);
  close_page(out);
  return out;
}

// Builds the report and writes it in one step; nothing is kept between calls.
std::string govern_report_html(const ContextPolicy& policy,
                               std::span<const ContextSegment> segments,
                               const GovernanceResult& result, const ReportOptions& options) {
  return report_html(describe_govern_call(policy, segments, result), options);
}

}  // namespace Quillon::Core::Orchestration
