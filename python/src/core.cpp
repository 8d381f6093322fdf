// The governor's records, govern, the identity hashes and the report.
#include <algorithm>  // std::min
#include <chrono>     // std::chrono::steady_clock
#include <cstdint>    // std::int64_t, std::uint64_t
#include <iterator>   // std::make_move_iterator
#include <span>       // std::span
#include <stdexcept>  // std::runtime_error
#include <string>     // std::string
#include <utility>    // std::move
#include <vector>     // std::vector

#include "binding.h"
#include "context_governor/identity.h"
#include "context_governor/report.h"

namespace Quillon::Core::Orchestration::Python {
namespace {

// The ContextSegment an item holds when it is exactly one (not a subclass)
// and has been constructed; null otherwise. Saves the general cast's type
// lookups on the one conversion that runs once per segment per call.
const ContextSegment* exact_segment(PyObject* item, PyTypeObject* segment_type) {
  // Only an object of exactly the ContextSegment type qualifies. A subclass or any other object
  // returns null, and the caller falls back to Conv<ContextSegment>::from, which raises a
  // TypeError naming the field for anything that is not a ContextSegment.
  if (Py_TYPE(item) != segment_type) return nullptr;
  auto* instance = reinterpret_cast<py::detail::instance*>(item);
  // This makes the same test as ensure_constructed, on the first value-and-holder only. An object
  // made by __new__ without __init__ is therefore never copied from.
  const py::detail::value_and_holder holder = instance->get_value_and_holder();
  if (!holder.instance_registered() && !holder.holder_constructed()) return nullptr;
  return holder.value_ptr<ContextSegment>();  // null when never constructed
}

}  // namespace

// A SegmentList is copied from its C++ vector. Any other value is first snapshotted into a tuple,
// so that Python code run while converting one item cannot change which items are read. A str,
// bytes, non-sequence or refused item raises TypeError naming `field`.
std::vector<ContextSegment> segments_from_python(py::handle value, const char* field) {
  if (py::isinstance<SegmentList>(value)) return value.cast<const SegmentList&>().segments;
  const py::tuple items = sequence_from_python(value, field);
  const Py_ssize_t count = PyTuple_GET_SIZE(items.ptr());
  // The tuple owns its items and lives until return, so this item array stays valid while each
  // item is converted.
  PyObject* const* item = &PyTuple_GET_ITEM(items.ptr(), 0);
  // The type is looked up once per call rather than once per item, for the exact-type test.
  auto* segment_type = reinterpret_cast<PyTypeObject*>(py::type::of<ContextSegment>().ptr());
  std::vector<ContextSegment> segments;
  segments.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    // For example, with [seg, sub] where sub is a subclass of ContextSegment, seg is copied
    // directly, while sub goes through the general conversion and would be reported as
    // "segments[1]" if refused.
    const ContextSegment* segment = exact_segment(item[i], segment_type);
    // The field's name is only worked out for an item that is refused.
    segments.push_back(segment != nullptr
                           ? *segment
                           : Conv<ContextSegment>::from(
                                 item[i], std::string(field) + "[" + std::to_string(i) + "]"));
  }
  // The items are copies, so later changes to the Python segments do not reach this vector.
  return segments;
}

namespace {

// This converts the policy, the segments, the transform and the store in that order, then runs
// govern with the GIL released. It runs over a span into either the SegmentList or the local copy,
// and both of these outlive the released section.
GovernanceResult govern_python(py::handle policy_value, py::handle segments_value,
                               py::handle transform_value, py::handle store_value, bool replay) {
  // A policy of the wrong type raises TypeError naming "govern() policy" before any segment is
  // read.
  const ContextPolicy policy = Conv<ContextPolicy>::from(policy_value, "govern() policy");
  // A SegmentList is read where it is; any other sequence is copied. The list
  // is held as read at once: converting the other arguments may run Python
  // code (an attribute lookup), which must not change it under the span.
  SegmentList* list =
      py::isinstance<SegmentList>(segments_value) ? &segments_value.cast<SegmentList&>() : nullptr;
  const Read read(list);
  std::vector<ContextSegment> copied;
  // Only a value that is not a SegmentList is converted here, into a copy that the later argument
  // conversions cannot change.
  if (list == nullptr) copied = segments_from_python(segments_value, "segments");
  TransformArgument transform;
  transform_from_python(transform_value, transform);
  const StoreArgument store = store_from_python(store_value);
  // lend is declared before the call and destroyed after it, so whatever it holds spans the whole
  // govern call.
  Lend lend;
  lend.add(store.lent(), "the store");
  lend.add(transform.lent, "the transform");
  const std::span<const ContextSegment> segments =
      list != nullptr ? std::span<const ContextSegment>(list->segments)
                      : std::span<const ContextSegment>(copied);
  return without_gil([&] {
    // The govern overload is chosen by which member of store is set: backend when it is non-null,
    // store.store otherwise.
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
  // The result must be a GovernanceResult, and it is copied by value rather than referenced.
  const GovernanceResult result = Conv<GovernanceResult>::from(result_value, "result");
  ReportOptions options;
  // A str title is encoded as UTF-8 with surrogateescape, and bytes are taken as they are. The
  // binding defaults the title to an empty str.
  options.title = text_from_python(title, "title");
  std::string html;
  {
    // The GIL is released only around rendering; the HTML is turned back into a str after it is
    // held again.
    py::gil_scoped_release release;
    html = govern_report_html(policy, segments, result, options);
  }
  // Bytes in html that are not valid UTF-8 come back as lone surrogates instead of failing.
  return text_to_python(html);
}

// Times the C++ call alone on segments converted once, and the conversion
// alone: the benchmark's reference. Best of `repeats`, in seconds.
py::dict bench_cpp_govern(py::handle policy_value, py::handle segments_value,
                          py::handle store_value, bool replay, int repeats) {
  using Clock = std::chrono::steady_clock;
  // Both best times start at 1e300, so the first run always replaces them. With repeats of 0 or
  // less neither loop runs, and 1e300 is returned for both.
  const ContextPolicy policy = Conv<ContextPolicy>::from(policy_value, "policy");
  double convert = 1e300;
  double call = 1e300;
  std::vector<ContextSegment> segments;
  for (int i = 0; i < repeats; ++i) {
    // The vector is emptied and its memory freed each round, so every timed conversion allocates
    // the vector afresh.
    segments.clear();
    segments.shrink_to_fit();
    const auto start = Clock::now();
    // The segments from the last round are kept and used for every timed govern call.
    segments = segments_from_python(segments_value, "segments");
    convert = std::min(convert, std::chrono::duration<double>(Clock::now() - start).count());
  }
  // The store is converted outside both timings.
  const StoreArgument store = store_from_python(store_value);
  Lend lend;
  lend.add(store.lent(), "the store");
  {
    // If the exception below is thrown, it leaves this block through the release's destructor,
    // which takes the GIL back before pybind11 raises it as RuntimeError.
    py::gil_scoped_release release;
    for (int i = 0; i < repeats; ++i) {
      const auto start = Clock::now();
      // The transform is null, so the timing covers govern without any Python callback.
      GovernanceResult result = store.backend != nullptr
                                    ? govern(policy, segments, nullptr, store.backend, replay)
                                    : govern(policy, segments, nullptr, store.store, replay);
      call = std::min(call, std::chrono::duration<double>(Clock::now() - start).count());
      // A call that yields no context stops the benchmark rather than reporting the time of a
      // failure.
      if (!result.context) throw std::runtime_error("the benchmark's call failed");
    }
  }
  // "convert" is the best time in seconds of one conversion, and "govern" the best time of one
  // call.
  py::dict out;
  out["convert"] = convert;
  out["govern"] = call;
  return out;
}

}  // namespace

// This registers the enums, the records and SegmentList on m. Each Record names its fields and
// closes with finish().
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
  // Like GovernanceResult, this record is passed true, and both are described as read-only: they
  // are what govern returns.
  Record<GovernedContext>(m, "GovernedContext", "A context that fits every budget; read-only.",
                          true)
      .field("segments", &GovernedContext::segments)
      .field("evicted", &GovernedContext::evicted)
      .field("transforms", &GovernedContext::transforms)
      .field("accounting", &GovernedContext::accounting)
      .field("policy_hash", &GovernedContext::policy_hash)
      .finish();
  // SegmentList holds segments already converted to C++, so govern can read them through a span
  // without converting per call.
  bound<SegmentList>(m, "SegmentList", "Segments held in C++ for govern to read without a copy.")
      .def(py::init([](py::handle segments) {
             // The default empty tuple makes SegmentList() empty. Any other value goes through
             // segments_from_python, so passing another SegmentList copies it.
             return SegmentList{segments_from_python(segments, "SegmentList")};
           }),
           py::arg("segments") = py::tuple())
      .def("__len__", [](const SegmentList& list) { return list.segments.size(); })
      .def("__getitem__",
           [](const SegmentList& list, std::int64_t index) {
             // Indexing follows Python rules for negative indices. For a list of 3, index -1
             // becomes 2, and -4 becomes -1, which raises IndexError.
             const auto size = static_cast<std::int64_t>(list.segments.size());
             if (index < 0) index += size;
             if (index < 0 || index >= size)
               throw py::index_error("SegmentList index out of range");
             // The segment is returned by value, so changing the returned object does not change
             // the list.
             return list.segments[static_cast<std::size_t>(index)];
           })
      .def("append",
           [](SegmentList& list, py::handle segment) {
             // The new segment is converted after this check but before push_back, so a refused
             // segment leaves the list unchanged.
             list.ensure_unread();
             list.segments.push_back(Conv<ContextSegment>::from(segment, "SegmentList.append()"));
           })
      .def("extend",
           [](SegmentList& list, py::handle segments) {
             list.ensure_unread();
             // All items are converted before any is inserted, so a bad item leaves the list as it
             // was. Extending a list by itself copies it first, so the result holds each segment
             // twice.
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
             // Returning NotImplemented lets Python try the other operand. Two SegmentLists
             // compare by the == of their C++ segments, in order.
             if (!py::isinstance<SegmentList>(other)) return not_implemented();
             return py::bool_(self.segments == other.cast<const SegmentList&>().segments);
           })
      .def("__repr__", [](const SegmentList& list) {
        py::list items;
        // Each segment is cast to a Python copy, so the repr shows ContextSegment's own repr for
        // every item.
        for (const ContextSegment& segment : list.segments) items.append(segment);
        return "SegmentList(" + py::repr(items).cast<std::string>() + ")";
      });

  Record<GovernanceResult>(m, "GovernanceResult",
                           "A context and no errors, or errors and no context; read-only.", true)
      .field("context", &GovernanceResult::context)
      .field("errors", &GovernanceResult::errors)
      .finish();
}

// Text results are returned through text_to_python, so any bytes from the identity functions read
// back as a str that converts again to the same bytes.
void bind_identity(py::module_& m) {
  m.def(
      "fnv1a64",
      [](py::handle data) {
        // A str is hashed as its UTF-8 bytes, so fnv1a64("a") and fnv1a64(b"a") give the same
        // value.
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
        // The segments are copied first. errors collects what account_tokens reports.
        const std::vector<ContextSegment> converted = segments_from_python(segments, "segments");
        std::vector<std::string> errors;
        TokenAccounting accounting = account_tokens(converted, policy, errors);
        // The result is the pair (accounting, errors), with errors given as a list of str.
        return py::make_tuple(std::move(accounting),
                              Conv<std::vector<std::string>>::to(errors, py::none(), false));
      },
      py::arg("segments"), py::arg("policy"));
  m.def("overflow_amount", &overflow_amount, py::arg("accounting"), py::arg("policy"));
}

void bind_govern(py::module_& m) {
  // By default there is no transform, no store and no replay.
  m.def("govern", &govern_python, py::arg("policy"), py::arg("segments"),
        py::arg("transform") = py::none(), py::arg("store") = py::none(), py::arg("replay") = false,
        "Governs segments under policy; see the C++ govern for the contract.");
  // title can be given only by keyword and defaults to an empty str.
  m.def("report_html", &report_html_python, py::arg("policy"), py::arg("segments"),
        py::arg("result"), py::kw_only(), py::arg("title") = "",
        "The report of the call that returned result: one self-contained HTML page.");
  // The leading underscore marks this function as private. It reports the best of 5 runs unless
  // repeats says otherwise.
  m.def("_bench_cpp_govern", &bench_cpp_govern, py::arg("policy"), py::arg("segments"),
        py::arg("store") = py::none(), py::arg("replay") = false, py::arg("repeats") = 5);
}

}  // namespace Quillon::Core::Orchestration::Python
