// `context-governor fit`: a chat message list fitted by the chat library's
// fit(), with the tokenizer and summariser the options name. Every rule is
// the library's; this file only converts.

#include <cstddef>      // std::size_t
#include <memory>       // std::unique_ptr
#include <optional>     // std::optional
#include <stdexcept>    // std::invalid_argument, std::runtime_error
#include <string>       // std::string
#include <type_traits>  // std::is_same_v, std::remove_cvref_t
#include <utility>      // std::move
#include <variant>      // std::visit
#include <vector>       // std::vector

#include "call_support.h"
#include "report_command.h"
#include "context_governor/chat.h"
#include "context_governor/chat_request.h"
#include "context_governor/text_summariser.h"
#include "context_governor/tokenizer.h"
#include "context_governor/vocabulary.h"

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

// The text in --tokenizer that comes before a SentencePiece model's path; on its own,
// "sentencepiece:" names no file.
constexpr std::string_view kSentencePiecePrefix = "sentencepiece:";

// Picks the tokenizer from the options: --tokenizer-url takes a server tokenizer, in an HTTP build
// only. Otherwise --tokenizer is used. A build that can load tokenizers passes it whole to
// load_tokenizer(); other builds take only sentencepiece:MODEL_FILE. Every failure, the
// constructors' own exceptions included, leaves as a UsageError, so the command ends with
// kExitTrouble.
std::unique_ptr<ITokenizer> make_tokenizer(const GovernOptions& options) {
  // The two flags are checked against each other before either is used, so a server is never
  // contacted for a command line that is already refused.
  if (!options.tokenizer.empty() && !options.tokenizer_url.empty()) {
    throw UsageError("--tokenizer and --tokenizer-url exclude each other");
  }
  if (!options.tokenizer_url.empty()) {
#ifdef CONTEXT_GOVERNOR_CLI_HAS_HTTP
    try {
      // The constructor's exception keeps its text but becomes a UsageError, because a URL that
      // cannot be used counts as a usage fault here.
      return std::make_unique<ServerTokenizer>(options.tokenizer_url);
    } catch (const std::exception& e) {
      throw UsageError(e.what());
    }
#else
    // In a build without an HTTP client, the flag is refused rather than ignored.
    throw UsageError("--tokenizer-url: this build has no HTTP client (libcurl)");
#endif
  }
  // With neither flag given there is no default tokenizer: fit cannot count tokens without one.
  if (options.tokenizer.empty()) {
    throw UsageError(
        "fit needs a tokenizer: --tokenizer sentencepiece:MODEL_FILE or --tokenizer-url URL");
  }
#ifdef CONTEXT_GOVERNOR_CLI_HAS_TOKENIZER_LOAD
  // Rank files, tokenizer.json files, model names, SentencePiece models and
  // server URLs, as load_tokenizer() names them.
  if (options.tokenizer == kSentencePiecePrefix) {
    // load_tokenizer is never called for the bare prefix; that case gets the same message as the
    // sentencepiece-only path below.
    throw UsageError("--tokenizer takes sentencepiece:MODEL_FILE");
  }
  try {
    // Whatever load_tokenizer throws, it is reported with its own text as a usage error.
    return load_tokenizer(options.tokenizer);
  } catch (const std::exception& e) {
    throw UsageError(e.what());
  }
#endif
  // Refuses both a value without the prefix and the bare prefix. For "sentencepiece:" the size
  // equals the prefix's size, so nothing is left to name a file.
  if (!options.tokenizer.starts_with(kSentencePiecePrefix) ||
      options.tokenizer.size() == kSentencePiecePrefix.size()) {
    throw UsageError("--tokenizer takes sentencepiece:MODEL_FILE");
  }
#ifdef CONTEXT_GOVERNOR_CLI_HAS_SENTENCEPIECE
  try {
    // substr drops the prefix, so "sentencepiece:m.model" opens "m.model".
    return std::make_unique<SentencePieceTokenizer>(
        options.tokenizer.substr(kSentencePiecePrefix.size()));
  } catch (const std::exception& e) {
    throw UsageError(e.what());
  }
#else
  // The value has the right form, but this build cannot open it.
  throw UsageError("--tokenizer sentencepiece: this build has no SentencePiece (libsentencepiece)");
#endif
}

// The fields the flags give, as the document names them.
Json flag_fields(const GovernOptions& options) {
  // Both parts start as empty objects, so the result always has "policy" and "chat", even with no
  // flags. add_flag_fields skips a part that is still empty.
  Json fields = {{"policy", Json::object()}, {"chat", Json::object()}};
  // Each entry of field_flags() holds a pointer to a GovernOptions member. std::visit hands it
  // over with its own type, so one generic lambda covers switches, lists and optional values.
  for (const FieldFlag& flag : field_flags()) {
    Json& part = fields[flag.part];
    std::visit(
        [&](auto member) {
          // member is a pointer to a member; options.*member reads that flag's value from the
          // options.
          const auto& value = options.*member;
          using Value = std::remove_cvref_t<decltype(value)>;
          // A switch left off and an empty list are not given.
          if constexpr (std::is_same_v<Value, bool>) {
            // A switch can only turn a field on; a switch left off writes nothing, so a document's
            // own false or true stands.
            if (value) part[flag.field] = true;
          } else if constexpr (std::is_same_v<Value, std::vector<std::uint64_t>>) {
            if (!value.empty()) part[flag.field] = value;
          } else {
            // All other members are optionals. An unset one writes nothing, and a set one writes
            // its value under the field's name.
            if (value) part[flag.field] = *value;
          }
        },
        flag.target);
  }
  return fields;
}

// Returns no format when --format is empty, which means the plain messages form. A name
// chat_format_named knows gives its ChatFormat; any other name throws a UsageError that lists the
// four known names.
std::optional<ChatFormat> format_of(const GovernOptions& options) {
  if (options.format.empty()) return std::nullopt;
  const std::optional<ChatFormat> format = chat_format_named(options.format);
  if (format) return format;
  std::string names;
  // The names come from chat_format_name, so the message spells them as the library does.
  for (const ChatFormat known : {ChatFormat::OPENAI_CHAT, ChatFormat::ANTHROPIC_MESSAGES,
                                 ChatFormat::OPENAI_RESPONSES, ChatFormat::GEMINI_CONTENTS}) {
    // Puts ", " before every name but the first, giving "a, b, c, d".
    names.append(names.empty() ? "" : ", ").append(chat_format_name(known));
  }
  std::string message = "--format takes ";
  message.append(names).append(", not ").append(options.format);
  throw UsageError(message);
}

}  // namespace

// Builds the table in a function-local static on the first call and returns the same vector on
// every later call. flag_fields writes the fields in the order of its entries.
const std::vector<FieldFlag>& field_flags() {
  static const std::vector<FieldFlag> flags = [] {
    // Most flags' help ends with the field they give.
    const auto named = [](const char* part, const char* field, FieldTarget target,
                          std::string help) {
      // For example, window's help becomes "Tokens the model takes in all (policy.window)".
      help.append(" (").append(part).append(".").append(field).append(")");
      return FieldFlag{part, field, target, std::move(help)};
    };
    // Named values and their defaults as the vocabulary holds them.
    const auto names_help = [](const auto& names, std::size_t fallback) {
      // The default's name is found by using the enumerator's value as an index into the same name
      // table the help lists.
      std::string help = quoted_names(names);
      help.append(", or in lower case; default ").append(names[fallback]);
      return help;
    };
    using O = GovernOptions;
    // The three cache entries are built without `named`: their help carries its own field note
    // instead of the appended "(part.field)".
    return std::vector<FieldFlag>{
        named("policy", "window", &O::window, "Tokens the model takes in all"),
        named("policy", "output_reserve", &O::output_reserve, "Tokens kept for the reply"),
        named("policy", "kv_budget", &O::kv_budget, "KV-cache budget, in tokens"),
        named("policy", "overflow_policy", &O::overflow_policy,
              names_help(kOverflowPolicyNames,
                         static_cast<std::size_t>(kChatDefaultOverflowPolicy))),
        named("policy", "transform_id", &O::transform_id, "The transform's identity"),
        named("policy", "model_id", &O::model_id, "The summarising model's identity"),
        named("policy", "prompt_id", &O::prompt_id, "The summary prompt's identity"),
        named("policy", "loss_budget", &O::loss_budget, "The most loss transforms may add"),
        named("chat", "profile", &O::profile,
              names_help(kChatProfileNames, static_cast<std::size_t>(kChatDefaultProfile))),
        named("chat", "partial", &O::partial, "Truncation may cut one text message"),
        named("chat", "pinned", &O::pinned, "Indices of messages never reduced, 0,3,..."),
        named("chat", "per_message", &O::per_message, "Framing tokens per message"),
        named("chat", "per_name", &O::per_name, "Framing tokens for a name field"),
        named("chat", "reply_priming", &O::reply_priming, "Tokens priming the reply"),
        named("chat", "part_tokens", &O::part_tokens, "Tokens of a part that is not text"),
        named("chat", "summary_role", &O::summary_role, "Role of a summary message"),
        named("chat", "summary_prefix", &O::summary_prefix, "Text leading a summary"),
        named("chat", "summary_tokens", &O::summary_tokens,
              "Under SUMMARISE, the most tokens the summary of the oldest history is asked "
              "for (default: one eighth of window - output_reserve)"),
        named("chat", "uncounted_bytes_limit", &O::uncounted_bytes_limit,
              "Most bytes of a message's members that are not counted"),
        {"chat", "cache", &O::prompt_cache,
         "Keep the cut where it is from turn to turn, so that a provider's "
         "prompt cache survives (TRUNCATE; the request's chat.cache)"},
        {"chat", "low_water", &O::low_water,
         "With --cache: the share of the capacity a cut brings the list to, "
         "between 0 and 1 (chat.low_water; the library's default 0.7)"},
        {"chat", "cache_cold", &O::cache_cold,
         "With --cache: the provider's cache is cold, so cut down to low water "
         "now (chat.cache_cold)"},
        named("chat", "cache_breakpoints", &O::cache_breakpoints,
              "With --format anthropic-messages: place cache_control breakpoints"),
        named("chat", "cache_min_tokens", &O::cache_min_tokens,
              "The shortest prefix worth a breakpoint"),
        named("chat", "cache_ttl", &O::cache_ttl, "The breakpoints' lifetime: 5m or 1h"),
    };
  }();
  // Each call hands out a reference to the one table built on the first call.
  return flags;
}

// Runs fit. The format and the flag fields are settled before the input is read, and the request
// is parsed with the flags merged in. With a format, the request body is first split into
// messages. Then the report, tokenizer, store and transform are set up and fit or fit_request
// runs. The report is rendered and the request freed before the result is written, and the
// result's status decides the exit.
int run_fit(const GovernOptions& options) {
  // A bad --format is refused before any input is read.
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
    // The body is read as messages, tools and rows. A messages value that is not an array becomes
    // an empty array, so the summariser and the report always get an array.
    ChatRequestMessages read = chat_request_messages(request.body, *format, request.chat);
    request.messages = read.messages.is_array() ? std::move(read.messages) : Json::array();
    request.tools = std::move(read.tools);
    rows = std::move(read.rows);
  }
  std::optional<ReportOutput> report;
  // With no --report, report stays empty, and the HTML below is an empty string that is never
  // written.
  if (!options.report.empty()) report.emplace(options.report);
  const std::unique_ptr<ITokenizer> tokenizer = make_tokenizer(options);
  std::unique_ptr<IReplayBackend> store;
  // A store is opened only when an address was given; otherwise backend stays null.
  if (!options.store.where.empty()) store = open_store(options.store);

  // A transform program summarises text here: each unit's transcript goes
  // out, its summary comes back as text and is encoded with the tokenizer.
  // A model server's engine works on token ids, as for govern.
  std::unique_ptr<TransformCommand> program;
  // Owns the transform that make_transform builds when no transform program is given.
  std::unique_ptr<IContextTransform> engine;
  // Holds the text summariser that runs through the transform program.
  std::optional<TextSummariser> text_summariser;
  // Points into either text_summariser or engine; both are locals, so both outlive the fit call
  // below.
  IContextTransform* transform = nullptr;
  // A transform program takes the place of a model server's engine, and naming both is refused.
  if (!options.transform_command.empty()) {
    if (!options.summariser_url.empty()) {
      throw UsageError("--transform-command and --summariser-url exclude each other");
    }
    try {
      // A TransformCommand that cannot be built is reported as a usage error with its own text.
      program = std::make_unique<TransformCommand>(
          options.transform_command, std::chrono::milliseconds(options.transform_timeout_ms),
          options.transform_reply_limit);
    } catch (const std::runtime_error& e) {
      throw UsageError(e.what());
    }
    // The callback captures the program by reference. program is declared before text_summariser,
    // so it is destroyed after the summariser that calls it.
    TransformCommand& running = *program;
    // Each summary request goes through summarise_text with the unit's transcript and its target
    // token count. transform points into the optional it is placed in.
    transform = &text_summariser.emplace(
        request.messages,
        [&running](std::string_view transcript, std::uint64_t target_tokens) {
          return running.summarise_text(transcript, target_tokens);
        },
        *tokenizer);
  } else {
    // Without a program, the transform comes from make_transform, as for govern.
    engine = make_transform(options);
    transform = engine.get();
  }
  std::optional<FinishingBackend> finishing;
  IReplayBackend* backend = store.get();
  // With both a store and a program, the store is wrapped in a FinishingBackend built from the
  // two. Otherwise backend is the plain store or null.
  if (store && program) backend = &finishing.emplace(*store, *program);

  // Starts empty; one of the two fit calls or one of the catch blocks fills it.
  ChatRequestResult result;
  try {
    if (format) {
      // The request form fits the body itself and fills the request-only members of the result as
      // well.
      result = fit_request(request.body, *format, request.policy, request.chat, *tokenizer,
                           transform, backend, options.replay);
    } else {
      // fit returns a ChatFitResult. Assigning through a reference to that base fills only its
      // members and leaves the request-only members of result empty.
      static_cast<ChatFitResult&>(result) =
          fit(request.messages, request.tools, request.policy, request.chat, *tokenizer,
              transform, backend, options.replay);
    }
    // finish_program runs only after a fit that produced messages, and only when a program was
    // used.
    if (result.messages && program) finish_program(*program);
  } catch (const std::invalid_argument& e) {
    // A store's identity collision; nothing was stored.
    result = ChatRequestResult{};
    // Whatever result held is replaced by a fresh one that holds only this error, so
    // result.messages is empty and found_errors becomes true.
    result.errors.assign(1, e.what());
  } catch (const TransformFault& e) {
    result = ChatRequestResult{};
    // The program's fault text follows the kTransformFailed prefix in the single error.
    result.errors.assign(1, kTransformFailed + std::string(e.what()));
  }
  // Rendered here, before request is cleared, because the report reads the request's policy and
  // messages.
  const std::string html =
      report ? ReportOutput::render_fit(request.policy, request.messages,
                                        rows ? &*rows : nullptr, result,
                                        source_name(options.request))
             : "";
  // Frees the request's messages and body before the result is turned into JSON, so the two are
  // not held at once.
  request = FitRequest{};

  // Counts the provenance records not replayed, as records new to the store. For example, three
  // transforms of which one was replayed give 2. Nothing is counted without a store or after a
  // failed fit.
  std::size_t stored = 0;
  if (result.messages && store && result.governance.context) {
    for (const TransformProvenance& record : result.governance.context->transforms) {
      stored += record.replayed ? 0 : 1;
    }
  }
  // Read now because result is moved out on the next lines.
  const bool found_errors = !result.messages;
  // The result is printed first: the call may have committed to the store.
  const auto write_report = [&] {
    // Does nothing when no --report was given.
    if (report) report->write(html);
  };
  // A request body's result is written with write_request_result; a plain message list's with
  // write_fit_result.
  OrderedJson written = format ? write_request_result(std::move(result))
                               : write_fit_result(std::move(result));
  // The report is passed as a callback, so write_call_result decides when it is written.
  return write_call_result(std::move(written), options.compact, stored, found_errors,
                           write_report);
}

}  // namespace Quillon::Core::Orchestration::Cli
