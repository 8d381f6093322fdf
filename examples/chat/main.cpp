/*
 * Fits a short tool-calling chat into a small window with a toy tokenizer and prints the kept
 * messages, each message's fate and the token totals, then fits the same chat two turns longer
 * through a ChatConversation; any failing step prints its errors and returns 1.
 */
#include <context_governor/chat.h>

#include <iostream>

using namespace Quillon::Core::Orchestration;
using nlohmann::json;

// One token per space-separated word; use your model's tokenizer instead.
struct Words final : ITokenizer {
  // Grows by one entry per word on every encode call, even for a word seen before, so token id N
  // is always the word stored at index N - 1.
  std::vector<std::string> vocabulary;
  std::vector<TokenId> encode(std::string_view text) override {
    std::vector<TokenId> ids;
    for (std::size_t i = 0, j; i < text.size(); i = j + 1) {
      // find returns npos when no space follows, and min clamps it to the end so the last word is
      // taken; when j == i (a space at i) the word is empty and skipped, so "a  b" yields just two
      // ids.
      j = std::min(text.find(' ', i), text.size());
      if (j == i) continue;
      vocabulary.emplace_back(text.substr(i, j - i));
      ids.push_back(static_cast<TokenId>(vocabulary.size()));
    }
    return ids;
  }
  std::string decode(std::span<const TokenId> ids) override {
    std::string text;
    // Joins with single spaces, so doubled spaces do not come back; at throws for id 0 or one past
    // the vocabulary.
    for (TokenId id : ids) text += (text.empty() ? "" : " ") + vocabulary.at(id - 1);
    return text;
  }
};

int main() {
  const json messages = json::parse(R"([
    {"role": "system", "content": "You are terse."},
    {"role": "user", "content": "What is the weather in Paris today and tomorrow?"},
    {"role": "assistant", "content": null, "tool_calls": [{"id": "c1", "type": "function",
      "function": {"name": "weather", "arguments": "{\"city\": \"Paris\"}"}}]},
    {"role": "tool", "tool_call_id": "c1", "content": "sunny, 21 C; tomorrow rain"},
    {"role": "assistant", "content": "Sunny and 21 C today; rain tomorrow."},
    {"role": "user", "content": "And in Rome?"}
  ])");
  ContextPolicy policy;
  // Minus the 8 reserved for the reply, 32 of the 40 tokens are left for the prompt.
  policy.window = 40;
  policy.output_reserve = 8;
  policy.overflow_policy = OverflowPolicy::TRUNCATE;
  ChatOptions options;  // OPENAI profile; 3 tokens per message, 3 to prime the reply
  Words tokenizer;

  const ChatFitResult result = fit(messages, /*tools=*/nullptr, policy, options, tokenizer,
                                   /*transform=*/nullptr, /*store=*/nullptr, /*replay=*/false);
  if (!result.messages) {
    for (const std::string& error : result.errors) std::cerr << error << '\n';
    return 1;
  }
  for (const json& message : *result.messages) std::cout << message.dump() << '\n';
  for (std::size_t i = 0; i < result.report.size(); ++i) {
    std::cout << "messages[" << i << "] " << chat_fate_name(result.report[i].fate) << '\n';
  }
  std::cout << "tokens as sent: " << result.before.total << " -> " << result.after.total << '\n';

  // A runtime that fits every turn holds its conversation: each message is
  // checked and counted once, and each turn's list is a view of what it holds.
  json turns = messages;
  turns.push_back({{"role", "assistant"}, {"content", "Cloudy, 18 C."}});
  turns.push_back({{"role", "user"}, {"content", "Thanks!"}});
  ChatConversation conversation(tokenizer);
  for (const json& message : turns) {
    if (const std::vector<std::string> errors = conversation.append(message); !errors.empty()) {
      std::cerr << errors.front() << '\n';
      return 1;
    }
  }
  const ChatConversationResult turn = conversation.fit(/*tools=*/nullptr, policy, options,
                                                       nullptr, nullptr, false);
  if (!turn.messages) {
    for (const std::string& error : turn.errors) std::cerr << error << '\n';
    return 1;
  }
  std::cout << turn.dump() << '\n';
}
