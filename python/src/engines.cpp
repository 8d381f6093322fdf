// Transforms: summary engines and externalisation adapters written in C++
// or in Python, and the HTTP summarisers when the module is built with them.
#include <chrono>     // std::chrono::milliseconds
#include <cstdint>    // std::int64_t, std::uint64_t
#include <limits>     // std::numeric_limits
#include <memory>     // std::make_unique
#include <stdexcept>  // std::runtime_error, std::invalid_argument
#include <string>     // std::string
#include <utility>    // std::move

#include "binding.h"

namespace Quillon::Core::Orchestration::Python {
namespace {

// Turns whatever a Python transform returned into a TransformResult. An existing TransformResult
// is returned by value. A tuple or list of exactly two items is read as (tokens, loss): ([...], 3)
// is accepted, while (tokens,) or a three-item list falls through. Anything else raises
// runtime_error, and the message names the type that was received.
TransformResult result_from_python(py::handle value) {
  if (py::isinstance<TransformResult>(value)) return value.cast<const TransformResult&>();
  if ((PyTuple_Check(value.ptr()) || PyList_Check(value.ptr())) && py::len(value) == 2) {
    // The borrowed reference lets one indexing path serve both tuples and lists.
    const py::sequence pair = py::reinterpret_borrow<py::sequence>(value);
    TransformResult result;
    result.tokens = tokens_from_python(pair[0], "TransformResult.tokens");
    // Loss must be a non-negative integer no larger than the uint64 maximum.
    result.loss = unsigned_from_python(pair[1], "TransformResult.loss",
                                       std::numeric_limits<std::uint64_t>::max());
    return result;
  }
  throw std::runtime_error("the transform returned " + type_name(value) +
                           ", not a TransformResult or a (tokens, loss) pair");
}

}  // namespace

// Calls the stored Python callable with the request and converts its return value through
// result_from_python. The GIL is taken here so apply can be entered from C++ code running without
// it.
TransformResult PythonTransform::apply(const TransformRequest& request) {
  py::gil_scoped_acquire gil;
  try {
    return result_from_python(function_(request));
  } catch (py::error_already_set& error) {
    // Only subclasses of Exception become a runtime_error carrying the exception text.
    // BaseException-only cases, such as KeyboardInterrupt or SystemExit, are wrapped in
    // PythonAbort instead, so they are not reported as an ordinary transform failure.
    if (!error.matches(PyExc_Exception)) throw PythonAbort{error};
    throw std::runtime_error(exception_text(error));
  }
}

// Fills out for govern(). None returns without touching out. A C++ IContextTransform is pointed to
// directly, and only that path sets out.lent. A Python object with an apply method has its bound
// apply stored. A bare callable is stored as it is. Any other value raises TypeError.
void transform_from_python(py::handle value, TransformArgument& out) {
  if (value.is_none()) return;
  if (py::isinstance<IContextTransform>(value)) {
    out.transform = &value.cast<IContextTransform&>();
    out.lent = out.transform;
    return;
  }
  // The apply check comes first, so an object that is both callable and has apply is driven
  // through apply.
  if (py::hasattr(value, "apply")) {
    out.python.emplace(value.attr("apply"));
  } else if (PyCallable_Check(value.ptr()) != 0) {
    out.python.emplace(py::reinterpret_borrow<py::object>(value));
  } else {
    throw py::type_error(
        "govern() transform must be an object with an apply(request) method, a callable or "
        "None, not " +
        type_name(value));
  }
  // For the Python paths, out.transform points into out.python's own storage, so it stays valid
  // only while that out object is alive.
  out.transform = &*out.python;
}

void bind_engines(py::module_& m) {
  bound<IContextTransform>(m, "IContextTransform",
                           "A summary engine or externalisation adapter written in C++.")
      .def(
          "apply",
          [](IContextTransform& transform, const TransformRequest& request) {
            // The Lend registers the transform under the label "the transform" for the duration of
            // the call, which runs with the GIL released so other Python threads can proceed.
            Lend lend;
            lend.add(&transform, "the transform");
            return without_gil([&] { return transform.apply(request); });
          },
          py::arg("request"));

#ifdef CONTEXT_GOVERNOR_PYTHON_HTTP
  // Reads a non-negative integer capped at the int64 maximum, so the cast to int64 cannot
  // overflow. For example, 30000 becomes a 30-second duration.
  const auto milliseconds = [](py::handle value, const char* field) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(
        unsigned_from_python(value, field, std::numeric_limits<std::int64_t>::max())));
  };
  // A default-constructed options object supplies the keyword defaults, so omitted Python
  // arguments take the same values as the C++ options.
  const HttpSummariserOptions http_defaults;
  bound<HttpSummariser, IContextTransform>(m, "HttpSummariser",
                                           "Summarises through a llama.cpp or vLLM HTTP server.")
      .def(py::init([milliseconds](py::handle base_url, const std::string& model,
                                   const std::string& instruction, py::handle timeout_ms,
                                   int retries, py::handle api_key_env,
                                   py::handle input_limit, int max_depth) {
             HttpSummariserOptions options;
             options.base_url = c_string_from_python(base_url, "HttpSummariser.base_url");
             options.model = model;
             options.instruction = instruction;
             options.timeout = milliseconds(timeout_ms, "HttpSummariser.timeout_ms");
             options.retries = retries;
             options.api_key_env = c_string_from_python(api_key_env, "HttpSummariser.api_key_env");
             options.input_limit = unsigned_from_python(
                 input_limit, "HttpSummariser.input_limit",
                 std::numeric_limits<std::uint64_t>::max());
             options.max_depth = max_depth;
             // The options are moved into the summariser, which owns them from then on.
             return std::make_unique<HttpSummariser>(std::move(options));
           }),
           py::arg("base_url"), py::arg("model"), py::kw_only(),
           py::arg("instruction") = http_defaults.instruction,
           py::arg("timeout_ms") = http_defaults.timeout.count(),
           py::arg("retries") = http_defaults.retries,
           py::arg("api_key_env") = http_defaults.api_key_env,
           py::arg("input_limit") = http_defaults.input_limit,
           py::arg("max_depth") = http_defaults.max_depth);

  // As with http_defaults, the seed default below dereferences chat_defaults.seed, so this binding
  // relies on that default holding a value.
  const ChatCompletionsSummariserOptions chat_defaults;
  bound<ChatCompletionsSummariser, IContextTransform>(
      m, "ChatCompletionsSummariser",
      "Summarises through an OpenAI-compatible chat completions endpoint, in text.")
      .def(py::init([milliseconds](const std::string& base_url, const std::string& model,
                                   const std::string& tokenizer_model,
                                   const std::string& instruction, py::handle seed,
                                   py::handle timeout_ms, int retries,
                                   const std::string& api_key_env, py::handle input_limit,
                                   int max_depth) {
             ChatCompletionsSummariserOptions options;
             options.base_url = base_url;
             options.model = model;
             options.instruction = instruction;
             // None sends no seed.
             options.seed.reset();
             // Resetting first means that passing None leaves the seed empty instead of keeping
             // the default.
             if (!seed.is_none()) options.seed = py::cast<std::int64_t>(seed);
             options.timeout = milliseconds(timeout_ms, "ChatCompletionsSummariser.timeout_ms");
             options.retries = retries;
             options.api_key_env = api_key_env;
             options.input_limit = unsigned_from_python(
                 input_limit, "ChatCompletionsSummariser.input_limit",
                 std::numeric_limits<std::uint64_t>::max());
             options.max_depth = max_depth;
             // An empty tokenizer_model builds the summariser without a tokenizer. A non-empty one
             // needs SentencePiece compiled in; otherwise construction raises invalid_argument.
             if (tokenizer_model.empty()) {
               return std::make_unique<ChatCompletionsSummariser>(std::move(options));
             }
#ifdef CONTEXT_GOVERNOR_PYTHON_SENTENCEPIECE
             return std::make_unique<ChatCompletionsSummariser>(
                 std::move(options), std::make_unique<SentencePieceTokenizer>(tokenizer_model));
#else
             throw std::invalid_argument(
                 "tokenizer_model: this module was built without SentencePiece");
#endif
           }),
           py::arg("base_url"), py::arg("model"), py::kw_only(),
           py::arg("tokenizer_model") = "",
           py::arg("instruction") = chat_defaults.instruction,
           py::arg("seed") = *chat_defaults.seed,
           py::arg("timeout_ms") = chat_defaults.timeout.count(),
           py::arg("retries") = chat_defaults.retries,
           py::arg("api_key_env") = chat_defaults.api_key_env,
           py::arg("input_limit") = chat_defaults.input_limit,
           py::arg("max_depth") = chat_defaults.max_depth)
      .def(
          "summarise",
          [](ChatCompletionsSummariser& self, const std::string& text,
             py::handle target_tokens) {
            // target_tokens must be a non-negative integer within uint64. It is converted while
            // the GIL is still held, before the summarise call releases it.
            const std::uint64_t target = unsigned_from_python(
                target_tokens, "target_tokens", std::numeric_limits<std::uint64_t>::max());
            Lend lend;
            lend.add(&self, "the transform");
            return without_gil([&] { return self.summarise(text, target); });
          },
          py::arg("text"), py::arg("target_tokens"));
#endif
}

}  // namespace Quillon::Core::Orchestration::Python
