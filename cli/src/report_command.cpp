/*
 * Turns a govern call, or a chat fit, into one HTML page and sends it to a file or to standard
 * output. render builds the page from a request and its result. render_fit first gathers a
 * FitReport row by row from the messages, the optional provider rows and the fit's per-message
 * report. write then sends the page. run_report reads a saved request and result, refuses a pair
 * that do not match, and only then opens the output.
 */
#include "report_command.h"

#include <cerrno>    // errno
#include <cstring>   // std::strerror
#include <iostream>  // std::cout
#include <span>      // std::span
#include <string>    // std::string
#include <utility>   // std::move

#include "commands.h"
#include "context_governor/report.h"

namespace Quillon::Core::Orchestration::Cli {
namespace {

// Both renderers title the page with the request's name.
ReportOptions options_for(const std::string& request_name) {
  ReportOptions options;
  options.title = "Context governor report: " + request_name;
  return options;
}

}  // namespace

ReportOutput::ReportOutput(std::string path) : path_(std::move(path)) {
  // For "-" no file is opened, and write() goes to standard output.
  if (path_ == "-") return;
  // Truncation happens here, at construction, so an existing file is emptied even if no report is
  // later written.
  file_.open(path_, std::ios::binary | std::ios::trunc);
  if (!file_) throw UsageError("cannot write " + path_ + ": " + std::strerror(errno));
}

std::string ReportOutput::render(const GovernRequest& request, const GovernanceResult& result,
                                 const std::string& request_name) {
  return govern_report_html(request.policy, request.segments, result, options_for(request_name));
}

namespace {

TokenAccounting accounting_of(const ChatTokenTotals& totals, const ContextPolicy& policy) {
  TokenAccounting accounting;
  accounting.by_category = totals.by_category;
  accounting.prompt_total = totals.total;
  // Both the prompt total and the KV total take the same count, totals.total.
  accounting.kv_total = totals.total;
  accounting.output_reserve = policy.output_reserve;
  return accounting;
}

MessageFate fate_of(ChatFate fate) {
  switch (fate) {
    case ChatFate::KEPT: return MessageFate::KEPT;
    case ChatFate::SHORTENED: return MessageFate::SHORTENED;
    case ChatFate::DROPPED: return MessageFate::DROPPED;
    case ChatFate::SUMMARISED: return MessageFate::SUMMARISED;
    case ChatFate::EXTERNALISED: return MessageFate::EXTERNALISED;
  }
  // Reached only for a value outside the five enumerators, which is reported as dropped.
  return MessageFate::DROPPED;
}

}  // namespace

std::string ReportOutput::render_fit(const ContextPolicy& policy, const nlohmann::json& messages,
                                     const std::vector<ChatRequestRow>* rows,
                                     const ChatFitResult& result,
                                     const std::string& request_name) {
  FitReport report;
  report.policy = policy;
  report.before = accounting_of(result.before, policy);
  // Only a fit that produced messages has an after count and cache figures; otherwise they keep
  // their defaults.
  if (result.messages) {
    report.after = accounting_of(result.after, policy);
    report.cache = FitCacheReport{result.cut_moved, result.stable_prefix_tokens,
                                  result.headroom_tokens};
  }
  report.errors = result.errors;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const nlohmann::json& message = messages[i];
    ReportedMessage row;
    // Provider rows are used only when given and long enough to cover index i; otherwise role and
    // text come from the message itself and source stays unset.
    if (rows != nullptr && i < rows->size()) {
      row.role = (*rows)[i].role;
      row.text = (*rows)[i].text;
      row.source = (*rows)[i].source;
    } else {
      const auto role = message.find("role");
      if (role != message.end() && role->is_string()) row.role = role->get<std::string>();
      // The text a summariser would be shown for this message alone.
      row.text = chat_transcript(std::span<const nlohmann::json>(&message, 1));
      // One trailing line feed of the transcript is dropped.
      if (!row.text.empty() && row.text.back() == '\n') row.text.pop_back();
    }
    // Messages past the end of the fit's report have no entry.
    if (i < result.report.size()) {
      const ChatMessageReport& entry = result.report[i];
      row.unit = entry.unit;
      row.category = entry.category;
      row.fate = fate_of(entry.fate);
      if (entry.output_index) row.output_index = *entry.output_index;
      row.tokens_cut = entry.tokens_cut;
      row.operation_identity = entry.operation_identity;
      row.loss = entry.loss;
    } else {
      // A refused fit sends nothing.
      row.fate = MessageFate::DROPPED;
    }
    report.messages.push_back(std::move(row));
  }
  complete_fit_report(report);
  return report_html(report, options_for(request_name));
}

void ReportOutput::write(const std::string& html) {
  if (path_ == "-") {
    std::cout << html;
    return;
  }
  file_ << html;
  // Closing flushes, so a failed write or flush shows in the stream state checked next.
  file_.close();
  if (!file_) throw UsageError("cannot write " + path_);
}

int run_report(const std::string& request_path, const std::string& result_path,
               const std::string& output_path, std::size_t input_limit) {
  // Standard input can be read only once, so the two documents cannot share it.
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
  // The output is opened only after the pair is accepted, so a mismatch never truncates an
  // existing file.
  ReportOutput output(output_path);
  output.write(ReportOutput::render(request, result, source_name(request_path)));
  return kExitOk;
}

}  // namespace Quillon::Core::Orchestration::Cli
