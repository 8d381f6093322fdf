// The parts of BpeTokenizer shared by its loaders: the vocabulary, the merge
// rule, the pre-tokeniser and the special tokens.
#pragma once

#include <array>        // std::array
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint32_t, std::uint64_t
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "context_governor/bpe_tokenizer.h"

namespace Quillon::Core::Orchestration::bpe_detail {

inline constexpr std::uint32_t kNone = 0xFFFFFFFF;

// The pre-tokenisation patterns this implementation knows, each written by
// hand after its regular expression (see pretokenize.cpp).
enum class Pattern {
  kGpt2,    // r50k_base, p50k_base; ByteLevel's own regex
  kCl100k,  // cl100k_base; Llama 3
  kO200k,   // o200k_base, o200k_harmony
  kQwen2,   // cl100k_base's with single digits (Qwen 2, 2.5, 3)
  kDeepSeekV3,  // three Splits: numbers, kana and ideographs, then words
};

// The three Split regular expressions of DeepSeek V3's pre-tokeniser, in
// their order, as its tokenizer.json spells them: the ranges as characters,
// and carriage return and line feed as themselves, not as escapes.
inline constexpr std::string_view kDeepSeekV3Splits[] = {
    R"(\p{N}{1,3})",
    "[\u4E00-\u9FA5\u3040-\u309F\u30A0-\u30FF]+",
    R"([!"#$%&'()*+,\-./:;<=>?@\[\\\]^_`{|}~][A-Za-z]+|[^)" "\r\n"
    R"(\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+| ?[\p{P}\p{S}]+[)" "\r\n" R"(]*|\s*[)" "\r\n"
    R"(]+|\s+(?!\S)|\s+)",
};

// The pattern whose regular expression is exactly `regex`, if any.
bool pattern_from_regex(std::string_view regex, Pattern& pattern);

// The end of the piece that starts at `begin` (< size).
std::size_t next_piece(Pattern pattern, const unsigned char* text, std::size_t begin,
                       std::size_t size);

// The n < 8 bytes at p as a little-endian number, whatever the machine's
// byte order, read without a loop and without reading past them.
inline std::uint64_t load_short(const char* p, std::size_t n) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  if (n >= 4) {
    std::uint32_t lo;
    std::uint32_t hi;
    __builtin_memcpy(&lo, u, 4);
    __builtin_memcpy(&hi, u + n - 4, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    lo = __builtin_bswap32(lo);
    hi = __builtin_bswap32(hi);
#endif
    return lo | static_cast<std::uint64_t>(hi) << (8 * (n - 4));
  }
  if (n == 0) return 0;
  return static_cast<std::uint64_t>(u[0]) | static_cast<std::uint64_t>(u[n / 2]) << (8 * (n / 2)) |
         static_cast<std::uint64_t>(u[n - 1]) << (8 * (n - 1));
}

inline std::uint64_t hash_bytes(const char* p, std::size_t n) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
  while (n >= 8) {
    std::uint64_t w;
    __builtin_memcpy(&w, p, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  h = (h ^ load_short(p, n)) * 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 32;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 29;
  return h;
}

// Token bytes -> id, open addressing over one arena of bytes. A slot is 16
// bytes and holds a token of up to 7 bytes itself, so that most look-ups
// touch one cache line of a table a few megabytes large.
class BytesMap {
 public:
  void reserve(std::size_t count);
  // Shrinks the table to the size its tokens need and builds its filter,
  // once they are all in.
  void shrink_to_fit();
  // False when `bytes` is already present (the first id is kept).
  bool insert(std::string_view bytes, std::uint32_t id);
  std::uint32_t find(const char* bytes, std::size_t size) const {
    if (slots_.empty()) return kNone;
    std::uint64_t h;
    const std::uint64_t word = key(bytes, size, h);
    if (!filter_.empty() && (filter_[h >> filter_shift_] & filter_bits(h)) != filter_bits(h)) {
      return kNone;
    }
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.id == kNone) return kNone;
      if (slot.word == word && (size < 8 || long_equal(slot.offset, bytes, size))) {
        return slot.id;
      }
    }
  }
  std::size_t size() const { return count_; }
  // Calls f(bytes) for every token.
  template <typename F>
  void each(F f) const {
    for (std::size_t at = 0; at < arena_.size();) {
      std::uint32_t size;
      __builtin_memcpy(&size, arena_.data() + at, 4);
      f(std::string_view(arena_.data() + at + 4, size));
      at += 8 + size;
    }
  }

 private:
  struct Slot {
    // A token of fewer than 8 bytes: its bytes, then its size in the top
    // byte; a longer one: its hash with the top bit set.
    std::uint64_t word = 0;
    std::uint32_t offset = 0;  // of its size (4 bytes) and bytes in the arena
    std::uint32_t id = kNone;
  };
  static std::uint64_t key(const char* bytes, std::size_t size, std::uint64_t& hash) {
    if (size < 8) {
      // The size stays in the top byte on a big-endian machine too, so
      // that "ab" and "ab\0" differ.
      const std::uint64_t w = static_cast<std::uint64_t>(size) << 56 | load_short(bytes, size);
      std::uint64_t h = w * 0x9E3779B97F4A7C15ull;
      hash = h ^ (h >> 29);
      return w;
    }
    hash = hash_bytes(bytes, size);
    return hash | (std::uint64_t{1} << 63);
  }
  bool long_equal(std::uint32_t offset, const char* bytes, std::size_t size) const {
    std::uint32_t stored;
    __builtin_memcpy(&stored, arena_.data() + offset, 4);
    return stored == size && __builtin_memcmp(arena_.data() + offset + 4, bytes, size) == 0;
  }
  // Two bits of one word of the filter for each token: most byte strings
  // looked up while merging are not tokens, and the filter, a few hundred
  // kilobytes, answers so for nearly all of them without the table.
  static std::uint64_t filter_bits(std::uint64_t h) {
    return (std::uint64_t{1} << ((h >> 20) & 63)) | (std::uint64_t{1} << ((h >> 26) & 63));
  }
  void rehash(std::size_t capacity);
  std::vector<std::uint64_t> filter_;
  unsigned filter_shift_ = 64;
  std::string arena_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

// Where a piece can be cut without changing its merges. A part that a
// merge makes is a token, so a merge can only join the bytes on both sides
// of a point in a piece when some token holds those bytes. A token that
// covers the point between s[b - 1] and s[b] either holds the four bytes
// s[b - 2, b + 2), starts with s[b - 1, b + 2), ends with s[b - 2, b + 1) or
// is s[b - 1, b + 1); when no token does any of these, the two sides merge
// apart, each as though it were a piece of its own. The sets are kept as a
// filter that may say yes wrongly (the piece is then not cut there) but
// never no.
class CutFilter {
 public:
  void build(const BytesMap& vocabulary);
  bool empty() const { return bits_.empty(); }
  // Whether no token covers the point before s[0]; s[-2, 2) must be in
  // the piece.
  bool can_cut(const unsigned char* s) const {
    const std::uint32_t end = s[-2] | std::uint32_t{s[-1]} << 8 | std::uint32_t{s[0]} << 16;
    const std::uint32_t start = s[-1] | std::uint32_t{s[0]} << 8 | std::uint32_t{s[1]} << 16;
    return !two_[start & 0xFFFF] && !has(end | std::uint32_t{s[1]} << 24, kHolds) &&
           !has(start, kStarts) && !has(end, kEnds);
  }

 private:
  enum Kind : std::uint32_t { kHolds, kStarts, kEnds };
  static std::uint64_t hash(std::uint32_t bytes, std::uint32_t kind) {
    std::uint64_t h = (static_cast<std::uint64_t>(kind) << 32 | bytes) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
  }
  static std::uint64_t bits(std::uint64_t h) {
    return (std::uint64_t{1} << ((h >> 20) & 63)) | (std::uint64_t{1} << ((h >> 26) & 63));
  }
  bool has(std::uint32_t bytes, std::uint32_t kind) const {
    const std::uint64_t h = hash(bytes, kind);
    return (bits_[h >> shift_] & bits(h)) == bits(h);
  }
  void add(std::uint32_t bytes, std::uint32_t kind) {
    const std::uint64_t h = hash(bytes, kind);
    bits_[h >> shift_] |= bits(h);
  }
  std::vector<std::uint64_t> bits_;
  unsigned shift_ = 64;
  std::vector<bool> two_;
};

// (left id, right id) -> (merge rank, merged id), for merge lists.
class PairMap {
 public:
  void reserve(std::size_t count);
  bool insert(std::uint32_t left, std::uint32_t right, std::uint32_t rank, std::uint32_t id);
  bool find(std::uint32_t left, std::uint32_t right, std::uint32_t& rank, std::uint32_t& id) const {
    if (slots_.empty()) return false;
    const std::uint64_t key = (static_cast<std::uint64_t>(left) << 32) | right;
    std::uint64_t h = key * 0x9E3779B97F4A7C15ull;
    h ^= h >> 31;
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.rank == kNone) return false;
      if (slot.key == key) {
        rank = slot.rank;
        id = slot.id;
        return true;
      }
    }
  }
  std::size_t size() const { return count_; }

 private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t rank = kNone;
    std::uint32_t id = kNone;
  };
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

}  // namespace Quillon::Core::Orchestration::bpe_detail

namespace Quillon::Core::Orchestration {

struct BpeTokenizer::Impl {
  std::string name;
  bpe_detail::Pattern pattern = bpe_detail::Pattern::kCl100k;
  // Hugging Face: NFC before pre-tokenising, a space before the text.
  bool nfc = false;
  bool add_prefix_space = false;
  // tiktoken merges the adjacent pair whose joined bytes have the lowest
  // rank; a merge list merges the pair that comes first in the list.
  bool merge_list = false;
  // A piece that is itself a token is that token, without merging (tiktoken
  // always; Hugging Face with "ignore_merges").
  bool whole_piece_first = true;

  bpe_detail::BytesMap vocabulary;
  bpe_detail::PairMap pairs;
  std::array<std::uint32_t, 256> byte_token{};
  bpe_detail::CutFilter cuts;
  // The merge of each pair of bytes, (priority << 32) | merged id: every
  // piece merged starts from its bytes, so these are the most common pairs.
  std::vector<std::uint64_t> byte_pairs;
  std::uint32_t byte_pair(const char* piece, std::size_t k, std::uint32_t& merged_id) const {
    const std::uint64_t v = byte_pairs[static_cast<std::size_t>(static_cast<unsigned char>(piece[k])) << 8 |
                                       static_cast<unsigned char>(piece[k + 1])];
    merged_id = static_cast<std::uint32_t>(v);
    return static_cast<std::uint32_t>(v >> 32);
  }
  // The bytes of each id, for decoding; ids without a token are absent.
  std::vector<std::string> id_bytes;
  std::vector<bool> id_present;

  struct Added {
    std::string text;
    TokenId id;
    bool special;  // matched only by encode_with_special
  };
  std::vector<Added> added;  // longest first
  std::array<bool, 256> added_first_byte{};
  std::array<bool, 256> special_first_byte{};
  bool any_plain_added = false;

  // A direct-mapped cache of merged pieces, one cache line an entry. Pieces
  // of up to three bytes merge faster than a look-up in it would take.
  static constexpr std::size_t kCachedPieceMin = 2;
  static constexpr std::size_t kCachedPieceMax = 30;
  static constexpr std::size_t kCachedIdsMax = 8;
  struct alignas(64) CacheEntry {
    std::uint8_t size = 0;  // of the piece; 0 for none
    std::uint8_t count = 0;
    char piece[kCachedPieceMax];
    std::uint32_t ids[kCachedIdsMax];
  };
  std::vector<CacheEntry> cache;
  bool cache_enabled = true;

  // A direct-mapped cache of adjacent pairs: (left id, right id) -> their
  // merge's priority and id. Empty when the caches are off.
  static constexpr unsigned kPairCacheBits = 16;
  struct PairCacheEntry {
    std::uint64_t key = ~std::uint64_t{0};  // no pair: ids are below kNone
    std::uint32_t priority = bpe_detail::kNone;
    std::uint32_t merged = bpe_detail::kNone;
  };
  std::vector<PairCacheEntry> pair_cache;

  // A direct-mapped cache of whole pieces of fewer than 8 bytes, the most
  // common, and their ids (kNone: not a token). It keeps the pieces in use
  // in a quarter of a megabyte, where the vocabulary's table would spread
  // them over megabytes, a cache line each. Empty when the caches are off.
  static constexpr unsigned kShortPieceBits = 14;
  struct ShortPieceEntry {
    std::uint64_t key = 0;  // as BytesMap keys them; 0 is no piece of 2 to 7 bytes
    std::uint32_t id = bpe_detail::kNone;
  };
  std::vector<ShortPieceEntry> short_pieces;
  std::uint32_t short_piece_id(const char* piece, std::size_t size) {
    if (short_pieces.empty()) return vocabulary.find(piece, size);
    const std::uint64_t key =
        static_cast<std::uint64_t>(size) << 56 | bpe_detail::load_short(piece, size);
    ShortPieceEntry& entry = short_pieces[(key * 0x9E3779B97F4A7C15ull) >> (64 - kShortPieceBits)];
    if (entry.key != key) entry = ShortPieceEntry{key, vocabulary.find(piece, size)};
    return entry.id;
  }

  // Scratch for merging long pieces, kept between pieces.
  std::vector<std::uint32_t> long_next, long_prev, long_id, long_merged, long_rank;
  std::vector<std::uint64_t> long_tree;

  void set_token(TokenId id, std::string bytes);
  // After the vocabulary and added tokens are set: the byte tokens and the
  // added-token tables. Throws when a byte has no token.
  void finish();

  void encode_text(std::string_view text, bool allow_special, std::vector<TokenId>& out);
  void encode_ordinary(std::string_view text, std::vector<TokenId>& out);
  void encode_piece(const char* piece, std::size_t size, std::vector<TokenId>& out);
  // The merges of a piece, from the cache or made; a long piece is cut
  // where no merge can join when `cut`.
  void merged(const char* piece, std::size_t size, std::vector<TokenId>& out, bool cut);
  void merge_cut(const char* piece, std::size_t size, std::vector<TokenId>& out);
  void merge(const char* piece, std::size_t size, std::vector<TokenId>& out);
  void merge_long(const char* piece, std::size_t size, std::vector<TokenId>& out);
  // The merge of two adjacent parts [a, b) and [b, c) with their ids: its
  // priority (lower merges first; kNone when they do not merge) and id.
  // The pair depends on the two ids alone, so it is looked up in a small
  // table of recent pairs first: the full maps are megabytes, and each
  // look-up there misses the processor's caches.
  std::uint32_t priority(const char* piece, std::uint32_t a, std::uint32_t c,
                         std::uint32_t left_id, std::uint32_t right_id,
                         std::uint32_t& merged_id) {
    const std::uint64_t key = (static_cast<std::uint64_t>(left_id) << 32) | right_id;
    PairCacheEntry* entry = nullptr;
    if (!pair_cache.empty()) {
      entry = &pair_cache[(key * 0x9E3779B97F4A7C15ull) >> (64 - kPairCacheBits)];
      if (entry->key == key) {
        merged_id = entry->merged;
        return entry->priority;
      }
    }
    std::uint32_t result = bpe_detail::kNone;
    merged_id = bpe_detail::kNone;
    if (merge_list) {
      std::uint32_t rank;
      if (pairs.find(left_id, right_id, rank, merged_id)) result = rank;
    } else {
      merged_id = vocabulary.find(piece + a, c - a);
      result = merged_id;
    }
    if (entry != nullptr) *entry = PairCacheEntry{key, result, merged_id};
    return result;
  }
};

}  // namespace Quillon::Core::Orchestration
