#include "transform_command.h"

#include <fcntl.h>     // fcntl, O_CLOEXEC, O_NONBLOCK
#include <poll.h>      // poll
#include <signal.h>    // kill, SIGKILL, SIGPIPE, sigset_t
#include <spawn.h>     // posix_spawnp
#include <sys/wait.h>  // waitpid
#include <unistd.h>    // pipe2, read, write, close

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

// Waits up to `limit` for `pid` to end; returns whether it was reaped.
bool reap_within(pid_t pid, std::chrono::milliseconds limit, int& status) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return done == pid;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

TransformCommand::TransformCommand(const std::vector<std::string>& argv,
                                   std::chrono::milliseconds timeout)
    : timeout_(timeout) {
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
  posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGDEF);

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
  // Writes must never block past the timeout when the program stops reading.
  fcntl(to_child_, F_SETFL, fcntl(to_child_, F_GETFL) | O_NONBLOCK);
}

TransformCommand::~TransformCommand() { end(); }

void TransformCommand::broke(const std::string& why) {
  broken_ = true;
  throw std::runtime_error(why);
}

std::string TransformCommand::exit_description() {
  int status = 0;
  if (pid_ < 0 || !reap_within(pid_, kExitGrace, status)) {
    return "transform command closed its output";
  }
  pid_ = -1;
  if (WIFEXITED(status)) {
    return "transform command exited with status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return "transform command was killed by signal " + std::to_string(WTERMSIG(status));
  }
  return "transform command ended";
}

TransformResult TransformCommand::apply(const TransformRequest& request) {
  if (broken_) throw std::runtime_error("transform command failed earlier");
  const std::string line = compact(write_transform_request(request));
  std::string_view unsent = line;
  const auto deadline = Clock::now() + timeout_;

  std::size_t end_of_line;
  while ((end_of_line = pending_.find('\n')) == pending_.npos || !unsent.empty()) {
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

  const std::string reply_line = pending_.substr(0, end_of_line);
  pending_.erase(0, end_of_line + 1);
  TransformReply reply;
  try {
    reply = read_transform_reply(parse_document(reply_line));
  } catch (const InputError& e) {
    broke(std::string("transform command sent a malformed reply: ") + e.what());
  }
  if (reply.failed) broke(reply.error);
  return std::move(reply.result);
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
  if (broken_ || !reap_within(pid_, kExitGrace, status)) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

}  // namespace Quillon::Core::Orchestration::Cli
