#include "report_command.h"

#include <cerrno>    // errno
#include <cstring>   // std::strerror
#include <iostream>  // std::cout
#include <string>    // std::string
#include <utility>   // std::move

#include "commands.h"
#include "context_governor/report.h"

namespace Quillon::Core::Orchestration::Cli {
namespace {

ReportOptions options_for(const std::string& request_name) {
  ReportOptions options;
  options.title = "Context governor report: " + request_name;
  return options;
}

}  // namespace

ReportOutput::ReportOutput(std::string path) : path_(std::move(path)) {
  if (path_ == "-") return;
  file_.open(path_, std::ios::binary | std::ios::trunc);
  if (!file_) throw UsageError("cannot write " + path_ + ": " + std::strerror(errno));
}

std::string ReportOutput::render(const GovernRequest& request, const GovernanceResult& result,
                                 const std::string& request_name) {
  return govern_report_html(request.policy, request.segments, result, options_for(request_name));
}

void ReportOutput::write(const std::string& html) {
  if (path_ == "-") {
    std::cout << html;
    return;
  }
  file_ << html;
  file_.close();
  if (!file_) throw UsageError("cannot write " + path_);
}

int run_report(const std::string& request_path, const std::string& result_path,
               const std::string& output_path, std::size_t input_limit) {
  if (request_path == "-" && result_path == "-") {
    throw UsageError("the request and the result cannot both come from standard input");
  }
  const GovernRequest request = read_document(request_path, input_limit, read_request);
  const GovernanceResult result = read_document(result_path, input_limit, [](Json&& document) { return read_result(document); });
  // A picture of one call's inputs with another call's outcome would mislead,
  // so a result that cannot have come from the request is refused.
  const GovernReport report = describe_govern_call(request.policy, request.segments, result);
  if (!report.mismatches.empty()) {
    throw UsageError(source_name(result_path) + " is not the result of " +
                     source_name(request_path) + ": " + report.mismatches.front());
  }
  ReportOutput output(output_path);
  output.write(ReportOutput::render(request, result, source_name(request_path)));
  return kExitOk;
}

}  // namespace Quillon::Core::Orchestration::Cli
