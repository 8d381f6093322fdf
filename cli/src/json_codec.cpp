#include "json_codec.h"

#include <array>        // std::array
#include <cstdint>      // std::uint8_t, std::uint32_t, std::uint64_t
#include <limits>       // std::numeric_limits
#include <optional>     // std::optional
#include <set>          // std::set
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "context_governor/identity.h"

namespace Quillon::Core::Orchestration::Cli {
namespace {

// ---- Paths ---------------------------------------------------------------

std::string element_path(const std::string& parent, std::size_t index) {
  return parent + "[" + std::to_string(index) + "]";
}

[[noreturn]] void fail(const std::string& path, const std::string& fault) {
  throw InputError((path.empty() ? std::string("(document)") : path) + ": " + fault);
}

// A text from the input as it is shown in a message: quoted and escaped, so
// that control bytes cannot reach the terminal.
std::string quoted(const std::string& text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// `parent.key`, or `parent["odd key"]` for a key that is not a plain name,
// so that a path never hides a dot or a control byte.
std::string member_path(const std::string& parent, std::string_view key) {
  const bool plain = !key.empty() && key.find_first_not_of(
                                         "abcdefghijklmnopqrstuvwxyz"
                                         "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                         "0123456789_") == key.npos;
  if (!plain) return parent + "[" + quoted(std::string(key)) + "]";
  if (parent.empty()) return std::string(key);
  return parent + "." + std::string(key);
}

std::string expected(const char* what, const Json& value) {
  return std::string("expected ") + what + ", got " + value.type_name();
}

// ---- Values --------------------------------------------------------------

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
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : "?";
}

template <typename Enum, std::size_t N>
void read_enum(const Json& value, const std::string& path, Enum& out, const char* kind,
               const std::array<std::string_view, N>& names) {
  if (!value.is_string()) fail(path, expected("a string", value));
  const auto& text = value.get_ref<const std::string&>();
  std::string listed;
  for (std::size_t i = 0; i < N; ++i) {
    if (text == names[i]) {
      out = static_cast<Enum>(i);
      return;
    }
    listed += (i == 0 ? "" : i + 1 == N ? " or " : ", ") + std::string(names[i]);
  }
  fail(path, std::string("unknown ") + kind + " " + quoted(text) + " (expected " + listed + ")");
}

void read_value(const Json& value, const std::string& path, SegmentCategory& out) {
  read_enum(value, path, out, "category", kCategoryNames);
}

void read_value(const Json& value, const std::string& path, RetentionClass& out) {
  read_enum(value, path, out, "retention class", kRetentionNames);
}

void read_value(const Json& value, const std::string& path, OverflowPolicy& out) {
  read_enum(value, path, out, "overflow policy", kOverflowNames);
}

template <typename T>
void read_value(const Json& value, const std::string& path, std::vector<T>& out) {
  if (!value.is_array()) fail(path, expected("an array", value));
  out.assign(value.size(), T{});
  for (std::size_t i = 0; i < value.size(); ++i)
    read_value(value[i], element_path(path, i), out[i]);
}

template <typename T, std::size_t N>
void read_value(const Json& value, const std::string& path, std::array<T, N>& out) {
  if (!value.is_array()) fail(path, expected("an array", value));
  if (value.size() != N) {
    fail(path, "expected " + std::to_string(N) + " elements, got " + std::to_string(value.size()));
  }
  for (std::size_t i = 0; i < N; ++i) read_value(value[i], element_path(path, i), out[i]);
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

// ---- Records -------------------------------------------------------------

void read_value(const Json& value, const std::string& path, ContextPolicy& out) {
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
  OrderedJson out = OrderedJson::array();
  for (TokenId token : tokens) out.push_back(token);
  return out;
}

OrderedJson write_segment(const ContextSegment& segment) {
  OrderedJson out;
  out["identity"] = segment.identity;
  out["category"] = enum_name(segment.category, kCategoryNames);
  out["retention"] = enum_name(segment.retention, kRetentionNames);
  out["sequence"] = u64(segment.sequence);
  out["tokens"] = write_tokens(segment.tokens);
  out["content_id"] = u64(segment.content_id);
  return out;
}

OrderedJson write_accounting(const TokenAccounting& accounting) {
  OrderedJson by_category = OrderedJson::array();
  for (std::uint64_t count : accounting.by_category) by_category.push_back(u64(count));
  OrderedJson out;
  out["by_category"] = std::move(by_category);
  out["prompt_total"] = u64(accounting.prompt_total);
  out["output_reserve"] = u64(accounting.output_reserve);
  out["kv_total"] = u64(accounting.kv_total);
  return out;
}

bool is_plain(const OrderedJson& value) { return !value.is_object() && !value.is_array(); }

std::string dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

void write_pretty(std::string& out, const OrderedJson& value, std::size_t indent) {
  const std::string inner(indent + 2, ' ');
  if (value.is_object() && !value.empty()) {
    out += "{\n";
    std::size_t i = 0;
    for (const auto& item : value.items()) {
      out += inner + dump(OrderedJson(item.key())) + ": ";
      write_pretty(out, item.value(), indent + 2);
      out += ++i < value.size() ? ",\n" : "\n";
    }
    out += std::string(indent, ' ') + "}";
  } else if (value.is_array() && !value.empty()) {
    bool plain = true;
    for (const auto& element : value) plain = plain && is_plain(element);
    out += plain ? "[" : "[\n";
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!plain) out += inner;
      write_pretty(out, value[i], indent + 2);
      if (i + 1 < value.size()) out += plain ? ", " : ",\n";
    }
    out += plain ? "]" : "\n" + std::string(indent, ' ') + "]";
  } else {
    out += dump(value);
  }
}

// Names the JSON path of the element being read, for the duplicate-field
// check that runs while the parser still knows where it is.
struct ParseFrame {
  bool array = false;
  std::size_t index = 0;  // array: the element being read
  std::string key;        // object: the member being read
  std::set<std::string> keys;
};

std::string frames_path(const std::vector<ParseFrame>& frames) {
  std::string path;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const ParseFrame& parent = frames[i - 1];
    path = parent.array ? element_path(path, parent.index) : member_path(path, parent.key);
  }
  if (!frames.empty() && !frames.back().array) path = member_path(path, frames.back().key);
  return path;
}

}  // namespace

Json parse_document(std::string_view text) {
  std::vector<ParseFrame> frames;
  const auto element_done = [&frames] {
    if (!frames.empty() && frames.back().array) ++frames.back().index;
  };
  const Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        frames.emplace_back();
        break;
      case Json::parse_event_t::array_start:
        frames.emplace_back().array = true;
        break;
      case Json::parse_event_t::key:
        frames.back().key = parsed.get<std::string>();
        if (!frames.back().keys.insert(frames.back().key).second) {
          fail(frames_path(frames), "duplicate field");
        }
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        frames.pop_back();
        element_done();
        break;
      case Json::parse_event_t::value:
        element_done();
        break;
    }
    return true;
  };
  try {
    return Json::parse(text, check);
  } catch (const Json::parse_error& e) {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string_view message = e.what();
    const auto end = message.find("] ");
    if (end != message.npos) message.remove_prefix(end + 2);
    throw InputError("malformed JSON: " + std::string(message));
  }
}

GovernRequest read_request(const Json& document) {
  GovernRequest request;
  Fields(document, "")
      .required("policy", request.policy)
      .required("segments", request.segments)
      .done();
  return request;
}

ContextPolicy read_policy(const Json& document) {
  ContextPolicy policy;
  read_value(document, "", policy);
  return policy;
}

OrchestrationGraph read_graph(const Json& document) {
  OrchestrationGraph graph;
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
  if (document.is_object() && document.contains("error")) {
    Fields(document, "").required("error", reply.error).done();
    reply.failed = true;
    return reply;
  }
  Fields(document, "")
      .required("tokens", reply.result.tokens)
      .required("loss", reply.result.loss)
      .done();
  return reply;
}

GovernanceResult read_result(const Json& document) {
  GovernanceResult result;
  Fields(document, "").optional("context", result.context).optional("errors", result.errors).done();
  if (result.context.has_value() == document.contains("errors")) {
    fail("", "expected exactly one of \"context\" and \"errors\"");
  }
  if (!result.context && result.errors.empty()) fail("errors", "expected at least one message");
  return result;
}

OrderedJson write_result(const GovernanceResult& result) {
  OrderedJson out;
  if (!result.context) {
    out["errors"] = result.errors;
    return out;
  }
  const GovernedContext& context = *result.context;
  OrderedJson segments = OrderedJson::array();
  for (const ContextSegment& segment : context.segments) segments.push_back(write_segment(segment));
  OrderedJson transforms = OrderedJson::array();
  for (const TransformProvenance& record : context.transforms) {
    transforms.push_back(write_record(record));
  }
  OrderedJson& body = out["context"];
  body["segments"] = std::move(segments);
  body["evicted"] = context.evicted;
  body["transforms"] = std::move(transforms);
  body["accounting"] = write_accounting(context.accounting);
  body["policy_hash"] = u64(context.policy_hash);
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
  out["output_tokens"] = write_tokens(record.output_tokens);
  out["replayed"] = record.replayed;
  return out;
}

OrderedJson write_transform_request(const TransformRequest& request) {
  OrderedJson out;
  out["overflow_policy"] = enum_name(request.overflow_policy, kOverflowNames);
  out["segment"] = write_segment(request.segment);
  out["target_tokens"] = u64(request.target_tokens);
  out["policy_hash"] = u64(request.policy_hash);
  return out;
}

std::string pretty(const OrderedJson& document) {
  std::string out;
  write_pretty(out, document, 0);
  out += '\n';
  return out;
}

std::string compact(const OrderedJson& document) { return dump(document) + "\n"; }

bool is_decimal_u64(std::string_view text) noexcept { return parse_decimal(text).has_value(); }

}  // namespace Quillon::Core::Orchestration::Cli
