// Chat messages: fit, the held conversation, the tokenizers and the encoding
// cache. Present when the module is built with the chat library.
#include <algorithm>    // std::min
#include <array>        // std::array
#include <chrono>       // std::chrono::steady_clock
#include <cmath>        // std::isfinite
#include <cstdint>      // std::int64_t, std::uint64_t
#include <limits>       // std::numeric_limits
#include <memory>       // std::unique_ptr, std::make_unique
#include <optional>     // std::optional
#include <span>         // std::span
#include <stdexcept>    // std::runtime_error, std::invalid_argument
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::move
#include <vector>       // std::vector

#include "binding.h"

#ifdef CONTEXT_GOVERNOR_PYTHON_CHAT
#include "context_governor/chat_request.h"
#include "context_governor/overflow_errors.h"
#include "context_governor/vocabulary.h"

namespace Quillon::Core::Orchestration::Python {
namespace {

// Where a JSON value sits in the caller's messages, kept as a chain on the
// stack and spelt out only for a value that is refused.
struct JsonPath {
  const JsonPath* parent = nullptr;
  std::string_view key;  // a dict key, or empty for a list index
  Py_ssize_t index = -1;
};

std::string path_text(const JsonPath* path) {
  std::vector<const JsonPath*> chain;
  for (; path != nullptr; path = path->parent) chain.push_back(path);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const JsonPath& step = **it;
    if (step.index >= 0) {
      out += '[' + std::to_string(step.index) + ']';
    } else {
      if (!out.empty()) out += '.';
      out += step.key;
    }
  }
  return out;
}

// Deeper than any message a provider takes, and shallow enough that the
// recursion cannot exhaust the stack.
constexpr int kMaxJsonDepth = 256;

nlohmann::json json_from_python(py::handle value, const JsonPath* path, int depth) {
  if (depth > kMaxJsonDepth) {
    raise(PyExc_ValueError, path_text(path) + " is nested more than " +
                                std::to_string(kMaxJsonDepth) + " levels deep");
  }
  PyObject* object = value.ptr();
  if (object == Py_None) return nullptr;
  if (PyBool_Check(object)) return object == Py_True;
  if (PyUnicode_Check(object)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (text == nullptr) {
      PyErr_Clear();
      raise(PyExc_ValueError, path_text(path) + " is not valid Unicode text");
    }
    return std::string(text, static_cast<std::size_t>(size));
  }
  if (PyLong_Check(object)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (v == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
    if (overflow == 0) return static_cast<std::int64_t>(v);
    const unsigned long long u = PyLong_AsUnsignedLongLong(object);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
      PyErr_Clear();
      raise(PyExc_OverflowError, path_text(path) + " is an int outside 64 bits");
    }
    return static_cast<std::uint64_t>(u);
  }
  if (PyFloat_Check(object)) {
    const double v = PyFloat_AS_DOUBLE(object);
    if (!std::isfinite(v)) raise(PyExc_ValueError, path_text(path) + " is not a finite number");
    return v;
  }
  // No Python code runs while a value is converted (only exact reads of
  // str, int and float objects), so a dict or list cannot change under the
  // loops below.
  if (PyDict_Check(object)) {
    nlohmann::json out = nlohmann::json::object();
    auto& members = out.get_ref<nlohmann::json::object_t&>();
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(object, &position, &key, &item)) {
      if (!PyUnicode_Check(key)) {
        raise(PyExc_TypeError, path_text(path) + " has a key of type " +
                                   type_name(key) + "; JSON object keys are str");
      }
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(key, &size);
      if (text == nullptr) {
        PyErr_Clear();
        raise(PyExc_ValueError, path_text(path) + " has a key that is not valid Unicode text");
      }
      const std::string_view name(text, static_cast<std::size_t>(size));
      const JsonPath child{path, name, -1};
      members.insert_or_assign(std::string(name), json_from_python(item, &child, depth + 1));
    }
    return out;
  }
  if (PyList_Check(object) || PyTuple_Check(object)) {
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(object);
    PyObject** items = PySequence_Fast_ITEMS(object);
    nlohmann::json out = nlohmann::json::array();
    auto& elements = out.get_ref<nlohmann::json::array_t&>();
    elements.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      const JsonPath child{path, {}, i};
      elements.push_back(json_from_python(items[i], &child, depth + 1));
    }
    return out;
  }
  raise(PyExc_TypeError, path_text(path) +
                             " must be a dict, list, str, int, float, bool or None, not " +
                             type_name(value));
}

py::object json_to_python(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return py::none();
    case nlohmann::json::value_t::boolean:
      return py::bool_(value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return py::int_(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return py::int_(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return py::float_(value.get<double>());
    case nlohmann::json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      return py::reinterpret_steal<py::object>(PyUnicode_FromStringAndSize(
          text.data(), static_cast<Py_ssize_t>(text.size())));
    }
    case nlohmann::json::value_t::array: {
      py::list out(value.size());
      std::size_t i = 0;
      for (const auto& item : value) out[i++] = json_to_python(item);
      return out;
    }
    case nlohmann::json::value_t::object: {
      py::dict out;
      for (const auto& [key, item] : value.items()) out[py::str(key)] = json_to_python(item);
      return out;
    }
    default:
      return py::none();
  }
}

// Whether `object` still holds `value`: what json_from_python would make of
// it now equals what it made of it before. Reads as json_from_python does,
// running no Python code, and no deeper than `value` goes.
bool holds_json(PyObject* object, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return object == Py_None;
    case nlohmann::json::value_t::boolean:
      return PyBool_Check(object) && (object == Py_True) == value.get<bool>();
    case nlohmann::json::value_t::string: {
      if (!PyUnicode_Check(object)) return false;
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(object, &size);
      if (text == nullptr) {
        PyErr_Clear();
        return false;
      }
      return value.get_ref<const std::string&>() ==
             std::string_view(text, static_cast<std::size_t>(size));
    }
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: {
      if (!PyLong_Check(object) || PyBool_Check(object)) return false;
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(object, &overflow);
      if (v == -1 && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        return false;
      }
      if (overflow == 0) {
        return value.is_number_integer()
                   ? value.get<std::int64_t>() == v
                   : v >= 0 && value.get<std::uint64_t>() == static_cast<unsigned long long>(v);
      }
      const unsigned long long u = PyLong_AsUnsignedLongLong(object);
      if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        return false;
      }
      return value.is_number_unsigned() && value.get<std::uint64_t>() == u;
    }
    case nlohmann::json::value_t::number_float:
      return PyFloat_Check(object) && PyFloat_AS_DOUBLE(object) == value.get<double>();
    case nlohmann::json::value_t::object: {
      const auto& members = value.get_ref<const nlohmann::json::object_t&>();
      if (!PyDict_Check(object) ||
          static_cast<std::size_t>(PyDict_Size(object)) != members.size()) {
        return false;
      }
      PyObject* key = nullptr;
      PyObject* item = nullptr;
      Py_ssize_t position = 0;
      while (PyDict_Next(object, &position, &key, &item)) {
        if (!PyUnicode_Check(key)) return false;
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key, &size);
        if (text == nullptr) {
          PyErr_Clear();
          return false;
        }
        const auto found = members.find(std::string_view(text, static_cast<std::size_t>(size)));
        if (found == members.end() || !holds_json(item, found->second)) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::array: {
      if (!PyList_Check(object) && !PyTuple_Check(object)) return false;
      const auto& elements = value.get_ref<const nlohmann::json::array_t&>();
      if (static_cast<std::size_t>(PySequence_Fast_GET_SIZE(object)) != elements.size()) {
        return false;
      }
      PyObject** items = PySequence_Fast_ITEMS(object);
      for (std::size_t i = 0; i < elements.size(); ++i) {
        if (!holds_json(items[i], elements[i])) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// Runs a Python call for the chat library with the GIL taken: an Exception
// becomes a std::runtime_error with its text, anything else (KeyboardInterrupt)
// a PythonAbort that leaves fit with nothing committed.
template <class Call>
auto call_python(Call call) {
  py::gil_scoped_acquire gil;
  try {
    return call();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw PythonAbort{error};
    throw std::runtime_error(exception_text(error));
  }
}

// A tokenizer written in Python: encode(str) returns a sequence of ints or an
// object with `ids` (Hugging Face tokenizers); decode(list[int]) returns str.
class PythonTokenizer final : public ITokenizer {
 public:
  explicit PythonTokenizer(py::object tokenizer)
      : encode_(tokenizer.attr("encode")), decode_(tokenizer.attr("decode")) {}

  std::vector<TokenId> encode(std::string_view text) override {
    return call_python([&] {
      py::object ids = encode_(py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
          text.data(), static_cast<Py_ssize_t>(text.size()), "replace")));
      if (!PyList_Check(ids.ptr()) && py::hasattr(ids, "ids")) ids = ids.attr("ids");
      return tokens_from_python(ids, "tokenizer.encode() result");
    });
  }

  std::string decode(std::span<const TokenId> ids) override {
    return call_python([&] {
      const py::object text =
          decode_(tokens_to_python(std::vector<TokenId>(ids.begin(), ids.end())));
      if (!PyUnicode_Check(text.ptr())) {
        throw py::type_error("tokenizer.decode() returned " + type_name(text) + ", not str");
      }
      return text_from_python(text, "tokenizer.decode() result");
    });
  }

 private:
  py::object encode_;
  py::object decode_;
};

ChatProfile profile_from_python(const std::string& name) {
  if (const std::optional<ChatProfile> profile = chat_profile_named(name)) return *profile;
  raise(PyExc_ValueError, "fit() profile must be " + quoted_names(kChatProfileNames) + ", not " +
                              py::repr(py::str(name)).cast<std::string>());
}

// fit()'s defaults are the chat library's own, so that the package cannot
// count or render differently from C++ when an argument is left out.
py::dict chat_defaults() {
  const ChatOptions options;
  py::dict out;
  out["overflow_policy"] = py::str(std::string(
      kOverflowPolicyNames[static_cast<std::size_t>(kChatDefaultOverflowPolicy)]));
  out["profile"] =
      py::str(std::string(kChatProfileNames[static_cast<std::size_t>(kChatDefaultProfile)]));
  out["per_message"] = py::int_(options.per_message);
  out["per_name"] = py::int_(options.per_name);
  out["reply_priming"] = py::int_(options.reply_priming);
  out["summary_role"] = py::str(options.summary_role);
  out["cache"] = py::bool_(options.prompt_cache);
  out["low_water"] = py::float_(options.low_water);
  out["cache_cold"] = py::bool_(options.cache_cold);
  out["cache_breakpoints"] = py::bool_(options.cache_breakpoints);
  out["cache_min_tokens"] = py::int_(options.cache_min_tokens);
  out["cache_ttl"] = py::str(options.cache_ttl);
  out["framing_token"] = py::int_(options.framing_token);
  out["uncounted_bytes_limit"] = py::int_(options.uncounted_bytes_limit);
  return out;
}

// The wire formats' names, in the order of their values.
std::array<std::string_view, 4> format_names() {
  return {chat_format_name(ChatFormat::OPENAI_CHAT),
          chat_format_name(ChatFormat::ANTHROPIC_MESSAGES),
          chat_format_name(ChatFormat::OPENAI_RESPONSES),
          chat_format_name(ChatFormat::GEMINI_CONTENTS)};
}

// The names of one kind of value, as the vocabulary holds them.
template <std::size_t N>
py::tuple names_to_python(const std::array<std::string_view, N>& names) {
  py::tuple out(N);
  for (std::size_t i = 0; i < N; ++i) out[i] = py::str(std::string(names[i]));
  return out;
}

// The package's names for each kind of value: the C++ names, in the order of
// their values.
py::dict vocabulary_names() {
  py::dict out;
  out["overflow_policy"] = names_to_python(kOverflowPolicyNames);
  out["category"] = names_to_python(kCategoryNames);
  out["retention"] = names_to_python(kRetentionNames);
  out["profile"] = names_to_python(kChatProfileNames);
  out["fate"] = names_to_python(kChatFateNames);
  out["format"] = names_to_python(format_names());
  return out;
}

// The value of `kind` that `text` names (its C++ name or that name in lower
// case), or None; with the accepted names quoted for a message.
py::tuple value_named(const std::string& kind, const std::string& text) {
  const auto answer = [&](std::optional<std::size_t> index, std::string quoted) {
    return py::make_tuple(index ? py::object(py::int_(*index)) : py::object(py::none()),
                          py::str(quoted));
  };
  if (kind == "overflow_policy") {
    return answer(index_named(kOverflowPolicyNames, text), quoted_names(kOverflowPolicyNames));
  }
  if (kind == "category") {
    return answer(index_named(kCategoryNames, text), quoted_names(kCategoryNames));
  }
  if (kind == "retention") {
    return answer(index_named(kRetentionNames, text), quoted_names(kRetentionNames));
  }
  if (kind == "profile") {
    return answer(index_named(kChatProfileNames, text), quoted_names(kChatProfileNames));
  }
  if (kind == "fate") return answer(index_named(kChatFateNames, text), quoted_names(kChatFateNames));
  raise(PyExc_ValueError, "no names of kind " + kind);
}

py::tuple totals_to_python(const ChatTokenTotals& totals) {
  py::list by_category(kCategoryCount);
  for (std::size_t i = 0; i < kCategoryCount; ++i) by_category[i] = py::int_(totals.by_category[i]);
  return py::make_tuple(by_category, py::int_(totals.total));
}

// A call's tools list, or null for none.
nlohmann::json tools_from_python(py::handle tools_value) {
  if (tools_value.is_none()) return nullptr;
  const JsonPath tools_path{nullptr, "tools", -1};
  return json_from_python(tools_value, &tools_path, 0);
}

ChatOptions chat_options_from_python(py::dict options_value) {
  ChatOptions options;
  options.profile = profile_from_python(options_value["profile"].cast<std::string>());
  options.partial = options_value["partial"].cast<bool>();
  options.prompt_cache = options_value["cache"].cast<bool>();
  options.low_water = options_value["low_water"].cast<double>();
  options.cache_cold = options_value["cache_cold"].cast<bool>();
  options.cache_breakpoints = options_value["cache_breakpoints"].cast<bool>();
  options.cache_min_tokens =
      unsigned_from_python(options_value["cache_min_tokens"], "fit() cache_min_tokens",
                           std::numeric_limits<std::uint64_t>::max());
  options.cache_ttl = text_from_python(options_value["cache_ttl"], "fit() cache_ttl");
  for (const py::handle index : options_value["pinned"]) {
    options.pinned.push_back(static_cast<std::size_t>(unsigned_from_python(
        index, "fit() pinned", std::numeric_limits<std::size_t>::max())));
  }
  options.per_message = unsigned_from_python(options_value["per_message"], "fit() per_message",
                                             std::numeric_limits<std::uint64_t>::max());
  options.per_name = unsigned_from_python(options_value["per_name"], "fit() per_name",
                                          std::numeric_limits<std::uint64_t>::max());
  options.reply_priming = unsigned_from_python(
      options_value["reply_priming"], "fit() reply_priming",
      std::numeric_limits<std::uint64_t>::max());
  if (!options_value["part_tokens"].is_none()) {
    options.part_tokens = unsigned_from_python(options_value["part_tokens"], "fit() part_tokens",
                                               std::numeric_limits<std::uint64_t>::max());
  }
  for (const auto& [kind, tokens] : options_value["part_tokens_by_kind"].cast<py::dict>()) {
    options.part_tokens_by_kind.insert_or_assign(
        text_from_python(kind, "fit() part_tokens_by_kind key"),
        unsigned_from_python(tokens, "fit() part_tokens_by_kind value",
                             std::numeric_limits<std::uint64_t>::max()));
  }
  options.framing_token = static_cast<TokenId>(
      unsigned_from_python(options_value["framing_token"], "fit() framing_token",
                           std::numeric_limits<TokenId>::max()));
  options.uncounted_bytes_limit = unsigned_from_python(
      options_value["uncounted_bytes_limit"], "fit() uncounted_bytes_limit",
      std::numeric_limits<std::uint64_t>::max());
  options.summary_role = text_from_python(options_value["summary_role"], "fit() summary_role");
  if (!options_value["summary_prefix"].is_none()) {
    options.summary_prefix =
        text_from_python(options_value["summary_prefix"], "fit() summary_prefix");
  }
  if (!options_value["summary_tokens"].is_none()) {
    options.summary_tokens =
        unsigned_from_python(options_value["summary_tokens"], "fit() summary_tokens",
                             std::numeric_limits<std::uint64_t>::max());
  }
  return options;
}

#ifdef CONTEXT_GOVERNOR_PYTHON_TOKENIZER_LOAD
}  // namespace

// A tokenizer load_tokenizer() finds by its name, bound as Tokenizer. It
// forwards every call, so that it is shared, lent and encoded in C++
// exactly as the tokenizer it holds would be.
class NamedTokenizer final : public ITokenizer {
 public:
  explicit NamedTokenizer(std::unique_ptr<ITokenizer> held) : held_(std::move(held)) {}

  std::vector<TokenId> encode(std::string_view text) override { return held_->encode(text); }
  std::vector<std::vector<TokenId>> encode_many(std::span<const std::string_view> texts) override {
    return held_->encode_many(texts);
  }
  std::string decode(std::span<const TokenId> ids) override { return held_->decode(ids); }
  bool concurrent() const noexcept override { return held_->concurrent(); }

 private:
  std::unique_ptr<ITokenizer> held_;
};

namespace {

// A name load_tokenizer() cannot place is a ValueError; a file it cannot
// read or refuses, or a server it cannot reach, an OSError: what Python
// raises for a bad argument and for what lies behind it.
std::unique_ptr<NamedTokenizer> named_tokenizer(py::handle name_value) {
  const std::string name = c_string_from_python(
      py::module_::import("os").attr("fspath")(name_value), "Tokenizer.name");
  try {
    return std::make_unique<NamedTokenizer>(
        without_gil([&] { return load_tokenizer(name, default_tokenizer_search_path()); }));
  } catch (const std::invalid_argument& error) {
    raise(PyExc_ValueError, error.what());
  } catch (const std::runtime_error& error) {
    raise(PyExc_OSError, error.what());
  }
}
#endif

// A chat call's tokenizer: a C++ ITokenizer, lent for the call unless it may
// be called from several threads at once, or a Python object with encode and
// decode.
struct TokenizerArgument {
  explicit TokenizerArgument(py::handle value) {
    if (py::isinstance<ITokenizer>(value)) {
      tokenizer = &value.cast<ITokenizer&>();
      if (!tokenizer->concurrent()) lent = tokenizer;
    } else {
      python.emplace(py::reinterpret_borrow<py::object>(value));
      tokenizer = &*python;
    }
  }
  std::optional<PythonTokenizer> python;
  ITokenizer* tokenizer = nullptr;
  const void* lent = nullptr;
};

// A chat call's summariser and store. A text summariser finds its units in
// `messages`, the list the call fits.
struct ChatTransformArgument {
  ChatTransformArgument(py::handle summariser_value, const std::string& summariser_kind,
                        const nlohmann::json& messages, ITokenizer& tokenizer) {
    if (summariser_kind == "text") {
      py::object function = py::reinterpret_borrow<py::object>(summariser_value);
      SummariseText summarise = [function](std::string_view transcript,
                                           std::uint64_t target_tokens) {
        return call_python([&] {
          const py::object text = function(text_to_python(transcript), py::int_(target_tokens));
          if (!PyUnicode_Check(text.ptr())) {
            throw py::type_error("the summariser returned " + type_name(text) + ", not str");
          }
          return text_from_python(text, "summariser result");
        });
      };
      text_summariser.emplace(messages, std::move(summarise), tokenizer);
      transform.transform = &*text_summariser;
    } else if (summariser_kind == "transform") {
      transform_from_python(summariser_value, transform);
    }
  }
  TransformArgument transform;
  std::optional<TextSummariser> text_summariser;
};

// What a prompt cache keeps of a call's output: (cut_moved,
// stable_prefix_tokens, headroom_tokens).
template <class Result>
py::tuple prompt_cache_to_python(const Result& result) {
  return py::make_tuple(py::bool_(result.cut_moved), py::int_(result.stable_prefix_tokens),
                        py::int_(result.headroom_tokens));
}

// What the package makes a FitResult of: (output, errors, report, before,
// after, governance, prompt cache), with `output` as the caller gives it.
py::tuple chat_result_to_python(py::object output, const std::vector<std::string>& errors_value,
                                const std::vector<ChatMessageReport>& report_value,
                                const ChatTokenTotals& before, const ChatTokenTotals& after,
                                GovernanceResult&& governance, py::tuple prompt_cache) {
  py::list errors;
  for (const std::string& message : errors_value) errors.append(text_to_python(message));
  // The fate names and the empty identity, made once: a long conversation
  // reports on every message.
  std::array<py::str, kChatFateNames.size()> fates;
  for (std::size_t i = 0; i < fates.size(); ++i) fates[i] = py::str(std::string(kChatFateNames[i]));
  const py::str no_identity("");
  std::array<py::str, kCategoryNames.size()> categories;
  for (std::size_t i = 0; i < categories.size(); ++i) {
    categories[i] = py::str(std::string(kCategoryNames[i]));
  }
  py::list report(report_value.size());
  for (std::size_t i = 0; i < report_value.size(); ++i) {
    const ChatMessageReport& entry = report_value[i];
    report[i] = py::make_tuple(
        fates[static_cast<std::size_t>(entry.fate)],
        entry.output_index ? py::object(py::int_(*entry.output_index)) : py::object(py::none()),
        py::int_(entry.tokens_cut),
        entry.operation_identity.empty() ? py::object(no_identity)
                                         : text_to_python(entry.operation_identity),
        py::int_(entry.loss), text_to_python(entry.unit),
        categories[static_cast<std::size_t>(entry.category)]);
  }
  return py::make_tuple(std::move(output), errors, report, totals_to_python(before),
                        totals_to_python(after), std::move(governance), std::move(prompt_cache));
}

// The tokenizer's encoding cache, lent to the call. A cache that another call
// holds is not waited for: this call encodes its texts itself. Checked and
// lent with no Python code between.
void lend_cache(py::handle cache_value, std::size_t cache_limit, Lend& lend,
                ChatOptions& options) {
  if (cache_value.is_none()) return;
  auto* cache = &cache_value.cast<ChatEncodingCache&>();
  if (lent_objects().count(cache) != 0) return;
  if (cache->size() > cache_limit) cache->clear();
  lend.add(cache, "the encoding cache");
  options.cache = cache;
}

// fit() of context_governor.chat, after the package's own argument checks.
// Returns (output, errors, report, before, after, governance, prompt cache): output is None
// or the fitted list, whose kept messages are the caller's own dicts.
//
// The call runs without the GIL, and a summariser runs Python code, so the
// caller's list and dicts may change before it returns. The list is read
// from the items it held when the call began, and a kept dict that no
// longer holds what was counted is refused rather than returned.
py::tuple chat_fit_python(py::handle messages_value, py::handle tools_value,
                          py::handle policy_value, py::dict options_value,
                          py::handle tokenizer_value, py::handle summariser_value,
                          const std::string& summariser_kind, py::handle store_value,
                          bool replay, py::handle cache_value, std::size_t cache_limit) {
  const py::tuple given = snapshot(messages_value, "fit() messages must be a list of dicts");
  const JsonPath messages_path{nullptr, "messages", -1};
  nlohmann::json messages = json_from_python(given, &messages_path, 0);
  const nlohmann::json tools = tools_from_python(tools_value);
  const ContextPolicy policy = Conv<ContextPolicy>::from(policy_value, "fit() policy");
  ChatOptions options = chat_options_from_python(options_value);
  Lend lend("fit");
  lend_cache(cache_value, cache_limit, lend, options);
  TokenizerArgument tokenizer(tokenizer_value);
  ChatTransformArgument transform(summariser_value, summariser_kind, messages,
                                  *tokenizer.tokenizer);
  const StoreArgument store = store_from_python(store_value);
  lend.add(store.lent(), "the store");
  lend.add(transform.transform.lent, "the transform");
  lend.add(tokenizer.lent, "the tokenizer");

  // The list was made for this call: what fit keeps moves into the result.
  ChatFitResult result = without_gil([&] {
    if (store.backend != nullptr) {
      return fit(std::move(messages), tools, policy, options, *tokenizer.tokenizer,
                 transform.transform.transform, store.backend, replay);
    }
    return fit(std::move(messages), tools, policy, options, *tokenizer.tokenizer,
               transform.transform.transform, store.store, replay);
  });

  py::object output = py::none();
  if (result.messages) {
    const nlohmann::json& fitted = *result.messages;
    py::list list(fitted.size());
    std::vector<bool> made(fitted.size(), false);
    for (std::size_t i = 0; i < result.report.size(); ++i) {
      const ChatMessageReport& entry = result.report[i];
      if (entry.fate == ChatFate::DROPPED || !entry.output_index) continue;
      const std::size_t at = *entry.output_index;
      if (entry.fate == ChatFate::KEPT) {
        PyObject* message = PyTuple_GET_ITEM(given.ptr(), static_cast<Py_ssize_t>(i));
        if (!holds_json(message, fitted[at])) {
          raise(PyExc_RuntimeError, "fit() messages[" + std::to_string(i) +
                                        "] changed while the call ran; change messages "
                                        "only between calls");
        }
        list[at] = py::reinterpret_borrow<py::object>(message);
      } else if (!made[at]) {
        list[at] = json_to_python(fitted[at]);
      }
      made[at] = true;
    }
    output = std::move(list);
  }
  return chat_result_to_python(std::move(output), result.errors, result.report, result.before,
                               result.after, std::move(result.governance),
                               prompt_cache_to_python(result));
}

// The format `name` names, or a ValueError naming `function`'s argument.
ChatFormat format_from_python(const std::string& name, const char* function) {
  const std::optional<ChatFormat> format = chat_format_named(name);
  if (!format) {
    std::string message = std::string(function) + "() format must be " +
                          quoted_names(format_names());
    message.append(", not ").append(py::repr(py::str(name)).cast<std::string>());
    raise(PyExc_ValueError, message);
  }
  return *format;
}

// A request body's fit as (body, messages, errors, report, before, after,
// governance, prompt cache, sources, breakpoints); body and messages are None
// when refused, and every message is a new object made from what was
// fitted.
py::tuple request_result_to_python(ChatRequestResult& result) {
  py::object fitted_body = py::none();
  py::object messages = py::none();
  if (result.body && result.messages) {
    fitted_body = json_to_python(*result.body);
    messages = json_to_python(*result.messages);
  }
  py::list sources;
  for (const std::string& source : result.sources) sources.append(text_to_python(source));
  py::list breakpoints;
  for (const std::string& path : result.breakpoints) breakpoints.append(text_to_python(path));
  const py::tuple fitted = chat_result_to_python(
      std::move(messages), result.errors, result.report, result.before, result.after,
      std::move(result.governance), prompt_cache_to_python(result));
  return py::make_tuple(fitted_body, fitted[0], fitted[1], fitted[2], fitted[3], fitted[4],
                        fitted[5], fitted[6], sources, breakpoints);
}

// fit_request() of context_governor.chat: a provider's whole request body,
// fitted in its own wire format. Returns (body, messages, errors, report,
// before, after, governance, prompt cache, sources, breakpoints); body and messages are
// None when refused, and every message is a new object made from what was
// fitted.
py::tuple chat_fit_request_python(py::handle body_value, const std::string& format_name,
                                  py::handle policy_value, py::dict options_value,
                                  py::handle tokenizer_value, py::handle summariser_value,
                                  const std::string& summariser_kind, py::handle store_value,
                                  bool replay, py::handle cache_value, std::size_t cache_limit) {
  const ChatFormat format = format_from_python(format_name, "fit_request");
  const JsonPath body_path{nullptr, "body", -1};
  const nlohmann::json body = json_from_python(body_value, &body_path, 0);
  const ContextPolicy policy = Conv<ContextPolicy>::from(policy_value, "fit_request() policy");
  ChatOptions options = chat_options_from_python(options_value);
  Lend lend("fit_request");
  lend_cache(cache_value, cache_limit, lend, options);
  TokenizerArgument tokenizer(tokenizer_value);
  // A text summariser finds its units in the messages the body is read as.
  ChatRequestMessages read = chat_request_messages(body, format, options);
  if (!read.messages.is_array()) read.messages = nlohmann::json::array();
  ChatTransformArgument transform(summariser_value, summariser_kind, read.messages,
                                  *tokenizer.tokenizer);
  const StoreArgument store = store_from_python(store_value);
  lend.add(store.lent(), "the store");
  lend.add(transform.transform.lent, "the transform");
  lend.add(tokenizer.lent, "the tokenizer");
  ChatRequestResult result = without_gil([&] {
    if (store.backend != nullptr) {
      return fit_request(body, format, policy, options, *tokenizer.tokenizer,
                         transform.transform.transform, store.backend, replay);
    }
    return fit_request(body, format, policy, options, *tokenizer.tokenizer,
                       transform.transform.transform, store.store, replay);
  });
  return request_result_to_python(result);
}

// Errors (or any texts) as a Python list of str.
py::list texts_to_python(const std::vector<std::string>& texts) {
  py::list out;
  for (const std::string& text : texts) out.append(text_to_python(text));
  return out;
}

// A ChatConversation for context_governor.chat.Conversation, with the
// tokenizer it borrows. Its messages go back to Python as new objects, made
// from what was counted: a dict the caller changes after appending it
// cannot make a call send what it did not count.
class PythonConversation {
 public:
  explicit PythonConversation(py::handle tokenizer)
      : tokenizer_object_(py::reinterpret_borrow<py::object>(tokenizer)),
        tokenizer_(tokenizer),
        conversation_(*tokenizer_.tokenizer) {}

  py::list append(py::handle message_value) {
    ensure_not_lent(this, "the conversation");
    const JsonPath path{nullptr, "message", -1};
    nlohmann::json message = json_from_python(message_value, &path, 0);
    return texts_to_python(conversation_.append(std::move(message)));
  }

  py::list assign(py::handle messages_value) {
    ensure_not_lent(this, "the conversation");
    const JsonPath path{nullptr, "messages", -1};
    nlohmann::json messages = json_from_python(messages_value, &path, 0);
    return texts_to_python(conversation_.assign(std::move(messages)));
  }

  std::size_t size() const {
    ensure_not_lent(this, "the conversation");
    return conversation_.size();
  }

  py::object messages() const {
    ensure_not_lent(this, "the conversation");
    return json_to_python(conversation_.messages());
  }

  // As chat_fit_python, but the output is the whole list.
  py::tuple fit(py::handle tools_value, py::handle policy_value, py::dict options_value,
                py::handle summariser_value, const std::string& summariser_kind,
                py::handle store_value, bool replay) {
    const nlohmann::json tools = tools_from_python(tools_value);
    const ContextPolicy policy = Conv<ContextPolicy>::from(policy_value, "fit() policy");
    const ChatOptions options = chat_options_from_python(options_value);
    ChatTransformArgument transform(summariser_value, summariser_kind,
                                    conversation_.messages(), *tokenizer_.tokenizer);
    const StoreArgument store = store_from_python(store_value);
    Lend lend("fit");
    lend.add(this, "the conversation");
    lend.add(store.lent(), "the store");
    lend.add(transform.transform.lent, "the transform");
    lend.add(tokenizer_.lent, "the tokenizer");
    ChatConversationResult result = without_gil([&] {
      if (store.backend != nullptr) {
        return conversation_.fit(tools, policy, options, transform.transform.transform,
                                 store.backend, replay);
      }
      return conversation_.fit(tools, policy, options, transform.transform.transform,
                               store.store, replay);
    });
    py::object output = py::none();
    if (result.messages) {
      py::list list(result.messages->size());
      for (std::size_t i = 0; i < result.messages->size(); ++i) {
        list[i] = json_to_python(*(*result.messages)[i]);
      }
      output = list;
    }
    return chat_result_to_python(std::move(output), result.errors, result.report, result.before,
                                 result.after, std::move(result.governance),
                                 prompt_cache_to_python(result));
  }

 private:
  py::object tokenizer_object_;  // keeps a C++ tokenizer alive
  TokenizerArgument tokenizer_;
  ChatConversation conversation_;
};

// A ChatRequestConversation for context_governor.chat.Conversation in a
// wire format, with the tokenizer it borrows. Its body goes back to Python
// as new objects, made from what was counted.
class PythonRequestConversation {
 public:
  PythonRequestConversation(py::handle tokenizer, const std::string& format_name)
      : tokenizer_object_(py::reinterpret_borrow<py::object>(tokenizer)),
        tokenizer_(tokenizer),
        conversation_(*tokenizer_.tokenizer, format_from_python(format_name, "Conversation")) {}

  py::list append(py::handle entry_value) {
    ensure_not_lent(this, "the conversation");
    const JsonPath path{nullptr, "entry", -1};
    return texts_to_python(conversation_.append(json_from_python(entry_value, &path, 0)));
  }

  py::list assign(py::handle body_value) {
    ensure_not_lent(this, "the conversation");
    const JsonPath path{nullptr, "body", -1};
    return texts_to_python(conversation_.assign(json_from_python(body_value, &path, 0)));
  }

  std::size_t size() const {
    ensure_not_lent(this, "the conversation");
    return conversation_.size();
  }

  py::object entries() const {
    ensure_not_lent(this, "the conversation");
    return json_to_python(conversation_.entries());
  }

  py::object body() const {
    ensure_not_lent(this, "the conversation");
    return json_to_python(conversation_.body());
  }

  // As chat_fit_request_python, on the held body.
  py::tuple fit(py::handle policy_value, py::dict options_value, py::handle summariser_value,
                const std::string& summariser_kind, py::handle store_value, bool replay) {
    const ContextPolicy policy = Conv<ContextPolicy>::from(policy_value, "fit() policy");
    const ChatOptions options = chat_options_from_python(options_value);
    // A text summariser finds its units in the messages the body is read as.
    ChatRequestMessages read =
        chat_request_messages(conversation_.body(), conversation_.format(), options);
    if (!read.messages.is_array()) read.messages = nlohmann::json::array();
    ChatTransformArgument transform(summariser_value, summariser_kind, read.messages,
                                    *tokenizer_.tokenizer);
    const StoreArgument store = store_from_python(store_value);
    Lend lend("fit");
    lend.add(this, "the conversation");
    lend.add(store.lent(), "the store");
    lend.add(transform.transform.lent, "the transform");
    lend.add(tokenizer_.lent, "the tokenizer");
    ChatRequestResult result = without_gil([&] {
      if (store.backend != nullptr) {
        return conversation_.fit(policy, options, transform.transform.transform, store.backend,
                                 replay);
      }
      return conversation_.fit(policy, options, transform.transform.transform, store.store,
                               replay);
    });
    return request_result_to_python(result);
  }

 private:
  py::object tokenizer_object_;  // keeps a C++ tokenizer alive
  TokenizerArgument tokenizer_;
  ChatRequestConversation conversation_;
};

// Times the C++ fit alone on messages converted once, with a warm encoding
// cache, handed over as the binding hands them: the Python benchmark's
// reference. Best of `repeats`, in seconds.
double bench_cpp_fit(py::handle messages_value, py::handle policy_value,
                     py::handle tokenizer_value, int repeats) {
  using Clock = std::chrono::steady_clock;
  const JsonPath messages_path{nullptr, "messages", -1};
  const nlohmann::json messages = json_from_python(messages_value, &messages_path, 0);
  const ContextPolicy policy = Conv<ContextPolicy>::from(policy_value, "policy");
  PythonTokenizer tokenizer(py::reinterpret_borrow<py::object>(tokenizer_value));
  ChatEncodingCache cache;
  ChatOptions options;
  options.cache = &cache;
  double best = 1e300;
  py::gil_scoped_release release;
  for (int i = 0; i <= repeats; ++i) {  // the first call warms the cache
    nlohmann::json handed = messages;
    const auto start = Clock::now();
    const ChatFitResult result =
        fit(std::move(handed), nullptr, policy, options, tokenizer, nullptr, nullptr, false);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result.messages) throw std::runtime_error("the benchmark's fit failed");
    if (i > 0) best = std::min(best, seconds);
  }
  return best;
}


}  // namespace

void bind_chat(py::module_& m) {
  bound<ITokenizer>(m, "ITokenizer", "A tokenizer written in C++.")
      .def(
          "encode",
          [](ITokenizer& tokenizer, const std::string& text) {
            Lend lend("encode");
            if (!tokenizer.concurrent()) lend.add(&tokenizer, "the tokenizer");
            return tokens_to_python(without_gil([&] { return tokenizer.encode(text); }));
          },
          py::arg("text"))
      .def(
          "decode",
          [](ITokenizer& tokenizer, py::handle ids) {
            const std::vector<TokenId> tokens = tokens_from_python(ids, "ids");
            Lend lend("decode");
            if (!tokenizer.concurrent()) lend.add(&tokenizer, "the tokenizer");
            return text_to_python(without_gil([&] { return tokenizer.decode(tokens); }));
          },
          py::arg("ids"));
#ifdef CONTEXT_GOVERNOR_PYTHON_SENTENCEPIECE
  bound<SentencePieceTokenizer, ITokenizer>(
      m, "SentencePieceTokenizer", "Encodes with a SentencePiece model file, without BOS/EOS.")
      .def(py::init([](py::handle path) {
             return std::make_unique<SentencePieceTokenizer>(
                 c_string_from_python(py::module_::import("os").attr("fspath")(path),
                                      "SentencePieceTokenizer.model_file"));
           }),
           py::arg("model_file"));
#endif
#ifdef CONTEXT_GOVERNOR_PYTHON_TOKENIZER_LOAD
  bound<NamedTokenizer, ITokenizer>(
      m, "Tokenizer",
      "A built-in tokenizer by name: a .tiktoken rank file, a tokenizer.json, a SentencePiece "
      ".model, a model server's URL or a model or encoding name (load_tokenizer).")
      .def(py::init(&named_tokenizer), py::arg("name"));
#endif
#ifdef CONTEXT_GOVERNOR_PYTHON_HTTP
  const ServerTokenizerOptions server_defaults;
  bound<ServerTokenizer, ITokenizer>(
      m, "ServerTokenizer", "Encodes through a model server's /tokenize and /detokenize.")
      .def(py::init([](const std::string& base_url, const std::string& model,
                       py::handle timeout_ms, int retries, const std::string& api_key_env) {
             ServerTokenizerOptions options;
             options.model = model;
             options.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(
                 unsigned_from_python(timeout_ms, "ServerTokenizer.timeout_ms",
                                      std::numeric_limits<std::int64_t>::max())));
             options.retries = retries;
             options.api_key_env = api_key_env;
             return std::make_unique<ServerTokenizer>(base_url, std::move(options));
           }),
           py::arg("base_url"), py::kw_only(), py::arg("model") = server_defaults.model,
           py::arg("timeout_ms") = server_defaults.timeout.count(),
           py::arg("retries") = server_defaults.retries,
           py::arg("api_key_env") = server_defaults.api_key_env);
#endif
  bound<ChatEncodingCache>(m, "ChatEncodingCache",
                                "Encodings kept between fit calls, one cache per tokenizer.")
      .def(py::init<>())
      .def("__len__", [](const ChatEncodingCache& cache) {
        ensure_not_lent(&cache, "the encoding cache");
        return cache.size();
      })
      .def("clear", [](ChatEncodingCache& cache) {
        ensure_not_lent(&cache, "the encoding cache");
        cache.clear();
      });
  py::class_<PythonConversation>(m, "_ChatConversation",
                                 "A chat conversation held between fit calls.")
      .def(py::init<py::handle>(), py::arg("tokenizer"))
      .def("append", &PythonConversation::append, py::arg("message"))
      .def("assign", &PythonConversation::assign, py::arg("messages"))
      .def("__len__", &PythonConversation::size)
      .def("messages", &PythonConversation::messages)
      .def("fit", &PythonConversation::fit, py::arg("tools"), py::arg("policy"),
           py::arg("options"), py::arg("summariser"), py::arg("summariser_kind"),
           py::arg("store"), py::arg("replay"));
  py::class_<PythonRequestConversation>(m, "_ChatRequestConversation",
                                        "A request body held between fit calls, in a wire "
                                        "format.")
      .def(py::init<py::handle, const std::string&>(), py::arg("tokenizer"), py::arg("format"))
      .def("append", &PythonRequestConversation::append, py::arg("entry"))
      .def("assign", &PythonRequestConversation::assign, py::arg("body"))
      .def("__len__", &PythonRequestConversation::size)
      .def("entries", &PythonRequestConversation::entries)
      .def("body", &PythonRequestConversation::body)
      .def("fit", &PythonRequestConversation::fit, py::arg("policy"), py::arg("options"),
           py::arg("summariser"), py::arg("summariser_kind"), py::arg("store"),
           py::arg("replay"));
  m.def("_chat_fit", &chat_fit_python, py::arg("messages"), py::arg("tools"), py::arg("policy"),
        py::arg("options"), py::arg("tokenizer"), py::arg("summariser"),
        py::arg("summariser_kind"), py::arg("store"), py::arg("replay"), py::arg("cache"),
        py::arg("cache_limit"));
  m.def("_chat_fit_request", &chat_fit_request_python, py::arg("body"), py::arg("format"),
        py::arg("policy"), py::arg("options"), py::arg("tokenizer"), py::arg("summariser"),
        py::arg("summariser_kind"), py::arg("store"), py::arg("replay"), py::arg("cache"),
        py::arg("cache_limit"));
  m.def("_chat_defaults", &chat_defaults);
  m.def("_vocabulary", &vocabulary_names);
  m.def("_value_named", &value_named, py::arg("kind"), py::arg("text"));
  m.def(
      "_overflow_from_error",
      [](const std::string& error) -> py::object {
        const std::optional<ProviderOverflow> overflow = overflow_from_error(error);
        if (!overflow) return py::none();
        return py::make_tuple(overflow->actual, overflow->limit);
      },
      py::arg("error"));
  m.def("_bench_cpp_fit", &bench_cpp_fit, py::arg("messages"), py::arg("policy"),
        py::arg("tokenizer"), py::arg("repeats") = 5);
}


}  // namespace Quillon::Core::Orchestration::Python
#endif
