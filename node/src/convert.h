// Conversion between JavaScript values and the library's field types. A value
// that cannot be converted is refused with an exception that names where it
// was found ("segments[1].tokens[0] must be ..."): TypeError for a value of
// the wrong kind, RangeError for a number outside the field's range, a
// fractional number or an unsafe integer.
//
// Numbers: unsigned 64-bit fields accept a non-negative safe integer or a
// BigInt, and the hashes and identities (sequences, content ids, policy
// hashes) their decimal string too. Results hold only JSON values: hashes and
// identities read back as decimal strings, counts, sizes and losses as
// Numbers (see count_to_js). Tokens are a Uint32Array (copied as it is) or an
// array of integers, each checked.
//
// Everything here runs on the JavaScript thread.
#pragma once

#include <napi.h>

#include <array>        // std::array
#include <charconv>     // std::from_chars
#include <cmath>        // std::isfinite, std::trunc
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint32_t, std::uint64_t, std::int64_t
#include <cstring>      // std::memcpy
#include <limits>       // std::numeric_limits
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <system_error>  // std::errc
#include <vector>       // std::vector

#include "context_governor/context.h"
#include "context_governor/segment.h"
#include "context_governor/vocabulary.h"

namespace Quillon::Core::Orchestration::Node {

// Where a value sits in the arguments; its text is only spelt out when the
// value is refused, so the common path builds no strings.
struct Path {
  const Path* parent = nullptr;
  const char* name = nullptr;  // a root ("policy") or a field ("window")
  std::size_t index = 0;
  bool is_index = false;

  [[nodiscard]] std::string text() const {
    if (parent == nullptr) return name;
    if (is_index) return parent->text() + "[" + std::to_string(index) + "]";
    return parent->text() + "." + name;
  }
  [[nodiscard]] Path field(const char* field_name) const { return Path{this, field_name, 0, false}; }
  [[nodiscard]] Path at(std::size_t i) const { return Path{this, nullptr, i, true}; }
};

inline constexpr double kMaxSafeInteger = 9007199254740991.0;  // Number.MAX_SAFE_INTEGER

// The kind of a value as a message names it: "string", "null", "Array",
// "Float64Array", "object".
inline std::string kind_of(const Napi::Value& value) {
  switch (value.Type()) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
    case napi_boolean: return "boolean";
    case napi_number: return "number";
    case napi_string: return "string";
    case napi_symbol: return "symbol";
    case napi_function: return "function";
    case napi_bigint: return "bigint";
    case napi_external: return "external";
    case napi_object: break;
  }
  if (value.IsArray()) return "Array";
  if (value.IsTypedArray()) {
    switch (value.As<Napi::TypedArray>().TypedArrayType()) {
      case napi_int8_array: return "Int8Array";
      case napi_uint8_array: return "Uint8Array";
      case napi_uint8_clamped_array: return "Uint8ClampedArray";
      case napi_int16_array: return "Int16Array";
      case napi_uint16_array: return "Uint16Array";
      case napi_int32_array: return "Int32Array";
      case napi_uint32_array: return "Uint32Array";
      case napi_float32_array: return "Float32Array";
      case napi_float64_array: return "Float64Array";
      case napi_bigint64_array: return "BigInt64Array";
      case napi_biguint64_array: return "BigUint64Array";
      default: return "TypedArray";
    }
  }
  return "object";
}

// A number or BigInt as JavaScript writes it, BigInts with their "n".
inline std::string number_text(const Napi::Value& value) {
  std::string text = value.ToString().Utf8Value();
  if (value.IsBigInt()) text += 'n';
  return text;
}

[[noreturn]] inline void type_error(const Napi::Env& env, const std::string& message) {
  throw Napi::TypeError::New(env, message);
}
[[noreturn]] inline void range_error(const Napi::Env& env, const std::string& message) {
  throw Napi::RangeError::New(env, message);
}

// A non-negative integer up to `max`, from a number (a safe integer) or a
// BigInt.
inline std::uint64_t unsigned_from_js(const Napi::Value& value, const Path& path,
                                      std::uint64_t max) {
  const Napi::Env env = value.Env();
  if (value.IsNumber()) {
    const double d = value.As<Napi::Number>().DoubleValue();
    if (d >= 0 && d <= kMaxSafeInteger && d == std::trunc(d) &&
        static_cast<std::uint64_t>(d) <= max) {
      return static_cast<std::uint64_t>(d);
    }
    if (!std::isfinite(d) || d != std::trunc(d)) {
      range_error(env, path.text() + " must be an integer, got " + number_text(value));
    }
    if (d > kMaxSafeInteger && static_cast<double>(max) > kMaxSafeInteger) {
      range_error(env, path.text() + " must be a safe integer or a BigInt, got " +
                           number_text(value));
    }
  } else if (value.IsBigInt()) {
    bool lossless = false;
    const std::uint64_t v = value.As<Napi::BigInt>().Uint64Value(&lossless);
    if (lossless && v <= max) return v;
  } else {
    type_error(env, path.text() + " must be a number or a BigInt, not " + kind_of(value));
  }
  range_error(env, path.text() + " must be from 0 to " + std::to_string(max) + ", got " +
                       number_text(value));
}

// The same, with undefined giving `fallback` (an absent field keeps its
// default).
inline std::uint64_t unsigned_or(const Napi::Value& value, const Path& path, std::uint64_t max,
                                 std::uint64_t fallback) {
  if (value.IsUndefined()) return fallback;
  return unsigned_from_js(value, path, max);
}

// A 64-bit hash or identity (a sequence, a content id, a policy hash): an
// unsigned number as unsigned_from_js takes it, or the decimal string a
// result gives for one, so that a value read from a result, or from its JSON,
// goes back in as it came out.
inline std::uint64_t id_from_js(const Napi::Value& value, const Path& path) {
  constexpr std::uint64_t u64 = std::numeric_limits<std::uint64_t>::max();
  if (!value.IsString()) {
    if (value.IsNumber() || value.IsBigInt()) {
      if (value.IsNumber()) {
        const double d = value.As<Napi::Number>().DoubleValue();
        if (d > kMaxSafeInteger && d == std::trunc(d) && std::isfinite(d)) {
          range_error(value.Env(), path.text() + " must be a safe integer, a BigInt or a "
                                                 "decimal string, got " + number_text(value));
        }
      }
      return unsigned_from_js(value, path, u64);
    }
    type_error(value.Env(), path.text() + " must be a number, a BigInt or a decimal string, not " +
                                kind_of(value));
  }
  const std::string text = value.As<Napi::String>().Utf8Value();
  std::uint64_t out = 0;
  const char* end = text.data() + text.size();
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  const auto [stop, error] = std::from_chars(text.data(), end, out);
  if (!digits || error != std::errc() || stop != end) {
    std::string message = path.text();
    message.append(" must be a decimal string from 0 to ").append(std::to_string(u64));
    message.append(", got \"").append(text).append("\"");
    range_error(value.Env(), message);
  }
  return out;
}

inline std::uint64_t id_or(const Napi::Value& value, const Path& path, std::uint64_t fallback) {
  if (value.IsUndefined()) return fallback;
  return id_from_js(value, path);
}

// Texts are UTF-8 byte strings. A string with a lone surrogate has no UTF-8
// form (Node-API would write U+FFFD in its place, so two different strings
// would become one identity) and is refused.
inline bool has_lone_surrogate(const Napi::String& value) {
  const std::u16string units = value.Utf16Value();
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      return true;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) return true;
  }
  return false;
}

inline void text_into(const Napi::Value& value, const Path& path, std::string& out) {
  if (!value.IsString()) {
    type_error(value.Env(), path.text() + " must be a string, not " + kind_of(value));
  }
  const napi_env env = value.Env();
  // Most texts (identities, ids) are short: one call into a buffer on the
  // stack, a second only for a longer text.
  char buffer[256];
  std::size_t length = 0;
  NAPI_THROW_IF_FAILED_VOID(
      env, napi_get_value_string_utf8(env, value, buffer, sizeof buffer, &length));
  if (length + 1 < sizeof buffer) {
    out.assign(buffer, length);
  } else {
    NAPI_THROW_IF_FAILED_VOID(env, napi_get_value_string_utf8(env, value, nullptr, 0, &length));
    out.resize(length);
    NAPI_THROW_IF_FAILED_VOID(
        env, napi_get_value_string_utf8(env, value, out.data(), length + 1, &length));
  }
  // U+FFFD in the output is either a real one or a replaced lone surrogate.
  if (out.find("\xEF\xBF\xBD") != std::string::npos &&
      has_lone_surrogate(value.As<Napi::String>())) {
    type_error(value.Env(),
               path.text() + " must be a well-formed string (it holds a lone surrogate)");
  }
}

inline std::string text_from_js(const Napi::Value& value, const Path& path) {
  std::string out;
  text_into(value, path, out);
  return out;
}

// A text handed on as a C string (a file name, a connection string, a URL),
// where a NUL would silently end it early.
inline std::string c_text_from_js(const Napi::Value& value, const Path& path) {
  std::string out = text_from_js(value, path);
  if (out.find('\0') != std::string::npos) {
    type_error(value.Env(), path.text() + " must not contain a NUL character");
  }
  return out;
}

inline Napi::String text_to_js(const Napi::Env& env, std::string_view text) {
  return Napi::String::New(env, text.data(), text.size());
}

// One token from a number (or a BigInt).
inline TokenId token_from_js(const Napi::Value& value, const Path& path) {
  if (value.IsNumber()) {
    const double d = value.As<Napi::Number>().DoubleValue();
    if (d >= 0 && d <= 4294967295.0 && d == std::trunc(d)) return static_cast<TokenId>(d);
  }
  return static_cast<TokenId>(unsigned_from_js(value, path, std::numeric_limits<TokenId>::max()));
}

// Room for `count` elements about to be read from a JavaScript array, up to
// a few pages' worth: an array's length promises nothing (a sparse one of
// length 2^32 - 1 holds no element at all), so the vector grows only with
// elements read and checked, each held in JavaScript already.
template <class T>
void reserve_for(std::vector<T>& out, std::size_t count) {
  constexpr std::size_t kMost = (std::size_t{1} << 16) / sizeof(T) + 1;
  out.reserve(count < kMost ? count : kMost);
}

inline void tokens_into(const Napi::Value& value, const Path& path, std::vector<TokenId>& out) {
  const napi_env env = value.Env();
  bool typed = false;
  NAPI_THROW_IF_FAILED_VOID(env, napi_is_typedarray(env, value, &typed));
  if (typed) {
    napi_typedarray_type type = napi_int8_array;
    std::size_t count = 0;
    void* data = nullptr;
    NAPI_THROW_IF_FAILED_VOID(
        env, napi_get_typedarray_info(env, value, &type, &count, &data, nullptr, nullptr));
    if (type == napi_uint32_array) {
      out.resize(count);
      if (count != 0) std::memcpy(out.data(), data, count * sizeof(TokenId));
      return;
    }
  } else if (!value.IsArray()) {
    type_error(value.Env(), path.text() + " must be a Uint32Array or an array of integers, not " +
                                kind_of(value));
  }
  // An array, or a typed array of another element type: every element checked
  // as it is read.
  std::uint32_t count = 0;
  if (value.IsArray()) {
    count = value.As<Napi::Array>().Length();
  } else {
    count = static_cast<std::uint32_t>(value.As<Napi::TypedArray>().ElementLength());
  }
  out.clear();
  reserve_for(out, count);
  for (std::uint32_t i = 0; i < count; ++i) {
    napi_value element = nullptr;
    NAPI_THROW_IF_FAILED_VOID(env, napi_get_element(env, value, i, &element));
    out.push_back(token_from_js(Napi::Value(env, element), path.at(i)));
  }
}

inline std::vector<TokenId> tokens_from_js(const Napi::Value& value, const Path& path) {
  std::vector<TokenId> out;
  tokens_into(value, path, out);
  return out;
}

// A fresh Uint32Array holding `tokens`.
inline Napi::Uint32Array tokens_to_js(const Napi::Env& env, const std::vector<TokenId>& tokens) {
  auto array = Napi::Uint32Array::New(env, tokens.size());
  if (!tokens.empty()) std::memcpy(array.Data(), tokens.data(), tokens.size() * sizeof(TokenId));
  return array;
}

inline bool bool_from_js(const Napi::Value& value, const Path& path, bool fallback) {
  if (value.IsUndefined()) return fallback;
  if (!value.IsBoolean()) {
    type_error(value.Env(), path.text() + " must be a boolean, not " + kind_of(value));
  }
  return value.As<Napi::Boolean>().Value();
}

// An object (not null, not an array) holding a record's fields.
inline Napi::Object object_from_js(const Napi::Value& value, const Path& path) {
  if (value.Type() != napi_object || value.IsArray()) {
    type_error(value.Env(), path.text() + " must be an object, not " + kind_of(value));
  }
  return value.As<Napi::Object>();
}

inline Napi::Array array_from_js(const Napi::Value& value, const Path& path) {
  if (!value.IsArray()) {
    type_error(value.Env(), path.text() + " must be an array, not " + kind_of(value));
  }
  return value.As<Napi::Array>();
}

// An enumeration value from its name, as the chat library's vocabulary
// spells it: "TRUNCATE" or "truncate".
template <class E, std::size_t N>
E enum_from_js(const Napi::Value& value, const Path& path,
               const std::array<std::string_view, N>& names) {
  if (!value.IsString()) {
    type_error(value.Env(),
               path.text() + " must be " + quoted_names(names) + ", not " + kind_of(value));
  }
  // No name is this long: a longer text is cut short here and matches none.
  char buffer[24];
  std::size_t length = 0;
  const napi_env env = value.Env();
  NAPI_THROW_IF_FAILED(env, napi_get_value_string_utf8(env, value, buffer, sizeof buffer, &length),
                       E{});
  if (const std::optional<std::size_t> index =
          index_named(names, std::string_view(buffer, length))) {
    return static_cast<E>(*index);
  }
  std::string message = path.text();
  message.append(" must be ").append(quoted_names(names)).append(", got \"");
  message.append(value.As<Napi::String>().Utf8Value()).append("\"");
  type_error(value.Env(), message);
}

}  // namespace Quillon::Core::Orchestration::Node
