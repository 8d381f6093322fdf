// JSON text in and out: parsing a document with its limits, writing one in
// pieces, and the plain values (numbers, texts, paths) every record is made
// of.
#include <charconv>     // std::to_chars
#include <cstdint>      // std::uint32_t, std::uint64_t
#include <cstring>      // std::memchr, std::memcpy
#include <functional>   // std::function
#include <limits>       // std::numeric_limits
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::move
#include <vector>       // std::vector

#include "context_governor/identity.h"
#include "json_fields.h"

namespace Quillon::Core::Orchestration::Cli::codec {

[[noreturn]] void fail(const std::string& path, const std::string& fault) {
  throw InputError((path.empty() ? std::string("(document)") : path) + ": " + fault);
}

std::string quoted(const std::string& text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool is_plain_name(std::string_view key) noexcept {
  return !key.empty() && key.find_first_not_of(
                             "abcdefghijklmnopqrstuvwxyz"
                             "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                             "0123456789_") == key.npos;
}

std::string member_path(const std::string& parent, std::string_view key) {
  if (!is_plain_name(key)) return parent + "[" + quoted(std::string(key)) + "]";
  if (parent.empty()) return std::string(key);
  return parent + "." + std::string(key);
}

std::string expected(const char* what, const Json& value) {
  // A packed array (see DocumentBuilder) is an array to the reader.
  return std::string("expected ") + what + ", got " +
         (value.is_binary() ? "array" : value.type_name());
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) noexcept {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return {};
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return {};
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return {};
    value = value * 10 + digit;
  }
  return value;
}

namespace {

// A JSON number that must be a whole number in [0, max].
std::uint64_t read_whole(const Json& value, const std::string& path, std::uint64_t max,
                         const char* what) {
  const std::string range = std::string("out of range for ") + what;
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > max) fail(path, range);
    return n;
  }
  // The parser keeps non-negative integers unsigned, so a signed one is
  // negative; an integer past 2^64 - 1 arrives as a floating-point number.
  if (value.is_number_integer()) fail(path, range);
  if (value.is_number_float()) {
    const auto d = value.get<double>();
    if (d < 0 || d >= 18446744073709551616.0) fail(path, range);
    fail(path, std::string("expected ") + what + ", got a number with a fraction or exponent");
  }
  fail(path, expected(what, value));
}

}  // namespace

void read_value(const Json& value, const std::string& path, std::uint64_t& out) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    const auto parsed = parse_decimal(text);
    if (!parsed) {
      const bool digits = !text.empty() && text.find_first_not_of("0123456789") == text.npos;
      fail(path, digits && !(text.size() > 1 && text[0] == '0')
                     ? "out of range for an unsigned 64-bit integer"
                     : "expected an unsigned 64-bit integer in decimal, got " + quoted(text));
    }
    out = *parsed;
    return;
  }
  out = read_whole(value, path, std::numeric_limits<std::uint64_t>::max(),
                   "an unsigned 64-bit integer");
}

void read_value(const Json& value, const std::string& path, std::uint32_t& out) {
  out = static_cast<std::uint32_t>(read_whole(
      value, path, std::numeric_limits<std::uint32_t>::max(), "an unsigned 32-bit integer"));
}

void read_value(const Json& value, const std::string& path, std::uint8_t& out) {
  out = static_cast<std::uint8_t>(read_whole(value, path, std::numeric_limits<std::uint8_t>::max(),
                                             "an unsigned 8-bit integer"));
}

void read_value(const Json& value, const std::string& path, std::string& out) {
  if (!value.is_string()) fail(path, expected("a string", value));
  out = value.get<std::string>();
}

void read_value(const Json& value, const std::string& path, bool& out) {
  if (!value.is_boolean()) fail(path, expected("a boolean", value));
  out = value.get<bool>();
}

void read_value(const Json& value, const std::string& path, double& out) {
  if (!value.is_number()) fail(path, expected("a number", value));
  out = value.get<double>();
}

// Element `i` of an array in either form (see DocumentBuilder).
Json element(const Json& array, std::size_t i) {
  return array.is_binary() ? Json(packed_at(array.get_binary(), i)) : array[i];
}

std::size_t element_count(const Json& array) {
  return array.is_binary() ? array.get_binary().size() / kPackedWidth : array.size();
}

OrderedJson u64(std::uint64_t value) { return decimal_text(value); }

OrderedJson write_tokens(const std::vector<TokenId>& tokens) {
  if (tokens.empty()) return OrderedJson::array();
  OrderedJson::binary_t bytes(std::vector<std::uint8_t>(tokens.size() * kPackedWidth));
  std::memcpy(bytes.data(), tokens.data(), bytes.size());
  return OrderedJson::binary(std::move(bytes));
}

namespace {

// ---- Writing a document ----------------------------------------------------

bool is_plain(const OrderedJson& value) {
  return !value.is_object() && !value.is_array() && !value.is_binary();
}

std::string dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Text being written, handed to `flush` (when set) in pieces of about
// kPiece bytes, so that a long document is never held whole.
struct Text {
  static constexpr std::size_t kPiece = std::size_t{1} << 20;

  std::string out;
  const std::function<void(std::string_view)>* flush = nullptr;

  void piece_done() {
    if (flush != nullptr && out.size() >= kPiece) {
      (*flush)(out);
      out.clear();
    }
  }
};

// A packed array's numbers, separated by `separator`.
void write_packed(Text& text, const OrderedJson::binary_t& bytes, std::string_view separator) {
  text.out += '[';
  for (std::size_t i = 0; i < bytes.size() / kPackedWidth; ++i) {
    if (i != 0) text.out += separator;
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, packed_at(bytes, i)).ptr;
    text.out.append(digits, end);
    if (i % 4096 == 0) text.piece_done();
  }
  text.out += ']';
}

// `indent` < 0: one line, no spaces.
void write_document(Text& text, const OrderedJson& value, int indent) {
  std::string& out = text.out;
  const bool lines = indent >= 0;
  const std::string inner(lines ? static_cast<std::size_t>(indent) + 2 : 0, ' ');
  const std::string outer(lines ? static_cast<std::size_t>(indent) : 0, ' ');
  const int deeper = lines ? indent + 2 : indent;
  if (value.is_binary()) {
    write_packed(text, value.get_binary(), lines ? ", " : ",");
  } else if (value.is_object() && !value.empty()) {
    out += lines ? "{\n" : "{";
    std::size_t i = 0;
    for (const auto& item : value.items()) {
      out += inner + dump(OrderedJson(item.key())) + (lines ? ": " : ":");
      write_document(text, item.value(), deeper);
      if (++i < value.size()) out += ',';
      if (lines) out += '\n';
      text.piece_done();
    }
    out += outer + "}";
  } else if (value.is_array() && !value.empty()) {
    bool plain = true;
    for (const auto& element : value) plain = plain && is_plain(element);
    const bool broken = lines && !plain;
    out += broken ? "[\n" : "[";
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (broken) out += inner;
      write_document(text, value[i], deeper);
      if (i + 1 < value.size()) out += !lines ? "," : plain ? ", " : ",\n";
      text.piece_done();
    }
    out += broken ? "\n" + outer + "]" : "]";
  } else {
    out += dump(value);
  }
}

// ---- Reading a document ----------------------------------------------------

void append_element(std::string& path, std::size_t index) {
  path += '[';
  path += std::to_string(index);
  path += ']';
}

void append_member(std::string& path, std::string_view key) {
  if (is_plain_name(key)) {
    if (!path.empty()) path += '.';
    path += key;
  } else {
    path += '[';
    path += quoted(std::string(key));
    path += ']';
  }
}

// Builds the document as nlohmann's own DOM parser does, and on the way
// refuses what the parser lets through: a field given twice in one object,
// nesting past kMaxDepth and a number past a double's range, each named by
// its path. Paths are built only for a message, in one pass over the open
// containers.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) {
    if (!frames_.empty() && frames_.back().value->is_binary() &&
        value <= std::numeric_limits<std::uint32_t>::max()) {
      const auto narrow = static_cast<std::uint32_t>(value);
      auto& bytes = frames_.back().value->get_binary();
      const std::size_t at = bytes.size();
      bytes.resize(at + kPackedWidth);
      std::memcpy(bytes.data() + at, &narrow, kPackedWidth);
      ++frames_.back().count;
      return true;
    }
    return put(Json(value));
  }
  bool number_float(Json::number_float_t value, const std::string&) { return put(Json(value)); }
  bool string(std::string& value) { return put(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return put(Json(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::binary({})); }

  bool key(std::string& name) {
    Frame& frame = frames_.back();
    frame.key = name;
    const auto [it, inserted] = frame.value->get_ref<Json::object_t&>().emplace(name, nullptr);
    if (!inserted) fail(path(true), "duplicate field");
    slot_ = &it->second;
    return true;
  }

  bool end_object() { return close(); }
  bool end_array() {
    // An empty array stays an ordinary one.
    Json& array = *frames_.back().value;
    if (array.is_binary() && array.get_binary().empty()) array = Json::array();
    return close();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The parser's only range fault: a number past a double's range.
    if (e.id == 406) fail(path(true), "number out of range");
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string_view message = e.what();
    const auto end = message.find("] ");
    if (end != message.npos) message.remove_prefix(end + 2);
    throw InputError("malformed JSON: " + std::string(message));
  }

 private:
  struct Frame {
    Json* value;
    std::size_t count = 0;  // array: elements so far
    std::string key;        // object: the member being read
  };

  // Where the next value goes: the root, the member whose key was just
  // read, or the end of the innermost array.
  Json* place(Json&& value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = frames_.back();
    ++frame.count;
    if (frame.value->is_object()) {
      *slot_ = std::move(value);
      return slot_;
    }
    if (frame.value->is_binary()) unpack(*frame.value);
    auto& array = frame.value->get_ref<Json::array_t&>();
    array.push_back(std::move(value));
    return &array.back();
  }

  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }

  bool open(Json&& container) {
    if (frames_.size() == kMaxDepth) {
      fail(path(true), "nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    Json* placed = place(std::move(container));
    frames_.push_back(Frame{placed, 0, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  static void unpack(Json& value) {
    const Json::binary_t bytes = std::move(value.get_binary());
    Json::array_t array;
    array.reserve(bytes.size() / kPackedWidth + 1);
    for (std::size_t i = 0; i < bytes.size() / kPackedWidth; ++i) {
      array.emplace_back(packed_at(bytes, i));
    }
    value = std::move(array);
  }

  // The path of the value being read (`next`), or of the innermost open
  // container.
  std::string path(bool next) const {
    std::string out;
    const std::size_t shown = next ? frames_.size() : frames_.size() - 1;
    for (std::size_t i = 0; i < shown; ++i) {
      const Frame& frame = frames_[i];
      const bool last = i + 1 == frames_.size();
      if (frame.value->is_object()) {
        append_member(out, frame.key);
      } else {
        // An open container was counted when it was placed.
        append_element(out, last ? frame.count : frame.count - 1);
      }
    }
    return out;
  }

  Json& root_;
  std::vector<Frame> frames_;
  Json* slot_ = nullptr;
};

// The line and column (from 1) of byte `at` of `text`.
std::string position_text(std::string_view text, std::size_t at) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1);
}

}  // namespace
}  // namespace Quillon::Core::Orchestration::Cli::codec

namespace Quillon::Core::Orchestration::Cli {

using namespace codec;

Json parse_document(std::string_view text) {
  // The parser takes a NUL byte for the end of the text and would ignore
  // what follows it.
  if (const void* nul = std::memchr(text.data(), '\0', text.size()); nul != nullptr) {
    const auto at = static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
    throw InputError("malformed JSON: NUL byte at " + position_text(text, at));
  }
  Json document;
  DocumentBuilder builder(document);
  Json::sax_parse(text, &builder);
  return document;
}

Json unpacked(Json&& value) {
  if (value.is_binary()) {
    Json::array_t array;
    const std::size_t count = element_count(value);
    array.reserve(count);
    for (std::size_t i = 0; i < count; ++i) array.emplace_back(packed_at(value.get_binary(), i));
    return Json(std::move(array));
  }
  if (value.is_array()) {
    for (Json& element : value) element = unpacked(std::move(element));
  } else if (value.is_object()) {
    for (Json& member : value) member = unpacked(std::move(member));
  }
  return std::move(value);
}

std::string pretty(const OrderedJson& document) {
  Text text;
  write_document(text, document, 0);
  text.out += '\n';
  return std::move(text.out);
}

std::string compact(const OrderedJson& document) {
  Text text;
  write_document(text, document, -1);
  text.out += '\n';
  return std::move(text.out);
}

void write_document(const OrderedJson& document, bool one_line,
                    const std::function<void(std::string_view)>& write) {
  Text text;
  text.flush = &write;
  write_document(text, document, one_line ? -1 : 0);
  text.out += '\n';
  write(text.out);
}

bool is_decimal_u64(std::string_view text) noexcept { return parse_decimal(text).has_value(); }

}  // namespace Quillon::Core::Orchestration::Cli
