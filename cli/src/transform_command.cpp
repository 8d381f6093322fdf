#include "transform_command.h"

#include <fcntl.h>     // fcntl, O_CLOEXEC, O_NONBLOCK
#include <poll.h>      // poll
#include <signal.h>    // kill, killpg, sigaction, SIGKILL, SIGPIPE, sigset_t
#include <spawn.h>     // posix_spawnp, POSIX_SPAWN_SETPGROUP
#include <sys/wait.h>  // waitid, waitpid
#include <unistd.h>    // pipe2, read, write, close

#include <atomic>       // std::atomic
#include <cerrno>       // errno
#include <chrono>       // std::chrono::steady_clock
#include <cstring>      // std::strerror
#include <stdexcept>    // std::runtime_error
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <thread>       // std::this_thread::sleep_for

#include "json_codec.h"

extern char** environ;

namespace Quillon::Core::Orchestration::Cli {
namespace {

using Clock = std::chrono::steady_clock;

// How long a program whose input was closed may take to exit on its own.
constexpr std::chrono::milliseconds kExitGrace{2000};

std::string errno_text(int error) { return std::strerror(error); }

class SpawnResources {
 public:
  SpawnResources() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnResources() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnResources(const SpawnResources&) = delete;
  SpawnResources& operator=(const SpawnResources&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// The process group of the running program, for the signal handler below.
std::atomic<pid_t> running_group{-1};

// A signal that ends this process ends the program's group first: the group
// is not the terminal's, so it would not get the signal itself.
extern "C" void end_group_and_die(int signal_number) {
  const pid_t group = running_group.load();
  if (group > 0) killpg(group, SIGKILL);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void forward_fatal_signals() {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction current {};
    // A signal the caller chose to ignore stays ignored.
    if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = end_group_and_die;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace

TransformCommand::TransformCommand(const std::vector<std::string>& argv,
                                   std::chrono::milliseconds timeout, std::size_t reply_limit)
    : timeout_(timeout), reply_limit_(reply_limit) {
  if (argv.empty()) throw std::runtime_error("no transform command given");
  int input[2];   // the program's standard input
  int output[2];  // the program's standard output
  if (pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + errno_text(errno));
  if (pipe2(output, O_CLOEXEC) != 0) {
    const int error = errno;
    close(input[0]);
    close(input[1]);
    throw std::runtime_error("pipe: " + errno_text(error));
  }
  SpawnResources spawn;
  posix_spawn_file_actions_adddup2(&spawn.actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&spawn.actions, output[1], STDOUT_FILENO);
  // This process ignores SIGPIPE; the program gets the usual default.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);
  // A group of its own, so that ending it ends whatever it started.
  posix_spawnattr_setpgroup(&spawn.attributes, 0);
  posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  forward_fatal_signals();

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const int error =
      posix_spawnp(&pid_, args[0], &spawn.actions, &spawn.attributes, args.data(), environ);
  close(input[0]);
  close(output[1]);
  to_child_ = input[1];
  from_child_ = output[0];
  if (error != 0) {
    pid_ = -1;
    end();
    throw std::runtime_error("cannot start transform command " + argv[0] + ": " +
                             errno_text(error));
  }
  running_group.store(pid_);
  // Writes must never block past the timeout when the program stops reading.
  fcntl(to_child_, F_SETFL, fcntl(to_child_, F_GETFL) | O_NONBLOCK);
}

TransformCommand::~TransformCommand() { end(); }

void TransformCommand::broke(const std::string& why) {
  broken_ = true;
  throw std::runtime_error(why);
}

// Where the first line of pending_ ends, or npos; checks only bytes not
// checked before.
std::size_t TransformCommand::line_end() {
  const std::size_t end = pending_.find('\n', scanned_);
  scanned_ = end == pending_.npos ? pending_.size() : end;
  if (scanned_ > reply_limit_) {
    broke("transform command sent a line longer than " + std::to_string(reply_limit_) +
          " bytes (--transform-reply-limit)");
  }
  return end;
}

std::string TransformCommand::take_line(std::size_t end) {
  std::string line = pending_.substr(0, end);
  // Bytes past the line feed were never searched, so the search starts over.
  pending_.erase(0, end + 1);
  scanned_ = 0;
  return line;
}

std::string TransformCommand::exit_description() {
  int status = 0;
  if (pid_ < 0 || !stop(kExitGrace, status)) return "transform command closed its output";
  if (WIFEXITED(status)) {
    return "transform command exited with status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return "transform command was killed by signal " + std::to_string(WTERMSIG(status));
  }
  return "transform command ended";
}

TransformResult TransformCommand::apply(const TransformRequest& request) {
  const std::uint64_t id = asked_ + 1;
  const std::string line = exchange(compact(write_transform_request(id, request)));
  TransformReply reply;
  try {
    reply = read_transform_reply(parse_document(line));
  } catch (const InputError& e) {
    broke(std::string("transform command sent a malformed reply: ") + e.what());
  }
  check_reply(id, reply.id, reply.failed, reply.error);
  return std::move(reply.result);
}

std::string TransformCommand::summarise_text(std::string_view transcript,
                                             std::uint64_t target_tokens) {
  const std::uint64_t id = asked_ + 1;
  const std::string line = exchange(compact(write_text_request(id, transcript, target_tokens)));
  TextReply reply;
  try {
    reply = read_text_reply(parse_document(line));
  } catch (const InputError& e) {
    broke(std::string("transform command sent a malformed reply: ") + e.what());
  }
  check_reply(id, reply.id, reply.failed, reply.error);
  return std::move(reply.text);
}

void TransformCommand::check_reply(std::uint64_t id, std::uint64_t reply_id, bool failed,
                                   const std::string& error) {
  // Every earlier request was answered before this one was sent.
  if (reply_id != 0 && reply_id < id) {
    broke("transform command answered request " + std::to_string(reply_id) + " twice");
  }
  if (reply_id != id) {
    broke("transform command replied to request " + std::to_string(reply_id) +
          ", which was never sent");
  }
  if (failed) broke(error);
}

std::string TransformCommand::exchange(const std::string& line) {
  if (broken_) throw std::runtime_error("transform command failed earlier");
  if (finished_) throw std::runtime_error("transform command was finished");
  // Whatever the program wrote before this request was sent cannot answer it.
  drain();
  if (!pending_.empty()) unasked_line();
  ++asked_;
  std::string_view unsent = line;
  const auto deadline = Clock::now() + timeout_;

  std::size_t end_of_line;
  while ((end_of_line = line_end()) == pending_.npos || !unsent.empty()) {
    pollfd fds[2] = {{from_child_, POLLIN, 0}, {to_child_, POLLOUT, 0}};
    const nfds_t count = unsent.empty() ? 1 : 2;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int ready = left.count() > 0 ? poll(fds, count, static_cast<int>(left.count())) : 0;
    if (ready < 0) {
      if (errno == EINTR) continue;
      broke("poll: " + errno_text(errno));
    }
    if (ready == 0) {
      broke("transform command gave no reply within " + std::to_string(timeout_.count()) + " ms");
    }
    if (count == 2 && fds[1].revents != 0) {
      const ssize_t n = write(to_child_, unsent.data(), unsent.size());
      if (n > 0) {
        unsent.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // EPIPE: the program closed its input, which is as good as gone.
        broke(errno == EPIPE ? exit_description() : "write: " + errno_text(errno));
      }
    }
    if (fds[0].revents != 0) {
      char buffer[65536];
      const ssize_t n = read(from_child_, buffer, sizeof buffer);
      if (n > 0) {
        pending_.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        broke(exit_description());
      } else if (errno != EAGAIN && errno != EINTR) {
        broke("read: " + errno_text(errno));
      }
    }
  }

  return take_line(end_of_line);
}

void TransformCommand::unasked_line() {
  const std::size_t end = pending_.find('\n');
  std::uint64_t id = 0;
  try {
    const Json line = parse_document(
        std::string_view(pending_).substr(0, end == pending_.npos ? pending_.size() : end));
    // A reply of either mode.
    try {
      id = read_transform_reply(line).id;
    } catch (const InputError&) {
      id = read_text_reply(line).id;
    }
  } catch (const InputError&) {
    // Not a reply at all.
  }
  if (id != 0 && id <= asked_) {
    broke("transform command answered request " + std::to_string(id) + " twice");
  }
  broke("transform command wrote a line it was not asked for");
}

void TransformCommand::drain() {
  for (;;) {
    pollfd fds[1] = {{from_child_, POLLIN, 0}};
    const int ready = poll(fds, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    char buffer[65536];
    const ssize_t n = read(from_child_, buffer, sizeof buffer);
    if (n <= 0) return;  // an end or a fault shows when the reply is awaited
    pending_.append(buffer, static_cast<std::size_t>(n));
    if (line_end() != pending_.npos) return;
  }
}

void TransformCommand::finish() {
  if (broken_) throw std::runtime_error("transform command failed earlier");
  if (finished_) return;
  finished_ = true;
  if (to_child_ >= 0) close(to_child_);
  to_child_ = -1;
  const auto deadline = Clock::now() + kExitGrace;
  for (;;) {
    if (line_end() != pending_.npos) unasked_line();
    pollfd fds[1] = {{from_child_, POLLIN, 0}};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int ready = left.count() > 0 ? poll(fds, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    // A program still running in silence is ended by the destructor, which
    // need not give it another moment.
    if (ready == 0) grace_spent_ = true;
    if (ready <= 0) break;
    char buffer[65536];
    const ssize_t n = read(from_child_, buffer, sizeof buffer);
    if (n > 0) {
      pending_.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;
    }
  }
  if (!pending_.empty()) unasked_line();
}

bool TransformCommand::stop(std::chrono::milliseconds wait, int& status) noexcept {
  // Waiting without reaping keeps the program's id, and so its group's id,
  // from being reused until the group is killed.
  const auto deadline = Clock::now() + wait;
  bool exited = false;
  for (;;) {
    siginfo_t info{};
    const int waited = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (waited == 0 && info.si_pid == pid_) {
      exited = true;
      break;
    }
    if ((waited < 0 && errno != EINTR) || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Whatever it started goes with it; a program that left its group is
  // still killed by its own id.
  killpg(pid_, SIGKILL);
  kill(pid_, SIGKILL);
  // Once reaped, the id may be reused: the signal handler must not use it.
  running_group.store(-1);
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return exited;
}

void TransformCommand::end() noexcept {
  // Closing both pipes first lets a program blocked on either of them go on
  // to see end of input and exit.
  if (to_child_ >= 0) close(to_child_);
  if (from_child_ >= 0) close(from_child_);
  to_child_ = from_child_ = -1;
  if (pid_ < 0) return;
  int status = 0;
  // A program that failed once is not trusted to exit by itself.
  stop(broken_ || grace_spent_ ? std::chrono::milliseconds(0) : kExitGrace, status);
}

}  // namespace Quillon::Core::Orchestration::Cli
