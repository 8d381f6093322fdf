// Runs the self-check program as a separate process, as a user would, and
// compares its output byte for byte: the capability line is a contract read
// by other tools.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr char kCapabilityLine[] =
    "context-governor budgets=SYSTEM+INPUT+HISTORY+MEMORY+TOOL+KV+OUTPUT "
    "retention=REQUIRED/PROTECTED/EVICTABLE/SUMMARISABLE policies=ALL provenance=COMPLETE "
    "replay=STORED loss=BOUNDED graph-hash=BOUND transaction=ATOMIC\n";

// A file in the temporary directory, removed when the test is done with it.
class TempFile {
 public:
  TempFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "selfcheck-XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    if (fd >= 0) {
      close(fd);
      path_ = pattern;
    }
  }
  ~TempFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

  [[nodiscard]] std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::string path_;
};

struct Outcome {
  bool ran = false;
  int exit_status = -1;
  std::string out;
  std::string err;
};

// The program, behind the cross-compiling emulator when there is one
// (its words separated by '|').
std::vector<std::string> command() {
  std::vector<std::string> words;
  std::stringstream emulator(CONTEXT_GOVERNOR_SELFCHECK_EMULATOR);
  for (std::string word; std::getline(emulator, word, '|');) {
    if (!word.empty()) words.push_back(word);
  }
  words.emplace_back(CONTEXT_GOVERNOR_SELFCHECK_PATH);
  return words;
}

// Runs the program with no arguments, an empty environment, stdin from
// /dev/null and stdout and stderr captured in files.
Outcome run_selfcheck() {
  Outcome outcome;
  TempFile out;
  TempFile err;
  if (out.path().empty() || err.path().empty()) return outcome;

  std::vector<std::string> words = command();
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.path().c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.path().c_str(), O_WRONLY | O_TRUNC, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return outcome;

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return outcome;
  }
  outcome.ran = WIFEXITED(status);
  if (outcome.ran) outcome.exit_status = WEXITSTATUS(status);
  outcome.out = out.contents();
  outcome.err = err.contents();
  return outcome;
}

TEST(Selfcheck, PrintsOnlyTheCapabilityLineAndExitsZero) {
  const Outcome outcome = run_selfcheck();
  ASSERT_TRUE(outcome.ran) << "could not run " << CONTEXT_GOVERNOR_SELFCHECK_PATH;
  EXPECT_EQ(outcome.out, kCapabilityLine);
  EXPECT_EQ(outcome.out.size(), 216u);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.exit_status, 0);
}

}  // namespace
