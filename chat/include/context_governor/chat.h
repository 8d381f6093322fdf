// Chat messages in, chat messages out: fit() turns an OpenAI Chat
// Completions message list into segments, governs them with one govern call,
// and renders the governed context back into a message list that fits the
// policy when counted as sent and that the chosen provider profile accepts.
//
// Units. Each message is one unit, except that an assistant message with
// `tool_calls` and the tool messages answering it (which must follow it
// directly) form one unit, as do an assistant message with the legacy
// `function_call` and the `function` message after it. A unit is kept whole,
// dropped whole or transformed whole; only a unit of one text message may be
// cut, and only when ChatOptions::partial allows it. Each unit becomes one
// segment:
//   identity   "messages[i]", i the index of the unit's first message; the
//              tools list is "tools" and the reply priming "reply-priming"
//   category   leading system/developer messages and the tools list: SYSTEM;
//              the current run (the last user message and everything after
//              it) and the reply priming: INPUT; earlier tool units: TOOL;
//              other earlier messages: HISTORY
//   retention  SYSTEM and INPUT: REQUIRED; pinned: PROTECTED; otherwise
//              EVICTABLE (under OverflowPolicy::SUMMARISE a compacted block,
//              below, is SUMMARISABLE)
//   sequence   i + 1 (tools 0, reply priming after every message)
//   tokens     the unit as counted (below), in prompt order
//   content_id FNV-1a over every counted text of the unit (roles included),
//              its tool call ids and the JSON of its other parts; the same
//              on every host
//
// Compaction. Under OverflowPolicy::SUMMARISE the oldest history is
// summarised as one block instead of unit by unit. The candidates are the
// units from the first message after the leading system/developer messages
// up to the first pinned unit or the current run. The block is the fewest
// oldest candidates whose replacement by a summary message of the header
// (below) plus summary_tokens tokens makes the list fit every budget; none
// when the list fits as it is. The block becomes one unit and one segment:
// HISTORY, SUMMARISABLE, sequence first + 1, identity "messages[i]" when it
// is one unit and "messages[i..j]" (i its first message, j its last) when it
// is several; its content_id folds the units' content ids and
// summary_tokens. Every other unit is EVICTABLE: kept whole, or dropped
// whole afterwards (below). A summary message from an earlier call, kept by
// the caller at the start of the history, is the oldest candidate and so
// rolls forward into the next block. When no block fits (every block is no
// larger than its summary, or what lies outside the candidates is over on
// its own), fit drops the oldest droppable units before govern instead, as
// few as make the list fit: they are DROPPED with no operation identity
// and govern is not handed them.
//
// Counting what is sent. A message costs `per_message` framing tokens, the
// tokens of its role, `per_name` plus the tokens of its `name` when it has
// one, the tokens of its content (a string, or each text part; every other
// part costs its part_tokens_by_kind entry or `part_tokens`), and for each
// tool call (or function_call) the tokens of the function's name and of its
// `arguments` text. The tools list
// costs the tokens of its compact JSON text; the reply priming costs
// `reply_priming` once. In a segment, framing tokens and estimated parts are
// `framing_token` ids, every text its tokenizer ids; the content comes last,
// so truncation (which drops the oldest tokens) cuts a text message's start.
// Tool call ids and fields that are not listed here are not counted.
//
// Rendering. An untouched unit comes back as the very same JSON values. A
// unit truncation emptied, or shortened when no partial cut is allowed, is
// dropped. A partial cut keeps the end of the text, led by the marker
// "[N tokens cut] " (N counted in content tokens), and costs no more than
// govern kept. A summarised or externalised unit becomes one message
// {"role": summary_role, "content": summary_prefix + decoded output}.
//
// Transforms. fit hands govern a transform of its own that wraps the
// caller's: it asks the caller's transform for the unit's segment with the
// target lessened by the summary message's header (framing, role and prefix
// tokens), under SUMMARISE at most summary_tokens, and returns the header's tokens followed by the caller's output,
// so that govern counts a summary as the message it becomes. The header is
// part of what a replay store keeps: a stored output made with another
// summary_role, summary_prefix, framing_token or tokenizer fails the call
// rather than rendering a wrong message. An empty output drops the unit. The
// caller's transform gets the segment as built above; a transform that needs
// the unit's messages finds them with chat_unit_messages() (TextSummariser
// does).
//
// After rendering, the start is moved forward to the first unit the profile
// allows, user/assistant alternation is restored by dropping units
// (ALTERNATING), and the whole output is counted again; while it is over a
// budget, the oldest droppable unit (not REQUIRED, not pinned) is dropped.
// The output is checked against the profile before it is returned.
//
// A cut that holds. Under TRUNCATE the oldest droppable units go just far
// enough each turn, so at the window the cut moves every turn and a
// provider's prompt cache, which matches only a byte-identical prefix of the
// previous request, misses everything after the system messages. With
// ChatOptions::prompt_cache the cut moves in steps instead. C is the prompt
// capacity (window - output_reserve, or the KV budget when lower), g =
// (1 - low_water) * C tokens the grid step, and S_k the tokens of the oldest
// k droppable units after the leading system messages (pinned and required
// units are skipped), as counted; appending turns does not change S_k. A
// list of `total` tokens that fits C is not cut. Otherwise n =
// ceil((total - C) / g) and the units of the smallest k with S_k >= n * g are
// dropped before govern is called, reported as truncation reports a dropped
// unit; under ANTHROPIC and ALTERNATING the cut also takes the droppable
// units after it up to the next user message, which the profile would drop.
// The list then stands at about low_water * C and keeps the same cut while
// turns are appended, until it passes C again. govern runs on the rest as
// it does without the cut (category caps still bind there). No unit is cut
// partially under prompt_cache, whatever `partial` says: a partial cut
// would move every turn. With cache_cold and a list over the low-water mark
// C - g, n = ceil((total - (C - g)) / g): the list is cut down to low water
// at once. The rule keeps no state: the next call without cache_cold goes
// back to the held cut, so a runtime that cut cold keeps the fitted list as
// its history (assign()), as after a summary.
//
// Under SUMMARISE, prompt_cache places the compacted block by the same rule:
// the oldest units up to the cut it gives with the grid laid under C less
// the summary's cost (summary_tokens and its header), or the fewest that
// make the list fit, when more. A runtime that keeps the fitted list as its
// history (assign()) then compacts down to about low water and keeps every
// message as it is, byte for byte, until the list passes C again: one
// summary per step. A list kept without its summary is compacted afresh on
// every call over C, and as the summary's target moves with the list, a
// replay store does not give an earlier turn's summary back. The result's
// cut_moved and stable_prefix_tokens are reported for TRUNCATE only.
//
// The result tells what a prompt cache keeps. The newest turn is the
// messages from the last user message on. cut_moved: the cut differs from
// the one the rule gives the list without its newest turn.
// stable_prefix_tokens: the tokens, as sent, of the tools list and of the
// output's leading messages before the first one that differs from what the
// rule gives that shorter list (drops govern made there beyond the cut are
// not foreseen). headroom_tokens: C minus the output's tokens, what may be
// appended before the cut moves again. Without prompt_cache (or under
// another policy) cut_moved is false and stable_prefix_tokens 0, while
// headroom_tokens still says what may be appended before anything more is
// cut.
//
// Ownership and threads: the caller lends the messages (or hands them over,
// with the overloads that take them by rvalue), tools, policy, options,
// tokenizer, transform, store and encoding cache for one call, on one
// thread. Nothing is kept, except what the caller's cache (encodings and
// the call's segments) and store keep.
//
// Errors come back as data: a result holds messages and no errors, or errors
// and no messages. Input errors name the JSON path ("messages[4].tool_call_id:
// ..."); nothing is called when the input is refused. govern's messages pass
// through as they are. A tokenizer's std::exception comes back as "tokenizer
// failed: " + what(). Only std::bad_alloc, std::length_error, the replay
// store's collision std::invalid_argument and exceptions that are not
// std::exceptions escape.
#pragma once

#include <array>        // std::array
#include <cstddef>      // std::byte, std::size_t, std::nullptr_t
#include <cstdint>      // std::uint8_t, std::uint64_t
#include <deque>        // std::deque
#include <functional>   // std::less
#include <map>          // std::map
#include <memory>       // std::unique_ptr
#include <optional>     // std::optional
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <unordered_map>  // std::unordered_map
#include <utility>        // std::move
#include <vector>       // std::vector

#include <nlohmann/json.hpp>  // nlohmann::json

#include "context_governor/context.h"
#include "context_governor/identity.h"  // decimal_text
#include "context_governor/replay_backend.h"
#include "context_governor/replay_store.h"
#include "context_governor/tokenizer.h"
#include "context_governor/transform.h"

namespace Quillon::Core::Orchestration {

// What a provider accepts. Each profile adds rules to the one before it.
enum class ChatProfile : std::uint8_t {
  // Every tool call answered by exactly one tool message directly after its
  // assistant message, every tool message answering such a call, tool call
  // ids unique in the list.
  OPENAI = 0,
  // Also: system and developer messages only at the start, and the first
  // other message is a user message.
  ANTHROPIC = 1,
  // Also: after the system messages, user and assistant alternate; a tool
  // unit counts as the assistant's.
  ALTERNATING = 2,
};

// Encodings kept between calls, so that a runtime fitting its conversation
// every turn encodes each text once. Keyed by the text itself (its hash, then
// its bytes), so two texts never share an entry. Entries are kept in the
// order they were made, each text beside its tokens in large blocks, and a
// lookup first tries the entry after the one it found last: a conversation
// asks for its texts in the same order every turn, and those lookups then
// read the cache front to back instead of hashing each text and jumping
// about memory. Grows without bound: clear() it, or drop it, when it holds
// more than the runtime wants. Use one cache per tokenizer, from one thread
// at a time.
//
// The cache also keeps the segments of the last call made with it, each with
// the cached encodings its tokens were written from: the next call writes
// again only the segments whose encodings or framing changed, as a
// conversation's next turn changes few of them. clear() releases them with
// the encodings; size() counts encodings only.
class ChatEncodingCache;

namespace detail {
struct ChatSegmentSlots;
ChatSegmentSlots& segment_slots(ChatEncodingCache& cache);
}  // namespace detail

class ChatEncodingCache {
 public:
  struct Entry {
    // tokenizer.encode(text), held by the cache until clear() or its end
    std::span<const TokenId> tokens;
    std::uint64_t fingerprint = 0;    // fnv1a64(text)
  };

  ChatEncodingCache();
  ChatEncodingCache(const ChatEncodingCache&) = delete;
  ChatEncodingCache& operator=(const ChatEncodingCache&) = delete;
  ChatEncodingCache(ChatEncodingCache&&) noexcept;
  ChatEncodingCache& operator=(ChatEncodingCache&&) noexcept;
  ~ChatEncodingCache();

  // The entry for `text`, or null.
  [[nodiscard]] const Entry* find(std::string_view text) const;
  // Stores a copy of `tokens` for `text`, which has no entry, and returns the
  // stored entry. Stored entries stay where they are while the cache grows.
  const Entry& insert(std::string_view text, std::span<const TokenId> tokens,
                      std::uint64_t fingerprint);

  [[nodiscard]] std::size_t size() const noexcept { return records_.size(); }
  void clear() noexcept;

 private:
  struct Record {
    std::string_view text;  // in blocks_
    Entry entry;            // its tokens in blocks_
  };
  struct Hash {
    std::size_t operator()(std::string_view text) const noexcept;
  };
  // `bytes` of storage aligned for token ids, kept until clear().
  std::byte* allocate(std::size_t bytes);

  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::size_t block_used_ = 0;   // bytes used of the newest block
  std::size_t block_size_ = 0;   // its size
  std::deque<Record> records_;   // in the order they were made
  // Each record's position, keyed by its text.
  std::unordered_map<std::string_view, std::size_t, Hash> index_;
  mutable std::size_t next_ = 0;  // the record after the one found last
  // The last call's segments; made by the first call.
  std::unique_ptr<detail::ChatSegmentSlots> slots_;
  friend detail::ChatSegmentSlots& detail::segment_slots(ChatEncodingCache& cache);
};

struct ChatOptions {
  ChatProfile profile = ChatProfile::OPENAI;
  // Allow truncation to cut a unit of one text message instead of dropping
  // it; default false (a shortened unit is dropped whole).
  bool partial = false;
  // Indices of input messages that are never reduced (PROTECTED); pinning a
  // message of a tool unit pins the unit. Out-of-range indices are an error.
  std::vector<std::size_t> pinned;
  std::uint64_t per_message = 3;    // framing tokens per message; default 3
  std::uint64_t per_name = 1;       // framing tokens for a `name` field; default 1
  std::uint64_t reply_priming = 3;  // tokens priming the reply, counted once; default 3
  // Tokens counted for each content part that is not text (image, audio,
  // file); without it such a part is an input error naming its path.
  std::optional<std::uint64_t> part_tokens;
  // Tokens counted for a part (or, in fit_request, a block or item) of a
  // given type, keyed by the type as the provider spells it ("image_url",
  // "image", "document", "thinking", "redacted_thinking", "reasoning",
  // "compaction", ...); a type listed here is counted by it, another by
  // part_tokens. Opaque data (signatures, encrypted content) is never read as
  // text, so this estimate is all it costs.
  std::map<std::string, std::uint64_t, std::less<>> part_tokens_by_kind;
  // The id that stands for a framing token or an estimated part's token in a
  // segment; default 0. Token-id transforms see it.
  TokenId framing_token = 0;
  // Role of the message a summarised or externalised unit becomes: "user"
  // (default), "assistant", "system" or "developer"; empty: the role of the
  // unit's first message (a tool unit's summary is the assistant's), which
  // keeps user/assistant alternation. The profile still applies to it.
  //
  // A summary carries text the caller did not write (tool results, the
  // transform's output), and as a "user" message the model reads it as the
  // user's own words. "user" is the default because it is the one role every
  // profile accepts mid-conversation: ANTHROPIC and ALTERNATING allow system
  // and developer messages only at the start, and refuse "system" and
  // "developer" here with an error naming this option. Under OPENAI, which
  // accepts a system message anywhere, "system" keeps such text out of the
  // user's mouth.
  std::string summary_role = "user";
  // Leads the content of that message, before the decoded output.
  std::string summary_prefix =
      "Summary of earlier messages, omitted to fit the context window:\n";
  // Under OverflowPolicy::SUMMARISE: the most tokens the summary of the
  // compacted block is asked for (the target its transform gets), not
  // counting the summary message's header. Unset: one eighth of the prompt
  // capacity, (window - output_reserve) / 8.
  std::optional<std::uint64_t> summary_tokens;
  // Most bytes a message may carry in members that are not counted (above:
  // tool call ids, a call's `type`, a text part's `type`, members fit does
  // not know, such as `metadata`), each measured as the length of its JSON
  // text; default 16 KiB, far above what ids and types take. A message over
  // it is an input error naming the path of its largest such member, so that
  // the count never silently falls short of what is sent. Parts that are not
  // text count as `part_tokens` whatever their size. A ChatConversation checks
  // messages as they come in against the default; a call with a lower limit
  // checks the held messages against it again.
  std::uint64_t uncounted_bytes_limit = 16384;
  // Encodings kept between calls; null: every text is encoded in this call
  // (each distinct text once).
  ChatEncodingCache* cache = nullptr;
  // Keep the cut where it is from turn to turn, so that a provider's prompt
  // cache, which matches only a byte-identical prefix of the previous
  // request, survives (see "A cut that holds" above); default false. Applies
  // under OverflowPolicy::TRUNCATE and SUMMARISE; other policies ignore it.
  bool prompt_cache = false;
  // With prompt_cache: the share of the prompt capacity a cut brings the
  // list down to, in (0, 1); default 0.7. A lower value cuts deeper and
  // moves the cut less often. Out of range is an error naming it.
  double low_water = 0.7;
  // With prompt_cache: the runtime's cache is cold (its entry expired, or
  // this is the first request), so a cut costs nothing now: a list over low
  // water is cut down to it at once; default false.
  bool cache_cold = false;
  // fit_request with the anthropic-messages format only: mark where the
  // provider should cache, with cache_control breakpoints at the end of the
  // tools, of the system prompt, of the held prefix (the messages before the
  // newest turn) and of the tail, in that order of priority, as far as the
  // body's own breakpoints leave room: never more than four in all, and
  // never a 1-hour one after a 5-minute one (a 1-hour breakpoint that would
  // follow one becomes a 5-minute one; a 5-minute one that would precede a
  // caller's 1-hour one is left out). A breakpoint whose prefix, as counted,
  // is under cache_min_tokens is left out: providers do not cache less.
  // Default false; elsewhere true is an error naming it.
  bool cache_breakpoints = false;
  // The shortest prefix worth a breakpoint; Anthropic's minimum is 1024
  // tokens for most models and 2048 or 4096 for some, so it is a setting.
  std::uint64_t cache_min_tokens = 1024;
  // The lifetime the placed breakpoints ask for: "5m" (default) or "1h".
  std::string cache_ttl = "5m";
};

// What became of one input message.
enum class ChatFate : std::uint8_t {
  KEPT = 0,          // in the output unchanged
  SHORTENED = 1,     // in the output with the start of its text cut
  DROPPED = 2,       // not in the output
  SUMMARISED = 3,    // its unit became a summary message (SUMMARISE)
  EXTERNALISED = 4,  // its unit became a message from the transform (EXTERNALIZE)
};

// "KEPT", "SHORTENED", "DROPPED", "SUMMARISED" or "EXTERNALISED".
[[nodiscard]] std::string_view chat_fate_name(ChatFate fate) noexcept;

// The text that leads what remains of a text whose start was cut:
// "[N tokens cut] ", N counted in content tokens. Summary engines mark a
// summary they had to shorten to its target with the same words.
[[nodiscard]] inline std::string chat_cut_marker(std::uint64_t tokens_cut) {
  std::string marker = "[";
  return marker.append(decimal_text(tokens_cut)).append(" tokens cut] ");
}

struct ChatMessageReport {
  ChatFate fate = ChatFate::KEPT;
  // Index in the output of the message itself (KEPT, SHORTENED) or of the
  // message its unit became (SUMMARISED, EXTERNALISED); none when DROPPED.
  std::optional<std::size_t> output_index;
  // SHORTENED: content tokens cut (the marker's N). SUMMARISED and
  // EXTERNALISED: the N of a cut marker leading the transform's output, which
  // an engine writes when it had to cut an answer over its target; else 0.
  std::uint64_t tokens_cut = 0;
  // SUMMARISED, EXTERNALISED, and DROPPED after a transform emptied the unit
  // or its rendered message had to go: the transform's operation identity
  // and declared loss.
  std::string operation_identity;
  std::uint64_t loss = 0;
  // The segment identity of the message's unit ("messages[3]") and the
  // unit's category, as govern saw them.
  std::string unit;
  SegmentCategory category = SegmentCategory::HISTORY;

  friend bool operator==(const ChatMessageReport&, const ChatMessageReport&) = default;
};

// Tokens as sent, per segment category and in total: the messages by their
// units' categories, the tools list (SYSTEM) and the reply priming (INPUT).
struct ChatTokenTotals {
  std::array<std::uint64_t, kCategoryCount> by_category{};
  std::uint64_t total = 0;

  friend bool operator==(const ChatTokenTotals&, const ChatTokenTotals&) = default;
};

struct ChatFitResult {
  // The fitted list (a JSON array), present exactly when `errors` is empty.
  std::optional<nlohmann::json> messages;
  std::vector<std::string> errors;
  // The govern call's result, for provenance and audit; empty (no context,
  // no errors) when the input was refused before govern was called.
  GovernanceResult governance;
  // One entry per input message, in input order; empty when the call
  // failed.
  std::vector<ChatMessageReport> report;
  ChatTokenTotals before;  // the input, counted as sent
  ChatTokenTotals after;   // the output, counted as sent; zero without output
  // What a prompt cache keeps of this output (see "A cut that holds"):
  // whether the cut differs from the one the list without its newest turn
  // gets, the tokens of the output's prefix that the previous turn's output
  // sent byte for byte, and the tokens that may be appended before the cut
  // moves again.
  bool cut_moved = false;
  std::uint64_t stable_prefix_tokens = 0;
  std::uint64_t headroom_tokens = 0;
};

// Fits `messages` (a JSON array of Chat Completions messages) with `tools`
// (a JSON array of tool schemas, or null for none) under `policy`.
// `transform`, `store` and the cache may be null. With `replay` true every
// transform must come from `store`, as with govern.
[[nodiscard]] ChatFitResult fit(const nlohmann::json& messages, const nlohmann::json& tools,
                                const ContextPolicy& policy, const ChatOptions& options,
                                ITokenizer& tokenizer, IContextTransform* transform,
                                ReplayStore* store, bool replay);
[[nodiscard]] ChatFitResult fit(const nlohmann::json& messages, const nlohmann::json& tools,
                                const ContextPolicy& policy, const ChatOptions& options,
                                ITokenizer& tokenizer, IContextTransform* transform,
                                IReplayBackend* backend, bool replay);
[[nodiscard]] inline ChatFitResult fit(const nlohmann::json& messages,
                                       const nlohmann::json& tools, const ContextPolicy& policy,
                                       const ChatOptions& options, ITokenizer& tokenizer,
                                       IContextTransform* transform, std::nullptr_t,
                                       bool replay) {
  return fit(messages, tools, policy, options, tokenizer, transform,
             static_cast<ReplayStore*>(nullptr), replay);
}

// As above, but the messages fit keeps move from `messages` into the result
// instead of being copied: for a runtime that keeps the returned list as its
// history, or a binding that built the list for this call. `messages` is
// left as it was unless the call succeeds; after a success, what is left in
// it is unspecified. The result is the same as from the call that lends the
// list.
[[nodiscard]] ChatFitResult fit(nlohmann::json&& messages, const nlohmann::json& tools,
                                const ContextPolicy& policy, const ChatOptions& options,
                                ITokenizer& tokenizer, IContextTransform* transform,
                                ReplayStore* store, bool replay);
[[nodiscard]] ChatFitResult fit(nlohmann::json&& messages, const nlohmann::json& tools,
                                const ContextPolicy& policy, const ChatOptions& options,
                                ITokenizer& tokenizer, IContextTransform* transform,
                                IReplayBackend* backend, bool replay);
[[nodiscard]] inline ChatFitResult fit(nlohmann::json&& messages, const nlohmann::json& tools,
                                       const ContextPolicy& policy, const ChatOptions& options,
                                       ITokenizer& tokenizer, IContextTransform* transform,
                                       std::nullptr_t, bool replay) {
  return fit(std::move(messages), tools, policy, options, tokenizer, transform,
             static_cast<ReplayStore*>(nullptr), replay);
}

// A conversation held between turns, for a runtime that fits the same
// growing list every turn. Each message is checked and its texts looked up
// once, when it is first fitted, instead of on every call; a call then
// checks the profile's rules on the whole list, governs and renders, and
// returns the fitted list as a view of the held messages. A call gives
// exactly what fit() gives for messages() with the same arguments and no
// cache (fit's doc above holds for it), except that the list comes as a
// view.
//
// append() refuses a message whose shape fit would refuse (its path is the
// index it would take: "messages[7].role: ..."), except for a part that is
// not text, which is checked against part_tokens when fitted. Tool results
// are appended after their call one at a time; the pairing is checked by
// fit. assign() replaces the held list, checked the same way: the pattern
// that makes summaries pay once is to assign the fitted list after a call
// that summarised (list() gives it), so that later calls start from it.
//
// The conversation keeps its own encodings: a call's options.cache must be
// null. Encodings of texts that are no longer held are released by the
// first call after assign(). The conversation borrows the tokenizer; use it
// from one thread at a time. A conversation moved from may only be assigned
// to or destroyed.
class ChatConversation;

namespace detail {
struct ChatConversationRecord;
}  // namespace detail

struct ChatConversationResult {
  // The fitted list, present exactly when `errors` is empty: each entry
  // points at a message the conversation holds or at one of `rendered`.
  // Valid until the conversation is changed (append, assign) or ends, and
  // while this result lives, moved or not (a copy's entries point into the
  // original's `rendered`).
  std::optional<std::vector<const nlohmann::json*>> messages;
  // The messages fit made (summaries, cut messages), in output order.
  std::vector<nlohmann::json> rendered;
  std::vector<std::string> errors;
  GovernanceResult governance;
  std::vector<ChatMessageReport> report;
  ChatTokenTotals before;
  ChatTokenTotals after;
  bool cut_moved = false;
  std::uint64_t stable_prefix_tokens = 0;
  std::uint64_t headroom_tokens = 0;

  // The fitted list as a JSON array of copies; null when the call failed.
  [[nodiscard]] nlohmann::json list() const;
  // The compact JSON text of list(), written without copying a message;
  // empty when the call failed.
  [[nodiscard]] std::string dump() const;
};

class ChatConversation {
 public:
  explicit ChatConversation(ITokenizer& tokenizer);
  ChatConversation(const ChatConversation&) = delete;
  ChatConversation& operator=(const ChatConversation&) = delete;
  ChatConversation(ChatConversation&&) noexcept;
  ChatConversation& operator=(ChatConversation&&) noexcept;
  ~ChatConversation();

  // Appends `message`, or returns the errors that refuse it and holds
  // nothing new.
  std::vector<std::string> append(nlohmann::json message);
  // Replaces the held list with `messages` (a JSON array), or returns the
  // errors that refuse it and keeps the list as it was.
  std::vector<std::string> assign(nlohmann::json messages);

  // The held messages, a JSON array.
  [[nodiscard]] const nlohmann::json& messages() const noexcept;
  [[nodiscard]] std::size_t size() const noexcept;

  // Fits the held messages, as fit() does (see above).
  [[nodiscard]] ChatConversationResult fit(const nlohmann::json& tools,
                                           const ContextPolicy& policy,
                                           const ChatOptions& options,
                                           IContextTransform* transform, ReplayStore* store,
                                           bool replay);
  [[nodiscard]] ChatConversationResult fit(const nlohmann::json& tools,
                                           const ContextPolicy& policy,
                                           const ChatOptions& options,
                                           IContextTransform* transform,
                                           IReplayBackend* backend, bool replay);
  [[nodiscard]] ChatConversationResult fit(const nlohmann::json& tools,
                                           const ContextPolicy& policy,
                                           const ChatOptions& options,
                                           IContextTransform* transform, std::nullptr_t,
                                           bool replay) {
    return fit(tools, policy, options, transform, static_cast<ReplayStore*>(nullptr), replay);
  }

 private:
  ITokenizer* tokenizer_;
  std::unique_ptr<detail::ChatConversationRecord> record_;
};

// The messages of the unit whose segment identity is `segment_identity` in a
// fit of `messages`: the unit's messages in order, or an empty span when no
// unit of that list has that identity ("tools", "reply-priming", an index
// out of range or inside another unit). A block "messages[i..j]" gives
// messages i to j, when they are whole units. `messages` must be a JSON array that
// passed fit's checks; the span points into it.
[[nodiscard]] std::span<const nlohmann::json> chat_unit_messages(const nlohmann::json& messages,
                                                                 std::string_view segment_identity);

// The text a summariser is shown for a unit: one line per message, "role:
// text" (text parts joined by a line feed; another part as "[type]"), an
// assistant's tool calls as "assistant: name(arguments)" lines after its
// text, and each tool or function result as "tool: text" / "function: text".
// Every line ends in a line feed.
[[nodiscard]] std::string chat_transcript(std::span<const nlohmann::json> unit_messages);

}  // namespace Quillon::Core::Orchestration
