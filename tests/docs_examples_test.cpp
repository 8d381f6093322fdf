// The pages show the example programs as they are, and what each prints.
#include <gtest/gtest.h>

#include <string>

#include "support/doc_blocks.h"

namespace {

using context_governor_test::block;
using context_governor_test::block_at;
using context_governor_test::heading_at;
using context_governor_test::output_of;
using context_governor_test::read_text;

struct Example {
  const char* page;     // relative to the repository
  const char* heading;  // the section that shows it
  const char* source;   // the program's source as the page shows it; "" when not shown
  const char* program;  // the program built from it
};

TEST(DocsExamples, PagesShowTheProgramsAndWhatTheyPrint) {
  const std::string root = CONTEXT_GOVERNOR_SOURCE_DIR;
  const Example examples[] = {
      {"README.md", "### C++", "examples/govern/main.cpp", CONTEXT_GOVERNOR_GOVERN_EXAMPLE},
      {"docs/core.md", "## Calling `govern`", "examples/govern/main.cpp",
       CONTEXT_GOVERNOR_GOVERN_EXAMPLE},
      {"docs/packaging.md", "### `examples/summarise`", "", CONTEXT_GOVERNOR_SUMMARISE_EXAMPLE},
  };
  for (const Example& example : examples) {
    SCOPED_TRACE(std::string(example.page) + " " + example.heading);
    const std::string page = read_text(root + "/" + example.page);
    std::size_t at = heading_at(page, example.heading);
    ASSERT_NE(at, std::string::npos);
    if (*example.source != '\0') {
      const std::string source = block(page, at, "```cpp");
      EXPECT_EQ(source, read_text(root + "/" + example.source));
      at = block_at(page, at, "```cpp") + source.size();
    }
    int status = 0;
    const std::string printed = output_of(example.program, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(block(page, at, "```text"), printed);
  }
}

}  // namespace
