// The chat page (docs/chat.md) shows examples/chat/main.cpp as it is and the
// output that program prints.
#include <gtest/gtest.h>

#include <string>

#include "support/doc_blocks.h"

namespace {

using context_governor_test::block;
using context_governor_test::block_at;
using context_governor_test::heading_at;
using context_governor_test::output_of;
using context_governor_test::read_text;

TEST(ChatReadme, ShowsTheExampleAndWhatItPrints) {
  const std::string page = read_text(CONTEXT_GOVERNOR_CHAT_PAGE);
  // heading_at gives npos when the page lacks the heading; the ASSERT stops the test there, before
  // block reads from that position.
  const std::size_t section = heading_at(page, "# Chat messages");
  ASSERT_NE(section, std::string::npos);
  const std::string source = block(page, section, "```cpp");
  EXPECT_EQ(source, read_text(CONTEXT_GOVERNOR_CHAT_EXAMPLE_SOURCE));

  int status = 0;
  const std::string printed = output_of(CONTEXT_GOVERNOR_CHAT_EXAMPLE, status);
  EXPECT_EQ(status, 0);
  // The output block is sought from the end of the cpp block, so the text compared is the one
  // shown below the source.
  const std::size_t after_source = block_at(page, section, "```cpp") + source.size();
  EXPECT_EQ(block(page, after_source, "```text"), printed);
}

}  // namespace
