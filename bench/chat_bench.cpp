// fit on chat conversations of 100 to 10,000 messages, with a SentencePiece
// model trained from the repository's corpus, each case timed against its
// floor in the same iterations. Texts are the corpus's lines, each message
// made distinct by its number, so every call has all of them to encode.
// Counters:
//   cold_ratio  fit with no encoding cache / (encoding every distinct text
//               once + govern on the same segments): the cost of the chat
//               layer over the work any caller must do; target <= 1.3
//   warm_ratio  fit with every text in the encoding cache / govern on the
//               same segments: the cost of a runtime's call every turn;
//               target <= 3. "warm" lends the list, so fit copies the
//               messages it keeps; "handed" gives it over (a runtime that
//               keeps the returned list as its history), so they move;
//               "held" fits a ChatConversation that holds the list, whose
//               messages were checked and counted by an earlier call, and
//               returns a view of them.
//               govern is timed in the same iterations, after fit, so that
//               both see the same moments of a shared machine; but fit's
//               work leaves govern's segments out of the processor's caches
//               and its allocations in another state, which slows it
//   alone_ratio fit / govern timed in a loop of its own after the
//               iterations, its segments and heap warm: the strict measure
//               of the same target
//   copy_ratio  copying the returned list once / govern on the same
//               segments: what lending the list costs over handing it over
// Times are the thread's CPU time. The policy is TRUNCATE with a window that forces about half of the
// history out.
#include <benchmark/benchmark.h>

#include <chrono>     // std::chrono::steady_clock
#include <ctime>      // clock_gettime
#include <cstddef>    // std::size_t
#include <fstream>    // std::ifstream
#include <random>     // std::mt19937_64
#include <string>     // std::string
#include <vector>     // std::vector

#include "context_governor/chat.h"
#include "context_governor/govern.h"
#include "context_governor/identity.h"
#include "context_governor/sentencepiece_tokenizer.h"

namespace {

using namespace Quillon::Core::Orchestration;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The calling thread's CPU time: the machine these run on is shared, and
// time other processes take must not enter the ratios.
Clock::time_point cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

std::vector<std::string> corpus_lines() {
  std::ifstream in(CONTEXT_GOVERNOR_CHAT_BENCH_CORPUS);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// A system prompt, then user and assistant turns; every eighth answer is a
// tool call with its result; the last message is the current user turn.
json conversation(std::size_t count) {
  static const std::vector<std::string> lines = corpus_lines();
  std::mt19937_64 random(count);
  const auto text = [&](std::size_t i, int parts) {
    std::string out = "#";
    out += std::to_string(i);
    for (int p = 0; p < parts; ++p) {
      out += ' ';
      out += lines[random() % lines.size()];
    }
    return out;
  };
  json messages = json::array();
  messages.push_back({{"role", "system"}, {"content", text(0, 2)}});
  bool user_next = true;
  std::size_t turn = 0;
  while (messages.size() < count) {
    const std::size_t i = messages.size();
    const bool user = user_next || i + 1 >= count;
    user_next = !user;
    if (!user) ++turn;
    if (user && i + 1 >= count && messages.back()["role"] == "user") break;
    if (user) {
      messages.push_back({{"role", "user"}, {"content", text(i, 1)}});
    } else if (turn % 8 == 0 && i + 2 < count) {
      std::string id = "call";
      id += std::to_string(i);
      messages.push_back(
          {{"role", "assistant"},
           {"content", nullptr},
           {"tool_calls",
            json::array({{{"id", id},
                          {"type", "function"},
                          {"function", {{"name", "search"}, {"arguments", json{{"q", text(i, 0)}}.dump()}}}}})}});
      messages.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", text(i + 1, 2)}});
    } else {
      messages.push_back({{"role", "assistant"}, {"content", text(i, 2)}});
    }
  }
  return messages;
}

// Every text fit encodes, once each: the floor's encoding work.
std::vector<std::string> texts_of(const json& messages) {
  std::vector<std::string> texts = {"system", "user", "assistant", "tool"};
  for (const json& m : messages) {
    if (m["content"].is_string()) texts.push_back(m["content"]);
    if (m.contains("tool_calls")) {
      for (const json& c : m["tool_calls"]) {
        texts.push_back(c["function"]["name"]);
        texts.push_back(c["function"]["arguments"]);
      }
    }
  }
  return texts;
}

// The segments fit hands govern, built here from a filled cache so that the
// floor's govern call does the same work.
std::vector<ContextSegment> segments_of(const json& messages, const ChatOptions& options,
                                        const ChatEncodingCache& cache,
                                        const ContextPolicy& policy) {
  ChatOptions counting = options;
  counting.cache = const_cast<ChatEncodingCache*>(&cache);
  // fit's own segments are those of its governance result when nothing is
  // reduced: govern commits them unchanged under a roomy window.
  ContextPolicy roomy = policy;
  roomy.window = std::uint64_t{1} << 40;
  struct Unused final : ITokenizer {
    std::vector<TokenId> encode(std::string_view) override { throw std::runtime_error("uncached"); }
    std::string decode(std::span<const TokenId>) override { return {}; }
  } uncached;
  ChatFitResult result = fit(messages, nullptr, roomy, counting, uncached, nullptr, nullptr, false);
  if (!result.governance.context) return {};
  return std::move(result.governance.context->segments);
}

enum class Mode { COLD, WARM, HANDED, HELD };

void BM_chat_fit(benchmark::State& state, Mode mode) {
  const bool warm = mode != Mode::COLD;
  const auto count = static_cast<std::size_t>(state.range(0));
  SentencePieceTokenizer tokenizer(CONTEXT_GOVERNOR_CHAT_BENCH_MODEL);
  const json messages = conversation(count);
  const std::vector<std::string> texts = texts_of(messages);

  ChatOptions options;
  options.profile = ChatProfile::ALTERNATING;
  ChatEncodingCache cache;
  options.cache = &cache;
  ContextPolicy policy;
  policy.output_reserve = 512;
  policy.overflow_policy = OverflowPolicy::TRUNCATE;
  policy.window = std::uint64_t{1} << 40;
  const ChatFitResult sized = fit(messages, nullptr, policy, options, tokenizer, nullptr, nullptr, false);
  if (!sized.messages) {
    state.SkipWithError(("the sizing call failed: " + sized.errors.front()).c_str());
    return;
  }
  const std::uint64_t history = sized.before.by_category[2] + sized.before.by_category[4];
  policy.window = sized.before.total - history / 2 + policy.output_reserve;
  const std::vector<ContextSegment> segments = segments_of(messages, options, cache, policy);
  if (segments.empty()) {
    state.SkipWithError("the segments could not be rebuilt");
    return;
  }
  if (!warm) options.cache = nullptr;
  ChatConversation held(tokenizer);
  ChatOptions held_options = options;
  held_options.cache = nullptr;
  if (mode == Mode::HELD) {
    (void)held.assign(messages);
    if (held.fit(nullptr, policy, held_options, nullptr, nullptr, false).errors.size() != 0) {
      state.SkipWithError("the held conversation's first call failed");
      return;
    }
  }

  // One govern call on fit's segments, timed: the floor's and the ratios'.
  const auto time_govern = [&] {
    const Clock::time_point t0 = cpu_now();
    {
      GovernanceResult result = govern(policy, segments, nullptr, nullptr, false);
      benchmark::DoNotOptimize(result);
    }
    return seconds(cpu_now() - t0);
  };

  double fit_seconds = 0;
  double encode_seconds = 0;
  double govern_seconds = 0;
  double copy_seconds = 0;
  std::size_t kept = 0;
  for (auto _ : state) {
    json handed;
    if (mode == Mode::HANDED) handed = messages;
    const Clock::time_point t0 = cpu_now();
    json returned;
    if (mode == Mode::HELD) {
      ChatConversationResult result =
          held.fit(nullptr, policy, held_options, nullptr, nullptr, false);
      kept = result.messages ? result.messages->size() : 0;
      benchmark::DoNotOptimize(result);
    } else {
      ChatFitResult result =
          mode == Mode::HANDED
              ? fit(std::move(handed), nullptr, policy, options, tokenizer, nullptr, nullptr, false)
              : fit(messages, nullptr, policy, options, tokenizer, nullptr, nullptr, false);
      kept = result.messages ? result.messages->size() : 0;
      if (result.messages) returned = std::move(*result.messages);
      benchmark::DoNotOptimize(result);
    }
    const Clock::time_point t1 = cpu_now();
    {
      json copy = returned;  // what handing back the kept messages costs
      benchmark::DoNotOptimize(copy);
    }
    copy_seconds += seconds(cpu_now() - t1);
    const Clock::time_point t1e = cpu_now();
    if (!warm) {
      for (const std::string& text : texts) {
        std::vector<TokenId> tokens = tokenizer.encode(text);
        benchmark::DoNotOptimize(tokens);
      }
    }
    const Clock::time_point t2 = cpu_now();
    govern_seconds += time_govern();
    state.SetIterationTime(seconds(t1 - t0));
    fit_seconds += seconds(t1 - t0);
    encode_seconds += seconds(t2 - t1e);
  }
  if (kept == 0 || kept >= count) state.SkipWithError("the fitted list is not a reduced one");
  double alone_seconds = 0;
  if (warm) {
    for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) alone_seconds += time_govern();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
  if (warm) {
    state.counters["warm_ratio"] = fit_seconds / govern_seconds;
    state.counters["alone_ratio"] = fit_seconds / alone_seconds;
    state.counters["copy_ratio"] = copy_seconds / govern_seconds;
  } else {
    state.counters["cold_ratio"] = fit_seconds / (encode_seconds + govern_seconds);
    state.counters["encode_share"] = encode_seconds / (encode_seconds + govern_seconds);
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : {100, 1'000, 10'000}) b->Arg(n);
  b->UseManualTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(BM_chat_fit, cold, Mode::COLD)->Apply(sizes);
BENCHMARK_CAPTURE(BM_chat_fit, warm, Mode::WARM)->Apply(sizes);
BENCHMARK_CAPTURE(BM_chat_fit, handed, Mode::HANDED)->Apply(sizes);
BENCHMARK_CAPTURE(BM_chat_fit, held, Mode::HELD)->Apply(sizes);

}  // namespace
