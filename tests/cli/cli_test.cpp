// Runs the context-governor command as a separate process, as a user would,
// on the documents in this folder, and checks its exit status and its output
// byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context_governor/canonical_bytes.h"
#include "context_governor/graph.h"
#include "context_governor/identity.h"
#include "support/fixtures.h"
#include "support/postgres_server.h"

#ifdef CONTEXT_GOVERNOR_CLI_HAS_POSTGRES
#include <libpq-fe.h>
#endif

extern char** environ;

namespace Quillon::Core::Orchestration {
namespace {

namespace fs = std::filesystem;

const fs::path kData = CONTEXT_GOVERNOR_CLI_DATA;

// How deeply the command lets a document nest.
constexpr std::size_t kMaxDepthForTest = 64;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string data(const char* name) { return (kData / name).string(); }

// A fresh directory, removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "cli-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] std::string operator/(const char* name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

struct Outcome {
  int status = -1;  // exit status; -1 when the command did not exit normally
  std::string out;
  std::string err;
};

// Runs argv `words` with `input` on its standard input. Standard
// output and error are read until every writer has closed them, so a
// transform program the command failed to end would hold the test up until
// its CTest timeout.
Outcome run_program(std::vector<std::string> words, const std::string& input = "",
                    const std::string& output_path = "") {
  Outcome outcome;
  TempDir dir;
  const std::string input_path = dir / "stdin";
  std::ofstream(input_path, std::ios::binary) << input;

  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return outcome;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input_path.c_str(), O_RDONLY, 0);
  if (output_path.empty()) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (spawned == 0) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          fds[i].fd = -1;
        }
      }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  }
  close(out[0]);
  close(err[0]);
  return outcome;
}

Outcome run(const std::vector<std::string>& args, const std::string& input = "",
            const std::string& output_path = "") {
  std::vector<std::string> words = {CONTEXT_GOVERNOR_CLI};
  words.insert(words.end(), args.begin(), args.end());
  return run_program(std::move(words), input, output_path);
}

std::vector<std::string> transform_command(const char* mode) {
  return {"--transform-command", CONTEXT_GOVERNOR_CLI_PYTHON, data("transform.py"), mode};
}

std::vector<std::string> join(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

std::string errors_document(const std::string& message) {
  return "{\n  \"errors\": [\"" + message + "\"]\n}\n";
}

// Two segments to summarise, so two requests to the transform command.
constexpr const char* kTwoSummaries = R"({
  "policy": {"window": 16, "output_reserve": 4, "overflow_policy": "SUMMARISE", "transform_id": "summary-engine"},
  "segments": [
    {"identity": "system", "category": "SYSTEM", "retention": "REQUIRED", "sequence": 0, "tokens": [1, 2, 3], "content_id": 100},
    {"identity": "old-1", "category": "HISTORY", "retention": "SUMMARISABLE", "sequence": 1, "tokens": [1, 2, 3, 4, 5, 6, 7, 8], "content_id": 101},
    {"identity": "old-2", "category": "HISTORY", "retention": "SUMMARISABLE", "sequence": 2, "tokens": [9, 10, 11, 12, 13, 14, 15, 16], "content_id": 102},
    {"identity": "input", "category": "INPUT", "retention": "REQUIRED", "sequence": 3, "tokens": [1, 2, 3, 4], "content_id": 103}
  ]
})";

TEST(CliGovern, MatchesTheGoldenResultOfEachOverflowPolicy) {
  struct Row {
    const char* name;
    bool transform;
    int status;
  };
  const Row rows[] = {
      {"reject", false, 1},
      {"truncate", false, 0},
      {"summarise", true, 0},
      {"externalize", true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = row.name;
    std::vector<std::string> args = {"govern", data((name + ".request.json").c_str())};
    if (row.transform) args = join(args, transform_command("tail"));
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, read_file(kData / (name + ".result.json")));
    EXPECT_EQ(outcome.status, row.status);
  }
}

TEST(CliGovern, ReadsStandardInputAndWritesOneLineOnRequest) {
  const Outcome outcome =
      run({"govern", "-", "--compact"}, read_file(kData / "reject.request.json"));
  EXPECT_EQ(outcome.out, "{\"errors\":[\"context budget exceeded by 3 tokens\"]}\n");
  EXPECT_EQ(outcome.status, 1);
}

// Every way the program can fail is that transform's failure, reported by
// govern; the timeout case also shows the program is ended (see run()).
TEST(CliTransformCommand, FailuresComeBackAsTheTransformsMessage) {
  struct Row {
    const char* mode;
    const char* timeout_ms;
    const char* message;
  };
  const Row rows[] = {
      {"error", "30000", "context transform failed: model overloaded"},
      {"crash", "30000", "context transform failed: transform command exited with status 3"},
      {"extra", "30000",
       "context transform failed: transform command sent a malformed reply: note: unknown field"},
      {"hang", "500", "context transform failed: transform command gave no reply within 500 ms"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    const Outcome outcome =
        run(join({"govern", data("summarise.request.json"), "--transform-timeout", row.timeout_ms},
                 transform_command(row.mode)));
    EXPECT_EQ(outcome.out, errors_document(row.message));
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 1);
  }
}

// Each reply must echo its request's id: a program out of step with its
// requests fails the call, and nothing it answered is stored.
TEST(CliTransformCommand, RepliesOutOfStepFailTheCallAndStoreNothing) {
  struct Row {
    const char* mode;
    const char* message;
    // The program's first line may arrive before or after the first request
    // is sent; either way the call fails.
    const char* or_message;
  };
  const Row rows[] = {
      {"twice", "transform command answered request 1 twice", nullptr},
      {"early", "transform command wrote a line it was not asked for",
       "transform command answered request 1 twice"},
      {"ahead", "transform command replied to request 2, which was never sent", nullptr},
      {"no-id", "transform command sent a malformed reply: id: missing required field", nullptr},
      {"nul",
       "transform command sent a malformed reply: malformed JSON: NUL byte at line 1, "
       "column 38",
       nullptr},
      {"long", "transform command sent a line longer than 100 bytes (--transform-reply-limit)",
       nullptr},
  };
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    std::vector<std::string> args = {"govern", "-", "--compact", "--transform-reply-limit", "100"};
#ifdef CONTEXT_GOVERNOR_CLI_HAS_SQLITE
    const std::string store = dir / (std::string(row.mode) + ".db").c_str();
    args = join(args, {"--store", store});
#endif
    const Outcome outcome = run(join(args, transform_command(row.mode)), kTwoSummaries);
    const auto document = [](const char* message) {
      return std::string("{\"errors\":[\"context transform failed: ") + message + "\"]}\n";
    };
    if (row.or_message != nullptr && outcome.out == document(row.or_message)) {
      EXPECT_EQ(outcome.out, document(row.or_message));
    } else {
      EXPECT_EQ(outcome.out, document(row.message));
    }
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 1);
#ifdef CONTEXT_GOVERNOR_CLI_HAS_SQLITE
    EXPECT_EQ(run({"store", "export", store}).out, "");
#endif
  }
  // The same request with a program in step: two summaries.
  const Outcome outcome =
      run(join({"govern", "-", "--compact"}, transform_command("tail")), kTwoSummaries);
  EXPECT_NE(outcome.out.find(R"("parent":"old-2")"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.status, 0);
}

// The program runs in a group of its own, and the whole group is ended with
// it: a process it started does not outlive the command.
TEST(CliTransformCommand, EndsEveryProcessTheProgramStarted) {
  TempDir dir;
  const std::string pid_file = dir / "sleeper.pid";
  // The sleeper shares the command's standard error, so run() would also
  // wait for it until the test's timeout.
  const Outcome outcome =
      run({"govern", data("summarise.request.json"), "--transform-command",
           CONTEXT_GOVERNOR_CLI_PYTHON, data("transform.py"), "grandchild", pid_file});
  EXPECT_EQ(outcome.out, read_file(kData / "summarise.result.json"));
  EXPECT_EQ(outcome.status, 0);
  const std::string pid = read_file(pid_file);
  ASSERT_FALSE(pid.empty());
  // Gone, or a zombie waiting for whoever adopted it.
  const std::string stat = read_file("/proc/" + pid + "/stat");
  if (!stat.empty()) {
    EXPECT_NE(stat.find(") Z "), std::string::npos) << stat;
  }
}

TEST(CliTransformCommand, TakesTheProgramAfterAnEqualsSign) {
  const Outcome outcome = run({"govern", data("summarise.request.json"),
                               std::string("--transform-command=") + CONTEXT_GOVERNOR_CLI_PYTHON,
                               data("transform.py"), "tail"});
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out, read_file(kData / "summarise.result.json"));
  EXPECT_EQ(outcome.status, 0);
}

TEST(CliTransformCommand, UsageFaultsExitTwo) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  };
  const Row rows[] = {
      {"missing program",
       {"govern", data("summarise.request.json"), "--transform-command", "/nonexistent/prog"},
       "context-governor: cannot start transform command /nonexistent/prog: No such file or "
       "directory\n"},
      {"no program",
       {"govern", data("summarise.request.json"), "--transform-command"},
       "context-governor: --transform-command needs a program\n"},
      {"no program after an equals sign",
       {"govern", data("summarise.request.json"), "--transform-command=", "tail"},
       "context-governor: --transform-command needs a program\n"},
      {"reply limit of nothing",
       {"govern", data("summarise.request.json"), "--transform-reply-limit", "0"},
       "--transform-reply-limit: Value 0 not in range 1 to 1099511627776\n"
       "Run with --help for more information.\n"},
      {"no subcommand", {}, "A subcommand is required\nRun with --help for more information.\n"},
      {"replay without a store",
       {"govern", data("summarise.request.json"), "--replay"},
       "--replay requires --store\nRun with --help for more information.\n"},
      {"unreadable request",
       {"govern", "/nonexistent/request.json"},
       "context-governor: cannot read /nonexistent/request.json: No such file or directory\n"},
      {"schema for a SQLite file",
       {"govern", data("reject.request.json"), "--store", "unused.db", "--schema", "tenant"},
       "context-governor: --schema and --table apply to PostgreSQL stores only\n"},
      {"not govern",
       {"hash-policy", data("policy.json"), "--transform-command", "cat"},
       "context-governor: --transform-command belongs to govern and fit\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome outcome = run(row.args);
    EXPECT_EQ(outcome.err, row.message);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status, 2);
  }
}

// Each fault names its JSON path, and the store named on the command line is
// never even created.
TEST(CliBadInput, ExitsTwoNamingThePathAndWritesNoStore) {
  struct Row {
    const char* name;
    std::string document;
    std::string message;
  };
  const std::string nul(1, '\0');
  // Nested one level past the limit, with the path of the innermost array.
  std::string deep = R"({"policy": )";
  std::string deep_path = "policy";
  for (std::size_t depth = 2; depth <= kMaxDepthForTest + 1; ++depth) deep += "[";
  for (std::size_t depth = 3; depth <= kMaxDepthForTest + 1; ++depth) deep_path += "[0]";
  // A duplicate field as deep as may be: its path is named in full.
  std::string deep_duplicate;
  std::string duplicate_path;
  for (std::size_t depth = 1; depth < kMaxDepthForTest; ++depth) {
    deep_duplicate += R"({"a": )";
    duplicate_path += depth == 1 ? "a" : ".a";
  }
  deep_duplicate += R"({"b": 1, "b": 2})" + std::string(kMaxDepthForTest - 1, '}');
  duplicate_path += ".b";
  // clang-format off
#define SEGMENT R"("identity": "a", "category": "SYSTEM", "retention": "REQUIRED", "sequence": 0, "content_id": 1)"
#define POLICY R"("policy": {"window": 16, "overflow_policy": "REJECT"})"
  const Row rows[] = {
      {"malformed JSON", R"({"policy": )",
       "malformed JSON: parse error at line 1, column 12: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"not an object", "[]", "(document): expected an object, got array"},
      {"wrong type, u64", R"({"policy": {"window": "sixteen", "overflow_policy": "REJECT"}, "segments": []})",
       R"(policy.window: expected an unsigned 64-bit integer in decimal, got "sixteen")"},
      {"wrong type, array", R"({)" POLICY R"(, "segments": [{)" SEGMENT R"(, "tokens": {}}]})",
       "segments[0].tokens: expected an array, got object"},
      {"fraction", R"({"policy": {"window": 1.5, "overflow_policy": "REJECT"}, "segments": []})",
       "policy.window: expected an unsigned 64-bit integer, got a number with a fraction or exponent"},
      {"unknown enum name", R"({)" POLICY R"(, "segments": [{"identity": "a", "category": "SYSTEM", "retention": "KEEP", "sequence": 0, "tokens": [], "content_id": 1}]})",
       R"(segments[0].retention: unknown retention class "KEEP" (expected "REQUIRED", "PROTECTED", "EVICTABLE" or "SUMMARISABLE", or one in lower case))"},
      {"token past 2^32 - 1", R"({)" POLICY R"(, "segments": [{)" SEGMENT R"(, "tokens": [1, 4294967296]}]})",
       "segments[0].tokens[1]: out of range for an unsigned 32-bit integer"},
      {"negative", R"({)" POLICY R"(, "segments": [{"identity": "a", "category": "SYSTEM", "retention": "REQUIRED", "sequence": -1, "tokens": [], "content_id": 1}]})",
       "segments[0].sequence: out of range for an unsigned 64-bit integer"},
      {"u64 overflow, number", R"({"policy": {"window": 18446744073709551616, "overflow_policy": "REJECT"}, "segments": []})",
       "policy.window: out of range for an unsigned 64-bit integer"},
      {"u64 overflow, text", R"({"policy": {"window": "18446744073709551616", "overflow_policy": "REJECT"}, "segments": []})",
       "policy.window: out of range for an unsigned 64-bit integer"},
      {"leading zero", R"({"policy": {"window": "016", "overflow_policy": "REJECT"}, "segments": []})",
       R"(policy.window: expected an unsigned 64-bit integer in decimal, got "016")"},
      {"u32 version", R"({"policy": {"window": 16, "overflow_policy": "REJECT", "version": 4294967296}, "segments": []})",
       "policy.version: out of range for an unsigned 32-bit integer"},
      {"missing policy field", R"({"policy": {"overflow_policy": "REJECT"}, "segments": []})",
       "policy.window: missing required field"},
      {"missing segment field", R"({)" POLICY R"(, "segments": [{"identity": "a", "category": "SYSTEM", "sequence": 0, "tokens": [], "content_id": 1}]})",
       "segments[0].retention: missing required field"},
      {"unknown field", R"({"policy": {"window": 16, "windw": 8, "overflow_policy": "REJECT"}, "segments": []})",
       "policy.windw: unknown field"},
      {"unknown field, not a plain name",
       R"({"policy": {"window": 16, "a.b\u001b": 8, "overflow_policy": "REJECT"}, "segments": []})",
       R"(policy["a.b\u001b"]: unknown field)"},
      {"duplicate field", R"({)" POLICY R"(, "segments": [{)" SEGMENT R"(, "tokens": [], "content_id": 2}]})",
       "segments[0].content_id: duplicate field"},
      {"duplicate field, deep", deep_duplicate, duplicate_path + ": duplicate field"},
      {"nested too deep", deep, deep_path + ": nested deeper than 64 levels"},
      {"NUL byte after the document", R"({)" POLICY R"(, "segments": []})" + nul + "garbage",
       "malformed JSON: NUL byte at line 1, column 72"},
      {"NUL byte in a text", std::string(R"({"policy": {"window": 16, "transform_id": "a)") + nul + R"(b", "overflow_policy": "REJECT"}, "segments": []})",
       "malformed JSON: NUL byte at line 1, column 45"},
      {"number past a double", R"({"policy": {"window": 1e400, "overflow_policy": "REJECT"}, "segments": []})",
       "policy.window: number out of range"},
      {"number past a double, in tokens", R"({)" POLICY R"(, "segments": [{)" SEGMENT R"(, "tokens": [1, -1e400]}]})",
       "segments[0].tokens[1]: number out of range"},
      {"token list with a text", R"({)" POLICY R"(, "segments": [{)" SEGMENT R"(, "tokens": [1, 2, "3"]}]})",
       "segments[0].tokens[2]: expected an unsigned 32-bit integer, got string"},
      {"token list where a text belongs", R"({"policy": {"window": 16, "overflow_policy": "REJECT", "model_id": [1, 2]}, "segments": []})",
       "policy.model_id: expected a string, got array"},
  };
#undef POLICY
#undef SEGMENT
  // clang-format on
  TempDir dir;
  const std::string store = dir / "never.db";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome outcome = run({"govern", "--store", store}, row.document);
    EXPECT_EQ(outcome.err, "context-governor: standard input: " + row.message + "\n");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status, 2);
    EXPECT_FALSE(fs::exists(store));
  }
}

// Every command that reads a document stops at --input-limit bytes, before
// it parses anything.
TEST(CliBadInput, InputPastTheLimitIsRefused) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    const char* message;
  };
  const std::string request = read_file(kData / "truncate.request.json");
  const Row rows[] = {
      {"govern, standard input",
       {"govern", "--input-limit", "100"},
       request,
       "context-governor: standard input: larger than the input limit of 100 bytes "
       "(--input-limit)\n"},
      {"govern, file",
       {"govern", data("truncate.request.json"), "--input-limit", "100"},
       "",
       "context-governor: " CONTEXT_GOVERNOR_CLI_DATA "/truncate.request.json: larger than the "
       "input limit of 100 bytes (--input-limit)\n"},
      {"hash-policy",
       {"hash-policy", "--input-limit", "10"},
       read_file(kData / "policy.json"),
       "context-governor: standard input: larger than the input limit of 10 bytes "
       "(--input-limit)\n"},
      {"store import",
       {"store", "import", "unused.db", "--input-limit", "10"},
       read_file(kData / "record.jsonl"),
       "context-governor: standard input: larger than the input limit of 10 bytes "
       "(--input-limit)\n"},
      {"a limit of nothing",
       {"govern", "--input-limit", "0"},
       request,
       "--input-limit: Value 0 not in range 1 to 1099511627776\n"
       "Run with --help for more information.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome outcome = run(row.args, row.input);
    EXPECT_EQ(outcome.err, row.message);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status, 2);
  }
  EXPECT_FALSE(fs::exists("unused.db"));
  // Exactly at the limit is within it.
  const Outcome outcome = run({"govern", "--input-limit", std::to_string(request.size())}, request);
  EXPECT_EQ(outcome.out, read_file(kData / "truncate.result.json"));
  EXPECT_EQ(outcome.status, 0);
}

TEST(CliHashes, PolicyAndGraphHashesAreTheLibrarys) {
  const ContextPolicy policy = Testing::make_policy(OverflowPolicy::SUMMARISE);
  Outcome outcome = run({"hash-policy", data("policy.json")});
  EXPECT_EQ(outcome.out, "{\n  \"policy_identity\": \"" + policy_identity(policy) +
                             "\",\n  \"policy_hash\": \"16001567987715029921\"\n}\n");
  EXPECT_EQ(outcome.status, 0);

  // The graph of graph.json, built here.
  GraphPort in;
  in.id = "in";
  in.kind = 1;
  in.values = {3, 18446744073709551615u};
  in.location = {"flow.yaml", 4, 7};
  in.extension.emplace();
  in.extension->text_1 = "x";
  in.extension->value = 9;
  in.extension->flag = 1;
  GraphNode node;
  node.id = "language";
  node.text = "summarise";
  node.ports = {in};
  node.version = 2;
  node.tags = {"b", "a"};
  node.annotations.emplace_back().text_1 = "never written";
  append_context_policy(node, policy);
  GraphEdge edge;
  edge.id = "e1";
  edge.source = in;
  edge.target = in;
  GraphResource resource;
  resource.id = "gpu";
  resource.text_5 = "a100";
  resource.value_2 = 80;
  OrchestrationGraph graph;
  graph.id = "flow";
  graph.nodes = {node};
  graph.edges = {edge};
  graph.resources = {resource};
  graph.label = "main";

  TempDir dir;
  outcome = run({"graph-hash", data("graph.json"), "--bytes", dir / "graph.bin"});
  EXPECT_EQ(outcome.out, "{\n  \"graph_hash\": \"" + decimal_text(graph_hash(graph)) + "\"\n}\n");
  EXPECT_EQ(outcome.status, 0);
  const std::vector<std::uint8_t> bytes = canonical_bytes(graph);
  EXPECT_EQ(read_file(dir / "graph.bin"), std::string(bytes.begin(), bytes.end()));

  // Both documents are read as strictly as a request.
  outcome = run({"hash-policy"}, R"({"window": 16})");
  EXPECT_EQ(outcome.err,
            "context-governor: standard input: overflow_policy: missing required field\n");
  EXPECT_EQ(outcome.status, 2);
  outcome = run({"graph-hash", "-"}, R"({"nodes": [{"ports": [{"id": "in"}, {"locaton": {}}]}]})");
  EXPECT_EQ(outcome.err,
            "context-governor: standard input: nodes[0].ports[1].locaton: unknown field\n");
  EXPECT_EQ(outcome.status, 2);
}

#ifdef CONTEXT_GOVERNOR_CLI_HAS_HTTP
// The summariser is the transform: its failure is govern's, and neither the
// server's address nor the key's value is shown.
TEST(CliSummariser, AnUnreachableServerIsTheTransformsFailure) {
  setenv("CONTEXT_GOVERNOR_CLI_TEST_KEY", "k3y-value", 1);
  const Outcome outcome =
      run({"govern", data("summarise.request.json"), "--summariser-url", "http://127.0.0.1:1",
           "--summariser-key-env", "CONTEXT_GOVERNOR_CLI_TEST_KEY"});
  EXPECT_EQ(outcome.out,
            errors_document("context transform failed: http summariser: POST /tokenize failed: "
                            "Couldn't connect to server"));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "");
}

// The engine comes from --summariser-api, else from the URL's path, which
// comes off the base URL; the first request each makes names it.
TEST(CliSummariser, TheApiOrTheUrlsPathChoosesTheEngine) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string failure;  // govern's
  };
  const std::string refused = " failed: Couldn't connect to server";
  std::vector<Row> rows = {
      {"a base URL", {"http://127.0.0.1:1"}, "http summariser: POST /tokenize" + refused},
      {"a completions URL", {"http://127.0.0.1:1/v1/completions"},
       "http summariser: POST /tokenize" + refused},
      {"a chat URL, with the server's tokenizer", {"http://127.0.0.1:1/v1/chat/completions/"},
       "server tokenizer: POST /detokenize" + refused},
      {"chat asked for", {"http://127.0.0.1:1", "--summariser-api", "chat"},
       "server tokenizer: POST /detokenize" + refused},
      {"completions asked for at a chat URL",
       {"http://127.0.0.1:1/v1/chat/completions", "--summariser-api", "completions"},
       "http summariser: POST /tokenize" + refused},
  };
#ifdef CONTEXT_GOVERNOR_CLI_TINY_MODEL
  rows.push_back({"chat with a SentencePiece model, the window asked for",
                  {"http://127.0.0.1:1/v1/chat/completions", "--summariser-tokenizer-model",
                   CONTEXT_GOVERNOR_CLI_TINY_MODEL},
                  "http summariser: the input limit is not set and GET /props" + refused +
                      "; set the input limit"});
  rows.push_back({"chat with a SentencePiece model and a limit",
                  {"http://127.0.0.1:1/v1/chat/completions", "--summariser-tokenizer-model",
                   CONTEXT_GOVERNOR_CLI_TINY_MODEL, "--summariser-input-limit", "4096"},
                  "http summariser: POST /v1/chat/completions" + refused});
#endif
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"govern", data("summarise.request.json"), "--summariser-url"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.out, errors_document("context transform failed: " + row.failure));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "");
  }

  const Outcome other = run({"govern", data("summarise.request.json"), "--summariser-url",
                             "http://127.0.0.1:1", "--summariser-api", "responses"});
  EXPECT_EQ(other.status, 2);
  EXPECT_NE(other.err.find("--summariser-api"), std::string::npos) << other.err;
  const Outcome tokenizer_for_completions =
      run({"govern", data("summarise.request.json"), "--summariser-url", "http://127.0.0.1:1",
           "--summariser-tokenizer-model", "tiny.model"});
  EXPECT_EQ(tokenizer_for_completions.err,
            "context-governor: --summariser-tokenizer-model needs --summariser-api chat\n");
  EXPECT_EQ(tokenizer_for_completions.status, 2);
}
#endif  // CONTEXT_GOVERNOR_CLI_HAS_HTTP

// The operation identity of the summary in summarise.result.json.
[[maybe_unused]] constexpr const char* kOperation = "1404645566665411879";

#ifdef CONTEXT_GOVERNOR_CLI_HAS_SQLITE

// One summary made, then replayed by a second process from the same file,
// audited, and moved to a second store through export and import.
TEST(CliStore, ReplaysAcrossInvocationsAndMovesRecords) {
  TempDir dir;
  const std::string first = dir / "first.db";
  const std::string second = dir / "second.db";
  const std::string request = data("summarise.request.json");

  Outcome outcome = run(join({"govern", request, "--store", first}, transform_command("tail")));
  EXPECT_EQ(outcome.out, read_file(kData / "summarise.result.json"));
  EXPECT_EQ(outcome.status, 0);
  // Replay mode never calls a transform, so a crashing one proves nothing ran.
  outcome =
      run(join({"govern", request, "--store", first, "--replay"}, transform_command("crash")));
  EXPECT_EQ(outcome.out, read_file(kData / "summarise.replayed.json"));
  EXPECT_EQ(outcome.status, 0);

  outcome = run({"store", "list", first});
  EXPECT_EQ(outcome.out,
            "operation_identity   parent  engine          model    prompt    loss   output_tokens\n"
            "1404645566665411879  old     summary-engine  model-7  prompt-3  50000  5\n");
  outcome = run({"store", "show", kOperation, first});
  EXPECT_EQ(outcome.out, read_file(kData / "record.json"));
  outcome = run({"store", "show", "1", first});
  EXPECT_EQ(outcome.err, "context-governor: no record under operation identity 1\n");
  EXPECT_EQ(outcome.status, 1);
  outcome = run({"store", "verify", first});
  EXPECT_EQ(outcome.out, "1 records, 0 with faults\n");
  EXPECT_EQ(outcome.status, 0);

  const std::string exported = run({"store", "export", first}).out;
  EXPECT_EQ(exported, read_file(kData / "record.jsonl"));
  outcome = run({"store", "import", second}, exported);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(run({"store", "export", second}).out, exported);
}

TEST(CliStore, ImportIsAllOrNothing) {
  TempDir dir;
  const std::string store = dir / "store.db";
  const std::string good = read_file(kData / "record.jsonl");
  std::string changed = good;
  changed.replace(changed.find("\"loss\":\"50000\""), 14, "\"loss\":\"50001\"");
  std::string other = good;
  other.replace(other.find(kOperation), 19, "1");

  struct Row {
    const char* name;
    std::string input;
    int status;
    const char* message;
  };
  const Row rows[] = {
      {"bad second line", other + good.substr(0, 20) + "\n", 2,
       "context-governor: line 2: malformed JSON: parse error at line 1, column 21: syntax error "
       "while parsing object key - invalid string: missing closing quote; last read: "
       "'\"operation_identity'; expected string literal\n"},
      {"replayed record", other + std::string(good).replace(good.find("false"), 5, "true"), 2,
       "context-governor: line 2: replayed: true; a stored record is a fresh one\n"},
      {"identity not decimal", std::string(good).replace(good.find(kOperation), 1, "x"), 2,
       "context-governor: line 1: operation_identity: not an unsigned 64-bit integer in decimal "
       "without leading zeros\n"},
      {"NUL byte ending a line early", other + std::string(good).insert(good.size() - 1, 1, '\0'),
       2, "context-governor: line 2: malformed JSON: NUL byte at line 1, column 252\n"},
      {"collision in the batch", good + other + changed, 1,
       "context-governor: context replay operation identity collision\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome outcome = run({"store", "import", store}, row.input);
    EXPECT_EQ(outcome.err, row.message);
    EXPECT_EQ(outcome.status, row.status);
    EXPECT_EQ(run({"store", "export", store}).out, "");
  }

  // A collision with a stored record leaves the store as it was.
  ASSERT_EQ(run({"store", "import", store}, good).status, 0);
  const Outcome outcome = run({"store", "import", store}, other + changed);
  EXPECT_EQ(outcome.err, "context-governor: context replay operation identity collision\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(run({"store", "export", store}).out, good);
}

// A result that cannot be written after govern stored new summaries says
// that the call was committed, with a status of its own; the same request
// then replays them.
TEST(CliStore, AResultThatCannotBeWrittenSaysWhetherTheCallWasCommitted) {
  TempDir dir;
  const std::string store = dir / "store.db";
  const std::string request = data("summarise.request.json");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Row rows[] = {
      {"committed", join({"govern", request, "--store", store}, transform_command("tail")), 3,
       "context-governor: cannot write standard output: No space left on device; the call was "
       "committed: its 1 new transform record is in the store, and the same request with "
       "--replay gives its result\n"},
      {"replayed",
       {"govern", request, "--store", store, "--replay"},
       2,
       "context-governor: cannot write standard output: No space left on device\n"},
      {"no store", join({"govern", request}, transform_command("tail")), 2,
       "context-governor: cannot write standard output: No space left on device\n"},
      {"errors",
       {"govern", data("reject.request.json"), "--store", store},
       2,
       "context-governor: cannot write standard output: No space left on device\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome outcome = run(row.args, "", "/dev/full");
    EXPECT_EQ(outcome.err, row.message);
    EXPECT_EQ(outcome.status, row.status);
  }
  const Outcome outcome = run({"govern", request, "--store", store, "--replay"});
  EXPECT_EQ(outcome.out, read_file(kData / "summarise.replayed.json"));
  EXPECT_EQ(outcome.status, 0);
}

// Records govern would never write, put in the file behind the store's back.
TEST(CliStore, VerifyFindsMalformedRecords) {
  TempDir dir;
  const std::string store = dir / "store.db";
  ASSERT_EQ(run({"store", "import", store}, read_file(kData / "record.jsonl")).status, 0);
  const auto tamper = [&](const char* sql) {
    return run_program({CONTEXT_GOVERNOR_CLI_PYTHON, "-c",
                        "import sqlite3, sys\n"
                        "db = sqlite3.connect(sys.argv[1])\n"
                        "db.executescript(sys.argv[2])\n",
                        store, sql})
        .status;
  };
  ASSERT_EQ(tamper("UPDATE replay_records SET parent = x'';"
                   "INSERT INTO replay_records SELECT CAST('007' AS BLOB), parent, content_id, "
                   "transform_id, model_id, prompt_id, policy_hash, loss, output_tokens, 1 "
                   "FROM replay_records;"),
            0);
  Outcome outcome = run({"store", "verify", store});
  EXPECT_EQ(outcome.out,
            "007: operation_identity: not an unsigned 64-bit integer in decimal without leading "
            "zeros\n"
            "007: parent: empty\n"
            "007: replayed: true; a stored record is a fresh one\n"
            "1404645566665411879: parent: empty\n"
            "2 records, 2 with faults\n");
  EXPECT_EQ(outcome.status, 1);

  // A token list that does not decode is the store's own fault to report.
  ASSERT_EQ(tamper("UPDATE replay_records SET output_tokens = x'010203';"), 0);
  outcome = run({"store", "verify", store});
  EXPECT_TRUE(outcome.err.starts_with("context-governor: context replay store failed: "))
      << outcome.err;
  EXPECT_EQ(outcome.status, 1);
}

// Keys rewritten out of order inside the file: `show` misses a present
// record and a plain listing would give one identity twice; SQLite's
// quick_check finds nothing wrong. verify says so, and export refuses
// instead of listing the damage.
TEST(CliStore, VerifyFindsKeysOutOfOrder) {
  TempDir dir;
  const std::string store = dir / "store.db";
  const std::string line = read_file(kData / "record.jsonl");
  std::string records;
  for (const char* last : {"1", "2", "3"}) {
    records += std::string(line).replace(line.find(kOperation), 19,
                                         std::string("140464556666541187") + last);
  }
  ASSERT_EQ(run({"store", "import", store}, records).status, 0);
  Outcome outcome = run({"store", "verify", store});
  EXPECT_EQ(outcome.out, "3 records, 0 with faults\n");
  EXPECT_EQ(outcome.status, 0);

  ASSERT_EQ(run_program({CONTEXT_GOVERNOR_CLI_PYTHON, "-c",
                         "import sys\n"
                         "data = open(sys.argv[1], 'rb').read()\n"
                         "assert data.count(b'1404645566665411873') == 1\n"
                         "data = data.replace(b'1404645566665411873', b'1404645566665411871')\n"
                         "open(sys.argv[1], 'wb').write(data)\n",
                         store})
                .status,
            0);
  outcome = run({"store", "show", "1404645566665411873", store});
  EXPECT_EQ(outcome.status, 1);
  outcome = run({"store", "verify", store});
  EXPECT_EQ(outcome.out,
            "file: operation identity 1404645566665411871 is stored after 1404645566665411872: "
            "keys out of order\n");
  EXPECT_EQ(outcome.err, "context-governor: context replay store failed: sqlite replay store " +
                             store +
                             ": damaged file: operation identity 1404645566665411871 is listed "
                             "after 1404645566665411872\n");
  EXPECT_EQ(outcome.status, 1);
  outcome = run({"store", "export", store});
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.status, 2);
}

#endif  // CONTEXT_GOVERNOR_CLI_HAS_SQLITE

#ifdef CONTEXT_GOVERNOR_CLI_HAS_POSTGRES

// The test server's connection string as the URI the command takes: a URI as
// it is, and every keyword of a key=value string as a parameter of the URI's
// query, so that each arrives as it was, a socket folder as the host and a
// password file included.
std::string postgres_uri(const std::string& conninfo) {
  if (conninfo.starts_with("postgresql://") || conninfo.starts_with("postgres://")) {
    return conninfo;
  }
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (options == nullptr) {
    if (error != nullptr) PQfreemem(error);
    throw std::runtime_error("the PostgreSQL server's connection string is not valid");
  }
  std::string uri = "postgresql://";
  char separator = '?';
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || o->val[0] == '\0') continue;
    uri += separator;
    uri += o->keyword;
    uri += '=';
    for (const char c : std::string(o->val)) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
          c == '~') {
        uri += c;
      } else {
        const auto byte = static_cast<unsigned char>(c);
        uri += '%';
        uri += "0123456789ABCDEF"[byte >> 4];
        uri += "0123456789ABCDEF"[byte & 0xfu];
      }
    }
    separator = '&';
  }
  PQconninfoFree(options);
  return uri;
}

TEST(CliPostgresUri, KeepsEveryKeywordOfTheServersConnectionString) {
  const struct {
    std::string conninfo;
    std::string uri;
  } cases[] = {
      {"host=/run/pg port=5433 dbname=replay user=me",
       "postgresql://?user=me&dbname=replay&host=%2Frun%2Fpg&port=5433"},
      {"host='/srv/my socket' dbname=replay user=me passfile=/home/me/.pgpass",
       "postgresql://?user=me&passfile=%2Fhome%2Fme%2F.pgpass&dbname=replay&"
       "host=%2Fsrv%2Fmy%20socket"},
      {"host=127.0.0.1 port=5432 password='p@ss w\\'ord' sslmode=disable",
       "postgresql://?password=p%40ss%20w%27ord&host=127.0.0.1&port=5432&sslmode=disable"},
      {"postgresql://me@127.0.0.1:5432/replay", "postgresql://me@127.0.0.1:5432/replay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conninfo);
    EXPECT_EQ(postgres_uri(c.conninfo), c.uri);
  }
}

// A store name is PostgreSQL by its scheme in any case or by libpq's
// key=value form, another scheme is refused, and no message shows any part
// of a password, even one that would fool libpq's reading of a URI. Nothing
// listens on port 1, so every PostgreSQL name fails to connect.
TEST(CliStore, StoreNamesAreClassifiedAndNeverShowTheirPassword) {
  constexpr const char* kCannotConnect =
      "context-governor: cannot open the store: postgres: cannot connect: ";
  constexpr const char* kOneAt =
      "context-governor: the store's PostgreSQL URI may hold only the \"@\" that ends its user "
      "name and password; write \"@\", \"/\", \"?\" and \"#\" in them as %40, %2F, %3F and "
      "%23\n";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* message;  // the whole message, or its start when `prefix`
    bool prefix;
  };
  const Row rows[] = {
      {"URI",
       {"store", "list", "postgresql://auditor:s3cret-pw@127.0.0.1:1/replay?connect_timeout=5"},
       kCannotConnect,
       true},
      {"URI, scheme in capitals",
       {"store", "list", "POSTGRESQL://auditor:s3cret-pw@127.0.0.1:1/replay?connect_timeout=5"},
       kCannotConnect,
       true},
      {"URI, short scheme in mixed case",
       {"store", "list", "Postgres://auditor:s3cret-pw@127.0.0.1:1/replay?connect_timeout=5"},
       kCannotConnect,
       true},
      {"key=value",
       {"store", "list",
        "host=127.0.0.1 port=1 dbname=replay user=auditor "
        "password=s3cret-pw connect_timeout=5"},
       kCannotConnect,
       true},
      {"key=value with blanks around =",
       {"store", "list", " password = 's3cret-pw' host=127.0.0.1 port=1 connect_timeout=5"},
       kCannotConnect,
       true},
      {"key=value, unknown keyword",
       {"store", "list", "passwd=s3cret-pw host=127.0.0.1"},
       "context-governor: cannot open the store: postgres: the connection string is not valid\n",
       false},
      {"another scheme",
       {"store", "list", "postgresql+psycopg://auditor:s3cret-pw@127.0.0.1:1/replay"},
       "context-governor: unsupported store scheme postgresql+psycopg://; a store is a SQLite "
       "file, or a PostgreSQL database named by a postgresql:// or postgres:// URI or a "
       "key=value connection string\n",
       false},
      {"an unencoded @ in the password",
       {"store", "list", "postgresql://auditor:s3cret@pw@127.0.0.1:1/replay"},
       kOneAt,
       false},
      {"an unencoded / in the password",
       {"store", "list", "postgresql://auditor:s3cret/pw@127.0.0.1:1/replay"},
       kOneAt,
       false},
      {"an @ past the host",
       {"store", "list", "postgres://127.0.0.1:1/replay?user=s3cret@pw"},
       kOneAt,
       false},
      {"govern's --store",
       {"govern", data("reject.request.json"), "--store", "HOST=x password=s3cret-pw"},
       "context-governor: cannot open the store: postgres: the connection string is not valid\n",
       false},
      {"a connection string split into words",
       {"store", "list", "host=127.0.0.1", "password=s3cret-pw"},
       "The following argument was not expected: ***\nRun with --help for more information.\n",
       false},
      {"a URI in an unknown option",
       {"govern", "--stor=postgresql://auditor:s3cret-pw@127.0.0.1/replay"},
       "The following argument was not expected: ***\nRun with --help for more information.\n",
       false},
  };
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome outcome = run(row.args);
    if (row.prefix) {
      EXPECT_TRUE(outcome.err.starts_with(row.message)) << outcome.err;
    } else {
      EXPECT_EQ(outcome.err, row.message);
    }
    EXPECT_EQ(outcome.err.find("s3cret"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status, 2);
    // No SQLite file was made of the name.
    for (const std::string& word : row.args) {
      if (word.find("s3cret") != std::string::npos) {
        EXPECT_FALSE(fs::exists(word)) << word;
      }
    }
  }
#ifdef CONTEXT_GOVERNOR_CLI_HAS_SQLITE
  // A plain path, even with a colon or an "@" in it, stays a SQLite file.
  const std::string file = dir / "a:b@c.db";
  const Outcome outcome = run({"store", "list", file});
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(fs::exists(file));
#endif
}

// Records move from a SQLite store's export into a PostgreSQL store.
TEST(CliStore, ImportsIntoPostgres) {
  const Testing::PostgresServer server = Testing::postgres_server();
  if (!server.failure.empty()) FAIL() << server.failure;
  if (server.conninfo.empty()) GTEST_SKIP() << server.skip;
  std::string store = postgres_uri(server.conninfo);
  // A schema of the test's own, as a tenant would have.
  const std::vector<std::string> tenant = {"--schema", "context_governor_cli_test"};
  Outcome outcome =
      run(join({"store", "import", store}, tenant), read_file(kData / "record.jsonl"));
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  // libpq's key=value form names the same store.
  outcome = run(join({"store", "show", kOperation, server.conninfo}, tenant));
  EXPECT_EQ(outcome.out, read_file(kData / "record.json"));
  EXPECT_EQ(outcome.status, 0);
  // The request's summary now comes from PostgreSQL, named in capitals.
  store.replace(0, 10, "POSTGRESQL");
  outcome =
      run(join({"govern", data("summarise.request.json"), "--store", store, "--replay"}, tenant));
  EXPECT_EQ(outcome.out, read_file(kData / "summarise.replayed.json"));
  EXPECT_EQ(outcome.status, 0);
}

#endif  // CONTEXT_GOVERNOR_CLI_HAS_POSTGRES

// ---- Reports -----------------------------------------------------------------

TEST(CliReport, GovernsReportIsTheReportOfItsSavedRun) {
  TempDir dir;
  const std::string request = data("summarise.request.json");
  const Outcome governed =
      run(join({"govern", request, "--report", dir / "live.html"}, transform_command("tail")));
  ASSERT_EQ(governed.status, 0) << governed.err;
  EXPECT_EQ(governed.out, read_file(kData / "summarise.result.json"));
  const std::string live = read_file(dir / "live.html");
  EXPECT_NE(live.find("<title>Context governor report: " + request + "</title>"),
            std::string::npos);
  EXPECT_NE(live.find("data-fate=\"summarised\""), std::string::npos);

  const Outcome saved = run({"report", request, "-", "-o", dir / "saved.html"}, governed.out);
  ASSERT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(saved.out, "");
  EXPECT_EQ(read_file(dir / "saved.html"), live);
  // Without -o the page goes to standard output.
  EXPECT_EQ(run({"report", request, data("summarise.result.json")}).out, live);

  // A failed call is reported too; govern still exits 1 with its messages.
  const Outcome rejected =
      run({"govern", data("reject.request.json"), "--report", dir / "rejected.html"});
  EXPECT_EQ(rejected.status, 1);
  EXPECT_EQ(rejected.out, read_file(kData / "reject.result.json"));
  EXPECT_NE(read_file(dir / "rejected.html")
                .find("<span class=\"message\">context budget exceeded by 3 tokens</span>"),
            std::string::npos);
}

TEST(CliReport, RefusesWhatIsNotOneCall) {
  struct Row {
    const char* name;
    std::string request;
    std::string result;  // a file, or "-" for `input`
    std::string input;
    std::string message;
  };
  const std::string summarise = data("summarise.request.json");
  const std::vector<Row> rows = {
      {"another call's result", data("reject.request.json"), data("summarise.result.json"), "",
       data("summarise.result.json") + " is not the result of " + data("reject.request.json") +
           ": the result's policy hash 16001567987715029921 is not the request's policy hash "
           "1135942727611680679"},
      {"an unknown field", summarise, "-", R"({"context": null, "errors": ["x"], "extra": 1})",
       "standard input: extra: unknown field"},
      {"both", summarise, "-",
       read_file(kData / "summarise.result.json")
               .substr(0, read_file(kData / "summarise.result.json").rfind('}')) +
           R"(, "errors": ["x"]})",
       R"(standard input: (document): expected exactly one of "context" and "errors")"},
      {"no messages", summarise, "-", R"({"errors": []})",
       "standard input: errors: expected at least one message"},
      {"a kept segment the request lacks", summarise, "-",
       [] {
         std::string text = read_file(kData / "summarise.result.json");
         text.replace(text.find("\"input\""), 7, "\"inp\\u001but\"");
         return text;
       }(),
       "standard input is not the result of " + summarise +
           ": the result's kept segment \"inp\\x1But\" is not in the request"},
      {"both from standard input", "-", "-", "",
       "the request and the result cannot both come "
       "from standard input"},
  };
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome outcome =
        run({"report", row.request, row.result, "-o", dir / "never.html"}, row.input);
    EXPECT_EQ(outcome.err, "context-governor: " + row.message + "\n");
    EXPECT_EQ(outcome.status, 2);
    EXPECT_FALSE(fs::exists(dir / "never.html"));
  }
}

TEST(CliReport, AReportThatCannotBeWrittenStopsGovernFirst) {
  TempDir dir;
  const std::string store = dir / "never.db";
  const std::string page = dir / "missing/call.html";
  const Outcome outcome =
      run(join({"govern", data("summarise.request.json"), "--store", store, "--report", page},
               transform_command("tail")));
  EXPECT_EQ(outcome.err,
            "context-governor: cannot write " + page + ": No such file or directory\n");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.status, 2);
  EXPECT_FALSE(fs::exists(store));
}

// ---- fit -----------------------------------------------------------------

// A fit without a tokenizer, or with one that cannot be set up, is a usage
// error before anything is read or called.
TEST(CliFit, TokenizerFaultsExitTwo) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  };
  const std::string request = data("fit-truncate.request.json");
  const Row rows[] = {
      {"none", {"fit", request},
       "context-governor: fit needs a tokenizer: --tokenizer sentencepiece:MODEL_FILE or "
       "--tokenizer-url URL\n"},
#ifdef CONTEXT_GOVERNOR_CLI_HAS_TOKENIZER_LOAD
      {"not a tokenizer", {"fit", request, "--tokenizer", "cl100k"},
       "context-governor: tokenizer cl100k: not a known model or encoding, nor a file ending "
       ".tiktoken, .json or .model, nor sentencepiece:FILE, ENCODING:FILE or an http(s):// "
       "URL\n"},
      {"no rank file", {"fit", request, "--tokenizer", "no-such-encoding:/nonexistent.tiktoken"},
       "context-governor: tiktoken: cannot read /nonexistent.tiktoken\n"},
#else
      {"not sentencepiece", {"fit", request, "--tokenizer", "tiktoken:cl100k"},
       "context-governor: --tokenizer takes sentencepiece:MODEL_FILE\n"},
#endif
      {"no file named", {"fit", request, "--tokenizer", "sentencepiece:"},
       "context-governor: --tokenizer takes sentencepiece:MODEL_FILE\n"},
      {"both", {"fit", request, "--tokenizer", "sentencepiece:x", "--tokenizer-url", "http://127.0.0.1:9"},
       "context-governor: --tokenizer and --tokenizer-url exclude each other\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome outcome = run(row.args);
    EXPECT_EQ(outcome.err, row.message);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status, 2);
  }
}

#ifdef CONTEXT_GOVERNOR_CLI_BPE_REFERENCE
// The token count of each id array in `json`, a JSON array of arrays of ids.
std::vector<std::size_t> id_counts(const std::string& json) {
  std::vector<std::size_t> counts;
  int depth = 0;
  bool in_number = false;
  for (const char c : json) {
    const bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (digit && !in_number && depth == 2) ++counts.back();
    in_number = digit;
    if (c == '[' && ++depth == 2) counts.push_back(0);
    if (c == ']') --depth;
  }
  return counts;
}

// --tokenizer with a real rank file counts every text as npm tiktoken does:
// without framing, a message costs its role and its content.
TEST(CliFit, ARankFileCountsAsTiktoken) {
  const char* const roles[] = {"\"system\"", "\"user\"", "\"assistant\""};
  const char* const texts[] = {
      R"("The weather in Paris today is sunny, 21 C; tomorrow it rains.")",
      R"("def fit(self, x=None):\n    return {\"k\": [1, 2, 3]}  # TODO\r\n")",
      R"("{\"city\": \"Paris\", \"tags\": [\"日本語\", \"😀\", \"café\"]}")",
      R"("東京都の天気は晴れです。明日は雨でしょう。")",
      R"("a quoted <|endoftext|> costs what its text costs")",
      R"("   \n\n\t  spaces   and\u00a0odd\u2028breaks  ")",
      R"("Sunny and 21 C today; rain tomorrow.")",
      R"("And in Rome?")",
  };
  // A system message, then user and assistant in turn, ending with the user.
  const auto role_of = [](std::size_t i) -> std::size_t { return i == 0 ? 0 : 2 - i % 2; };
  std::string reference_input = "[";
  std::string messages;
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    const char* role = roles[role_of(i)];
    messages += std::string(i == 0 ? "" : ",") + R"({"role": )" + role + R"(, "content": )" +
                texts[i] + "}";
    reference_input += std::string(texts[i]) + ",";
  }
  reference_input += std::string(roles[0]) + "," + roles[1] + "," + roles[2] + "]";

  TempDir dir;
  const std::string rank_file = dir / "o200k_base.tiktoken";
  const Outcome reference =
      run_program({CONTEXT_GOVERNOR_CLI_NODE, CONTEXT_GOVERNOR_CLI_BPE_REFERENCE, "encode",
                   "o200k_base", rank_file},
                  reference_input);
  if (reference.status == 77) {
    if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") {
      FAIL() << reference.err << " (scripts/setup bpe installs it)";
    }
    GTEST_SKIP() << reference.err << " (scripts/setup bpe installs it)";
  }
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::vector<std::size_t> counts = id_counts(reference.out);
  ASSERT_EQ(counts.size(), std::size(texts) + std::size(roles));
  std::size_t expected = 0;
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    expected += counts[i] + counts[std::size(texts) + role_of(i)];
  }

  const std::string request =
      R"({"messages": [)" + messages +
      R"(], "policy": {"window": 100000}, "chat": {"per_message": 0, "per_name": 0, "reply_priming": 0}})";
  const Outcome outcome = run({"fit", "-", "--tokenizer", rank_file, "--compact"}, request);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  const std::string before = "\"tokens_before\":";
  const std::size_t at = outcome.out.find(before);
  ASSERT_NE(at, std::string::npos) << outcome.out;
  const std::string total = "\"total\":\"" + std::to_string(expected) + "\"";
  EXPECT_EQ(outcome.out.find(total, at), outcome.out.find("\"total\":", at)) << outcome.out;
}
#endif

// The pages' shell examples run as shown and print what the pages say, with
// the build's own command and tiny model where they name them. Each is the
// first shell block under its heading, its output the first block of the
// given fence after it.
TEST(CliDocs, TheExamplesRunAsShown) {
  struct Example {
    const char* page;     // relative to the repository
    const char* heading;  // the line that starts its section
    const char* output;   // the fence of the block that shows what it prints
  };
  const Example examples[] = {
      {"README.md", "### Command line", "```json"},
      {"docs/command-line.md", "# Command line", "```json"},
#if defined(CONTEXT_GOVERNOR_CLI_HAS_SQLITE) && defined(CONTEXT_GOVERNOR_CLI_TINY_MODEL)
      {"docs/command-line.md", "## Chat messages on the command line", "```text"},
#endif
#ifdef CONTEXT_GOVERNOR_CLI_TINY_MODEL
      {"docs/command-line.md", "### Provider request bodies", "```text"},
#endif
  };
  const fs::path build = fs::path(CONTEXT_GOVERNOR_CLI).parent_path().parent_path();
#ifdef CONTEXT_GOVERNOR_CLI_TINY_MODEL
  ASSERT_EQ(fs::path(CONTEXT_GOVERNOR_CLI_TINY_MODEL), build / "testdata" / "tiny.model");
#endif
  for (const Example& example : examples) {
    SCOPED_TRACE(std::string(example.page) + " " + example.heading);
    const std::string page = "\n" + read_file(kData / ".." / ".." / example.page);
    const std::size_t section = page.find("\n" + std::string(example.heading) + "\n");
    ASSERT_NE(section, std::string::npos);
    const auto block = [&](const std::string& fence) {
      const std::size_t start = page.find("\n" + fence + "\n", section);
      const std::size_t end = page.find("\n```\n", start + 1);
      if (start == std::string::npos || end == std::string::npos) return std::string();
      return page.substr(start + fence.size() + 2, end - start - fence.size() - 1);
    };
    std::string script = block("```sh");
    const std::string expected = block(example.output);
    ASSERT_NE(script, "");
    // The build is this one, already done.
    while (script.rfind("cmake ", 0) == 0) script.erase(0, script.find('\n') + 1);
    TempDir dir;
    fs::create_directory_symlink(build, dir / "build");
    const Outcome outcome =
        run_program({"/bin/sh", "-c", "cd \"$1\" && eval \"$2\"", "sh", dir / "", script});
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, expected);
    EXPECT_EQ(outcome.status, 0);
  }
}

#ifdef CONTEXT_GOVERNOR_CLI_TINY_MODEL

const std::string kTokenizer = std::string("sentencepiece:") + CONTEXT_GOVERNOR_CLI_TINY_MODEL;

std::vector<std::string> text_summariser(const char* mode) {
  return {"--transform-command", CONTEXT_GOVERNOR_CLI_PYTHON, data("summarise_text.py"), mode};
}

// The weather conversation of docs/chat.md under each overflow policy; the
// summaries come from a text summariser program.
TEST(CliFit, MatchesTheGoldenResultOfEachOverflowPolicy) {
  struct Row {
    const char* name;
    bool transform;
    int status;
  };
  const Row rows[] = {
      {"reject", false, 1},
      {"truncate", false, 0},
      {"summarise", true, 0},
      {"externalize", true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = row.name;
    std::vector<std::string> args = {"fit", data(("fit-" + name + ".request.json").c_str()),
                                     "--tokenizer", kTokenizer};
    if (row.transform) args = join(args, text_summariser("lines"));
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, read_file(kData / ("fit-" + name + ".result.json")));
    EXPECT_EQ(outcome.status, row.status);
  }
}

TEST(CliFit, TextSummariserFailuresComeBackAsErrors) {
  struct Row {
    const char* mode;
    const char* message;
  };
  const Row rows[] = {
      {"error", "context transform failed: model overloaded"},
      {"echo", "context transform did not reduce tokens"},
      {"tokens",
       "context transform failed: transform command sent a malformed reply: text: missing "
       "required field"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    TempDir dir;
    const std::string store = dir / "store.db";
    std::vector<std::string> args = {"fit", data("fit-summarise.request.json"), "--tokenizer",
                                     kTokenizer};
#ifdef CONTEXT_GOVERNOR_CLI_HAS_SQLITE
    args = join(args, {"--store", store});
#endif
    const Outcome outcome = run(join(args, text_summariser(row.mode)));
    EXPECT_EQ(outcome.out, errors_document(row.message));
    EXPECT_EQ(outcome.status, 1);
#ifdef CONTEXT_GOVERNOR_CLI_HAS_SQLITE
    EXPECT_EQ(run({"store", "list", store}).out,
              "operation_identity  parent  engine  model  prompt  loss  output_tokens\n");
#endif
  }
}

// Faults of the request document exit 2 with its path; faults of the
// conversation are the chat library's errors and exit 1.
TEST(CliFit, BadRequestsNameTheirPath) {
  struct Row {
    const char* name;
    std::string document;
    int status;
    std::string message;
  };
  // clang-format off
#define FIT_POLICY R"("policy": {"window": 64})"
#define FIT_MESSAGES R"("messages": [{"role": "user", "content": "hi"}])"
  const Row rows[] = {
      {"no messages", R"({)" FIT_POLICY R"(})", 2, "messages: missing required field"},
      {"messages not an array", R"({"messages": {}, )" FIT_POLICY R"(})", 2,
       "messages: expected an array, got object"},
      {"no policy", R"({)" FIT_MESSAGES R"(})", 2, "policy: missing required field"},
      {"no window", R"({)" FIT_MESSAGES R"(, "policy": {"overflow_policy": "REJECT"}})", 2,
       "policy.window: missing required field"},
      {"unknown policy name", R"({)" FIT_MESSAGES R"(, "policy": {"window": 64, "overflow_policy": "DROP"}})", 2,
       R"(policy.overflow_policy: unknown overflow policy "DROP" (expected "REJECT", "TRUNCATE", "SUMMARISE" or "EXTERNALIZE", or one in lower case))"},
      {"unknown field", R"({)" FIT_MESSAGES R"(, )" FIT_POLICY R"(, "tool": []})", 2,
       "tool: unknown field"},
      {"tools not an array", R"({)" FIT_MESSAGES R"(, )" FIT_POLICY R"(, "tools": 3})", 2,
       "tools: expected an array, got number"},
      {"unknown chat field", R"({)" FIT_MESSAGES R"(, )" FIT_POLICY R"(, "chat": {"colour": 1}})", 2,
       "chat.colour: unknown field"},
      {"unknown profile", R"({)" FIT_MESSAGES R"(, )" FIT_POLICY R"(, "chat": {"profile": "gemini"}})", 2,
       R"(chat.profile: unknown profile "gemini" (expected "OPENAI", "ANTHROPIC" or "ALTERNATING", or one in lower case))"},
      {"a body without --format", R"({"body": {}, )" FIT_POLICY R"(})", 2,
       "messages: missing required field"},
      {"pinned not numbers", R"({)" FIT_MESSAGES R"(, )" FIT_POLICY R"(, "chat": {"pinned": [1.5]}})", 2,
       "chat.pinned[0]: expected an unsigned 64-bit integer, got a number with a fraction or exponent"},
      {"duplicate field in a message", R"({"messages": [{"role": "user", "content": "a", "content": "b"}], )" FIT_POLICY R"(})", 2,
       "messages[0].content: duplicate field"},
      {"orphan tool result", R"({"messages": [{"role": "tool", "tool_call_id": "c9", "content": "x"}], )" FIT_POLICY R"(})", 1,
       "messages[0].tool_call_id: answers no tool call of the assistant message before it"},
      {"part without an estimate", R"({"messages": [{"role": "user", "content": [{"type": "image_url", "image_url": {"url": "x"}}]}], )" FIT_POLICY R"(})", 1,
       "messages[0].content[0]: no token estimate for a part of type image_url (set part_tokens)"},
  };
#undef FIT_POLICY
#undef FIT_MESSAGES
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome outcome = run({"fit", "-", "--tokenizer", kTokenizer}, row.document);
    if (row.status == 2) {
      EXPECT_EQ(outcome.err, "context-governor: standard input: " + row.message + "\n");
      EXPECT_EQ(outcome.out, "");
    } else {
      EXPECT_EQ(outcome.err, "");
      EXPECT_EQ(outcome.out, errors_document(row.message));
    }
    EXPECT_EQ(outcome.status, row.status);
  }
}

// The numbers of the command's result as numbers: it writes each 64-bit
// value as a decimal string.
nlohmann::json number_of(const nlohmann::json& value) {
  return value.is_string() ? nlohmann::json(std::stoull(value.get<std::string>())) : value;
}

// The table of fit cases every front end runs: a flat option is its flag
// (output_reserve: --output-reserve), a nested one the document's "policy".
TEST(CliFit, TheSharedTableOfCases) {
  using nlohmann::json;
  const json table = json::parse(read_file(CONTEXT_GOVERNOR_CLI_VOCABULARY_TABLE));
  for (const json& c : table.at("cases")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    json document = {{"messages", c.contains("messages") ? c.at("messages") : table.at("messages")}};
    std::vector<std::string> args = {"fit", "-", "--tokenizer", kTokenizer, "--compact"};
    for (const auto& [field, value] : c.at("options").items()) {
      if (field == "policy") {
        document["policy"] = value;
        continue;
      }
      std::string flag = "--";
      for (const char ch : field) flag.push_back(ch == '_' ? '-' : ch);
      args.push_back(flag);
      args.push_back(value.is_string() ? value.get<std::string>() : value.dump());
    }
    const Outcome outcome = run(args, document.dump());
    const json& expect = c.at("expect");
    if (expect.contains("error_contains")) {
      // A refused fit is a result with errors; a refused option an input error.
      const std::string said = outcome.out + outcome.err;
      EXPECT_NE(said.find(expect.at("error_contains").get<std::string>()), std::string::npos)
          << said;
      EXPECT_NE(outcome.status, 0);
      continue;
    }
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const json result = json::parse(outcome.out);
    json rows = json::array();
    for (const json& row : result.at("report")) {
      rows.push_back({{"fate", row.at("fate")},
                      {"output_index", number_of(row.at("output_index"))},
                      {"unit", row.at("unit")},
                      {"category", row.at("category")}});
    }
    const json got = {{"report", rows},
                      {"messages", result.at("messages").size()},
                      {"before_total", number_of(result.at("tokens_before").at("total"))},
                      {"after_total", number_of(result.at("tokens_after").at("total"))}};
    EXPECT_EQ(got, expect) << got.dump();
  }
}

// Each field of the document's policy and chat objects may be given by its
// flag instead, never both ways.
TEST(CliFit, FlagsGiveTheDocumentsFields) {
  const std::string messages = R"({"messages": [{"role": "user", "content": "hi"}])";
  const std::vector<std::string> base = {"fit", "-", "--tokenizer", kTokenizer, "--compact"};
  const Outcome flagged =
      run(join(base, {"--window", "64", "--overflow-policy", "reject", "--profile", "anthropic",
                      "--per-message", "5", "--summary-prefix", "Earlier: "}),
          messages + "}");
  const Outcome written = run(base, messages + R"(, "policy": {"window": 64, "overflow_policy": "REJECT"},
      "chat": {"profile": "ANTHROPIC", "per_message": 5, "summary_prefix": "Earlier: "}})");
  EXPECT_EQ(flagged.err, "");
  EXPECT_EQ(flagged.status, 0);
  EXPECT_EQ(flagged.out, written.out);

  struct Row {
    const char* name;
    std::vector<std::string> flags;
    std::string document;
    std::string message;
  };
  const Row rows[] = {
      {"a policy field both ways", {"--window", "64"}, messages + R"(, "policy": {"window": 64}})",
       "policy.window: given both as --window and in the document"},
      {"a chat field both ways", {"--window", "64", "--cache"},
       messages + R"(, "chat": {"cache": false}})",
       "chat.cache: given both as --cache and in the document"},
      {"a limit both ways", {"--window", "64", "--uncounted-bytes-limit", "100"},
       messages + R"(, "chat": {"uncounted_bytes_limit": 100}})",
       "chat.uncounted_bytes_limit: given both as --uncounted-bytes-limit and in the document"},
      {"a framing token past a token id", {"--window", "64"},
       messages + R"(, "chat": {"framing_token": 4294967296}})",
       "chat.framing_token: out of range for an unsigned 32-bit integer"},
      {"a flag's name that is no profile", {"--window", "64", "--profile", "Anthropic"},
       messages + "}",
       R"(chat.profile: unknown profile "Anthropic" (expected "OPENAI", "ANTHROPIC" or "ALTERNATING", or one in lower case))"},
      {"no window at all", {}, messages + "}", "policy: missing required field"},
      {"messages with --format", {"--window", "64", "--format", "anthropic-messages"},
       messages + "}", R"(messages: with --format the document holds the request's "body")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome outcome = run(join(base, row.flags), row.document);
    EXPECT_EQ(outcome.err, "context-governor: standard input: " + row.message + "\n");
    EXPECT_EQ(outcome.status, 2);
  }
  const Outcome unknown = run(join(base, {"--window", "64", "--format", "anthropic"}), "{}");
  EXPECT_EQ(unknown.err,
            "context-governor: --format takes openai-chat, anthropic-messages, "
            "openai-responses, gemini-contents, not anthropic\n");
  EXPECT_EQ(unknown.status, 2);
}

// A whole request body in each wire format: with room, it comes back as it
// was sent, every message kept and its source named; a body that breaks the
// format's rules is refused with the path of the fault.
TEST(CliFit, FitsARequestBodyInEachWireFormat) {
  using nlohmann::json;
  const std::string golden = CONTEXT_GOVERNOR_CLI_WIRE_GOLDEN;
  struct Row {
    const char* format;
    const char* file;
    const char* first_source;
  };
  const Row rows[] = {
      {"anthropic-messages", "/anthropic-messages/parallel_tools.json", "system"},
      {"openai-responses", "/openai-responses/parallel_calls.json", "input[0]"},
      {"gemini-contents", "/gemini-contents/parallel_calls.json", "contents[0]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.format);
    const json body = json::parse(read_file(golden + row.file));
    const json document = {{"body", body},
                           {"policy", {{"window", 100000}}},
                           {"chat", {{"part_tokens_by_kind", {{"reasoning", 25}}}}}};
    const Outcome outcome = run({"fit", "-", "--tokenizer", kTokenizer, "--format", row.format},
                                document.dump());
    ASSERT_EQ(outcome.status, 0) << outcome.err << outcome.out;
    const json result = json::parse(outcome.out);
    EXPECT_EQ(result.at("body"), body);
    ASSERT_FALSE(result.at("report").empty());
    EXPECT_EQ(result.at("report")[0].at("source"), row.first_source);
    for (const json& entry : result.at("report")) EXPECT_EQ(entry.at("fate"), "KEPT");
  }
  // Asked for, cache breakpoints are placed and named.
  const json anthropic = {{"body", json::parse(read_file(golden + rows[0].file))},
                          {"policy", {{"window", 100000}}}};
  const Outcome marked =
      run({"fit", "-", "--tokenizer", kTokenizer, "--format", "anthropic-messages",
           "--cache-breakpoints", "--cache-min-tokens", "1"},
          anthropic.dump());
  ASSERT_EQ(marked.status, 0) << marked.err;
  const json breakpoints = json::parse(marked.out).at("breakpoints");
  ASSERT_FALSE(breakpoints.empty());
  EXPECT_EQ(breakpoints[0], "system[0]");

  const json refused = {
      {"body",
       {{"messages", json::array({{{"role", "assistant"}, {"content", "hello"}},
                                  {{"role", "user"}, {"content", "hi"}}})}}},
      {"policy", {{"window", 1000}}}};
  const Outcome outcome = run(
      {"fit", "-", "--tokenizer", kTokenizer, "--format", "anthropic-messages"}, refused.dump());
  EXPECT_EQ(outcome.out, errors_document("messages[0]: the first message must be a user turn "
                                         "that is not a tool_result"));
  EXPECT_EQ(outcome.status, 1);
}

// A request body's report shows each message as the provider names it: the
// role (Gemini's "model", a Responses item's type where it is not a message),
// its text, tool calls and opaque parts by kind and name, and the path in the
// body it was read from.
TEST(CliFit, ReportsARequestBodyInItsProvidersTerms) {
  using nlohmann::json;
  const std::string golden = CONTEXT_GOVERNOR_CLI_WIRE_GOLDEN;
  struct Message {
    const char* role;
    const char* source;
    const char* text;
  };
  struct Row {
    const char* format;
    const char* file;
    std::vector<Message> messages;
  };
  const Row rows[] = {
      {"anthropic-messages",
       "/anthropic-messages/parallel_tools.json",
       {{"system", "system", "Answer with data."},
        {"user", "messages[0]", "Weather in Paris and Rome?"},
        {"assistant", "messages[1]", "Checking both. [tool_use get_weather] [tool_use get_weather]"},
        {"user", "messages[2]", "[tool_result toolu_a] sunny"},
        {"user", "messages[2]", "[tool_result toolu_b] rain"},
        {"user", "messages[2]", "Also, which is warmer?"},
        {"assistant", "messages[3]", "Paris is warmer."},
        {"user", "messages[4]", "Book Paris."}}},
      {"anthropic-messages",
       "/anthropic-messages/thinking_signatures.json",
       {{"system", "system", "You are a careful travel agent."},
        {"user", "messages[0]", "Plan a day in Paris."},
        {"assistant", "messages[1]", "[thinking] Let me check the weather. [tool_use get_weather]"},
        {"user", "messages[2]", "[tool_result toolu_01] sunny, 21 C"},
        {"assistant", "messages[3]", "[redacted_thinking] Morning at the Louvre, afternoon by the Seine."},
        {"user", "messages[4]", "Thanks! And tomorrow?"}}},
      {"openai-responses",
       "/openai-responses/reasoning.json",
       {{"system", "instructions", "You are a careful travel agent."},
        {"user", "input[0]", "Plan a day in Paris."},
        {"function_call", "input[1]", "[reasoning] [function_call get_weather]"},
        {"function_call_output", "input[3]", "[function_call_output call_1] sunny, 21 C"},
        {"assistant", "input[4]", "[reasoning] Morning at the Louvre."},
        {"user", "input[6]", "And tomorrow?"}}},
      {"gemini-contents",
       "/gemini-contents/thought_signatures.json",
       {{"system", "systemInstruction", "You are a careful travel agent."},
        {"user", "contents[0]", "Plan a day in Paris."},
        {"model", "contents[1]", "[thought] [functionCall get_weather] [thoughtSignature]"},
        {"user", "contents[2]", "[functionResponse get_weather] {&quot;forecast&quot;:&quot;sunny, 21 C&quot;}"},
        {"model", "contents[3]", "Morning at the Louvre. [thoughtSignature]"},
        {"user", "contents[4]", "And tomorrow?"}}},
      {"openai-chat",
       "/openai-chat/parallel_calls.json",
       {{"developer", "messages[0]", "Answer with data."},
        {"user", "messages[1]", "Weather in Paris and Rome?"},
        {"assistant", "messages[2]", "[function get_weather] [function get_weather]"},
        {"tool", "messages[3]", "rain"},
        {"tool", "messages[4]", "sunny"},
        {"user", "messages[5]", "Which is warmer?"}}},
  };
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const json document = {
        {"body", json::parse(read_file(golden + row.file))},
        {"policy", {{"window", 100000}}},
        {"chat", {{"part_tokens_by_kind", {{"reasoning", 25}, {"thinking", 25},
                                           {"redacted_thinking", 25}, {"thought", 25},
                                           {"thoughtSignature", 25}}}}}};
    const std::string page = dir / "report.html";
    const Outcome outcome = run({"fit", "-", "--tokenizer", kTokenizer, "--format", row.format,
                                 "--report", page},
                                document.dump());
    ASSERT_EQ(outcome.status, 0) << outcome.err << outcome.out;
    const std::string html = read_file(page);
    std::size_t at = 0;
    for (const Message& message : row.messages) {
      SCOPED_TRACE(message.source);
      const std::string cells = std::string("<span class=\"id role\">") + message.role +
                                "</span><br><span class=\"source mono\">" + message.source +
                                "</span></td><td><span class=\"text\">" + message.text + "</span>";
      const std::size_t found = html.find(cells, at);
      ASSERT_NE(found, std::string::npos) << cells;
      at = found + cells.size();
    }
    // No row beyond the body's messages.
    EXPECT_EQ(html.find("<span class=\"id role\">", at), std::string::npos);
  }
}

// Messages come back as they were sent, unknown fields and arrays of numbers
// included, and on one line with --compact.
TEST(CliFit, PassesMessagesThroughAndWritesOneLineOnRequest) {
  const Outcome outcome = run({"fit", "-", "--tokenizer", kTokenizer, "--compact"},
                              R"({"messages": [{"role": "user", "content": "hi", "x": [1, 2, 3]}],
                                  "policy": {"window": 64}})");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out.rfind(R"({"messages":[{"content":"hi","role":"user","x":[1,2,3]}],)", 0),
            0u)
      << outcome.out;
  EXPECT_EQ(outcome.out.find('\n'), outcome.out.size() - 1);
  EXPECT_EQ(outcome.status, 0);
}

#ifdef CONTEXT_GOVERNOR_CLI_HAS_SQLITE

// A fit's report has one row per input message with the fate the result
// gives it; a refused fit is reported with its messages.
TEST(CliFit, WritesItsReport) {
  TempDir dir;
  const auto rows_of = [](const std::string& html, const std::string& fate) {
    std::size_t count = 0;
    const std::string row = "<tr class=\"fate-" + fate + "\"";
    for (std::size_t at = html.find(row); at != std::string::npos; at = html.find(row, at + 1)) {
      ++count;
    }
    return count;
  };
  const Outcome summarised = run(join({"fit", data("fit-summarise.request.json"), "--tokenizer",
                                       kTokenizer, "--report", dir / "fit.html"},
                                      text_summariser("lines")));
  ASSERT_EQ(summarised.status, 0) << summarised.err;
  EXPECT_EQ(summarised.out, read_file(kData / "fit-summarise.result.json"));
  const std::string page = read_file(dir / "fit.html");
  EXPECT_EQ(rows_of(page, "kept"), 3u);
  EXPECT_EQ(rows_of(page, "summarised"), 3u);
  EXPECT_NE(page.find("messages[1..3]"), std::string::npos);  // the compacted block

  const Outcome rejected = run({"fit", data("fit-reject.request.json"), "--tokenizer", kTokenizer,
                                "--report", dir / "rejected.html"});
  EXPECT_EQ(rejected.status, 1);
  const std::string refused = read_file(dir / "rejected.html");
  EXPECT_NE(refused.find("context budget exceeded by"), std::string::npos);
  EXPECT_EQ(rows_of(refused, "kept"), 0u);
}

// The second invocation takes its summaries from the store and calls no
// summariser: the program given would fail every request.
TEST(CliFit, ReplaysAcrossInvocations) {
  TempDir dir;
  const std::string store = dir / "store.db";
  const std::vector<std::string> args = {"fit", data("fit-summarise.request.json"), "--tokenizer",
                                         kTokenizer, "--store", store};
  const Outcome first = run(join(args, text_summariser("lines")));
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out, read_file(kData / "fit-summarise.result.json"));
  EXPECT_EQ(first.status, 0);
  const Outcome second = run(join(join(args, {"--replay"}), text_summariser("error")));
  EXPECT_EQ(second.err, "");
  std::string replayed = first.out;
  for (std::size_t at = replayed.find("\"replayed\": false"); at != replayed.npos;
       at = replayed.find("\"replayed\": false", at)) {
    replayed.replace(at, 17, "\"replayed\": true");
  }
  EXPECT_NE(replayed, first.out);
  EXPECT_EQ(second.out, replayed);
  EXPECT_EQ(second.status, 0);

  // A result that cannot be written after its summaries were stored says so.
  TempDir other;
  const Outcome unwritten = run(join({"fit", data("fit-summarise.request.json"), "--tokenizer",
                                      kTokenizer, "--store", other / "store.db"},
                                     text_summariser("lines")),
                                "", "/dev/full");
  EXPECT_EQ(unwritten.err,
            "context-governor: cannot write standard output: No space left on device; the call "
            "was committed: its 1 new transform record is in the store, and the same request "
            "with --replay gives its result\n");
  EXPECT_EQ(unwritten.status, 3);
}

#endif  // CONTEXT_GOVERNOR_CLI_HAS_SQLITE
#endif  // CONTEXT_GOVERNOR_CLI_TINY_MODEL

}  // namespace
}  // namespace Quillon::Core::Orchestration
