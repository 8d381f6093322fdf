// Writes the report of a chat fit, as the chat front end fills a FitReport
// from its fit result: a tool call and its answer dropped whole, an older
// message shortened with its marker, and the policy hash on standard output.
// With --messages N, the fit of a conversation of N messages instead (the
// older half dropped, the newest of those shortened, each message's text
// about 200 characters), for measuring how large reports write and render.
//
//   fit_sample PAGE.html [--failed | --messages N]

#include <cstddef>   // std::size_t
#include <cstdint>   // std::uint64_t
#include <fstream>   // std::ofstream
#include <iostream>  // std::cout
#include <optional>  // std::nullopt
#include <string>    // std::string, std::stoul, std::to_string
#include <utility>   // std::move

#include "context_governor/identity.h"
#include "context_governor/report.h"

int main(int argc, char** argv) {
  namespace O = Quillon::Core::Orchestration;
  if (argc < 2) return 2;
  const bool failed = argc > 2 && std::string(argv[2]) == "--failed";
  const std::size_t conversation =
      argc > 3 && std::string(argv[2]) == "--messages" ? std::stoul(argv[3]) : 0;

  O::FitReport report;
  report.policy.window = 48;
  report.policy.output_reserve = 8;
  report.policy.overflow_policy = failed ? O::OverflowPolicy::REJECT : O::OverflowPolicy::TRUNCATE;
  report.policy.model_id = "model-7";
  // SYSTEM 12, INPUT 8, HISTORY 20, TOOL 25: 65 against a capacity of 40.
  report.before.by_category = {12, 8, 20, 0, 25};
  report.before.prompt_total = 65;
  report.before.kv_total = 65;
  report.before.output_reserve = 8;
  using F = O::MessageFate;
  using C = O::SegmentCategory;
  report.messages = {
      {"system", "You answer in one line.", "messages[0]", C::SYSTEM, F::KEPT, 0, 0, "", 0, ""},
      {"assistant", "<tool_calls: lookup(\"weather\")>", "messages[1]", C::TOOL, F::DROPPED,
       std::nullopt, 0, "", 0, ""},
      {"tool", "{\"temperature\": 21, \"sky\": \"<b>clear</b>\"}", "messages[1]", C::TOOL,
       F::DROPPED, std::nullopt, 0, "", 0, ""},
      {"user", "Before that, here is a long story about the sea " + std::string(200, '~'),
       "messages[3]", C::HISTORY, F::SHORTENED, 1, 12, "", 0, ""},
      {"user", "And now: what is the weather?", "messages[4]", C::INPUT, F::KEPT, 2, 0, "", 0, ""},
  };
  if (conversation != 0) {
    report.messages.clear();
    const std::size_t dropped = conversation / 2;
    std::uint64_t sent = 0;
    for (std::size_t i = 0; i < conversation; ++i) {
      O::ReportedMessage m{i % 2 == 0 ? "user" : "assistant",
                           "Message " + std::to_string(i) +
                               ": and so the conversation goes on, turn after turn, " +
                               std::string(140, '~'),
                           "messages[" + std::to_string(i) + "]",
                           i == 0 ? C::SYSTEM : C::HISTORY,
                           F::KEPT,
                           std::nullopt,
                           0,
                           "",
                           0,
                           ""};
      if (i != 0 && i < dropped) m.fate = F::DROPPED;
      if (i != 0 && i + 1 == dropped) {
        m.fate = F::SHORTENED;
        m.tokens_cut = 30;
      }
      if (m.fate != F::DROPPED) m.output_index = sent++;
      report.messages.push_back(std::move(m));
    }
  }
  if (failed) {
    for (O::ReportedMessage& message : report.messages) {
      message.fate = F::DROPPED;
      message.output_index.reset();
      message.tokens_cut = 0;
    }
    report.errors = {"context budget exceeded by 25 tokens"};
  } else {
    O::TokenAccounting after;
    after.by_category = {12, 8, 10, 0, 0};
    after.prompt_total = 30;
    after.kv_total = 30;
    after.output_reserve = 8;
    report.after = after;
  }
  O::complete_fit_report(report);
  O::ReportOptions options;
  options.title = "Context governor report: a chat fit";
  std::ofstream(argv[1], std::ios::binary) << O::report_html(report, options);
  std::cout << O::decimal_text(report.policy_hash) << "\n";
  return 0;
}
