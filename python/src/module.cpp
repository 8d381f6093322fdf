// The Python module context_governor._context_governor: the library's
// records and calls under their C++ names, bound by the files beside this
// one (see binding.h).
#include "binding.h"

PYBIND11_MODULE(_context_governor, m) {
  using namespace Quillon::Core::Orchestration::Python;
  m.doc() = "context-governor: decides what goes into a language model's context window.";
  m.attr("__version__") = CONTEXT_GOVERNOR_VERSION;

  bind_records(m);
  bind_graph(m);
  bind_identity(m);
  bind_stores(m);
  bind_engines(m);
#ifdef CONTEXT_GOVERNOR_PYTHON_CHAT
  bind_chat(m);
#endif
  bind_govern(m);
}
