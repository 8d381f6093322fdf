// Fuzzes govern() with decoded policies, segment lists (up to 120 segments),
// scripted transforms and pre-filled replay stores, and traps when
// - govern's outcome differs in any way from that of a literal model of the
//   rules (model_govern below): the result with every field of the context
//   or every message, what escaped, the store afterwards, and every request
//   the transform was handed;
// - a promise of the governor breaks: a context that overruns a budget, a
//   reduced required or protected segment, accounting that does not match
//   the segments, a store that changed without a commit, a transform called
//   twice for one segment or in replay mode, or two identical calls that
//   disagree.
//
// Neither the model nor the checks reuse the governor's own helpers: they
// recount accounting, overflow amounts and validation messages here from
// the description of the behaviour. Only identity texts and hashes
// (hash_policy, operation_identity_of) and the store's own operations are
// taken from the library, because the store is keyed by them.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "byte_source.h"
#include "collision_fixture.h"
#include "context_governor/govern.h"
#include "context_governor/identity.h"
#include "context_governor/prepared_policy.h"
#include "context_governor/replay_backend.h"
#include "context_governor/replay_store.h"

namespace {

using namespace Quillon::Core::Orchestration;

// kMax is the largest token count. Values at or near it reach the overflow guards of the
// accounting.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Every failed check aborts with its text, so the fuzzer keeps the input.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "govern invariant broken: %s\n", what);
  std::abort();
}

void expect(bool condition, const char* what) {
  if (!condition) broken(what);
}

// ---------------------------------------------------------------- decoding

std::uint64_t edge_u64(ByteSource& in, std::uint64_t small_limit) {
  // Eight cases: 0, 1, the maximum, up to 3 below the maximum, any value, and in three cases of
  // eight a value in [0, small_limit]. Zero and the top values reach validation and the overflow
  // guards; small values give ordinary budgets.
  switch (in.range<int>(0, 7)) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return kMax;
    case 3:
      return kMax - in.range<std::uint64_t>(0, 3);
    case 4:
      return in.integral<std::uint64_t>();
    default:
      return in.range<std::uint64_t>(0, small_limit);
  }
}

// Half the texts come from the pool, which includes the empty text and one with ';' and '='. The
// other half are up to 12 input bytes.
std::string short_text(ByteSource& in) {
  static const char* const kPool[] = {
      "summary-engine", "archive-adapter", "model-7", "prompt-3", "a;b=c", "", "x"};
  if (in.flag()) return kPool[in.range<std::size_t>(0, 6)];
  return in.text(12);
}

std::string identity(ByteSource& in) {
  // A small pool makes duplicates, empty identities and prefix pairs common.
  static const char* const kPool[] = {"a", "ab", "b", "B", "", "system", "input", "old", "\x80"};
  // Three identities in four come from the pool; the rest are up to 8 input bytes, which may also
  // be empty.
  if (in.range<int>(0, 3) != 0) {
    return kPool[in.range<std::size_t>(0, 8)];
  }
  return in.text(8);
}

ContextPolicy decode_policy(ByteSource& in) {
  ContextPolicy p;
  // Three windows in four fall in [1, 80]. The rest are edge values, so 0 and the maximum both
  // occur.
  p.window = in.range<int>(0, 3) != 0 ? in.range<std::uint64_t>(1, 80) : edge_u64(in, 80);
  // The reserve is 0, an edge value, exactly the window (which validation refuses), or in two
  // cases of five a value below the window. A zero window gives a reserve of 0 in that last case.
  switch (in.range<int>(0, 4)) {
    case 0:
      p.output_reserve = 0;
      break;
    case 1:
      p.output_reserve = edge_u64(in, 80);
      break;
    case 2:
      p.output_reserve = p.window;
      break;
    default:
      p.output_reserve = p.window == 0 ? 0 : in.range<std::uint64_t>(0, p.window - 1);
  }
  // Half the policies have no KV budget; model_overflow reads 0 as none.
  p.kv_budget = in.flag() ? 0 : edge_u64(in, 80);
  // Each of the five caps is set one time in three, to an edge value that may still be 0.
  for (std::uint64_t& cap : p.category_caps) cap = in.range<int>(0, 2) == 0 ? edge_u64(in, 40) : 0;
  const int policy = in.range<int>(0, 16);
  // Sixteen draws in seventeen give one of the four known policies by value. The seventeenth gives
  // an unknown value from 4 to 255, which validation refuses.
  p.overflow_policy = static_cast<OverflowPolicy>(policy < 16 ? policy % 4 : in.range<int>(4, 255));
  // The transform id is empty one time in eight, which validation refuses under a transforming
  // policy.
  p.transform_id = in.range<int>(0, 7) == 0 ? std::string() : short_text(in);
  p.model_id = short_text(in);
  p.prompt_id = short_text(in);
  // Half the policies have no loss budget; the model's checks read 0 as unlimited.
  p.loss_budget = in.flag() ? 0 : edge_u64(in, 100);
  p.version = in.flag() ? 1 : in.integral<std::uint32_t>();
  // Room in the window and no KV budget, so that only category caps
  // overflow: which segments are candidates then decides the result.
  if (in.range<int>(0, 3) == 0) {
    // With a window of 100000 and a reserve of at most 8, the prompt capacity is far above any
    // segment list built here, and the KV budget is cleared.
    p.window = 100000;
    p.output_reserve = in.range<std::uint64_t>(0, 8);
    p.kv_budget = 0;
  }
  return p;
}

ContextSegment decode_segment(ByteSource& in);

// Many segments from a few bytes: a seed and a shape, so that lists longer
// than the seen-identity table's inline slots (more than 32 segments) are
// reached without thousands of input bytes. Identities are mostly distinct
// and sometimes repeated, sequences collide often, token counts are small.
std::vector<ContextSegment> bulk_segments(ByteSource& in) {
  // Between 17 and 120 segments.
  const std::size_t count = in.range<std::size_t>(17, 120);
  // The seed comes from 8 input bytes, and every later value of next follows from it.
  std::uint64_t state = in.integral<std::uint64_t>();
  const auto next = [&state](std::uint64_t bound) {
    // splitmix64: the same values on every platform.
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    // next(bound) lies in [0, bound). Every bound used below is at least 1, and next(i) is reached
    // only when i > 0.
    return (z ^ (z >> 31)) % bound;
  };
  // A segment copies an earlier identity when next(64) falls below repeats, 0 to 3 times in 64. A
  // copied identity is a duplicate, which validation refuses.
  const std::uint64_t repeats = in.range<std::uint64_t>(0, 3);      // in 64: a repeated identity
  // Sequences fall in [0, sequences). With few distinct values, many segments share one, and the
  // eviction order falls back to identity.
  const std::uint64_t sequences = in.range<std::uint64_t>(1, 200);  // distinct sequence values
  const std::uint64_t most_tokens = in.range<std::uint64_t>(0, 12);
  const int retention_mix = in.range<int>(0, 3);
  std::vector<ContextSegment> segments(count);
  for (std::size_t i = 0; i < count; ++i) {
    ContextSegment& s = segments[i];
    // A fresh identity is "seg-" plus a number below 1000, so two fresh identities can also match
    // by chance.
    s.identity = i > 0 && next(64) < repeats ? segments[next(i)].identity
                                             : "seg-" + std::to_string(next(1000));
    // Bulk categories are only the values 2, 3 and 4.
    s.category = static_cast<SegmentCategory>(2 + next(3));
    // Retention is all EVICTABLE, all SUMMARISABLE, or, in two mixes of four, any of the four
    // values per segment.
    switch (retention_mix) {
      case 0:
        s.retention = RetentionClass::EVICTABLE;
        break;
      case 1:
        s.retention = RetentionClass::SUMMARISABLE;
        break;
      default:
        s.retention = static_cast<RetentionClass>(next(4));
    }
    s.sequence = next(sequences);
    s.content_id = next(4);
    // A segment has at most 12 tokens; a most_tokens of 0 makes every segment empty.
    s.tokens.resize(next(most_tokens + 1));
    // Token value i * 16 + t. With at most 12 tokens a segment, no two bulk segments share a token
    // value.
    for (std::size_t t = 0; t < s.tokens.size(); ++t)
      s.tokens[t] = static_cast<TokenId>(i * 16 + t);
  }
  // The bytes that follow replace a few segments with decoded ones.
  const std::size_t replaced = in.range<std::size_t>(0, 3);
  for (std::size_t r = 0; r < replaced; ++r) {
    // Up to three positions, possibly the same one twice, get a decoded segment. This brings
    // unknown categories and other retentions into long lists.
    segments[in.range<std::size_t>(0, count - 1)] = decode_segment(in);
  }
  return segments;
}

// Builds one segment from a handful of bytes.
ContextSegment decode_segment(ByteSource& in) {
  ContextSegment s;
  s.identity = identity(in);
  const int category = in.range<int>(0, 40);
  // Forty draws in 41 give one of the five known categories by value. The last gives an unknown
  // value from 5 to 255, which validation refuses.
  s.category = static_cast<SegmentCategory>(category < 40 ? category % 5 : in.range<int>(5, 255));
  const bool system_or_input =
      s.category == SegmentCategory::SYSTEM || s.category == SegmentCategory::INPUT;
  // Seven times in eight a SYSTEM or INPUT segment is REQUIRED, as validation demands. Otherwise
  // its retention is drawn like any other and may be refused.
  if (system_or_input && in.range<int>(0, 7) != 0) {
    s.retention = RetentionClass::REQUIRED;
  } else {
    const int retention = in.range<int>(0, 40);
    // The same split: 40 draws in 41 give a known retention, the last an unknown value from 4 to
    // 255.
    s.retention =
        static_cast<RetentionClass>(retention < 40 ? retention % 4 : in.range<int>(4, 255));
  }
  // Half the sequences are 0 to 4, so ties are common; the rest are edge values.
  s.sequence = in.flag() ? in.range<std::uint64_t>(0, 4) : edge_u64(in, 100);
  // Half the segments have at most 4 tokens, the rest at most 24.
  const std::size_t count = in.range<std::size_t>(0, in.flag() ? 4 : 24);
  const TokenId base = in.integral<TokenId>();
  // Consecutive token values from a base drawn from the bytes.
  for (std::size_t i = 0; i < count; ++i) s.tokens.push_back(base + static_cast<TokenId>(i));
  // Half the content ids are 0 to 3, the rest edge values.
  s.content_id = in.flag() ? in.range<std::uint64_t>(0, 3) : edge_u64(in, 1000);
  return s;
}

// --------------------------------------------------------------- transform

enum class Action : std::uint8_t {
  // Keeps the last keep % n tokens, with the first of them altered. keep % n is below n, so the
  // output is always shorter; a segment of n == 0 gives no tokens.
  kFewer,
  // Returns no tokens at all.
  kNone,
  // Returns the segment's tokens unchanged, which does not reduce.
  kEqual,
  // Returns one to three tokens more than the segment.
  kMore,
  // Throws a runtime_error whose message carries the call's number.
  kThrowStd,
  // Throws bad_alloc.
  kThrowBadAlloc,
  // Throws an int, which is not a standard exception.
  kThrowInt,
  // Throws TextlessFailure.
  kThrowTextless,
};

// A standard exception whose what() is null, as std::exception allows.
struct TextlessFailure : std::exception {
  // A null what() must still become a message; the model reads it as empty text.
  const char* what() const noexcept override { return nullptr; }
};

struct Step {
  // The default step, used once the script runs out, is kFewer with keep 0: an empty output at
  // loss 0.
  Action action = Action::kFewer;
  std::uint32_t keep = 0;  // how many tokens kFewer keeps, modulo the segment's count
  // The loss the result reports, which the governor checks against the loss budget.
  std::uint64_t loss = 0;
};

// Decoded once per input, replayed identically by every call under test.
struct Script {
  std::vector<Step> steps;
};

// Up to 16 steps, applied to apply calls in order.
Script decode_script(ByteSource& in, const ContextPolicy& policy) {
  Script script;
  const std::size_t count = in.range<std::size_t>(0, 16);
  for (std::size_t i = 0; i < count; ++i) {
    Step step;
    const int action = in.range<int>(0, 14);
    // Eight draws in 15 give kFewer. Each of the other seven actions gets one draw, mapped by
    // value 1 to 7.
    step.action = action < 8 ? Action::kFewer : static_cast<Action>(action - 7);
    step.keep = in.integral<std::uint32_t>();
    // Losses sit around the policy's loss budget b: just under b, at b, just over b, the maximum,
    // any value, or 0 in two cases of seven. The guards keep b - 1 and b + 1 from wrapping.
    const std::uint64_t b = policy.loss_budget;
    switch (in.range<int>(0, 6)) {
      case 0:
        step.loss = b == 0 ? 0 : b - 1;
        break;
      case 1:
        step.loss = b;
        break;
      case 2:
        step.loss = b == kMax ? b : b + 1;
        break;
      case 3:
        step.loss = kMax;
        break;
      case 4:
        step.loss = in.integral<std::uint64_t>();
        break;
      default:
        step.loss = 0;
    }
    script.steps.push_back(step);
  }
  return script;
}

// What one apply call saw and did.
struct Call {
  // The request exactly as apply was handed it.
  TransformRequest request;
  std::optional<TransformResult> result;  // absent when apply threw
  // Empty for an int, and for a what() of null.
  std::string thrown;                     // what() of a standard exception

  // Defaulted equality lets two runs' call lists be compared whole.
  friend bool operator==(const Call&, const Call&) = default;
};

// Plays the script: the k-th apply call follows the k-th step. Every call is logged in calls,
// which run moves into the outcome.
class ScriptedTransform final : public IContextTransform {
 public:
  explicit ScriptedTransform(const Script& script) : script_(script) {}

  // The call is logged before its step runs, so a throwing call is logged too, with no result.
  // calls.size() is then this call's number from 1, which picks its step.
  TransformResult apply(const TransformRequest& request) override {
    Call& call = calls.emplace_back();
    call.request = request;
    const Step step =
        calls.size() <= script_.steps.size() ? script_.steps[calls.size() - 1] : Step{};
    const std::size_t n = request.segment.tokens.size();
    TransformResult result;
    result.loss = step.loss;
    switch (step.action) {
      case Action::kFewer: {
        // keep is reduced modulo n: with n = 5 and keep = 7, the last 2 tokens are kept.
        const std::size_t keep = n == 0 ? 0 : step.keep % n;
        result.tokens.assign(request.segment.tokens.end() - static_cast<std::ptrdiff_t>(keep),
                             request.segment.tokens.end());
        if (!result.tokens.empty()) result.tokens.front() ^= 0x5a5a5a5au;
        break;
      }
      case Action::kNone:
        break;
      case Action::kEqual:
        result.tokens = request.segment.tokens;
        break;
      case Action::kMore:
        result.tokens = request.segment.tokens;
        // The padded output is n + 1 to n + 3 tokens long.
        result.tokens.resize(n + 1 + step.keep % 3, 0xfeedu);
        break;
      case Action::kThrowStd:
        // The text is stored before the throw, so check_failure can match "context transform
        // failed: " followed by it.
        call.thrown = "scripted failure " + std::to_string(calls.size());
        throw std::runtime_error(call.thrown);
      case Action::kThrowBadAlloc:
        // The recorded text is the standard library's own bad_alloc text, so the expected message
        // follows whatever library the program is built with.
        call.thrown = std::bad_alloc().what();
        throw std::bad_alloc();
      case Action::kThrowInt:
        throw 7;
      case Action::kThrowTextless:
        throw TextlessFailure();
    }
    // Only a returned result is recorded; a throw leaves result empty.
    call.result = result;
    return result;
  }

  std::vector<Call> calls;

 private:
  // The script is held by reference, so it must outlive the transform, as input.script does in
  // run.
  const Script& script_;
};

// A transform that always succeeds; used to find the records a store should
// hold for the input under test.
class HalvingTransform final : public IContextTransform {
 public:
  // Keeps the first half of the tokens, rounded down, at loss 0: 5 tokens give 2. Any non-empty
  // segment comes out shorter, so apply itself never fails.
  TransformResult apply(const TransformRequest& request) override {
    const auto& tokens = request.segment.tokens;
    return {std::vector<TokenId>(tokens.begin(),
                                 tokens.begin() + static_cast<std::ptrdiff_t>(tokens.size() / 2)),
            0};
  }
};

// --------------------------------------------------------------- counting

// Counts as the rules describe: per category and in total, each addition
// guarded, a message for every segment whose tokens cannot be added.
TokenAccounting model_account(const std::vector<ContextSegment>& segments,
                              const ContextPolicy& policy, std::vector<std::string>& errors) {
  // A segment of an unknown category adds only to the prompt total. A segment whose addition would
  // pass 2^64 - 1 adds a message and is skipped. When its category sum is the one that would
  // overflow, it is added to neither that sum nor the total. kv_total always equals prompt_total.
  TokenAccounting a;
  a.output_reserve = policy.output_reserve;
  for (const ContextSegment& s : segments) {
    const std::uint64_t n = s.tokens.size();
    const auto c = static_cast<std::size_t>(s.category);
    if (c < 5) {
      if (a.by_category[c] > kMax - n) {
        errors.emplace_back("context token accounting overflow");
        continue;
      }
      a.by_category[c] += n;
    }
    if (a.prompt_total > kMax - n) {
      errors.emplace_back("context token accounting overflow");
      continue;
    }
    a.prompt_total += n;
  }
  a.kv_total = a.prompt_total;
  return a;
}

std::uint64_t model_overflow(const TokenAccounting& a, const ContextPolicy& p) {
  // The overflow is the largest excess over any budget. It covers the prompt over its capacity (0
  // when the reserve is at least the window), the KV total over a nonzero KV budget, and each
  // category over its nonzero cap. Window 50, reserve 10 and 47 tokens give 7; a category of 30
  // under a cap of 20 raises that to 10.
  const std::uint64_t capacity = p.output_reserve >= p.window ? 0 : p.window - p.output_reserve;
  std::uint64_t v = a.prompt_total > capacity ? a.prompt_total - capacity : 0;
  if (p.kv_budget != 0 && a.kv_total > p.kv_budget) v = std::max(v, a.kv_total - p.kv_budget);
  for (std::size_t c = 0; c < 5; ++c) {
    if (p.category_caps[c] != 0 && a.by_category[c] > p.category_caps[c]) {
      v = std::max(v, a.by_category[c] - p.category_caps[c]);
    }
  }
  return v;
}

// The same without messages: token counts never come near 2^64 here.
TokenAccounting recount(const std::vector<ContextSegment>& segments, const ContextPolicy& policy) {
  std::vector<std::string> ignored;
  return model_account(segments, policy, ignored);
}

// ------------------------------------------------------------------ input

struct Input {
  ContextPolicy policy;
  std::vector<ContextSegment> segments;
  Script script;
  // Without a transform, the governor gets a null transform pointer.
  bool with_transform = true;
  // Without a store, the governor gets a null store and fill_store does not run.
  bool with_store = true;
  // In replay mode a missing stored record is an error, and apply must not be called.
  bool replay = false;
  ReplayStore store;  // the store as the call finds it
};

void add(ReplayStore& store, const TransformProvenance& record) {
  try {
    // record throws invalid_argument when the key already holds a different record; add keeps the
    // first.
    Quillon::Core::Orchestration::record(store, record);
  } catch (const std::invalid_argument&) {
    // A different record is already stored under this key: keep that one.
  }
}

// Mutates exactly one field that a stored record must match, or one that it
// need not match (`replayed`), chosen by the input.
void mutate(ByteSource& in, TransformProvenance& r, const ContextPolicy& policy) {
  // Ten cases, each changing one field; the other fields stay as they were built. Case 6 adds 64
  // tokens, more than the at most 24 a decoded segment holds. Case 7 puts the loss just over a
  // nonzero, finite budget and otherwise leaves it alone. Case 9 sets the loss to the budget,
  // which still matches.
  switch (in.range<int>(0, 9)) {
    case 0:
      r.parent += "~";
      break;
    case 1:
      r.content_id += 1;
      break;
    case 2:
      r.transform_id += "~";
      break;
    case 3:
      r.model_id += "~";
      break;
    case 4:
      r.prompt_id += "~";
      break;
    case 5:
      r.policy_hash ^= 1;
      break;
    case 6:
      r.output_tokens.resize(r.output_tokens.size() + 64, 1u);
      break;
    case 7:
      r.loss =
          policy.loss_budget == 0 || policy.loss_budget == kMax ? r.loss : policy.loss_budget + 1;
      break;
    case 8:
      r.replayed = true;
      break;
    default:
      r.loss = policy.loss_budget;
      break;
  }
}

void fill_store(ByteSource& in, Input& input) {
  // The store is keyed by identities made with this hash, so it is computed from the input's own
  // policy.
  const std::uint64_t policy_hash = hash_policy(input.policy);
  // Records of the calls this input really makes, from a governor run with a
  // transform that always succeeds: their operation identities are the ones
  // the call under test will look up, at least up to the first difference.
  if (in.flag()) {
    ReplayStore scratch;
    HalvingTransform halving;
    try {
      // The scratch store takes the halving run's records; only the returned context is read.
      const GovernanceResult r = govern(input.policy, input.segments, &halving, &scratch, false);
      if (r.context) {
        for (TransformProvenance record : r.context->transforms) {
          // Each record is left out one time in four, added changed one time in four, and added
          // unchanged two times in four.
          switch (in.range<int>(0, 3)) {
            case 0:
              break;
            case 1:
              mutate(in, record, input.policy);
              [[fallthrough]];
            default:
              add(input.store, record);
          }
        }
      }
    } catch (...) {
      // The colliding fixture throws here too; its store is then left empty.
    }
  }
  // Records computed directly for a segment and a target of the input's
  // choosing: matching when the target is the one the call uses.
  const std::size_t direct = in.range<std::size_t>(0, 3);
  // Up to three records, each for a segment picked by the input; the same segment may be picked
  // again.
  for (std::size_t i = 0; i < direct && !input.segments.empty(); ++i) {
    const ContextSegment& s = input.segments[in.range<std::size_t>(0, input.segments.size() - 1)];
    const std::uint64_t n = s.tokens.size();
    // The target the call uses when this segment is the first one reduced.
    const std::uint64_t first = model_overflow(recount(input.segments, input.policy), input.policy);
    // The target the governor uses when this segment is reduced first: its count minus the whole
    // first overflow, or 0. With 10 tokens and an overflow of 4, that is 6; with 3 tokens it is 0.
    std::uint64_t target = n > first ? n - first : 0;
    // Half the time any target from 0 to n is used instead.
    if (in.flag()) target = in.range<std::uint64_t>(0, n);
    TransformProvenance r;
    r.operation_identity = operation_identity_of(input.policy, s, target, policy_hash);
    r.parent = s.identity;
    r.content_id = s.content_id;
    r.transform_id = input.policy.transform_id;
    r.model_id = input.policy.model_id;
    r.prompt_id = input.policy.prompt_id;
    r.policy_hash = policy_hash;
    // The stored loss is 0 half the time; otherwise it is an edge value that may pass the budget.
    r.loss = in.flag() ? 0 : edge_u64(in, 100);
    // An output of n or n + 1 tokens does not reduce, so such a record cannot match.
    r.output_tokens.assign(in.range<std::size_t>(0, n + 1), 42u);
    // Half the records get one mutated field.
    if (in.flag()) mutate(in, r, input.policy);
    add(input.store, r);
  }
  // An unrelated entry.
  if (in.flag()) {
    TransformProvenance r;
    // An operation identity of up to 20 input bytes, with only a parent set besides it.
    r.operation_identity = in.text(20);
    r.parent = identity(in);
    add(input.store, r);
  }
}

// One input in 16 uses the collision fixture in place of a decoded policy and segments. The
// script, the switches and the store are decoded for every input, in this fixed order.
Input decode(const std::uint8_t* data, std::size_t size) {
  ByteSource in(data, size);
  Input input;
  if (in.range<int>(0, 15) == 0) {
    // Two segments whose transforms share one operation identity.
    input.policy = collision_fixture::policy();
    input.segments = collision_fixture::segments();
  } else {
    input.policy = decode_policy(in);
    if (in.range<int>(0, 3) == 0) {
      // One list in four is built in bulk, with up to 120 segments.
      input.segments = bulk_segments(in);
    } else {
      // Otherwise up to 16 segments, each decoded on its own.
      const std::size_t count = in.range<std::size_t>(0, 16);
      for (std::size_t i = 0; i < count; ++i) input.segments.push_back(decode_segment(in));
    }
  }
  input.script = decode_script(in, input.policy);
  // Nine inputs in ten pass a transform, five in six a store, and one in four run in replay mode.
  input.with_transform = in.range<int>(0, 9) != 0;
  input.with_store = in.range<int>(0, 5) != 0;
  input.replay = in.range<int>(0, 3) == 0;
  // The store is filled only when one is passed.
  if (input.with_store) fill_store(in, input);
  return input;
}

// ------------------------------------------------------------------- call

enum class Escaped { kNothing, kInt, kCollision, kOther };

// Everything one governor run shows: its result or what escaped, the transform's calls, and the
// store afterwards. Two runs are compared field by field through ==.
struct Outcome {
  // Empty when the governor threw.
  std::optional<GovernanceResult> result;
  Escaped escaped = Escaped::kNothing;
  // The what() text of a caught standard exception.
  std::string what;
  // The transform's log, kept even when the governor threw.
  std::vector<Call> calls;
  // The store after the call, which starts as a copy of the input's store.
  ReplayStore store;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

using Governor = GovernanceResult (*)(const ContextPolicy&, const std::vector<ContextSegment>&,
                                      IContextTransform*, ReplayStore*, bool);

GovernanceResult library_govern(const ContextPolicy& policy,
                                const std::vector<ContextSegment>& segments,
                                IContextTransform* transform, ReplayStore* store, bool replay) {
  // govern called with the plain policy.
  return govern(policy, segments, transform, store, replay);
}

GovernanceResult prepared_govern(const ContextPolicy& policy,
                                 const std::vector<ContextSegment>& segments,
                                 IContextTransform* transform, ReplayStore* store, bool replay) {
  // The same call with the policy wrapped in PreparedPolicy, which must give the same outcome.
  return govern(PreparedPolicy(policy), segments, transform, store, replay);
}

// The same store behind the backend interface; what the backend holds after
// the call is copied back, and nothing when the call throws.
GovernanceResult backend_govern(const ContextPolicy& policy,
                                const std::vector<ContextSegment>& segments,
                                IContextTransform* transform, ReplayStore* store, bool replay) {
  if (store == nullptr) {
    // The cast selects govern's backend form, called with no backend.
    return govern(policy, segments, transform, static_cast<IReplayBackend*>(nullptr), replay);
  }
  MemoryReplayBackend backend(*store);
  GovernanceResult result = govern(policy, segments, transform, &backend, replay);
  *store = backend.store();
  return result;
}

// Runs one governor on a copy of the input's store, with a fresh scripted transform.
// invalid_argument is caught before std::exception because it is one; an int is caught on its own.
// Exceptions of any other type pass through run.
Outcome run(const Input& input, const std::vector<ContextSegment>& segments,
            Governor governor = library_govern) {
  Outcome out;
  out.store = input.store;
  ScriptedTransform transform(input.script);
  try {
    out.result = governor(input.policy, segments, input.with_transform ? &transform : nullptr,
                          input.with_store ? &out.store : nullptr, input.replay);
  } catch (int) {
    out.escaped = Escaped::kInt;
  } catch (const std::invalid_argument& e) {
    out.escaped = Escaped::kCollision;
    out.what = e.what();
  } catch (const std::exception& e) {
    out.escaped = Escaped::kOther;
    out.what = e.what();
  }
  // The log is taken after the call, so it holds the calls made before any throw.
  out.calls = std::move(transform.calls);
  return out;
}

// ----------------------------------------------------------------- oracle

bool reducible(OverflowPolicy policy, RetentionClass retention) {
  // Which retention classes each policy may reduce: TRUNCATE only EVICTABLE, SUMMARISE only
  // SUMMARISABLE, EXTERNALIZE both. REJECT and unknown values reduce none.
  switch (policy) {
    case OverflowPolicy::TRUNCATE:
      return retention == RetentionClass::EVICTABLE;
    case OverflowPolicy::SUMMARISE:
      return retention == RetentionClass::SUMMARISABLE;
    case OverflowPolicy::EXTERNALIZE:
      return retention == RetentionClass::EVICTABLE || retention == RetentionClass::SUMMARISABLE;
    default:
      return false;
  }
}

bool transforming(OverflowPolicy policy) {
  // Only these two policies call a transform; TRUNCATE cuts tokens itself.
  return policy == OverflowPolicy::SUMMARISE || policy == OverflowPolicy::EXTERNALIZE;
}

// The validation messages in the order govern must give them: the policy's messages first, then
// the segments' in list order. A segment can add more than one message, and each repeat of an
// identity adds another. A window of 0 with a reserve of 0 gives both window messages, since 0 >=
// 0.
std::vector<std::string> expected_validation(const ContextPolicy& p,
                                             const std::vector<ContextSegment>& segments) {
  std::vector<std::string> e;
  if (p.window == 0) e.emplace_back("context window must be positive");
  if (p.output_reserve >= p.window) e.emplace_back("output reserve must leave prompt capacity");
  if (transforming(p.overflow_policy) && p.transform_id.empty()) {
    e.emplace_back("transform policy requires an explicit engine or adapter id");
  }
  // Known policies are the values 0 to 3.
  if (static_cast<std::uint8_t>(p.overflow_policy) > 3)
    e.emplace_back("context overflow policy is unknown");
  std::set<std::string> seen;
  for (const ContextSegment& s : segments) {
    if (s.identity.empty() || !seen.insert(s.identity).second) {
      e.emplace_back("context segment identity is empty or duplicate");
    }
    if ((s.category == SegmentCategory::SYSTEM || s.category == SegmentCategory::INPUT) &&
        s.retention != RetentionClass::REQUIRED) {
      e.emplace_back("system and current input segments must be required");
    }
    // Known categories are the values 0 to 4.
    if (static_cast<std::uint8_t>(s.category) > 4)
      e.emplace_back("context segment category is unknown");
  }
  return e;
}

// ------------------------------------------------------------------ model

// The rules, written out literally and with no shortcut: a working copy of
// the segments, a full recount after every reduction, the eviction order by
// a stable sort on (sequence, identity), the records written one by one at
// commit. It must give exactly what govern gives.
bool model_byte_less(const std::string& a, const std::string& b) {
  // Compares bytes as unsigned, so a byte of 0x80 or above sorts after every ASCII byte, whether
  // char is signed or not.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// Validates and counts, then returns at once when the segments fit or the policy is REJECT.
// Otherwise it reduces segments in eviction order until they fit, recounting after each one. It
// then drops emptied segments, and writes the staged records only once the result is known to fit.
GovernanceResult model_govern(const ContextPolicy& policy,
                              const std::vector<ContextSegment>& segments,
                              IContextTransform* transform, ReplayStore* store, bool replay) {
  GovernanceResult result;
  std::vector<std::string>& errors = result.errors;
  errors = expected_validation(policy, segments);
  // An invalid call stops before any hashing or counting.
  if (!errors.empty()) return result;

  GovernedContext w;
  w.segments = segments;
  w.policy_hash = hash_policy(policy);
  w.accounting = model_account(w.segments, policy, errors);
  // An accounting overflow stops the call with its messages.
  if (!errors.empty()) return result;
  std::uint64_t v = model_overflow(w.accounting, policy);
  // A fitting call returns the segments unchanged, with nothing evicted or transformed.
  if (v == 0) {
    result.context = w;
    return result;
  }
  // REJECT reports the first overflow and changes nothing.
  if (policy.overflow_policy == OverflowPolicy::REJECT) {
    errors.push_back("context budget exceeded by " + std::to_string(v) + " tokens");
    return result;
  }

  std::vector<std::size_t> order(w.segments.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorted by sequence, then by identity bytes. Validation has already refused duplicate
  // identities, so no two segments tie.
  std::stable_sort(order.begin(), order.end(), [&w](std::size_t l, std::size_t r) {
    const ContextSegment& a = w.segments[l];
    const ContextSegment& b = w.segments[r];
    if (a.sequence != b.sequence) return a.sequence < b.sequence;
    return model_byte_less(a.identity, b.identity);
  });

  std::vector<TransformProvenance> staged;
  for (const std::size_t index : order) {
    // Stops as soon as nothing overflows, so later segments stay whole.
    if (v == 0) break;
    ContextSegment& s = w.segments[index];
    const TokenAccounting& a = w.accounting;
    const auto c = static_cast<std::size_t>(s.category);
    // A segment is a candidate only while its own category is over its cap, or while the prompt or
    // KV total is over its budget. When only another category's cap is exceeded, the segment is
    // passed over. window - output_reserve cannot wrap, because validation refused any reserve at
    // or above the window.
    const bool candidate =
        (policy.category_caps[c] != 0 && a.by_category[c] > policy.category_caps[c]) ||
        a.prompt_total > policy.window - policy.output_reserve ||
        (policy.kv_budget != 0 && a.kv_total > policy.kv_budget);
    if (!candidate || !reducible(policy.overflow_policy, s.retention)) continue;
    if (policy.overflow_policy == OverflowPolicy::TRUNCATE) {
      // Removes min(count, v) of the oldest tokens. With 5 tokens, v = 3 keeps the newest 2, and v
      // = 7 empties the segment and lists it as evicted.
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(s.tokens.size(), v));
      s.tokens.erase(s.tokens.begin(), s.tokens.begin() + static_cast<std::ptrdiff_t>(k));
      if (s.tokens.empty()) w.evicted.push_back(s.identity);
    } else {
      // Empty segments are never sent to a transform.
      if (s.tokens.empty()) continue;
      const std::uint64_t n = s.tokens.size();
      // The target is the count the segment would need to meet the overflow alone: 8 tokens with v
      // = 3 give 5. When v is at least n, the target is 0.
      const std::uint64_t target = n > v ? n - v : 0;
      const std::string op = operation_identity_of(policy, s, target, w.policy_hash);
      std::optional<TransformProvenance> r;
      // Without a store, every reduction needs a fresh apply call.
      if (store != nullptr) r = lookup(*store, op);
      if (r) {
        // A stored record is used only when it matches the segment, the policy and its hash,
        // reduces the tokens, and stays within a nonzero loss budget. Any mismatch fails the whole
        // call.
        const bool matches = r->parent == s.identity && r->content_id == s.content_id &&
                             r->transform_id == policy.transform_id &&
                             r->model_id == policy.model_id && r->prompt_id == policy.prompt_id &&
                             r->policy_hash == w.policy_hash && r->output_tokens.size() < n &&
                             (policy.loss_budget == 0 || r->loss <= policy.loss_budget);
        if (!matches) {
          errors.emplace_back("stored context transform provenance does not match request");
          return result;
        }
        // Only the returned copy is marked replayed; the store itself is not changed.
        r->replayed = true;
      } else {
        if (replay) {
          // The message names the missing operation identity.
          errors.push_back("replay is missing stored context transform " + op);
          return result;
        }
        if (transform == nullptr) {
          errors.emplace_back("context transform is unavailable");
          return result;
        }
        TransformResult out;
        try {
          // Only standard exceptions become messages. An int thrown by apply passes out of the
          // model, as check expects it to pass out of govern.
          out =
              transform->apply(TransformRequest{policy.overflow_policy, s, target, w.policy_hash});
        } catch (const std::exception& e) {
          errors.push_back(std::string("context transform failed: ") +
                           (e.what() == nullptr ? "" : e.what()));
          return result;
        }
        // An output as long as the input, or longer, fails.
        if (out.tokens.size() >= n) {
          errors.emplace_back("context transform did not reduce tokens");
          return result;
        }
        r = TransformProvenance{op,
                                s.identity,
                                s.content_id,
                                policy.transform_id,
                                policy.model_id,
                                policy.prompt_id,
                                w.policy_hash,
                                out.loss,
                                out.tokens,
                                false};
        // A loss budget of 0 means no limit.
        if (policy.loss_budget != 0 && r->loss > policy.loss_budget) {
          errors.emplace_back("context transform exceeds declared loss budget");
          return result;
        }
        // Only fresh records are staged; replayed ones are already in the store.
        staged.push_back(*r);
      }
      s.tokens = r->output_tokens;
      w.transforms.push_back(*r);
    }
    // A full recount after each reduction decides the next candidate test and whether to go on.
    w.accounting = model_account(w.segments, policy, errors);
    v = model_overflow(w.accounting, policy);
  }

  // Segments with no tokens are dropped here, including ones that had none from the start.
  std::vector<ContextSegment> kept;
  for (const ContextSegment& s : w.segments) {
    if (!s.tokens.empty()) kept.push_back(s);
  }
  w.segments = kept;
  w.accounting = model_account(w.segments, policy, errors);
  // If what is left is still over budget, the call fails and nothing is stored.
  if (model_overflow(w.accounting, policy) != 0) {
    errors.emplace_back("context cannot fit without dropping required or protected information");
    return result;
  }
  // Stops on any accounting messages raised by the recounts.
  if (!errors.empty()) return result;
  if (store != nullptr) {
    // record throws invalid_argument on a collision. The exception escapes the model, with the
    // records before it already written.
    for (const TransformProvenance& r : staged) record(*store, r);
  }
  result.context = w;
  return result;
}

// Which part of two outcomes differs, for the report.
void compare_with_model(const Outcome& got, const Outcome& model) {
  // Returns when the outcomes are equal. Otherwise it checks the parts one by one, so the first
  // differing part names the failure. If every listed part agrees, some field not listed here
  // differs.
  if (got == model) return;
  expect(got.escaped == model.escaped && got.what == model.what,
         "govern and the model let different exceptions escape");
  expect(got.calls == model.calls, "govern and the model made different transform calls");
  expect(got.store == model.store, "govern and the model left different stores");
  expect(got.result.has_value() == model.result.has_value(),
         "govern and the model disagree on returning");
  const GovernanceResult& g = *got.result;
  const GovernanceResult& m = *model.result;
  expect(g.errors == m.errors, "govern and the model give different messages");
  expect(g.context.has_value() == m.context.has_value(),
         "govern and the model disagree on a context");
  expect(g.context->segments == m.context->segments,
         "govern and the model keep different segments");
  expect(g.context->evicted == m.context->evicted, "govern and the model evict differently");
  expect(g.context->transforms == m.context->transforms,
         "govern and the model record different transforms");
  expect(g.context->accounting == m.context->accounting,
         "govern and the model account differently");
  broken("govern and the model differ");
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Returns the first segment with that identity, or null.
const ContextSegment* find_segment(const std::vector<ContextSegment>& segments,
                                   const std::string& id) {
  for (const ContextSegment& s : segments) {
    if (s.identity == id) return &s;
  }
  return nullptr;
}

// The fresh record a successful apply call turns into.
TransformProvenance fresh_record(const Input& input, const Call& call, std::uint64_t policy_hash) {
  // Builds the record in the model's field order, from the request handed to apply and the result
  // it returned, with replayed false.
  return {operation_identity_of(input.policy, call.request.segment, call.request.target_tokens,
                                policy_hash),
          call.request.segment.identity,
          call.request.segment.content_id,
          input.policy.transform_id,
          input.policy.model_id,
          input.policy.prompt_id,
          policy_hash,
          call.result->loss,
          call.result->tokens,
          false};
}

// Checks every apply call against the input.
void check_calls(const Input& input, const Outcome& out, std::uint64_t policy_hash) {
  // Replay mode allows no apply call at all.
  if (input.replay) expect(out.calls.empty(), "apply called in replay mode");
  std::set<std::string> visited;
  for (std::size_t i = 0; i < out.calls.size(); ++i) {
    const TransformRequest& request = out.calls[i].request;
    expect(visited.insert(request.segment.identity).second, "apply called twice for one segment");
    // Only the last call may have thrown, because the governor must stop after a failed apply.
    expect(i + 1 == out.calls.size() || out.calls[i].result.has_value(),
           "apply called after a failed apply");
    const ContextSegment* original = find_segment(input.segments, request.segment.identity);
    // The request must carry the caller's segment exactly as passed, not a changed copy.
    expect(original != nullptr && *original == request.segment,
           "request segment is not the caller's segment");
    expect(transforming(input.policy.overflow_policy) &&
               request.overflow_policy == input.policy.overflow_policy,
           "apply called under a policy that transforms nothing");
    expect(reducible(input.policy.overflow_policy, original->retention),
           "apply called for an irreducible segment");
    // A target at or above the count would ask for no reduction.
    expect(!original->tokens.empty() && request.target_tokens < original->tokens.size(),
           "request target is not below the segment's count");
    expect(request.policy_hash == policy_hash, "request carries another policy hash");
    if (input.with_store) {
      const std::string op =
          operation_identity_of(input.policy, request.segment, request.target_tokens, policy_hash);
      // A call is allowed only for an operation the input store had no record of.
      expect(!lookup(input.store, op).has_value(), "apply called although a stored record exists");
    }
  }
}

// Checks a returned context against the input, the calls and the store.
void check_success(const Input& input, const Outcome& out, const GovernedContext& ctx,
                   std::uint64_t policy_hash, std::uint64_t first_overflow) {
  const ContextPolicy& p = input.policy;
  expect(ctx.policy_hash == policy_hash, "context policy hash differs from hash_policy");

  // Accounting equals a recount, and every budget holds.
  const TokenAccounting c = recount(ctx.segments, p);
  expect(ctx.accounting.by_category == c.by_category,
         "accounting by category differs from a recount");
  expect(ctx.accounting.prompt_total == c.prompt_total, "prompt total differs from a recount");
  expect(ctx.accounting.kv_total == c.prompt_total, "kv total differs from the prompt total");
  expect(ctx.accounting.output_reserve == p.output_reserve,
         "accounting output reserve differs from the policy");
  // window - output_reserve cannot wrap here, because a returned context means validation passed.
  expect(c.prompt_total <= p.window - p.output_reserve, "prompt uses the output reserve");
  expect(p.kv_budget == 0 || c.prompt_total <= p.kv_budget, "prompt exceeds the kv budget");
  for (std::size_t i = 0; i < 5; ++i) {
    expect(p.category_caps[i] == 0 || c.by_category[i] <= p.category_caps[i],
           "category exceeds its cap");
  }

  // A call that fit from the start must return the caller's segments untouched and leave the store
  // as found.
  if (first_overflow == 0) {
    expect(ctx.segments == input.segments, "a fitting call was not committed unchanged");
    expect(ctx.evicted.empty() && ctx.transforms.empty() && out.calls.empty(),
           "a fitting call reduced something");
    expect(!input.with_store || out.store == input.store, "a fitting call wrote the store");
    return;
  }
  // A call that overflowed can return a context only under a reducing policy.
  expect(p.overflow_policy != OverflowPolicy::REJECT, "REJECT returned a context for an overflow");

  // Transform records: each for a distinct reducible segment, within the loss
  // budget, and either a stored record replayed or a fresh apply, in order.
  std::map<std::string, const TransformProvenance*> by_parent;
  std::size_t fresh = 0;
  // The expected store is the old store plus each fresh record, in order.
  ReplayStore expected_store = input.store;
  for (const TransformProvenance& r : ctx.transforms) {
    expect(transforming(p.overflow_policy), "transform record under a non-transforming policy");
    expect(by_parent.emplace(r.parent, &r).second, "two transform records for one segment");
    const ContextSegment* original = find_segment(input.segments, r.parent);
    expect(original != nullptr && reducible(p.overflow_policy, original->retention),
           "transform record for an irreducible segment");
    expect(r.content_id == original->content_id && r.transform_id == p.transform_id &&
               r.model_id == p.model_id && r.prompt_id == p.prompt_id &&
               r.policy_hash == policy_hash,
           "transform record does not match the policy and segment");
    expect(r.output_tokens.size() < original->tokens.size(), "transform record did not reduce");
    expect(p.loss_budget == 0 || r.loss <= p.loss_budget,
           "transform record exceeds the loss budget");
    if (r.replayed) {
      expect(input.with_store, "replayed record without a store");
      // The stored record, once marked replayed, must equal the context's record in every field.
      std::optional<TransformProvenance> stored = lookup(input.store, r.operation_identity);
      expect(stored.has_value(), "replayed record is not in the store");
      stored->replayed = true;
      expect(*stored == r, "replayed record differs from the stored one");
    } else {
      expect(!input.replay, "fresh record in replay mode");
      // Fresh records match the apply calls one to one and in order: the k-th fresh record comes
      // from the k-th call.
      expect(fresh < out.calls.size() && out.calls[fresh].result.has_value(),
             "fresh record without an apply call");
      expect(r == fresh_record(input, out.calls[fresh], policy_hash),
             "fresh record differs from its apply call");
      ++fresh;
      if (input.with_store) Quillon::Core::Orchestration::record(expected_store, r);
    }
  }
  // Every apply call must have left a fresh record.
  expect(fresh == out.calls.size(), "an apply call left no record");
  if (input.with_store)
    expect(out.store == expected_store, "store is not the old store plus the fresh records");

  // Evicted identities: truncated EVICTABLE segments, each once.
  std::set<std::string> evicted;
  // Only TRUNCATE evicts, only EVICTABLE segments, each at most once, and no evicted segment stays
  // in the context.
  for (const std::string& id : ctx.evicted) {
    const ContextSegment* original = find_segment(input.segments, id);
    expect(p.overflow_policy == OverflowPolicy::TRUNCATE && original != nullptr &&
               original->retention == RetentionClass::EVICTABLE && evicted.insert(id).second,
           "evicted lists a segment truncation may not empty");
    expect(find_segment(ctx.segments, id) == nullptr, "an evicted segment is still in the context");
  }

  // Segments: the caller's, in the caller's order, each unchanged, truncated
  // from the front, or replaced by its transform's output; only empty ones
  // are gone.
  std::size_t next = 0;
  // Walks the caller's segments and the context's in step. A caller's segment that is not next in
  // the context must have been emptied, which also checks that the caller's order is kept.
  for (const ContextSegment& original : input.segments) {
    const bool kept =
        next < ctx.segments.size() && ctx.segments[next].identity == original.identity;
    const auto record = by_parent.find(original.identity);
    const bool protected_class = original.retention == RetentionClass::REQUIRED ||
                                 original.retention == RetentionClass::PROTECTED;
    if (!kept) {
      // A segment counts as emptied when it was empty from the start, was evicted, or was
      // transformed to no tokens.
      const bool emptied = original.tokens.empty() || evicted.count(original.identity) != 0 ||
                           (record != by_parent.end() && record->second->output_tokens.empty());
      expect(emptied, "a segment with tokens left the context");
      expect(!protected_class || original.tokens.empty(),
             "required or protected content was dropped");
      continue;
    }
    const ContextSegment& now = ctx.segments[next++];
    expect(!now.tokens.empty(), "an empty segment stayed after fitting");
    expect(now.category == original.category && now.retention == original.retention &&
               now.sequence == original.sequence && now.content_id == original.content_id,
           "a kept segment changed more than its tokens");
    if (protected_class)
      expect(now.tokens == original.tokens, "required or protected content was reduced");
    // A segment with unchanged tokens needs no further check.
    if (now.tokens == original.tokens) continue;
    expect(reducible(p.overflow_policy, original.retention), "an irreducible segment was reduced");
    if (p.overflow_policy == OverflowPolicy::TRUNCATE) {
      // Truncation must keep a proper suffix of the original tokens.
      expect(now.tokens.size() < original.tokens.size() &&
                 std::equal(now.tokens.begin(), now.tokens.end(),
                            original.tokens.end() - static_cast<std::ptrdiff_t>(now.tokens.size())),
             "truncation kept something other than the newest tokens");
    } else {
      // A transformed segment holds exactly its record's output.
      expect(record != by_parent.end() && now.tokens == record->second->output_tokens,
             "a transformed segment does not hold its transform's output");
    }
  }
  // The walk must use up every segment in the context.
  expect(next == ctx.segments.size(), "the context holds segments the caller did not pass");
}

// A failed call must leave the store as found. Invalid calls have their messages checked in check.
// A valid call fails with exactly one message, which must match the cause the outcome shows.
void check_failure(const Input& input, const Outcome& out, const std::vector<std::string>& errors,
                   std::uint64_t first_overflow, bool valid) {
  expect(!input.with_store || out.store == input.store, "a failed call changed the store");
  if (!valid) return;
  static const char* const kExact[] = {
      "context cannot fit without dropping required or protected information",
      "stored context transform provenance does not match request",
      "context transform is unavailable",
      "context transform did not reduce tokens",
      "context transform exceeds declared loss budget",
  };
  expect(errors.size() == 1, "a valid call failed with more than one message");
  const std::string& e = errors.front();
  // REJECT states the first overflow in its message.
  if (input.policy.overflow_policy == OverflowPolicy::REJECT) {
    expect(e == "context budget exceeded by " + std::to_string(first_overflow) + " tokens",
           "reject message does not state the overflow");
    return;
  }
  // A call that fit from the start cannot fail.
  expect(first_overflow != 0, "a fitting call failed");
  // When the last call threw, the message is "context transform failed: " followed by the recorded
  // text, which is empty for a null what().
  if (!out.calls.empty() && !out.calls.back().result) {
    expect(e == "context transform failed: " + out.calls.back().thrown,
           "a throwing transform was not reported with its message");
    return;
  }
  // The replay-missing message may only come in replay mode.
  if (starts_with(e, "replay is missing stored context transform ")) {
    expect(input.replay, "missing-record message without replay mode");
    return;
  }
  bool known = false;
  for (const char* k : kExact) known = known || e == k;
  expect(known, "unknown failure message");
  // "Unavailable" may only come when no transform was passed.
  if (e == "context transform is unavailable")
    expect(!input.with_transform, "transform reported unavailable");
}

void check(const Input& input, const std::vector<ContextSegment>& caller_segments,
           const Outcome& out) {
  // The governor must leave the caller's list unchanged.
  expect(caller_segments == input.segments, "the caller's segments were modified");
  const std::uint64_t policy_hash = hash_policy(input.policy);
  const std::vector<std::string> validation = expected_validation(input.policy, input.segments);
  // The overflow before any reduction, recounted here.
  const std::uint64_t first_overflow =
      model_overflow(recount(input.segments, input.policy), input.policy);
  // An invalid call must not reach the transform.
  if (!validation.empty()) expect(out.calls.empty(), "apply called for an invalid call");
  check_calls(input, out, policy_hash);

  switch (out.escaped) {
    case Escaped::kNothing:
      break;
    case Escaped::kInt:
      // An int may escape only from a failed last call that recorded no text, and the store must
      // stay as found.
      expect(!out.calls.empty() && !out.calls.back().result && out.calls.back().thrown.empty(),
             "an int escaped that apply did not throw");
      expect(!input.with_store || out.store == input.store,
             "a propagated exception left the store changed");
      return;
    case Escaped::kCollision: {
      // The only invalid_argument allowed is a collision of two operation identities at commit.
      expect(out.what == "context replay operation identity collision",
             "unexpected invalid_argument");
      // Records before the colliding one stay; it and later ones do not.
      ReplayStore expected = input.store;
      bool collided = false;
      // Replays the fresh records onto the old store until one collides. The records before the
      // collision must be stored, and none from it on.
      for (const Call& call : out.calls) {
        expect(call.result.has_value(), "collision after a failed apply");
        try {
          Quillon::Core::Orchestration::record(expected, fresh_record(input, call, policy_hash));
        } catch (const std::invalid_argument&) {
          collided = true;
          break;
        }
      }
      // A collision requires a store, and it must actually occur in the replay.
      expect(collided && input.with_store && out.store == expected,
             "collision left the store in another state");
      return;
    }
    case Escaped::kOther:
      // Any other escaped standard exception is printed and fails.
      std::fprintf(stderr, "escaped: %s\n", out.what.c_str());
      broken("a standard exception escaped govern");
  }

  const GovernanceResult& r = *out.result;
  // A returned result holds either a context or messages, never both and never neither.
  expect(r.context.has_value() != !r.errors.empty(),
         "result must hold exactly one of context and errors");
  if (!validation.empty()) {
    // An invalid call must give exactly the expected validation messages.
    expect(r.errors == validation, "validation messages differ");
  }
  if (r.context) {
    check_success(input, out, *r.context, policy_hash, first_overflow);
  } else {
    check_failure(input, out, r.errors, first_overflow, validation.empty());
  }
}

}  // namespace

// Decodes once, then runs govern twice, the model, the prepared policy and the backend on the same
// input. Each run gets its own copy of the store and its own transform.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Input input = decode(data, size);
  // A separate copy is passed, so check can see whether govern changed it.
  const std::vector<ContextSegment> segments = input.segments;
  const Outcome first = run(input, segments);
  check(input, segments, first);
  // The same inputs, a fresh store copy and a fresh transform: the same result.
  const Outcome second = run(input, segments);
  // govern must give the same outcome every time, down to the calls and the store.
  expect(first == second, "two identical calls disagree");
  // The model must agree with govern in every part.
  compare_with_model(first, run(input, segments, model_govern));
  expect(run(input, segments, prepared_govern) == first,
         "a prepared policy and the plain one disagree");
  // A backend answers alike, except that a collision stores nothing at all.
  Outcome through_backend = run(input, segments, backend_govern);
  // A backend commits nothing on a collision, so its store must equal the input's. It is then set
  // to the in-memory run's store, so the rest of the outcome can be compared whole.
  if (first.escaped == Escaped::kCollision) {
    expect(through_backend.store == input.store, "a backend kept part of a colliding commit");
    through_backend.store = first.store;
  }
  expect(through_backend == first, "a replay backend and the in-memory store disagree");
  return 0;
}
