// Reading the fenced blocks of a Markdown page, for the tests that check
// that a page shows an example program as it is and what it prints.
#pragma once

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace context_governor_test {

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Where the heading line `heading` ("## Calling `govern`") starts, or npos.
inline std::size_t heading_at(const std::string& page, const std::string& heading) {
  if (page.rfind(heading + "\n", 0) == 0) return 0;
  const std::size_t at = page.find("\n" + heading + "\n");
  return at == std::string::npos ? at : at + 1;
}

// Where the body of the first block opened by the line `fence` ("```cpp")
// at or after `from` starts, or npos.
inline std::size_t block_at(const std::string& page, std::size_t from, const std::string& fence) {
  const std::size_t open = page.find("\n" + fence + "\n", from == 0 ? 0 : from - 1);
  return open == std::string::npos ? open : open + fence.size() + 2;
}

// The body of the first block opened by `fence` at or after `from`, every
// line with its line feed; "" when there is none.
inline std::string block(const std::string& page, std::size_t from, const std::string& fence) {
  const std::size_t start = block_at(page, from, fence);
  if (start == std::string::npos) return "";
  const std::size_t close = page.find("\n```\n", start - 1);
  if (close == std::string::npos) return "";
  return page.substr(start, close + 1 - start);
}

// What `command` writes to standard output; `status` gets its exit status.
inline std::string output_of(const std::string& command, int& status) {
  std::string printed;
  FILE* program = popen(command.c_str(), "r");
  if (program == nullptr) {
    status = -1;
    return printed;
  }
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, program)) > 0;) printed.append(buffer, n);
  status = pclose(program);
  return printed;
}

}  // namespace context_governor_test
