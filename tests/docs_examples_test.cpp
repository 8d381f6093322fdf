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

#ifdef CONTEXT_GOVERNOR_REQUEST_EXAMPLES_ROOT
// The README's request body in each provider's format: the C++ program as it
// is, run from a folder laid out as the repository is, prints the block the
// README shows after it (the Python example between them prints the same).
TEST(DocsExamples, ReadmeShowsEachFormatsRequestProgramAndWhatItPrints) {
  struct Format {
    const char* heading;
    const char* program;  // examples/request/<program>.cpp
  };
  const Format formats[] = {
      {"### Anthropic Messages", "anthropic_messages"},
      {"### OpenAI Responses", "openai_responses"},
      {"### Gemini", "gemini_contents"},
      {"### OpenAI Chat Completions", "openai_chat"},
  };
  const std::string root = CONTEXT_GOVERNOR_SOURCE_DIR;
  const std::string page = read_text(root + "/README.md");
  for (const Format& format : formats) {
    SCOPED_TRACE(format.heading);
    std::size_t at = heading_at(page, format.heading);
    ASSERT_NE(at, std::string::npos);
    const std::string source = block(page, at, "```cpp");
    EXPECT_EQ(source, read_text(root + "/examples/request/" + format.program + ".cpp"));
    at = block_at(page, at, "```cpp") + source.size();
    int status = 0;
    const std::string printed =
        output_of(std::string("cd '" CONTEXT_GOVERNOR_REQUEST_EXAMPLES_ROOT "' && '"
                              CONTEXT_GOVERNOR_REQUEST_EXAMPLES_BIN "/request_example_") +
                      format.program + "'",
                  status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(block(page, at, "```text"), printed);
  }
}
#endif

}  // namespace
