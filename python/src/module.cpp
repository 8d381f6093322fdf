// The Python module context_governor._context_governor: the governor's
// records, govern, the identity hashes, the replay stores and the graph hash,
// under their C++ names. This file only converts; every decision is the
// library's.
//
// Threads: govern, the stores' lookup and commit and HttpSummariser.apply
// run without the GIL. A Python transform takes it again for each call. A
// store or C++ transform lent to a running call refuses other use until the
// call returns, so that releasing the GIL cannot let two threads into one
// object.
#include <pybind11/pybind11.h>

#include <algorithm>      // std::min
#include <chrono>         // std::chrono::steady_clock
#include <cstdint>        // std::uint64_t
#include <functional>     // std::function
#include <iterator>       // std::make_move_iterator
#include <limits>         // std::numeric_limits
#include <memory>         // std::make_unique, std::make_shared
#include <optional>       // std::optional
#include <span>           // std::span
#include <stdexcept>      // std::runtime_error
#include <string>         // std::string
#include <type_traits>    // std::is_base_of_v
#include <unordered_set>  // std::unordered_set
#include <utility>        // std::move
#include <vector>         // std::vector

#include "context_governor/canonical_bytes.h"
#include "context_governor/govern.h"
#include "context_governor/graph.h"
#include "context_governor/identity.h"
#include "context_governor/replay_backend.h"
#include "context_governor/replay_store.h"
#include "context_governor/report.h"
#include "convert.h"

#ifdef CONTEXT_GOVERNOR_PYTHON_SQLITE
#include "context_governor/sqlite_replay_store.h"
#endif
#ifdef CONTEXT_GOVERNOR_PYTHON_POSTGRES
#include "context_governor/postgres_replay_store.h"
#endif
#ifdef CONTEXT_GOVERNOR_PYTHON_HTTP
#include "context_governor/chat_completions_summariser.h"
#include "context_governor/http_summariser.h"
#include "context_governor/server_tokenizer.h"
#endif
#ifdef CONTEXT_GOVERNOR_PYTHON_SENTENCEPIECE
#include "context_governor/sentencepiece_tokenizer.h"
#endif
#ifdef CONTEXT_GOVERNOR_PYTHON_CHAT
#include <cmath>  // std::isfinite

#include "context_governor/chat.h"
#include "context_governor/text_summariser.h"
#endif

// Every bound class refuses an object whose __init__ never ran (see
// ConstructedCaster); `bound` below checks at compile time that none is left
// out.
namespace Quillon::Core::Orchestration::Python {
namespace {
struct SegmentList;
}  // namespace
}  // namespace Quillon::Core::Orchestration::Python
#define CONSTRUCTED(T) CONTEXT_GOVERNOR_PYTHON_CONSTRUCTED(Quillon::Core::Orchestration::T)
CONSTRUCTED(SegmentCategory);
CONSTRUCTED(RetentionClass);
CONSTRUCTED(OverflowPolicy);
CONSTRUCTED(ContextSegment);
CONSTRUCTED(ContextPolicy);
CONSTRUCTED(TokenAccounting);
CONSTRUCTED(TransformRequest);
CONSTRUCTED(TransformResult);
CONSTRUCTED(TransformProvenance);
CONSTRUCTED(GovernedContext);
CONSTRUCTED(GovernanceResult);
CONSTRUCTED(Python::SegmentList);
CONSTRUCTED(SourceLocation);
CONSTRUCTED(PortExtension);
CONSTRUCTED(GraphPort);
CONSTRUCTED(NodeAnnotation);
CONSTRUCTED(GraphNode);
CONSTRUCTED(GraphEdge);
CONSTRUCTED(GraphResource);
CONSTRUCTED(OrchestrationGraph);
CONSTRUCTED(ReplayStore);
CONSTRUCTED(IReplayBackend);
CONSTRUCTED(MemoryReplayBackend);
CONSTRUCTED(IContextTransform);
#ifdef CONTEXT_GOVERNOR_PYTHON_SQLITE
CONSTRUCTED(SqliteSynchronous);
CONSTRUCTED(SqliteReplayStore);
#endif
#ifdef CONTEXT_GOVERNOR_PYTHON_POSTGRES
CONSTRUCTED(PostgresReplayStore);
#endif
#ifdef CONTEXT_GOVERNOR_PYTHON_HTTP
CONSTRUCTED(HttpSummariser);
CONSTRUCTED(ChatCompletionsSummariser);
CONSTRUCTED(ServerTokenizer);
#endif
#ifdef CONTEXT_GOVERNOR_PYTHON_CHAT
CONSTRUCTED(ITokenizer);
CONSTRUCTED(ChatEncodingCache);
#endif
#ifdef CONTEXT_GOVERNOR_PYTHON_SENTENCEPIECE
CONSTRUCTED(SentencePieceTokenizer);
#endif
#undef CONSTRUCTED

namespace Quillon::Core::Orchestration::Python {
namespace {

// The class binding for T, which must convert through ConstructedCaster.
template <class T>
struct Constructed {
  static_assert(std::is_base_of_v<ConstructedCaster<T>, py::detail::type_caster<T>>,
                "list the class with CONSTRUCTED above");
  using type = T;
};
template <class T, class... Options>
using bound = py::class_<typename Constructed<T>::type, Options...>;
template <class T>
using bound_enum = py::enum_<typename Constructed<T>::type>;

// ---- records ---------------------------------------------------------------

py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

// The repr of a field value; enumeration values read as "SegmentCategory.SYSTEM".
std::string field_repr(py::handle value) {
  if (py::hasattr(py::type::handle_of(value), "__members__")) {
    return py::str(value).cast<std::string>();
  }
  return py::repr(value).cast<std::string>();
}

// Binds record type T: one property per field, a keyword constructor that
// converts each argument as its property setter does, a repr that lists
// every field, equality as in C++, and copies. A read-only record (a result)
// has no setters, so the references its properties hand out stay valid.
template <class T>
class Record {
 public:
  Record(py::module_& module, const char* name, const char* doc, bool read_only = false)
      : class_(module, name, doc), name_(name), read_only_(read_only) {}

  template <class M>
  Record& field(const char* name, M T::*member) {
    const std::string qualified = name_ + "." + name;
    auto set = [member, qualified](T& record, py::handle value) {
      record.*member = Conv<M>::from(value, qualified);
    };
    fields_->push_back(Field{name, set});
    const bool by_reference = read_only_;
    auto get = [member, by_reference](py::handle self) {
      return Conv<M>::to(self.cast<const T&>().*member, self, by_reference);
    };
    if (read_only_) {
      class_.def_property_readonly(name, get);
    } else {
      class_.def_property(name, get, set);
    }
    return *this;
  }

  bound<T>& finish() {
    auto fields = fields_;
    const std::string name = name_;
    class_.def(py::init([fields, name](const py::kwargs& kwargs) {
      auto record = std::make_unique<T>();
      for (const auto& [key, value] : kwargs) {
        const std::string text = py::str(key).cast<std::string>();
        const Field* found = nullptr;
        for (const Field& f : *fields) {
          if (text == f.name) found = &f;
        }
        if (found == nullptr) {
          throw py::type_error(name + "() got an unexpected keyword argument '" + text + "'");
        }
        found->set(*record, value);
      }
      return record;
    }));
    class_.def("__repr__", [fields, name](py::handle self) {
      std::string out = name + "(";
      for (std::size_t i = 0; i < fields->size(); ++i) {
        if (i != 0) out += ", ";
        out += (*fields)[i].name;
        out += '=';
        out += field_repr(self.attr((*fields)[i].name));
      }
      return out + ")";
    });
    class_.def("__eq__", [](const T& self, py::handle other) -> py::object {
      if (!py::isinstance<T>(other)) return not_implemented();
      return py::bool_(self == other.cast<const T&>());
    });
    class_.def("__copy__", [](const T& self) { return T(self); });
    class_.def("__deepcopy__", [](const T& self, py::handle) { return T(self); });
    return class_;
  }

 private:
  struct Field {
    const char* name;
    std::function<void(T&, py::handle)> set;
  };
  bound<T> class_;
  std::string name_;
  bool read_only_;
  std::shared_ptr<std::vector<Field>> fields_ = std::make_shared<std::vector<Field>>();
};

// Segments kept in one C++ array that govern reads in place, so a large
// conversation is converted once instead of at every call. Calls that read
// it hold it as readers; it refuses changes while any call does.
struct SegmentList {
  std::vector<ContextSegment> segments;
  int readers = 0;  // running calls that read `segments`; changed with the GIL held

  void ensure_unread() const {
    if (readers != 0) {
      raise(PyExc_RuntimeError, "the segment list is in use by a running govern call");
    }
  }
};

// Counts a running call as a reader of a SegmentList (null: none).
class Read {
 public:
  explicit Read(SegmentList* list) : list_(list) {
    if (list_ != nullptr) ++list_->readers;
  }
  ~Read() {
    if (list_ != nullptr) --list_->readers;
  }
  Read(const Read&) = delete;
  Read& operator=(const Read&) = delete;

 private:
  SegmentList* list_;
};

// The ContextSegment an item holds when it is exactly one (not a subclass)
// and has been constructed; null otherwise. Saves the general cast's type
// lookups on the one conversion that runs once per segment per call.
const ContextSegment* exact_segment(PyObject* item, PyTypeObject* segment_type) {
  if (Py_TYPE(item) != segment_type) return nullptr;
  auto* instance = reinterpret_cast<py::detail::instance*>(item);
  const py::detail::value_and_holder holder = instance->get_value_and_holder();
  if (!holder.instance_registered() && !holder.holder_constructed()) return nullptr;
  return holder.value_ptr<ContextSegment>();  // null when never constructed
}

// Segments for one call, copied out of any sequence of ContextSegment.
std::vector<ContextSegment> segments_from_python(py::handle value, const char* field) {
  if (py::isinstance<SegmentList>(value)) return value.cast<const SegmentList&>().segments;
  const py::tuple items = sequence_from_python(value, field);
  const Py_ssize_t count = PyTuple_GET_SIZE(items.ptr());
  PyObject* const* item = &PyTuple_GET_ITEM(items.ptr(), 0);
  auto* segment_type = reinterpret_cast<PyTypeObject*>(py::type::of<ContextSegment>().ptr());
  std::vector<ContextSegment> segments;
  segments.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    const ContextSegment* segment = exact_segment(item[i], segment_type);
    // The field's name is only worked out for an item that is refused.
    segments.push_back(segment != nullptr
                           ? *segment
                           : Conv<ContextSegment>::from(
                                 item[i], std::string(field) + "[" + std::to_string(i) + "]"));
  }
  return segments;
}

// A text handed to a C library as a C string, where a NUL byte would end it
// early: a store's path would name another file.
std::string c_string_from_python(py::handle value, const std::string& field) {
  std::string text = text_from_python(value, field);
  if (text.find('\0') != std::string::npos) {
    raise(PyExc_ValueError, field + " must not contain a NUL byte");
  }
  return text;
}

// ---- objects lent to a call ------------------------------------------------

// Stores and C++ transforms lent to a running govern call. Read and written
// only with the GIL held.
std::unordered_set<const void*>& lent_objects() {
  static std::unordered_set<const void*> objects;
  return objects;
}

void ensure_not_lent(const void* object, const char* what) {
  if (lent_objects().count(object) != 0) {
    raise(PyExc_RuntimeError, std::string(what) + " is in use by a running govern call");
  }
}

// Marks objects as lent for its lifetime; made and destroyed with the GIL.
class Lend {
 public:
  void add(const void* object, const char* what) {
    if (object == nullptr) return;
    ensure_not_lent(object, what);
    lent_objects().insert(object);
    objects_.push_back(object);
  }
  ~Lend() {
    for (const void* object : objects_) lent_objects().erase(object);
  }

 private:
  std::vector<const void*> objects_;
};

// ---- transforms written in Python ------------------------------------------

// A BaseException that is not an Exception (KeyboardInterrupt, SystemExit):
// carried through govern outside the std::exception hierarchy, which govern
// lets pass with nothing committed, and raised again once govern is left.
struct PythonAbort {
  py::error_already_set error;
};

std::string exception_text(const py::error_already_set& error) {
  try {
    return py::str(error.value()).cast<std::string>();
  } catch (const py::error_already_set&) {
    return type_name(error.value());
  } catch (const py::cast_error&) {
    return type_name(error.value());
  }
}

TransformResult result_from_python(py::handle value) {
  if (py::isinstance<TransformResult>(value)) return value.cast<const TransformResult&>();
  if ((PyTuple_Check(value.ptr()) || PyList_Check(value.ptr())) && py::len(value) == 2) {
    const py::sequence pair = py::reinterpret_borrow<py::sequence>(value);
    TransformResult result;
    result.tokens = tokens_from_python(pair[0], "TransformResult.tokens");
    result.loss = unsigned_from_python(pair[1], "TransformResult.loss",
                                       std::numeric_limits<std::uint64_t>::max());
    return result;
  }
  throw std::runtime_error("the transform returned " + type_name(value) +
                           ", not a TransformResult or a (tokens, loss) pair");
}

// Calls a Python callable as the transform, with the GIL taken for the call.
// An Exception becomes a std::runtime_error with its text, so govern reports
// "context transform failed: " + str(exception).
class PythonTransform final : public IContextTransform {
 public:
  explicit PythonTransform(py::object function) : function_(std::move(function)) {}
  ~PythonTransform() override = default;

  TransformResult apply(const TransformRequest& request) override {
    py::gil_scoped_acquire gil;
    try {
      return result_from_python(function_(request));
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) throw PythonAbort{error};
      throw std::runtime_error(exception_text(error));
    }
  }

 private:
  py::object function_;
};

struct TransformArgument {
  IContextTransform* transform = nullptr;
  const void* lent = nullptr;  // a C++ transform object, lent for the call
  std::optional<PythonTransform> python;
};

void transform_from_python(py::handle value, TransformArgument& out) {
  if (value.is_none()) return;
  if (py::isinstance<IContextTransform>(value)) {
    out.transform = &value.cast<IContextTransform&>();
    out.lent = out.transform;
    return;
  }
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
  out.transform = &*out.python;
}

struct StoreArgument {
  ReplayStore* store = nullptr;
  IReplayBackend* backend = nullptr;
  const void* lent() const {
    return store != nullptr ? static_cast<const void*>(store) : static_cast<const void*>(backend);
  }
};

StoreArgument store_from_python(py::handle value) {
  StoreArgument out;
  if (value.is_none()) return out;
  if (py::isinstance<ReplayStore>(value)) {
    out.store = &value.cast<ReplayStore&>();
  } else if (py::isinstance<IReplayBackend>(value)) {
    out.backend = &value.cast<IReplayBackend&>();
  } else {
    throw py::type_error("govern() store must be a ReplayStore, a replay backend or None, not " +
                         type_name(value));
  }
  return out;
}

// Runs `call` without the GIL; a PythonAbort raised inside comes out as the
// Python exception it carries.
template <class Call>
auto without_gil(Call call) {
  try {
    py::gil_scoped_release release;
    return call();
  } catch (PythonAbort& abort) {
    throw abort.error;
  }
}

GovernanceResult govern_python(py::handle policy_value, py::handle segments_value,
                               py::handle transform_value, py::handle store_value, bool replay) {
  const ContextPolicy policy = Conv<ContextPolicy>::from(policy_value, "govern() policy");
  // A SegmentList is read where it is; any other sequence is copied. The list
  // is held as read at once: converting the other arguments may run Python
  // code (an attribute lookup), which must not change it under the span.
  SegmentList* list =
      py::isinstance<SegmentList>(segments_value) ? &segments_value.cast<SegmentList&>() : nullptr;
  const Read read(list);
  std::vector<ContextSegment> copied;
  if (list == nullptr) copied = segments_from_python(segments_value, "segments");
  TransformArgument transform;
  transform_from_python(transform_value, transform);
  const StoreArgument store = store_from_python(store_value);
  Lend lend;
  lend.add(store.lent(), "the store");
  lend.add(transform.lent, "the transform");
  const std::span<const ContextSegment> segments =
      list != nullptr ? std::span<const ContextSegment>(list->segments)
                      : std::span<const ContextSegment>(copied);
  return without_gil([&] {
    if (store.backend != nullptr) {
      return govern(policy, segments, transform.transform, store.backend, replay);
    }
    return govern(policy, segments, transform.transform, store.store, replay);
  });
}

// The report of one call. Every argument is copied in first, so that no other
// thread can change what is drawn while the GIL is released.
py::object report_html_python(py::handle policy_value, py::handle segments_value,
                              py::handle result_value, py::handle title) {
  const ContextPolicy policy = Conv<ContextPolicy>::from(policy_value, "policy");
  const std::vector<ContextSegment> segments = segments_from_python(segments_value, "segments");
  const GovernanceResult result = Conv<GovernanceResult>::from(result_value, "result");
  ReportOptions options;
  options.title = text_from_python(title, "title");
  std::string html;
  {
    py::gil_scoped_release release;
    html = govern_report_html(policy, segments, result, options);
  }
  return text_to_python(html);
}

// Times the C++ call alone on segments converted once, and the conversion
// alone: the benchmark's reference. Best of `repeats`, in seconds.
py::dict bench_cpp_govern(py::handle policy_value, py::handle segments_value,
                          py::handle store_value, bool replay, int repeats) {
  using Clock = std::chrono::steady_clock;
  const ContextPolicy policy = Conv<ContextPolicy>::from(policy_value, "policy");
  double convert = 1e300;
  double call = 1e300;
  std::vector<ContextSegment> segments;
  for (int i = 0; i < repeats; ++i) {
    segments.clear();
    segments.shrink_to_fit();
    const auto start = Clock::now();
    segments = segments_from_python(segments_value, "segments");
    convert = std::min(convert, std::chrono::duration<double>(Clock::now() - start).count());
  }
  const StoreArgument store = store_from_python(store_value);
  Lend lend;
  lend.add(store.lent(), "the store");
  {
    py::gil_scoped_release release;
    for (int i = 0; i < repeats; ++i) {
      const auto start = Clock::now();
      GovernanceResult result = store.backend != nullptr
                                    ? govern(policy, segments, nullptr, store.backend, replay)
                                    : govern(policy, segments, nullptr, store.store, replay);
      call = std::min(call, std::chrono::duration<double>(Clock::now() - start).count());
      if (!result.context) throw std::runtime_error("the benchmark's call failed");
    }
  }
  py::dict out;
  out["convert"] = convert;
  out["govern"] = call;
  return out;
}

// ---- the module ------------------------------------------------------------

void bind_records(py::module_& m) {
  bound_enum<SegmentCategory>(m, "SegmentCategory", "What a segment holds.")
      .value("SYSTEM", SegmentCategory::SYSTEM)
      .value("INPUT", SegmentCategory::INPUT)
      .value("HISTORY", SegmentCategory::HISTORY)
      .value("MEMORY", SegmentCategory::MEMORY)
      .value("TOOL", SegmentCategory::TOOL);
  bound_enum<RetentionClass>(m, "RetentionClass", "How far budget fitting may reduce a segment.")
      .value("REQUIRED", RetentionClass::REQUIRED)
      .value("PROTECTED", RetentionClass::PROTECTED)
      .value("EVICTABLE", RetentionClass::EVICTABLE)
      .value("SUMMARISABLE", RetentionClass::SUMMARISABLE);
  bound_enum<OverflowPolicy>(m, "OverflowPolicy", "What govern does when segments do not fit.")
      .value("REJECT", OverflowPolicy::REJECT)
      .value("TRUNCATE", OverflowPolicy::TRUNCATE)
      .value("SUMMARISE", OverflowPolicy::SUMMARISE)
      .value("EXTERNALIZE", OverflowPolicy::EXTERNALIZE);

  Record<ContextSegment>(m, "ContextSegment", "One piece of prompt context.")
      .field("identity", &ContextSegment::identity)
      .field("category", &ContextSegment::category)
      .field("retention", &ContextSegment::retention)
      .field("sequence", &ContextSegment::sequence)
      .field("tokens", &ContextSegment::tokens)
      .field("content_id", &ContextSegment::content_id)
      .finish();
  Record<ContextPolicy>(m, "ContextPolicy", "How segments are made to fit.")
      .field("window", &ContextPolicy::window)
      .field("output_reserve", &ContextPolicy::output_reserve)
      .field("kv_budget", &ContextPolicy::kv_budget)
      .field("category_caps", &ContextPolicy::category_caps)
      .field("overflow_policy", &ContextPolicy::overflow_policy)
      .field("transform_id", &ContextPolicy::transform_id)
      .field("model_id", &ContextPolicy::model_id)
      .field("prompt_id", &ContextPolicy::prompt_id)
      .field("loss_budget", &ContextPolicy::loss_budget)
      .field("version", &ContextPolicy::version)
      .finish();
  Record<TokenAccounting>(m, "TokenAccounting", "Tokens per category and in total.")
      .field("by_category", &TokenAccounting::by_category)
      .field("prompt_total", &TokenAccounting::prompt_total)
      .field("output_reserve", &TokenAccounting::output_reserve)
      .field("kv_total", &TokenAccounting::kv_total)
      .finish();
  Record<TransformRequest>(m, "TransformRequest", "What a transform is asked to reduce.")
      .field("overflow_policy", &TransformRequest::overflow_policy)
      .field("segment", &TransformRequest::segment)
      .field("target_tokens", &TransformRequest::target_tokens)
      .field("policy_hash", &TransformRequest::policy_hash)
      .finish();
  Record<TransformResult>(m, "TransformResult", "What a transform returns.")
      .field("tokens", &TransformResult::tokens)
      .field("loss", &TransformResult::loss)
      .finish();
  Record<TransformProvenance>(m, "TransformProvenance",
                              "The record of one transform applied to one segment.")
      .field("operation_identity", &TransformProvenance::operation_identity)
      .field("parent", &TransformProvenance::parent)
      .field("content_id", &TransformProvenance::content_id)
      .field("transform_id", &TransformProvenance::transform_id)
      .field("model_id", &TransformProvenance::model_id)
      .field("prompt_id", &TransformProvenance::prompt_id)
      .field("policy_hash", &TransformProvenance::policy_hash)
      .field("loss", &TransformProvenance::loss)
      .field("output_tokens", &TransformProvenance::output_tokens)
      .field("replayed", &TransformProvenance::replayed)
      .finish();
  Record<GovernedContext>(m, "GovernedContext", "A context that fits every budget; read-only.",
                          true)
      .field("segments", &GovernedContext::segments)
      .field("evicted", &GovernedContext::evicted)
      .field("transforms", &GovernedContext::transforms)
      .field("accounting", &GovernedContext::accounting)
      .field("policy_hash", &GovernedContext::policy_hash)
      .finish();
  bound<SegmentList>(m, "SegmentList", "Segments held in C++ for govern to read without a copy.")
      .def(py::init([](py::handle segments) {
             return SegmentList{segments_from_python(segments, "SegmentList")};
           }),
           py::arg("segments") = py::tuple())
      .def("__len__", [](const SegmentList& list) { return list.segments.size(); })
      .def("__getitem__",
           [](const SegmentList& list, std::int64_t index) {
             const auto size = static_cast<std::int64_t>(list.segments.size());
             if (index < 0) index += size;
             if (index < 0 || index >= size)
               throw py::index_error("SegmentList index out of range");
             return list.segments[static_cast<std::size_t>(index)];
           })
      .def("append",
           [](SegmentList& list, py::handle segment) {
             list.ensure_unread();
             list.segments.push_back(Conv<ContextSegment>::from(segment, "SegmentList.append()"));
           })
      .def("extend",
           [](SegmentList& list, py::handle segments) {
             list.ensure_unread();
             std::vector<ContextSegment> more =
                 segments_from_python(segments, "SegmentList.extend()");
             list.segments.insert(list.segments.end(), std::make_move_iterator(more.begin()),
                                  std::make_move_iterator(more.end()));
           })
      .def("clear",
           [](SegmentList& list) {
             list.ensure_unread();
             list.segments.clear();
           })
      .def("__eq__",
           [](const SegmentList& self, py::handle other) -> py::object {
             if (!py::isinstance<SegmentList>(other)) return not_implemented();
             return py::bool_(self.segments == other.cast<const SegmentList&>().segments);
           })
      .def("__repr__", [](const SegmentList& list) {
        py::list items;
        for (const ContextSegment& segment : list.segments) items.append(segment);
        return "SegmentList(" + py::repr(items).cast<std::string>() + ")";
      });

  Record<GovernanceResult>(m, "GovernanceResult",
                           "A context and no errors, or errors and no context; read-only.", true)
      .field("context", &GovernanceResult::context)
      .field("errors", &GovernanceResult::errors)
      .finish();
}

void bind_graph(py::module_& m) {
  Record<SourceLocation>(m, "SourceLocation", "Where a record was written.")
      .field("source", &SourceLocation::source)
      .field("line", &SourceLocation::line)
      .field("column", &SourceLocation::column)
      .finish();
  Record<PortExtension>(m, "PortExtension", "Optional extra fields of a port.")
      .field("text_1", &PortExtension::text_1)
      .field("text_2", &PortExtension::text_2)
      .field("text_3", &PortExtension::text_3)
      .field("text_4", &PortExtension::text_4)
      .field("text_5", &PortExtension::text_5)
      .field("value", &PortExtension::value)
      .field("flag", &PortExtension::flag)
      .field("text_6", &PortExtension::text_6)
      .field("text_7", &PortExtension::text_7)
      .field("text_8", &PortExtension::text_8)
      .finish();
  Record<GraphPort>(m, "GraphPort", "A port of a node, or one end of an edge.")
      .field("id", &GraphPort::id)
      .field("kind", &GraphPort::kind)
      .field("text", &GraphPort::text)
      .field("values", &GraphPort::values)
      .field("flag_1", &GraphPort::flag_1)
      .field("flag_2", &GraphPort::flag_2)
      .field("location", &GraphPort::location)
      .field("extension", &GraphPort::extension)
      .finish();
  Record<NodeAnnotation>(m, "NodeAnnotation", "Carried with a node, never hashed.")
      .field("text_1", &NodeAnnotation::text_1)
      .field("number", &NodeAnnotation::number)
      .field("value", &NodeAnnotation::value)
      .field("items", &NodeAnnotation::items)
      .field("text_2", &NodeAnnotation::text_2)
      .field("flag", &NodeAnnotation::flag)
      .finish();
  Record<GraphNode>(m, "GraphNode", "A node and its ports.")
      .field("id", &GraphNode::id)
      .field("kind", &GraphNode::kind)
      .field("text", &GraphNode::text)
      .field("ports", &GraphNode::ports)
      .field("location", &GraphNode::location)
      .field("version", &GraphNode::version)
      .field("tags", &GraphNode::tags)
      .field("annotations", &GraphNode::annotations)
      .finish();
  Record<GraphEdge>(m, "GraphEdge", "An edge joining copies of two ports.")
      .field("id", &GraphEdge::id)
      .field("kind", &GraphEdge::kind)
      .field("source", &GraphEdge::source)
      .field("target", &GraphEdge::target)
      .field("text", &GraphEdge::text)
      .field("flag_1", &GraphEdge::flag_1)
      .field("location", &GraphEdge::location)
      .field("version", &GraphEdge::version)
      .field("tags", &GraphEdge::tags)
      .field("flag_2", &GraphEdge::flag_2)
      .field("value", &GraphEdge::value)
      .field("text_2", &GraphEdge::text_2)
      .field("text_3", &GraphEdge::text_3)
      .field("flag_3", &GraphEdge::flag_3)
      .finish();
  Record<GraphResource>(m, "GraphResource", "A resource the orchestration uses.")
      .field("id", &GraphResource::id)
      .field("text_1", &GraphResource::text_1)
      .field("text_2", &GraphResource::text_2)
      .field("text_3", &GraphResource::text_3)
      .field("text_4", &GraphResource::text_4)
      .field("text_5", &GraphResource::text_5)
      .field("value_1", &GraphResource::value_1)
      .field("value_2", &GraphResource::value_2)
      .field("value_3", &GraphResource::value_3)
      .field("location", &GraphResource::location)
      .field("flag_1", &GraphResource::flag_1)
      .field("flag_2", &GraphResource::flag_2)
      .field("flag_3", &GraphResource::flag_3)
      .finish();
  Record<OrchestrationGraph>(m, "OrchestrationGraph", "One orchestration.")
      .field("id", &OrchestrationGraph::id)
      .field("nodes", &OrchestrationGraph::nodes)
      .field("edges", &OrchestrationGraph::edges)
      .field("resources", &OrchestrationGraph::resources)
      .field("flag_1", &OrchestrationGraph::flag_1)
      .field("flag_2", &OrchestrationGraph::flag_2)
      .field("label", &OrchestrationGraph::label)
      .field("flag_3", &OrchestrationGraph::flag_3)
      .finish();

  m.def("append_context_policy", &append_context_policy, py::arg("node"), py::arg("policy"));
  m.def(
      "canonical_bytes",
      [](const OrchestrationGraph& graph) {
        const std::vector<std::uint8_t> bytes = canonical_bytes(graph);
        return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      },
      py::arg("graph"));
  m.def("graph_hash", &graph_hash, py::arg("graph"));
}

void bind_identity(py::module_& m) {
  m.def(
      "fnv1a64",
      [](py::handle data) {
        return fnv1a64(std::string_view(text_from_python(data, "fnv1a64() data")));
      },
      py::arg("data"));
  m.def(
      "policy_identity", [](const ContextPolicy& p) { return text_to_python(policy_identity(p)); },
      py::arg("policy"));
  m.def("hash_policy", &hash_policy, py::arg("policy"));
  m.def(
      "transform_identity",
      [](const ContextPolicy& policy, const ContextSegment& segment, std::uint64_t target_tokens,
         std::uint64_t policy_hash) {
        return text_to_python(transform_identity(policy, segment, target_tokens, policy_hash));
      },
      py::arg("policy"), py::arg("segment"), py::arg("target_tokens"), py::arg("policy_hash"));
  m.def(
      "operation_identity_of",
      [](const ContextPolicy& policy, const ContextSegment& segment, std::uint64_t target_tokens,
         std::uint64_t policy_hash) {
        return text_to_python(operation_identity_of(policy, segment, target_tokens, policy_hash));
      },
      py::arg("policy"), py::arg("segment"), py::arg("target_tokens"), py::arg("policy_hash"));
  m.def(
      "account_tokens",
      [](py::handle segments, const ContextPolicy& policy) {
        const std::vector<ContextSegment> converted = segments_from_python(segments, "segments");
        std::vector<std::string> errors;
        TokenAccounting accounting = account_tokens(converted, policy, errors);
        return py::make_tuple(std::move(accounting),
                              Conv<std::vector<std::string>>::to(errors, py::none(), false));
      },
      py::arg("segments"), py::arg("policy"));
  m.def("overflow_amount", &overflow_amount, py::arg("accounting"), py::arg("policy"));
}

void bind_stores(py::module_& m) {
  py::register_exception<ReplayStoreError>(m, "ReplayStoreError", PyExc_RuntimeError);
  m.attr("REPLAY_COLLISION_MESSAGE") = text_to_python(kReplayCollisionMessage);

  bound<ReplayStore>(m, "ReplayStore", "An in-memory replay store.")
      .def(py::init<>())
      .def("__len__",
           [](const ReplayStore& store) {
             ensure_not_lent(&store, "the store");
             return store.size();
           })
      .def(
          "lookup",
          [](const ReplayStore& store, py::handle operation_identity) -> py::object {
            ensure_not_lent(&store, "the store");
            auto found = lookup(store, text_from_python(operation_identity, "operation_identity"));
            if (!found) return py::none();
            return py::cast(std::move(*found));
          },
          py::arg("operation_identity"))
      .def(
          "record",
          [](ReplayStore& store, const TransformProvenance& provenance) {
            ensure_not_lent(&store, "the store");
            record(store, provenance);
          },
          py::arg("provenance"))
      .def("__eq__",
           [](const ReplayStore& self, py::handle other) -> py::object {
             if (!py::isinstance<ReplayStore>(other)) return not_implemented();
             ensure_not_lent(&self, "the store");
             return py::bool_(self == other.cast<const ReplayStore&>());
           })
      .def("__copy__", [](const ReplayStore& self) { return ReplayStore(self); })
      .def("__deepcopy__", [](const ReplayStore& self, py::handle) { return ReplayStore(self); })
      .def("__repr__", [](const ReplayStore& store) {
        return "ReplayStore(" + std::to_string(store.size()) + " records)";
      });

  bound<IReplayBackend>(m, "IReplayBackend", "A replay store behind lookup, commit and for_each.")
      .def(
          "lookup",
          [](IReplayBackend& backend, py::handle operation_identity) -> py::object {
            const std::string key = text_from_python(operation_identity, "operation_identity");
            Lend lend;
            lend.add(&backend, "the store");
            auto found = without_gil([&] { return backend.lookup(key); });
            if (!found) return py::none();
            return py::cast(std::move(*found));
          },
          py::arg("operation_identity"))
      .def(
          "commit",
          [](IReplayBackend& backend, py::handle records) {
            const auto copies = Conv<std::vector<TransformProvenance>>::from(records, "records");
            std::vector<const TransformProvenance*> pointers;
            for (const TransformProvenance& copy : copies) pointers.push_back(&copy);
            Lend lend;
            lend.add(&backend, "the store");
            without_gil([&] { backend.commit(pointers); });
          },
          py::arg("records"))
      .def(
          "for_each",
          [](IReplayBackend& backend, const py::function& visit) {
            Lend lend;
            lend.add(&backend, "the store");
            backend.for_each([&](const TransformProvenance& stored) { visit(stored); });
          },
          py::arg("visit"));

  bound<MemoryReplayBackend, IReplayBackend>(m, "MemoryReplayBackend", "An in-memory backend.")
      .def(py::init([](const ReplayStore& store) { return MemoryReplayBackend(store); }),
           py::arg("store") = ReplayStore())
      .def_property_readonly("store",
                             [](const MemoryReplayBackend& backend) {
                               ensure_not_lent(&backend, "the store");
                               return backend.store();
                             })
      .def("__len__",
           [](const MemoryReplayBackend& backend) {
             ensure_not_lent(&backend, "the store");
             return backend.store().size();
           })
      .def("__repr__", [](const MemoryReplayBackend& backend) {
        return "MemoryReplayBackend(" + std::to_string(backend.store().size()) + " records)";
      });

#ifdef CONTEXT_GOVERNOR_PYTHON_SQLITE
  bound_enum<SqliteSynchronous>(m, "SqliteSynchronous", "How much a commit survives.")
      .value("FULL", SqliteSynchronous::FULL)
      .value("NORMAL", SqliteSynchronous::NORMAL);
  bound<SqliteReplayStore, IReplayBackend>(m, "SqliteReplayStore",
                                           "A replay store in one SQLite file.")
      .def(py::init([](py::handle path, py::handle busy_timeout_ms, SqliteSynchronous synchronous,
                       py::handle max_page_count) {
             const std::string file = c_string_from_python(
                 py::module_::import("os").attr("fspath")(path), "SqliteReplayStore.path");
             SqliteReplayStoreOptions options;
             options.busy_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(
                 unsigned_from_python(busy_timeout_ms, "SqliteReplayStore.busy_timeout_ms",
                                      std::numeric_limits<std::int64_t>::max())));
             options.synchronous = synchronous;
             options.max_page_count =
                 Conv<std::uint32_t>::from(max_page_count, "SqliteReplayStore.max_page_count");
             return without_gil([&] { return std::make_unique<SqliteReplayStore>(file, options); });
           }),
           py::arg("path"), py::kw_only(),
           py::arg("busy_timeout_ms") = SqliteReplayStoreOptions{}.busy_timeout.count(),
           py::arg("synchronous") = SqliteReplayStoreOptions{}.synchronous,
           py::arg("max_page_count") = SqliteReplayStoreOptions{}.max_page_count);
#endif

#ifdef CONTEXT_GOVERNOR_PYTHON_POSTGRES
  const PostgresReplayStoreOptions postgres_defaults;
  bound<PostgresReplayStore, IReplayBackend>(m, "PostgresReplayStore",
                                             "A replay store in a PostgreSQL database.")
      .def(py::init([](py::handle conninfo_value, const std::string& schema,
                       const std::string& table) {
             const std::string conninfo =
                 c_string_from_python(conninfo_value, "PostgresReplayStore.conninfo");
             PostgresReplayStoreOptions options;
             options.schema = schema;
             options.table = table;
             return without_gil(
                 [&] { return std::make_unique<PostgresReplayStore>(conninfo, options); });
           }),
           py::arg("conninfo"), py::kw_only(), py::arg("schema") = postgres_defaults.schema,
           py::arg("table") = postgres_defaults.table);
#endif
}


void bind_transforms(py::module_& m) {
  bound<IContextTransform>(m, "IContextTransform",
                           "A summary engine or externalisation adapter written in C++.")
      .def(
          "apply",
          [](IContextTransform& transform, const TransformRequest& request) {
            Lend lend;
            lend.add(&transform, "the transform");
            return without_gil([&] { return transform.apply(request); });
          },
          py::arg("request"));

#ifdef CONTEXT_GOVERNOR_PYTHON_HTTP
  const auto milliseconds = [](py::handle value, const char* field) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(
        unsigned_from_python(value, field, std::numeric_limits<std::int64_t>::max())));
  };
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
             return std::make_unique<HttpSummariser>(std::move(options));
           }),
           py::arg("base_url"), py::arg("model"), py::kw_only(),
           py::arg("instruction") = http_defaults.instruction,
           py::arg("timeout_ms") = http_defaults.timeout.count(),
           py::arg("retries") = http_defaults.retries,
           py::arg("api_key_env") = http_defaults.api_key_env,
           py::arg("input_limit") = http_defaults.input_limit,
           py::arg("max_depth") = http_defaults.max_depth);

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
             if (!seed.is_none()) options.seed = py::cast<std::int64_t>(seed);
             options.timeout = milliseconds(timeout_ms, "ChatCompletionsSummariser.timeout_ms");
             options.retries = retries;
             options.api_key_env = api_key_env;
             options.input_limit = unsigned_from_python(
                 input_limit, "ChatCompletionsSummariser.input_limit",
                 std::numeric_limits<std::uint64_t>::max());
             options.max_depth = max_depth;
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
            const std::uint64_t target = unsigned_from_python(
                target_tokens, "target_tokens", std::numeric_limits<std::uint64_t>::max());
            Lend lend;
            lend.add(&self, "the transform");
            return without_gil([&] { return self.summarise(text, target); });
          },
          py::arg("text"), py::arg("target_tokens"));
#endif
}


// ---- chat messages ---------------------------------------------------------
#ifdef CONTEXT_GOVERNOR_PYTHON_CHAT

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

// The profiles' names in Python, in the order of their values.
constexpr std::array<std::string_view, 3> kProfileNames = {"openai", "anthropic", "alternating"};

ChatProfile profile_from_python(const std::string& name) {
  for (std::size_t p = 0; p < kProfileNames.size(); ++p) {
    if (kProfileNames[p] == name) return static_cast<ChatProfile>(p);
  }
  raise(PyExc_ValueError,
        "fit() profile must be 'openai', 'anthropic' or 'alternating', not '" + name + "'");
}

// fit()'s defaults are the chat library's own, so that the package cannot
// count or render differently from C++ when an argument is left out.
py::dict chat_defaults() {
  const ChatOptions options;
  py::dict out;
  out["profile"] = py::str(std::string(kProfileNames[static_cast<std::size_t>(options.profile)]));
  out["per_message"] = py::int_(options.per_message);
  out["per_name"] = py::int_(options.per_name);
  out["reply_priming"] = py::int_(options.reply_priming);
  out["summary_role"] = py::str(options.summary_role);
  return out;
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
  options.summary_role = text_from_python(options_value["summary_role"], "fit() summary_role");
  if (!options_value["summary_prefix"].is_none()) {
    options.summary_prefix =
        text_from_python(options_value["summary_prefix"], "fit() summary_prefix");
  }
  return options;
}

// A chat call's tokenizer: a C++ ITokenizer, lent for the call, or a Python
// object with encode and decode.
struct TokenizerArgument {
  explicit TokenizerArgument(py::handle value) {
    if (py::isinstance<ITokenizer>(value)) {
      tokenizer = &value.cast<ITokenizer&>();
      lent = tokenizer;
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

// What the package makes a FitResult of: (output, errors, report, before,
// after, governance), with `output` as the caller gives it.
py::tuple chat_result_to_python(py::object output, const std::vector<std::string>& errors_value,
                                const std::vector<ChatMessageReport>& report_value,
                                const ChatTokenTotals& before, const ChatTokenTotals& after,
                                GovernanceResult&& governance) {
  py::list errors;
  for (const std::string& message : errors_value) errors.append(text_to_python(message));
  // Five fate names and the empty identity, made once: a long conversation
  // reports on every message.
  const std::array<py::str, 5> fates = {py::str("kept"), py::str("shortened"), py::str("dropped"),
                                        py::str("summarised"), py::str("externalised")};
  const py::str no_identity("");
  py::list report(report_value.size());
  for (std::size_t i = 0; i < report_value.size(); ++i) {
    const ChatMessageReport& entry = report_value[i];
    report[i] = py::make_tuple(
        fates[static_cast<std::size_t>(entry.fate)],
        entry.output_index ? py::object(py::int_(*entry.output_index)) : py::object(py::none()),
        py::int_(entry.tokens_cut),
        entry.operation_identity.empty() ? py::object(no_identity)
                                         : text_to_python(entry.operation_identity),
        py::int_(entry.loss));
  }
  return py::make_tuple(std::move(output), errors, report, totals_to_python(before),
                        totals_to_python(after), std::move(governance));
}

// fit() of context_governor.chat, after the package's own argument checks.
// Returns (output, errors, report, before, after, governance): output is None
// or (length, [(index, message)]) with every message that is not an input
// message unchanged, which the package fills in with the caller's own dicts.
py::tuple chat_fit_python(py::handle messages_value, py::handle tools_value,
                          py::handle policy_value, py::dict options_value,
                          py::handle tokenizer_value, py::handle summariser_value,
                          const std::string& summariser_kind, py::handle store_value,
                          bool replay, py::handle cache_value) {
  const JsonPath messages_path{nullptr, "messages", -1};
  nlohmann::json messages = json_from_python(messages_value, &messages_path, 0);
  const nlohmann::json tools = tools_from_python(tools_value);
  const ContextPolicy policy = Conv<ContextPolicy>::from(policy_value, "fit() policy");
  ChatOptions options = chat_options_from_python(options_value);
  if (!cache_value.is_none()) options.cache = &cache_value.cast<ChatEncodingCache&>();
  TokenizerArgument tokenizer(tokenizer_value);
  ChatTransformArgument transform(summariser_value, summariser_kind, messages,
                                  *tokenizer.tokenizer);
  const StoreArgument store = store_from_python(store_value);
  Lend lend;
  lend.add(store.lent(), "the store");
  lend.add(transform.transform.lent, "the transform");
  lend.add(tokenizer.lent, "the tokenizer");
  lend.add(options.cache, "the encoding cache");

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
    py::list changed;
    for (std::size_t i = 0; i < result.report.size(); ++i) {
      const ChatMessageReport& entry = result.report[i];
      if (entry.fate == ChatFate::KEPT || entry.fate == ChatFate::DROPPED || !entry.output_index) {
        continue;
      }
      const std::size_t at = *entry.output_index;
      changed.append(py::make_tuple(at, json_to_python((*result.messages)[at])));
    }
    output = py::make_tuple(result.messages->size(), changed);
  }
  return chat_result_to_python(std::move(output), result.errors, result.report, result.before,
                               result.after, std::move(result.governance));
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
    Lend lend;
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
                                 result.after, std::move(result.governance));
  }

 private:
  static py::list texts_to_python(const std::vector<std::string>& texts) {
    py::list out;
    for (const std::string& text : texts) out.append(text_to_python(text));
    return out;
  }

  py::object tokenizer_object_;  // keeps a C++ tokenizer alive
  TokenizerArgument tokenizer_;
  ChatConversation conversation_;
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

void bind_chat(py::module_& m) {
  bound<ITokenizer>(m, "ITokenizer", "A tokenizer written in C++.")
      .def(
          "encode",
          [](ITokenizer& tokenizer, const std::string& text) {
            Lend lend;
            lend.add(&tokenizer, "the tokenizer");
            return tokens_to_python(without_gil([&] { return tokenizer.encode(text); }));
          },
          py::arg("text"))
      .def(
          "decode",
          [](ITokenizer& tokenizer, py::handle ids) {
            const std::vector<TokenId> tokens = tokens_from_python(ids, "ids");
            Lend lend;
            lend.add(&tokenizer, "the tokenizer");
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
  m.def("_chat_fit", &chat_fit_python, py::arg("messages"), py::arg("tools"), py::arg("policy"),
        py::arg("options"), py::arg("tokenizer"), py::arg("summariser"),
        py::arg("summariser_kind"), py::arg("store"), py::arg("replay"), py::arg("cache"));
  m.def("_chat_defaults", &chat_defaults);
  m.def("_bench_cpp_fit", &bench_cpp_fit, py::arg("messages"), py::arg("policy"),
        py::arg("tokenizer"), py::arg("repeats") = 5);
}

#endif

}  // namespace
}  // namespace Quillon::Core::Orchestration::Python

PYBIND11_MODULE(_context_governor, m) {
  using namespace Quillon::Core::Orchestration::Python;
  m.doc() = "context-governor: decides what goes into a language model's context window.";
  m.attr("__version__") = CONTEXT_GOVERNOR_VERSION;

  bind_records(m);
  bind_graph(m);
  bind_identity(m);
  bind_stores(m);
  bind_transforms(m);
#ifdef CONTEXT_GOVERNOR_PYTHON_CHAT
  bind_chat(m);
#endif

  m.def("govern", &govern_python, py::arg("policy"), py::arg("segments"),
        py::arg("transform") = py::none(), py::arg("store") = py::none(), py::arg("replay") = false,
        "Governs segments under policy; see the C++ govern for the contract.");
  m.def("report_html", &report_html_python, py::arg("policy"), py::arg("segments"),
        py::arg("result"), py::kw_only(), py::arg("title") = "",
        "The report of the call that returned result: one self-contained HTML page.");
  m.def("_bench_cpp_govern", &bench_cpp_govern, py::arg("policy"), py::arg("segments"),
        py::arg("store") = py::none(), py::arg("replay") = false, py::arg("repeats") = 5);
}
