// The same checks the input passed, on the list about to be returned, before
// a message is copied or moved: a refused call leaves the caller's list as
// it was. The input's own messages passed the shape checks already; the
// rendered ones are checked here, and the list as a whole.
#include "deciding.h"
#include "message_checks.h"
#include "provider_rules.h"

namespace Quillon::Core::Orchestration::detail {

bool check_output(Deciding& d) {
  ChatFitResult& result = d.result;
  Decision& decision = d.decision;
  // Each output message's fields: the input's own, or a rendered message's,
  // kept beside it.
  std::vector<const Fields*> output_fields;
  output_fields.reserve(d.fields.size());
  for (const Placed& p : decision.placed) decision.rendered += !p.dropped && !p.original ? 1 : 0;
  std::vector<Fields> rendered_fields;
  rendered_fields.reserve(decision.rendered);  // output_fields points into it
  std::vector<std::string> output_errors;
  for (Placed& p : decision.placed) {
    if (p.dropped) continue;
    const Unit& unit = decision.units[p.unit];
    for (std::size_t m = unit.first; m < unit.end; ++m) {
      result.report[m].output_index = output_fields.size();
      if (p.original) output_fields.push_back(&d.fields[m]);
    }
    if (p.original) continue;
    // The rendered message's members live in its own heap nodes, which stay
    // put however `placed` is moved.
    rendered_fields.push_back(fields_of(p.rendered));
    output_fields.push_back(&rendered_fields.back());
    check_shape(p.rendered, rendered_fields.back(),
                Path{nullptr, "output", output_fields.size() - 1, true}, d.options, output_errors);
  }
  if (output_errors.empty()) {
    check_rules(FieldsView(std::span<const Fields* const>(output_fields)), "output",
                d.options.profile, output_errors);
  }
  if (!output_errors.empty()) {
    result.errors = std::move(output_errors);
    result.report.clear();
    result.after = {};
    return false;
  }
  decision.size = output_fields.size();
  return true;
}

}  // namespace Quillon::Core::Orchestration::detail
