// A cold fit of a long conversation counted with o200k_base: the first call
// a runtime makes, with no encoding cache (ChatOptions::cache null) and the
// tokenizer's piece cache emptied before each call, so that every text of
// the conversation is encoded. The conversation is about 200,000 tokens of
// the BPE differential tests' generated documents (prose, code, JSON, CJK,
// emoji, long repeats) as user, assistant and tool messages; the policy is
// TRUNCATE with a window that forces about half of the history out. The
// rank file is the one the BPE tests make (ctest -R bpe_reference_data);
// without it the case says so and is skipped. "warm_pieces" keeps the
// piece cache from the previous call: a process that has encoded such text
// before. Counters: tokens, the conversation's size; ms per call is the
// case's time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "context_governor/bpe_tokenizer.h"
#include "context_governor/chat.h"

namespace {

using namespace Quillon::Core::Orchestration;
using nlohmann::json;
namespace fs = std::filesystem;

fs::path reference_dir() {
  if (const char* dir = std::getenv("CONTEXT_GOVERNOR_BPE_REFERENCE_DIR")) return dir;
  return CONTEXT_GOVERNOR_BPE_BENCH_REFERENCE_DIR;
}

std::vector<std::string> corpus_documents() {
  std::ifstream in(reference_dir() / "corpus.bin", std::ios::binary);
  const std::string corpus{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> docs;
  for (std::size_t at = 0; at + 4 <= corpus.size();) {
    std::uint32_t size = 0;
    for (int k = 3; k >= 0; --k) {
      size = size << 8 | static_cast<unsigned char>(corpus[at + static_cast<std::size_t>(k)]);
    }
    docs.emplace_back(corpus.substr(at + 4, size));
    at += 4 + size;
  }
  return docs;
}

// A system prompt, then user and assistant turns, every fourth answer a
// tool call whose result is the next document, until `tokens` tokens; the
// last message is a user turn.
json conversation(BpeTokenizer& tokenizer, std::uint64_t tokens) {
  const std::vector<std::string> docs = corpus_documents();
  json messages = json::array();
  if (docs.empty()) return messages;
  std::size_t next = 0;
  std::uint64_t counted = 0;
  const auto doc = [&] {
    const std::string& d = docs[next++ % docs.size()];
    counted += tokenizer.encode(d).size();
    return d;
  };
  messages.push_back({{"role", "system"}, {"content", doc()}});
  for (std::size_t turn = 0; counted < tokens; ++turn) {
    messages.push_back({{"role", "user"}, {"content", doc()}});
    if (turn % 4 == 3) {
      std::string id = "call";
      id += std::to_string(turn);
      messages.push_back(
          {{"role", "assistant"},
           {"content", nullptr},
           {"tool_calls",
            json::array({{{"id", id},
                          {"type", "function"},
                          {"function", {{"name", "search"}, {"arguments", R"({"q":"context"})"}}}}})}});
      messages.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", doc()}});
    } else {
      messages.push_back({{"role", "assistant"}, {"content", doc()}});
    }
  }
  messages.push_back({{"role", "user"}, {"content", "Go on."}});
  return messages;
}

void BM_bpe_fit_cold(benchmark::State& state, bool warm_pieces) {
  const fs::path rank_file = reference_dir() / "o200k_base.tiktoken";
  if (!fs::exists(rank_file)) {
    state.SkipWithError(("no " + rank_file.string() + " (ctest -R bpe_reference_data makes it)").c_str());
    return;
  }
  const std::unique_ptr<BpeTokenizer> tokenizer = BpeTokenizer::from_tiktoken_file(rank_file);
  const json messages = conversation(*tokenizer, 200'000);

  ChatOptions options;
  options.profile = ChatProfile::ALTERNATING;
  ContextPolicy policy;
  policy.output_reserve = 512;
  policy.overflow_policy = OverflowPolicy::TRUNCATE;
  policy.window = std::uint64_t{1} << 40;
  const ChatFitResult sized = fit(messages, nullptr, policy, options, *tokenizer, nullptr, nullptr, false);
  if (!sized.messages) {
    state.SkipWithError(("the sizing call failed: " + sized.errors.front()).c_str());
    return;
  }
  const std::uint64_t history = sized.before.by_category[2] + sized.before.by_category[4];
  policy.window = sized.before.total - history / 2 + policy.output_reserve;

  std::size_t kept = 0;
  for (auto _ : state) {
    if (!warm_pieces) {
      state.PauseTiming();
      tokenizer->set_piece_cache(false);
      tokenizer->set_piece_cache(true);
      state.ResumeTiming();
    }
    ChatFitResult result = fit(messages, nullptr, policy, options, *tokenizer, nullptr, nullptr, false);
    kept = result.messages ? result.messages->size() : 0;
    benchmark::DoNotOptimize(result);
  }
  if (kept == 0 || kept >= messages.size()) state.SkipWithError("the fitted list is not a reduced one");
  state.counters["tokens"] = static_cast<double>(sized.before.total);
  state.counters["messages"] = static_cast<double>(messages.size());
}

BENCHMARK_CAPTURE(BM_bpe_fit_cold, o200k_200k_tokens, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_bpe_fit_cold, o200k_200k_tokens_warm_pieces, true)->Unit(benchmark::kMillisecond);

}  // namespace
