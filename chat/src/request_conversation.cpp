// The held request body: entries checked alone as they come in, the body
// fitted whole by fit_request with the encodings of earlier calls.
#include <utility>  // std::move

#include "message_checks.h"
#include "wire_formats.h"

namespace Quillon::Core::Orchestration {

using nlohmann::json;

namespace {

// Each format keeps its list under its own member name.
const char* list_key(ChatFormat format) {
  switch (format) {
    case ChatFormat::OPENAI_RESPONSES:
      return "input";
    case ChatFormat::GEMINI_CONTENTS:
      return "contents";
    default:
      return "messages";
  }
}

// The shape of `entry` at index i of the body's list, alone.
void check_entry(const json& entry, ChatFormat format, std::size_t i,
                 std::vector<std::string>& errors) {
  // append has no caller options to go by, so entries are checked against the arrival options.
  const ChatOptions& options = detail::arrival_options();
  switch (format) {
    case ChatFormat::ANTHROPIC_MESSAGES:
      detail::check_anthropic_message(entry, i, options, errors);
      return;
    case ChatFormat::OPENAI_RESPONSES:
      detail::check_responses_item(entry, i, options, errors);
      return;
    case ChatFormat::GEMINI_CONTENTS:
      detail::check_gemini_content(entry, i, options, errors);
      return;
    default: {
      // Any other format is checked as one plain message at messages[i], together with its
      // uncounted-bytes limit.
      const detail::Path path{nullptr, "messages", i, true};
      detail::check_shape(entry, detail::fields_of(entry), path, options, errors);
      detail::check_uncounted(entry, path, options.uncounted_bytes_limit, errors);
    }
  }
}

}  // namespace

// The body starts as an object with an empty list under the format's key, so entries() and append
// always find that member. previous_ starts null.
ChatRequestConversation::ChatRequestConversation(ITokenizer& tokenizer, ChatFormat format)
    : tokenizer_(&tokenizer),
      format_(format),
      body_(json{{list_key(format), json::array()}}),
      cache_(std::make_unique<ChatEncodingCache>()) {}
ChatRequestConversation::ChatRequestConversation(ChatRequestConversation&&) noexcept = default;
ChatRequestConversation& ChatRequestConversation::operator=(ChatRequestConversation&&) noexcept =
    default;
ChatRequestConversation::~ChatRequestConversation() = default;

std::vector<std::string> ChatRequestConversation::append(json entry) {
  std::vector<std::string> errors;
  json& list = *body_.find(list_key(format_));
  // Only an assign to an OPENAI_RESPONSES body can leave a string here. append refuses to turn it
  // into a list.
  if (!list.is_array()) {
    errors.push_back(std::string(list_key(format_)) +
                     ": holds a string; assign a body whose input is a list of items to append "
                     "to it");
    return errors;
  }
  // The entry is checked at the index it would take, so error paths name that position. A rejected
  // entry leaves the body unchanged.
  check_entry(entry, format_, list.size(), errors);
  if (errors.empty()) list.push_back(std::move(entry));
  return errors;
}

std::vector<std::string> ChatRequestConversation::assign(json body) {
  std::vector<std::string> errors;
  if (!body.is_object()) {
    errors.emplace_back("body: must be an object");
    return errors;
  }
  const char* key = list_key(format_);
  const json* list = detail::member(body, key);
  if (list == nullptr || !(list->is_array() || (list->is_string() &&
                                                 format_ == ChatFormat::OPENAI_RESPONSES))) {
    errors.push_back(std::string(key) + (format_ == ChatFormat::OPENAI_RESPONSES
                                             ? ": must be a string or an array of items"
                                             : ": must be an array"));
    return errors;
  }
  // A string input has no entries to check.
  for (std::size_t i = 0; list->is_array() && i < list->size(); ++i) {
    check_entry((*list)[i], format_, i, errors);
  }
  // On any error the held body and both caches stay as they were.
  if (!errors.empty()) return errors;
  body_ = std::move(body);
  // After a move-from, cache_ is null, so it is rebuilt rather than kept as the encodings to
  // reuse.
  if (cache_ == nullptr) {
    cache_ = std::make_unique<ChatEncodingCache>();
  } else if (previous_ == nullptr) {
    // After a fit, the encodings of the old body become previous_ so the next fit can reuse them.
    // A new cache collects the encodings of the new body.
    previous_ = std::move(cache_);
    cache_ = std::make_unique<ChatEncodingCache>();
  } else {
    // Nothing was fitted since the last assign: the encodings to reuse are
    // still the ones before it.
    cache_->clear();
  }
  return errors;
}

const json& ChatRequestConversation::entries() const noexcept {
  // Every body held has its list: the constructor's, or one assign checked.
  return *detail::member(body_, list_key(format_));
}

std::size_t ChatRequestConversation::size() const noexcept {
  const json& list = entries();
  // A string input counts as one entry.
  return list.is_array() ? list.size() : 1;
}

template <typename Store>
ChatRequestResult ChatRequestConversation::fit_held(const ContextPolicy& policy,
                                                    const ChatOptions& options,
                                                    IContextTransform* transform, Store* store,
                                                    bool replay) {
  // The conversation passes its own cache on every call, so a caller's cache is refused.
  if (options.cache != nullptr) {
    ChatRequestResult refused;
    refused.errors.emplace_back("options.cache: must be null: a conversation keeps its own "
                                "encodings");
    return refused;
  }
  ChatOptions held = options;
  held.cache = cache_.get();
  ChatRequestResult result = detail::fit_request_reusing(body_, format_, policy, held, *tokenizer_,
                                                         transform, store, replay,
                                                         previous_.get());
  // A call refused before anything was counted has not taken them over yet.
  if (result.errors.empty() || result.before.total > 0) previous_.reset();
  return result;
}

ChatRequestResult ChatRequestConversation::fit(const ContextPolicy& policy,
                                               const ChatOptions& options,
                                               IContextTransform* transform, ReplayStore* store,
                                               bool replay) {
  // Both fit overloads share fit_held and differ only in the replay store type passed through to
  // fit_request_reusing.
  return fit_held(policy, options, transform, store, replay);
}

ChatRequestResult ChatRequestConversation::fit(const ContextPolicy& policy,
                                               const ChatOptions& options,
                                               IContextTransform* transform,
                                               IReplayBackend* backend, bool replay) {
  return fit_held(policy, options, transform, backend, replay);
}

}  // namespace Quillon::Core::Orchestration
