/*
 * Builds the summary engine that asks a model server. The URL's trailing endpoint path is cut off
 * to leave a base URL, and when no api was given that path chooses between the completions engine
 * and the chat engine. The chat engine may carry a SentencePiece tokenizer. Whatever fails while
 * the engine is set up leaves as a UsageError, and a build without HTTP support refuses every
 * call.
 */
#include "model_server.h"

#include <chrono>       // std::chrono::milliseconds
#include <exception>    // std::exception
#include <string_view>  // std::string_view
#include <utility>      // std::move

#include "commands.h"

#ifdef CONTEXT_GOVERNOR_CLI_HAS_HTTP
#include "context_governor/chat_completions_summariser.h"
#include "context_governor/http_summariser.h"
#endif
#ifdef CONTEXT_GOVERNOR_CLI_HAS_SENTENCEPIECE
#include "context_governor/sentencepiece_tokenizer.h"
#endif

namespace Quillon::Core::Orchestration::Cli {
namespace {

#ifdef CONTEXT_GOVERNOR_CLI_HAS_HTTP
// Takes `suffix` (and the slashes after it) off the end of `url`'s path.
bool take_suffix(std::string& url, std::string_view suffix) {
  std::string_view view = url;
  while (!view.empty() && view.back() == '/') view.remove_suffix(1);
  if (!view.ends_with(suffix)) return false;
  url.resize(view.size() - suffix.size());
  return true;
}
#endif

}  // namespace

std::unique_ptr<IContextTransform> make_model_server_summariser(
    const ModelServerOptions& options) {
#ifdef CONTEXT_GOVERNOR_CLI_HAS_HTTP
  // An endpoint's path names the engine and comes off the base URL, to
  // which each engine appends its own paths.
  std::string base = options.url;
  std::string api = options.api;
  // The longer chat path is tried first, because "/chat/completions" alone would also match
  // ".../v1/chat/completions" and leave "/v1" on the base. A given api wins over the path, which
  // is still taken off.
  if (take_suffix(base, "/v1/chat/completions") || take_suffix(base, "/chat/completions")) {
    if (api.empty()) api = "chat";
  } else if (take_suffix(base, "/v1/completions")) {
    if (api.empty()) api = "completions";
  } else if (api.empty()) {
    api = "completions";
  }
  // Checked before any engine is built.
  if (!options.tokenizer_model.empty() && api != "chat") {
    throw UsageError("--summariser-tokenizer-model needs --summariser-api chat");
  }
  const auto timeout = std::chrono::milliseconds(options.timeout_ms);
  try {
    if (api == "completions") {
      HttpSummariserOptions http;
      http.base_url = base;
      http.model = options.model;
      http.api_key_env = options.key_env;
      http.timeout = timeout;
      http.input_limit = options.input_limit;
      return std::make_unique<HttpSummariser>(std::move(http));
    }
    ChatCompletionsSummariserOptions chat;
    chat.base_url = base;
    chat.model = options.model;
    chat.api_key_env = options.key_env;
    chat.timeout = timeout;
    chat.input_limit = options.input_limit;
    if (options.tokenizer_model.empty()) {
      return std::make_unique<ChatCompletionsSummariser>(std::move(chat));
    }
#ifdef CONTEXT_GOVERNOR_CLI_HAS_SENTENCEPIECE
    return std::make_unique<ChatCompletionsSummariser>(
        std::move(chat), std::make_unique<SentencePieceTokenizer>(options.tokenizer_model));
#else
    throw UsageError("this build has no SentencePiece tokenizer (it needs libsentencepiece-dev)");
#endif
  } catch (const UsageError&) {
    throw;
  } catch (const std::exception& e) {
    throw UsageError(std::string("cannot set up the summariser: ") + e.what());
  }
#else
  (void)options;
  throw UsageError("this build has no HTTP summariser (it needs libcurl4-openssl-dev)");
#endif
}

}  // namespace Quillon::Core::Orchestration::Cli
