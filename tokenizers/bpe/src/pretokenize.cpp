// The pre-tokenisation patterns, written by hand after their regular
// expressions. Each function returns where the leftmost-first match of its
// pattern at `begin` ends, following the backtracking the regular expression
// engines do (tiktoken's fancy-regex, Oniguruma in tokenizers), so that the
// pieces are the same. The patterns match every character, so the pieces
// tile the text. A byte of invalid UTF-8 is a character that is neither
// letter, number, mark nor space.
#include <array>        // std::array
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint8_t, std::uint32_t
#include <string_view>  // std::string_view

#include "bpe_impl.h"
#include "unicode.h"

namespace Quillon::Core::Orchestration::bpe_detail {
namespace {

struct Char {
  std::uint32_t cp;
  std::uint32_t length;
  std::uint8_t category;  // Category
  bool space;             // White_Space
};

struct AsciiTable {
  std::array<std::uint8_t, 128> value{};
  AsciiTable() {
    for (std::uint32_t c = 0; c < 128; ++c) value[c] = category_of(c);
  }
};
const AsciiTable kAscii;

// The character at `i`; past the end, a character of no class.
inline Char char_at(const unsigned char* s, std::size_t i, std::size_t n) {
  if (i >= n) return {kInvalid, 0, kOther, false};
  if (s[i] < 0x80) {
    const std::uint8_t v = kAscii.value[s[i]];
    return {s[i], 1, static_cast<std::uint8_t>(v & 0x0F), (v & kWhiteSpaceBit) != 0};
  }
  const Decoded d = decode_utf8(s + i, n - i);
  if (d.cp == kInvalid) return {kInvalid, 1, kOther, false};
  const std::uint8_t v = category_of(d.cp);
  return {d.cp, d.length, static_cast<std::uint8_t>(v & 0x0F), (v & kWhiteSpaceBit) != 0};
}

inline bool is_letter(const Char& c) { return c.category >= kLu && c.category <= kLo; }
inline bool is_number(const Char& c) { return c.category == kNumber; }
inline bool is_newline(const Char& c) { return c.cp == '\r' || c.cp == '\n'; }
// [^\s\p{L}\p{N}]
inline bool is_other(const Char& c) {
  return c.length != 0 && !c.space && !is_letter(c) && !is_number(c);
}
// [^\r\n\p{L}\p{N}]
inline bool is_prefix(const Char& c) {
  return c.length != 0 && !is_newline(c) && !is_letter(c) && !is_number(c);
}
// o200k's [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}] and [\p{Ll}\p{Lm}\p{Lo}\p{M}]
inline bool is_upper_class(const Char& c) {
  return c.category == kLu || c.category == kLt || c.category == kLm || c.category == kLo ||
         c.category == kMark;
}
inline bool is_lower_class(const Char& c) {
  return c.category == kLl || c.category == kLm || c.category == kLo || c.category == kMark;
}

// \p{N}{1,max} at `i`, where `c`, a number, is.
template <int kMax>
std::size_t numbers(const unsigned char* s, std::size_t i, std::size_t n, const Char& c) {
  std::size_t j = i + c.length;
  for (int k = 1; k < kMax; ++k) {
    const Char d = char_at(s, j, n);
    if (!is_number(d)) break;
    j += d.length;
  }
  return j;
}

// 's|'t|'re|'ve|'m|'ll|'d at `i` (the apostrophe): the match's length or 0.
// Case-insensitive matching follows Unicode simple case folding, under which
// U+017F LATIN SMALL LETTER LONG S is an s.
std::size_t contraction(const unsigned char* s, std::size_t i, std::size_t n, bool ignore_case) {
  if (i >= n || s[i] != '\'' || i + 1 >= n) return 0;
  auto lower = [&](std::size_t k) -> int {
    if (k >= n) return 0;
    const int c = s[k];
    return ignore_case && c >= 'A' && c <= 'Z' ? c + 32 : c;
  };
  const int a = lower(i + 1);
  if (a == 's' || a == 't' || a == 'm' || a == 'd') return 2;
  if (ignore_case && s[i + 1] == 0xC5 && i + 2 < n && s[i + 2] == 0xBF) return 3;
  const int b = lower(i + 2);
  if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return 3;
  return 0;
}

template <typename Pred>
inline std::size_t run_end(const unsigned char* s, std::size_t i, std::size_t n, Pred pred) {
  while (i < n) {
    const Char c = char_at(s, i, n);
    if (!pred(c)) break;
    i += c.length;
  }
  return i;
}

// \s*[\r\n]+|\s+(?!\S)|\s+ at `i`, a white-space character.
std::size_t whitespace(const unsigned char* s, std::size_t i, std::size_t n) {
  std::size_t end = i;
  std::size_t after_newline = 0;  // after the run's last \r or \n
  std::size_t last_start = i;     // where the run's last character starts
  while (end < n) {
    const Char c = char_at(s, end, n);
    if (!c.space) break;
    last_start = end;
    end += c.length;
    if (is_newline(c)) after_newline = end;
  }
  if (after_newline != 0) return after_newline;
  if (end == n) return end;
  if (last_start > i) return last_start;
  return end;
}

// ` ?[^\s\p{L}\p{N}]+` then any of `tail` at `i`; 0 when it does not match.
template <bool kSlash>
std::size_t other_run(const unsigned char* s, std::size_t i, std::size_t n, const Char& c) {
  std::size_t j = i;
  if (c.cp == ' ' && is_other(char_at(s, i + 1, n))) {
    j = i + 1;
  } else if (!is_other(c)) {
    return 0;
  }
  j = run_end(s, j, n, is_other);
  while (j < n && (s[j] == '\r' || s[j] == '\n' || (kSlash && s[j] == '/'))) ++j;
  return j;
}

// The common ASCII cases, decided from ASCII bytes alone: a word with an
// optional prefix, and digits. 0 when the bytes looked at leave the match
// open (a byte above 0x7F, which may be a letter, mark or number; a case the
// full pattern handles), for the full pattern to decide.
inline bool ascii_upper(unsigned char b) { return static_cast<unsigned>(b - 'A') < 26u; }
inline bool ascii_lower(unsigned char b) { return static_cast<unsigned>(b - 'a') < 26u; }
inline bool ascii_letter(unsigned char b) { return static_cast<unsigned>((b | 0x20) - 'a') < 26u; }
inline bool ascii_digit(unsigned char b) { return static_cast<unsigned>(b - '0') < 10u; }
// [^\r\n\p{L}\p{N}] among ASCII bytes.
inline bool ascii_prefix(unsigned char b) {
  return b < 0x80 && !ascii_letter(b) && !ascii_digit(b) && b != '\r' && b != '\n';
}

template <int kMaxDigits>
std::size_t ascii_digits(const unsigned char* s, std::size_t i, std::size_t n) {
  std::size_t j = i + 1;
  while (j < n && j - i < static_cast<std::size_t>(kMaxDigits) && ascii_digit(s[j])) ++j;
  if (j < n && j - i < static_cast<std::size_t>(kMaxDigits) && s[j] >= 0x80) return 0;
  return j;
}

// cl100k's [^\r\n\p{L}\p{N}]?\p{L}+ and \p{N}{1,max} at `i`.
template <int kMaxDigits>
std::size_t ascii_cl100k(const unsigned char* s, std::size_t i, std::size_t n) {
  const unsigned char b = s[i];
  if (ascii_digit(b)) return ascii_digits<kMaxDigits>(s, i, n);
  std::size_t j = i;
  if (b != '\'' && ascii_prefix(b) && i + 1 < n && ascii_letter(s[i + 1])) j = i + 1;
  if (!ascii_letter(s[j])) return 0;
  while (j < n && ascii_letter(s[j])) ++j;
  return j < n && s[j] >= 0x80 ? 0 : j;
}

// o200k's words with an optional prefix, then an optional contraction, and
// \p{N}{1,3} at `i`. Among ASCII letters the upper class is [A-Z] and the
// lower [a-z], so both word alternatives are [A-Z]*[a-z]* of at least one
// letter, the first needing a lower-case letter the second does not.
std::size_t ascii_o200k(const unsigned char* s, std::size_t i, std::size_t n) {
  const unsigned char b = s[i];
  if (ascii_digit(b)) return ascii_digits<3>(s, i, n);
  std::size_t j = i;
  if (ascii_prefix(b) && i + 1 < n && ascii_letter(s[i + 1])) j = i + 1;
  if (!ascii_letter(s[j])) return 0;
  while (j < n && ascii_upper(s[j])) ++j;
  while (j < n && ascii_lower(s[j])) ++j;
  if (j < n && s[j] >= 0x80) return 0;
  return j + contraction(s, j, n, true);
}

inline bool ascii_space(unsigned char b) { return (kAscii.value[b] & kWhiteSpaceBit) != 0; }
// [^\s\p{L}\p{N}] among ASCII bytes.
inline bool ascii_other(unsigned char b) {
  return b < 0x80 && !ascii_space(b) && !ascii_letter(b) && !ascii_digit(b);
}

// \s*[\r\n]+|\s+(?!\S)|\s+ at `i`, an ASCII white-space byte, decided from
// ASCII bytes alone as whitespace() decides it: 0 when a byte above 0x7F
// may go on the run. `string_ends(b)` says whether the ASCII byte after the
// run ends the string the pattern runs on, as the end of the text does.
template <typename Ends>
std::size_t ascii_whitespace(const unsigned char* s, std::size_t i, std::size_t n,
                             Ends string_ends) {
  std::size_t end = i;
  std::size_t after_newline = 0;
  std::size_t last_start = i;
  while (end < n && s[end] < 0x80 && ascii_space(s[end])) {
    last_start = end;
    if (s[end] == '\r' || s[end] == '\n') after_newline = end + 1;
    ++end;
  }
  if (end < n && s[end] >= 0x80) return 0;  // the run may go on
  if (after_newline != 0) return after_newline;
  if (end == n || string_ends(s[end])) return end;
  if (last_start > i) return last_start;
  return end;
}

// The patterns' other alternatives, ` ?[^\s\p{L}\p{N}]+` then any of
// `tail`, and \s*[\r\n]+|\s+(?!\S)|\s+, at an ASCII byte that starts neither a
// word nor a number, decided from ASCII bytes alone as ascii_o200k is. Both
// patterns' word alternatives need a letter after the first character
// (cl100k's contractions too), so a letter or a byte above 0x7F next leaves
// the match open.
template <bool kSlash>
std::size_t ascii_rest(const unsigned char* s, std::size_t i, std::size_t n) {
  const unsigned char b = s[i];
  if (b >= 0x80 || ascii_letter(b) || ascii_digit(b)) return 0;
  const bool newline = b == '\r' || b == '\n';
  if (!newline && i + 1 < n && (s[i + 1] >= 0x80 || ascii_letter(s[i + 1]))) return 0;
  std::size_t j = i;
  if (b == ' ' && i + 1 < n && ascii_other(s[i + 1])) j = i + 1;
  if (j > i || !ascii_space(b)) {
    while (j < n && ascii_other(s[j])) ++j;
    if (j < n && s[j] >= 0x80) return 0;  // the run may go on
    while (j < n && (s[j] == '\r' || s[j] == '\n' || (kSlash && s[j] == '/'))) ++j;
    return j;
  }
  return ascii_whitespace(s, i, n, [](unsigned char) { return false; });
}

// (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,max}|
// ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
template <int kMaxDigits>
std::size_t cl100k(const unsigned char* s, std::size_t i, std::size_t n) {
  if (const std::size_t e = ascii_cl100k<kMaxDigits>(s, i, n)) return e;
  if (const std::size_t e = ascii_rest<false>(s, i, n)) return e;
  const Char c = char_at(s, i, n);
  if (c.cp == '\'') {
    if (const std::size_t k = contraction(s, i, n, true)) return i + k;
  }
  if (is_letter(c)) return run_end(s, i + c.length, n, is_letter);
  if (is_prefix(c) && is_letter(char_at(s, i + c.length, n))) {
    return run_end(s, i + c.length, n, is_letter);
  }
  if (is_number(c)) return numbers<kMaxDigits>(s, i, n, c);
  if (const std::size_t j = other_run<false>(s, i, n, c)) return j;
  return whitespace(s, i, n);
}

// 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
std::size_t gpt2(const unsigned char* s, std::size_t i, std::size_t n) {
  const Char c = char_at(s, i, n);
  if (c.cp == '\'') {
    if (const std::size_t k = contraction(s, i, n, false)) return i + k;
  }
  std::size_t j = i;
  Char d = c;
  if (c.cp == ' ') {
    d = char_at(s, i + 1, n);
    j = i + 1;
  }
  if (is_letter(d)) return run_end(s, j + d.length, n, is_letter);
  if (is_number(d)) return run_end(s, j + d.length, n, is_number);
  if (is_other(d)) return run_end(s, j + d.length, n, is_other);
  // \s+(?!\S)|\s+
  std::size_t end = i;
  std::size_t last_start = i;
  while (end < n) {
    const Char w = char_at(s, end, n);
    if (!w.space) break;
    last_start = end;
    end += w.length;
  }
  if (end == i) return i + c.length;  // unreachable: every character has a class
  if (end == n || last_start == i) return end;
  return last_start;
}

// [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+ then an optional
// contraction, at `i`; 0 when it does not match.
std::size_t o200k_lower_word(const unsigned char* s, std::size_t i, std::size_t n) {
  std::size_t end = i;
  std::size_t after_last_lower = 0;
  while (end < n) {
    const Char c = char_at(s, end, n);
    if (!is_upper_class(c)) break;
    end += c.length;
    if (is_lower_class(c)) after_last_lower = end;
  }
  if (is_lower_class(char_at(s, end, n))) {
    end = run_end(s, end, n, is_lower_class);
  } else if (after_last_lower != 0) {
    end = after_last_lower;
  } else {
    return 0;
  }
  return end + contraction(s, end, n, true);
}

// [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]* then an optional
// contraction; 0 when it does not match.
std::size_t o200k_upper_word(const unsigned char* s, std::size_t i, std::size_t n) {
  std::size_t end = run_end(s, i, n, is_upper_class);
  if (end == i) return 0;
  end = run_end(s, end, n, is_lower_class);
  return end + contraction(s, end, n, true);
}

// [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|
// [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|
// \p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+
std::size_t o200k(const unsigned char* s, std::size_t i, std::size_t n) {
  if (const std::size_t e = ascii_o200k(s, i, n)) return e;
  if (const std::size_t e = ascii_rest<true>(s, i, n)) return e;
  const Char c = char_at(s, i, n);
  const bool prefix = is_prefix(c);
  if (prefix) {
    if (const std::size_t e = o200k_lower_word(s, i + c.length, n)) return e;
  }
  if (const std::size_t e = o200k_lower_word(s, i, n)) return e;
  if (prefix) {
    if (const std::size_t e = o200k_upper_word(s, i + c.length, n)) return e;
  }
  if (const std::size_t e = o200k_upper_word(s, i, n)) return e;
  if (is_number(c)) return numbers<3>(s, i, n, c);
  if (const std::size_t j = other_run<true>(s, i, n, c)) return j;
  return whitespace(s, i, n);
}

// DeepSeek V3's three Isolated splits, one inside the pieces of the other:
// \p{N}{1,3}; then [一-龥぀-ゟ゠-ヿ]+; then
// [!"#$%&'()*+,\-./:;<=>?@\[\\\]^_`{|}~][A-Za-z]+|[^\r\n\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+|
//  ?[\p{P}\p{S}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
// The first two cut the text into segments (runs of up to three numbers,
// runs of the kana and ideograph ranges, and the rest), and the third runs
// on each segment as a string of its own: its matches, and the stretches
// between them that it does not match, are the pieces. A segment's kind is
// known from its characters, so its end is wherever a character of another
// kind is; no segment is looked for ahead of where the match reads.
enum class Segment : std::uint8_t { kNumber, kKana, kRest };

inline bool kana_or_ideograph(std::uint32_t cp) {
  return (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x4E00 && cp <= 0x9FA5);
}

inline Segment segment_of(const Char& c) {
  if (is_number(c)) return Segment::kNumber;
  return kana_or_ideograph(c.cp) ? Segment::kKana : Segment::kRest;
}

// The character at `i` if it is in a segment of `kind`; else, as past the
// end of the text, a character of no class.
inline Char in_segment(const unsigned char* s, std::size_t i, std::size_t n, Segment kind) {
  const Char c = char_at(s, i, n);
  if (c.length == 0 || segment_of(c) != kind) return {kInvalid, 0, kOther, false};
  return c;
}

inline bool is_letter_or_mark(const Char& c) { return is_letter(c) || c.category == kMark; }
inline bool is_punctuation_or_symbol(const Char& c) {
  return c.category == kPunctuation || c.category == kSymbol;
}
// [^\r\n\p{L}\p{P}\p{S}]
inline bool deepseek_prefix(const Char& c) {
  return c.length != 0 && !is_newline(c) && !is_letter(c) && !is_punctuation_or_symbol(c);
}
inline bool ascii_punctuation(std::uint32_t cp) {
  return cp < 0x80 && cp > 0x20 && cp != 0x7F && !ascii_letter(static_cast<unsigned char>(cp)) &&
         !ascii_digit(static_cast<unsigned char>(cp));
}

// The end of the segment's run of characters that satisfy `pred` from `i`.
template <typename Pred>
inline std::size_t segment_run(const unsigned char* s, std::size_t i, std::size_t n, Segment kind,
                               Pred pred) {
  while (true) {
    const Char c = in_segment(s, i, n, kind);
    if (c.length == 0 || !pred(c)) return i;
    i += c.length;
  }
}

// Where the third split's match at `i` ends, or 0 when none starts there.
std::size_t deepseek_match(const unsigned char* s, std::size_t i, std::size_t n, Segment kind) {
  const Char c = in_segment(s, i, n, kind);
  if (c.length == 0) return 0;
  const Char next = in_segment(s, i + c.length, n, kind);
  if (ascii_punctuation(c.cp) && next.length != 0 && next.cp < 0x80 &&
      ascii_letter(static_cast<unsigned char>(next.cp))) {
    return segment_run(s, i + c.length, n, kind, [](const Char& d) {
      return d.cp < 0x80 && ascii_letter(static_cast<unsigned char>(d.cp));
    });
  }
  if (deepseek_prefix(c) && is_letter_or_mark(next)) {
    return segment_run(s, i + c.length, n, kind, is_letter_or_mark);
  }
  if (is_letter_or_mark(c)) return segment_run(s, i, n, kind, is_letter_or_mark);
  std::size_t j = i;
  if (c.cp == ' ' && is_punctuation_or_symbol(next)) j = i + 1;
  if (j > i || is_punctuation_or_symbol(c)) {
    j = segment_run(s, j, n, kind, is_punctuation_or_symbol);
    return segment_run(s, j, n, kind, is_newline);
  }
  if (!c.space) return 0;
  // \s*[\r\n]+|\s+(?!\S)|\s+, where the segment's end is the string's.
  std::size_t end = i;
  std::size_t after_newline = 0;
  std::size_t last_start = i;
  while (true) {
    const Char w = in_segment(s, end, n, kind);
    if (w.length == 0 || !w.space) break;
    last_start = end;
    end += w.length;
    if (is_newline(w)) after_newline = end;
  }
  if (after_newline != 0) return after_newline;
  if (in_segment(s, end, n, kind).length == 0) return end;
  if (last_start > i) return last_start;
  return end;
}

// The common ASCII cases of deepseek_v3, decided from ASCII bytes alone as
// ascii_o200k is: 0 when a byte above 0x7F may change the match. Among ASCII
// bytes only the digits are of another segment.
std::size_t ascii_deepseek(const unsigned char* s, std::size_t i, std::size_t n) {
  const unsigned char b = s[i];
  const auto open = [&](std::size_t j) { return j < n && s[j] >= 0x80; };
  const auto letters = [&](std::size_t j) {
    while (j < n && ascii_letter(s[j])) ++j;
    return j;
  };
  const auto symbols_then_newlines = [&](std::size_t j) -> std::size_t {
    while (j < n && ascii_punctuation(s[j])) ++j;
    if (open(j)) return 0;
    while (j < n && (s[j] == '\r' || s[j] == '\n')) ++j;
    return j;
  };
  if (ascii_digit(b)) return ascii_digits<3>(s, i, n);
  if (ascii_letter(b)) {
    const std::size_t j = letters(i);
    return open(j) ? 0 : j;
  }
  if (open(i + 1)) return 0;
  const bool next_letter = i + 1 < n && ascii_letter(s[i + 1]);
  if (ascii_punctuation(b)) return next_letter ? letters(i + 1) : symbols_then_newlines(i);
  const bool newline = b == '\r' || b == '\n';
  if (!newline && next_letter) {
    const std::size_t j = letters(i + 1);
    return open(j) ? 0 : j;
  }
  if (b == ' ' && i + 1 < n && ascii_punctuation(s[i + 1])) return symbols_then_newlines(i + 1);
  if (!ascii_space(b)) return 0;
  // A digit starts another segment, which is the end of this one's string.
  return ascii_whitespace(s, i, n, ascii_digit);
}

std::size_t deepseek_v3(const unsigned char* s, std::size_t i, std::size_t n) {
  if (s[i] < 0x80) {
    if (const std::size_t e = ascii_deepseek(s, i, n)) return e;
  }
  const Char c = char_at(s, i, n);
  const Segment kind = segment_of(c);
  if (kind == Segment::kNumber) return numbers<3>(s, i, n, c);
  if (const std::size_t e = deepseek_match(s, i, n, kind)) return e;
  // Not matched here: the piece runs to where a match starts, or to the
  // segment's end.
  std::size_t j = i + c.length;
  while (in_segment(s, j, n, kind).length != 0 && deepseek_match(s, j, n, kind) == 0) {
    j += in_segment(s, j, n, kind).length;
  }
  return j;
}

}  // namespace

bool pattern_from_regex(std::string_view regex, Pattern& pattern) {
  struct Known {
    std::string_view regex;
    Pattern pattern;
  };
  static constexpr Known kKnown[] = {
      {R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)",
       Pattern::kGpt2},
      {R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
       Pattern::kCl100k},
      {R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
       Pattern::kO200k},
      {R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
       Pattern::kQwen2},
  };
  for (const Known& known : kKnown) {
    if (known.regex == regex) {
      pattern = known.pattern;
      return true;
    }
  }
  return false;
}

std::size_t next_piece(Pattern pattern, const unsigned char* text, std::size_t begin,
                       std::size_t size) {
  switch (pattern) {
    case Pattern::kGpt2:
      return gpt2(text, begin, size);
    case Pattern::kCl100k:
      return cl100k<3>(text, begin, size);
    case Pattern::kO200k:
      return o200k(text, begin, size);
    case Pattern::kQwen2:
      return cl100k<1>(text, begin, size);
    case Pattern::kDeepSeekV3:
      return deepseek_v3(text, begin, size);
  }
  return size;
}

}  // namespace Quillon::Core::Orchestration::bpe_detail
