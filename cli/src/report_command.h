// The report of a govern call as one HTML page (context_governor/report.h):
// `govern --report FILE` for the call it runs, `report REQUEST RESULT` for a
// saved one.
#pragma once

#include <fstream>  // std::ofstream
#include <string>   // std::string
#include <vector>   // std::vector

#include "context_governor/chat.h"
#include "context_governor/chat_request.h"
#include "context_governor/context.h"
#include "json_codec.h"

namespace Quillon::Core::Orchestration::Cli {

// Where a report goes: a file, opened before any work is done so that a
// path that cannot be written fails the command before a store is touched,
// or standard output for "-".
class ReportOutput {
 public:
  // Throws UsageError when the file cannot be opened.
  explicit ReportOutput(std::string path);

  // The report of the call, made while the request and the result are at
  // hand; write() then sends it.
  [[nodiscard]] static std::string render(const GovernRequest& request,
                                          const GovernanceResult& result,
                                          const std::string& request_name);

  // The report of a chat fit of `messages` under `policy`. For a request
  // body, `rows` (one per message, as chat_request_messages reads them) give
  // each row's role, text and source in the provider's own terms.
  [[nodiscard]] static std::string render_fit(const ContextPolicy& policy,
                                              const nlohmann::json& messages,
                                              const std::vector<ChatRequestRow>* rows,
                                              const ChatFitResult& result,
                                              const std::string& request_name);

  // Writes `html`; throws UsageError when it cannot.
  void write(const std::string& html);

 private:
  std::string path_;
  std::ofstream file_;
};

// `report REQUEST RESULT [-o FILE]`: exit 0 when written, 2 when an input
// cannot be read or the result is not the result of the request.
int run_report(const std::string& request_path, const std::string& result_path,
               const std::string& output_path, std::size_t input_limit);

}  // namespace Quillon::Core::Orchestration::Cli
