// The BPE tokenizer's encoding speed, single thread, on the real
// vocabularies: o200k_base's rank file and Llama 3's tokenizer.json, over the
// differential tests' generated corpus (prose, code, JSON, CJK, emoji, long
// repeats, random code points), English prose alone, and two hostile inputs
// of 1 MB (one character repeated; random code points). The data is what the
// bpe_reference_data test makes (tokenizers/bpe/tests/reference); where it is
// missing the cases say so and are skipped. The npm references' speed on the
// same corpus: `node tokenizers/bpe/tests/reference/reference.cjs bench
// <dir>/corpus.bin`.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "context_governor/bpe_tokenizer.h"

namespace {

using namespace Quillon::Core::Orchestration;
namespace fs = std::filesystem;

// The environment variable, when set, takes precedence over the directory built into the binary,
// so a run can use reference data made elsewhere without rebuilding.
fs::path reference_dir() {
  if (const char* dir = std::getenv("CONTEXT_GOVERNOR_BPE_REFERENCE_DIR")) return dir;
  return CONTEXT_GOVERNOR_BPE_BENCH_REFERENCE_DIR;
}

// Reads raw bytes in binary mode; a missing file gives an empty string, which leaves the "mixed"
// kind with no documents and its cases skipped.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The tokenizer, loaded once per process; null when its file is missing.
BpeTokenizer* tokenizer(const std::string& name) {
  // Keyed by tokenizer name. A failed load is stored as null too, so each name is looked up on
  // disk once and later cases get the same null.
  static std::map<std::string, std::unique_ptr<BpeTokenizer>> loaded;
  auto it = loaded.find(name);
  if (it != loaded.end()) return it->second.get();
  std::unique_ptr<BpeTokenizer> t;
  const fs::path dir = reference_dir();
  // A rank file named after the tokenizer wins; otherwise tokenizers.txt is read as
  // whitespace-separated name and path pairs, the last pair for the name taking effect, and that
  // path must exist.
  if (!fs::exists(dir / (name + ".tiktoken"))) {
    std::string path;
    std::ifstream list(dir / "tokenizers.txt");
    std::string key, value;
    while (list >> key >> value) {
      if (key == name) path = value;
    }
    if (!path.empty() && fs::exists(path)) t = BpeTokenizer::from_tokenizer_json_file(path);
  } else {
    t = BpeTokenizer::from_tiktoken_file(dir / (name + ".tiktoken"));
  }
  return loaded.emplace(name, std::move(t)).first->second.get();
}

const std::vector<std::string>& documents(const std::string& kind) {
  // Each kind is built once per process, so reading the corpus and generating the 1 MB inputs stay
  // out of every timing; std::map nodes do not move, so the returned reference stays valid.
  static std::map<std::string, std::vector<std::string>> made;
  auto it = made.find(kind);
  if (it != made.end()) return it->second;
  std::vector<std::string> docs;
  if (kind == "mixed") {
    const std::string corpus = read_all(reference_dir() / "corpus.bin");
    // Each record of corpus.bin is a 4-byte length followed by that many bytes: 05 00 00 00 then
    // "hello" gives a 5-byte document and the next record at offset 9. The loop ends when fewer
    // than 4 bytes remain.
    for (std::size_t at = 0; at + 4 <= corpus.size();) {
      std::uint32_t size = 0;
      // Taking k from 3 down to 0 shifts the last byte in first, so the first byte ends up lowest:
      // the length is little-endian.
      for (int k = 3; k >= 0; --k) size = size << 8 | static_cast<unsigned char>(corpus[at + static_cast<std::size_t>(k)]);
      docs.emplace_back(corpus.substr(at + 4, size));
      at += 4 + size;
    }
  } else if (kind == "prose") {
    const std::string text = read_all(CONTEXT_GOVERNOR_BPE_BENCH_PROSE);
    std::string doc;
    while (doc.size() < 1'000'000 && !text.empty()) doc += text;
    docs.push_back(doc);
  } else if (kind == "one-char") {
    docs.emplace_back(1'000'000, 'a');
  } else if (kind == "random-code-points") {
    // The fixed seed gives the same document on every run, so results compare across runs.
    std::mt19937 random(42);
    std::string doc;
    while (doc.size() < 1'000'000) {
      // Surrogates cannot be encoded in UTF-8, so they become U+FFFD.
      std::uint32_t cp = std::uniform_int_distribution<std::uint32_t>(0x20, 0x2FFFF)(random);
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
      // Standard UTF-8 by code point range: 0x4E2D is at least 0x800 and below 0x10000, so it
      // becomes the three bytes E4 B8 AD.
      if (cp < 0x80) {
        doc.push_back(static_cast<char>(cp));
      } else if (cp < 0x800) {
        doc.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        doc.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else if (cp < 0x10000) {
        doc.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        doc.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        doc.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else {
        doc.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        doc.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        doc.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        doc.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      }
    }
    docs.push_back(doc);
  }
  return made.emplace(kind, std::move(docs)).first->second;
}

// Encodes every document of `kind` once per iteration. "cold" starts each
// iteration with an empty piece cache, as a fresh process does.
void BM_bpe_encode(benchmark::State& state, const std::string& name, const std::string& kind,
                   bool cold) {
  BpeTokenizer* t = tokenizer(name);
  const std::vector<std::string>& docs = documents(kind);
  if (t == nullptr || docs.empty()) {
    state.SkipWithError(("no " + name + " or " + kind + " data in " + reference_dir().string() +
                         " (ctest -R bpe_reference_data makes it)")
                            .c_str());
    return;
  }
  // The input size is summed once, outside the timed loop, and multiplied by the iteration count
  // for the bytes-per-second rate.
  std::size_t bytes = 0;
  for (const std::string& d : docs) bytes += d.size();
  std::size_t tokens = 0;
  for (auto _ : state) {
    // The cache is emptied with timing paused, so only encoding is timed.
    if (cold) {
      state.PauseTiming();
      t->set_piece_cache(false);
      t->set_piece_cache(true);
      state.ResumeTiming();
    }
    // tokens accumulates over all iterations; dividing by the iteration count gives the tokens of
    // one pass.
    for (const std::string& d : docs) tokens += t->encode(d).size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["tokens"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
}

// Arguments are the tokenizer name, the document kind and the cold flag; the 1 MB inputs make
// milliseconds the readable unit.
BENCHMARK_CAPTURE(BM_bpe_encode, o200k_mixed, std::string("o200k_base"), std::string("mixed"), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_bpe_encode, o200k_mixed_cold, std::string("o200k_base"), std::string("mixed"), true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_bpe_encode, o200k_prose, std::string("o200k_base"), std::string("prose"), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_bpe_encode, o200k_one_char, std::string("o200k_base"), std::string("one-char"), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_bpe_encode, o200k_random_code_points, std::string("o200k_base"),
                  std::string("random-code-points"), false)
    ->Unit(benchmark::kMillisecond);
// These names load only if a matching rank file or tokenizers.txt entry exists; otherwise the case
// is skipped.
BENCHMARK_CAPTURE(BM_bpe_encode, cl100k_mixed, std::string("cl100k_base"), std::string("mixed"), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_bpe_encode, llama3_mixed, std::string("llama3"), std::string("mixed"), false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_bpe_encode, deepseek_v3_mixed, std::string("deepseek_v3"), std::string("mixed"),
                  false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_bpe_encode, llama3_one_char, std::string("llama3"), std::string("one-char"), false)
    ->Unit(benchmark::kMillisecond);

}  // namespace
