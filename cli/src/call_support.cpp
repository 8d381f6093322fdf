/*
 * Holds the command-line helpers that govern and fit share. One chooses the transform program or
 * model-server summariser the options name. Another wraps a replay store so the transform program
 * is finished before any record is committed. The last writes a result document to standard
 * output, with an exit status that depends on whether it was written and whether records were
 * already stored.
 */
#include "call_support.h"

#include <unistd.h>  // write, STDOUT_FILENO

#include <cerrno>    // errno
#include <chrono>    // std::chrono::milliseconds
#include <cstring>   // std::strerror
#include <iostream>  // std::cerr

#include "model_server.h"

namespace Quillon::Core::Orchestration::Cli {
namespace {

// Writes all of `text` to standard output; returns 0 or the errno.
int write_output(std::string_view text) {
  while (!text.empty()) {
    // write may take only part of the text, so the loop drops what was written and tries again.
    // EINTR is retried and any other failure returns its errno.
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

void finish_program(TransformCommand& program) {
  try {
    program.finish();
  } catch (const std::runtime_error& e) {
    // Only runtime_error is recast, so callers report it as a transform failure; other exceptions
    // pass through unchanged.
    throw TransformFault(e.what());
  }
}

std::optional<TransformProvenance> FinishingBackend::lookup(std::string_view operation_identity) {
  return store_.lookup(operation_identity);
}

void FinishingBackend::commit(std::span<const TransformProvenance* const> records) {
  // Finishing first means a program fault throws before store_.commit, so none of the call's
  // records are stored.
  finish_program(program_);
  store_.commit(records);
}

void FinishingBackend::for_each(const std::function<void(const TransformProvenance&)>& visit) {
  store_.for_each(visit);
}

std::unique_ptr<IContextTransform> make_transform(const GovernOptions& options) {
  if (!options.transform_command.empty() && !options.summariser_url.empty()) {
    throw UsageError("--transform-command and --summariser-url exclude each other");
  }
  if (!options.transform_command.empty()) {
    try {
      return std::make_unique<TransformCommand>(
          options.transform_command, std::chrono::milliseconds(options.transform_timeout_ms),
          options.transform_reply_limit);
    } catch (const std::runtime_error& e) {
      throw UsageError(e.what());
    }
  }
  if (!options.summariser_url.empty()) {
    return make_model_server_summariser(
        {options.summariser_url, options.summariser_api, options.summariser_model,
         options.summariser_key_env, options.summariser_timeout_ms, options.summariser_input_limit,
         options.summariser_tokenizer_model});
  }
  // Neither option given: the call runs with no transform.
  return nullptr;
}

int write_call_result(const OrderedJson& document, bool one_line, std::size_t stored,
                      bool found_errors, const std::function<void()>& after) {
  int error = 0;
  write_document(document, one_line, [&error](std::string_view text) {
    // After the first failure, later chunks are skipped, so the errno reported is the first one.
    if (error == 0) error = write_output(text);
  });
  // after still runs when standard output failed.
  if (after) after();
  if (error != 0) {
    // Nothing stored yet means a usage error. Once records are committed, the result can still be
    // had by replay, so the failure gets its own exit status.
    if (stored == 0) {
      throw UsageError(std::string("cannot write standard output: ") + std::strerror(error));
    }
    std::cerr << "context-governor: cannot write standard output: " << std::strerror(error)
              << "; the call was committed: its " << stored
              << (stored == 1 ? " new transform record is" : " new transform records are")
              << " in the store, and the same request with --replay gives its result\n";
    return kExitUnwritten;
  }
  return found_errors ? kExitFound : kExitOk;
}

}  // namespace Quillon::Core::Orchestration::Cli
