// The vocabulary of a context segment: its category, its retention class,
// and the overflow policies that decide what happens when segments do not fit.
//
// The three enumerations are stored in one byte each; their numeric values
// are part of the policy identity (identity.h) and never change.
#pragma once

#include <cstdint>  // std::uint8_t, std::uint32_t, std::uint64_t
#include <string>   // std::string
#include <vector>   // std::vector

namespace Quillon::Core::Orchestration {

// A token identifier. The governor only counts, copies, drops from the front
// and compares tokens; it never interprets their values.
using TokenId = std::uint32_t;

// What a segment holds. Category caps and accounting counters are indexed by
// this value, SYSTEM first.
enum class SegmentCategory : std::uint8_t {
  SYSTEM = 0,   // system prompt
  INPUT = 1,    // the current input
  HISTORY = 2,  // conversation history
  MEMORY = 3,   // retrieved or long-term memory
  TOOL = 4,     // tool output
};

// How far budget fitting may reduce a segment.
enum class RetentionClass : std::uint8_t {
  REQUIRED = 0,      // never reduced; SYSTEM and INPUT segments must carry it
  PROTECTED = 1,     // never reduced
  EVICTABLE = 2,     // may be truncated (TRUNCATE) or externalised (EXTERNALIZE)
  SUMMARISABLE = 3,  // may be summarised (SUMMARISE) or externalised (EXTERNALIZE)
};

// What govern does when the segments do not fit every budget.
enum class OverflowPolicy : std::uint8_t {
  REJECT = 0,       // refuse the call: "context budget exceeded by N tokens"
  TRUNCATE = 1,     // drop the oldest tokens of EVICTABLE segments
  SUMMARISE = 2,    // hand SUMMARISABLE segments to the transform
  EXTERNALIZE = 3,  // hand EVICTABLE and SUMMARISABLE segments to the transform
};

// One piece of prompt context. govern only reads the caller's segments and
// works on copies. Equal when all six fields are equal.
struct ContextSegment {
  std::string identity;  // non-empty and unique within one call
  SegmentCategory category = SegmentCategory::SYSTEM;
  RetentionClass retention = RetentionClass::REQUIRED;
  std::uint64_t sequence = 0;    // arrival order; smaller is older
  std::vector<TokenId> tokens;   // prompt order; the first token is the oldest
  std::uint64_t content_id = 0;  // caller's fingerprint of the content; never computed here

  friend bool operator==(const ContextSegment&, const ContextSegment&) = default;
};

}  // namespace Quillon::Core::Orchestration
