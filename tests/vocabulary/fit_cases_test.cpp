// The shared table of fit cases, read the way a front end reads it: names
// through the vocabulary, the policy flat or nested. Every front end runs the
// same table against the same expectations, so a front end that spells,
// defaults or shapes an option its own way fails there, and a change in the
// library's own results fails here first.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "context_governor/chat.h"
#include "context_governor/load_tokenizer.h"
#include "context_governor/vocabulary.h"

namespace Quillon::Core::Orchestration {
namespace {

using nlohmann::json;

json read_table() {
  std::ifstream in(CONTEXT_GOVERNOR_VOCABULARY_TABLE);
  return json::parse(in);
}

// The result as every front end serialises it for the table.
json result_json(const ChatFitResult& result) {
  if (!result.errors.empty()) return json{{"errors", result.errors}};
  json rows = json::array();
  for (const ChatMessageReport& row : result.report) {
    rows.push_back({{"fate", chat_fate_name(row.fate)},
                    {"output_index", row.output_index ? json(*row.output_index) : json(nullptr)},
                    {"unit", row.unit},
                    {"category", kCategoryNames[static_cast<std::size_t>(row.category)]}});
  }
  return json{{"report", rows},
              {"messages", result.messages->size()},
              {"before_total", result.before.total},
              {"after_total", result.after.total}};
}

// Reads one case's options as a front end would; an error names the field.
ChatFitResult fit_case(const json& messages, const json& options, ITokenizer& tokenizer) {
  ChatFitResult refused;
  json flat = options;
  if (const auto nested = options.find("policy"); nested != options.end()) {
    for (const auto& [field, value] : nested->items()) {
      if (options.contains(field)) {
        refused.errors.push_back(field + ": given both flat and in policy");
        return refused;
      }
      flat[field] = value;
    }
    flat.erase("policy");
  }
  ContextPolicy policy;
  policy.overflow_policy = kChatDefaultOverflowPolicy;
  ChatOptions chat;
  chat.profile = kChatDefaultProfile;
  for (const auto& [field, value] : flat.items()) {
    if (field == "window") {
      policy.window = value.get<std::uint64_t>();
    } else if (field == "output_reserve") {
      policy.output_reserve = value.get<std::uint64_t>();
    } else if (field == "overflow_policy") {
      const auto named = overflow_policy_named(value.get<std::string>());
      if (!named) {
        refused.errors.push_back(field + " must be " + quoted_names(kOverflowPolicyNames));
        return refused;
      }
      policy.overflow_policy = *named;
    } else if (field == "profile") {
      const auto named = chat_profile_named(value.get<std::string>());
      if (!named) {
        refused.errors.push_back(field + " must be " + quoted_names(kChatProfileNames));
        return refused;
      }
      chat.profile = *named;
    } else if (field == "uncounted_bytes_limit") {
      chat.uncounted_bytes_limit = value.get<std::uint64_t>();
    } else {
      ADD_FAILURE() << "the table names an option this runner does not read: " << field;
    }
  }
  return fit(messages, nullptr, policy, chat, tokenizer, nullptr, nullptr, false);
}

TEST(FitCases, EveryCaseGivesTheTablesResult) {
  const json table = read_table();
  const auto tokenizer = load_tokenizer(std::string(CONTEXT_GOVERNOR_TINY_MODEL_PATH));
  ASSERT_GE(table.at("cases").size(), 8u);
  for (const json& c : table.at("cases")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    const json& messages = c.contains("messages") ? c.at("messages") : table.at("messages");
    const json got = result_json(fit_case(messages, c.at("options"), *tokenizer));
    const json& expect = c.at("expect");
    if (const auto part = expect.find("error_contains"); part != expect.end()) {
      ASSERT_TRUE(got.contains("errors")) << got.dump();
      EXPECT_NE(got.at("errors").at(0).get<std::string>().find(part->get<std::string>()),
                std::string::npos)
          << got.dump();
    } else {
      EXPECT_EQ(got, expect) << got.dump();
    }
  }
}

TEST(Vocabulary, NamesAreTheEnumeratorsOrTheirLowerCase) {
  EXPECT_EQ(overflow_policy_named("TRUNCATE"), OverflowPolicy::TRUNCATE);
  EXPECT_EQ(overflow_policy_named("externalize"), OverflowPolicy::EXTERNALIZE);
  EXPECT_EQ(chat_profile_named("alternating"), ChatProfile::ALTERNATING);
  EXPECT_EQ(chat_fate_named("KEPT"), ChatFate::KEPT);
  EXPECT_EQ(category_named("tool"), SegmentCategory::TOOL);
  EXPECT_EQ(retention_named("SUMMARISABLE"), RetentionClass::SUMMARISABLE);
  // Mixed case, a prefix, a longer word and the empty name are not names.
  for (const char* text : {"Truncate", "TRUNC", "TRUNCATED", "", "truncatE"}) {
    EXPECT_FALSE(overflow_policy_named(text)) << text;
  }
  for (std::size_t i = 0; i < kChatFateNames.size(); ++i) {
    EXPECT_EQ(chat_fate_name(static_cast<ChatFate>(i)), kChatFateNames[i]);
  }
  EXPECT_EQ(quoted_names(kChatProfileNames), R"("OPENAI", "ANTHROPIC" or "ALTERNATING")");
}

}  // namespace
}  // namespace Quillon::Core::Orchestration
