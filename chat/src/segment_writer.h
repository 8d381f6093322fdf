// A call's segments, written into the slots the encoding cache keeps between
// calls: a segment whose tokens come from the same runs as last call's is not
// written again.
#pragma once

#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint64_t
#include <span>     // std::span
#include <vector>   // std::vector

#include "context_governor/chat.h"

namespace Quillon::Core::Orchestration::detail {

// The segments of the last call made with a cache, each slot with the runs
// its tokens were written from: framing tokens, or a cached encoding.
// Cached encodings neither move nor change until the cache is cleared, which
// drops these too, so a slot whose recorded runs equal a call's runs for it
// already holds that call's tokens.
struct ChatSegmentSlots {
  struct Run {
    const TokenId* data;  // null: `count` framing tokens
    std::size_t count;
    friend bool operator==(const Run&, const Run&) = default;
  };
  std::vector<ContextSegment> segments;
  // Every slot's runs one after another, and where each slot's end; valid
  // only when `recorded`, since a call that fails half way may have written
  // slots it never recorded.
  std::vector<Run> runs;
  std::vector<std::size_t> ends;
  bool recorded = false;
  TokenId framing_token = 0;  // the id the framing runs were written with
  // The record the running call makes, swapped in when it has written every
  // slot; kept to reuse its storage.
  std::vector<Run> next_runs;
  std::vector<std::size_t> next_ends;
};

using Run = ChatSegmentSlots::Run;

// A segment's tokens as runs of framing tokens and of cached encodings,
// written out once their total is known: the segment's tokens are then sized
// once and copied once, and not at all when its slot holds them already.
class Runs {
 public:
  void clear() {
    runs_.clear();
    total_ = 0;
  }
  [[nodiscard]] std::size_t size() const { return total_; }
  void framing(std::uint64_t count) {
    runs_.push_back({nullptr, static_cast<std::size_t>(count)});
    total_ += static_cast<std::size_t>(count);
  }
  // `tokens` must outlive write(): the encoding cache holds them.
  void tokens(std::span<const TokenId> tokens) {
    runs_.push_back({tokens.data(), tokens.size()});
    total_ += tokens.size();
  }
  // Runs recorded from another Runs, whose tokens must still be held.
  void append(std::span<const Run> runs) {
    for (const Run& run : runs) {
      runs_.push_back(run);
      total_ += run.count;
    }
  }
  [[nodiscard]] std::span<const Run> runs() const { return runs_; }
  // Replaces `out` with the runs' tokens.
  void write(std::vector<TokenId>& out, TokenId framing_token) const;

 private:
  std::vector<Run> runs_;
  std::size_t total_ = 0;
};

// Writes a call's segments, in order, into the slots its cache keeps: a slot
// written from the same runs by the last call keeps its tokens. Every other
// member is the caller's to set on each call.
class SegmentWriter {
 public:
  SegmentWriter(ChatSegmentSlots& slots, TokenId framing_token);

  [[nodiscard]] std::size_t size() const { return count_; }

  // Adds the segment of the unit whose first message is `first`, with its
  // identity; a slot that held that unit last call keeps its identity.
  ContextSegment& add_unit(const Runs& tokens, std::size_t first);

  // Adds the segment of a block of units from message `first` to message
  // `last`, identity "messages[first..last]".
  ContextSegment& add_block(const Runs& tokens, std::size_t first, std::size_t last);

  ContextSegment& add(const Runs& tokens);

  // Slot `k` holds what the last call recorded for it.
  [[nodiscard]] bool is_recorded(std::size_t k) const { return usable_ && k < slots_.ends.size(); }

  // The call's segments, every slot written and recorded.
  std::vector<ContextSegment>& finish();

 private:
  ChatSegmentSlots& slots_;
  TokenId framing_token_;
  bool usable_;  // the recorded runs describe the slots
  std::size_t count_ = 0;
};

}  // namespace Quillon::Core::Orchestration::detail
