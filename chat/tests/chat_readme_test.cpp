// The README's "Chat messages" section shows examples/chat/main.cpp as it is
// and the output that program prints.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The body of the first fenced block opened by `fence` after `from`.
std::string block(const std::string& text, std::size_t from, const std::string& fence) {
  const std::size_t open = text.find("\n" + fence + "\n", from);
  if (open == std::string::npos) return "";
  const std::size_t start = open + fence.size() + 2;
  const std::size_t close = text.find("\n```\n", start - 1);
  return text.substr(start, close + 1 - start);
}

TEST(ChatReadme, ShowsTheExampleAndWhatItPrints) {
  const std::string readme = read(CONTEXT_GOVERNOR_README);
  const std::size_t section = readme.find("\n## Chat messages\n");
  ASSERT_NE(section, std::string::npos);
  const std::string source = block(readme, section, "```cpp");
  EXPECT_EQ(source, read(CONTEXT_GOVERNOR_CHAT_EXAMPLE_SOURCE));

  FILE* program = popen(CONTEXT_GOVERNOR_CHAT_EXAMPLE, "r");
  ASSERT_NE(program, nullptr);
  std::string printed;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, program)) > 0;) printed.append(buffer, n);
  EXPECT_EQ(pclose(program), 0);
  const std::size_t after_source = readme.find(source, section) + source.size();
  EXPECT_EQ(block(readme, after_source, "```text"), printed);
}

}  // namespace
