// The replay stores: the in-memory store and backend, and the SQLite and
// PostgreSQL stores when the module is built with them.
#include <chrono>     // std::chrono::milliseconds
#include <cstdint>    // std::int64_t, std::uint32_t
#include <limits>     // std::numeric_limits
#include <memory>     // std::make_unique
#include <string>     // std::string
#include <utility>    // std::move
#include <vector>     // std::vector

#include "binding.h"

namespace Quillon::Core::Orchestration::Python {

// Sorts the store argument of govern(). None yields a default StoreArgument. A ReplayStore fills
// out.store, and an IReplayBackend fills out.backend. Anything else raises TypeError naming the
// received type. Both pointers refer to objects owned by Python.
StoreArgument store_from_python(py::handle value) {
  StoreArgument out;
  if (value.is_none()) return out;
  // ReplayStore is tested before IReplayBackend, so a value that matches the first check never
  // reaches the backend branch.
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

void bind_stores(py::module_& m) {
  // C++ ReplayStoreError exceptions surface in Python as ReplayStoreError, a subclass of
  // RuntimeError.
  py::register_exception<ReplayStoreError>(m, "ReplayStoreError", PyExc_RuntimeError);
  m.attr("REPLAY_COLLISION_MESSAGE") = text_to_python(kReplayCollisionMessage);

  bound<ReplayStore>(m, "ReplayStore", "An in-memory replay store.")
      .def(py::init<>())
      .def("__len__",
           [](const ReplayStore& store) {
             // Each store method checks that the store is not currently registered by a Lend
             // before it touches the contents.
             ensure_not_lent(&store, "the store");
             return store.size();
           })
      .def(
          "lookup",
          [](const ReplayStore& store, py::handle operation_identity) -> py::object {
            ensure_not_lent(&store, "the store");
            // An empty lookup result becomes None; otherwise the found record is moved into a new
            // Python object.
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
             // Returning NotImplemented for other types lets Python try the reflected comparison,
             // and finally identity, instead of raising.
             if (!py::isinstance<ReplayStore>(other)) return not_implemented();
             ensure_not_lent(&self, "the store");
             return py::bool_(self == other.cast<const ReplayStore&>());
           })
      .def("__copy__", [](const ReplayStore& self) { return ReplayStore(self); })
      .def("__deepcopy__", [](const ReplayStore& self, py::handle) { return ReplayStore(self); })
      .def("__repr__", [](const ReplayStore& store) {
        // The repr reads the size without the lent check that __len__ performs.
        return "ReplayStore(" + std::to_string(store.size()) + " records)";
      });

  bound<IReplayBackend>(m, "IReplayBackend", "A replay store behind lookup, commit and for_each.")
      .def(
          "lookup",
          [](IReplayBackend& backend, py::handle operation_identity) -> py::object {
            // The key is converted while the GIL is still held, because the lookup itself runs
            // without it.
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
            // The records are converted into C++ copies while the GIL is held. Commit then
            // receives pointers into those copies, which stay alive until this lambda returns.
            const auto copies = Conv<std::vector<TransformProvenance>>::from(records, "records");
            std::vector<const TransformProvenance*> pointers;
            // Pointers are taken only after copies is fully built, so no later reallocation can
            // invalidate them.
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
            // for_each keeps the GIL, because visit calls back into Python once for each stored
            // record. An exception raised by visit propagates out through backend.for_each.
            backend.for_each([&](const TransformProvenance& stored) { visit(stored); });
          },
          py::arg("visit"));

  bound<MemoryReplayBackend, IReplayBackend>(m, "MemoryReplayBackend", "An in-memory backend.")
      .def(py::init([](const ReplayStore& store) { return MemoryReplayBackend(store); }),
           py::arg("store") = ReplayStore())
      .def_property_readonly("store",
                             [](const MemoryReplayBackend& backend) {
                               // The store property performs the same lent check as the
                               // ReplayStore methods before reading the backend's store.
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
  // The Python enum offers only the FULL and NORMAL members for the synchronous option.
  bound_enum<SqliteSynchronous>(m, "SqliteSynchronous", "How much a commit survives.")
      .value("FULL", SqliteSynchronous::FULL)
      .value("NORMAL", SqliteSynchronous::NORMAL);
  bound<SqliteReplayStore, IReplayBackend>(m, "SqliteReplayStore",
                                           "A replay store in one SQLite file.")
      .def(py::init([](py::handle path, py::handle busy_timeout_ms, SqliteSynchronous synchronous,
                       py::handle max_page_count) {
             // os.fspath accepts str and path-like objects, and the result is then read through
             // c_string_from_python.
             const std::string file = c_string_from_python(
                 py::module_::import("os").attr("fspath")(path), "SqliteReplayStore.path");
             SqliteReplayStoreOptions options;
             // Uses the same non-negative, int64-capped conversion as the summariser timeouts, so
             // the cast cannot overflow.
             options.busy_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(
                 unsigned_from_python(busy_timeout_ms, "SqliteReplayStore.busy_timeout_ms",
                                      std::numeric_limits<std::int64_t>::max())));
             options.synchronous = synchronous;
             options.max_page_count =
                 Conv<std::uint32_t>::from(max_page_count, "SqliteReplayStore.max_page_count");
             // The store is opened with the GIL released, so other Python threads keep running
             // while the file is opened.
             return without_gil([&] { return std::make_unique<SqliteReplayStore>(file, options); });
           }),
           py::arg("path"), py::kw_only(),
           py::arg("busy_timeout_ms") = SqliteReplayStoreOptions{}.busy_timeout.count(),
           py::arg("synchronous") = SqliteReplayStoreOptions{}.synchronous,
           py::arg("max_page_count") = SqliteReplayStoreOptions{}.max_page_count);
#endif

#ifdef CONTEXT_GOVERNOR_PYTHON_POSTGRES
  // Default-constructed options supply the schema and table defaults for the keyword arguments.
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
             // The connection is made with the GIL released, so a slow connect does not block
             // other Python threads.
             return without_gil(
                 [&] { return std::make_unique<PostgresReplayStore>(conninfo, options); });
           }),
           py::arg("conninfo"), py::kw_only(), py::arg("schema") = postgres_defaults.schema,
           py::arg("table") = postgres_defaults.table);
#endif
}

}  // namespace Quillon::Core::Orchestration::Python
