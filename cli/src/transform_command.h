// A transform served by a program of the caller's own, spoken to in JSON
// Lines over its standard input and output: one request line per segment
// (write_transform_request), one reply line back ({"tokens":[...],"loss":N}
// or {"error":"text"}).
//
// The program is started once, directly by argv (no shell), when the object
// is made, and ended when it is destroyed: its input is closed, it gets a
// moment to exit, and then it is killed and reaped. Its standard error is
// the command's own.
#pragma once

#include <sys/types.h>  // pid_t

#include <chrono>  // std::chrono::milliseconds
#include <string>  // std::string
#include <vector>  // std::vector

#include "context_governor/transform.h"

namespace Quillon::Core::Orchestration::Cli {

class TransformCommand final : public IContextTransform {
 public:
  // Starts argv[0] (looked up in PATH when it holds no "/") with argv.
  // Throws std::runtime_error when it cannot be started.
  TransformCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);
  ~TransformCommand() override;
  TransformCommand(const TransformCommand&) = delete;
  TransformCommand& operator=(const TransformCommand&) = delete;

  // Sends one request and waits at most the timeout for the reply. A reply
  // of {"error":...}, a malformed reply, an early exit or the timeout throws
  // std::runtime_error; after any of them the program is not asked again.
  TransformResult apply(const TransformRequest& request) override;

 private:
  [[noreturn]] void broke(const std::string& why);
  std::string exit_description();
  void end() noexcept;

  std::chrono::milliseconds timeout_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;  // bytes read past the last reply line
  bool broken_ = false;
};

}  // namespace Quillon::Core::Orchestration::Cli
