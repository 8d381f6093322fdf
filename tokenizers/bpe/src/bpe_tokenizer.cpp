/*
 * Builds byte-level BPE tokenizers from tiktoken rank files and turns text into token ids and
 * back. A loader fills Impl's BytesMap vocabulary and its id-to-bytes table and adds the special
 * tokens. It must then call finish(), which builds every derived table: the cut filter, the byte
 * and byte-pair tokens, the added-token lookup and the caches. Encoding runs encode_text, which
 * splits out added tokens, then encode_ordinary, which normalises and pre-tokenises text into
 * pieces. encode_piece and merged then try a whole-piece look-up and the piece cache before
 * merge_cut, merge or merge_long. The caches live in Impl and change on every encode, so one
 * tokenizer serves one thread at a time.
 */
#include "context_governor/bpe_tokenizer.h"

#include <algorithm>    // std::sort, std::min
#include <cstring>      // std::memcmp, std::memcpy
#include <fstream>      // std::ifstream
#include <iterator>     // std::istreambuf_iterator
#include <stdexcept>    // std::runtime_error, std::out_of_range, std::length_error
#include <string>       // std::string, std::to_string
#include <utility>      // std::move

#include "bpe_impl.h"
#include "unicode.h"

namespace Quillon::Core::Orchestration {
namespace bpe_detail {

void BytesMap::rehash(std::size_t capacity) {
  // Capacity is always a power of two (16 doubled), so mask_ reduces a hash to a slot. Arena
  // offsets are reused unchanged; only slot positions move.
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
  // Walks the arena record by record (4-byte size, bytes, 4-byte id) and probes linearly from each
  // key's hash. The table is kept at most half full, so an empty slot is always found.
  for (std::size_t at = 0; at < arena_.size();) {
    std::uint32_t size;
    std::memcpy(&size, arena_.data() + at, 4);
    std::uint64_t h;
    const std::uint64_t word = key(arena_.data() + at + 4, size, h);
    std::size_t i = h & mask_;
    while (slots_[i].id != kNone) i = (i + 1) & mask_;
    std::uint32_t id;
    std::memcpy(&id, arena_.data() + at + 4 + size, 4);
    slots_[i] = Slot{word, static_cast<std::uint32_t>(at), id};
    at += 8 + size;
  }
}

void BytesMap::reserve(std::size_t count) {
  // Picks the smallest power of two, at least 16, that is at least twice count: count 100000 gives
  // 262144 slots. This only ever grows the table.
  std::size_t capacity = 16;
  while (capacity < count * 2) capacity *= 2;
  if (capacity > slots_.size()) rehash(capacity);
}

void BytesMap::shrink_to_fit() {
  std::size_t capacity = 16;
  while (capacity < count_ * 2) capacity *= 2;
  // Shrinks only. Tokens fill at most half of the rebuilt table, as reserve keeps them.
  if (capacity < slots_.size()) {
    rehash(capacity);
    slots_.shrink_to_fit();
  }
  // About six tokens a word: 3% of absent strings pass.
  unsigned bits = 1;
  while ((std::size_t{1} << bits) * 6 < count_) ++bits;
  // The filter gets the smallest power-of-two word count with at least one word per six tokens.
  // For 200000 tokens that is 2^16 words (512 KiB), since 2^15 words cover only 196608. The top
  // bits of a hash pick the word.
  filter_shift_ = 64 - bits;
  filter_.assign(std::size_t{1} << bits, 0);
  // Every token sets its two bits. Until this runs the filter is empty and find() skips it, so
  // look-ups during loading see the whole table.
  for (std::size_t at = 0; at < arena_.size();) {
    std::uint32_t size;
    std::memcpy(&size, arena_.data() + at, 4);
    std::uint64_t h;
    key(arena_.data() + at + 4, size, h);
    filter_[h >> filter_shift_] |= filter_bits(h);
    at += 8 + size;
  }
}

bool BytesMap::insert(std::string_view bytes, std::uint32_t id) {
  // Grows before inserting so the table stays at most half full. That keeps probe runs short and
  // guarantees an empty slot ends every probe here and in find().
  if ((count_ + 1) * 2 > slots_.size()) reserve(std::max<std::size_t>(16, count_ * 2 + 2));
  // A duplicate keeps its first id and leaves the arena unchanged; the caller decides whether that
  // is an error.
  if (find(bytes.data(), bytes.size()) != kNone) return false;
  // Slot offsets are 32-bit, so the arena must stay addressable by them; each token takes 8 bytes
  // plus its size.
  if (arena_.size() + bytes.size() + 8 > 0xFFFFFFFFu) {
    throw std::length_error("BPE vocabulary: more than 4 GiB of tokens");
  }
  std::uint64_t h;
  const std::uint64_t word = key(bytes.data(), bytes.size(), h);
  std::size_t i = h & mask_;
  while (slots_[i].id != kNone) i = (i + 1) & mask_;
  slots_[i] = Slot{word, static_cast<std::uint32_t>(arena_.size()), id};
  // Once shrink_to_fit has built the filter, a later insert must set its bits too, or find() would
  // reject the token.
  if (!filter_.empty()) filter_[h >> filter_shift_] |= filter_bits(h);
  // Each token in the arena: its size, its bytes, its id (for rehashing).
  const auto size = static_cast<std::uint32_t>(bytes.size());
  arena_.append(reinterpret_cast<const char*>(&size), 4);
  arena_.append(bytes);
  arena_.append(reinterpret_cast<const char*>(&id), 4);
  ++count_;
  return true;
}

void CutFilter::build(const BytesMap& vocabulary) {
  // Packs up to four bytes little-endian, first byte lowest, the same order can_cut builds its
  // words in.
  const auto pack = [](const unsigned char* u, std::size_t n) {
    std::uint32_t w = 0;
    for (std::size_t k = 0; k < n; ++k) w |= std::uint32_t{u[k]} << (8 * k);
    return w;
  };
  std::size_t entries = 0;
  // A token of n ≥ 3 bytes adds one start, one end and n - 3 four-byte windows, n - 1 entries in
  // all: a 5-byte token adds 4.
  vocabulary.each([&](std::string_view t) {
    if (t.size() >= 3) entries += t.size() - 1;
  });
  // About eight entries a word: some 6% of absent ones pass.
  unsigned word_bits = 1;
  while ((std::size_t{1} << word_bits) * 8 < entries) ++word_bits;
  // Sized as BytesMap's filter is, with one word per eight entries at most: 100000 entries give
  // 2^14 words, since 2^13 words cover only 65536.
  shift_ = 64 - word_bits;
  bits_.assign(std::size_t{1} << word_bits, 0);
  // One flag per two-byte value, indexed by first byte plus second byte times 256. It answers
  // exactly whether a two-byte token exists.
  two_.assign(std::size_t{1} << 16, false);
  vocabulary.each([&](std::string_view t) {
    const auto* u = reinterpret_cast<const unsigned char*>(t.data());
    const std::size_t n = t.size();
    if (n == 2) two_[pack(u, 2)] = true;
    if (n < 3) return;
    add(pack(u, 3), kStarts);
    add(pack(u + n - 3, 3), kEnds);
    // Records every four-byte window of the token, so a point whose four surrounding bytes lie
    // inside the token is found under kHolds.
    for (std::size_t k = 0; k + 4 <= n; ++k) add(pack(u + k, 4), kHolds);
  });
}

void PairMap::reserve(std::size_t count) {
  std::size_t capacity = 16;
  while (capacity < count * 2) capacity *= 2;
  // Only grows; a request for the same or a smaller size leaves the table as it is.
  if (capacity <= slots_.size()) return;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
  // count_ restarts at zero because insert() counts each reinserted pair again. The new table is
  // large enough that no reinsert triggers another growth.
  count_ = 0;
  for (const Slot& slot : old) {
    if (slot.rank != kNone) {
      insert(static_cast<std::uint32_t>(slot.key >> 32), static_cast<std::uint32_t>(slot.key),
             slot.rank, slot.id);
    }
  }
}

bool PairMap::insert(std::uint32_t left, std::uint32_t right, std::uint32_t rank,
                     std::uint32_t id) {
  // Keeps the same half-full rule as BytesMap.
  if ((count_ + 1) * 2 > slots_.size()) reserve(std::max<std::size_t>(16, count_ * 2 + 2));
  const std::uint64_t key = (static_cast<std::uint64_t>(left) << 32) | right;
  std::uint64_t h = key * 0x9E3779B97F4A7C15ull;
  h ^= h >> 31;
  for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
    Slot& slot = slots_[i];
    // A slot counts as empty while its rank is kNone, so kNone cannot itself be stored as a rank.
    if (slot.rank == kNone) {
      slot = Slot{key, rank, id};
      ++count_;
      return true;
    }
    if (slot.key == key) {
      // A pair listed twice merges with its last rank, as tokenizers does.
      slot.rank = rank;
      slot.id = id;
      return false;
    }
  }
}

namespace {

// Each encoding's pattern and special tokens, as tiktoken defines them.
struct SpecialToken {
  const char* text;
  TokenId id;
};
// One entry per encoding: its pre-tokenisation pattern and its special tokens with fixed ids,
// which from_tiktoken adds after the rank file's tokens.
struct EncodingInfo {
  const char* name;
  Pattern pattern;
  std::vector<SpecialToken> special;
  // "<|reserved_N|>" for N in [reserved_begin, reserved_end).
  TokenId reserved_begin = 0;
  // An empty range, both ends 0, adds no reserved tokens.
  TokenId reserved_end = 0;
};

const std::vector<EncodingInfo>& encoding_table() {
  // Built on the first call and kept; C++ initialises a function-local static once, even when
  // threads race to call it.
  static const std::vector<EncodingInfo> table = {
      {"o200k_base", Pattern::kO200k, {{"<|endoftext|>", 199999}, {"<|endofprompt|>", 200018}}},
      {"o200k_harmony",
       Pattern::kO200k,
       {{"<|startoftext|>", 199998},
        {"<|endoftext|>", 199999},
        {"<|reserved_200000|>", 200000},
        {"<|reserved_200001|>", 200001},
        {"<|return|>", 200002},
        {"<|constrain|>", 200003},
        {"<|reserved_200004|>", 200004},
        {"<|channel|>", 200005},
        {"<|start|>", 200006},
        {"<|end|>", 200007},
        {"<|message|>", 200008},
        {"<|reserved_200009|>", 200009},
        {"<|reserved_200010|>", 200010},
        {"<|reserved_200011|>", 200011},
        {"<|call|>", 200012},
        {"<|endofprompt|>", 200018}},
       200013,
       201088},
      {"cl100k_base",
       Pattern::kCl100k,
       {{"<|endoftext|>", 100257},
        {"<|fim_prefix|>", 100258},
        {"<|fim_middle|>", 100259},
        {"<|fim_suffix|>", 100260},
        {"<|endofprompt|>", 100276}}},
      {"p50k_base", Pattern::kGpt2, {{"<|endoftext|>", 50256}}},
      {"p50k_edit",
       Pattern::kGpt2,
       {{"<|endoftext|>", 50256},
        {"<|fim_prefix|>", 50281},
        {"<|fim_middle|>", 50282},
        {"<|fim_suffix|>", 50283}}},
      {"r50k_base", Pattern::kGpt2, {{"<|endoftext|>", 50256}}},
  };
  return table;
}

// Model names and the encodings they use; a name not listed takes the
// encoding of the longest listed prefix followed by '-' ("gpt-4o-2024-08-06").
struct ModelEncoding {
  std::string_view model;
  std::string_view encoding;
};
// Matched by encoding_for_model. "gpt-4o-mini" matches "gpt-4o" but not "gpt-4", whose next
// character there is 'o' rather than '-', so it gets o200k_base. "gpt-4-turbo" matches only
// "gpt-4" and gets cl100k_base.
constexpr ModelEncoding kModelEncodings[] = {
    {"gpt-5", "o200k_base"},
    {"gpt-4.5", "o200k_base"},
    {"gpt-4.1", "o200k_base"},
    {"gpt-4o", "o200k_base"},
    {"chatgpt-4o", "o200k_base"},
    {"o1", "o200k_base"},
    {"o3", "o200k_base"},
    {"o4-mini", "o200k_base"},
    {"gpt-oss", "o200k_harmony"},
    {"gpt-4", "cl100k_base"},
    {"gpt-3.5-turbo", "cl100k_base"},
    {"gpt-35-turbo", "cl100k_base"},
    {"text-embedding-ada-002", "cl100k_base"},
    {"text-embedding-3-small", "cl100k_base"},
    {"text-embedding-3-large", "cl100k_base"},
    {"davinci-002", "cl100k_base"},
    {"babbage-002", "cl100k_base"},
    {"text-davinci-003", "p50k_base"},
    {"text-davinci-002", "p50k_base"},
    {"code-davinci-002", "p50k_base"},
    {"davinci", "r50k_base"},
    {"gpt2", "r50k_base"},
};

// Uses the standard base64 alphabet. Any other character, including the URL-safe '-' and '_',
// gives -1.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool decode_base64(std::string_view text, std::string& out) {
  out.clear();
  // Six bits enter per character, and a byte leaves whenever eight are held. Two characters give
  // 12 bits: one byte out and 4 bits left over. Older bits shift out of the 32-bit buffer without
  // harm, since only its low bits are read.
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    const int v = base64_value(static_cast<unsigned char>(text[i]));
    if (v < 0) return false;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // Padding may only follow the data: the first '=' ends it, and any later character that is not
  // '=' fails the whole token.
  for (; i < text.size(); ++i) {
    if (text[i] != '=') return false;
  }
  return true;
}

// Returns the whole file as bytes, read in binary so no line endings are translated. Failure to
// open throws, naming `what` and the path.
std::string read_file(const std::filesystem::path& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string(what) + ": cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The number of piece-cache entries. It is a power of two, so a hash masked with kCacheSize - 1
// picks one. Each CacheEntry fills one 64-byte line (size, count, 30 piece bytes, 8 ids), so the
// cache takes 4 MiB.
constexpr std::size_t kCacheSize = 1 << 16;

// Whether the n bytes at a and b agree: a cached piece is short, and a call
// of memcmp costs more than comparing it a word at a time.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  // Compares whole 8-byte words first; load_short then compares the last n < 8 bytes without
  // reading past either string.
  for (; n >= 8; a += 8, b += 8, n -= 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
  }
  return load_short(a, n) == load_short(b, n);
}
// Pieces up to this many bytes are merged by scanning all pairs for the
// lowest, as tiktoken does; longer ones through a tournament tree, which
// stays n log n on a megabyte of one character.
constexpr std::size_t kShortPieceMax = 24;

}  // namespace
}  // namespace bpe_detail

using namespace bpe_detail;

void BpeTokenizer::Impl::set_token(TokenId id, std::string bytes) {
  // The table grows to the highest id seen. Ids never set stay absent, and decode refuses them.
  if (id >= id_bytes.size()) {
    id_bytes.resize(id + 1);
    id_present.resize(id + 1, false);
  }
  id_bytes[id] = std::move(bytes);
  id_present[id] = true;
}

void BpeTokenizer::Impl::finish() {
  // The vocabulary is complete here. Shrinking first gives the compact table and the filter that
  // every later look-up uses.
  vocabulary.shrink_to_fit();
  cuts.build(vocabulary);
  // Every merge starts from single bytes, so each of the 256 bytes needs a token, or encode_piece
  // would have no id to start from.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const std::uint32_t id = vocabulary.find(&c, 1);
    if (id == kNone) {
      throw std::runtime_error(name + ": the vocabulary has no token for byte " +
                               std::to_string(b));
    }
    byte_token[static_cast<std::size_t>(b)] = id;
  }
  // byte_pairs[first << 8 | second] holds (priority << 32) | merged id for two adjacent byte
  // tokens, both halves kNone when they do not merge. merge() can thus begin without any map
  // look-up.
  byte_pairs.assign(std::size_t{1} << 16, std::uint64_t{kNone} << 32 | kNone);
  for (std::size_t pair = 0; pair < byte_pairs.size(); ++pair) {
    const char bytes[2] = {static_cast<char>(pair >> 8), static_cast<char>(pair & 0xFF)};
    std::uint32_t rank = kNone;
    std::uint32_t id = kNone;
    // With a merge list, the priority is the rank of the pair of the two byte tokens. With a rank
    // file it is the id of the two-byte token itself, because a rank file's ids are its ranks.
    if (merge_list) {
      if (!pairs.find(byte_token[pair >> 8], byte_token[pair & 0xFF], rank, id)) rank = id = kNone;
    } else {
      rank = id = vocabulary.find(bytes, 2);
    }
    byte_pairs[pair] = static_cast<std::uint64_t>(rank) << 32 | id;
  }
  // Sorts longest first, so encode_text takes the longest added token that matches at a position.
  std::sort(added.begin(), added.end(),
            [](const Added& a, const Added& b) { return a.text.size() > b.text.size(); });
  added_first_byte.fill(false);
  special_first_byte.fill(false);
  for (const Added& a : added) {
    if (a.text.empty()) continue;
    const auto first = static_cast<unsigned char>(a.text[0]);
    // encode_with_special may match every added token, so every first byte is marked here; plain
    // encode() marks only the non-special ones.
    special_first_byte[first] = true;
    if (!a.special) added_first_byte[first] = true;
  }
  // Lets plain encode() skip the scan for added tokens when all of them are special, as every
  // token from_tiktoken adds is.
  any_plain_added = false;
  for (const Added& a : added) any_plain_added |= !a.special && !a.text.empty();
  // Allocates the three caches with every entry empty; set_piece_cache later empties or drops
  // them.
  cache.assign(kCacheSize, CacheEntry{});
  pair_cache.assign(std::size_t{1} << kPairCacheBits, PairCacheEntry{});
  short_pieces.assign(std::size_t{1} << kShortPieceBits, ShortPieceEntry{});
}

void BpeTokenizer::Impl::encode_text(std::string_view text, bool allow_special,
                                     std::vector<TokenId>& out) {
  // Only bytes that begin some matchable added token stop the scan; all others are skipped one at
  // a time.
  const std::array<bool, 256>& first = allow_special ? special_first_byte : added_first_byte;
  std::size_t start = 0;
  std::size_t i = 0;
  // tiktoken's added tokens are all special: plain encode() has none to find.
  const bool any = allow_special ? !added.empty() : any_plain_added;
  // With nothing to match the loop is skipped, and the whole text is encoded as ordinary text.
  while (any && i < text.size()) {
    if (!first[static_cast<unsigned char>(text[i])]) {
      ++i;
      continue;
    }
    const Added* match = nullptr;
    for (const Added& a : added) {  // longest first
      // The length test keeps memcmp inside the text. Because added is sorted longest first, the
      // first hit is the longest match.
      if ((allow_special || !a.special) && a.text.size() <= text.size() - i &&
          std::memcmp(text.data() + i, a.text.data(), a.text.size()) == 0) {
        match = &a;
        break;
      }
    }
    if (match == nullptr) {
      ++i;
      continue;
    }
    // Encodes the ordinary text since the last match before the match's id, which keeps the text's
    // order. For "x<|endoftext|>y" with specials allowed, the output is x's tokens, then the
    // special id, then y's tokens.
    encode_ordinary(text.substr(start, i - start), out);
    out.push_back(match->id);
    i += match->text.size();
    start = i;
  }
  // Encodes the tail after the last match, or the whole text when nothing matched.
  encode_ordinary(text.substr(start), out);
}

void BpeTokenizer::Impl::encode_ordinary(std::string_view text, std::vector<TokenId>& out) {
  // An empty segment, such as two adjacent added tokens or a match at the start, adds nothing. The
  // early return also keeps text[0] below in range.
  if (text.empty()) return;
  // normalized owns any rewritten text, so `text` stays a valid view of it for the rest of the
  // call.
  std::string normalized;
  if (nfc) {
    normalized = bpe_detail::nfc(text);
    text = normalized;
  }
  // Runs after NFC, on each segment between added tokens, and only when the segment does not
  // already start with a space.
  if (add_prefix_space && text[0] != ' ') {
    std::string prefixed = " ";
    prefixed += text;
    normalized = std::move(prefixed);
    text = normalized;
  }
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    // next_piece returns an end beyond i, so the loop always advances. Each piece is encoded on
    // its own and never merged with its neighbours.
    const std::size_t end = next_piece(pattern, s, i, text.size());
    encode_piece(text.data() + i, end - i, out);
    i = end;
  }
}

void BpeTokenizer::Impl::encode_piece(const char* piece, std::size_t size,
                                      std::vector<TokenId>& out) {
  // A single byte is always its byte token; no merge can apply.
  if (size == 1) {
    out.push_back(byte_token[static_cast<unsigned char>(piece[0])]);
    return;
  }
  if (whole_piece_first) {
    // Pieces under 8 bytes go through the short-piece cache; with the caches off, short_piece_id
    // falls back to the vocabulary itself.
    const std::uint32_t id = size < 8 ? short_piece_id(piece, size) : vocabulary.find(piece, size);
    if (id != kNone) {
      out.push_back(id);
      return;
    }
  }
  // cut = true lets a long piece be split where no merge can join its two sides.
  merged(piece, size, out, true);
}

void BpeTokenizer::Impl::merged(const char* piece, std::size_t size, std::vector<TokenId>& out,
                                bool cut) {
  if (size == 1) {
    out.push_back(byte_token[static_cast<unsigned char>(piece[0])]);
    return;
  }
  CacheEntry* entry = nullptr;
  // Only pieces of 2 to 30 bytes, which fit an entry, are cached. The slot is chosen by the
  // piece's hash and overwritten on a miss.
  if (cache_enabled && size >= kCachedPieceMin && size <= kCachedPieceMax) {
    entry = &cache[hash_bytes(piece, size) & (kCacheSize - 1)];
    // A size of 0 marks an empty entry, and it never equals a piece's size here.
    if (entry->size == size && same_bytes(entry->piece, piece, size)) {
      // One at a time: a range insert costs more than the few ids it copies.
      for (std::uint8_t k = 0; k < entry->count; ++k) out.push_back(entry->ids[k]);
      return;
    }
  }
  const std::size_t before = out.size();
  // Only pieces longer than merge()'s stack arrays are tried for cuts. A part made by merge_cut
  // comes back with cut = false and is not cut again.
  if (cut && size > kShortPieceMax) {
    merge_cut(piece, size, out);
  } else {
    merge(piece, size, out);
  }
  // Results of more than 8 ids do not fit and are not cached. A 25- to 30-byte piece may be cached
  // from either the cut route or a whole merge; the cut filter's rule makes both give the same
  // ids.
  if (entry != nullptr && out.size() - before <= kCachedIdsMax) {
    entry->size = static_cast<std::uint8_t>(size);
    entry->count = static_cast<std::uint8_t>(out.size() - before);
    std::memcpy(entry->piece, piece, size);
    std::copy(out.begin() + static_cast<std::ptrdiff_t>(before), out.end(), entry->ids);
  }
}

void BpeTokenizer::Impl::merge_cut(const char* piece, std::size_t size,
                                   std::vector<TokenId>& out) {
  // Tried only between characters, where text is most often cut apart;
  // each try costs up to four look-ups.
  const auto* s = reinterpret_cast<const unsigned char*>(piece);
  std::size_t start = 0;
  // b runs from 2 to size - 2, so can_cut's reads of s[b - 2] through s[b + 1] stay inside the
  // piece. Each part is therefore at least one byte long, and the last at least two.
  for (std::size_t b = 2; b + 2 <= size; ++b) {
    // A UTF-8 continuation byte (10xxxxxx) lies inside a character, so no cut is tried before it.
    if ((s[b] & 0xC0) == 0x80 || !cuts.can_cut(s + b)) continue;
    // The part before the cut merges alone, through the piece cache.
    merged(piece + start, b - start, out, false);
    start = b;
  }
  // With no cut found, the whole piece merges as one, and merge() sends it to merge_long.
  if (start == 0) {
    merge(piece, size, out);
  } else {
    merged(piece + start, size - start, out, false);
  }
}

void BpeTokenizer::Impl::merge(const char* piece, std::size_t size, std::vector<TokenId>& out) {
  // Pieces longer than the stack arrays below go to merge_long.
  if (size > kShortPieceMax) {
    merge_long(piece, size, out);
    return;
  }
  // Parts as (start, id); pair[k] is the priority of merging parts k, k+1.
  std::uint32_t start[kShortPieceMax + 1];
  std::uint32_t id[kShortPieceMax];
  std::uint32_t pair[kShortPieceMax];
  std::uint32_t merged[kShortPieceMax];
  // Each byte starts as its own part; start[parts] is the end of the last part.
  std::size_t parts = size;
  for (std::size_t k = 0; k < size; ++k) {
    start[k] = static_cast<std::uint32_t>(k);
    id[k] = byte_token[static_cast<unsigned char>(piece[k])];
  }
  start[size] = static_cast<std::uint32_t>(size);
  // Initial priorities come from byte_pairs, with no map look-up.
  for (std::size_t k = 0; k + 1 < parts; ++k) pair[k] = byte_pair(piece, k, merged[k]);
  while (parts > 1) {
    std::uint32_t best = kNone;
    std::size_t at = 0;
    // The strict < picks the leftmost pair among equal priorities.
    for (std::size_t k = 0; k + 1 < parts; ++k) {
      if (pair[k] < best) {
        best = pair[k];
        at = k;
      }
    }
    // No adjacent pair merges, so the remaining parts are the result.
    if (best == kNone) break;
    // Part at takes the merged id; once part at + 1 is removed below, it spans both.
    id[at] = merged[at];
    // Remove part at+1.
    for (std::size_t k = at + 1; k + 1 < parts; ++k) {
      start[k] = start[k + 1];
      id[k] = id[k + 1];
      pair[k] = pair[k + 1];
      merged[k] = merged[k + 1];
    }
    // Moves the end sentinel down with the rest of the arrays.
    start[parts - 1] = start[parts];
    --parts;
    // Both pairs touching the new part change and are looked up again: with its right neighbour,
    // which now ends at start[at + 2], and with its left one. For "abc" where "ab" merges first,
    // the parts become "ab" and "c", and pair[0] becomes the priority of "ab" with "c".
    if (at + 1 < parts) {
      pair[at] = priority(piece, start[at], start[at + 2], id[at], id[at + 1], merged[at]);
    }
    if (at > 0) {
      pair[at - 1] =
          priority(piece, start[at - 1], start[at + 1], id[at - 1], id[at], merged[at - 1]);
    }
  }
  for (std::size_t k = 0; k < parts; ++k) out.push_back(id[k]);
}

void BpeTokenizer::Impl::merge_long(const char* piece, std::size_t size,
                                    std::vector<TokenId>& out) {
  // Parts form a linked list over their start bytes; each live part keeps
  // the priority and result of merging it with its right neighbour.
  const auto n = static_cast<std::uint32_t>(size);
  // Scratch vectors kept in Impl, so later long pieces reuse their memory; only the first n
  // entries matter in a call.
  std::vector<std::uint32_t>& next = long_next;
  std::vector<std::uint32_t>& prev = long_prev;
  std::vector<std::uint32_t>& id = long_id;
  std::vector<std::uint32_t>& merged = long_merged;
  std::vector<std::uint32_t>& rank = long_rank;
  next.resize(n);
  prev.resize(n);
  id.resize(n);
  merged.resize(n);
  rank.resize(n);
  for (std::uint32_t k = 0; k < n; ++k) {
    // next[k] == n ends the list and prev kNone begins it; a merged-away part is simply no longer
    // linked.
    next[k] = k + 1;
    prev[k] = k == 0 ? kNone : k - 1;
    id[k] = byte_token[static_cast<unsigned char>(piece[k])];
    rank[k] = k + 1 < n ? byte_pair(piece, k, merged[k]) : kNone;
  }
  // Gives the priority of merging a live part with its right neighbour, which ends where the
  // following part starts or at n. It also stores the merged id in merged[left].
  const auto rank_of = [&](std::uint32_t left) {
    const std::uint32_t right = next[left];
    if (right >= n) return kNone;
    return priority(piece, left, next[right], id[left], id[right], merged[left]);
  };

  // First in rounds, each merging every pair of the least priority in one
  // sweep from the left, as long as a round merges many pairs (a run of one
  // character or a few halves its parts in each). A sweep merges what
  // merging one pair at a time would, lowest priority and then leftmost
  // first, as long as no merge makes a pair of a lower priority than the
  // round's (the vocabularies' merges make longer tokens from shorter ones,
  // and so pairs of higher priorities); when one does, or when a round
  // merges few pairs, the rest is merged one pair at a time from there.
  std::size_t parts = n;
  for (bool rounds = true; rounds;) {
    std::uint32_t least = kNone;
    // Finds the least priority among live parts. kNone means no pair merges, and the tree phase
    // below then finds nothing either.
    for (std::uint32_t k = 0; k < n; k = next[k]) least = std::min(least, rank[k]);
    if (least == kNone) break;
    std::size_t merges = 0;
    // After a merge, k = next[k] steps past the new part, so a part merged in this round is not
    // merged again in it. For "aaaa" with "aa" least and no lower pair made, (0,1) and then (2,3)
    // merge, as one leftmost pair at a time would.
    for (std::uint32_t k = 0; k < n; k = next[k]) {
      if (rank[k] != least) continue;
      const std::uint32_t right = next[k];
      id[k] = merged[k];
      next[k] = next[right];
      if (next[right] < n) prev[next[right]] = k;
      ++merges;
      rank[k] = rank_of(k);
      // A new pair below the round's priority would have to merge before the rest of this round.
      // The sweep therefore stops here, and the tree phase continues from the current parts.
      bool lower = rank[k] < least;
      if (prev[k] != kNone) {
        rank[prev[k]] = rank_of(prev[k]);
        lower |= rank[prev[k]] < least;
      }
      if (lower) {
        rounds = false;
        break;
      }
    }
    parts -= merges;
    // A round that merges fewer than a quarter of the remaining parts ends the rounds: 900 parts
    // losing 100 leaves 800, and 400 < 800.
    if (merges * 4 < parts) rounds = false;
  }

  // Then one pair at a time: a tournament tree over the start bytes holds
  // the least (priority, start) key, lowest priority and then leftmost
  // first, the order both tiktoken and tokenizers merge in. A merge changes
  // three leaves, whose paths to the root are brought up to date together.
  constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  std::vector<std::uint64_t>& tree = long_tree;
  // leaves is the smallest power of two ≥ n, so 25 bytes give 32 leaves. Node i's children are 2i
  // and 2i + 1, and tree[1] is the root.
  std::size_t leaves = 1;
  while (leaves < n) leaves *= 2;
  tree.assign(2 * leaves, kEmpty);
  for (std::uint32_t k = 0; k < n; k = next[k]) {
    // The key (priority << 32) | start orders by priority and then by start. Parts with no merge,
    // and dead ones, stay kEmpty, which is above every key.
    if (rank[k] != kNone) tree[leaves + k] = (static_cast<std::uint64_t>(rank[k]) << 32) | k;
  }
  for (std::size_t i = leaves - 1; i > 0; --i) tree[i] = std::min(tree[2 * i], tree[2 * i + 1]);
  const auto key_of = [&](std::uint32_t left) {
    const std::uint32_t p = rank_of(left);
    return p == kNone ? kEmpty : (static_cast<std::uint64_t>(p) << 32) | left;
  };
  // Each step merges the pair at the root, until no live part has a merge left.
  while (tree[1] != kEmpty) {
    const auto left = static_cast<std::uint32_t>(tree[1]);
    const std::uint32_t right = next[left];
    id[left] = merged[left];
    next[left] = next[right];
    if (next[right] < n) prev[next[right]] = left;
    // The three leaves that change lie in [first, right]: set them, then
    // bring the nodes above that span up to date level by level, together,
    // until a level where none changes.
    tree[leaves + right] = kEmpty;
    // Part left now has a new right neighbour, and so does its left neighbour first, when there is
    // one. Both keys are recomputed, and right's leaf is already emptied.
    tree[leaves + left] = key_of(left);
    std::uint32_t first = left;
    if (prev[left] != kNone) {
      first = prev[left];
      tree[leaves + first] = key_of(first);
    }
    // lo and hi are the parents of leaves first and right: the span of nodes whose minimum can
    // change at the next level up.
    std::size_t lo = (leaves + first) / 2;
    std::size_t hi = (leaves + right) / 2;
    while (lo > 0) {
      bool changed = false;
      for (std::size_t i = lo; i <= hi; ++i) {
        const std::uint64_t least = std::min(tree[2 * i], tree[2 * i + 1]);
        changed |= tree[i] != least;
        tree[i] = least;
      }
      if (!changed) break;  // and so are the nodes above
      lo /= 2;
      hi /= 2;
    }
  }
  // Part 0 is never removed, since a merge always drops the right part, so walking from 0 visits
  // every remaining part in text order.
  for (std::uint32_t k = 0; k < n; k = next[k]) out.push_back(id[k]);
}

BpeTokenizer::BpeTokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because std::unique_ptr<Impl> needs Impl's definition to
// delete it.
BpeTokenizer::~BpeTokenizer() = default;

std::unique_ptr<BpeTokenizer> BpeTokenizer::from_tiktoken_file(const std::filesystem::path& path,
                                                               std::string_view encoding) {
  const std::string contents = read_file(path, "tiktoken");
  // An empty encoding takes the file's stem: "o200k_base.tiktoken" gives "o200k_base".
  const std::string name = encoding.empty() ? path.stem().string() : std::string(encoding);
  try {
    return from_tiktoken(contents, name);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string(e.what()) + " (" + path.string() + ")");
  }
}

std::unique_ptr<BpeTokenizer> BpeTokenizer::from_tiktoken(std::string_view ranks,
                                                          std::string_view encoding) {
  const EncodingInfo* info = nullptr;
  for (const EncodingInfo& e : encoding_table()) {
    if (e.name == encoding) info = &e;
  }
  if (info == nullptr) {
    std::string known;
    for (const EncodingInfo& e : encoding_table()) known += std::string(known.empty() ? "" : ", ") + e.name;
    throw std::runtime_error("tiktoken: unknown encoding \"" + std::string(encoding) +
                             "\" (known: " + known + ")");
  }
  auto impl = std::make_unique<Impl>();
  impl->name = info->name;
  impl->pattern = info->pattern;
  // Estimates the line count at about 12 bytes a line; insert still grows the table if the
  // estimate is short.
  impl->vocabulary.reserve(ranks.size() / 12);
  std::string bytes;
  std::size_t line_number = 0;
  std::size_t pos = 0;
  while (pos < ranks.size()) {
    std::size_t end = ranks.find('\n', pos);
    if (end == std::string_view::npos) end = ranks.size();
    std::string_view line = ranks.substr(pos, end - pos);
    // pos may pass ranks.size() after the last line; the loop test then ends the loop.
    pos = end + 1;
    ++line_number;
    // Accepts CRLF line endings and skips blank lines.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const std::size_t space = line.find(' ');
    const auto fail = [&](const char* why) {
      throw std::runtime_error("tiktoken: " + std::string(why) + " on line " +
                               std::to_string(line_number) + " of the " + impl->name +
                               " rank file");
    };
    if (space == std::string_view::npos) fail("no rank");
    if (!decode_base64(line.substr(0, space), bytes) || bytes.empty()) fail("bad base64 token");
    std::uint64_t rank = 0;
    const std::string_view digits = line.substr(space + 1);
    // At most nine digits, so a rank stays below 10^9 and fits a 32-bit id without overflow.
    if (digits.empty() || digits.size() > 9) fail("bad rank");
    for (char d : digits) {
      if (d < '0' || d > '9') fail("bad rank");
      rank = rank * 10 + static_cast<std::uint64_t>(d - '0');
    }
    // A rank file's id is its rank, which is why Impl::priority uses a merged token's id as its
    // priority.
    const auto id = static_cast<TokenId>(rank);
    // A token repeated under another rank, or a rank given to two tokens, fails with its line
    // number.
    if (!impl->vocabulary.insert(bytes, id)) fail("repeated token");
    if (id < impl->id_present.size() && impl->id_present[id]) fail("repeated rank");
    impl->set_token(id, bytes);
  }
  // Special tokens get bytes for decode and join added, but they are not put in the vocabulary, so
  // encode() treats their text as ordinary bytes.
  auto add_special = [&](std::string text, TokenId id) {
    impl->set_token(id, text);
    impl->added.push_back(Impl::Added{std::move(text), id, true});
  };
  for (const SpecialToken& s : info->special) add_special(s.text, s.id);
  // Reserved ids fill [reserved_begin, reserved_end) with generated names; an encoding with an
  // empty range adds none.
  for (TokenId id = info->reserved_begin; id < info->reserved_end; ++id) {
    add_special("<|reserved_" + std::to_string(id) + "|>", id);
  }
  // Runs only after all tokens, special ones included, are in.
  impl->finish();
  return std::unique_ptr<BpeTokenizer>(new BpeTokenizer(std::move(impl)));
}

std::vector<std::string> BpeTokenizer::encodings() {
  std::vector<std::string> names;
  for (const EncodingInfo& e : encoding_table()) names.emplace_back(e.name);
  return names;
}

// Both an exact name and a family name (a listed name followed by '-') match. The longest listed
// match wins, and an unknown name gives an empty string.
std::string BpeTokenizer::encoding_for_model(std::string_view model) {
  const ModelEncoding* best = nullptr;
  for (const ModelEncoding& m : kModelEncodings) {
    const bool exact = model == m.model;
    const bool family = model.size() > m.model.size() && model.substr(0, m.model.size()) == m.model &&
                        model[m.model.size()] == '-';
    if ((exact || family) && (best == nullptr || m.model.size() > best->model.size())) best = &m;
  }
  return best == nullptr ? std::string() : std::string(best->encoding);
}

std::vector<TokenId> BpeTokenizer::encode(std::string_view text) {
  std::vector<TokenId> out;
  // Reserves about one token per three bytes, plus a few; the vector grows if more are needed.
  out.reserve(text.size() / 3 + 4);
  impl_->encode_text(text, false, out);
  return out;
}

std::vector<TokenId> BpeTokenizer::encode_with_special(std::string_view text) {
  std::vector<TokenId> out;
  out.reserve(text.size() / 3 + 4);
  impl_->encode_text(text, true, out);
  return out;
}

std::string BpeTokenizer::decode(std::span<const TokenId> ids) {
  std::string out;
  for (TokenId id : ids) {
    // Ids beyond the table or in its gaps throw std::out_of_range naming the id. Bytes are joined
    // as they are, so ids that split a character give only part of its bytes.
    if (id >= impl_->id_present.size() || !impl_->id_present[id]) {
      throw std::out_of_range(impl_->name + ": no token has id " + std::to_string(id));
    }
    out += impl_->id_bytes[id];
  }
  return out;
}

TokenId BpeTokenizer::token_id(std::string_view token) const {
  // Added tokens are checked first, by a linear scan, so an added token's text wins over a
  // vocabulary token with the same bytes.
  for (const Impl::Added& a : impl_->added) {
    if (a.text == token) return a.id;
  }
  const std::uint32_t id = impl_->vocabulary.find(token.data(), token.size());
  if (id == kNone) throw std::out_of_range(impl_->name + ": no token \"" + std::string(token) + "\"");
  return id;
}

// Returns the length of the id table: one more than the highest id set, gaps included.
std::size_t BpeTokenizer::vocabulary_size() const { return impl_->id_bytes.size(); }

const std::string& BpeTokenizer::name() const { return impl_->name; }

void BpeTokenizer::set_piece_cache(bool enabled) {
  impl_->cache_enabled = enabled;
  // Turning the piece cache off empties its entries but keeps their memory; merged() then skips
  // the cache.
  if (!enabled) impl_->cache.assign(kCacheSize, Impl::CacheEntry{});
  // The pair and short-piece caches are emptied either way. While empty, priority() and
  // short_piece_id() go straight to the maps, and turning the caches back on starts them afresh.
  impl_->pair_cache.clear();
  impl_->short_pieces.clear();
  if (enabled) {
    impl_->pair_cache.assign(std::size_t{1} << Impl::kPairCacheBits, Impl::PairCacheEntry{});
    impl_->short_pieces.assign(std::size_t{1} << Impl::kShortPieceBits, Impl::ShortPieceEntry{});
  }
}

}  // namespace Quillon::Core::Orchestration
