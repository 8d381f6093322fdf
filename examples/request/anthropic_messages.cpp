// Run from the repository's top folder, which holds the body and the model.
#include <context_governor/chat_request.h>
#include <context_governor/sentencepiece_tokenizer.h>

#include <fstream>
#include <iostream>

using namespace Quillon::Core::Orchestration;

// Fits a stored Anthropic Messages request body into a 120-token window with a SentencePiece model
// and prints each message's source and fate, the token total and the fitted messages.
int main() {
  std::ifstream file("chat/tests/golden/anthropic-messages/parallel_tools.json");
  const auto body = nlohmann::json::parse(file);
  SentencePieceTokenizer tokenizer("build/testdata/tiny.model");  // use your model's
  ContextPolicy policy;
  policy.window = 120;  // the reply's share: the body's max_tokens
  policy.overflow_policy = OverflowPolicy::TRUNCATE;
  ChatOptions options;
  const ChatRequestResult result = fit_request(body, ChatFormat::ANTHROPIC_MESSAGES, policy,
                                               options, tokenizer, nullptr, nullptr, false);
  // Errors are printed before the body is checked, so any reported alongside a fitted body still
  // show; only an absent body ends with status 1.
  for (const std::string& error : result.errors) std::cerr << error << '\n';
  if (!result.body) return 1;
  for (std::size_t m = 0; m < result.report.size(); ++m) {
    // sources is read at every index of report, so it must hold at least as many entries.
    std::cout << result.sources[m] << ' ' << chat_fate_name(result.report[m].fate) << '\n';
  }
  std::cout << "sent " << result.after.total << " tokens\n";
  for (const nlohmann::json& item : result.body->at("messages")) std::cout << item.dump() << '\n';
}
