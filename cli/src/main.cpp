// context-governor: the governor, the policy and graph hashes and the replay
// stores from the command line, with JSON documents in and out
// (docs/json-format.md).

#include <signal.h>  // signal, SIGPIPE
#include <unistd.h>  // write, STDOUT_FILENO

#include <CLI/CLI.hpp>
#include <cerrno>     // errno
#include <chrono>     // std::chrono::milliseconds
#include <cstdint>    // std::int64_t
#include <cstring>    // std::strerror
#include <exception>  // std::exception
#include <fstream>    // std::ofstream
#include <iostream>   // std::cout, std::cerr
#include <memory>     // std::unique_ptr
#include <optional>   // std::optional
#include <sstream>    // std::ostringstream
#include <stdexcept>  // std::invalid_argument
#include <string>     // std::string
#include <vector>     // std::vector

#include "commands.h"
#include "context_governor/canonical_bytes.h"
#include "context_governor/govern.h"
#include "context_governor/identity.h"
#include "json_codec.h"
#include "store_name.h"
#include "transform_command.h"

#include "model_server.h"

namespace Quillon::Core::Orchestration::Cli {
namespace {

constexpr const char* kTransformCommandFlag = "--transform-command";

// Timeouts in milliseconds: at least 1, at most a day.
const CLI::Range kTimeoutRange(std::int64_t{1}, std::int64_t{86'400'000});
// Input and reply limits in bytes: at least 1, at most 1 TiB.
const CLI::Range kLimitRange(std::size_t{1}, std::size_t{1} << 40);

// The governor's own prefix for a transform's failure.
constexpr const char* kTransformFailed = "context transform failed: ";

constexpr const char* kExamples = R"(Examples:
  context-governor govern request.json
  context-governor govern - < request.json
  context-governor govern request.json --store replay.db --transform-command python3 summarise.py --fast
  context-governor govern request.json --store replay.db --replay
  context-governor govern request.json --store replay.db \
      --summariser-url http://127.0.0.1:8080 --summariser-model llama-3-8b
  context-governor govern request.json --store replay.db \
      --summariser-url http://127.0.0.1:8080/v1/chat/completions --summariser-input-limit 8192
  context-governor hash-policy policy.json
  context-governor graph-hash graph.json --bytes graph.bin
  context-governor store list replay.db
  context-governor store export replay.db | context-governor store import postgresql://db.example/replay

--transform-command takes every word after it as the program and its
arguments, so it comes last. Documents are described in docs/json-format.md.

Exit status: 0 done (govern: a context was returned); 1 govern's result
carries errors, or a store command found what it checks for missing or faulty;
2 usage, input or store-access error, with a message on standard error;
3 govern stored new summaries but could not write its result (the same
request replays them).)";

struct GovernOptions {
  std::string request = "-";
  StoreAddress store;
  bool replay = false;
  std::vector<std::string> transform_command;
  std::int64_t transform_timeout_ms = 30000;
  std::size_t transform_reply_limit = kDefaultInputLimit;
  std::size_t input_limit = kDefaultInputLimit;
  std::string summariser_url;
  std::string summariser_model;
  std::string summariser_key_env;
  std::int64_t summariser_timeout_ms = 60000;
  std::string summariser_api;
  std::uint64_t summariser_input_limit = 0;
  std::string summariser_tokenizer_model;
  bool compact = false;
};

template <typename Read>
auto read_document(const std::string& path, std::size_t limit, Read read) {
  Json document;
  {
    // The text goes before the records are made from the document.
    const std::string text = read_input(path, limit);
    try {
      document = parse_document(text);
    } catch (const InputError& e) {
      throw UsageError(source_name(path) + ": " + e.what());
    }
  }
  try {
    return read(std::move(document));
  } catch (const InputError& e) {
    throw UsageError(source_name(path) + ": " + e.what());
  }
}

// A fault of the transform program found once govern was done with it,
// reported as govern reports the transform's own failures.
class TransformFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// TransformCommand::finish, its fault as a TransformFault.
void finish_program(TransformCommand& program) {
  try {
    program.finish();
  } catch (const std::runtime_error& e) {
    throw TransformFault(e.what());
  }
}

// The store as govern sees it while a transform program serves the call:
// the program is finished before the call's records are committed, so that
// a line it wrote after its last reply (a second answer to its last request)
// fails the call instead of leaving its summaries stored.
class FinishingBackend final : public IReplayBackend {
 public:
  FinishingBackend(IReplayBackend& store, TransformCommand& program)
      : store_(store), program_(program) {}

  std::optional<TransformProvenance> lookup(std::string_view operation_identity) override {
    return store_.lookup(operation_identity);
  }
  void commit(std::span<const TransformProvenance* const> records) override {
    finish_program(program_);
    store_.commit(records);
  }
  void for_each(const std::function<void(const TransformProvenance&)>& visit) override {
    store_.for_each(visit);
  }

 private:
  IReplayBackend& store_;
  TransformCommand& program_;
};

// Writes all of `text` to standard output; returns 0 or the errno.
int write_output(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::unique_ptr<IContextTransform> make_transform(const GovernOptions& options) {
  if (!options.transform_command.empty() && !options.summariser_url.empty()) {
    throw UsageError("--transform-command and --summariser-url exclude each other");
  }
  if (!options.transform_command.empty()) {
    try {
      return std::make_unique<TransformCommand>(
          options.transform_command, std::chrono::milliseconds(options.transform_timeout_ms),
          options.transform_reply_limit);
    } catch (const std::runtime_error& e) {
      throw UsageError(e.what());
    }
  }
  if (!options.summariser_url.empty()) {
    return make_model_server_summariser(
        {options.summariser_url, options.summariser_api, options.summariser_model,
         options.summariser_key_env, options.summariser_timeout_ms,
         options.summariser_input_limit, options.summariser_tokenizer_model});
  }
  return nullptr;
}

int run_govern(const GovernOptions& options) {
  GovernRequest request = read_document(options.request, options.input_limit, read_request);
  std::unique_ptr<IReplayBackend> store;
  if (!options.store.where.empty()) store = open_store(options.store);
  const std::unique_ptr<IContextTransform> transform = make_transform(options);
  auto* program = dynamic_cast<TransformCommand*>(transform.get());
  std::optional<FinishingBackend> finishing;
  IReplayBackend* backend = store.get();
  if (store && program != nullptr) backend = &finishing.emplace(*store, *program);

  GovernanceResult result;
  try {
    result = govern(request.policy, request.segments, transform.get(), backend, options.replay);
    if (result.context && program != nullptr) finish_program(*program);
  } catch (const std::invalid_argument& e) {
    // Only a store's identity collision escapes govern this way; the backend
    // stored nothing, so the call failed as a whole like any other.
    result = GovernanceResult{};
    result.errors.assign(1, e.what());
  } catch (const TransformFault& e) {
    // Found at commit, before the store was written, or after a call
    // without a store.
    result = GovernanceResult{};
    result.errors.assign(1, kTransformFailed + std::string(e.what()));
  }
  // The request's tokens are not needed for the output.
  request = GovernRequest{};

  std::size_t stored = 0;
  if (result.context && store) {
    for (const TransformProvenance& record : result.context->transforms) {
      stored += record.replayed ? 0 : 1;
    }
  }
  const bool found_errors = !result.context;
  int error = 0;
  write_document(write_result(std::move(result)), options.compact, [&error](std::string_view text) {
    if (error == 0) error = write_output(text);
  });
  if (error != 0) {
    if (stored == 0) {
      throw UsageError(std::string("cannot write standard output: ") + std::strerror(error));
    }
    std::cerr << "context-governor: cannot write standard output: " << std::strerror(error)
              << "; the call was committed: its " << stored
              << (stored == 1 ? " new transform record is" : " new transform records are")
              << " in the store, and the same request with --replay gives its result\n";
    return kExitUnwritten;
  }
  return found_errors ? kExitFound : kExitOk;
}

int run_hash_policy(const std::string& path, std::size_t input_limit) {
  const ContextPolicy policy =
      read_document(path, input_limit, [](Json&& document) { return read_policy(document); });
  OrderedJson out;
  out["policy_identity"] = policy_identity(policy);
  out["policy_hash"] = decimal_text(hash_policy(policy));
  std::cout << pretty(out);
  return kExitOk;
}

int run_graph_hash(const std::string& path, const std::string& bytes_path,
                   std::size_t input_limit) {
  const OrchestrationGraph graph =
      read_document(path, input_limit, [](Json&& document) { return read_graph(document); });
  OrderedJson out;
  out["graph_hash"] = decimal_text(graph_hash(graph));
  if (!bytes_path.empty()) {
    const std::vector<std::uint8_t> bytes = canonical_bytes(graph);
    std::ofstream file(bytes_path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) throw UsageError("cannot write " + bytes_path);
  }
  std::cout << pretty(out);
  return kExitOk;
}

// --schema and --table, for a PostgreSQL store kept apart from others'.
void add_store_naming(CLI::App& command, StoreAddress& address) {
  command.add_option("--schema", address.schema,
                     "PostgreSQL store: schema of its tables (default public)");
  command.add_option("--table", address.table,
                     "PostgreSQL store: name of its records table (default context_replay)");
}

void add_input_limit(CLI::App& command, std::size_t& limit) {
  command.add_option("--input-limit", limit, "Largest input read, in bytes")
      ->check(kLimitRange)
      ->capture_default_str();
}

int run(int argc, char** argv) {
  // Every word after --transform-command belongs to the program, options
  // included, so those words never reach the parser.
  std::vector<const char*> words;
  GovernOptions govern_options;
  bool transform_flag = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") {
      for (; i < argc; ++i) words.push_back(argv[i]);
      break;
    }
    // --transform-command=PROGRAM ARGS... names the program in the same word.
    if (word == kTransformCommandFlag ||
        word.starts_with(std::string(kTransformCommandFlag) + "=")) {
      transform_flag = true;
      if (word != kTransformCommandFlag) {
        govern_options.transform_command.emplace_back(
            word.substr(std::string_view(kTransformCommandFlag).size() + 1));
      }
      govern_options.transform_command.insert(govern_options.transform_command.end(), argv + i + 1,
                                              argv + argc);
      break;
    }
    words.push_back(argv[i]);
  }

  CLI::App app("Governs a language model's context window with JSON documents in and out.",
               "context-governor");
  app.footer(kExamples);
  app.require_subcommand(1);

  CLI::App* govern_command = app.add_subcommand(
      "govern", "Govern a request's segments under its policy; print the result");
  govern_command
      ->add_option(
          "REQUEST", govern_options.request,
          "Request document {\"policy\":...,\"segments\":[...]}; - or none: standard input")
      ->capture_default_str();
  CLI::Option* store_option = govern_command->add_option(
      "--store", govern_options.store.where,
      "Replay store: a SQLite file, or a postgresql:// or postgres:// URI or key=value "
      "connection string");
  add_store_naming(*govern_command, govern_options.store);
  govern_command
      ->add_flag("--replay", govern_options.replay,
                 "Take every transform from the store; never call the transform")
      ->needs(store_option);
  std::vector<std::string> documented_only;
  govern_command->add_option(kTransformCommandFlag, documented_only,
                             "PROGRAM [ARGS...] or =PROGRAM [ARGS...]: run PROGRAM (no shell) "
                             "as the transform, speaking JSON Lines; must come last");
  govern_command
      ->add_option("--transform-timeout", govern_options.transform_timeout_ms,
                   "Milliseconds to wait for each reply of the transform command")
      ->check(kTimeoutRange)
      ->capture_default_str();
  govern_command
      ->add_option("--transform-reply-limit", govern_options.transform_reply_limit,
                   "Longest reply line of the transform command, in bytes")
      ->check(kLimitRange)
      ->capture_default_str();
  add_input_limit(*govern_command, govern_options.input_limit);
  CLI::Option* url_option =
      govern_command->add_option("--summariser-url", govern_options.summariser_url,
                                 "Summarise through a llama.cpp or vLLM server at this base URL");
  CLI::Option* model_option = govern_command->add_option(
      "--summariser-model", govern_options.summariser_model,
      "Model name sent to the server (vLLM checks it; llama.cpp ignores it)");
  model_option->needs(url_option);
  govern_command
      ->add_option("--summariser-key-env", govern_options.summariser_key_env,
                   "Environment variable holding the server's bearer token")
      ->needs(url_option);
  govern_command
      ->add_option("--summariser-timeout", govern_options.summariser_timeout_ms,
                   "Milliseconds per HTTP request to the server")
      ->check(kTimeoutRange)
      ->needs(url_option)
      ->capture_default_str();
  govern_command
      ->add_option("--summariser-api", govern_options.summariser_api,
                   "completions (token ids, llama.cpp or vLLM) or chat (any OpenAI-compatible "
                   "chat completions); default: what the URL's path names, else completions")
      ->check(CLI::IsMember({"completions", "chat"}))
      ->needs(url_option);
  govern_command
      ->add_option("--summariser-input-limit", govern_options.summariser_input_limit,
                   "Tokens one request to the server may hold, prompt and answer; default: "
                   "as the server reports (llama.cpp's /props)")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 40))
      ->needs(url_option);
  govern_command
      ->add_option("--summariser-tokenizer-model", govern_options.summariser_tokenizer_model,
                   "chat: the context's SentencePiece model file; default: the server's "
                   "/tokenize and /detokenize")
      ->needs(url_option);
  govern_command->add_flag("--compact", govern_options.compact, "Print the result on one line");

  std::string policy_path = "-";
  CLI::App* hash_policy_command =
      app.add_subcommand("hash-policy", "Print a policy's identity text and hash");
  hash_policy_command
      ->add_option("POLICY", policy_path, "Policy document; - or none: standard input")
      ->capture_default_str();
  std::size_t input_limit = kDefaultInputLimit;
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
    app.parse(static_cast<int>(words.size()), words.data());
  } catch (const CLI::ParseError& e) {
    // The parser quotes words it did not expect; a store name holding a
    // password (a connection string split into words, say) is blanked out.
    std::ostringstream out;
    std::ostringstream err;
    const int status = app.exit(e, out, err);
    for (std::ostringstream* stream : {&out, &err}) {
      std::string text = stream->str();
      for (const char* word : words) {
        if (!may_hold_secret(word)) continue;
        std::string_view hidden = word;
        // Of --option=value the parser may quote the value alone.
        for (int pass = 0; pass < 2 && !hidden.empty(); ++pass) {
          for (std::size_t at = text.find(hidden); at != text.npos; at = text.find(hidden, at)) {
            text.replace(at, hidden.size(), "***");
          }
          const std::size_t equals = hidden.find('=');
          hidden = equals == hidden.npos ? std::string_view() : hidden.substr(equals + 1);
        }
      }
      (stream == &out ? std::cout : std::cerr) << text;
    }
    return status == 0 ? kExitOk : kExitTrouble;
  }

  if (transform_flag && !govern_command->parsed()) {
    throw UsageError("--transform-command belongs to govern");
  }
  if (transform_flag &&
      (govern_options.transform_command.empty() || govern_options.transform_command[0].empty())) {
    throw UsageError("--transform-command needs a program");
  }
  if (govern_command->parsed()) return run_govern(govern_options);
  if (hash_policy_command->parsed()) return run_hash_policy(policy_path, input_limit);
  if (graph_hash_command->parsed()) return run_graph_hash(graph_path, bytes_path, input_limit);
  if (list->parsed()) return store_list(store_address);
  if (show->parsed()) return store_show(operation, store_address);
  if (export_command->parsed()) return store_export(store_address);
  if (import_command->parsed()) return store_import(store_address, input_limit);
  return store_verify(store_address);
}

}  // namespace
}  // namespace Quillon::Core::Orchestration::Cli

int main(int argc, char** argv) {
  // A transform command or a reader that goes away shows up as a write
  // error, not as the death of this process.
  signal(SIGPIPE, SIG_IGN);
  namespace Cli = Quillon::Core::Orchestration::Cli;
  try {
    const int status = Cli::run(argc, argv);
    // A full disk or a closed pipe must not pass for a printed result.
    if (!std::cout.flush()) {
      std::cerr << "context-governor: cannot write standard output\n";
      return Cli::kExitTrouble;
    }
    return status;
  } catch (const std::exception& e) {
    std::cerr << "context-governor: " << e.what() << '\n';
    return Cli::kExitTrouble;
  }
}
