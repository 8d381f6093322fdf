// context-governor: the governor, the policy and graph hashes and the replay
// stores from the command line, with JSON documents in and out
// (docs/json-format.md).

#include <signal.h>  // signal, SIGPIPE
#include <unistd.h>  // write, STDOUT_FILENO

#include <CLI/CLI.hpp>
#include <cerrno>       // errno
#include <chrono>       // std::chrono::milliseconds
#include <cstdint>      // std::int64_t
#include <cstring>      // std::strerror
#include <exception>    // std::exception
#include <fstream>      // std::ofstream
#include <iostream>     // std::cout, std::cerr
#include <memory>       // std::unique_ptr
#include <optional>     // std::optional
#include <sstream>      // std::ostringstream
#include <stdexcept>    // std::invalid_argument
#include <string>       // std::string
#include <type_traits>  // std::is_same_v, std::remove_cvref_t
#include <variant>      // std::visit
#include <vector>       // std::vector

#include "call_support.h"
#include "commands.h"
#include "context_governor/canonical_bytes.h"
#include "context_governor/govern.h"
#include "context_governor/identity.h"
#include "context_governor/vocabulary.h"
#include "json_codec.h"
#include "report_command.h"
#include "store_name.h"
#include "transform_command.h"

namespace Quillon::Core::Orchestration::Cli {
namespace {

// run matches this name in argv before parsing, and add_call_options registers it only so that
// help lists it.
constexpr const char* kTransformCommandFlag = "--transform-command";

// Timeouts in milliseconds: at least 1, at most a day.
const CLI::Range kTimeoutRange(std::int64_t{1}, std::int64_t{86'400'000});
// Input and reply limits in bytes: at least 1, at most 1 TiB.
const CLI::Range kLimitRange(std::size_t{1}, std::size_t{1} << 40);

// Shown as the help footer by run through app.footer.
constexpr const char* kExamples = R"(Examples:
  context-governor govern request.json
  context-governor govern - < request.json
  context-governor govern request.json --store replay.db --transform-command python3 summarise.py --fast
  context-governor govern request.json --store replay.db --replay
  context-governor govern request.json --store replay.db \
      --summariser-url http://127.0.0.1:8080 --summariser-model llama-3-8b
  context-governor govern request.json --store replay.db \
      --summariser-url http://127.0.0.1:8080/v1/chat/completions --summariser-input-limit 8192
  context-governor govern request.json --report call.html
  context-governor report request.json result.json -o call.html
  context-governor fit chat.json --tokenizer sentencepiece:tokenizer.model --report fit.html
  context-governor fit chat.json --tokenizer-url http://127.0.0.1:8080 --store replay.db \
      --transform-command python3 summarise_text.py
  context-governor hash-policy policy.json
  context-governor graph-hash graph.json --bytes graph.bin
  context-governor store list replay.db
  context-governor store export replay.db | context-governor store import postgresql://db.example/replay

--transform-command takes every word after it as the program and its
arguments, so it comes last. Documents are described in docs/json-format.md.

Exit status: 0 done (govern, fit: a context was returned); 1 govern's or
fit's result carries errors, or a store command found what it checks for
missing or faulty; 2 usage, input or store-access error, with a message on
standard error; 3 govern or fit stored new summaries but could not write its
result (the same request replays them).)";

// Reads the request, opens the store and the transform, calls govern, renders the report, then
// writes the result and the report through write_call_result.
int run_govern(const GovernOptions& options) {
  // Any fault in reading the request throws out of this function to main, which prints it and
  // returns kExitTrouble.
  GovernRequest request = read_document(options.request, options.input_limit, read_request);
  std::optional<ReportOutput> report;
  if (!options.report.empty()) report.emplace(options.report);
  std::unique_ptr<IReplayBackend> store;
  // Without --store, the store stays null and govern runs with no backend.
  if (!options.store.where.empty()) store = open_store(options.store);
  const std::unique_ptr<IContextTransform> transform = make_transform(options);
  // The cast is non-null only when make_transform built a TransformCommand. Other transforms leave
  // program null, so the finishing steps below are skipped.
  auto* program = dynamic_cast<TransformCommand*>(transform.get());
  std::optional<FinishingBackend> finishing;
  IReplayBackend* backend = store.get();
  // Only a store used together with a transform command gets the FinishingBackend wrapper.
  // Otherwise govern gets the raw store, or null.
  if (store && program != nullptr) backend = &finishing.emplace(*store, *program);

  GovernanceResult result;
  try {
    result = govern(request.policy, request.segments, transform.get(), backend, options.replay);
    // finish_program runs only after a call that returned a context. A failed call leaves the
    // program unfinished.
    if (result.context && program != nullptr) finish_program(*program);
  } catch (const std::invalid_argument& e) {
    // Only a store's identity collision escapes govern this way; the backend
    // stored nothing, so the call failed as a whole like any other.
    result = GovernanceResult{};
    // The partial result is dropped, and the single message becomes the result's only error.
    result.errors.assign(1, e.what());
  } catch (const TransformFault& e) {
    // Found at commit, before the store was written, or after a call
    // without a store.
    result = GovernanceResult{};
    // The fault's text gets the kTransformFailed prefix, so it reads like any other transform
    // failure in the result.
    result.errors.assign(1, kTransformFailed + std::string(e.what()));
  }
  // The report must be rendered here, because the request is cleared on the next step and the
  // render needs it.
  const std::string html =
      report ? ReportOutput::render(request, result, source_name(options.request)) : "";
  // The request's tokens are not needed for the output.
  request = GovernRequest{};

  // Counts only records made by this call. For example, three transforms of which one was replayed
  // give stored = 2. The count stays 0 without a store or without a context.
  std::size_t stored = 0;
  if (result.context && store) {
    for (const TransformProvenance& record : result.context->transforms) {
      stored += record.replayed ? 0 : 1;
    }
  }
  // found_errors is true exactly when govern returned no context.
  const bool found_errors = !result.context;
  // The result is printed first: the call may have committed to the store.
  const auto write_report = [&] {
    if (report) report->write(html);
  };
  // The result is moved in because nothing below uses it. write_call_result receives stored and
  // found_errors to choose the exit status.
  return write_call_result(write_result(std::move(result)), options.compact, stored, found_errors,
                           write_report);
}

// Prints the policy's identity text and its hash. The hash is written through decimal_text rather
// than as a raw number.
int run_hash_policy(const std::string& path, std::size_t input_limit) {
  const ContextPolicy policy =
      read_document(path, input_limit, [](Json&& document) { return read_policy(document); });
  OrderedJson out;
  out["policy_identity"] = policy_identity(policy);
  out["policy_hash"] = decimal_text(hash_policy(policy));
  std::cout << pretty(out);
  return kExitOk;
}

// Prints the graph's hash and, with --bytes, also writes the canonical bytes the hash is taken
// over.
int run_graph_hash(const std::string& path, const std::string& bytes_path,
                   std::size_t input_limit) {
  const OrchestrationGraph graph =
      read_document(path, input_limit, [](Json&& document) { return read_graph(document); });
  OrderedJson out;
  out["graph_hash"] = decimal_text(graph_hash(graph));
  if (!bytes_path.empty()) {
    const std::vector<std::uint8_t> bytes = canonical_bytes(graph);
    // trunc replaces any existing file, so a shorter graph leaves no stale tail behind.
    std::ofstream file(bytes_path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // The file is closed before the check, so a failure while flushing at close also sets the
    // stream's fail state and is reported.
    file.close();
    if (!file) throw UsageError("cannot write " + bytes_path);
  }
  std::cout << pretty(out);
  return kExitOk;
}

// --schema and --table, for a PostgreSQL store kept apart from others'.
void add_store_naming(CLI::App& command, StoreAddress& address) {
  // Both options fill the same StoreAddress whose where names the store, so they apply to whatever
  // store that command opens.
  command.add_option("--schema", address.schema,
                     "PostgreSQL store: schema of its tables (default public)");
  command.add_option("--table", address.table,
                     "PostgreSQL store: name of its records table (default context_replay)");
}

// capture_default_str shows the limit's current value as the help default. The range check refuses
// 0 and anything above 2^40 bytes.
void add_input_limit(CLI::App& command, std::size_t& limit) {
  command.add_option("--input-limit", limit, "Largest input read, in bytes")
      ->check(kLimitRange)
      ->capture_default_str();
}

// The options govern and fit share; `request_help` describes REQUEST.
// `documented_only` receives nothing: the words after --transform-command
// are taken before parsing.
void add_call_options(CLI::App& app, GovernOptions& options, const char* request_help,
                      std::vector<std::string>& documented_only) {
  CLI::App* command = &app;
  // With no REQUEST, the value already in options.request is kept and shown as the default.
  command->add_option("REQUEST", options.request, request_help)->capture_default_str();
  CLI::Option* store_option = command->add_option(
      "--store", options.store.where,
      "Replay store: a SQLite file, or a postgresql:// or postgres:// URI or key=value "
      "connection string");
  add_store_naming(*command, options.store);
  // needs() makes the parser refuse --replay given without --store.
  command
      ->add_flag("--replay", options.replay,
                 "Take every transform from the store; never call the transform")
      ->needs(store_option);
  // The parser only ever sees this option in help. run removes the flag and every word after it
  // before parsing.
  command->add_option(kTransformCommandFlag, documented_only,
                      "PROGRAM [ARGS...] or =PROGRAM [ARGS...]: run PROGRAM (no shell) "
                      "as the transform, speaking JSON Lines; must come last");
  command
      ->add_option("--transform-timeout", options.transform_timeout_ms,
                   "Milliseconds to wait for each reply of the transform command")
      ->check(kTimeoutRange)
      ->capture_default_str();
  command
      ->add_option("--transform-reply-limit", options.transform_reply_limit,
                   "Longest reply line of the transform command, in bytes")
      ->check(kLimitRange)
      ->capture_default_str();
  add_input_limit(*command, options.input_limit);
  CLI::Option* url_option =
      command->add_option("--summariser-url", options.summariser_url,
                          "Summarise through a llama.cpp or vLLM server at this base URL");
  CLI::Option* model_option =
      command->add_option("--summariser-model", options.summariser_model,
                          "Model name sent to the server (vLLM checks it; llama.cpp ignores it)");
  // The model name, key variable, timeout, API, input limit and tokenizer model each require
  // --summariser-url. Given alone, any of them is a parse error.
  model_option->needs(url_option);
  command
      ->add_option("--summariser-key-env", options.summariser_key_env,
                   "Environment variable holding the server's bearer token")
      ->needs(url_option);
  command
      ->add_option("--summariser-timeout", options.summariser_timeout_ms,
                   "Milliseconds per HTTP request to the server")
      ->check(kTimeoutRange)
      ->needs(url_option)
      ->capture_default_str();
  // IsMember admits only the two words listed. Any other value is a parse error.
  command
      ->add_option("--summariser-api", options.summariser_api,
                   "completions (token ids, llama.cpp or vLLM) or chat (any OpenAI-compatible "
                   "chat completions); default: what the URL's path names, else completions")
      ->check(CLI::IsMember({"completions", "chat"}))
      ->needs(url_option);
  // The limit counts tokens, not bytes, and must lie between 1 and 2^40.
  command
      ->add_option("--summariser-input-limit", options.summariser_input_limit,
                   "Tokens one request to the server may hold, prompt and answer; default: "
                   "as the server reports (llama.cpp's /props)")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 40))
      ->needs(url_option);
  command
      ->add_option("--summariser-tokenizer-model", options.summariser_tokenizer_model,
                   "chat: the context's SentencePiece model file; default: the server's "
                   "/tokenize and /detokenize")
      ->needs(url_option);
  command->add_flag("--compact", options.compact, "Print the result on one line");
}

// Splits argv at the transform command, builds the parser, parses with secrets blanked from its
// messages, checks the transform flag, then runs the one subcommand that was parsed.
int run(int argc, char** argv) {
  // Every word after --transform-command belongs to the program, options
  // included, so those words never reach the parser.
  std::vector<const char*> words;
  GovernOptions govern_options;
  bool transform_flag = false;
  // The loop starts at argv[0], because the parser expects the program name as its first word.
  for (int i = 0; i < argc; ++i) {
    const std::string_view word = argv[i];
    // After "--", every remaining word goes to the parser unchanged, including a later
    // --transform-command.
    if (word == "--") {
      for (; i < argc; ++i) words.push_back(argv[i]);
      break;
    }
    // --transform-command=PROGRAM ARGS... names the program in the same word.
    if (word == kTransformCommandFlag ||
        word.starts_with(std::string(kTransformCommandFlag) + "=")) {
      // For example, "--transform-command=python3" followed by "summarise.py" yields the command
      // {"python3", "summarise.py"}. The substr skips the flag's 19 characters and the "=".
      transform_flag = true;
      if (word != kTransformCommandFlag) {
        govern_options.transform_command.emplace_back(
            word.substr(std::string_view(kTransformCommandFlag).size() + 1));
      }
      govern_options.transform_command.insert(govern_options.transform_command.end(), argv + i + 1,
                                              argv + argc);
      // The loop stops here, so no word after the flag reaches the parser.
      break;
    }
    words.push_back(argv[i]);
  }

  CLI::App app("Governs a language model's context window with JSON documents in and out.",
               "context-governor");
  app.footer(kExamples);
  // Exactly one top-level subcommand must be given, which the dispatch at the end relies on.
  app.require_subcommand(1);

  CLI::App* govern_command = app.add_subcommand(
      "govern", "Govern a request's segments under its policy; print the result");
  std::vector<std::string> documented_only;
  add_call_options(
      *govern_command, govern_options,
      "Request document {\"policy\":...,\"segments\":[...]}; - or none: standard input",
      documented_only);
  CLI::App* fit_command = app.add_subcommand(
      "fit", "Fit a chat message list to its policy's window; print the messages and the result");
  // govern and fit fill the same GovernOptions. Only one subcommand can be parsed, so their values
  // never mix.
  add_call_options(
      *fit_command, govern_options,
      "Request document {\"messages\":[...],\"policy\":...}; - or none: standard input",
      documented_only);
  fit_command->add_option("--tokenizer", govern_options.tokenizer,
                          "count with this tokenizer: FILE.tiktoken, tokenizer.json, a model name "
                          "(gpt-4o; its rank file from CONTEXT_GOVERNOR_TOKENIZER_PATH), "
                          "sentencepiece:MODEL_FILE or a server URL");
  fit_command->add_option("--tokenizer-url", govern_options.tokenizer_url,
                          "Count with a llama.cpp or vLLM server's /tokenize and /detokenize "
                          "at this base URL");
  // The request's policy and chat fields, each by the flag named after it.
  for (const FieldFlag& field : field_flags()) {
    // Each field's target is a pointer to a GovernOptions member. A bool becomes a flag, a list of
    // numbers becomes an option split on commas (for example "0,3" gives {0, 3}), and any other
    // type becomes a plain option.
    std::visit(
        [&](auto member) {
          auto& value = govern_options.*member;
          using Value = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<Value, bool>) {
            fit_command->add_flag(flag_of(field.field), value, field.help);
          } else if constexpr (std::is_same_v<Value, std::vector<std::uint64_t>>) {
            // A list is given as 0,3,...
            fit_command->add_option(flag_of(field.field), value, field.help)->delimiter(',');
          } else {
            fit_command->add_option(flag_of(field.field), value, field.help);
          }
        },
        field.target);
  }
  std::string format_names;
  for (const ChatFormat format : {ChatFormat::OPENAI_CHAT, ChatFormat::ANTHROPIC_MESSAGES,
                                  ChatFormat::OPENAI_RESPONSES, ChatFormat::GEMINI_CONTENTS}) {
    // Joins the four format names with ", ", adding no separator before the first name.
    format_names.append(format_names.empty() ? "" : ", ").append(chat_format_name(format));
  }
  fit_command->add_option("--format", govern_options.format,
                          "The document's \"body\" is a whole request body in this wire format: " +
                              format_names);
  govern_command->add_option("--report", govern_options.report,
                             "Also write the call's report, one HTML page, to this file");
  // Both subcommands write the same report member, and run_fit reads it like run_govern does.
  fit_command->add_option("--report", govern_options.report,
                          "Also write the fit's report, one HTML page, to this file");

  std::string report_request;
  std::string report_result;
  std::string report_output = "-";
  CLI::App* report_command = app.add_subcommand(
      "report", "Write a saved govern call's report, one HTML page, from its request and result");
  report_command->add_option("REQUEST", report_request, "Request document; - : standard input")
      ->required();
  report_command->add_option("RESULT", report_result, "Result document; - : standard input")
      ->required();
  report_command->add_option("-o,--output", report_output, "HTML file; - : standard output")
      ->capture_default_str();
  // One limit serves report, hash-policy, graph-hash and store import. Only the parsed
  // subcommand's option can change it.
  std::size_t input_limit = kDefaultInputLimit;
  add_input_limit(*report_command, input_limit);

  std::string policy_path = "-";
  CLI::App* hash_policy_command =
      app.add_subcommand("hash-policy", "Print a policy's identity text and hash");
  hash_policy_command
      ->add_option("POLICY", policy_path, "Policy document; - or none: standard input")
      ->capture_default_str();
  add_input_limit(*hash_policy_command, input_limit);

  std::string graph_path = "-";
  std::string bytes_path;
  CLI::App* graph_hash_command = app.add_subcommand("graph-hash", "Print a graph's hash");
  graph_hash_command->add_option("GRAPH", graph_path, "Graph document; - or none: standard input")
      ->capture_default_str();
  graph_hash_command->add_option("--bytes", bytes_path,
                                 "Also write the graph's canonical bytes to this file");
  add_input_limit(*graph_hash_command, input_limit);

  CLI::App* store_command = app.add_subcommand("store", "Audit and move stored transforms");
  store_command->require_subcommand(1);
  StoreAddress store_address;
  // Every store subcommand binds its STORE argument into this one string, so the store functions
  // need only store_address.
  std::string& where = store_address.where;
  std::string operation;
  add_store_naming(*store_command, store_address);
  const char* store_help =
      "SQLite file, or postgresql:// or postgres:// URI or key=value connection string";
  CLI::App* list = store_command->add_subcommand("list", "Table of the stored transforms");
  list->add_option("STORE", where, store_help)->required();
  CLI::App* show = store_command->add_subcommand("show", "One stored record as JSON");
  show->add_option("OP", operation, "Operation identity")->required();
  show->add_option("STORE", where, store_help)->required();
  CLI::App* export_command =
      store_command->add_subcommand("export", "Every record as JSON Lines on standard output");
  export_command->add_option("STORE", where, store_help)->required();
  CLI::App* import_command = store_command->add_subcommand(
      "import", "Store the JSON Lines records of standard input, all or none");
  import_command->add_option("STORE", where, store_help)->required();
  add_input_limit(*import_command, input_limit);
  CLI::App* verify = store_command->add_subcommand("verify", "Check every record is well formed");
  verify->add_option("STORE", where, store_help)->required();

  // --schema and --table may follow the store subcommand's own words.
  for (CLI::App* command : store_command->get_subcommands({})) command->fallthrough();

  try {
    // words holds pointers into argv, which stay valid for the whole run.
    app.parse(static_cast<int>(words.size()), words.data());
  } catch (const CLI::ParseError& e) {
    // The parser quotes words it did not expect; a store name holding a
    // password (a connection string split into words, say) is blanked out.
    std::ostringstream out;
    std::ostringstream err;
    // app.exit writes the help text or error into these string streams instead of the terminal, so
    // the text can be scrubbed before it is printed. Its status is 0 for a help request.
    const int status = app.exit(e, out, err);
    for (std::ostringstream* stream : {&out, &err}) {
      std::string text = stream->str();
      for (const char* word : words) {
        // Only words that may_hold_secret picks out are hidden. Every other word is printed as the
        // parser quoted it.
        if (!may_hold_secret(word)) continue;
        std::string_view hidden = word;
        // Of --option=value the parser may quote the value alone.
        for (int pass = 0; pass < 2 && !hidden.empty(); ++pass) {
          // Every occurrence of the word in the message becomes "***".
          for (std::size_t at = text.find(hidden); at != text.npos; at = text.find(hidden, at)) {
            text.replace(at, hidden.size(), "***");
          }
          const std::size_t equals = hidden.find('=');
          // The second pass hides the text after the word's first "=". For example,
          // "--store=host=db password=x" hides the whole word first, then "host=db password=x".
          hidden = equals == hidden.npos ? std::string_view() : hidden.substr(equals + 1);
        }
      }
      (stream == &out ? std::cout : std::cerr) << text;
    }
    // A help request exits with kExitOk. Any real parse error exits with kExitTrouble.
    return status == 0 ? kExitOk : kExitTrouble;
  }

  // This check must follow the parse, because the parser never saw the flag and could not tie it
  // to a subcommand.
  if (transform_flag && !govern_command->parsed() && !fit_command->parsed()) {
    throw UsageError("--transform-command belongs to govern and fit");
  }
  // Catches a bare --transform-command as the last word, which leaves the command empty, and
  // "--transform-command=", which gives an empty program name.
  if (transform_flag &&
      (govern_options.transform_command.empty() || govern_options.transform_command[0].empty())) {
    throw UsageError("--transform-command needs a program");
  }
  if (govern_command->parsed()) return run_govern(govern_options);
  if (fit_command->parsed()) return run_fit(govern_options);
  if (hash_policy_command->parsed()) return run_hash_policy(policy_path, input_limit);
  if (graph_hash_command->parsed()) return run_graph_hash(graph_path, bytes_path, input_limit);
  if (report_command->parsed()) {
    return run_report(report_request, report_result, report_output, input_limit);
  }
  if (list->parsed()) return store_list(store_address);
  if (show->parsed()) return store_show(operation, store_address);
  if (export_command->parsed()) return store_export(store_address);
  if (import_command->parsed()) return store_import(store_address, input_limit);
  // Falling through to here means store was parsed. Store requires one of its five subcommands,
  // and verify is the only one not tested above.
  return store_verify(store_address);
}

}  // namespace
}  // namespace Quillon::Core::Orchestration::Cli

int main(int argc, char** argv) {
  // A transform command or a reader that goes away shows up as a write
  // error, not as the death of this process.
  signal(SIGPIPE, SIG_IGN);
  namespace Cli = Quillon::Core::Orchestration::Cli;
  // Exceptions thrown anywhere in run end here as a one-line message and exit status kExitTrouble.
  try {
    const int status = Cli::run(argc, argv);
    // A full disk or a closed pipe must not pass for a printed result.
    if (!std::cout.flush()) {
      std::cerr << "context-governor: cannot write standard output\n";
      return Cli::kExitTrouble;
    }
    return status;
  } catch (const std::exception& e) {
    // The message is prefixed with the program name, so it can be told apart from the transform
    // command's own output on standard error.
    std::cerr << "context-governor: " << e.what() << '\n';
    return Cli::kExitTrouble;
  }
}
