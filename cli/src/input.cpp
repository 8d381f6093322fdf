#include <fcntl.h>     // open, O_RDONLY, O_CLOEXEC
#include <sys/stat.h>  // fstat, S_ISREG
#include <unistd.h>    // read, close, STDIN_FILENO

#include <algorithm>  // std::min, std::max
#include <cerrno>     // errno
#include <cstring>    // std::strerror
#include <string>     // std::string

#include "commands.h"

namespace Quillon::Core::Orchestration::Cli {

std::string read_input(const std::string& path, std::size_t limit) {
  const bool standard = path == "-";
  const int fd = standard ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw UsageError("cannot read " + path + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    bool own;
    ~Closer() {
      if (own) close(fd);
    }
  } closer{fd, !standard};

  const auto too_large = [&] {
    return UsageError(source_name(path) + ": larger than the input limit of " +
                      std::to_string(limit) + " bytes (--input-limit)");
  };
  std::string text;
  // A file's size is known, so it is read into a buffer of its size; a pipe
  // is read into one that doubles.
  struct stat status {};
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    const auto size = static_cast<std::size_t>(status.st_size);
    if (size > limit) throw too_large();
    text.resize(size + 1);
  }
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) {
      text.resize(std::min(std::max(text.size() * 2, std::size_t{1} << 16), limit + 1));
    }
    const ssize_t n = read(fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw UsageError("cannot read " + source_name(path) + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > limit) throw too_large();
  }
  text.resize(used);
  return text;
}

std::string source_name(const std::string& path) { return path == "-" ? "standard input" : path; }

}  // namespace Quillon::Core::Orchestration::Cli
