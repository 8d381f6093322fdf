// `context-governor fit`: a chat message list fitted by the chat library's
// fit(), with the tokenizer and summariser the options name. Every rule is
// the library's; this file only converts.

#include <memory>     // std::unique_ptr
#include <optional>   // std::optional
#include <stdexcept>  // std::invalid_argument, std::runtime_error
#include <string>     // std::string
#include <utility>    // std::move
#include <vector>     // std::vector

#include "call_support.h"
#include "report_command.h"
#include "context_governor/chat.h"
#include "context_governor/chat_request.h"
#include "context_governor/text_summariser.h"
#include "context_governor/tokenizer.h"

#ifdef CONTEXT_GOVERNOR_CLI_HAS_SENTENCEPIECE
#include "context_governor/sentencepiece_tokenizer.h"
#endif
#ifdef CONTEXT_GOVERNOR_CLI_HAS_HTTP
#include "context_governor/server_tokenizer.h"
#endif
#ifdef CONTEXT_GOVERNOR_CLI_HAS_TOKENIZER_LOAD
#include "context_governor/load_tokenizer.h"
#endif

namespace Quillon::Core::Orchestration::Cli {
namespace {

constexpr std::string_view kSentencePiecePrefix = "sentencepiece:";

std::unique_ptr<ITokenizer> make_tokenizer(const GovernOptions& options) {
  if (!options.tokenizer.empty() && !options.tokenizer_url.empty()) {
    throw UsageError("--tokenizer and --tokenizer-url exclude each other");
  }
  if (!options.tokenizer_url.empty()) {
#ifdef CONTEXT_GOVERNOR_CLI_HAS_HTTP
    try {
      return std::make_unique<ServerTokenizer>(options.tokenizer_url);
    } catch (const std::exception& e) {
      throw UsageError(e.what());
    }
#else
    throw UsageError("--tokenizer-url: this build has no HTTP client (libcurl)");
#endif
  }
  if (options.tokenizer.empty()) {
    throw UsageError(
        "fit needs a tokenizer: --tokenizer sentencepiece:MODEL_FILE or --tokenizer-url URL");
  }
#ifdef CONTEXT_GOVERNOR_CLI_HAS_TOKENIZER_LOAD
  // Rank files, tokenizer.json files, model names, SentencePiece models and
  // server URLs, as load_tokenizer() names them.
  if (options.tokenizer == kSentencePiecePrefix) {
    throw UsageError("--tokenizer takes sentencepiece:MODEL_FILE");
  }
  try {
    return load_tokenizer(options.tokenizer);
  } catch (const std::exception& e) {
    throw UsageError(e.what());
  }
#endif
  if (!options.tokenizer.starts_with(kSentencePiecePrefix) ||
      options.tokenizer.size() == kSentencePiecePrefix.size()) {
    throw UsageError("--tokenizer takes sentencepiece:MODEL_FILE");
  }
#ifdef CONTEXT_GOVERNOR_CLI_HAS_SENTENCEPIECE
  try {
    return std::make_unique<SentencePieceTokenizer>(
        options.tokenizer.substr(kSentencePiecePrefix.size()));
  } catch (const std::exception& e) {
    throw UsageError(e.what());
  }
#else
  throw UsageError("--tokenizer sentencepiece: this build has no SentencePiece (libsentencepiece)");
#endif
}

// The fields the flags give, as the document names them.
Json flag_fields(const GovernOptions& options) {
  Json policy = Json::object();
  Json chat = Json::object();
  const auto put = [](Json& part, const char* field, const auto& value) {
    if (value) part[field] = *value;
  };
  put(policy, "window", options.window);
  put(policy, "output_reserve", options.output_reserve);
  put(policy, "kv_budget", options.kv_budget);
  put(policy, "overflow_policy", options.overflow_policy);
  put(policy, "transform_id", options.transform_id);
  put(policy, "model_id", options.model_id);
  put(policy, "prompt_id", options.prompt_id);
  put(policy, "loss_budget", options.loss_budget);
  put(chat, "profile", options.profile);
  if (options.partial) chat["partial"] = true;
  if (!options.pinned.empty()) chat["pinned"] = options.pinned;
  put(chat, "per_message", options.per_message);
  put(chat, "per_name", options.per_name);
  put(chat, "reply_priming", options.reply_priming);
  put(chat, "part_tokens", options.part_tokens);
  put(chat, "summary_role", options.summary_role);
  put(chat, "summary_prefix", options.summary_prefix);
  put(chat, "summary_tokens", options.summary_tokens);
  if (options.prompt_cache) chat["cache"] = true;
  put(chat, "low_water", options.low_water);
  if (options.cache_cold) chat["cache_cold"] = true;
  if (options.cache_breakpoints) chat["cache_breakpoints"] = true;
  put(chat, "cache_min_tokens", options.cache_min_tokens);
  put(chat, "cache_ttl", options.cache_ttl);
  return Json{{"policy", std::move(policy)}, {"chat", std::move(chat)}};
}

std::optional<ChatFormat> format_of(const GovernOptions& options) {
  if (options.format.empty()) return std::nullopt;
  const std::optional<ChatFormat> format = chat_format_named(options.format);
  if (format) return format;
  std::string names;
  for (const ChatFormat known : {ChatFormat::OPENAI_CHAT, ChatFormat::ANTHROPIC_MESSAGES,
                                 ChatFormat::OPENAI_RESPONSES, ChatFormat::GEMINI_CONTENTS}) {
    names.append(names.empty() ? "" : ", ").append(chat_format_name(known));
  }
  std::string message = "--format takes ";
  message.append(names).append(", not ").append(options.format);
  throw UsageError(message);
}

}  // namespace

int run_fit(const GovernOptions& options) {
  const std::optional<ChatFormat> format = format_of(options);
  const Json flags = flag_fields(options);
  FitRequest request =
      read_document(options.request, options.input_limit, [&](Json&& document) {
        return read_fit_request(std::move(document), flags, format);
      });
  // A request body is fitted as the messages it is read as; a text
  // summariser finds its units there, and the report draws them.
  std::optional<std::vector<ChatRequestRow>> rows;
  if (format) {
    ChatRequestMessages read = chat_request_messages(request.body, *format, request.chat);
    request.messages = read.messages.is_array() ? std::move(read.messages) : Json::array();
    request.tools = std::move(read.tools);
    rows = std::move(read.rows);
  }
  std::optional<ReportOutput> report;
  if (!options.report.empty()) report.emplace(options.report);
  const std::unique_ptr<ITokenizer> tokenizer = make_tokenizer(options);
  std::unique_ptr<IReplayBackend> store;
  if (!options.store.where.empty()) store = open_store(options.store);

  // A transform program summarises text here: each unit's transcript goes
  // out, its summary comes back as text and is encoded with the tokenizer.
  // A model server's engine works on token ids, as for govern.
  std::unique_ptr<TransformCommand> program;
  std::unique_ptr<IContextTransform> engine;
  std::optional<TextSummariser> text_summariser;
  IContextTransform* transform = nullptr;
  if (!options.transform_command.empty()) {
    if (!options.summariser_url.empty()) {
      throw UsageError("--transform-command and --summariser-url exclude each other");
    }
    try {
      program = std::make_unique<TransformCommand>(
          options.transform_command, std::chrono::milliseconds(options.transform_timeout_ms),
          options.transform_reply_limit);
    } catch (const std::runtime_error& e) {
      throw UsageError(e.what());
    }
    TransformCommand& running = *program;
    transform = &text_summariser.emplace(
        request.messages,
        [&running](std::string_view transcript, std::uint64_t target_tokens) {
          return running.summarise_text(transcript, target_tokens);
        },
        *tokenizer);
  } else {
    engine = make_transform(options);
    transform = engine.get();
  }
  std::optional<FinishingBackend> finishing;
  IReplayBackend* backend = store.get();
  if (store && program) backend = &finishing.emplace(*store, *program);

  ChatRequestResult result;
  try {
    if (format) {
      result = fit_request(request.body, *format, request.policy, request.chat, *tokenizer,
                           transform, backend, options.replay);
    } else {
      static_cast<ChatFitResult&>(result) =
          fit(request.messages, request.tools, request.policy, request.chat, *tokenizer,
              transform, backend, options.replay);
    }
    if (result.messages && program) finish_program(*program);
  } catch (const std::invalid_argument& e) {
    // A store's identity collision; nothing was stored.
    result = ChatRequestResult{};
    result.errors.assign(1, e.what());
  } catch (const TransformFault& e) {
    result = ChatRequestResult{};
    result.errors.assign(1, kTransformFailed + std::string(e.what()));
  }
  const std::string html =
      report ? ReportOutput::render_fit(request.policy, request.messages,
                                        rows ? &*rows : nullptr, result,
                                        source_name(options.request))
             : "";
  request = FitRequest{};

  std::size_t stored = 0;
  if (result.messages && store && result.governance.context) {
    for (const TransformProvenance& record : result.governance.context->transforms) {
      stored += record.replayed ? 0 : 1;
    }
  }
  const bool found_errors = !result.messages;
  // The result is printed first: the call may have committed to the store.
  const auto write_report = [&] {
    if (report) report->write(html);
  };
  OrderedJson written = format ? write_request_result(std::move(result))
                               : write_fit_result(std::move(result));
  return write_call_result(std::move(written), options.compact, stored, found_errors,
                           write_report);
}

}  // namespace Quillon::Core::Orchestration::Cli
