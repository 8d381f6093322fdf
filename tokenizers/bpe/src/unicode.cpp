/*
 * Normalizes UTF-8 text to Unicode NFC and supplies the UTF-8 encoder and Unicode property tables.
 * nfc decodes text into code points and fully decomposes each into a pending run, Hangul syllables
 * by arithmetic and the rest through a recursive table. normalize_run then orders the combining
 * marks in each run by class, recomposes, and writes the result as UTF-8. Malformed bytes flush
 * the run and are copied through, so no composition crosses them. The decomposition and
 * composition maps are built from unicode_tables.inc on first use and only read afterwards.
 */
#include "unicode.h"

#include <algorithm>      // std::stable_sort
#include <cstdint>        // std::uint8_t, std::uint32_t, std::uint64_t
#include <unordered_map>  // std::unordered_map
#include <utility>        // std::pair
#include <vector>         // std::vector

namespace Quillon::Core::Orchestration::bpe_detail {
namespace {

#include "unicode_tables.inc"

// A two-level table. The high bits of cp pick a block number from index, and the low
// kUnicodeBlockShift bits pick the entry inside that block of data. Code points past 0x10FFFF read
// as 0.
std::uint8_t lookup(const std::uint16_t* index, const std::uint8_t* data, std::uint32_t cp) {
  if (cp >= 0x110000) return 0;
  const std::uint32_t block = index[cp >> kUnicodeBlockShift];
  return data[(block << kUnicodeBlockShift) | (cp & ((1u << kUnicodeBlockShift) - 1))];
}

// Class 0 marks a starter; normalize_run's ordering and composition both depend on that.
std::uint8_t combining_class(std::uint32_t cp) {
  return lookup(kCombiningClassIndex, kCombiningClassData, cp);
}

// Hangul syllables decompose and compose by arithmetic, not by table.
constexpr std::uint32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr std::uint32_t kLCount = 19, kVCount = 21, kTCount = 28;
// kNCount = 21 × 28 = 588 syllables per leading consonant, and kSCount = 19 × 588 = 11172
// precomposed syllables.
constexpr std::uint32_t kNCount = kVCount * kTCount, kSCount = kLCount * kNCount;

struct NormalizationData {
  std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> decomposition;
  std::unordered_map<std::uint64_t, std::uint32_t> composition;

  NormalizationData() {
    decomposition.reserve(std::size(kDecomposition));
    // A second value of 0 marks a decomposition into a single code point.
    for (const auto& d : kDecomposition) decomposition.emplace(d[0], std::pair{d[1], d[2]});
    // Only code points listed in kComposite become composition targets. Each is keyed by its
    // two-part decomposition, packed as first << 32 | second.
    for (std::uint32_t cp : kComposite) {
      const auto& d = decomposition.at(cp);
      composition.emplace((static_cast<std::uint64_t>(d.first) << 32) | d.second, cp);
    }
  }

  void decompose(std::uint32_t cp, std::vector<std::uint32_t>& out) const {
    // For example, U+AC01 gives s = 1, L = 0x1100 + 1 / 588 = 0x1100 and V = 0x1161 + (1 % 588) /
    // 28 = 0x1161. Since 1 % 28 = 1, T = 0x11A8 is added.
    if (cp >= kSBase && cp < kSBase + kSCount) {
      const std::uint32_t s = cp - kSBase;
      out.push_back(kLBase + s / kNCount);
      out.push_back(kVBase + (s % kNCount) / kTCount);
      if (s % kTCount != 0) out.push_back(kTBase + s % kTCount);
      return;
    }
    const auto it = decomposition.find(cp);
    if (it == decomposition.end()) {
      out.push_back(cp);
      return;
    }
    // Recurses into both parts, so the run receives the full decomposition. A code point without
    // an entry is appended as it is.
    decompose(it->second.first, out);
    if (it->second.second != 0) decompose(it->second.second, out);
  }

  std::uint32_t compose(std::uint32_t a, std::uint32_t b) const {
    // L followed by V gives an LV syllable: 0x1100 with 0x1161 gives 0xAC00.
    if (a >= kLBase && a < kLBase + kLCount && b >= kVBase && b < kVBase + kVCount) {
      return kSBase + ((a - kLBase) * kVCount + (b - kVBase)) * kTCount;
    }
    // An LV syllable, one whose index is divisible by 28, takes a T strictly above kTBase. Adding
    // the T index gives the LVT syllable.
    if (a >= kSBase && a < kSBase + kSCount && (a - kSBase) % kTCount == 0 && b > kTBase &&
        b < kTBase + kTCount) {
      return a + (b - kTBase);
    }
    const auto it = composition.find((static_cast<std::uint64_t>(a) << 32) | b);
    // 0 means that no composite exists.
    return it == composition.end() ? 0 : it->second;
  }
};

const NormalizationData& normalization_data() {
  // A function-local static, so construction happens once, on first use, and the language makes
  // that initialization thread-safe.
  static const NormalizationData data;
  return data;
}

// Canonical ordering and composition of one run of valid code points.
void normalize_run(const NormalizationData& data, std::vector<std::uint32_t>& run,
                   std::string& out) {
  // Canonical ordering: a stable sort of each stretch of non-starters.
  std::size_t i = 0;
  while (i < run.size()) {
    if (combining_class(run[i]) == 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < run.size() && combining_class(run[j]) != 0) ++j;
    // A stable sort keeps marks of equal class in their original order.
    std::stable_sort(run.begin() + static_cast<std::ptrdiff_t>(i),
                     run.begin() + static_cast<std::ptrdiff_t>(j),
                     [](std::uint32_t a, std::uint32_t b) {
                       return combining_class(a) < combining_class(b);
                     });
    i = j;
  }
  // Canonical composition.
  if (!run.empty()) {
    // Rewrites run in place. write is the next slot to keep, starter is the index of the last kept
    // starter, and last_class is the class of the last kept character after it. When the run opens
    // with a mark, last_class starts at 256.
    std::size_t starter = 0;
    bool have_starter = combining_class(run[0]) == 0;
    int last_class = have_starter ? 0 : 256;
    std::size_t write = 1;
    for (std::size_t k = 1; k < run.size(); ++k) {
      const std::uint32_t cp = run[k];
      const int cc = combining_class(cp);
      if (have_starter) {
        const bool blocked = last_class != 0 && last_class >= cc;
        const bool adjacent = write == starter + 1;
        // A mark composes unless a kept mark of equal or higher class sits between it and the
        // starter. A starter composes only when it directly follows the kept starter. So e
        // followed by U+0301 is adjacent and composes whenever the table lists that pair.
        if ((adjacent || !blocked) && !(last_class == 0 && !adjacent)) {
          const std::uint32_t composed = data.compose(run[starter], cp);
          if (composed != 0) {
            // The composite replaces the starter, and cp is dropped without changing last_class.
            run[starter] = composed;
            continue;
          }
        }
      }
      // A kept starter becomes the target for the marks that follow it.
      if (cc == 0) {
        starter = write;
        have_starter = true;
        last_class = 0;
      } else {
        last_class = cc;
      }
      run[write++] = cp;
    }
    run.resize(write);
  }
  for (std::uint32_t cp : run) append_utf8(out, cp);
  // Leaves run empty so the caller can reuse it for the next stretch.
  run.clear();
}

}  // namespace

// Both tables share the block shift, so category data can be read with the same two-level indexing
// as combining classes.
static_assert(kUnicodeBlockShift == kCategoryBlockShift);
const std::uint16_t* const category_index = kCategoryIndex;
const std::uint8_t* const category_data = kCategoryData;

const char* unicode_version() { return kUnicodeVersion; }

void append_utf8(std::string& out, std::uint32_t cp) {
  // Encodes by range into one to four bytes; for example, 0xE9 gives 0xC3 0xA9.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string nfc(std::string_view text) {
  // Plain ASCII, by far the most common text, is already in NFC.
  std::size_t ascii = 0;
  while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
  if (ascii == text.size()) return std::string(text);

  const NormalizationData& data = normalization_data();
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, ascii));
  std::vector<std::uint32_t> run;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = ascii;
  // The character before a run that starts with a combining mark may
  // compose with it, so a run starts at the last starter written.
  if (ascii > 0) {
    // For "Cafe" followed by U+0301, the trailing e is taken back out and redecoded, so the mark
    // can compose with it. The composed form is written when the run is flushed.
    out.pop_back();
    i = ascii - 1;
  }
  while (i < text.size()) {
    const Decoded d = decode_utf8(s + i, text.size() - i);
    // The pending run is written before the byte is copied, so the byte keeps its position and
    // takes no part in composition.
    if (d.cp == kInvalid) {
      normalize_run(data, run, out);
      out.push_back(static_cast<char>(s[i]));
    } else {
      data.decompose(d.cp, run);
    }
    i += d.length;
  }
  // Writes whatever run remains once the input ends.
  normalize_run(data, run, out);
  return out;
}

}  // namespace Quillon::Core::Orchestration::bpe_detail
