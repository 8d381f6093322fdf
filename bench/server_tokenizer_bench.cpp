// Counting a conversation's messages through a tokenizer server: the toy
// model server of the adapter's tests on 127.0.0.1, 10,000 distinct
// messages, encoded one request after another (as a caller that encodes
// text by text does) and all at once through encode_many.
#include <benchmark/benchmark.h>

#include <cstddef>      // std::size_t
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "context_governor/chat.h"
#include "context_governor/server_tokenizer.h"
#include "toy_model_server.h"

namespace Quillon::Core::Orchestration {
namespace {

constexpr std::size_t kMessages = 10000;

// Messages of 12 to 40 words, each distinct.
std::vector<std::string> messages() {
  std::vector<std::string> texts;
  texts.reserve(kMessages);
  for (std::size_t i = 0; i < kMessages; ++i) {
    std::string text = "message " + std::to_string(i) + ":";
    for (std::size_t word = 0; word < 12 + i % 29; ++word) {
      text += " w" + std::to_string((i * 31 + word * 7) % 990);
    }
    texts.push_back(std::move(text));
  }
  return texts;
}


void BM_ServerTokenizerEncodeEach(benchmark::State& state) {
  const std::vector<std::string> texts = messages();
  Testing::ToyModelServer server;
  ServerTokenizer tokenizer(server.url(), {});
  for (auto _ : state) {
    std::size_t tokens = 0;
    for (const std::string& text : texts) tokens += tokenizer.encode(text).size();
    benchmark::DoNotOptimize(tokens);
  }
  state.counters["requests"] = static_cast<double>(server.seen_on("/tokenize")) /
                               static_cast<double>(state.iterations());
}
BENCHMARK(BM_ServerTokenizerEncodeEach)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Over state.range(0) connections; the toy server has 8 worker threads.
void BM_ServerTokenizerEncodeMany(benchmark::State& state) {
  const std::vector<std::string> texts = messages();
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  Testing::ToyModelServer server;
  ServerTokenizerOptions options;
  options.connections = static_cast<std::size_t>(state.range(0));
  ServerTokenizer tokenizer(server.url(), options);
  for (auto _ : state) {
    std::size_t tokens = 0;
    for (const std::vector<TokenId>& ids : tokenizer.encode_many(views)) tokens += ids.size();
    benchmark::DoNotOptimize(tokens);
  }
  state.counters["requests"] = static_cast<double>(server.seen_on("/tokenize")) /
                               static_cast<double>(state.iterations());
}
BENCHMARK(BM_ServerTokenizerEncodeMany)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
// fit itself on the same messages as a conversation: it hands the server
// every text in one batch before counting.
void BM_ServerTokenizerFit(benchmark::State& state) {
  const std::vector<std::string> texts = messages();
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    list.push_back({{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", texts[i]}});
  }
  ContextPolicy policy;
  policy.window = 100000000;
  policy.overflow_policy = OverflowPolicy::TRUNCATE;
  Testing::ToyModelServer server;
  for (auto _ : state) {
    ServerTokenizer tokenizer(server.url(), {});
    const ChatFitResult result =
        fit(list, nullptr, policy, ChatOptions{}, tokenizer, nullptr, nullptr, false);
    if (!result.messages) state.SkipWithError(result.errors.front().c_str());
    benchmark::DoNotOptimize(result.after.total);
  }
}
BENCHMARK(BM_ServerTokenizerFit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace Quillon::Core::Orchestration
