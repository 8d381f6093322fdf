// The BPE tokenizer on small vocabularies made here, where the right answer
// can be worked out by hand; bpe_differential_test.cpp compares it with the
// reference tokenizers on the real vocabularies.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "bpe_impl.h"
#include "context_governor/bpe_tokenizer.h"
#include "unicode.h"

namespace Quillon::Core::Orchestration {
namespace {

using bpe_detail::Pattern;

std::vector<std::string> pieces(Pattern pattern, const std::string& text) {
  std::vector<std::string> out;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t end = bpe_detail::next_piece(pattern, s, i, text.size());
    if (end <= i) {
      ADD_FAILURE() << "no progress at " << i;
      break;
    }
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

TEST(BpePretokenizer, SplitsAsTheRegularExpressionsDo) {
  struct Case {
    Pattern pattern;
    std::string text;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      // Contractions, case-insensitive in cl100k (with U+017F as an s), not in GPT-2.
      {Pattern::kCl100k, "he's I'LL we'Re", {"he", "'s", " I", "'LL", " we", "'Re"}},
      {Pattern::kCl100k, "it'\xC5\xBF", {"it", "'\xC5\xBF"}},
      {Pattern::kGpt2, "I'LL it's", {"I", "'", "LL", " it", "'s"}},
      // A non-letter before letters joins them; numbers go by three.
      {Pattern::kCl100k, "(hello) 1234567", {"(hello", ")", " ", "123", "456", "7"}},
      {Pattern::kQwen2, "x 123", {"x", " ", "1", "2", "3"}},
      // Spaces: the last one before a word goes with it; newlines end a run.
      {Pattern::kCl100k, "a  b\n\n  c  ", {"a", " ", " b", "\n\n", " ", " c", "  "}},
      {Pattern::kCl100k, "x\t\n y", {"x", "\t\n", " y"}},
      {Pattern::kCl100k, "!!\n\nx", {"!!\n\n", "x"}},
      // o200k: words split at case changes, contractions stay with the word.
      {Pattern::kO200k, "HelloWorld CAPSword", {"Hello", "World", " CAPSword"}},
      {Pattern::kO200k, "JSONParser don't", {"JSONParser", " don't"}},
      {Pattern::kO200k, "ABC def", {"ABC", " def"}},
      {Pattern::kO200k, "a/b//\n/c", {"a", "/b", "//\n/", "c"}},
      // A combining mark is part of a word in o200k, a symbol in cl100k.
      {Pattern::kO200k, "e\xCC\x81t\xC3\xA9", {"e\xCC\x81t\xC3\xA9"}},
      {Pattern::kCl100k, "\xCC\x81x", {"\xCC\x81x"}},
      // Invalid UTF-8 bytes are characters of their own, neither letters nor spaces.
      {Pattern::kCl100k, "a\xFF\xFE b", {"a", "\xFF\xFE", " b"}},
      {Pattern::kO200k, "\xC3(x", {"\xC3(", "x"}},
      // CJK and emoji.
      {Pattern::kCl100k, "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80!",
       {"\xE6\x97\xA5\xE6\x9C\xAC", " \xF0\x9F\x98\x80!"}},
      // DeepSeek V3: numbers by three, then kana and ideographs, then words,
      // each split seeing only its own segment, so that nothing joins across
      // one (a space before 日本, spaces before a number).
      {Pattern::kDeepSeekV3, "abc1234567\xE6\x97\xA5\xE6\x9C\xACx",
       {"abc", "123", "456", "7", "\xE6\x97\xA5\xE6\x9C\xAC", "x"}},
      {Pattern::kDeepSeekV3, "a \xE6\x97\xA5 b  1", {"a", " ", "\xE6\x97\xA5", " b", "  ", "1"}},
      // ASCII punctuation takes ASCII letters after it; other marks go alone.
      {Pattern::kDeepSeekV3, ".Hello ..world", {".Hello", " ..", "world"}},
      // A katakana word with its prolonged sound mark, the middle dot apart.
      {Pattern::kDeepSeekV3, "\xE3\x83\x86\xE3\x83\xBC\xE3\x83\xBB\xE3\x82\xA2",
       {"\xE3\x83\x86\xE3\x83\xBC", "\xE3\x83\xBB", "\xE3\x82\xA2"}},
      // What no alternative matches runs to where one does; a control
      // character before letters is their prefix.
      {Pattern::kDeepSeekV3, "\x01\x02!\x03y", {"\x01\x02", "!", "\x03y"}},
      {Pattern::kDeepSeekV3, "x\r\n\r\n y", {"x", "\r\n\r\n", " y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pieces(c.pattern, c.text), c.pieces);
  }
}

// The rank file of a small vocabulary: every byte, then `merges`.
std::string ranks_of(std::initializer_list<const char*> merges) {
  static const char kBase64[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto encode64 = [](const std::string& bytes) {
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : bytes) {
      const auto b = static_cast<unsigned char>(c);
      buffer = (buffer << 8) | b;
      bits += 8;
      while (bits >= 6) {
        bits -= 6;
        out.push_back(kBase64[(buffer >> bits) & 63]);
      }
    }
    if (bits > 0) out.push_back(kBase64[(buffer << (6 - bits)) & 63]);
    while (out.size() % 4 != 0) out.push_back('=');
    return out;
  };
  std::string ranks;
  for (int b = 0; b < 256; ++b) {
    ranks += encode64(std::string(1, static_cast<char>(b))) + " " + std::to_string(b) + "\n";
  }
  int rank = 256;
  for (const char* m : merges) ranks += encode64(m) + " " + std::to_string(rank++) + "\n";
  return ranks;
}

// A small cl100k_base-patterned vocabulary.
std::string small_ranks() { return ranks_of({"ab", "cd", "abcd", "aa", "aaaa", " a"}); }

TEST(BpeTokenizer, MergesTheLowestRankFirstAndKeepsWholeTokens) {
  auto t = BpeTokenizer::from_tiktoken(small_ranks(), "cl100k_base");
  struct Case {
    std::string text;
    std::vector<TokenId> ids;
  };
  const Case cases[] = {
      {"abcd", {258}},
      {"abcde", {258, 'e'}},
      {"xabcd", {'x', 258}},
      {"a", {'a'}},
      {"aaaaa", {260, 'a'}},
      {"aaaaaaa", {260, 259, 'a'}},
      {" abcd a", {' ', 258, 261}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(t->encode(c.text), c.ids);
  }
}

TEST(BpeTokenizer, LongPiecesMergeAsShortOnesDoWithOrWithoutTheCache) {
  auto t = BpeTokenizer::from_tiktoken(small_ranks(), "cl100k_base");
  for (bool cache : {true, false}) {
    t->set_piece_cache(cache);
    for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 23u, 24u, 25u, 26u, 95u, 96u, 97u, 200u, 1001u, 100003u}) {
      SCOPED_TRACE(std::to_string(n) + (cache ? " cached" : " uncached"));
      std::vector<TokenId> expected(n / 4, 260);
      if (n % 4 >= 2) expected.push_back(259);
      if (n % 4 % 2 == 1) expected.push_back('a');
      EXPECT_EQ(t->encode(std::string(n, 'a')), expected);
      EXPECT_EQ(t->encode(std::string(n, 'a')), expected);  // from the cache
    }
  }
}

// A piece longer than 24 bytes is cut where no token spans the cut. Each
// token here spans a point that only one of the checks sees: "qr" is a
// two-byte token; "stu" ends with s[b - 2, b + 1) at t|u; "uvw" starts with
// s[b - 1, b + 2) at u|v; "defg" holds s[b - 2, b + 2) at e|f. A cut at any
// of them would leave the token's parts apart.
TEST(BpeTokenizer, LongPiecesAreCutOnlyWhereNoTokenSpansTheCut) {
  auto t = BpeTokenizer::from_tiktoken(
      ranks_of({"qr", "st", "stu", "vw", "uvw", "de", "fg", "defg"}), "cl100k_base");
  const std::string text = "zzzzzzqrzzstuzzuvwzzdefgzzzzzz";
  const TokenId z = 'z';
  const std::vector<TokenId> expected = {z, z, z, z, z, z, 256, z, z, 258, z, z,
                                         260, z, z, 263, z, z, z, z, z, z};
  for (bool cache : {true, false}) {
    SCOPED_TRACE(cache ? "cached" : "uncached");
    t->set_piece_cache(cache);
    EXPECT_EQ(t->encode(text), expected);
    EXPECT_EQ(t->encode(text), expected);
  }
}

TEST(BpeTokenizer, SpecialTokensAreTextUnlessAllowed) {
  auto t = BpeTokenizer::from_tiktoken(small_ranks(), "cl100k_base");
  const std::string text = "x<|endoftext|>y<|endofprompt|>";
  const std::vector<TokenId> plain = t->encode(text);
  EXPECT_EQ(t->decode(plain), text);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), 100257u), 0);
  EXPECT_EQ(t->encode_with_special(text),
            (std::vector<TokenId>{'x', 100257, 'y', 100276}));
  EXPECT_EQ(t->token_id("<|fim_middle|>"), 100259u);
  EXPECT_EQ(t->decode(std::vector<TokenId>{100257}), "<|endoftext|>");
}

TEST(BpeTokenizer, HarmonyHasItsControlTokensAndReservedRange) {
  auto t = BpeTokenizer::from_tiktoken(small_ranks(), "o200k_harmony");
  EXPECT_EQ(t->token_id("<|channel|>"), 200005u);
  EXPECT_EQ(t->token_id("<|reserved_201087|>"), 201087u);
  EXPECT_EQ(t->vocabulary_size(), 201088u);
  EXPECT_EQ(t->encode_with_special("<|start|>x<|message|>"),
            (std::vector<TokenId>{200006, 'x', 200008}));
}

TEST(BpeTokenizer, AnyBytesRoundTrip) {
  auto t = BpeTokenizer::from_tiktoken(small_ranks(), "cl100k_base");
  const std::string texts[] = {
      std::string("\xFF\xFE\x80 abc \xC3", 10),
      std::string("\xED\xA0\x80 surrogate, \xF4\x90\x80\x80 too high, \xC0\xAF overlong"),
      std::string("nul\0inside", 10),
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80\xE2\x80\x8D",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(t->decode(t->encode(text)), text);
  }
}

TEST(BpeTokenizer, RefusesBadRankFilesAndUnknownIds) {
  struct Case {
    std::string ranks;
    std::string encoding;
    std::string message;
  };
  const Case cases[] = {
      {small_ranks(), "o300k", "unknown encoding \"o300k\""},
      {small_ranks() + "YWJj\n", "cl100k_base", "no rank on line 263"},
      {small_ranks() + "Y!Jj 300\n", "cl100k_base", "bad base64 token on line 263"},
      {small_ranks() + "YWJj 3x\n", "cl100k_base", "bad rank on line 263"},
      {small_ranks() + "YWI= 300\n", "cl100k_base", "repeated token on line 263"},
      {"YQ== 0\n", "cl100k_base", "no token for byte 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      (void)BpeTokenizer::from_tiktoken(c.ranks, c.encoding);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  auto t = BpeTokenizer::from_tiktoken(small_ranks(), "cl100k_base");
  EXPECT_THROW((void)t->decode(std::vector<TokenId>{5000}), std::out_of_range);
}

TEST(BpeTokenizer, KnowsTheEncodingsOfModels) {
  const std::pair<const char*, const char*> cases[] = {
      {"gpt-4o", "o200k_base"},       {"gpt-4o-2024-08-06", "o200k_base"},
      {"gpt-4o-mini", "o200k_base"},  {"gpt-4.1-nano", "o200k_base"},
      {"o3-mini", "o200k_base"},      {"gpt-4", "cl100k_base"},
      {"gpt-4-turbo", "cl100k_base"}, {"gpt-3.5-turbo-0125", "cl100k_base"},
      {"gpt-oss-120b", "o200k_harmony"}, {"gpt-4oo", ""},
      {"llama-3", ""},
  };
  for (const auto& [model, encoding] : cases) {
    SCOPED_TRACE(model);
    EXPECT_EQ(BpeTokenizer::encoding_for_model(model), encoding);
  }
}

// GPT-2's byte-level alphabet, as tokenizer.json vocabularies write bytes.
std::string byte_level(const std::string& bytes) {
  std::string out;
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    std::uint32_t cp = b;
    if (!((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174)) {
      std::uint32_t k = 0;
      for (std::uint32_t c = 0; c < b; ++c) {
        if (!((c >= 33 && c <= 126) || (c >= 161 && c <= 172) || c >= 174)) ++k;
      }
      cp = 256 + k;
    }
    bpe_detail::append_utf8(out, cp);
  }
  return out;
}

nlohmann::json small_tokenizer_json() {
  nlohmann::json vocab = nlohmann::json::object();
  for (int b = 0; b < 256; ++b) vocab[byte_level(std::string(1, static_cast<char>(b)))] = b;
  nlohmann::json merges = nlohmann::json::array();
  // "b c" is listed first, so "abc" is a + bc and then abc, though "ab"
  // has the lower id (which would merge first by tiktoken's rule).
  const std::tuple<std::string, std::string, int> listed[] = {
      {"b", "c", 257}, {"a", "b", 256}, {"a", "bc", 258}, {" ", "a", 259}};
  for (const auto& [l, r, id] : listed) {
    vocab[byte_level(l + r)] = id;
    merges.push_back(byte_level(l) + " " + byte_level(r));
  }
  return {
      {"normalizer", {{"type", "NFC"}}},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "Split"},
           {"pattern",
            {{"Regex",
              R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)"}}},
           {"behavior", "Isolated"},
           {"invert", false}},
          {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}}}}}},
      {"added_tokens",
       {{{"id", 300}, {"content", "<think>"}, {"special", false}},
        {{"id", 301}, {"content", "<|im_end|>"}, {"special", true}}}},
      {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}},
  };
}

TEST(BpeTokenizerJson, MergesInListOrderNormalisesAndSplitsAddedTokens) {
  auto t = BpeTokenizer::from_tokenizer_json(small_tokenizer_json().dump());
  struct Case {
    std::string text;
    std::vector<TokenId> plain;
    std::vector<TokenId> with_special;
  };
  const Case cases[] = {
      {"abc", {258}, {258}},  // not "ab" + "c": the list decides
      {"ab", {256}, {256}},
      {"<think>abc", {300, 258}, {300, 258}},
      {"x<|im_end|>", {'x', '<', '|', 'i', 'm', '_', 'e', 'n', 'd', '|', '>'}, {'x', 301}},
      // NFC: e + U+0301 is U+00E9 (two bytes), as one precomposed character.
      {"e\xCC\x81", {0xC3, 0xA9}, {0xC3, 0xA9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(t->encode(c.text), c.plain);
    EXPECT_EQ(t->encode_with_special(c.text), c.with_special);
  }
}

TEST(BpeTokenizerJson, RefusesWhatItDoesNotImplementByName) {
  struct Case {
    const char* pointer;
    nlohmann::json value;
    std::string message;
  };
  const Case cases[] = {
      {"/normalizer", {{"type", "Lowercase"}}, "normalizer Lowercase"},
      {"/pre_tokenizer", {{"type", "Whitespace"}}, "pre_tokenizer Whitespace"},
      {"/pre_tokenizer/pretokenizers/0/pattern/Regex", R"(\p{L}+|\s+)", "Split pattern \\p{L}+|\\s+"},
      {"/pre_tokenizer/pretokenizers/0/behavior", "Removed", "behavior Removed"},
      {"/pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "Split"}, {"pattern", {{"Regex", R"(\p{N}{1,3})"}}}, {"behavior", "Isolated"}},
          {{"type", "Split"}, {"pattern", {{"Regex", "x+"}}}, {"behavior", "Isolated"}},
          {{"type", "Split"}, {"pattern", {{"Regex", "y+"}}}, {"behavior", "Isolated"}},
          {{"type", "ByteLevel"}, {"use_regex", false}}}}},
       "Split pattern x+ is not supported in a Sequence of three Splits"},
      {"/model/type", "WordPiece", "model WordPiece"},
      {"/model/byte_fallback", true, "byte_fallback"},
      {"/added_tokens/0/lstrip", true, "lstrip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    nlohmann::json j = small_tokenizer_json();
    j[nlohmann::json::json_pointer(c.pointer)] = c.value;
    try {
      (void)BpeTokenizer::from_tokenizer_json(j.dump());
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(BpeUnicode, NfcComposesReordersAndKeepsInvalidBytes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"e\xCC\x81", "\xC3\xA9"},                          // e + acute -> é
      {"\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80"},       // Hangul L + V -> 가
      {"a\xCC\x87\xCC\xA3", "\xE1\xBA\xA1\xCC\x87"},      // dot above, dot below -> ạ + dot above
      {"\xE2\x84\xAB", "\xC3\x85"},                       // ANGSTROM SIGN -> Å
      {"e\xFF\xCC\x81", "e\xFF\xCC\x81"},                 // an invalid byte blocks composition
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(bpe_detail::nfc(c.in), c.out);
  }
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
