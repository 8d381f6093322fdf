// Unicode properties the pre-tokenisers and the NFC normaliser need, from
// tables generated from the Unicode Character Database (unicode_tables.inc).
#pragma once

#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint8_t, std::uint32_t
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace Quillon::Core::Orchestration::bpe_detail {

// General categories, grouped as the patterns use them.
enum Category : std::uint8_t {
  kOther = 0,  // separators, controls, unassigned, and bytes of invalid UTF-8
  kLu = 1,
  kLl = 2,
  kLt = 3,
  kLm = 4,
  kLo = 5,
  kMark = 6,
  kNumber = 7,
  kPunctuation = 8,
  kSymbol = 9,
};
inline constexpr std::uint8_t kWhiteSpaceBit = 0x10;

// The category tables (unicode_tables.inc), reached from here so that the
// pre-tokenisers' look-ups are inlined.
extern const std::uint16_t* const category_index;
extern const std::uint8_t* const category_data;
inline constexpr std::uint32_t kCategoryBlockShift = 8;

// The category of `cp` in its low four bits, and kWhiteSpaceBit.
inline std::uint8_t category_of(std::uint32_t cp) {
  if (cp >= 0x110000) return 0;
  const std::uint32_t block = category_index[cp >> kCategoryBlockShift];
  return category_data[(block << kCategoryBlockShift) | (cp & ((1u << kCategoryBlockShift) - 1))];
}

// The version of the Unicode Character Database the tables come from.
const char* unicode_version();

// The first code point of `text` at `i` and its length in bytes; a byte that
// does not start a valid UTF-8 sequence (overlong, surrogate, out of range,
// truncated) is one code point of its own, kInvalid.
inline constexpr std::uint32_t kInvalid = 0xFFFFFFFF;
struct Decoded {
  std::uint32_t cp;
  std::uint32_t length;
};
inline Decoded decode_utf8(const unsigned char* s, std::size_t n) {
  const unsigned char b0 = s[0];
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xC2) return {kInvalid, 1};
  if (b0 < 0xE0) {
    if (n < 2 || (s[1] & 0xC0) != 0x80) return {kInvalid, 1};
    return {(static_cast<std::uint32_t>(b0 & 0x1F) << 6) | (s[1] & 0x3Fu), 2};
  }
  if (b0 < 0xF0) {
    if (n < 3 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80) return {kInvalid, 1};
    const std::uint32_t cp = (static_cast<std::uint32_t>(b0 & 0x0F) << 12) |
                             (static_cast<std::uint32_t>(s[1] & 0x3F) << 6) | (s[2] & 0x3Fu);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 1};
    return {cp, 3};
  }
  if (b0 < 0xF5) {
    if (n < 4 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80 || (s[3] & 0xC0) != 0x80) {
      return {kInvalid, 1};
    }
    const std::uint32_t cp = (static_cast<std::uint32_t>(b0 & 0x07) << 18) |
                             (static_cast<std::uint32_t>(s[1] & 0x3F) << 12) |
                             (static_cast<std::uint32_t>(s[2] & 0x3F) << 6) | (s[3] & 0x3Fu);
    if (cp < 0x10000 || cp > 0x10FFFF) return {kInvalid, 1};
    return {cp, 4};
  }
  return {kInvalid, 1};
}

void append_utf8(std::string& out, std::uint32_t cp);

// `text` in Normalization Form C. Bytes that are not valid UTF-8 are kept as
// they are and end any composition around them.
std::string nfc(std::string_view text);

}  // namespace Quillon::Core::Orchestration::bpe_detail
