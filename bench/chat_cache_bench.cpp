// A simulated agent conversation of 200 turns at the window: a system prompt
// of 10k tokens, 100k tokens of capacity for the history, and about 2k new
// tokens a turn (a short user turn, a tool call, its result, an answer),
// fitted before each of the model's two calls a turn under TRUNCATE. Each
// strategy is one run of the whole conversation; its counters say what a
// provider's prompt cache makes of the requests:
//   cached_share   mean share of each request's tokens that is a
//                  byte-identical prefix (whole messages) of the previous
//                  request; target >= 0.9 for the held cut at low water 0.7
//   cut_moves      requests whose output does not extend the previous one;
//                  target for the held cut <= ceil(200 * 2k / (0.3 * 100k)) + 1
//   kept_tokens    mean tokens a request sends
//   anthropic_cost mean cost of a request in uncached input tokens: cache
//                  reads at 0.1, the rest written to the cache at 1.25
//   openai_cost    the same with cached tokens at 0.5 and the rest at 1
//   agrees         1 when a ChatConversation held through the same turns
//                  gave every request the list call gave (held cut runs)
// Tokens are words (WordTokenizer). BM_ChatPromptCacheSentencePiece runs the
// same conversation with the SentencePiece model trained from the
// repository's corpus, its texts made of the corpus's words and scaled so
// that the token counts stay those above.
#include <benchmark/benchmark.h>

#include <algorithm>  // std::min
#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint64_t
#include <fstream>  // std::ifstream
#include <functional>  // std::function
#include <memory>   // std::unique_ptr
#include <string>   // std::string
#include <unordered_map>  // std::unordered_map
#include <vector>   // std::vector

#include "chat_test_support.h"
#include "context_governor/chat.h"
#ifdef CONTEXT_GOVERNOR_CHAT_BENCH_MODEL
#include "context_governor/sentencepiece_tokenizer.h"
#endif

namespace {

using namespace Quillon::Core::Orchestration;
using nlohmann::json;
using Testing::WordTokenizer;

constexpr std::size_t kTurns = 200;
constexpr std::uint64_t kSystemTokens = 10000;
constexpr std::uint64_t kHistory = 100000;
constexpr std::uint64_t kReserve = 4000;

std::string text(const std::string& tag, std::size_t words) {
  std::string out;
  for (std::size_t i = 0; i < words; ++i) {
    if (i > 0) out += ' ';
    out += tag;
    out += std::to_string(i % 97);
  }
  return out;
}

// A message as counted with the default framing: 3, its role, its texts;
// each message's count is worked out once.
class Costs {
 public:
  explicit Costs(ITokenizer& tokenizer) : tokenizer_(tokenizer) {}

  std::uint64_t operator()(const json& m, const std::string& dumped) {
    const auto found = known_.find(dumped);
    if (found != known_.end()) return found->second;
    std::uint64_t n = 3 + count(m["role"].get<std::string>());
    if (m["content"].is_string()) n += count(m["content"].get<std::string>());
    if (m.contains("tool_calls")) {
      for (const json& c : m["tool_calls"]) {
        n += count(c["function"]["name"].get<std::string>()) +
             count(c["function"]["arguments"].get<std::string>());
      }
    }
    known_.emplace(dumped, n);
    return n;
  }

 private:
  std::uint64_t count(const std::string& text) { return tokenizer_.encode(text).size(); }

  ITokenizer& tokenizer_;
  std::unordered_map<std::string, std::uint64_t> known_;
};

struct Tally {
  double share = 0;
  std::uint64_t moves = 0;
  double kept = 0;
  double anthropic = 0;
  double openai = 0;
  std::size_t requests = 0;
  std::vector<std::string> previous;  // the previous request's messages

  void add(const json& output, Costs& cost) {
    std::vector<std::string> now;
    std::uint64_t total = 3;  // reply priming
    std::uint64_t prefix = 0;
    std::size_t matched = 0;  // leading messages the previous request sent the same
    for (std::size_t i = 0; i < output.size(); ++i) {
      now.push_back(output[i].dump());
      const std::uint64_t c = cost(output[i], now.back());
      total += c;
      if (matched == i && i < previous.size() && previous[i] == now.back()) {
        ++matched;
        prefix += c;
      }
    }
    if (!previous.empty() && matched < previous.size()) ++moves;
    share += static_cast<double>(prefix) / static_cast<double>(total);
    kept += static_cast<double>(total);
    anthropic += 0.1 * static_cast<double>(prefix) + 1.25 * static_cast<double>(total - prefix);
    openai += 0.5 * static_cast<double>(prefix) + static_cast<double>(total - prefix);
    ++requests;
    previous = std::move(now);
  }
};

// `tokenizer` makes a fresh tokenizer; `text(tag, tokens)` a text of about
// that many tokens, distinct for each tag.
void run_conversation(benchmark::State& state,
                      const std::function<std::unique_ptr<ITokenizer>()>& tokenizer,
                      const std::function<std::string(const std::string&, std::size_t)>& text) {
  const bool held = state.range(0) != 0;
  const double low_water = static_cast<double>(state.range(0)) / 10.0;
  ContextPolicy policy;
  policy.window = kSystemTokens + kHistory + kReserve;
  policy.output_reserve = kReserve;
  policy.overflow_policy = OverflowPolicy::TRUNCATE;
  ChatOptions options;
  options.prompt_cache = held;
  if (held) options.low_water = low_water;
  Tally tally;
  bool agrees = true;
  const std::unique_ptr<ITokenizer> counting = tokenizer();
  Costs costs(*counting);
  for (auto _ : state) {
    tally = Tally{};
    const std::unique_ptr<ITokenizer> list_tokenizer = tokenizer();
    ChatEncodingCache cache;
    ChatOptions list_options = options;
    list_options.cache = &cache;
    const std::unique_ptr<ITokenizer> held_tokenizer = tokenizer();
    ChatConversation conversation(*held_tokenizer);
    json messages = json::array({{{"role", "system"}, {"content", text("s", kSystemTokens)}}});
    (void)conversation.append(messages[0]);
    const auto add = [&](json m) {
      messages.push_back(m);
      (void)conversation.append(std::move(m));
    };
    const auto request = [&] {
      const ChatFitResult result =
          fit(messages, nullptr, policy, list_options, *list_tokenizer, nullptr, nullptr, false);
      if (!result.messages) {
        state.SkipWithError(result.errors.front().c_str());
        return;
      }
      tally.add(*result.messages, costs);
      if (held) {
        const ChatConversationResult from_held =
            conversation.fit(nullptr, policy, options, nullptr, nullptr, false);
        agrees = agrees && from_held.list() == *result.messages;
      }
    };
    for (std::size_t t = 0; t < kTurns; ++t) {
      const std::string tag = std::string("t").append(std::to_string(t)).append("_");
      add({{"role", "user"}, {"content", text(tag + "u", 40 + t % 30)}});
      request();
      const std::string id = std::string("call").append(std::to_string(t));
      add({{"role", "assistant"},
           {"content", nullptr},
           {"tool_calls",
            json::array({{{"id", id},
                          {"type", "function"},
                          {"function", {{"name", "search"}, {"arguments", text(tag + "q", 30)}}}}})}});
      add({{"role", "tool"}, {"tool_call_id", id}, {"content", text(tag + "r", 1300 + (t * 37) % 400)}});
      request();
      add({{"role", "assistant"}, {"content", text(tag + "a", 300 + (t * 53) % 200)}});
    }
  }
  const double n = static_cast<double>(tally.requests);
  state.counters["cached_share"] = tally.share / n;
  state.counters["cut_moves"] = static_cast<double>(tally.moves);
  state.counters["kept_tokens"] = tally.kept / n;
  state.counters["anthropic_cost"] = tally.anthropic / n;
  state.counters["openai_cost"] = tally.openai / n;
  if (held) state.counters["agrees"] = agrees ? 1 : 0;
}

void BM_ChatPromptCache(benchmark::State& state) {
  run_conversation(
      state, [] { return std::make_unique<WordTokenizer>(); },
      [](const std::string& tag, std::size_t tokens) { return text(tag, tokens); });
}

// 0: today's cut; 7 and 5: the held cut at low water 0.7 and 0.5.
BENCHMARK(BM_ChatPromptCache)
    ->ArgName("low_water_tenths")
    ->Arg(0)
    ->Arg(7)
    ->Arg(5)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

#ifdef CONTEXT_GOVERNOR_CHAT_BENCH_MODEL
// The corpus's words, cycled from a place of the tag's choosing, in runs
// scaled by the model's tokens per word so that a text of `tokens` tokens
// costs about that many.
void BM_ChatPromptCacheSentencePiece(benchmark::State& state) {
  std::vector<std::string> corpus;
  {
    std::ifstream in(CONTEXT_GOVERNOR_CHAT_BENCH_CORPUS);
    for (std::string word; in >> word;) corpus.push_back(word);
  }
  const auto tokenizer = [] {
    return std::make_unique<SentencePieceTokenizer>(CONTEXT_GOVERNOR_CHAT_BENCH_MODEL);
  };
  std::string sample;
  for (std::size_t i = 0; i < 2000 && i < corpus.size(); ++i) sample.append(corpus[i]).append(" ");
  const double per_word = static_cast<double>(tokenizer()->encode(sample).size()) /
                          static_cast<double>(std::min<std::size_t>(2000, corpus.size()));
  run_conversation(state, tokenizer, [&](const std::string& tag, std::size_t tokens) {
    const auto words = static_cast<std::size_t>(static_cast<double>(tokens) / per_word) + 1;
    std::string out = tag;
    std::size_t at = std::hash<std::string>{}(tag) % corpus.size();
    for (std::size_t i = 0; i < words; ++i) {
      out.append(" ").append(corpus[(at + i) % corpus.size()]);
    }
    return out;
  });
}

BENCHMARK(BM_ChatPromptCacheSentencePiece)
    ->ArgName("low_water_tenths")
    ->Arg(0)
    ->Arg(7)
    ->Arg(5)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
#endif
