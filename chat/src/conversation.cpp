// The held conversation: messages checked and counted once, when they are
// first fitted, and each call's fitted list a view of them.
#include <map>       // std::map
#include <optional>  // std::optional
#include <utility>   // std::pair

#include "deciding.h"
#include "message_checks.h"
#include "provider_rules.h"

namespace Quillon::Core::Orchestration {

using nlohmann::json;

namespace detail {

// A conversation's messages and, for the first `recorded` of them, what a
// call needs of each: its tokens as runs of the conversation's encodings,
// the (kind, fingerprint) pairs of its content id in order, and the number
// of its tokens before its content.
struct ChatConversationRecord {
  json messages = json::array();
  // One per held message. Its pointers lead into the message's own members,
  // which stay where they are as the list grows or moves.
  std::vector<Fields> fields;
  std::size_t recorded = 0;
  std::vector<Run> runs;
  std::vector<std::size_t> run_ends;
  std::vector<std::pair<unsigned char, std::uint64_t>> mixes;
  std::vector<std::size_t> mix_ends;
  // The pairs folded from the offset basis: the content id of a unit whose
  // first message it is, so far, which nearly every unit's is in whole.
  std::vector<std::uint64_t> alone;
  std::vector<std::uint64_t> heads;
  // The counting the records were made with; a call that counts otherwise
  // makes them again.
  std::uint64_t per_message = 0;
  std::uint64_t per_name = 0;
  std::optional<std::uint64_t> part_tokens;
  std::map<std::string, std::uint64_t, std::less<>> part_tokens_by_kind;
  // Where the rules check of `rules_profile` stands on the held list; reset
  // whenever a check finds an error or the list is replaced.
  RulesState rules;
  ChatProfile rules_profile = ChatProfile::OPENAI;
  ChatEncodingCache cache;
  // After assign(): the encodings made for the list before, reused by the
  // next call and then released, so that texts no longer held are not kept.
  std::optional<ChatEncodingCache> previous;

  void forget() {
    recorded = 0;
    runs.clear();
    run_ends.clear();
    mixes.clear();
    mix_ends.clear();
    alone.clear();
    heads.clear();
  }

  [[nodiscard]] bool counts_as(const ChatOptions& options) const {
    return per_message == options.per_message && per_name == options.per_name &&
           part_tokens == options.part_tokens &&
           part_tokens_by_kind == options.part_tokens_by_kind;
  }

  // Records every message not recorded yet. A tokenizer failure leaves the
  // messages before the failing one recorded.
  void record(const ChatOptions& options, Encoder& encoder) {
    per_message = options.per_message;
    per_name = options.per_name;
    part_tokens = options.part_tokens;
    part_tokens_by_kind = options.part_tokens_by_kind;
    // A failure part way through a message may have left pairs behind it.
    mixes.resize(mix_ends.empty() ? 0 : mix_ends.back());
    Runs message_runs;
    std::uint64_t h = kFnvOffsetBasis;
    const auto keep = [this, &h](unsigned char kind, std::uint64_t fingerprint) {
      mixes.emplace_back(kind, fingerprint);
      mix(h, kind, fingerprint);
    };
    for (std::size_t m = recorded; m < fields.size(); ++m) {
      message_runs.clear();
      h = kFnvOffsetBasis;
      const std::uint64_t head = append_message(fields[m], options, encoder, message_runs, keep);
      const std::span<const Run> made = message_runs.runs();
      runs.insert(runs.end(), made.begin(), made.end());
      run_ends.push_back(runs.size());
      mix_ends.push_back(mixes.size());
      alone.push_back(h);
      heads.push_back(head);
      recorded = m + 1;
    }
  }

  // Message m's tokens and content id, as append_message made them.
  std::uint64_t add(std::size_t m, Runs& out, std::uint64_t& h) const {
    const std::size_t run_begin = m == 0 ? 0 : run_ends[m - 1];
    out.append(std::span<const Run>(runs).subspan(run_begin, run_ends[m] - run_begin));
    // Folding depends on nothing but the state it starts from.
    if (h == kFnvOffsetBasis) {
      h = alone[m];
    } else {
      const std::size_t mix_begin = m == 0 ? 0 : mix_ends[m - 1];
      for (std::size_t k = mix_begin; k < mix_ends[m]; ++k) mix(h, mixes[k].first, mixes[k].second);
    }
    return heads[m];
  }
};

namespace {

// A held message's tokens, as the record made them.
class RecordTokens final : public MessageTokens {
 public:
  explicit RecordTokens(const ChatConversationRecord& record) : record_(record) {}
  std::uint64_t add(std::size_t m, Runs& runs, std::uint64_t& h) override {
    return record_.add(m, runs, h);
  }

 private:
  const ChatConversationRecord& record_;
};

// The checks of a call on the held list: the shapes not checked yet, the
// rules from where the last call left them, and the call's arguments.
void check_held(ChatConversationRecord& record, bool recount, const json& tools,
                const ChatOptions& options, std::vector<std::string>& errors) {
  const std::size_t n = record.fields.size();
  if (!options.part_tokens) {
    // Recorded messages were counted with these estimates: none of them has a
    // part without one.
    for (std::size_t m = recount ? 0 : record.recorded; m < n; ++m) {
      check_shape(record.messages[m], record.fields[m], Path{nullptr, "messages", m, true},
                  options, errors);
    }
  }
  // Messages came in under the default limit; a call with a lower one holds
  // every message to it.
  if (options.uncounted_bytes_limit < arrival_options().uncounted_bytes_limit) {
    for (std::size_t m = 0; m < n; ++m) {
      check_uncounted(record.messages[m], Path{nullptr, "messages", m, true},
                      options.uncounted_bytes_limit, errors);
    }
  }
  if (errors.empty()) {
    // Appended messages continue the check where the last call left it.
    if (record.rules_profile != options.profile) {
      record.rules = RulesState();
      record.rules_profile = options.profile;
    }
    check_rules(FieldsView(std::span<const Fields>(record.fields)), "messages", options.profile,
                errors, record.rules);
    if (!errors.empty()) record.rules = RulesState();
  }
  check_call(record.messages, tools, options, errors);
  if (options.cache != nullptr) {
    errors.push_back("options.cache: must be null: a conversation keeps its own encodings");
  }
}

// The decided output as a view of the held messages and the rendered ones.
void view_output(const ChatConversationRecord& record, Decision& decision,
                 ChatConversationResult& out) {
  out.rendered.reserve(decision.rendered);  // the view points into it
  std::vector<const json*> view;
  view.reserve(decision.size);
  const json::array_t& held = record.messages.get_ref<const json::array_t&>();
  for_each_output(
      decision,
      [&](json&& message) {
        out.rendered.push_back(std::move(message));
        view.push_back(&out.rendered.back());
      },
      [&](std::size_t m) { view.push_back(&held[m]); });
  out.messages = std::move(view);
}

template <typename Store>
ChatConversationResult conversation_fit(ChatConversationRecord& record, ITokenizer& tokenizer,
                                        const json& tools, const ContextPolicy& policy,
                                        const ChatOptions& options, IContextTransform* transform,
                                        Store* store, bool replay) {
  ChatConversationResult out;
  const bool recount = !record.counts_as(options);
  check_held(record, recount, tools, options, out.errors);
  if (!out.errors.empty()) return out;

  Encoder encoder(tokenizer, &record.cache, record.previous ? &*record.previous : nullptr);
  try {
    if (recount) record.forget();
    if (tokenizer.batches()) {
      encoder.prefetch(std::span<const Fields>(record.fields).subspan(record.recorded));
    }
    record.record(options, encoder);
  } catch (TokenizerFailure& failure) {
    out.errors.push_back(std::move(failure.message));
    return out;
  }
  RecordTokens tokens(record);
  ChatFitResult result;
  Decision decision;
  const bool decided = decide(record.messages, record.fields, tokens, tools, policy, options,
                              encoder, transform, store, replay, result, decision);
  record.previous.reset();
  out.errors = std::move(result.errors);
  out.governance = std::move(result.governance);
  out.report = std::move(result.report);
  out.before = result.before;
  out.after = result.after;
  out.cut_moved = result.cut_moved;
  out.stable_prefix_tokens = result.stable_prefix_tokens;
  out.headroom_tokens = result.headroom_tokens;
  if (decided) view_output(record, decision, out);
  return out;
}

}  // namespace

}  // namespace detail

json ChatConversationResult::list() const {
  if (!messages) return json();
  json out = json::array();
  json::array_t& list = out.get_ref<json::array_t&>();
  list.reserve(messages->size());
  for (const json* message : *messages) list.push_back(*message);
  return out;
}

std::string ChatConversationResult::dump() const {
  if (!messages) return {};
  std::string out = "[";
  for (std::size_t i = 0; i < messages->size(); ++i) {
    if (i > 0) out += ',';
    out += (*messages)[i]->dump();
  }
  out += ']';
  return out;
}

ChatConversation::ChatConversation(ITokenizer& tokenizer)
    : tokenizer_(&tokenizer), record_(std::make_unique<detail::ChatConversationRecord>()) {}
ChatConversation::ChatConversation(ChatConversation&&) noexcept = default;
ChatConversation& ChatConversation::operator=(ChatConversation&&) noexcept = default;
ChatConversation::~ChatConversation() = default;

std::vector<std::string> ChatConversation::append(json message) {
  detail::ChatConversationRecord& r = *record_;
  std::vector<std::string> errors;
  // The fields lead into the message's members, which its move keeps.
  const detail::Fields fields = detail::fields_of(message);
  const detail::Path path{nullptr, "messages", r.fields.size(), true};
  detail::check_shape(message, fields, path, detail::arrival_options(), errors);
  detail::check_uncounted(message, path, detail::arrival_options().uncounted_bytes_limit, errors);
  if (!errors.empty()) return errors;
  r.fields.push_back(fields);
  try {
    r.messages.get_ref<json::array_t&>().push_back(std::move(message));
  } catch (...) {
    r.fields.pop_back();
    throw;
  }
  return errors;
}

std::vector<std::string> ChatConversation::assign(json messages) {
  detail::ChatConversationRecord& r = *record_;
  std::vector<std::string> errors;
  if (!messages.is_array()) {
    errors.push_back("messages: must be an array");
    return errors;
  }
  std::vector<detail::Fields> fields =
      detail::check_shapes(messages, "messages", detail::arrival_options(), errors);
  if (!errors.empty()) return errors;
  // The list's elements stay where they are as the list moves in.
  r.messages = std::move(messages);
  r.fields = std::move(fields);
  r.forget();
  r.rules = detail::RulesState();
  if (!r.previous) {
    r.previous.emplace(std::move(r.cache));
    r.cache = ChatEncodingCache();
  } else {
    // Nothing was fitted since the last assign: the encodings to reuse are
    // still the ones before it.
    r.cache.clear();
  }
  return errors;
}

const json& ChatConversation::messages() const noexcept { return record_->messages; }

std::size_t ChatConversation::size() const noexcept { return record_->fields.size(); }

ChatConversationResult ChatConversation::fit(const json& tools, const ContextPolicy& policy,
                                             const ChatOptions& options,
                                             IContextTransform* transform, ReplayStore* store,
                                             bool replay) {
  return detail::conversation_fit(*record_, *tokenizer_, tools, policy, options, transform, store,
                                  replay);
}

ChatConversationResult ChatConversation::fit(const json& tools, const ContextPolicy& policy,
                                             const ChatOptions& options,
                                             IContextTransform* transform,
                                             IReplayBackend* backend, bool replay) {
  return detail::conversation_fit(*record_, *tokenizer_, tools, policy, options, transform,
                                  backend, replay);
}

}  // namespace Quillon::Core::Orchestration
