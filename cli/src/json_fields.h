// What the files of the JSON codec share (see json_codec.h): JSON paths in
// messages, packed arrays, the readers of plain values and of records by
// their fields, and the writers of values every record uses. Each file
// converts one kind of document: json_document.cpp (JSON text in and out),
// json_core.cpp (policies, segments, results), json_graph.cpp,
// json_stores.cpp (replay records), json_engines.cpp (transform command
// lines) and json_chat.cpp (fit).
#pragma once

#include <array>        // std::array
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint8_t, std::uint32_t, std::uint64_t
#include <cstring>      // std::memcpy
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <type_traits>  // std::is_same_v
#include <utility>      // std::move
#include <vector>       // std::vector

#include "context_governor/vocabulary.h"
#include "json_codec.h"

namespace Quillon::Core::Orchestration::Cli::codec {

// ---- Paths ---------------------------------------------------------------

inline std::string element_path(const std::string& parent, std::size_t index) {
  return parent + "[" + std::to_string(index) + "]";
}

[[noreturn]] void fail(const std::string& path, const std::string& fault);

// A text from the input as it is shown in a message: quoted and escaped, so
// that control bytes cannot reach the terminal.
std::string quoted(const std::string& text);

// Whether `key` shows in a path as `.key`; any other key is shown quoted,
// `["odd key"]`, so that a path never hides a dot or a control byte.
bool is_plain_name(std::string_view key) noexcept;

std::string member_path(const std::string& parent, std::string_view key);

std::string expected(const char* what, const Json& value);

// ---- Packed arrays -------------------------------------------------------

// Arrays of whole numbers below 2^32, token lists above all, are kept as a
// binary value of four host-order bytes per element instead of a 16-byte JSON
// value each, so that a request's tokens cost about what their text does. An
// array leaves that form for an ordinary one at its first other element.
// JSON text has no binary values of its own, so binary always means packed.
inline constexpr std::size_t kPackedWidth = sizeof(std::uint32_t);

template <typename Binary>
std::uint32_t packed_at(const Binary& bytes, std::size_t index) noexcept {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + index * kPackedWidth, kPackedWidth);
  return value;
}
// ---- Values --------------------------------------------------------------

std::optional<std::uint64_t> parse_decimal(std::string_view text) noexcept;

void read_value(const Json& value, const std::string& path, std::uint64_t& out);
void read_value(const Json& value, const std::string& path, std::uint32_t& out);
void read_value(const Json& value, const std::string& path, std::uint8_t& out);
void read_value(const Json& value, const std::string& path, std::string& out);
void read_value(const Json& value, const std::string& path, bool& out);
void read_value(const Json& value, const std::string& path, double& out);

// The records, read in the files that convert them; declared here so that
// the container templates below find them.
// templates below find them.
void read_value(const Json& value, const std::string& path, ContextPolicy& out);
void read_value(const Json& value, const std::string& path, ContextSegment& out);
void read_value(const Json& value, const std::string& path, SourceLocation& out);
void read_value(const Json& value, const std::string& path, PortExtension& out);
void read_value(const Json& value, const std::string& path, GraphPort& out);
void read_value(const Json& value, const std::string& path, NodeAnnotation& out);
void read_value(const Json& value, const std::string& path, GraphNode& out);
void read_value(const Json& value, const std::string& path, GraphEdge& out);
void read_value(const Json& value, const std::string& path, GraphResource& out);
void read_value(const Json& value, const std::string& path, TransformProvenance& out);
void read_value(const Json& value, const std::string& path, TokenAccounting& out);
void read_value(const Json& value, const std::string& path, GovernedContext& out);
void read_value(const Json& value, const std::string& path, SegmentCategory& out);
void read_value(const Json& value, const std::string& path, RetentionClass& out);
void read_value(const Json& value, const std::string& path, OverflowPolicy& out);
void read_value(const Json& value, const std::string& path, ChatProfile& out);

// Enumeration names are the vocabulary's (kCategoryNames, kRetentionNames,
// kOverflowPolicyNames, ...): each front end reads and writes the same words.
template <typename Enum, std::size_t N>
std::string_view enum_name(Enum value, const std::array<std::string_view, N>& names) noexcept {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : "?";
}

// A value named as the vocabulary names it: its C++ name or that in lower case.
template <typename Enum, std::size_t N>
void read_enum(const Json& value, const std::string& path, Enum& out, const char* kind,
               const std::array<std::string_view, N>& names) {
  if (!value.is_string()) fail(path, expected("a string", value));
  const auto& text = value.get_ref<const std::string&>();
  if (const std::optional<std::size_t> index = index_named(names, text)) {
    out = static_cast<Enum>(*index);
    return;
  }
  std::string fault = std::string("unknown ") + kind + " " + quoted(text);
  fault.append(" (expected ").append(quoted_names(names)).append(", or one in lower case)");
  fail(path, fault);
}

// Element `i` of an array in either form (see DocumentBuilder).
Json element(const Json& array, std::size_t i);
std::size_t element_count(const Json& array);

template <typename T>
void read_value(const Json& value, const std::string& path, std::vector<T>& out) {
  if (!value.is_array() && !value.is_binary()) fail(path, expected("an array", value));
  const std::size_t count = element_count(value);
  out.assign(count, T{});
  if constexpr (std::is_same_v<T, std::uint32_t>) {
    // Packed elements are in range already: token lists are read in one pass.
    if (value.is_binary()) {
      for (std::size_t i = 0; i < count; ++i) out[i] = packed_at(value.get_binary(), i);
      return;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    read_value(element(value, i), element_path(path, i), out[i]);
  }
}

template <typename T, std::size_t N>
void read_value(const Json& value, const std::string& path, std::array<T, N>& out) {
  if (!value.is_array() && !value.is_binary()) fail(path, expected("an array", value));
  const std::size_t count = element_count(value);
  if (count != N) {
    fail(path, "expected " + std::to_string(N) + " elements, got " + std::to_string(count));
  }
  for (std::size_t i = 0; i < N; ++i) read_value(element(value, i), element_path(path, i), out[i]);
}

// null and an absent field both mean "nothing".
template <typename T>
void read_value(const Json& value, const std::string& path, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return;
  }
  out.emplace();
  read_value(value, path, *out);
}

// The fields of one object, read into record members by name; done() then
// refuses any field that was not asked for.
class Fields {
 public:
  Fields(const Json& value, std::string path) : value_(value), path_(std::move(path)) {
    if (!value.is_object()) fail(path_, expected("an object", value));
  }

  template <typename T>
  Fields& optional(std::string_view name, T& out) {
    names_.push_back(name);
    const auto it = value_.find(name);
    if (it != value_.end()) read_value(*it, member_path(path_, name), out);
    return *this;
  }

  // A field read by the caller itself.
  Fields& known(std::string_view name) {
    names_.push_back(name);
    return *this;
  }

  template <typename T>
  Fields& required(std::string_view name, T& out) {
    if (!value_.contains(name)) fail(member_path(path_, name), "missing required field");
    return optional(name, out);
  }

  void done() const {
    for (const auto& item : value_.items()) {
      bool known = false;
      for (std::string_view name : names_) known = known || item.key() == name;
      if (!known) fail(member_path(path_, item.key()), "unknown field");
    }
  }

 private:
  const Json& value_;
  std::string path_;
  std::vector<std::string_view> names_;
};

// ---- Writing -------------------------------------------------------------

OrderedJson u64(std::uint64_t value);
OrderedJson write_tokens(const std::vector<TokenId>& tokens);
OrderedJson write_segment(const ContextSegment& segment);
OrderedJson write_accounting(const TokenAccounting& accounting);

}  // namespace Quillon::Core::Orchestration::Cli::codec
