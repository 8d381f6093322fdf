// The list call: checks a message list, decides, and returns the fitted list
// as JSON, copying the kept messages or moving them out of a list handed
// over.
#include "deciding.h"
#include "message_checks.h"
#include "provider_rules.h"
#include "wire_formats.h"

namespace Quillon::Core::Orchestration {

namespace {

using nlohmann::json;
using namespace detail;

// A list's messages' tokens, counted as each is asked for.
class ListTokens final : public MessageTokens {
 public:
  // Holds references to the fields, options and encoder, which must outlive it.
  ListTokens(std::span<const Fields> fields, const ChatOptions& options, Encoder& encoder)
      : fields_(fields), options_(options), encoder_(encoder) {}

  // Counts message m when it is asked for. append_message appends its runs, and each piece's kind
  // and fingerprint are folded into h.
  std::uint64_t add(std::size_t m, Runs& runs, std::uint64_t& h) override {
    const auto fold = [&h](unsigned char kind, std::uint64_t fingerprint) {
      mix(h, kind, fingerprint);
    };
    return append_message(fields_[m], options_, encoder_, runs, fold);
  }

 private:
  std::span<const Fields> fields_;
  const ChatOptions& options_;
  Encoder& encoder_;
};

// `movable`, when given, is `messages` itself, whose kept messages move into
// the result once nothing can fail any more.
template <typename Store>
ChatFitResult fit_impl(const json& messages, json* movable, const json& tools,
                       const ContextPolicy& policy, const ChatOptions& options,
                       ITokenizer& tokenizer, IContextTransform* transform, Store* store,
                       bool replay, const ChatEncodingCache* reuse = nullptr) {
  ChatFitResult result;
  // Both checks run so that the errors of each are reported together; any error returns before
  // anything is encoded.
  const std::vector<Fields> fields = check_list(messages, "messages", options, result.errors);
  check_call(messages, tools, options, result.errors);
  if (!result.errors.empty()) return result;

  Encoder encoder(tokenizer, options.cache, reuse);
  // Only a batching tokenizer gets the prefetch; otherwise get encodes each text as it is first
  // needed. A tokenizer failure here ends the call with its message as the only error.
  if (tokenizer.batches()) {
    try {
      encoder.prefetch(fields);
    } catch (TokenizerFailure& failure) {
      result.errors.push_back(std::move(failure.message));
      return result;
    }
  }
  ListTokens tokens(fields, options, encoder);
  Decision decision;
  // When decide returns false, result already holds the errors, and no message has been moved out
  // of a handed-over list.
  if (!decide(messages, fields, tokens, tools, policy, options, encoder, transform, store, replay,
              result, decision)) {
    return result;
  }
  json output = json::array();
  json::array_t& list = output.get_ref<json::array_t&>();
  // decision.size counts every output message, rendered and kept, so the list never reallocates.
  list.reserve(decision.size);
  // The output follows decision.placed in order. Rendered messages are moved out of the decision,
  // and kept ones are taken from the input by index.
  for_each_output(
      decision, [&list](json&& message) { list.push_back(std::move(message)); },
      [&](std::size_t m) {
        // Moving happens only after decide has succeeded, so a failed call leaves the handed-over
        // list whole.
        if (movable != nullptr) {
          list.push_back(std::move((*movable)[m]));
        } else {
          list.push_back(messages[m]);
        }
      });
  result.messages = std::move(output);
  return result;
}

}  // namespace

// These overloads differ only in the replay store type and in whether the list is handed over; a
// handed-over list is passed both as the list to read and as the one to move from.
ChatFitResult fit(const json& messages, const json& tools, const ContextPolicy& policy,
                  const ChatOptions& options, ITokenizer& tokenizer, IContextTransform* transform,
                  ReplayStore* store, bool replay) {
  return fit_impl(messages, nullptr, tools, policy, options, tokenizer, transform, store, replay);
}

ChatFitResult fit(const json& messages, const json& tools, const ContextPolicy& policy,
                  const ChatOptions& options, ITokenizer& tokenizer, IContextTransform* transform,
                  IReplayBackend* backend, bool replay) {
  return fit_impl(messages, nullptr, tools, policy, options, tokenizer, transform, backend,
                  replay);
}

ChatFitResult fit(json&& messages, const json& tools, const ContextPolicy& policy,
                  const ChatOptions& options, ITokenizer& tokenizer, IContextTransform* transform,
                  ReplayStore* store, bool replay) {
  return fit_impl(messages, &messages, tools, policy, options, tokenizer, transform, store,
                  replay);
}

ChatFitResult fit(json&& messages, const json& tools, const ContextPolicy& policy,
                  const ChatOptions& options, ITokenizer& tokenizer, IContextTransform* transform,
                  IReplayBackend* backend, bool replay) {
  return fit_impl(messages, &messages, tools, policy, options, tokenizer, transform, backend,
                  replay);
}

// Passes `reuse`, so encodings made before are copied into the cache in use rather than encoded
// again.
ChatFitResult detail::fit_reusing(const json& messages, const json& tools,
                                  const ContextPolicy& policy, const ChatOptions& options,
                                  ITokenizer& tokenizer, IContextTransform* transform,
                                  ReplayStore* store, bool replay,
                                  const ChatEncodingCache* reuse) {
  return fit_impl(messages, nullptr, tools, policy, options, tokenizer, transform, store, replay,
                  reuse);
}

ChatFitResult detail::fit_reusing(const json& messages, const json& tools,
                                  const ContextPolicy& policy, const ChatOptions& options,
                                  ITokenizer& tokenizer, IContextTransform* transform,
                                  IReplayBackend* backend, bool replay,
                                  const ChatEncodingCache* reuse) {
  return fit_impl(messages, nullptr, tools, policy, options, tokenizer, transform, backend,
                  replay, reuse);
}

}  // namespace Quillon::Core::Orchestration
