// Turns a fuzzer's bytes into values. Every value is built byte by byte, so
// one input decodes to the same values on every platform and a seed file
// means the same thing to the libFuzzer build and to the replay programs
// (which also run big-endian under emulation). Past the end every value is
// its range's minimum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

class ByteSource {
 public:
  ByteSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // A value in [min, max], from as many bytes as the range needs.
  template <typename T>
  T range(T min, T max) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    const std::uint64_t span = static_cast<std::uint64_t>(static_cast<U>(static_cast<U>(max) - static_cast<U>(min)));
    std::uint64_t v = 0;
    for (std::uint64_t rest = span; rest != 0 && pos_ < size_; rest >>= 8) {
      v = (v << 8) | data_[pos_++];
    }
    if (span != std::numeric_limits<std::uint64_t>::max()) v %= span + 1;
    return static_cast<T>(static_cast<U>(static_cast<U>(min) + static_cast<U>(v)));
  }

  template <typename T>
  T integral() {
    return range<T>(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  }

  bool flag() { return (integral<std::uint8_t>() & 1u) != 0; }

  // A length in [0, max_length], then that many bytes (fewer at the end).
  std::string text(std::size_t max_length) {
    std::size_t n = range<std::size_t>(0, max_length);
    if (n > size_ - pos_) n = size_ - pos_;
    std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};
