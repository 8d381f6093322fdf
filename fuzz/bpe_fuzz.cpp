// The BPE tokenizer on any bytes. Properties: decoding the tokens of any
// bytes gives the bytes back, with special tokens plain or allowed; the
// piece cache never changes a result (a second tokenizer without it, and the
// same input again with it warm, give the same tokens); and each piece's
// tokens are those of a plain, slow BPE written here (the lowest rank,
// leftmost first, on the whole piece unless it is a token itself), whichever
// of the library's two merge loops handled it. The first byte of the input
// picks the pattern.
//
// The vocabulary is made here: every byte and the merges of a small corpus,
// with long runs of one character, so that merges happen everywhere without
// a downloaded rank file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bpe_impl.h"
#include "context_governor/bpe_tokenizer.h"

namespace {

using namespace Quillon::Core::Orchestration;

std::string base64(std::string_view bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : bytes) {
    buffer = (buffer << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kDigits[(buffer >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kDigits[(buffer << (6 - bits)) & 63]);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

const char* const kTokens[] = {"th", "he", "the", " t", " the", "in", "ing", "an", "er", " a", "aa",
                          "aaaa", "aaaaaaaa", "  ", "    ", "\n\n", "12", "123", "ab", "abab",
                          "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F", "\xF0\x9F\x98\x80", "<|", "|>",
                          "!!", "!!!!", ".\n", "\xC3\xA9\xCC\x81", "'s", " '"};

std::string ranks() {
  std::string out;
  for (int b = 0; b < 256; ++b) {
    out += base64(std::string(1, static_cast<char>(b))) + " " + std::to_string(b) + "\n";
  }
  int rank = 256;
  for (const char* t : kTokens) out += base64(t) + " " + std::to_string(rank++) + "\n";
  return out;
}

// The plain BPE: rank of each token's bytes.
const std::map<std::string, TokenId>& rank_of() {
  static const std::map<std::string, TokenId> ranks = [] {
    std::map<std::string, TokenId> out;
    for (int b = 0; b < 256; ++b) out.emplace(std::string(1, static_cast<char>(b)), b);
    TokenId rank = 256;
    for (const char* t : kTokens) out.emplace(t, rank++);
    return out;
  }();
  return ranks;
}

void plain_bpe(std::string_view piece, std::vector<TokenId>& out) {
  const auto& ranks = rank_of();
  if (const auto whole = ranks.find(std::string(piece)); whole != ranks.end()) {
    out.push_back(whole->second);
    return;
  }
  std::vector<std::string> parts;
  for (char c : piece) parts.emplace_back(1, c);
  for (;;) {
    std::size_t best = parts.size();
    TokenId best_rank = 0;
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
      const auto it = ranks.find(parts[k] + parts[k + 1]);
      if (it != ranks.end() && (best == parts.size() || it->second < best_rank)) {
        best = k;
        best_rank = it->second;
      }
    }
    if (best == parts.size()) break;
    parts[best] += parts[best + 1];
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
  for (const std::string& p : parts) out.push_back(ranks.at(p));
}

struct Pair {
  std::unique_ptr<BpeTokenizer> cached;
  std::unique_ptr<BpeTokenizer> uncached;
};

Pair make(const char* encoding) {
  Pair p{BpeTokenizer::from_tiktoken(ranks(), encoding), BpeTokenizer::from_tiktoken(ranks(), encoding)};
  p.uncached->set_piece_cache(false);
  return p;
}

[[noreturn]] void broken(const char* what, std::string_view input) {
  std::fprintf(stderr, "bpe_fuzz: %s\ninput (%zu bytes):", what, input.size());
  for (char c : input) std::fprintf(stderr, " %02x", static_cast<unsigned char>(c));
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Pair tokenizers[] = {make("cl100k_base"), make("o200k_base"), make("r50k_base")};
  static const bpe_detail::Pattern patterns[] = {
      bpe_detail::Pattern::kCl100k, bpe_detail::Pattern::kO200k, bpe_detail::Pattern::kGpt2};
  if (size == 0) return 0;
  Pair& t = tokenizers[data[0] % 3];
  const bpe_detail::Pattern pattern = patterns[data[0] % 3];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::vector<TokenId> ids = t.cached->encode(text);
  if (t.cached->decode(ids) != text) broken("decode(encode(x)) != x", text);
  if (t.uncached->encode(text) != ids) broken("the piece cache changed the tokens", text);
  if (t.cached->encode(text) != ids) broken("a warm cache changed the tokens", text);
  const std::vector<TokenId> special = t.cached->encode_with_special(text);
  if (t.cached->decode(special) != text) broken("special tokens do not decode to their text", text);

  // Special tokens are not in the plain BPE's table, so only text without
  // them is compared with it.
  std::vector<TokenId> plain;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t end = bpe_detail::next_piece(pattern, bytes, i, text.size());
    if (end <= i || end > text.size()) broken("the pre-tokeniser did not move on", text);
    plain_bpe(text.substr(i, end - i), plain);
    i = end;
  }
  if (plain != ids) broken("the tokens differ from the plain BPE's", text);

  // The patterns no tokenizer here uses must still tile any text.
  for (const bpe_detail::Pattern other : {bpe_detail::Pattern::kQwen2,
                                          bpe_detail::Pattern::kDeepSeekV3}) {
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t end = bpe_detail::next_piece(other, bytes, i, text.size());
      if (end <= i || end > text.size()) broken("a pre-tokeniser did not move on", text);
      i = end;
    }
  }
  return 0;
}
