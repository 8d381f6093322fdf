// What the files of the Python module context_governor._context_governor
// share: the casters of the bound classes, the class and record binders, the
// objects lent to a running call, and a call's transform and store
// arguments. Each file binds the records and calls of one kind (core.cpp:
// the governor's records, govern, the identity hashes and the report;
// graph.cpp; stores.cpp; engines.cpp: transforms and summarisers; chat.cpp)
// under their C++ names, and module.cpp puts the module together. They only
// convert; every decision is the library's.
//
// Threads: govern, the stores' lookup and commit and HttpSummariser.apply
// run without the GIL. A Python transform takes it again for each call. A
// store or C++ transform lent to a running call refuses other use until the
// call returns, so that releasing the GIL cannot let two threads into one
// object.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>     // std::function
#include <memory>         // std::make_unique, std::make_shared
#include <optional>       // std::optional
#include <string>         // std::string
#include <type_traits>    // std::is_base_of_v
#include <unordered_map>  // std::unordered_map
#include <utility>        // std::move
#include <vector>         // std::vector

#include "context_governor/govern.h"
#include "context_governor/graph.h"
#include "context_governor/replay_backend.h"
#include "context_governor/replay_store.h"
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
#include "context_governor/chat.h"
#include "context_governor/text_summariser.h"
#endif
#ifdef CONTEXT_GOVERNOR_PYTHON_TOKENIZER_LOAD
#include "context_governor/load_tokenizer.h"
#endif

// Every bound class refuses an object whose __init__ never ran (see
// ConstructedCaster); `bound` below checks at compile time that none is left
// out. The list is seen by every file before any conversion, so that all of
// them convert a class alike.
namespace Quillon::Core::Orchestration::Python {
struct SegmentList;
class NamedTokenizer;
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
#if defined(CONTEXT_GOVERNOR_PYTHON_CHAT) && defined(CONTEXT_GOVERNOR_PYTHON_TOKENIZER_LOAD)
CONSTRUCTED(Python::NamedTokenizer);
#endif
#undef CONSTRUCTED

namespace Quillon::Core::Orchestration::Python {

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

inline py::object not_implemented() {
  return py::reinterpret_borrow<py::object>(Py_NotImplemented);
}

// The repr of a field value; enumeration values read as "SegmentCategory.SYSTEM".
inline std::string field_repr(py::handle value) {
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

// Segments for one call, copied out of any sequence of ContextSegment.
std::vector<ContextSegment> segments_from_python(py::handle value, const char* field);

// A text handed to a C library as a C string, where a NUL byte would end it
// early: a store's path would name another file.
inline std::string c_string_from_python(py::handle value, const std::string& field) {
  std::string text = text_from_python(value, field);
  if (text.find('\0') != std::string::npos) {
    raise(PyExc_ValueError, field + " must not contain a NUL byte");
  }
  return text;
}

// ---- objects lent to a call ------------------------------------------------

// Objects lent to a running call, each with the name of the call that holds
// it. Read and written only with the GIL held.
inline std::unordered_map<const void*, const char*>& lent_objects() {
  static std::unordered_map<const void*, const char*> objects;
  return objects;
}

inline void ensure_not_lent(const void* object, const char* what) {
  const auto found = lent_objects().find(object);
  if (found != lent_objects().end()) {
    raise(PyExc_RuntimeError,
          std::string(what) + " is in use by a running " + found->second + " call");
  }
}

// Marks objects as lent to the call named `call` for its lifetime; made and
// destroyed with the GIL.
class Lend {
 public:
  explicit Lend(const char* call = "govern") : call_(call) {}
  Lend(const Lend&) = delete;
  Lend& operator=(const Lend&) = delete;

  void add(const void* object, const char* what) {
    if (object == nullptr) return;
    ensure_not_lent(object, what);
    lent_objects().emplace(object, call_);
    objects_.push_back(object);
  }
  ~Lend() {
    for (const void* object : objects_) lent_objects().erase(object);
  }

 private:
  const char* call_;
  std::vector<const void*> objects_;
};

// ---- calls without the GIL -------------------------------------------------

// A BaseException that is not an Exception (KeyboardInterrupt, SystemExit):
// carried through govern outside the std::exception hierarchy, which govern
// lets pass with nothing committed, and raised again once govern is left.
struct PythonAbort {
  py::error_already_set error;
};

inline std::string exception_text(const py::error_already_set& error) {
  try {
    return py::str(error.value()).cast<std::string>();
  } catch (const py::error_already_set&) {
    return type_name(error.value());
  } catch (const py::cast_error&) {
    return type_name(error.value());
  }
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

// ---- a call's transform and store ------------------------------------------

// Calls a Python callable as the transform, with the GIL taken for the call.
// An Exception becomes a std::runtime_error with its text, so govern reports
// "context transform failed: " + str(exception).
class PythonTransform final : public IContextTransform {
 public:
  explicit PythonTransform(py::object function) : function_(std::move(function)) {}
  ~PythonTransform() override = default;

  TransformResult apply(const TransformRequest& request) override;

 private:
  py::object function_;
};

struct TransformArgument {
  IContextTransform* transform = nullptr;
  const void* lent = nullptr;  // a C++ transform object, lent for the call
  std::optional<PythonTransform> python;
};

// A C++ transform, an object with apply(request), a callable or None.
void transform_from_python(py::handle value, TransformArgument& out);

struct StoreArgument {
  ReplayStore* store = nullptr;
  IReplayBackend* backend = nullptr;
  const void* lent() const {
    return store != nullptr ? static_cast<const void*>(store) : static_cast<const void*>(backend);
  }
};

// A ReplayStore, a replay backend or None.
StoreArgument store_from_python(py::handle value);

// ---- the module's parts, in the order the module binds them ----------------

void bind_records(py::module_& m);   // core.cpp
void bind_graph(py::module_& m);     // graph.cpp
void bind_identity(py::module_& m);  // core.cpp
void bind_stores(py::module_& m);    // stores.cpp
void bind_engines(py::module_& m);   // engines.cpp
#ifdef CONTEXT_GOVERNOR_PYTHON_CHAT
void bind_chat(py::module_& m);  // chat.cpp
#endif
void bind_govern(py::module_& m);  // core.cpp: govern, report_html

}  // namespace Quillon::Core::Orchestration::Python
