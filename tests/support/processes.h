// Child processes and record batches for the stores' tests, which prove
// what holds across processes: restarts, kills and concurrent writers.
#pragma once

#include <sys/types.h>  // pid_t
#include <sys/wait.h>   // waitpid
#include <unistd.h>     // fork, _exit

#include <cstdio>      // std::fflush
#include <exception>   // std::exception
#include <functional>  // std::function
#include <iostream>    // std::cerr
#include <vector>      // std::vector

#include "context_governor/transform.h"

namespace Quillon::Core::Orchestration::Testing {

// Runs `body` in a forked child and returns the child's pid; the child's exit
// status is body's result, or 1 when it throws. The child leaves through
// _exit, so no destructor of the parent's objects runs twice; the caller
// holds no store open across the fork that the child uses.
inline pid_t spawn(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  int status = 1;
  try {
    status = body();
  } catch (const std::exception& e) {
    std::cerr << "child failed: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "child failed\n";
  }
  _exit(status);
}

// The exit status of a child, or -signal when a signal ended it.
inline int wait_for(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1000;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1001;
}

// The batch that IReplayBackend::commit takes.
inline std::vector<const TransformProvenance*> pointers(
    const std::vector<TransformProvenance>& records) {
  std::vector<const TransformProvenance*> out;
  for (const TransformProvenance& r : records) out.push_back(&r);
  return out;
}

}  // namespace Quillon::Core::Orchestration::Testing
