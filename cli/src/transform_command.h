// A transform served by a program of the caller's own, spoken to in JSON
// Lines over its standard input and output: one request line per segment
// (write_transform_request, numbered from 1 by its "id"), one reply line back
// that echoes the id ({"id":N,"tokens":[...],"loss":N} or
// {"id":N,"error":"text"}). A reply to another request, a second reply to
// one request or a line nobody asked for fails the transform, so that a
// reply can never be taken for another segment's.
//
// The program is started once, directly by argv (no shell), in a process
// group of its own, when the object is made. finish() closes its input and
// checks that it wrote nothing more; the destructor ends it: it gets a
// moment to exit, and then its whole group (anything it started included) is
// killed and it is reaped. Its standard error is the command's own.
#pragma once

#include <sys/types.h>  // pid_t

#include <chrono>       // std::chrono::milliseconds
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint64_t
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "context_governor/transform.h"

namespace Quillon::Core::Orchestration::Cli {

class TransformCommand final : public IContextTransform {
 public:
  // Starts argv[0] (looked up in PATH when it holds no "/") with argv. A
  // reply line may hold at most `reply_limit` bytes before its line feed.
  // Throws std::runtime_error when it cannot be started.
  TransformCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                   std::size_t reply_limit);
  ~TransformCommand() override;
  TransformCommand(const TransformCommand&) = delete;
  TransformCommand& operator=(const TransformCommand&) = delete;

  // Sends one request and waits at most the timeout for its reply. A reply
  // of {"error":...}, a malformed or overlong reply, a reply to another
  // request, an early exit or the timeout throws std::runtime_error; after
  // any of them the program is not asked again.
  TransformResult apply(const TransformRequest& request) override;

  // fit's text mode, over the same program and with the same checks: sends
  // {"id":N,"transcript":...,"target_tokens":"T"} and returns the text of
  // the reply {"id":N,"text":...} (or throws for {"id":N,"error":...}).
  // A program serves one mode per run.
  std::string summarise_text(std::string_view transcript, std::uint64_t target_tokens);

  // Closes the program's input and reads its output until it ends (at most
  // two seconds). Throws std::runtime_error when it wrote anything, such as
  // a second reply to its last request, or when it failed earlier; called
  // before the replies are trusted, so that a call using them fails instead.
  // apply() may not be called afterwards.
  void finish();

 private:
  [[noreturn]] void broke(const std::string& why);
  // Sends `line` (counted as request asked_ + 1) and returns the reply line.
  std::string exchange(const std::string& line);
  void check_reply(std::uint64_t id, std::uint64_t reply_id, bool failed, const std::string& error);
  void drain();
  std::size_t line_end();
  std::string take_line(std::size_t end);
  std::string exit_description();
  [[noreturn]] void unasked_line();
  bool stop(std::chrono::milliseconds wait, int& status) noexcept;
  void end() noexcept;

  std::chrono::milliseconds timeout_;
  std::size_t reply_limit_;
  pid_t pid_ = -1;  // also the id of its process group
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;      // bytes read past the last reply line
  std::size_t scanned_ = 0;  // leading bytes of pending_ known to hold no line feed
  std::uint64_t asked_ = 0;  // requests sent, each answered but perhaps the last
  bool broken_ = false;
  bool finished_ = false;
  bool grace_spent_ = false;  // finish() waited its two seconds in vain
};

}  // namespace Quillon::Core::Orchestration::Cli
