/*
 * Reads and writes the command's JSON documents. parse_document feeds the text through
 * DocumentBuilder, a SAX handler that builds a Json tree and refuses duplicate fields, deep
 * nesting and out-of-range numbers, naming each by its path. While it builds, it keeps arrays of
 * small unsigned numbers as packed binary values. The read_value overloads and the Fields class
 * then turn objects into records: each fault becomes an InputError of the form "path: fault", and
 * any field not asked for is refused. The writers build OrderedJson, with 64-bit values passed
 * through u64 and token lists packed. write_document prints that tree as text and can hand it on
 * in pieces; unpacked turns packed arrays back into ordinary ones when a value must go back as it
 * was sent.
 */
#include "json_codec.h"

#include <array>        // std::array
#include <charconv>     // std::to_chars
#include <cstdint>      // std::uint8_t, std::uint32_t, std::uint64_t
#include <cstring>      // std::memchr, std::memcpy
#include <functional>   // std::function
#include <limits>       // std::numeric_limits
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <type_traits>  // std::is_same_v
#include <vector>       // std::vector

#include "context_governor/identity.h"

namespace Quillon::Core::Orchestration::Cli {
namespace {

// ---- Paths ---------------------------------------------------------------

std::string element_path(const std::string& parent, std::size_t index) {
  // For example, ("segments", 2) gives "segments[2]".
  return parent + "[" + std::to_string(index) + "]";
}

[[noreturn]] void fail(const std::string& path, const std::string& fault) {
  // An empty path stands for the whole document; every reading fault leaves through here as an
  // InputError "path: fault".
  throw InputError((path.empty() ? std::string("(document)") : path) + ": " + fault);
}

// A text from the input as it is shown in a message: quoted and escaped, so
// that control bytes cannot reach the terminal.
std::string quoted(const std::string& text) {
  // Written on one line, with bytes that are not valid UTF-8 replaced instead of throwing.
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Whether `key` shows in a path as `.key`; any other key is shown quoted,
// `["odd key"]`, so that a path never hides a dot or a control byte.
bool is_plain_name(std::string_view key) noexcept {
  // For example, "policy_hash" is plain; "a.b" and the empty key are not.
  return !key.empty() && key.find_first_not_of(
                             "abcdefghijklmnopqrstuvwxyz"
                             "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                             "0123456789_") == key.npos;
}

std::string member_path(const std::string& parent, std::string_view key) {
  // For example, ("chat", "a.b") gives chat["a.b"], with the key JSON-quoted.
  if (!is_plain_name(key)) return parent + "[" + quoted(std::string(key)) + "]";
  // A top-level key has no leading dot.
  if (parent.empty()) return std::string(key);
  return parent + "." + std::string(key);
}

std::string expected(const char* what, const Json& value) {
  // A packed array (see DocumentBuilder) is an array to the reader.
  return std::string("expected ") + what + ", got " +
         (value.is_binary() ? "array" : value.type_name());
}

// ---- Packed arrays -------------------------------------------------------

// Arrays of whole numbers below 2^32, token lists above all, are kept as a
// binary value of four host-order bytes per element instead of a 16-byte JSON
// value each, so that a request's tokens cost about what their text does. An
// array leaves that form for an ordinary one at its first other element.
// JSON text has no binary values of its own, so binary always means packed.
constexpr std::size_t kPackedWidth = sizeof(std::uint32_t);

template <typename Binary>
std::uint32_t packed_at(const Binary& bytes, std::size_t index) noexcept {
  // Read with memcpy because a packed element may sit at any address in the byte buffer. index
  // must be below the element count.
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + index * kPackedWidth, kPackedWidth);
  return value;
}

// ---- Values --------------------------------------------------------------

std::optional<std::uint64_t> parse_decimal(std::string_view text) noexcept {
  // Refuses an empty text, more than 20 digits (the length of 2^64 - 1) and a leading zero
  // anywhere but in "0" itself.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return {};
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return {};
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value * 10 + digit stays in range exactly when value <= (max - digit) / 10. For value
    // 1844674407370955161, digit 5 passes and gives the maximum, while digit 6 fails because (max
    // - 6) / 10 is 1844674407370955160.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return {};
    value = value * 10 + digit;
  }
  return value;
}

// A JSON number that must be a whole number in [0, max].
std::uint64_t read_whole(const Json& value, const std::string& path, std::uint64_t max,
                         const char* what) {
  // Each caller's `what` names the type in the message, e.g. "out of range for an unsigned 32-bit
  // integer".
  const std::string range = std::string("out of range for ") + what;
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // For example, 300 read with the 8-bit maximum fails here with the range message.
    if (n > max) fail(path, range);
    return n;
  }
  // The parser keeps non-negative integers unsigned, so a signed one is
  // negative; an integer past 2^64 - 1 arrives as a floating-point number.
  if (value.is_number_integer()) fail(path, range);
  if (value.is_number_float()) {
    const auto d = value.get<double>();
    // The upper bound is 2^64. A value below it has a fraction or an exponent, e.g. 2.5 or 1e3;
    // one at or above it, such as 1e20, is out of range.
    if (d < 0 || d >= 18446744073709551616.0) fail(path, range);
    fail(path, std::string("expected ") + what + ", got a number with a fraction or exponent");
  }
  // Strings, booleans, null, objects and arrays end here.
  fail(path, expected(what, value));
}

void read_value(const Json& value, const std::string& path, std::uint64_t& out) {
  // A 64-bit value may also be given as a decimal string.
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    const auto parsed = parse_decimal(text);
    if (!parsed) {
      // All digits and no leading zero means the text is too large, e.g. "99999999999999999999".
      // Anything else, e.g. "007" or "12a", is the wrong form.
      const bool digits = !text.empty() && text.find_first_not_of("0123456789") == text.npos;
      fail(path, digits && !(text.size() > 1 && text[0] == '0')
                     ? "out of range for an unsigned 64-bit integer"
                     : "expected an unsigned 64-bit integer in decimal, got " + quoted(text));
    }
    out = *parsed;
    return;
  }
  // A JSON number goes through the same whole-number checks as the narrower types.
  out = read_whole(value, path, std::numeric_limits<std::uint64_t>::max(),
                   "an unsigned 64-bit integer");
}

void read_value(const Json& value, const std::string& path, std::uint32_t& out) {
  // The cast cannot narrow the value: read_whole has already refused anything above the 32-bit
  // maximum.
  out = static_cast<std::uint32_t>(read_whole(
      value, path, std::numeric_limits<std::uint32_t>::max(), "an unsigned 32-bit integer"));
}

void read_value(const Json& value, const std::string& path, std::uint8_t& out) {
  // The cast keeps the value whole: read_whole has already refused anything above 255.
  out = static_cast<std::uint8_t>(read_whole(value, path, std::numeric_limits<std::uint8_t>::max(),
                                             "an unsigned 8-bit integer"));
}

void read_value(const Json& value, const std::string& path, std::string& out) {
  // A number is not accepted as a string, nor a string as a number.
  if (!value.is_string()) fail(path, expected("a string", value));
  out = value.get<std::string>();
}

void read_value(const Json& value, const std::string& path, bool& out) {
  // Only true and false are accepted, never 0, 1 or a string.
  if (!value.is_boolean()) fail(path, expected("a boolean", value));
  out = value.get<bool>();
}

// The records read further down; declared here so that the container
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

// Enumeration names, indexed by the enumerators' values.
constexpr std::array<std::string_view, 5> kCategoryNames = {"SYSTEM", "INPUT", "HISTORY", "MEMORY",
                                                            "TOOL"};
constexpr std::array<std::string_view, 4> kRetentionNames = {"REQUIRED", "PROTECTED", "EVICTABLE",
                                                             "SUMMARISABLE"};
constexpr std::array<std::string_view, 4> kOverflowNames = {"REJECT", "TRUNCATE", "SUMMARISE",
                                                            "EXTERNALIZE"};

template <typename Enum, std::size_t N>
std::string_view enum_name(Enum value, const std::array<std::string_view, N>& names) noexcept {
  // An enumerator outside the table is written as "?", never read past the table's end.
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : "?";
}

template <typename Enum, std::size_t N>
void read_enum(const Json& value, const std::string& path, Enum& out, const char* kind,
               const std::array<std::string_view, N>& names) {
  // The name must match exactly, case included.
  if (!value.is_string()) fail(path, expected("a string", value));
  const auto& text = value.get_ref<const std::string&>();
  std::string listed;
  for (std::size_t i = 0; i < N; ++i) {
    if (text == names[i]) {
      // The index of the matching name is taken as the enumerator's value, the reverse of
      // enum_name.
      out = static_cast<Enum>(i);
      return;
    }
    // Builds e.g. "REQUIRED, PROTECTED, EVICTABLE or SUMMARISABLE" for the message, in case no
    // name matches.
    listed += (i == 0 ? "" : i + 1 == N ? " or " : ", ") + std::string(names[i]);
  }
  fail(path, std::string("unknown ") + kind + " " + quoted(text) + " (expected " + listed + ")");
}

void read_value(const Json& value, const std::string& path, SegmentCategory& out) {
  // Names must be one of the five in kCategoryNames, exactly as written there.
  read_enum(value, path, out, "category", kCategoryNames);
}

void read_value(const Json& value, const std::string& path, RetentionClass& out) {
  read_enum(value, path, out, "retention class", kRetentionNames);
}

void read_value(const Json& value, const std::string& path, OverflowPolicy& out) {
  read_enum(value, path, out, "overflow policy", kOverflowNames);
}

// Element `i` of an array in either form (see DocumentBuilder).
Json element(const Json& array, std::size_t i) {
  // A packed element is given back as a new Json number; an ordinary one is copied.
  return array.is_binary() ? Json(packed_at(array.get_binary(), i)) : array[i];
}

std::size_t element_count(const Json& array) {
  // Four bytes per packed element, e.g. 12 bytes make 3 elements.
  return array.is_binary() ? array.get_binary().size() / kPackedWidth : array.size();
}

template <typename T>
void read_value(const Json& value, const std::string& path, std::vector<T>& out) {
  // A packed array passes this check as an array.
  if (!value.is_array() && !value.is_binary()) fail(path, expected("an array", value));
  const std::size_t count = element_count(value);
  // Resets out to `count` default elements, so nothing from an earlier value survives.
  out.assign(count, T{});
  if constexpr (std::is_same_v<T, std::uint32_t>) {
    // Packed elements are in range already: token lists are read in one pass.
    if (value.is_binary()) {
      // Only 32-bit vectors take this shortcut. Other element types read each packed number
      // through element() and read_value, so range checks still apply, e.g. 300 in an 8-bit list
      // is refused.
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
  // A fixed-size array needs exactly N elements; fewer and more are both refused.
  if (count != N) {
    fail(path, "expected " + std::to_string(N) + " elements, got " + std::to_string(count));
  }
  for (std::size_t i = 0; i < N; ++i) read_value(element(value, i), element_path(path, i), out[i]);
}

// null and an absent field both mean "nothing".
template <typename T>
void read_value(const Json& value, const std::string& path, std::optional<T>& out) {
  if (value.is_null()) {
    // null clears the optional, so an explicit null undoes a value that was set earlier.
    out.reset();
    return;
  }
  // Default-constructed first, then read in place.
  out.emplace();
  read_value(value, path, *out);
}

// The fields of one object, read into record members by name; done() then
// refuses any field that was not asked for.
class Fields {
 public:
  // value_ is a reference, so the Json must outlive the Fields object. A value that is not an
  // object is refused at once.
  Fields(const Json& value, std::string path) : value_(value), path_(std::move(path)) {
    if (!value.is_object()) fail(path_, expected("an object", value));
  }

  template <typename T>
  Fields& optional(std::string_view name, T& out) {
    // The name is recorded before the lookup, so an optional field that is absent still counts as
    // known for done().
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
    // Presence is all that is checked here: a null counts as present and is then read like any
    // other value.
    if (!value_.contains(name)) fail(member_path(path_, name), "missing required field");
    return optional(name, out);
  }

  // Compares every field of the object with every name recorded. An unknown key such as "windw" in
  // the policy fails as "policy.windw: unknown field".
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
  // Views of the names passed in; each name must outlive this object.
  std::vector<std::string_view> names_;
};

// ---- Records -------------------------------------------------------------

void read_value(const Json& value, const std::string& path, ContextPolicy& out) {
  // Only window and overflow_policy are required. read_fit_request fills in overflow_policy when
  // the policy lacks it, so there the field is always present.
  Fields(value, path)
      .required("window", out.window)
      .optional("output_reserve", out.output_reserve)
      .optional("kv_budget", out.kv_budget)
      .optional("category_caps", out.category_caps)
      .required("overflow_policy", out.overflow_policy)
      .optional("transform_id", out.transform_id)
      .optional("model_id", out.model_id)
      .optional("prompt_id", out.prompt_id)
      .optional("loss_budget", out.loss_budget)
      .optional("version", out.version)
      .done();
}

void read_value(const Json& value, const std::string& path, ContextSegment& out) {
  // All six fields are required; a segment is refused if any one is missing.
  Fields(value, path)
      .required("identity", out.identity)
      .required("category", out.category)
      .required("retention", out.retention)
      .required("sequence", out.sequence)
      .required("tokens", out.tokens)
      .required("content_id", out.content_id)
      .done();
}

void read_value(const Json& value, const std::string& path, SourceLocation& out) {
  Fields(value, path)
      .optional("source", out.source)
      .optional("line", out.line)
      .optional("column", out.column)
      .done();
}

void read_value(const Json& value, const std::string& path, PortExtension& out) {
  Fields(value, path)
      .optional("text_1", out.text_1)
      .optional("text_2", out.text_2)
      .optional("text_3", out.text_3)
      .optional("text_4", out.text_4)
      .optional("text_5", out.text_5)
      .optional("value", out.value)
      .optional("flag", out.flag)
      .optional("text_6", out.text_6)
      .optional("text_7", out.text_7)
      .optional("text_8", out.text_8)
      .done();
}

void read_value(const Json& value, const std::string& path, GraphPort& out) {
  Fields(value, path)
      .optional("id", out.id)
      .optional("kind", out.kind)
      .optional("text", out.text)
      .optional("values", out.values)
      .optional("flag_1", out.flag_1)
      .optional("flag_2", out.flag_2)
      .optional("location", out.location)
      .optional("extension", out.extension)
      .done();
}

void read_value(const Json& value, const std::string& path, NodeAnnotation& out) {
  Fields(value, path)
      .optional("text_1", out.text_1)
      .optional("number", out.number)
      .optional("value", out.value)
      .optional("items", out.items)
      .optional("text_2", out.text_2)
      .optional("flag", out.flag)
      .done();
}

void read_value(const Json& value, const std::string& path, GraphNode& out) {
  Fields(value, path)
      .optional("id", out.id)
      .optional("kind", out.kind)
      .optional("text", out.text)
      .optional("ports", out.ports)
      .optional("location", out.location)
      .optional("version", out.version)
      .optional("tags", out.tags)
      .optional("annotations", out.annotations)
      .done();
}

void read_value(const Json& value, const std::string& path, GraphEdge& out) {
  Fields(value, path)
      .optional("id", out.id)
      .optional("kind", out.kind)
      .optional("source", out.source)
      .optional("target", out.target)
      .optional("text", out.text)
      .optional("flag_1", out.flag_1)
      .optional("location", out.location)
      .optional("version", out.version)
      .optional("tags", out.tags)
      .optional("flag_2", out.flag_2)
      .optional("value", out.value)
      .optional("text_2", out.text_2)
      .optional("text_3", out.text_3)
      .optional("flag_3", out.flag_3)
      .done();
}

void read_value(const Json& value, const std::string& path, GraphResource& out) {
  Fields(value, path)
      .optional("id", out.id)
      .optional("text_1", out.text_1)
      .optional("text_2", out.text_2)
      .optional("text_3", out.text_3)
      .optional("text_4", out.text_4)
      .optional("text_5", out.text_5)
      .optional("value_1", out.value_1)
      .optional("value_2", out.value_2)
      .optional("value_3", out.value_3)
      .optional("location", out.location)
      .optional("flag_1", out.flag_1)
      .optional("flag_2", out.flag_2)
      .optional("flag_3", out.flag_3)
      .done();
}

// ---- Results (the report of a saved run) ------------------------------------

void read_value(const Json& value, const std::string& path, TransformProvenance& out) {
  // Every field is required, replayed included; extra fields are refused by done().
  Fields(value, path)
      .required("operation_identity", out.operation_identity)
      .required("parent", out.parent)
      .required("content_id", out.content_id)
      .required("transform_id", out.transform_id)
      .required("model_id", out.model_id)
      .required("prompt_id", out.prompt_id)
      .required("policy_hash", out.policy_hash)
      .required("loss", out.loss)
      .required("output_tokens", out.output_tokens)
      .required("replayed", out.replayed)
      .done();
}

void read_value(const Json& value, const std::string& path, TokenAccounting& out) {
  Fields(value, path)
      .required("by_category", out.by_category)
      .required("prompt_total", out.prompt_total)
      .required("output_reserve", out.output_reserve)
      .required("kv_total", out.kv_total)
      .done();
}

void read_value(const Json& value, const std::string& path, GovernedContext& out) {
  // The five parts of a governed context are all required.
  Fields(value, path)
      .required("segments", out.segments)
      .required("evicted", out.evicted)
      .required("transforms", out.transforms)
      .required("accounting", out.accounting)
      .required("policy_hash", out.policy_hash)
      .done();
}

// ---- Writing -------------------------------------------------------------

OrderedJson u64(std::uint64_t value) { return decimal_text(value); }

OrderedJson write_tokens(const std::vector<TokenId>& tokens) {
  // An empty list is written as an ordinary empty array, the same form end_array leaves for [].
  if (tokens.empty()) return OrderedJson::array();
  OrderedJson::binary_t bytes(std::vector<std::uint8_t>(tokens.size() * kPackedWidth));
  // Copies the tokens' bytes in host order, the layout packed_at reads back.
  std::memcpy(bytes.data(), tokens.data(), bytes.size());
  return OrderedJson::binary(std::move(bytes));
}

OrderedJson write_segment(const ContextSegment& segment) {
  OrderedJson out;
  out["identity"] = segment.identity;
  // Enumerators go out by name, through the same tables read_enum reads them back with.
  out["category"] = enum_name(segment.category, kCategoryNames);
  out["retention"] = enum_name(segment.retention, kRetentionNames);
  out["sequence"] = u64(segment.sequence);
  out["tokens"] = write_tokens(segment.tokens);
  out["content_id"] = u64(segment.content_id);
  return out;
}

OrderedJson write_accounting(const TokenAccounting& accounting) {
  OrderedJson by_category = OrderedJson::array();
  // by_category is written as a list of decimal values, in category order.
  for (std::uint64_t count : accounting.by_category) by_category.push_back(u64(count));
  OrderedJson out;
  out["by_category"] = std::move(by_category);
  out["prompt_total"] = u64(accounting.prompt_total);
  out["output_reserve"] = u64(accounting.output_reserve);
  out["kv_total"] = u64(accounting.kv_total);
  return out;
}

bool is_plain(const OrderedJson& value) {
  // Scalars only: null, booleans, numbers and strings.
  return !value.is_object() && !value.is_array() && !value.is_binary();
}

std::string dump(const OrderedJson& value) {
  // Written on one line, with invalid UTF-8 replaced instead of throwing.
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Text being written, handed to `flush` (when set) in pieces of about
// kPiece bytes, so that a long document is never held whole.
struct Text {
  // 1 MiB.
  static constexpr std::size_t kPiece = std::size_t{1} << 20;

  std::string out;
  // With no flush set, the whole text stays in out; pretty and compact rely on that.
  const std::function<void(std::string_view)>* flush = nullptr;

  void piece_done() {
    // Flushes only once at least kPiece bytes are waiting, so each piece is at least 1 MiB and
    // often a little more.
    if (flush != nullptr && out.size() >= kPiece) {
      (*flush)(out);
      out.clear();
    }
  }
};

// A packed array's numbers, separated by `separator`.
void write_packed(Text& text, const OrderedJson::binary_t& bytes, std::string_view separator) {
  text.out += '[';
  // With line breaks, the three elements 5, 7 and 9 print as "[5, 7, 9]".
  for (std::size_t i = 0; i < bytes.size() / kPackedWidth; ++i) {
    if (i != 0) text.out += separator;
    // Large enough for any 32-bit number, which has at most 10 digits.
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, packed_at(bytes, i)).ptr;
    text.out.append(digits, end);
    // Checked every 4096 elements, starting with the first, so a long token list can be flushed
    // partway through.
    if (i % 4096 == 0) text.piece_done();
  }
  text.out += ']';
}

// `indent` < 0: one line, no spaces.
void write_document(Text& text, const OrderedJson& value, int indent) {
  std::string& out = text.out;
  // With indent -1 nothing is indented and deeper stays -1, so the whole document comes out on one
  // line.
  const bool lines = indent >= 0;
  const std::string inner(lines ? static_cast<std::size_t>(indent) + 2 : 0, ' ');
  const std::string outer(lines ? static_cast<std::size_t>(indent) : 0, ' ');
  const int deeper = lines ? indent + 2 : indent;
  // Packed arrays are printed as ordinary number lists, so the output text never holds a binary
  // value.
  if (value.is_binary()) {
    write_packed(text, value.get_binary(), lines ? ", " : ",");
  } else if (value.is_object() && !value.empty()) {
    // Only a non-empty object opens like this; an empty one reaches dump() and prints as {}.
    out += lines ? "{\n" : "{";
    std::size_t i = 0;
    for (const auto& item : value.items()) {
      // Keys are dumped as JSON strings, so quotes and control bytes in a key are escaped.
      out += inner + dump(OrderedJson(item.key())) + (lines ? ": " : ":");
      write_document(text, item.value(), deeper);
      // A comma follows every member but the last.
      if (++i < value.size()) out += ',';
      if (lines) out += '\n';
      // A piece may be flushed after each member, so large objects are passed on member by member.
      text.piece_done();
    }
    out += outer + "}";
  } else if (value.is_array() && !value.empty()) {
    // An array of scalars stays on one line even when pretty, e.g. ["a", 1]. An array holding any
    // object or array puts each element on its own line.
    bool plain = true;
    for (const auto& element : value) plain = plain && is_plain(element);
    const bool broken = lines && !plain;
    out += broken ? "[\n" : "[";
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (broken) out += inner;
      write_document(text, value[i], deeper);
      // Elements are separated by "," on one line, ", " between scalars and ",\n" between broken
      // elements.
      if (i + 1 < value.size()) out += !lines ? "," : plain ? ", " : ",\n";
      text.piece_done();
    }
    // An array that was broken into lines closes on its own line at the outer indent.
    out += broken ? "\n" + outer + "]" : "]";
  } else {
    // Scalars and empty containers print through dump, empty ones as {} or [].
    out += dump(value);
  }
}

// ---- Reading a document ----------------------------------------------------

void append_element(std::string& path, std::size_t index) {
  // The same form as element_path, built in place to avoid temporary strings.
  path += '[';
  path += std::to_string(index);
  path += ']';
}

void append_member(std::string& path, std::string_view key) {
  // The same form as member_path, appended to a path that is already being built.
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
  // The parser calls these methods in document order; each returns true to go on. A fault throws
  // an InputError instead of returning false, so parsing stops at the first one.
  explicit DocumentBuilder(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) {
    // While the innermost array is still packed, a number up to 2^32 - 1 is appended as four
    // bytes. A larger number, like any other value, goes through place(), which unpacks the array
    // first.
    if (!frames_.empty() && frames_.back().value->is_binary() &&
        value <= std::numeric_limits<std::uint32_t>::max()) {
      const auto narrow = static_cast<std::uint32_t>(value);
      auto& bytes = frames_.back().value->get_binary();
      const std::size_t at = bytes.size();
      bytes.resize(at + kPackedWidth);
      std::memcpy(bytes.data() + at, &narrow, kPackedWidth);
      // The count rises for packed elements too, so a fault's path gives the right index.
      ++frames_.back().count;
      return true;
    }
    return put(Json(value));
  }
  // The number's source text is not needed and is dropped.
  bool number_float(Json::number_float_t value, const std::string&) { return put(Json(value)); }
  // The string is moved into the tree, not copied.
  bool string(std::string& value) { return put(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return put(Json(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  // Every array starts packed, as an empty binary value, and leaves that form at its first element
  // that is not a small unsigned number. For example, [1, 2, "x"] packs 1 and 2, unpacks to [1, 2]
  // and then appends "x".
  bool start_array(std::size_t) { return open(Json::binary({})); }

  bool key(std::string& name) {
    // The key is kept in the frame only so that a fault inside this member can name it.
    Frame& frame = frames_.back();
    frame.key = name;
    // The emplace reserves the member with a null value; if the key is already present it inserts
    // nothing, which is how a duplicate is found. slot_ points at the member's value.
    const auto [it, inserted] = frame.value->get_ref<Json::object_t&>().emplace(name, nullptr);
    // The path includes the repeated key, e.g. {"a":{"b":1,"b":2}} fails as "a.b: duplicate
    // field".
    if (!inserted) fail(path(true), "duplicate field");
    slot_ = &it->second;
    return true;
  }

  bool end_object() { return close(); }
  bool end_array() {
    // An empty array stays an ordinary one.
    Json& array = *frames_.back().value;
    // A packed array with no bytes had no elements, so [] reads as an ordinary empty array.
    if (array.is_binary() && array.get_binary().empty()) array = Json::array();
    return close();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The parser's only range fault: a number past a double's range.
    if (e.id == 406) fail(path(true), "number out of range");
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string_view message = e.what();
    // A message without "] " is kept whole.
    const auto end = message.find("] ");
    if (end != message.npos) message.remove_prefix(end + 2);
    throw InputError("malformed JSON: " + std::string(message));
  }

 private:
  struct Frame {
    // Points into the tree. It stays valid because values are only ever added to the innermost
    // container, so no container holding this one grows while it is open.
    Json* value;
    std::size_t count = 0;  // array: elements so far
    std::string key;        // object: the member being read
  };

  // Where the next value goes: the root, the member whose key was just
  // read, or the end of the innermost array.
  Json* place(Json&& value) {
    // The first value becomes the root; a document that is a single scalar never opens a frame.
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = frames_.back();
    // Every value is counted here, containers included; packed numbers are counted where they are
    // appended.
    ++frame.count;
    if (frame.value->is_object()) {
      *slot_ = std::move(value);
      return slot_;
    }
    // A value that cannot be packed turns the array into an ordinary one before it is added.
    if (frame.value->is_binary()) unpack(*frame.value);
    auto& array = frame.value->get_ref<Json::array_t&>();
    array.push_back(std::move(value));
    // The address is handed back so that open() can make the new container a frame.
    return &array.back();
  }

  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }

  bool open(Json&& container) {
    // At most kMaxDepth containers may be open at once; one more fails before it is placed, with
    // the path of where it would have gone.
    if (frames_.size() == kMaxDepth) {
      fail(path(true), "nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    Json* placed = place(std::move(container));
    // The new frame starts with no elements and no key.
    frames_.push_back(Frame{placed, 0, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  static void unpack(Json& value) {
    // The bytes are moved out of the value first. The extra reserved slot is for the value that
    // caused the unpacking, which place() appends next.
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
    // With next, the innermost frame contributes the member or element about to be read; without
    // it, the path stops at the innermost container itself.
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
  // Set by key() to the member whose value comes next in the innermost object.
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

Json parse_document(std::string_view text) {
  // The parser takes a NUL byte for the end of the text and would ignore
  // what follows it.
  if (const void* nul = std::memchr(text.data(), '\0', text.size()); nul != nullptr) {
    // The NUL byte's offset, used to report its line and column.
    const auto at = static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
    throw InputError("malformed JSON: NUL byte at " + position_text(text, at));
  }
  Json document;
  DocumentBuilder builder(document);
  // Faults leave as InputError exceptions thrown from the builder's callbacks.
  Json::sax_parse(text, &builder);
  return document;
}

GovernRequest read_request(Json&& document) {
  // Only an ordinary array of segments is lifted out. Anything else stays in the document for
  // Fields to refuse with its own path. After the lifting, Fields reads "segments" as the empty
  // placeholder.
  GovernRequest request;
  // The segments are read one at a time, each freed from the document once
  // read, so that the tokens are held twice only one segment at a time.
  Json segments;
  if (document.is_object()) {
    const auto it = document.find("segments");
    if (it != document.end() && it->is_array()) {
      segments = std::move(*it);
      *it = Json::array();
    }
  }
  Fields(document, "")
      .required("policy", request.policy)
      .required("segments", request.segments)
      .done();
  // Sized to the lifted list; each segment is then read with its own path, e.g. segments[3].
  request.segments.resize(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    read_value(segments[i], element_path("segments", i), request.segments[i]);
    // Each segment is freed as soon as it has been read.
    segments[i] = nullptr;
  }
  return request;
}

// Reads a message list with its tools, a policy and chat options; profile names are given in lower
// case. An overflow policy missing from an object policy becomes TRUNCATE.
FitRequest read_fit_request(Json&& document) {
  FitRequest request;
  // The messages and the tools come back to the caller as they were sent,
  // so packed arrays among them are made ordinary arrays again.
  Json messages;
  Json tools;
  if (document.is_object()) {
    for (auto [name, out] : {std::pair<const char*, Json*>{"messages", &messages},
                             std::pair<const char*, Json*>{"tools", &tools}}) {
      const auto it = document.find(name);
      if (it == document.end()) continue;
      if (!it->is_array() && !it->is_binary() && !(out == &tools && it->is_null())) {
        fail(name, expected("an array", *it));
      }
      *out = std::move(*it);
      *it = Json::array();
    }
  }
  // As for fit in the libraries, TRUNCATE unless the policy names another.
  if (document.is_object()) {
    const auto it = document.find("policy");
    if (it != document.end() && it->is_object() && !it->contains("overflow_policy")) {
      (*it)["overflow_policy"] = "TRUNCATE";
    }
  }
  Fields fields(document, "");
  // Checked on the document, where a lifted list's placeholder still stands.
  if (!document.contains("messages")) fail("messages", "missing required field");
  fields.known("messages").known("tools").known("chat");
  fields.required("policy", request.policy);
  if (const auto it = document.find("chat"); it != document.end()) {
    ChatOptions& options = request.chat;
    // The default when "chat" is given without a profile. When "chat" is absent, request.chat
    // stays as it was constructed.
    std::string profile = "openai";
    std::vector<std::uint64_t> pinned;
    Fields(*it, "chat")
        .optional("profile", profile)
        .optional("partial", options.partial)
        .optional("pinned", pinned)
        .optional("per_message", options.per_message)
        .optional("per_name", options.per_name)
        .optional("reply_priming", options.reply_priming)
        .optional("part_tokens", options.part_tokens)
        .optional("summary_role", options.summary_role)
        .optional("summary_prefix", options.summary_prefix)
        .done();
    // Exactly three names are accepted, in lower case only.
    if (profile == "openai") {
      options.profile = ChatProfile::OPENAI;
    } else if (profile == "anthropic") {
      options.profile = ChatProfile::ANTHROPIC;
    } else if (profile == "alternating") {
      options.profile = ChatProfile::ALTERNATING;
    } else {
      fail("chat.profile",
           "unknown profile " + Cli::quoted(profile) + " (openai, anthropic or alternating)");
    }
    for (std::size_t i = 0; i < pinned.size(); ++i) {
      if (pinned[i] > std::numeric_limits<std::size_t>::max()) {
        fail(element_path("chat.pinned", i), "out of range");
      }
    }
    // The indices are narrowed to size_t only after the range check above.
    options.pinned.assign(pinned.begin(), pinned.end());
  }
  fields.done();
  request.messages = unpacked(std::move(messages));
  request.tools = unpacked(std::move(tools));
  return request;
}

// Turns every packed array at any depth into an ordinary array of numbers, walking arrays and
// objects. For example, {"m":[[1,2]]} with [1,2] packed comes back with [1,2] as an ordinary
// array.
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
  // value is a reference parameter, so it is moved; a plain return would copy it.
  return std::move(value);
}

ContextPolicy read_policy(const Json& document) {
  ContextPolicy policy;
  // Read with an empty path, so faults name top-level fields, e.g. "window: missing required
  // field".
  read_value(document, "", policy);
  return policy;
}

OrchestrationGraph read_graph(const Json& document) {
  OrchestrationGraph graph;
  // Every graph field is optional, but unknown fields are still refused.
  Fields(document, "")
      .optional("id", graph.id)
      .optional("nodes", graph.nodes)
      .optional("edges", graph.edges)
      .optional("resources", graph.resources)
      .optional("flag_1", graph.flag_1)
      .optional("flag_2", graph.flag_2)
      .optional("label", graph.label)
      .optional("flag_3", graph.flag_3)
      .done();
  return graph;
}

TransformProvenance read_record(const Json& document) {
  TransformProvenance record;
  Fields(document, "")
      .required("operation_identity", record.operation_identity)
      .required("parent", record.parent)
      .required("content_id", record.content_id)
      .required("transform_id", record.transform_id)
      .required("model_id", record.model_id)
      .required("prompt_id", record.prompt_id)
      .required("policy_hash", record.policy_hash)
      .required("loss", record.loss)
      .required("output_tokens", record.output_tokens)
      .required("replayed", record.replayed)
      .done();
  return record;
}

TransformReply read_transform_reply(const Json& document) {
  TransformReply reply;
  // An object holding "error" is read as a failed reply, with only "id" and "error" allowed. Any
  // other object must carry id, tokens and loss.
  if (document.is_object() && document.contains("error")) {
    Fields(document, "").required("id", reply.id).required("error", reply.error).done();
    reply.failed = true;
    return reply;
  }
  Fields(document, "")
      .required("id", reply.id)
      .required("tokens", reply.result.tokens)
      .required("loss", reply.result.loss)
      .done();
  return reply;
}

GovernanceResult read_result(const Json& document) {
  GovernanceResult result;
  Fields(document, "").optional("context", result.context).optional("errors", result.errors).done();
  // Exactly one of the two must be present. "errors" is tested by presence, because an empty list
  // read from it cannot be told apart from an absent one. Both present, or neither, fails.
  if (result.context.has_value() == document.contains("errors")) {
    fail("", "expected exactly one of \"context\" and \"errors\"");
  }
  // An errors-only result must carry at least one message.
  if (!result.context && result.errors.empty()) fail("errors", "expected at least one message");
  return result;
}

OrderedJson write_result(GovernanceResult&& result) {
  OrderedJson out;
  // A failed result is written as its error list alone.
  if (!result.context) {
    out["errors"] = result.errors;
    return out;
  }
  // Each token list is freed once written, so that the tokens are held twice
  // only one list at a time.
  GovernedContext& context = *result.context;
  OrderedJson segments = OrderedJson::array();
  for (ContextSegment& segment : context.segments) {
    segments.push_back(write_segment(segment));
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<TokenId>().swap(segment.tokens);
  }
  OrderedJson transforms = OrderedJson::array();
  for (TransformProvenance& record : context.transforms) {
    transforms.push_back(write_record(record));
    std::vector<TokenId>().swap(record.output_tokens);
  }
  OrderedJson& body = out["context"];
  body["segments"] = std::move(segments);
  // The evicted list is written as it is held, with no packing.
  body["evicted"] = context.evicted;
  body["transforms"] = std::move(transforms);
  body["accounting"] = write_accounting(context.accounting);
  body["policy_hash"] = u64(context.policy_hash);
  return out;
}

TextReply read_text_reply(const Json& document) {
  TextReply reply;
  if (document.is_object() && document.contains("error")) {
    Fields(document, "").required("id", reply.id).required("error", reply.error).done();
    reply.failed = true;
    return reply;
  }
  Fields(document, "").required("id", reply.id).required("text", reply.text).done();
  return reply;
}

OrderedJson write_text_request(std::uint64_t id, std::string_view transcript,
                               std::uint64_t target_tokens) {
  OrderedJson out;
  // The id is written as a plain JSON number, not through u64.
  out["id"] = id;
  out["transcript"] = std::string(transcript);
  out["target_tokens"] = u64(target_tokens);
  return out;
}

// Writes the messages, one report entry per input message (fate, output_index, tokens_cut,
// operation_identity and loss), the token totals and the governed context. A result without
// messages writes only its errors.
OrderedJson write_fit_result(ChatFitResult&& result) {
  OrderedJson out;
  if (!result.messages) {
    out["errors"] = result.errors;
    return out;
  }
  out["messages"] = OrderedJson(*result.messages);
  result.messages.reset();
  // Indexed by the fate enumerator's value through enum_name; a value outside the table is written
  // as "?".
  static constexpr std::array<std::string_view, 5> kFateNames = {"kept", "shortened", "dropped",
                                                                 "summarised", "externalised"};
  OrderedJson report = OrderedJson::array();
  for (const ChatMessageReport& entry : result.report) {
    OrderedJson item;
    item["fate"] = enum_name(entry.fate, kFateNames);
    item["output_index"] =
        entry.output_index ? OrderedJson(u64(*entry.output_index)) : OrderedJson(nullptr);
    item["tokens_cut"] = u64(entry.tokens_cut);
    item["operation_identity"] = entry.operation_identity;
    item["loss"] = u64(entry.loss);
    report.push_back(std::move(item));
  }
  out["report"] = std::move(report);
  const auto totals = [](const ChatTokenTotals& counted) {
    OrderedJson item;
    for (std::size_t i = 0; i < counted.by_category.size(); ++i) {
      item[std::string(kCategoryNames[i])] = u64(counted.by_category[i]);
    }
    item["total"] = u64(counted.total);
    return item;
  };
  out["tokens_before"] = totals(result.before);
  out["tokens_after"] = totals(result.after);
  // Only the "context" member of write_result's output is kept.
  out["context"] = std::move(write_result(std::move(result.governance))["context"]);
  return out;
}

OrderedJson write_record(const TransformProvenance& record) {
  OrderedJson out;
  out["operation_identity"] = record.operation_identity;
  out["parent"] = record.parent;
  out["content_id"] = u64(record.content_id);
  out["transform_id"] = record.transform_id;
  out["model_id"] = record.model_id;
  out["prompt_id"] = record.prompt_id;
  out["policy_hash"] = u64(record.policy_hash);
  out["loss"] = u64(record.loss);
  // The output tokens are written packed, like a segment's tokens.
  out["output_tokens"] = write_tokens(record.output_tokens);
  out["replayed"] = record.replayed;
  return out;
}

OrderedJson write_transform_request(std::uint64_t id, const TransformRequest& request) {
  OrderedJson out;
  out["id"] = id;
  // The request carries the overflow policy by name, so the program receives a string rather than
  // a number.
  out["overflow_policy"] = enum_name(request.overflow_policy, kOverflowNames);
  out["segment"] = write_segment(request.segment);
  out["target_tokens"] = u64(request.target_tokens);
  out["policy_hash"] = u64(request.policy_hash);
  return out;
}

// Indent 0 gives two-space nesting. The whole text is built in memory and ends with a newline.
std::string pretty(const OrderedJson& document) {
  Text text;
  write_document(text, document, 0);
  text.out += '\n';
  return std::move(text.out);
}

std::string compact(const OrderedJson& document) {
  Text text;
  // The whole text sits on one line, followed by a newline.
  write_document(text, document, -1);
  text.out += '\n';
  return std::move(text.out);
}

void write_document(const OrderedJson& document, bool one_line,
                    const std::function<void(std::string_view)>& write) {
  Text text;
  // `write` receives the text in order: 1 MiB pieces while the document is written, then whatever
  // remains, newline included.
  text.flush = &write;
  write_document(text, document, one_line ? -1 : 0);
  text.out += '\n';
  write(text.out);
}

// True only for the forms parse_decimal accepts: 1 to 20 digits, no leading zero and at most 2^64
// - 1.
bool is_decimal_u64(std::string_view text) noexcept { return parse_decimal(text).has_value(); }

}  // namespace Quillon::Core::Orchestration::Cli
