#include "context_governor/chat.h"

#include <algorithm>      // std::min, std::equal
#include <charconv>       // std::from_chars
#include <cstring>        // std::memcmp, std::memcpy
#include <exception>      // std::exception
#include <functional>     // std::function, std::hash
#include <limits>         // std::numeric_limits
#include <memory>         // std::make_unique_for_overwrite
#include <new>            // std::bad_alloc
#include <stdexcept>      // std::length_error
#include <string>         // std::string
#include <unordered_map>  // std::unordered_map
#include <utility>        // std::move

#include "context_governor/govern.h"
#include "context_governor/identity.h"

namespace Quillon::Core::Orchestration {

using nlohmann::json;

namespace detail {

// The segments of the last call made with a cache, each slot with the runs
// its tokens were written from: framing tokens, or a cached encoding.
// Cached encodings neither move nor change until the cache is cleared, which
// drops these too, so a slot whose recorded runs equal a call's runs for it
// already holds that call's tokens.
struct ChatSegmentSlots {
  struct Run {
    const TokenId* data;  // null: `count` framing tokens
    std::size_t count;
    friend bool operator==(const Run&, const Run&) = default;
  };
  std::vector<ContextSegment> segments;
  // Every slot's runs one after another, and where each slot's end; valid
  // only when `recorded`, since a call that fails half way may have written
  // slots it never recorded.
  std::vector<Run> runs;
  std::vector<std::size_t> ends;
  bool recorded = false;
  TokenId framing_token = 0;  // the id the framing runs were written with
  // The record the running call makes, swapped in when it has written every
  // slot; kept to reuse its storage.
  std::vector<Run> next_runs;
  std::vector<std::size_t> next_ends;
};

ChatSegmentSlots& segment_slots(ChatEncodingCache& cache) {
  if (!cache.slots_) cache.slots_ = std::make_unique<ChatSegmentSlots>();
  return *cache.slots_;
}

}  // namespace detail

ChatEncodingCache::ChatEncodingCache() = default;
ChatEncodingCache::ChatEncodingCache(ChatEncodingCache&&) noexcept = default;
ChatEncodingCache& ChatEncodingCache::operator=(ChatEncodingCache&&) noexcept = default;
ChatEncodingCache::~ChatEncodingCache() = default;

const ChatEncodingCache::Entry* ChatEncodingCache::find(std::string_view text) const {
  if (next_ < records_.size() && records_[next_].text == text) {
    return &records_[next_++].entry;
  }
  const auto it = index_.find(text);
  if (it == index_.end()) return nullptr;
  next_ = it->second + 1;
  return &records_[it->second].entry;
}

std::byte* ChatEncodingCache::allocate(std::size_t bytes) {
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  // An entry of more than a quarter block gets a block of its own, behind the
  // newest one, which small entries go on filling: a long text between short
  // ones must not leave most of a block unused.
  if (bytes > kBlock / 4) {
    auto block = std::make_unique_for_overwrite<std::byte[]>(bytes);
    std::byte* at = block.get();
    blocks_.insert(blocks_.empty() ? blocks_.end() : blocks_.end() - 1, std::move(block));
    if (blocks_.size() == 1) block_used_ = block_size_ = bytes;
    return at;
  }
  constexpr std::size_t kAlign = alignof(TokenId);
  block_used_ = (block_used_ + kAlign - 1) / kAlign * kAlign;
  if (blocks_.empty() || block_size_ < block_used_ || block_size_ - block_used_ < bytes) {
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(kBlock));
    block_size_ = kBlock;
    block_used_ = 0;
  }
  std::byte* at = blocks_.back().get() + block_used_;
  block_used_ += bytes;
  return at;
}

const ChatEncodingCache::Entry& ChatEncodingCache::insert(std::string_view text,
                                                          std::span<const TokenId> tokens,
                                                          std::uint64_t fingerprint) {
  if (tokens.size() > (std::numeric_limits<std::size_t>::max() - text.size()) / sizeof(TokenId)) {
    throw std::length_error("chat encoding cache: entry too large");
  }
  const std::size_t token_bytes = tokens.size_bytes();
  std::byte* at = allocate(token_bytes + text.size());
  // Tokens first, where the block is aligned for them, then the text.
  auto* stored_tokens = reinterpret_cast<TokenId*>(at);
  if (!tokens.empty()) std::memcpy(stored_tokens, tokens.data(), token_bytes);
  char* stored_text = reinterpret_cast<char*>(at + token_bytes);
  if (!text.empty()) std::memcpy(stored_text, text.data(), text.size());
  Record& record = records_.emplace_back(
      Record{std::string_view(stored_text, text.size()),
             Entry{std::span<const TokenId>(stored_tokens, tokens.size()), fingerprint}});
  try {
    index_.emplace(record.text, records_.size() - 1);
  } catch (...) {
    records_.pop_back();
    throw;
  }
  next_ = records_.size();
  return record.entry;
}

void ChatEncodingCache::clear() noexcept {
  slots_.reset();  // their runs point into the blocks
  index_.clear();
  records_.clear();
  blocks_.clear();
  block_used_ = 0;
  block_size_ = 0;
  next_ = 0;
}

std::size_t ChatEncodingCache::Hash::operator()(std::string_view text) const noexcept {
  return std::hash<std::string_view>{}(text);
}

namespace {

enum class Role : std::uint8_t { SYSTEM, DEVELOPER, USER, ASSISTANT, TOOL, FUNCTION, NONE };

constexpr std::string_view kRoleNames[] = {"system", "developer", "user",
                                           "assistant", "tool", "function"};

Role role_named(std::string_view name) {
  for (std::size_t r = 0; r < std::size(kRoleNames); ++r) {
    if (kRoleNames[r] == name) return static_cast<Role>(r);
  }
  return Role::NONE;
}

bool is_role(std::string_view role) { return role_named(role) != Role::NONE; }

// "system, developer, …", for the error that names a message's bad role.
std::string role_list() {
  std::string out;
  for (const std::string_view name : kRoleNames) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

bool is_system_role(Role role) { return role == Role::SYSTEM || role == Role::DEVELOPER; }

// A member of an object, or null when it is absent.
const json* member(const json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The members fit interprets, found in one pass over a message's keys. The
// checks, the units, the counting and the output check all read them, and a
// keyed lookup for each use cost more than govern's own work on the message.
struct Fields {
  Role role = Role::NONE;  // NONE: no role, or not a string naming a role
  const json* role_value = nullptr;
  const json* content = nullptr;
  const json* name = nullptr;
  const json* tool_calls = nullptr;
  const json* function_call = nullptr;
  const json* tool_call_id = nullptr;
  // The content is a string. Read here, beside the member's key: later, the
  // content's node is far from everything else a call reads.
  bool text_content = false;
  // calls() and call(), found the same way.
  const json* calls_list = nullptr;
  const json* call_object = nullptr;

  [[nodiscard]] std::string_view role_name() const {
    return role == Role::NONE ? std::string_view() : kRoleNames[static_cast<std::size_t>(role)];
  }
  // The tool calls, when they are a non-empty list.
  [[nodiscard]] const json* calls() const { return calls_list; }
  // The function call, when it is an object.
  [[nodiscard]] const json* call() const { return call_object; }
};

// The field a member's key names, or null. Matched by length first, then
// against a fixed number of bytes, which the compiler does in place: this
// runs for every member of every message on every call.
const json* Fields::*field_named(std::string_view key) {
  switch (key.size()) {
    case 4:
      return key == "role" ? &Fields::role_value : key == "name" ? &Fields::name : nullptr;
    case 7:
      return key == "content" ? &Fields::content : nullptr;
    case 10:
      return key == "tool_calls" ? &Fields::tool_calls : nullptr;
    case 12:
      return key == "tool_call_id" ? &Fields::tool_call_id : nullptr;
    case 13:
      return key == "function_call" ? &Fields::function_call : nullptr;
    default:
      return nullptr;
  }
}

Fields fields_of(const json& message) {
  Fields f;
  if (!message.is_object()) return f;
  for (const auto& [key, value] : message.get_ref<const json::object_t&>()) {
    if (const auto field = field_named(key)) f.*field = &value;
  }
  if (f.role_value != nullptr && f.role_value->is_string()) {
    f.role = role_named(f.role_value->get_ref<const std::string&>());
  }
  f.text_content = f.content != nullptr && f.content->is_string();
  if (f.tool_calls != nullptr && f.tool_calls->is_array() && !f.tool_calls->empty()) {
    f.calls_list = f.tool_calls;
  }
  if (f.function_call != nullptr && f.function_call->is_object()) f.call_object = f.function_call;
  return f;
}

// One past the last message of the unit that starts at `first`, of `n`
// messages whose fields `at(i)` gives.
template <class FieldsAt>
std::size_t unit_end(std::size_t n, std::size_t first, FieldsAt&& at) {
  const Fields& f = at(first);
  std::size_t end = first + 1;
  if (f.role != Role::ASSISTANT) return end;
  if (f.calls() != nullptr) {
    while (end < n && at(end).role == Role::TOOL) ++end;
  } else if (f.call() != nullptr) {
    if (end < n && at(end).role == Role::FUNCTION) ++end;
  }
  return end;
}

// Written in place, so that a unit's identity ("messages[123]") stays within
// the string's own storage: one is written for every unit on every call.
void assign_index_path(std::string& path, std::string_view list, std::size_t i) {
  path.assign(list);
  path += '[';
  append_decimal(path, i);
  path += ']';
}

std::string index_path(std::string_view list, std::size_t i) {
  std::string path;
  assign_index_path(path, list, i);
  return path;
}

// A JSON path, written out only when an error names it: the checks run on
// every call and nearly always pass.
struct Path {
  const Path* parent = nullptr;
  std::string_view text;  // appended as is: "messages", ".tool_calls"
  std::size_t index = 0;
  bool indexed = false;

  [[nodiscard]] std::string str() const {
    std::string out = parent != nullptr ? parent->str() : std::string();
    out += text;
    if (indexed) {
      out += '[';
      out += decimal_text(index);
      out += ']';
    }
    return out;
  }
};

std::string operator+(const Path& path, std::string_view tail) { return path.str().append(tail); }

// Thrown by the encoder when the tokenizer fails, carrying the message fit
// reports.
struct TokenizerFailure {
  std::string message;
};

[[noreturn]] void tokenizer_failed(const std::exception& e) {
  const char* what = e.what();
  throw TokenizerFailure{std::string("tokenizer failed: ") + (what == nullptr ? "" : what)};
}

// Encodes texts through the caller's cache, or, without one, through a cache
// of the call's own, so that each distinct text is encoded once per call.
class Encoder {
 public:
  // `reuse`, when given, holds encodings made before, which are copied into
  // the cache in use instead of encoding their texts again.
  Encoder(ITokenizer& tokenizer, ChatEncodingCache* cache,
          const ChatEncodingCache* reuse = nullptr)
      : tokenizer_(tokenizer), cache_(cache != nullptr ? cache : &local_.emplace()), reuse_(reuse) {}

  // The cache in use: the caller's, or the call's own.
  ChatEncodingCache& cache() { return *cache_; }

  const ChatEncodingCache::Entry& get(std::string_view text) {
    if (const auto* entry = cache_->find(text)) return *entry;
    if (reuse_ != nullptr) {
      if (const auto* entry = reuse_->find(text)) {
        return cache_->insert(text, entry->tokens, entry->fingerprint);
      }
    }
    const std::vector<TokenId> tokens = encode(text);
    return cache_->insert(text, tokens, fnv1a64(text));
  }

  // The entry of a role's name, looked up once per call.
  const ChatEncodingCache::Entry& role(Role role) {
    const auto r = static_cast<std::size_t>(role);
    if (roles_[r] == nullptr) roles_[r] = &get(kRoleNames[r]);
    return *roles_[r];
  }

  // The tokens of a text made in this call, not kept.
  std::vector<TokenId> encode(std::string_view text) {
    return guarded([&] { return tokenizer_.encode(text); });
  }

  std::string decode(std::span<const TokenId> tokens) {
    return guarded([&] { return tokenizer_.decode(tokens); });
  }

 private:
  // A tokenizer's call: memory and length failures pass as they are; any
  // other std::exception becomes the call's "tokenizer failed: " error.
  template <class Call>
  auto guarded(Call call) -> decltype(call()) {
    try {
      return call();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::length_error&) {
      throw;
    } catch (const std::exception& e) {
      tokenizer_failed(e);
    }
  }
  ITokenizer& tokenizer_;
  std::optional<ChatEncodingCache> local_;  // made only for a call without a cache
  ChatEncodingCache* cache_;
  const ChatEncodingCache* reuse_;
  // Entries stay where they are as the cache grows.
  std::array<const ChatEncodingCache::Entry*, std::size(kRoleNames)> roles_{};
};

// ---------------------------------------------------------------------------
// Checks: the message shape, tool pairing and the profile's rules. Every
// error names its path; `list` is "messages" for the input and "output" for
// the list fit is about to return.

void check_content(const Fields& message, const Path& path, bool may_be_null,
                   const ChatOptions& options, std::vector<std::string>& errors) {
  const json* content = message.content;
  if (content == nullptr || content->is_null()) {
    if (!may_be_null) errors.push_back(path + ".content: must be a string or a list of parts");
    return;
  }
  if (content->is_string()) return;
  if (!content->is_array()) {
    errors.push_back(path + ".content: must be a string or a list of parts");
    return;
  }
  for (std::size_t j = 0; j < content->size(); ++j) {
    const json& part = (*content)[j];
    const Path part_path{&path, ".content", j, true};
    const json* type = part.is_object() ? member(part, "type") : nullptr;
    if (type == nullptr || !type->is_string()) {
      errors.push_back(part_path + ": must be an object with a string type");
      continue;
    }
    if (type->get_ref<const std::string&>() == "text") {
      const json* text = member(part, "text");
      if (text == nullptr || !text->is_string()) {
        errors.push_back(part_path + ".text: must be a string");
      }
    } else if (!options.part_tokens) {
      errors.push_back(part_path + ": no token estimate for a part of type " +
                       type->get_ref<const std::string&>() + " (set part_tokens)");
    }
  }
}

void check_string(const json* value, std::string_view key, const Path& path, bool non_empty,
                  std::vector<std::string>& errors) {
  if (value == nullptr || !value->is_string() ||
      (non_empty && value->get_ref<const std::string&>().empty())) {
    errors.push_back(path + ("." + std::string(key)) +
                     (non_empty ? ": must be a non-empty string" : ": must be a string"));
  }
}

void check_string(const json& object, std::string_view key, const Path& path,
                  bool non_empty, std::vector<std::string>& errors) {
  check_string(member(object, key), key, path, non_empty, errors);
}

// The shape of one message, whose fields are `f`.
void check_shape(const json& message, const Fields& f, const Path& path,
                 const ChatOptions& options, std::vector<std::string>& errors) {
    if (!message.is_object()) {
      errors.push_back(path + ": must be an object");
      return;
    }
    if (f.role == Role::NONE) {
      errors.push_back(path + ".role: must be one of " + role_list());
      return;
    }
    const bool assistant = f.role == Role::ASSISTANT;
    if (f.name != nullptr && !f.name->is_string()) {
      errors.push_back(path + ".name: must be a string");
    }
    const json* calls = f.tool_calls;
    const json* function_call = f.function_call;
    if (calls != nullptr && !assistant) {
      errors.push_back(path + ".tool_calls: only an assistant message may carry tool calls");
    }
    if (function_call != nullptr && !assistant) {
      errors.push_back(path + ".function_call: only an assistant message may carry a function call");
    }
    bool has_calls = false;
    if (calls != nullptr && assistant) {
      if (!calls->is_array() || calls->empty()) {
        errors.push_back(path + ".tool_calls: must be a non-empty list");
      } else {
        has_calls = true;
        for (std::size_t j = 0; j < calls->size(); ++j) {
          const json& call = (*calls)[j];
          const Path call_path{&path, ".tool_calls", j, true};
          if (!call.is_object()) {
            errors.push_back(call_path + ": must be an object");
            continue;
          }
          check_string(call, "id", call_path, true, errors);
          const json* type = member(call, "type");
          if (type == nullptr || !type->is_string() ||
              type->get_ref<const std::string&>() != "function") {
            errors.push_back(call_path + ".type: must be \"function\"");
          }
          const json* function = member(call, "function");
          if (function == nullptr || !function->is_object()) {
            errors.push_back(call_path + ".function: must be an object");
            continue;
          }
          const Path function_path{&call_path, ".function"};
          check_string(*function, "name", function_path, false, errors);
          check_string(*function, "arguments", function_path, false, errors);
        }
      }
    }
    if (function_call != nullptr && assistant) {
      if (calls != nullptr) {
        errors.push_back(path + ".function_call: cannot stand beside tool_calls");
      } else if (!function_call->is_object()) {
        errors.push_back(path + ".function_call: must be an object");
      } else {
        has_calls = true;
        const Path call_path{&path, ".function_call"};
        check_string(*function_call, "name", call_path, false, errors);
        check_string(*function_call, "arguments", call_path, false, errors);
      }
    }
    check_content(f, path, assistant && has_calls, options, errors);
    if (f.role == Role::TOOL) check_string(f.tool_call_id, "tool_call_id", path, false, errors);
    if (f.role == Role::FUNCTION) check_string(f.name, "name", path, false, errors);
}

// Checks every message's shape and returns the fields of each; pairing and
// profile checks can read them when no error was added.
std::vector<Fields> check_shapes(const json& messages, std::string_view list,
                                 const ChatOptions& options, std::vector<std::string>& errors) {
  std::vector<Fields> fields;
  fields.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    fields.push_back(fields_of(messages[i]));
    check_shape(messages[i], fields.back(), Path{nullptr, list, i, true}, options, errors);
  }
  return fields;
}

// Where the rules check stands after a list's first `checked` messages; a
// list that begins with those messages resumes from it.
struct RulesState {
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::size_t checked = 0;
  // Every tool call id seen so far, with the message and call it is in.
  std::unordered_map<std::string_view, std::pair<std::size_t, std::size_t>> ids;
  // The open tool unit: its assistant message and which calls are answered.
  std::size_t open = kNone;
  std::vector<bool> answered;
  bool function_open = false;  // an assistant function_call awaits its result
  bool seen_other = false;     // a message other than system/developer
  char previous_side = 0;      // 'u' or 'a' of the previous unit after the system messages
};

// Tool pairing and the profile's rules, on a list whose shapes are sound:
// checks the messages from state.checked on, and then the end of the list
// without changing `state`.
template <class FieldsAt>
void check_rules(std::size_t n, const FieldsAt& messages, std::string_view list,
                 ChatProfile profile, std::vector<std::string>& errors, RulesState& state) {
  const auto unanswered = [&](std::size_t open, const std::vector<bool>& answered) {
    const json& calls = *messages(open).calls();
    for (std::size_t j = 0; j < calls.size(); ++j) {
      if (!answered[j]) {
        errors.push_back(index_path(list, open) + ".tool_calls" + index_path("", j) +
                         ".id: no tool message answers this call");
      }
    }
  };

  for (std::size_t i = state.checked; i < n; ++i) {
    const Fields& message = messages(i);
    const Role role = message.role;
    const Path path{nullptr, list, i, true};

    if (role == Role::TOOL) {
      const std::string& id = message.tool_call_id->get_ref<const std::string&>();
      bool matched = false;
      if (state.open != RulesState::kNone) {
        const json& calls = *messages(state.open).calls();
        for (std::size_t j = 0; j < calls.size(); ++j) {
          if (calls[j].find("id")->get_ref<const std::string&>() != id) continue;
          matched = true;
          if (state.answered[j]) {
            errors.push_back(path + ".tool_call_id: answers a tool call that is already answered");
          }
          state.answered[j] = true;
          break;
        }
      }
      if (!matched) {
        errors.push_back(path +
                         ".tool_call_id: answers no tool call of the assistant message before it");
      }
      continue;
    }
    if (state.open != RulesState::kNone) {
      unanswered(state.open, state.answered);
      state.open = RulesState::kNone;
    }

    if (role == Role::FUNCTION) {
      if (!state.function_open) {
        errors.push_back(path +
                         ".role: a function message must answer the function_call of the "
                         "assistant message directly before it");
      }
      state.function_open = false;
      continue;
    }
    if (state.function_open) {
      errors.push_back(index_path(list, i - 1) + ".function_call: no function message answers it");
      state.function_open = false;
    }

    if (role == Role::ASSISTANT) {
      if (const json* calls = message.calls()) {
        state.open = i;
        state.answered.assign(calls->size(), false);
        for (std::size_t j = 0; j < calls->size(); ++j) {
          const std::string& id = (*calls)[j].find("id")->get_ref<const std::string&>();
          const auto [it, inserted] = state.ids.emplace(id, std::pair(i, j));
          if (!inserted) {
            const Path call_path{&path, ".tool_calls", j, true};
            const Path first{nullptr, list, it->second.first, true};
            errors.push_back(call_path + ".id: repeats the id of " +
                             Path{&first, ".tool_calls", it->second.second, true}.str());
          }
        }
      } else if (message.call() != nullptr) {
        state.function_open = true;
      }
    }

    if (profile == ChatProfile::OPENAI) continue;
    if (is_system_role(role)) {
      if (state.seen_other) {
        errors.push_back(path + ".role: system and developer messages may only open the conversation");
      }
      continue;
    }
    if (!state.seen_other && role != Role::USER) {
      errors.push_back(path + ".role: the first message after the system messages must be a user message");
    }
    state.seen_other = true;
    if (profile != ChatProfile::ALTERNATING) continue;
    const char side = role == Role::USER ? 'u' : 'a';
    if (side == state.previous_side) {
      errors.push_back(path + ".role: user and assistant messages must alternate");
    }
    state.previous_side = side;
  }
  state.checked = n;
  if (state.open != RulesState::kNone) unanswered(state.open, state.answered);
  if (state.function_open) {
    errors.push_back(index_path(list, n - 1) + ".function_call: no function message answers it");
  }
}

void check_rules(std::span<const Fields> messages, std::string_view list, ChatProfile profile,
                 std::vector<std::string>& errors, RulesState& state) {
  check_rules(messages.size(), [messages](std::size_t i) -> const Fields& { return messages[i]; },
              list, profile, errors, state);
}

void check_rules(std::span<const Fields> messages, std::string_view list, ChatProfile profile,
                 std::vector<std::string>& errors) {
  RulesState state;
  check_rules(messages, list, profile, errors, state);
}

// Checks the list and returns its messages' fields, which are complete and
// sound exactly when no error was added.
std::vector<Fields> check_list(const json& messages, std::string_view list,
                               const ChatOptions& options, std::vector<std::string>& errors) {
  if (!messages.is_array()) {
    errors.push_back(std::string(list) + ": must be an array");
    return {};
  }
  const std::size_t before = errors.size();
  std::vector<Fields> fields = check_shapes(messages, list, options, errors);
  if (errors.size() == before) check_rules(fields, list, options.profile, errors);
  return fields;
}

// ---------------------------------------------------------------------------
// Units and segments.

struct Unit {
  std::size_t first = 0;  // index of the unit's first message
  std::size_t end = 0;    // one past its last message
  SegmentCategory category = SegmentCategory::HISTORY;
  RetentionClass retention = RetentionClass::EVICTABLE;
  bool single_text = false;     // one message with string content: may be cut
  std::uint64_t head = 0;       // single_text: tokens before the content
  std::uint64_t content = 0;    // single_text: tokens of the content
  std::size_t segment = 0;      // index in the segment list
};

// Mixes a text's fingerprint and a kind byte into a unit's content id.
void mix(std::uint64_t& h, unsigned char kind, std::uint64_t fingerprint) {
  h ^= kind;
  h *= kFnvPrime;
  for (int shift = 0; shift < 64; shift += 8) {
    h ^= (fingerprint >> shift) & 0xffu;
    h *= kFnvPrime;
  }
}

void append_framing(std::vector<TokenId>& tokens, std::uint64_t count, TokenId id) {
  tokens.insert(tokens.end(), static_cast<std::size_t>(count), id);
}

using Run = detail::ChatSegmentSlots::Run;

// A segment's tokens as runs of framing tokens and of cached encodings,
// written out once their total is known: the segment's tokens are then sized
// once and copied once, and not at all when its slot holds them already.
class Runs {
 public:
  void clear() {
    runs_.clear();
    total_ = 0;
  }
  [[nodiscard]] std::size_t size() const { return total_; }
  void framing(std::uint64_t count) {
    runs_.push_back({nullptr, static_cast<std::size_t>(count)});
    total_ += static_cast<std::size_t>(count);
  }
  // `tokens` must outlive write(): the encoding cache holds them.
  void tokens(std::span<const TokenId> tokens) {
    runs_.push_back({tokens.data(), tokens.size()});
    total_ += tokens.size();
  }
  // Runs recorded from another Runs, whose tokens must still be held.
  void append(std::span<const Run> runs) {
    for (const Run& run : runs) {
      runs_.push_back(run);
      total_ += run.count;
    }
  }
  [[nodiscard]] std::span<const Run> runs() const { return runs_; }
  // Replaces `out` with the runs' tokens.
  void write(std::vector<TokenId>& out, TokenId framing_token) const {
    out.clear();
    out.reserve(total_);
    for (const Run& run : runs_) {
      if (run.data == nullptr) {
        out.insert(out.end(), run.count, framing_token);
      } else {
        out.insert(out.end(), run.data, run.data + run.count);
      }
    }
  }

 private:
  std::vector<Run> runs_;
  std::size_t total_ = 0;
};

// Writes a call's segments, in order, into the slots its cache keeps: a slot
// written from the same runs by the last call keeps its tokens. Every other
// member is the caller's to set on each call.
class SegmentWriter {
 public:
  SegmentWriter(detail::ChatSegmentSlots& slots, TokenId framing_token)
      : slots_(slots),
        framing_token_(framing_token),
        usable_(slots.recorded && slots.framing_token == framing_token) {
    slots_.recorded = false;
    slots_.framing_token = framing_token;
    slots_.next_runs.clear();
    slots_.next_ends.clear();
  }

  [[nodiscard]] std::size_t size() const { return count_; }

  // Adds the segment of the unit whose first message is `first`, with its
  // identity; a slot that held that unit last call keeps its identity.
  ContextSegment& add_unit(const Runs& tokens, std::size_t first) {
    const bool recorded = is_recorded(count_);
    ContextSegment& segment = add(tokens);
    // A unit's identity is always written with its sequence, first + 1, and
    // only "messages[...]" identities are made from an index.
    if (!recorded || segment.sequence != first + 1 ||
        !segment.identity.starts_with("messages[")) {
      assign_index_path(segment.identity, "messages", first);
    }
    segment.sequence = first + 1;
    return segment;
  }

  ContextSegment& add(const Runs& tokens) {
    const std::size_t k = count_;
    if (k == slots_.segments.size()) slots_.segments.emplace_back();
    ContextSegment& segment = slots_.segments[k];
    const std::span<const Run> runs = tokens.runs();
    bool same = false;
    if (is_recorded(k)) {
      const std::size_t begin = k == 0 ? 0 : slots_.ends[k - 1];
      const std::span<const Run> recorded =
          std::span<const Run>(slots_.runs).subspan(begin, slots_.ends[k] - begin);
      same = std::equal(runs.begin(), runs.end(), recorded.begin(), recorded.end());
    }
    if (!same) tokens.write(segment.tokens, framing_token_);
    slots_.next_runs.insert(slots_.next_runs.end(), runs.begin(), runs.end());
    slots_.next_ends.push_back(slots_.next_runs.size());
    ++count_;
    return segment;
  }

  // Slot `k` holds what the last call recorded for it.
  [[nodiscard]] bool is_recorded(std::size_t k) const { return usable_ && k < slots_.ends.size(); }

  // The call's segments, every slot written and recorded.
  std::vector<ContextSegment>& finish() {
    slots_.segments.erase(slots_.segments.begin() + static_cast<std::ptrdiff_t>(count_),
                          slots_.segments.end());
    slots_.runs.swap(slots_.next_runs);
    slots_.ends.swap(slots_.next_ends);
    slots_.recorded = true;
    return slots_.segments;
  }

 private:
  detail::ChatSegmentSlots& slots_;
  TokenId framing_token_;
  bool usable_;  // the recorded runs describe the slots
  std::size_t count_ = 0;
};

// A unit's content id is folded from (kind, fingerprint) pairs in order; a
// held conversation keeps each message's pairs and folds them on each call.
// `Mix` is called as mix(kind, fingerprint).
template <class Mix>
void append_entry(Runs& tokens, const Mix& h, unsigned char kind,
                  const ChatEncodingCache::Entry& entry) {
  tokens.tokens(entry.tokens);
  h(kind, entry.fingerprint);
}

template <class Mix>
void append_text(Runs& tokens, const Mix& h, unsigned char kind, std::string_view text,
                 Encoder& encoder) {
  append_entry(tokens, h, kind, encoder.get(text));
}

// Appends one message's tokens as counted; returns the number of tokens before
// its content.
template <class Mix>
std::uint64_t append_message(const Fields& message, const ChatOptions& options, Encoder& encoder,
                             Runs& tokens, const Mix& h) {
  const std::size_t start = tokens.size();
  tokens.framing(options.per_message);
  append_entry(tokens, h, 'r', encoder.role(message.role));
  if (const json* name = message.name) {
    tokens.framing(options.per_name);
    append_text(tokens, h, 'n', name->get_ref<const std::string&>(), encoder);
  }
  if (const json* id = message.tool_call_id; id != nullptr && id->is_string()) {
    h('i', fnv1a64(id->get_ref<const std::string&>()));
  }
  const std::uint64_t head = tokens.size() - start;
  if (const json* content = message.content) {
    if (content->is_string()) {
      append_text(tokens, h, 'c', content->get_ref<const std::string&>(), encoder);
    } else if (content->is_array()) {
      for (const json& part : *content) {
        const std::string& type = part.find("type")->get_ref<const std::string&>();
        if (type == "text") {
          append_text(tokens, h, 't', part.find("text")->get_ref<const std::string&>(), encoder);
        } else {
          tokens.framing(*options.part_tokens);
          h('p', fnv1a64(part.dump()));
        }
      }
    }
  }
  const auto append_call = [&](const json& function) {
    append_text(tokens, h, 'f', function.find("name")->get_ref<const std::string&>(), encoder);
    append_text(tokens, h, 'a', function.find("arguments")->get_ref<const std::string&>(),
                encoder);
  };
  if (const json* calls = message.calls()) {
    for (const json& call : *calls) {
      h('i', fnv1a64(call.find("id")->get_ref<const std::string&>()));
      append_call(*call.find("function"));
    }
  } else if (const json* call = message.call()) {
    append_call(*call);
  }
  return head;
}

// The cost of a message made in this call (a summary or a cut message).
std::uint64_t message_cost(std::string_view role, std::string_view content,
                           const ChatOptions& options, Encoder& encoder,
                           std::uint64_t name_cost) {
  return options.per_message + encoder.get(role).tokens.size() + name_cost +
         encoder.encode(content).size();
}

const char* category_name(std::size_t c) {
  static constexpr const char* kNames[] = {"SYSTEM", "INPUT", "HISTORY", "MEMORY", "TOOL"};
  return kNames[c];
}

bool droppable(RetentionClass retention) {
  return retention == RetentionClass::EVICTABLE || retention == RetentionClass::SUMMARISABLE;
}

// fit's own transform: it lessens the target by the summary message's header
// and puts the header's tokens in front of the caller's output, so that
// govern counts a summary as the message it becomes.
class HeaderedTransform final : public IContextTransform {
 public:
  using HeaderOf = std::function<const std::vector<TokenId>&(const std::string& identity)>;
  HeaderedTransform(IContextTransform& inner, HeaderOf header_of)
      : inner_(inner), header_of_(std::move(header_of)) {}

  TransformResult apply(const TransformRequest& request) override {
    const std::vector<TokenId>& header = header_of_(request.segment.identity);
    TransformRequest inner_request = request;
    const std::uint64_t h = header.size();
    inner_request.target_tokens = request.target_tokens > h ? request.target_tokens - h : 0;
    TransformResult result = inner_.apply(inner_request);
    if (result.tokens.empty()) return result;
    std::vector<TokenId> tokens;
    tokens.reserve(header.size() + result.tokens.size());
    tokens.insert(tokens.end(), header.begin(), header.end());
    tokens.insert(tokens.end(), result.tokens.begin(), result.tokens.end());
    result.tokens = std::move(tokens);
    return result;
  }

 private:
  IContextTransform& inner_;
  HeaderOf header_of_;
};

// A unit as it stands in the output being assembled.
struct Placed {
  std::size_t unit = 0;
  bool original = true;       // the unit's messages as given
  json rendered;              // otherwise: the one message that stands for it
  std::uint64_t cost = 0;     // tokens as sent
  bool dropped = false;
};

// The checks of a call's arguments besides the list's own messages.
void check_call(const json& messages, const json& tools, const ChatOptions& options,
                std::vector<std::string>& errors) {
  if (!tools.is_null() && !tools.is_array()) errors.push_back("tools: must be an array");
  if (!options.summary_role.empty() &&
      (!is_role(options.summary_role) || options.summary_role == "tool" ||
       options.summary_role == "function")) {
    errors.push_back(
        "options.summary_role: must be empty or one of system, developer, user, assistant");
  }
  // Framing is held as token ids in the segments, so its counts are bounded.
  constexpr std::uint64_t kMostFraming = 1000000;
  const std::pair<const char*, std::uint64_t> counts[] = {
      {"per_message", options.per_message},
      {"per_name", options.per_name},
      {"reply_priming", options.reply_priming},
      {"part_tokens", options.part_tokens.value_or(0)}};
  for (const auto& [name, value] : counts) {
    if (value > kMostFraming) {
      errors.push_back(std::string("options.") + name + ": must be at most 1000000");
    }
  }
  if (messages.is_array()) {
    for (std::size_t k = 0; k < options.pinned.size(); ++k) {
      if (options.pinned[k] >= messages.size()) {
        errors.push_back(index_path("options.pinned", k) + ": " +
                         decimal_text(options.pinned[k]) + " is not an index of messages");
      }
    }
  }
}

// What a call decided: the units, and what stands for each in the output,
// which passed the profile's checks.
struct Decision {
  std::vector<Unit> units;
  std::vector<Placed> placed;
  std::size_t size = 0;      // messages in the output
  std::size_t rendered = 0;  // of them, messages made by the call
};

// Walks the output in order: rendered(json&&) for each message the call
// made, kept(m) for each input message m that stays.
template <class Rendered, class Kept>
void for_each_output(Decision& decision, Rendered&& rendered, Kept&& kept) {
  for (Placed& p : decision.placed) {
    if (p.dropped) continue;
    if (!p.original) {
      rendered(std::move(p.rendered));
      continue;
    }
    const Unit& unit = decision.units[p.unit];
    for (std::size_t m = unit.first; m < unit.end; ++m) kept(m);
  }
}

// Governs and renders a list that passed its checks. `fields` are its
// messages' fields; add(m, runs, h) appends message m's tokens as counted to
// `runs`, mixes its content id into `h` and returns the number of tokens
// before its content. Fills `result` but for its messages, and returns false
// when the call fails, with `result` holding the errors.
template <typename Store, class AddMessage>
bool decide(const json& messages, std::span<const Fields> fields, AddMessage&& add,
            const json& tools, const ContextPolicy& policy, const ChatOptions& options,
            Encoder& encoder, IContextTransform* transform, Store* store, bool replay,
            ChatFitResult& result, Decision& decision) {
  try {
    const std::size_t n = fields.size();

    // Units and their classes.
    std::size_t lead = 0;  // the leading system/developer messages
    while (lead < n && is_system_role(fields[lead].role)) ++lead;
    std::size_t current = n;  // the last user message
    for (std::size_t i = n; i-- > lead;) {
      if (fields[i].role == Role::USER) {
        current = i;
        break;
      }
    }
    std::vector<Unit>& units = decision.units;
    units.reserve(n);
    std::vector<std::size_t> unit_of(n);
    for (std::size_t i = 0; i < n;) {
      Unit unit;
      unit.first = i;
      unit.end = unit_end(n, i, [&](std::size_t m) -> const Fields& { return fields[m]; });
      const bool tool_unit = unit.end - unit.first > 1 || fields[i].calls() != nullptr ||
                             fields[i].call() != nullptr;
      if (i < lead) {
        unit.category = SegmentCategory::SYSTEM;
      } else if (i >= current) {
        unit.category = SegmentCategory::INPUT;
      } else {
        unit.category = tool_unit ? SegmentCategory::TOOL : SegmentCategory::HISTORY;
      }
      if (unit.category == SegmentCategory::SYSTEM || unit.category == SegmentCategory::INPUT) {
        unit.retention = RetentionClass::REQUIRED;
      } else {
        unit.retention = policy.overflow_policy == OverflowPolicy::SUMMARISE
                             ? RetentionClass::SUMMARISABLE
                             : RetentionClass::EVICTABLE;
      }
      unit.single_text = !tool_unit && fields[i].text_content;
      for (std::size_t m = unit.first; m < unit.end; ++m) unit_of[m] = units.size();
      units.push_back(unit);
      i = unit.end;
    }
    for (std::size_t pin : options.pinned) {
      Unit& unit = units[unit_of[pin]];
      if (unit.retention != RetentionClass::REQUIRED) unit.retention = RetentionClass::PROTECTED;
    }

    // Segments: the tools list, one per unit, the reply priming. Every
    // member of a slot is set here, since the slot may hold another call's.
    // The input's totals, and those of what may never be reduced, are
    // counted as they are written.
    ChatTokenTotals fixed;
    const auto count = [&](const ContextSegment& segment, std::size_t tokens) {
      const auto c = static_cast<std::size_t>(segment.category);
      result.before.by_category[c] += tokens;
      result.before.total += tokens;
      if (!droppable(segment.retention)) {
        fixed.by_category[c] += tokens;
        fixed.total += tokens;
      }
    };
    SegmentWriter writer(detail::segment_slots(encoder.cache()), options.framing_token);
    Runs gathered;
    if (!tools.is_null()) {
      // A runtime sends the same tools every turn: encoded once, as a text.
      const ChatEncodingCache::Entry& entry = encoder.get(tools.dump());
      gathered.tokens(entry.tokens);
      ContextSegment& segment = writer.add(gathered);
      segment.identity = "tools";
      segment.category = SegmentCategory::SYSTEM;
      segment.retention = RetentionClass::REQUIRED;
      segment.sequence = 0;
      segment.content_id = entry.fingerprint;
      count(segment, gathered.size());
    }
    for (Unit& unit : units) {
      std::uint64_t h = kFnvOffsetBasis;
      gathered.clear();
      for (std::size_t m = unit.first; m < unit.end; ++m) {
        const std::size_t before = gathered.size();
        const std::uint64_t head = add(m, gathered, h);
        if (unit.single_text) {
          unit.head = head;
          unit.content = gathered.size() - before - head;
        }
      }
      unit.segment = writer.size();
      ContextSegment& segment = writer.add_unit(gathered, unit.first);
      segment.category = unit.category;
      segment.retention = unit.retention;
      segment.content_id = h;
      count(segment, gathered.size());
    }
    if (options.reply_priming > 0) {
      gathered.clear();
      gathered.framing(options.reply_priming);
      ContextSegment& segment = writer.add(gathered);
      segment.identity = "reply-priming";
      segment.category = SegmentCategory::INPUT;
      segment.retention = RetentionClass::REQUIRED;
      segment.sequence = static_cast<std::uint64_t>(n) + 1;
      segment.content_id = 0;
      count(segment, gathered.size());
    }
    const std::vector<ContextSegment>& segments = writer.finish();

    // What may never be reduced must fit on its own: say so with the numbers
    // before anything is called.
    if (policy.window > policy.output_reserve) {
      const std::uint64_t capacity = policy.window - policy.output_reserve;
      if (fixed.total > capacity) {
        result.errors.push_back("required and pinned messages need " + decimal_text(fixed.total) +
                                " tokens, more than the prompt capacity of " +
                                decimal_text(capacity));
      }
      if (policy.kv_budget != 0 && fixed.total > policy.kv_budget) {
        result.errors.push_back("required and pinned messages need " + decimal_text(fixed.total) +
                                " tokens, more than the KV budget of " +
                                decimal_text(policy.kv_budget));
      }
      for (std::size_t c = 0; c < kCategoryCount; ++c) {
        const std::uint64_t cap = policy.category_caps[c];
        if (cap != 0 && fixed.by_category[c] > cap) {
          result.errors.push_back(std::string("required and pinned ") + category_name(c) +
                                  " messages need " + decimal_text(fixed.by_category[c]) +
                                  " tokens, more than the category cap of " + decimal_text(cap));
        }
      }
      if (!result.errors.empty()) return false;
    }

    // The summary messages' headers, as HeaderedTransform puts them in
    // front: one per role a summary may take.
    const auto summary_role = [&](const Unit& unit) -> std::string_view {
      return options.summary_role.empty() ? fields[unit.first].role_name()
                                          : std::string_view(options.summary_role);
    };
    std::vector<std::pair<std::string_view, std::vector<TokenId>>> headers;
    headers.reserve(4);  // one per role a summary may take: references stay valid
    const auto header_for = [&](std::string_view role) -> const std::vector<TokenId>& {
      for (const auto& [r, tokens] : headers) {
        if (r == role) return tokens;
      }
      std::vector<TokenId> header;
      append_framing(header, options.per_message, options.framing_token);
      const auto& role_tokens = encoder.get(role).tokens;
      header.insert(header.end(), role_tokens.begin(), role_tokens.end());
      const auto& prefix = encoder.get(options.summary_prefix).tokens;
      header.insert(header.end(), prefix.begin(), prefix.end());
      headers.emplace_back(role, std::move(header));
      return headers.back().second;
    };
    for (const Unit& unit : units) {
      if (droppable(unit.retention)) (void)header_for(summary_role(unit));
    }
    std::optional<HeaderedTransform> headered;
    if (transform != nullptr) {
      headered.emplace(*transform, [&](const std::string& identity) -> const std::vector<TokenId>& {
        // Only units are handed over; their identities are "messages[i]".
        const std::size_t first = std::stoul(identity.substr(9, identity.size() - 10));
        return header_for(summary_role(units[unit_of[first]]));
      });
    }
    result.governance =
        govern(policy, segments, headered ? &*headered : nullptr, store, replay);
    if (!result.governance.context) {
      result.errors = result.governance.errors;
      return false;
    }
    const GovernedContext& context = *result.governance.context;

    // Rendering.
    result.report.assign(n, ChatMessageReport{});
    for (const Unit& unit : units) {
      for (std::size_t m = unit.first; m < unit.end; ++m) {
        result.report[m].unit = segments[unit.segment].identity;
        result.report[m].category = unit.category;
      }
    }
    std::unordered_map<std::string_view, const TransformProvenance*> transformed;
    for (const TransformProvenance& record : context.transforms) transformed[record.parent] = &record;
    const ChatFate transformed_fate = policy.overflow_policy == OverflowPolicy::EXTERNALIZE
                                          ? ChatFate::EXTERNALISED
                                          : ChatFate::SUMMARISED;
    const auto set_fate = [&](const Unit& unit, ChatFate fate) {
      for (std::size_t m = unit.first; m < unit.end; ++m) result.report[m].fate = fate;
    };

    std::vector<Placed>& placed = decision.placed;
    placed.reserve(units.size());
    std::size_t k = 0;  // next governed segment; govern keeps the caller's order
    if (!tools.is_null()) ++k;
    for (std::size_t u = 0; u < units.size(); ++u) {
      const Unit& unit = units[u];
      const ContextSegment& original = segments[unit.segment];
      const ContextSegment* kept = nullptr;
      if (k < context.segments.size() && context.segments[k].identity == original.identity) {
        kept = &context.segments[k++];
      }
      const auto record = transformed.find(original.identity);
      if (record != transformed.end()) {
        for (std::size_t m = unit.first; m < unit.end; ++m) {
          result.report[m].operation_identity = record->second->operation_identity;
          result.report[m].loss = record->second->loss;
        }
        if (kept == nullptr) {
          set_fate(unit, ChatFate::DROPPED);
          continue;
        }
        const std::vector<TokenId>& output = kept->tokens;
        const std::vector<TokenId>& header = header_for(summary_role(unit));
        if (output.size() < header.size() ||
            !std::equal(header.begin(), header.end(), output.begin())) {
          result.errors.push_back(
              original.identity + ": the stored output of transform " +
              record->second->operation_identity +
              " was made with another summary_role, summary_prefix, framing_token or tokenizer");
          result.report.clear();
          return false;
        }
        std::string content = options.summary_prefix;
        content += encoder.decode(std::span<const TokenId>(output).subspan(header.size()));
        Placed p;
        p.unit = u;
        p.original = false;
        p.cost = message_cost(summary_role(unit), content, options, encoder, 0);
        p.rendered = json{{"role", summary_role(unit)}, {"content", std::move(content)}};
        set_fate(unit, transformed_fate);
        placed.push_back(std::move(p));
        continue;
      }
      if (kept == nullptr) {
        set_fate(unit, ChatFate::DROPPED);
        continue;
      }
      if (kept->tokens.size() == original.tokens.size()) {
        placed.push_back(Placed{u, true, json(), original.tokens.size(), false});
        continue;
      }
      // Truncated: cut a single text message, or drop the unit.
      const std::uint64_t budget = kept->tokens.size();
      if (!options.partial || !unit.single_text || budget <= unit.head) {
        set_fate(unit, ChatFate::DROPPED);
        continue;
      }
      const json& message = messages[unit.first];
      const std::span<const TokenId> content_tokens =
          std::span<const TokenId>(original.tokens).last(static_cast<std::size_t>(unit.content));
      const std::uint64_t name_cost = unit.head - options.per_message -
                                      encoder.role(fields[unit.first].role).tokens.size();
      // The marker's length depends on the count it states and the tail's on
      // the marker's, and the decoded tail may encode to more tokens than it
      // came from: settle both, a bounded number of times, on what is sent.
      std::uint64_t tail = budget - unit.head;
      bool done = false;
      std::string text;
      std::uint64_t cost = 0;
      for (int attempt = 0; attempt < 16 && tail > 0; ++attempt) {
        std::string marker = "[" + decimal_text(unit.content - std::min(tail, unit.content)) +
                             " tokens cut] ";
        const std::uint64_t marker_tokens = encoder.encode(marker).size();
        const std::uint64_t room = budget - unit.head;
        if (marker_tokens >= room) break;
        const std::uint64_t fit_tail = std::min(tail, room - marker_tokens);
        if (fit_tail != tail) {
          tail = fit_tail;
          continue;
        }
        text = std::move(marker);
        text += encoder.decode(content_tokens.last(static_cast<std::size_t>(tail)));
        cost = message_cost(fields[unit.first].role_name(), text, options, encoder, name_cost);
        if (cost <= budget) {
          done = true;
          break;
        }
        const std::uint64_t excess = cost - budget;
        tail = tail > excess ? tail - excess : 0;
      }
      if (!done) {
        set_fate(unit, ChatFate::DROPPED);
        continue;
      }
      Placed p;
      p.unit = u;
      p.original = false;
      p.cost = cost;
      p.rendered = message;
      p.rendered["content"] = std::move(text);
      result.report[unit.first].fate = ChatFate::SHORTENED;
      result.report[unit.first].tokens_cut = unit.content - tail;
      placed.push_back(std::move(p));
    }

    // The profile's start and alternation, then the budgets as sent.
    const auto first_role = [&](const Placed& p) -> Role {
      return p.original ? fields[units[p.unit].first].role
                        : role_named(p.rendered.find("role")->get_ref<const std::string&>());
    };
    const auto drop = [&](Placed& p) {
      p.dropped = true;
      set_fate(units[p.unit], ChatFate::DROPPED);
      result.report[units[p.unit].first].tokens_cut = 0;
    };
    const auto fail = [&](std::string message) {
      result.errors.push_back(std::move(message));
      result.report.clear();
      return false;
    };
    const std::uint64_t fixed_system = tools.is_null() ? 0 : segments.front().tokens.size();
    const auto side = [&](const Placed& p) { return first_role(p) == Role::USER ? 'u' : 'a'; };
    // Each round drops one unit or ends, so there are at most placed.size()
    // + 1 rounds.
    while (true) {
      if (options.profile != ChatProfile::OPENAI) {
        // After the leading system messages: a user message first, no system
        // message, and (ALTERNATING) no two user or assistant turns in a row.
        Placed* previous = nullptr;
        bool changed = false;
        for (Placed& p : placed) {
          if (p.dropped || units[p.unit].category == SegmentCategory::SYSTEM) continue;
          const Role role = first_role(p);
          if (is_system_role(role) || (previous == nullptr && role != Role::USER)) {
            if (!droppable(units[p.unit].retention)) {
              return fail(index_path("messages", units[p.unit].first) +
                          ": cannot open the conversation under this profile, and may not be "
                          "dropped");
            }
            drop(p);
            changed = true;
            break;
          }
          if (options.profile == ChatProfile::ALTERNATING && previous != nullptr &&
              side(*previous) == side(p)) {
            Placed* victim = droppable(units[previous->unit].retention) ? previous
                             : droppable(units[p.unit].retention)       ? &p
                                                                        : nullptr;
            if (victim == nullptr) {
              return fail(index_path("messages", units[p.unit].first) +
                          ": cannot keep user and assistant messages alternating without "
                          "dropping required or pinned messages");
            }
            drop(*victim);
            changed = true;
            break;
          }
          previous = &p;
        }
        if (changed) continue;
      }
      TokenAccounting accounting;
      accounting.output_reserve = policy.output_reserve;
      accounting.by_category[0] = fixed_system;
      accounting.by_category[1] = options.reply_priming;
      for (const Placed& p : placed) {
        if (!p.dropped) {
          accounting.by_category[static_cast<std::size_t>(units[p.unit].category)] += p.cost;
        }
      }
      for (std::uint64_t c : accounting.by_category) accounting.prompt_total += c;
      accounting.kv_total = accounting.prompt_total;
      const std::uint64_t over = overflow_amount(accounting, policy);
      if (over == 0) {
        result.after.by_category = accounting.by_category;
        result.after.total = accounting.prompt_total;
        break;
      }
      Placed* oldest = nullptr;
      for (Placed& p : placed) {
        if (!p.dropped && droppable(units[p.unit].retention)) {
          oldest = &p;
          break;
        }
      }
      if (oldest == nullptr) {
        return fail("the output exceeds the budget by " + decimal_text(over) +
                    " tokens as sent, with nothing left that may be dropped");
      }
      drop(*oldest);
    }

    // The same checks the input passed, on the list about to be returned,
    // before a message is copied or moved: a refused call leaves the
    // caller's list as it was. The input's own messages passed the shape
    // checks already; the rendered ones are checked here, and the list as a
    // whole.
    // Each output message's fields: the input's own, or a rendered
    // message's, kept beside it.
    std::vector<const Fields*> output_fields;
    output_fields.reserve(n);
    for (const Placed& p : placed) decision.rendered += !p.dropped && !p.original ? 1 : 0;
    std::vector<Fields> rendered_fields;
    rendered_fields.reserve(decision.rendered);  // output_fields points into it
    std::vector<std::string> output_errors;
    for (Placed& p : placed) {
      if (p.dropped) continue;
      const Unit& unit = units[p.unit];
      if (p.original) {
        for (std::size_t m = unit.first; m < unit.end; ++m) {
          result.report[m].output_index = output_fields.size();
          output_fields.push_back(&fields[m]);
        }
      } else {
        for (std::size_t m = unit.first; m < unit.end; ++m) {
          result.report[m].output_index = output_fields.size();
        }
        // The rendered message's members live in its own heap nodes, which
        // stay put however `placed` is moved.
        rendered_fields.push_back(fields_of(p.rendered));
        output_fields.push_back(&rendered_fields.back());
        check_shape(p.rendered, rendered_fields.back(),
                    Path{nullptr, "output", output_fields.size() - 1, true}, options,
                    output_errors);
      }
    }
    if (output_errors.empty()) {
      RulesState state;
      check_rules(
          output_fields.size(),
          [&output_fields](std::size_t i) -> const Fields& { return *output_fields[i]; },
          "output", options.profile, output_errors, state);
    }
    if (!output_errors.empty()) {
      result.errors = std::move(output_errors);
      result.report.clear();
      result.after = {};
      return false;
    }
    decision.size = output_fields.size();
    return true;
  } catch (TokenizerFailure& failure) {
    result.errors.push_back(std::move(failure.message));
    result.report.clear();
    result.before = {};  // counted only in part
    result.after = {};
    return false;
  }
}

// `movable`, when given, is `messages` itself, whose kept messages move into
// the result once nothing can fail any more.
template <typename Store>
ChatFitResult fit_impl(const json& messages, json* movable, const json& tools,
                       const ContextPolicy& policy, const ChatOptions& options,
                       ITokenizer& tokenizer, IContextTransform* transform, Store* store,
                       bool replay) {
  ChatFitResult result;
  const std::vector<Fields> fields = check_list(messages, "messages", options, result.errors);
  check_call(messages, tools, options, result.errors);
  if (!result.errors.empty()) return result;

  Encoder encoder(tokenizer, options.cache);
  const auto add = [&](std::size_t m, Runs& runs, std::uint64_t& h) {
    const auto fold = [&h](unsigned char kind, std::uint64_t fingerprint) {
      mix(h, kind, fingerprint);
    };
    return append_message(fields[m], options, encoder, runs, fold);
  };
  Decision decision;
  if (!decide(messages, fields, add, tools, policy, options, encoder, transform, store, replay,
              result, decision)) {
    return result;
  }
  json output = json::array();
  json::array_t& list = output.get_ref<json::array_t&>();
  list.reserve(decision.size);
  for_each_output(
      decision, [&list](json&& message) { list.push_back(std::move(message)); },
      [&](std::size_t m) {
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

// ---------------------------------------------------------------------------
// A held conversation.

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
           part_tokens == options.part_tokens;
  }

  // Records every message not recorded yet. A tokenizer failure leaves the
  // messages before the failing one recorded.
  void record(const ChatOptions& options, Encoder& encoder) {
    per_message = options.per_message;
    per_name = options.per_name;
    part_tokens = options.part_tokens;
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

}  // namespace detail

namespace {

// The shape checks of a message a conversation takes in: parts that are not
// text are checked when a call counts them, against that call's part_tokens.
const ChatOptions& shape_options() {
  static const ChatOptions options = [] {
    ChatOptions o;
    o.part_tokens = 0;
    return o;
  }();
  return options;
}

template <typename Store>
ChatConversationResult conversation_fit(detail::ChatConversationRecord& record,
                                        ITokenizer& tokenizer, const json& tools,
                                        const ContextPolicy& policy, const ChatOptions& options,
                                        IContextTransform* transform, Store* store, bool replay) {
  ChatConversationResult out;
  std::vector<std::string>& errors = out.errors;
  const std::size_t n = record.fields.size();
  const bool recount = !record.counts_as(options);
  if (!options.part_tokens) {
    // Recorded messages were counted with this part_tokens: none of them has
    // such a part.
    for (std::size_t m = recount ? 0 : record.recorded; m < n; ++m) {
      check_shape(record.messages[m], record.fields[m], Path{nullptr, "messages", m, true},
                  options, errors);
    }
  }
  if (errors.empty()) {
    // Appended messages continue the check where the last call left it.
    if (record.rules_profile != options.profile) {
      record.rules = RulesState();
      record.rules_profile = options.profile;
    }
    check_rules(record.fields, "messages", options.profile, errors, record.rules);
    if (!errors.empty()) record.rules = RulesState();
  }
  check_call(record.messages, tools, options, errors);
  if (options.cache != nullptr) {
    errors.push_back("options.cache: must be null: a conversation keeps its own encodings");
  }
  if (!errors.empty()) return out;

  Encoder encoder(tokenizer, &record.cache, record.previous ? &*record.previous : nullptr);
  try {
    if (recount) record.forget();
    record.record(options, encoder);
  } catch (TokenizerFailure& failure) {
    errors.push_back(std::move(failure.message));
    return out;
  }
  const auto add = [&record](std::size_t m, Runs& runs, std::uint64_t& h) {
    return record.add(m, runs, h);
  };
  ChatFitResult result;
  Decision decision;
  const bool decided = decide(record.messages, record.fields, add, tools, policy, options, encoder,
                              transform, store, replay, result, decision);
  record.previous.reset();
  out.errors = std::move(result.errors);
  out.governance = std::move(result.governance);
  out.report = std::move(result.report);
  out.before = result.before;
  out.after = result.after;
  if (!decided) return out;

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
  return out;
}

}  // namespace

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
  const Fields fields = fields_of(message);
  check_shape(message, fields, Path{nullptr, "messages", r.fields.size(), true}, shape_options(),
              errors);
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
  std::vector<Fields> fields = check_shapes(messages, "messages", shape_options(), errors);
  if (!errors.empty()) return errors;
  // The list's elements stay where they are as the list moves in.
  r.messages = std::move(messages);
  r.fields = std::move(fields);
  r.forget();
  r.rules = RulesState();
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
  return conversation_fit(*record_, *tokenizer_, tools, policy, options, transform, store, replay);
}

ChatConversationResult ChatConversation::fit(const json& tools, const ContextPolicy& policy,
                                             const ChatOptions& options,
                                             IContextTransform* transform,
                                             IReplayBackend* backend, bool replay) {
  return conversation_fit(*record_, *tokenizer_, tools, policy, options, transform, backend,
                          replay);
}

std::string_view chat_fate_name(ChatFate fate) noexcept {
  switch (fate) {
    case ChatFate::KEPT: return "KEPT";
    case ChatFate::SHORTENED: return "SHORTENED";
    case ChatFate::DROPPED: return "DROPPED";
    case ChatFate::SUMMARISED: return "SUMMARISED";
    case ChatFate::EXTERNALISED: return "EXTERNALISED";
  }
  return "";
}

std::span<const json> chat_unit_messages(const json& messages, std::string_view segment_identity) {
  constexpr std::string_view kHead = "messages[";
  if (!messages.is_array() || !segment_identity.starts_with(kHead) ||
      !segment_identity.ends_with("]")) {
    return {};
  }
  const std::string_view digits =
      segment_identity.substr(kHead.size(), segment_identity.size() - kHead.size() - 1);
  std::size_t first = 0;
  const auto [end_ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), first);
  if (ec != std::errc() || end_ptr != digits.data() + digits.size() || digits.empty() ||
      (digits.size() > 1 && digits.front() == '0') || first >= messages.size()) {
    return {};
  }
  const json::array_t& list = messages.get_ref<const json::array_t&>();
  const Role role = fields_of(list[first]).role;
  if (role == Role::TOOL || role == Role::FUNCTION) return {};
  const std::size_t end =
      unit_end(list.size(), first, [&](std::size_t m) { return fields_of(list[m]); });
  return std::span<const json>(list).subspan(first, end - first);
}

std::string chat_transcript(std::span<const json> unit_messages) {
  std::string out;
  for (const json& message : unit_messages) {
    const Fields fields = fields_of(message);
    const std::string_view role = fields.role_name();
    const json* content = fields.content;
    std::string text;
    if (content != nullptr && content->is_string()) {
      text = content->get_ref<const std::string&>();
    } else if (content != nullptr && content->is_array()) {
      for (const json& part : *content) {
        if (!text.empty()) text += '\n';
        const std::string& type = part.find("type")->get_ref<const std::string&>();
        if (type == "text") {
          text += part.find("text")->get_ref<const std::string&>();
        } else {
          text += "[" + type + "]";
        }
      }
    }
    const bool calls = fields.calls() != nullptr || fields.call() != nullptr;
    if (!text.empty() || !calls) {
      out.append(role).append(": ").append(text).append("\n");
    }
    const auto call_line = [&](const json& function) {
      out.append(role).append(": ");
      out += function.find("name")->get_ref<const std::string&>();
      out += '(';
      out += function.find("arguments")->get_ref<const std::string&>();
      out += ")\n";
    };
    if (const json* list = fields.calls()) {
      for (const json& call : *list) call_line(*call.find("function"));
    } else if (const json* call = fields.call()) {
      call_line(*call);
    }
  }
  return out;
}

}  // namespace Quillon::Core::Orchestration
