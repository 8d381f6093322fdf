// What govern and fit share when run from the command line: their options,
// reading a request document, the transform or summariser the options name,
// and writing a result once its transforms may be stored.
#pragma once

#include <cstddef>      // std::size_t
#include <cstdint>      // std::int64_t, std::uint64_t
#include <functional>   // std::function
#include <memory>       // std::unique_ptr
#include <optional>     // std::optional
#include <span>         // std::span
#include <stdexcept>    // std::runtime_error
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <variant>      // std::variant
#include <vector>       // std::vector

#include "commands.h"
#include "context_governor/replay_backend.h"
#include "context_governor/transform.h"
#include "json_codec.h"
#include "transform_command.h"

namespace Quillon::Core::Orchestration::Cli {

// The governor's own prefix for a transform's failure.
inline constexpr const char* kTransformFailed = "context transform failed: ";

// govern's and fit's options; fit has the tokenizer's besides.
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
  std::string report;  // the report's file; empty: no report
  // fit only: --tokenizer and --tokenizer-url.
  std::string tokenizer;
  std::string tokenizer_url;
  // fit only: the request's "policy" and "chat" fields as flags, each named
  // after its field (--output-reserve: policy.output_reserve); a field is
  // given by its flag or in the document, not both.
  std::optional<std::uint64_t> window;
  std::optional<std::uint64_t> output_reserve;
  std::optional<std::uint64_t> kv_budget;
  std::optional<std::string> overflow_policy;
  std::optional<std::string> transform_id;
  std::optional<std::string> model_id;
  std::optional<std::string> prompt_id;
  std::optional<std::uint64_t> loss_budget;
  std::optional<std::string> profile;
  bool partial = false;
  std::vector<std::uint64_t> pinned;
  std::optional<std::uint64_t> per_message;
  std::optional<std::uint64_t> per_name;
  std::optional<std::uint64_t> reply_priming;
  std::optional<std::uint64_t> part_tokens;
  std::optional<std::string> summary_role;
  std::optional<std::string> summary_prefix;
  std::optional<std::uint64_t> summary_tokens;
  bool prompt_cache = false;
  std::optional<double> low_water;
  bool cache_cold = false;
  bool cache_breakpoints = false;
  std::optional<std::uint64_t> cache_min_tokens;
  std::optional<std::string> cache_ttl;
  std::optional<std::uint64_t> uncounted_bytes_limit;
  // fit only: --format, the wire format of the document's "body".
  std::string format;
};

// One of fit's flags that give a field of the request's "policy" or "chat"
// object: where its value is held, by the value's kind.
using FieldTarget = std::variant<std::optional<std::uint64_t> GovernOptions::*,
                                 std::optional<std::string> GovernOptions::*,
                                 std::optional<double> GovernOptions::*, bool GovernOptions::*,
                                 std::vector<std::uint64_t> GovernOptions::*>;
struct FieldFlag {
  const char* part;   // "policy" or "chat"
  const char* field;  // as the document names it; the flag is --field in kebab case
  FieldTarget target;
  std::string help;
};

// Every such flag, in the order --help lists them (fit_command.cpp).
const std::vector<FieldFlag>& field_flags();

// A fault of the transform program found once govern was done with it,
// reported as govern reports the transform's own failures.
class TransformFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// TransformCommand::finish, its fault as a TransformFault.
void finish_program(TransformCommand& program);

// The store as govern sees it while a transform program serves the call:
// the program is finished before the call's records are committed, so that
// a line it wrote after its last reply (a second answer to its last request)
// fails the call instead of leaving its summaries stored.
class FinishingBackend final : public IReplayBackend {
 public:
  FinishingBackend(IReplayBackend& store, TransformCommand& program)
      : store_(store), program_(program) {}

  std::optional<TransformProvenance> lookup(std::string_view operation_identity) override;
  void commit(std::span<const TransformProvenance* const> records) override;
  void for_each(const std::function<void(const TransformProvenance&)>& visit) override;

 private:
  IReplayBackend& store_;
  TransformCommand& program_;
};

// The transform program or model-server summariser the options name, or
// null. Throws UsageError when they name both or it cannot be started.
std::unique_ptr<IContextTransform> make_transform(const GovernOptions& options);

// Writes `document` to standard output, then calls `after` (which writes
// what goes with the result, such as its report), and returns the exit
// status: kExitOk, or kExitFound with `found_errors`. When the document
// cannot be written, throws UsageError if nothing was stored, else says on
// standard error that the call's `stored` new records were committed and
// returns kExitUnwritten.
int write_call_result(const OrderedJson& document, bool one_line, std::size_t stored,
                      bool found_errors, const std::function<void()>& after = {});

// `fit`: chat messages fitted by the chat library (fit_command.cpp).
int run_fit(const GovernOptions& options);

}  // namespace Quillon::Core::Orchestration::Cli
