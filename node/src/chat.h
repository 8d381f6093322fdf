// chat.fit and chat.fitAsync: the chat library's fit from JavaScript. The
// message list and the tools list cross as JSON text (index.js writes and
// reads it); the tokenizer is a Tokenizer of the addon's, counted in C++, or
// any object with encode(text) and decode(ids), the summariser a text function or a transform as govern takes it.
//
// Included by addon.cpp.
#pragma once

#include <napi.h>

#include <algorithm>  // std::fill, std::min
#include <array>     // std::array
#include <cstdint>   // std::uint32_t, std::uint64_t
#include <limits>    // std::numeric_limits
#include <memory>    // std::unique_ptr
#include <optional>  // std::optional
#include <stdexcept>  // std::invalid_argument, std::runtime_error
#include <string>    // std::string
#include <string_view>  // std::string_view
#include <utility>   // std::as_const, std::move, std::pair
#include <vector>    // std::vector

#include <nlohmann/json.hpp>

#include "callbacks.h"
#include "context_governor/chat.h"
#include "context_governor/chat_request.h"
#include "context_governor/overflow_errors.h"
#include "context_governor/text_summariser.h"
#ifdef CONTEXT_GOVERNOR_NODE_TOKENIZER_LOAD
#include "context_governor/load_tokenizer.h"
#endif
#include "context_governor/tokenizer.h"
#include "context_governor/vocabulary.h"
#include "convert.h"
#include "core.h"
#include "engines.h"
#include "json_text.h"
#include "graph.h"
#include "lending.h"
#include "stores.h"

namespace Quillon::Core::Orchestration::Node {
namespace {

// The caller's tokenizer object: encode(text) gives integers (an array or a
// Uint32Array), decode(ids) a string; both on the JavaScript thread.
class JsTokenizer final : public ITokenizer {
 public:
  // The tokenizer's two methods, checked before anything is made for them.
  struct Methods {
    Callable encode;
    Callable decode;
  };
  static Methods methods(const Napi::Object& tokenizer) {
    Callable encode = method(tokenizer, "encode");
    return Methods{std::move(encode), method(tokenizer, "decode")};
  }

  JsTokenizer(Napi::Env env, const Methods& methods, const std::shared_ptr<EnvLife>& life,
              const std::shared_ptr<const Deadline>& deadline)
      : encode_(env, methods.encode, life, deadline, "the tokenizer"),
        decode_(env, methods.decode, life, deadline, "the tokenizer") {}

  void release() {
    encode_.release();
    decode_.release();
  }
  bool called() const noexcept { return encode_.called() || decode_.called(); }

  std::vector<TokenId> encode(std::string_view text) override {
    const std::string copy(text);
    return encode_.call<std::vector<TokenId>>(
        [&copy](Napi::Env env) { return std::vector<napi_value>{text_to_js(env, copy)}; },
        [](const Napi::Value& value) {
          return tokens_from_js(value, Path{nullptr, "tokenizer.encode() result"});
        },
        "tokenizer.encode() returned a Promise; a tokenizer must answer at once");
  }

  std::string decode(std::span<const TokenId> ids) override {
    const std::vector<TokenId> copy(ids.begin(), ids.end());
    return decode_.call<std::string>(
        [&copy](Napi::Env env) { return std::vector<napi_value>{tokens_to_js(env, copy)}; },
        [](const Napi::Value& value) {
          return text_from_js(value, Path{nullptr, "tokenizer.decode() result"});
        },
        "tokenizer.decode() returned a Promise; a tokenizer must answer at once");
  }

 private:
  static Callable method(const Napi::Object& tokenizer, const char* name) {
    const Napi::Value function = tokenizer.Get(name);
    if (!function.IsFunction()) {
      type_error(tokenizer.Env(), std::string("options.tokenizer.") + name +
                                      " must be a function, not " + kind_of(function));
    }
    return Callable{function.As<Napi::Function>(), tokenizer};
  }

  JsCaller encode_;
  JsCaller decode_;
};

#ifdef CONTEXT_GOVERNOR_NODE_TOKENIZER_LOAD
// new Tokenizer(name): a tokenizer of the library's own, by the name
// load_tokenizer() takes. A fit counts with it in C++, without calling into
// JavaScript; one that may not be shared between threads is lent to one
// call at a time.
class JsNamedTokenizer : public Napi::ObjectWrap<JsNamedTokenizer>, public Lendable {
 public:
  static Napi::Function define(Napi::Env env) {
    return DefineClass(env, "Tokenizer",
                       {
                           InstanceMethod<&JsNamedTokenizer::encode>("encode"),
                           InstanceMethod<&JsNamedTokenizer::decode>("decode"),
                       });
  }

  explicit JsNamedTokenizer(const Napi::CallbackInfo& info)
      : Napi::ObjectWrap<JsNamedTokenizer>(info), Lendable("the tokenizer") {
    const std::string name = c_text_from_js(info[0], Path{nullptr, "Tokenizer name"});
    try {
      tokenizer_ = load_tokenizer(name, default_tokenizer_search_path());
    } catch (const std::invalid_argument& error) {
      type_error(info.Env(), error.what());
    } catch (const std::runtime_error& error) {
      throw Napi::Error::New(info.Env(), error.what());
    }
    tag_made(info, kTag);
  }

  static JsNamedTokenizer* from(const Napi::Value& value) {
    return made_by<JsNamedTokenizer>(value, kTag);
  }

  ITokenizer& tokenizer() { return *tokenizer_; }

 private:
  static constexpr napi_type_tag kTag = {0x6a1b6e3f0c0d4e11ULL, 0x9f3c2d1e5a7b8c09ULL};

  Napi::Value encode(const Napi::CallbackInfo& info) {
    const std::string text = text_from_js(info[0], Path{nullptr, "text"});
    if (!tokenizer_->concurrent()) ensure_free(info.Env());
    return tokens_to_js(info.Env(), tokenizer_->encode(text));
  }
  Napi::Value decode(const Napi::CallbackInfo& info) {
    const std::vector<TokenId> ids = tokens_from_js(info[0], Path{nullptr, "ids"});
    if (!tokenizer_->concurrent()) ensure_free(info.Env());
    return text_to_js(info.Env(), tokenizer_->decode(ids));
  }

  std::unique_ptr<ITokenizer> tokenizer_;
};
#endif

// An encoding cache, kept by index.js for one tokenizer object, so that a
// runtime fitting its conversation every turn encodes each text once. A call
// on the pool holds it; a call that finds it held goes without.
class JsEncodingCache : public Napi::ObjectWrap<JsEncodingCache>, public Lendable {
 public:
  static Napi::Function define(Napi::Env env) {
    return DefineClass(env, "EncodingCache",
                       {
                           InstanceAccessor<&JsEncodingCache::size>("size"),
                           InstanceMethod<&JsEncodingCache::clear>("clear"),
                       });
  }

  explicit JsEncodingCache(const Napi::CallbackInfo& info)
      : Napi::ObjectWrap<JsEncodingCache>(info), Lendable("the encoding cache") {
    tag_made(info, kTag);
  }

  static JsEncodingCache* from(const Napi::Value& value) {
    return made_by<JsEncodingCache>(value, kTag);
  }

  ChatEncodingCache cache;

 private:
  static constexpr napi_type_tag kTag = {0x6a1b6e3f0c0d4e11ULL, 0x9f3c2d1e5a7b8c08ULL};

  Napi::Value size(const Napi::CallbackInfo& info) {
    return Napi::Number::New(info.Env(), static_cast<double>(cache.size()));
  }
  Napi::Value clear(const Napi::CallbackInfo& info) {
    ensure_free(info.Env());
    cache.clear();
    return info.Env().Undefined();
  }
};

// The tokenizer a conversation is made with: the one each call counts with,
// since a JavaScript tokenizer is reached through callers made per call.
class CallTokenizer final : public ITokenizer {
 public:
  ITokenizer* target = nullptr;

  std::vector<TokenId> encode(std::string_view text) override { return target->encode(text); }
  std::vector<std::vector<TokenId>> encode_many(std::span<const std::string_view> texts) override {
    return target->encode_many(texts);
  }
  std::string decode(std::span<const TokenId> ids) override { return target->decode(ids); }
  bool concurrent() const noexcept override { return target != nullptr && target->concurrent(); }
};

// The format `value` names, or a TypeError naming `path`.
ChatFormat format_from_js(const Napi::Value& value, const Path& path) {
  const std::string name = text_from_js(value, path);
  const std::optional<ChatFormat> named = chat_format_named(name);
  if (!named) {
    std::string message = path.text();
    message.append(" must be ");
    constexpr int kFormats = static_cast<int>(ChatFormat::GEMINI_CONTENTS) + 1;
    for (int i = 0; i < kFormats; ++i) {
      message.append(i == 0 ? "\"" : (i + 1 == kFormats ? " or \"" : ", \""));
      message.append(chat_format_name(static_cast<ChatFormat>(i))).append("\"");
    }
    message.append(", got \"").append(name).append("\"");
    type_error(value.Env(), message);
  }
  return *named;
}

// chat.Conversation's C++ half: the held messages, checked as they come in
// and counted once; or, made with a wire format other than "openai-chat",
// the held request body in it. index.js keeps the tokenizer and hands it to every fit;
// a running fitAsync borrows the conversation, and a change meanwhile throws.
class JsConversation : public Napi::ObjectWrap<JsConversation>, public Lendable {
 public:
  static Napi::Function define(Napi::Env env) {
    return DefineClass(env, "Conversation",
                       {
                           InstanceMethod<&JsConversation::append>("append"),
                           InstanceMethod<&JsConversation::assign>("assign"),
                           InstanceMethod<&JsConversation::messages_json>("messagesJson"),
                           InstanceMethod<&JsConversation::body_json>("bodyJson"),
                           InstanceAccessor<&JsConversation::length>("length"),
                       });
  }

  explicit JsConversation(const Napi::CallbackInfo& info)
      : Napi::ObjectWrap<JsConversation>(info), Lendable("the conversation") {
    tag_made(info, kTag);
    if (info.Length() > 0 && !info[0].IsUndefined()) {
      const ChatFormat format = format_from_js(info[0], Path{nullptr, "options.format"});
      if (format != ChatFormat::OPENAI_CHAT) {
        request = std::make_unique<ChatRequestConversation>(tokenizer, format);
      }
    }
  }

  static JsConversation* from(const Napi::Value& value) {
    return made_by<JsConversation>(value, kTag);
  }

  CallTokenizer tokenizer;
  ChatConversation held{tokenizer};
  std::unique_ptr<ChatRequestConversation> request;  // in a wire format: the body

 private:
  static constexpr napi_type_tag kTag = {0x6a1b6e3f0c0d4e11ULL, 0x9f3c2d1e5a7b8c0aULL};

  Napi::Value append(const Napi::CallbackInfo& info);
  Napi::Value assign(const Napi::CallbackInfo& info);
  Napi::Value messages_json(const Napi::CallbackInfo& info) {
    return text_to_js(info.Env(), request ? request->entries().dump() : held.messages().dump());
  }
  Napi::Value body_json(const Napi::CallbackInfo& info) {
    if (!request) return info.Env().Null();
    return text_to_js(info.Env(), request->body().dump());
  }
  Napi::Value length(const Napi::CallbackInfo& info) {
    return count_to_js(info.Env(), request ? request->size() : held.size());
  }
};

const char kSummaryPromiseInSyncCall[] =
    "the summariser returned a Promise; call fitAsync to await it";

// One fit call's arguments in C++, and the JavaScript callbacks it calls.
struct FitCall {
  nlohmann::json messages;
  nlohmann::json tools;
  ContextPolicy policy;
  ChatOptions options;
  std::unique_ptr<JsTokenizer> tokenizer;  // the caller's object
  ITokenizer* native = nullptr;            // or a Tokenizer of the addon's
  Napi::ObjectReference native_object;     // kept alive until the call ends
  std::unique_ptr<JsCaller> summariser;         // a text function
  std::unique_ptr<JsCallerTransform> transform;  // or a transform
  IContextTransform* engine = nullptr;           // or a summary engine in C++
  ReplayStore* store = nullptr;
  IReplayBackend* backend = nullptr;
  Loans loans;  // the store, the engine and the encoding cache
  bool replay = false;
  std::shared_ptr<Deadline> deadline;  // for fitAsync
  bool request = false;                // fitRequest: `messages` is a body
  ChatFormat format = ChatFormat::OPENAI_CHAT;
  JsConversation* conversation = nullptr;  // Conversation.fit: its held messages
  // For a call that runs no JavaScript: the messages whose kept JSON run()
  // lends to `messages`, by index (see messages_from_js).
  std::vector<std::pair<std::size_t, nlohmann::json*>> lent;

  // Calls `fit_with(tokenizer, transform)` with the call's transform: the
  // summariser made into one that reads its units from `summarised`.
  template <class Fit>
  auto with_transform(const nlohmann::json& summarised, Fit&& fit_with) {
    ITokenizer& counting = native != nullptr ? *native : *tokenizer;
    std::optional<TextSummariser> text;
    IContextTransform* t = engine != nullptr ? engine : transform.get();
    if (summariser) {
      JsCaller* caller = summariser.get();
      text.emplace(
          summarised,
          [caller](std::string_view transcript, std::uint64_t target) {
            const std::string copy(transcript);
            return caller->call<std::string>(
                [&copy, target](Napi::Env env) {
                  return std::vector<napi_value>{text_to_js(env, copy),
                                                 count_to_js(env, target)};
                },
                [](const Napi::Value& value) {
                  return text_from_js(value, Path{nullptr, "the summariser's result"});
                },
                kSummaryPromiseInSyncCall);
          },
          counting);
      t = &*text;
    }
    return fit_with(counting, t);
  }

  ChatFitResult run() {
    if (!lent.empty()) {
      // The kept JSON is lent to the list, for fit to copy what it keeps, and
      // goes back however the call ends. Nothing the call runs is
      // JavaScript, which could read it meanwhile.
      for (auto& [at, held] : lent) messages[at] = std::move(*held);
      struct GiveBack {
        FitCall& call;
        ~GiveBack() {
          for (auto& [at, held] : call.lent) *held = std::move(call.messages[at]);
          call.lent.clear();
        }
      } give_back{*this};
      ITokenizer& counting = native != nullptr ? *native : *tokenizer;
      if (backend != nullptr) {
        return fit(std::as_const(messages), tools, policy, options, counting, engine, backend,
                   replay);
      }
      return fit(std::as_const(messages), tools, policy, options, counting, engine, store, replay);
    }
    return with_transform(messages, [this](ITokenizer& counting, IContextTransform* t) {
      // The list was made for this call: what fit keeps moves into the result.
      if (backend != nullptr) {
        return fit(std::move(messages), tools, policy, options, counting, t, backend, replay);
      }
      return fit(std::move(messages), tools, policy, options, counting, t, store, replay);
    });
  }

  // Conversation.fit, with the fitted list copied out of the conversation.
  ChatFitResult run_conversation() {
    return with_transform(conversation->held.messages(),
                          [this](ITokenizer& counting, IContextTransform* t) {
      conversation->tokenizer.target = &counting;
      ChatConversationResult held =
          backend != nullptr
              ? conversation->held.fit(tools, policy, options, t, backend, replay)
              : conversation->held.fit(tools, policy, options, t, store, replay);
      ChatFitResult out;
      if (held.messages) out.messages = held.list();
      out.errors = std::move(held.errors);
      out.governance = std::move(held.governance);
      out.report = std::move(held.report);
      out.before = held.before;
      out.after = held.after;
      out.cut_moved = held.cut_moved;
      out.stable_prefix_tokens = held.stable_prefix_tokens;
      out.headroom_tokens = held.headroom_tokens;
      return out;
    });
  }

  ChatFitResult run_messages() { return conversation != nullptr ? run_conversation() : run(); }

  // fitRequest: `messages` holds the body; or a Conversation's held body.
  ChatRequestResult run_request() {
    const nlohmann::json& body = conversation != nullptr ? conversation->request->body() : messages;
    const ChatFormat read_as = conversation != nullptr ? conversation->request->format() : format;
    nlohmann::json summarised;
    if (summariser) {
      ChatRequestMessages read = chat_request_messages(body, read_as, options);
      if (!read.errors.empty()) {
        ChatRequestResult refused;
        refused.errors = std::move(read.errors);
        return refused;
      }
      summarised = std::move(read.messages);
    }
    return with_transform(summarised, [this](ITokenizer& counting, IContextTransform* t) {
      if (conversation != nullptr) {
        conversation->tokenizer.target = &counting;
        ChatRequestConversation& held = *conversation->request;
        return backend != nullptr ? held.fit(policy, options, t, backend, replay)
                                  : held.fit(policy, options, t, store, replay);
      }
      if (backend != nullptr) {
        return fit_request(messages, format, policy, options, counting, t, backend, replay);
      }
      return fit_request(messages, format, policy, options, counting, t, store, replay);
    });
  }

  // Whether JavaScript ran during the call, and may have changed the
  // caller's messages.
  bool ran_javascript() const noexcept {
    return (tokenizer && tokenizer->called()) || (summariser && summariser->called()) ||
           (transform && transform->called());
  }

  void release() {
    if (tokenizer) tokenizer->release();
    native_object.Reset();
    if (summariser) summariser->release();
    if (transform) transform->release();
    loans.give_back();
  }
};

nlohmann::json json_from_js(const Napi::Value& value, const char* name) {
  try {
    return json_of_text(value, Path{nullptr, name});
  } catch (const nlohmann::json::exception& error) {
    type_error(value.Env(), std::string(name) + " is not JSON: " + error.what());
  }
}

// A message's JSON, kept from one fit to the next for index.js, which gives
// it back for as long as the message reads as it did: a runtime fitting its
// conversation every turn then sends each message's text once, not every
// turn. Held by an external that index.js keeps beside the message.
struct HeldMessage {
  nlohmann::json json;
  std::int64_t bytes = 0;     // what V8 was told it holds
  std::uint64_t lent_to = 0;  // the last call it was lent to (messages_from_js)
};

constexpr napi_type_tag kHeldMessageTag = {0x6a1b6e3f0c0d4e11ULL, 0x9f3c2d1e5a7b8c0bULL};

// About the memory `value` holds: its text and a node's worth for each value.
std::int64_t json_bytes(const nlohmann::json& value) {
  constexpr std::int64_t kNode = 64;
  if (value.is_string()) {
    return kNode + static_cast<std::int64_t>(value.get_ref<const std::string&>().size());
  }
  std::int64_t total = kNode;
  if (value.is_object()) {
    for (const auto& [name, item] : value.items()) {
      total += kNode + static_cast<std::int64_t>(name.size()) + json_bytes(item);
    }
  } else if (value.is_array()) {
    for (const nlohmann::json& item : value) total += json_bytes(item);
  }
  return total;
}

void finalize_held_message(napi_env env, void* data, void* /*hint*/) {
  const std::unique_ptr<HeldMessage> held(static_cast<HeldMessage*>(data));
  std::int64_t ignored = 0;
  napi_adjust_external_memory(env, -held->bytes, &ignored);
}

// An external holding `message`, and where it holds it. V8 is told of its
// memory, so that messages dropped still bring the collector round.
std::pair<napi_value, HeldMessage*> held_message_to_js(napi_env env, nlohmann::json message) {
  auto held = std::make_unique<HeldMessage>(HeldMessage{std::move(message)});
  napi_value out = nullptr;
  NAPI_THROW_IF_FAILED(env, napi_create_external(env, held.get(), &finalize_held_message,
                                                 nullptr, &out),
                       {});
  HeldMessage* at = held.release();
  NAPI_THROW_IF_FAILED(env, napi_type_tag_object(env, out, &kHeldMessageTag), {});
  at->bytes = json_bytes(at->json);
  std::int64_t ignored = 0;
  napi_adjust_external_memory(env, at->bytes, &ignored);
  return {out, at};
}

// What an external of held_message_to_js holds, or null for a value that is
// not one.
HeldMessage* held_message_from_js(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  bool tagged = false;
  void* data = nullptr;
  if (napi_typeof(env, value, &type) != napi_ok || type != napi_external ||
      napi_check_object_type_tag(env, value, &kHeldMessageTag, &tagged) != napi_ok || !tagged ||
      napi_get_value_external(env, value, &data) != napi_ok) {
    return nullptr;
  }
  return static_cast<HeldMessage*>(data);
}

// fit's messages from index.js: the list's JSON text, or [held, text, keep,
// made]: `held` has an item per message, the external of the JSON kept of it
// or undefined for the next value of `text`, a JSON array; `keep` has a byte
// per value of `text`, 1 to keep its JSON, whose external goes into `made` at
// that value's index.
//
// With `lent`, a message whose JSON is kept is left null in the list, and
// `lent` says where it is kept: FitCall::run moves it in for the call,
// rather than copying it, and back. A message the list holds twice is lent
// once and copied for its other places.
nlohmann::json messages_from_js(const Napi::Value& value,
                                std::vector<std::pair<std::size_t, nlohmann::json*>>* lent) {
  const Napi::Env env = value.Env();
  if (!value.IsArray()) return json_from_js(value, "messages");
  thread_local std::uint64_t calls = 0;
  const std::uint64_t call = ++calls;
  const auto parts = value.As<Napi::Array>();
  const auto held = parts.Get(0u).As<Napi::Array>();
  nlohmann::json fresh = json_from_js(parts.Get(1u), "messages");
  const auto keep = parts.Get(2u).As<Napi::Uint8Array>();
  const auto made = parts.Get(3u).As<Napi::Array>();
  if (!fresh.is_array() || fresh.size() != keep.ElementLength()) {
    type_error(env, "messages do not match their parts");
  }
  const std::uint32_t count = held.Length();
  nlohmann::json out = nlohmann::json::array();
  auto& items = out.get_ref<nlohmann::json::array_t&>();
  items.reserve(count);
  std::size_t next = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const Napi::Value item = held.Get(i);
    if (!item.IsUndefined()) {
      HeldMessage* message = held_message_from_js(env, item);
      if (message == nullptr) type_error(env, "messages do not match their parts");
      if (lent != nullptr && message->lent_to != call) {
        message->lent_to = call;
        lent->emplace_back(i, &message->json);
        items.emplace_back();
      } else {
        items.push_back(message->json);
      }
      continue;
    }
    if (next == fresh.size()) type_error(env, "messages do not match their parts");
    if (keep[next] == 0) {
      items.push_back(std::move(fresh[next]));
    } else if (lent != nullptr) {
      const auto [external, message] = held_message_to_js(env, std::move(fresh[next]));
      made.Set(static_cast<std::uint32_t>(next), Napi::Value(env, external));
      message->lent_to = call;
      lent->emplace_back(i, &message->json);
      items.emplace_back();
    } else {
      const auto [external, message] = held_message_to_js(env, fresh[next]);
      made.Set(static_cast<std::uint32_t>(next), Napi::Value(env, external));
      items.push_back(std::move(fresh[next]));
    }
    ++next;
  }
  if (next != fresh.size()) type_error(env, "messages do not match their parts");
  return out;
}

// _fit(messagesJson, toolsJson, options, cache) and _fitAsync(...): the
// options object holds the policy, the tokenizer and the fit's own options.
// _fitRequest(bodyJson, null, options, cache) and _fitRequestAsync(...): the
// same, with the body's format among the options and its tools in the body.
// A Conversation's _fit(conversation, toolsJson, options, cache) and
// _fitAsync(...): the conversation's messages, and the options as fit's.
FitCall fit_call_from_js(const Napi::CallbackInfo& info, bool on_pool, bool request = false,
                         bool held = false) {
  const Napi::Env env = info.Env();
  FitCall call;
  call.request = request;
  if (held) {
    call.conversation = JsConversation::from(info[0]);
    if (call.conversation == nullptr) type_error(env, "the conversation must be a Conversation");
    call.loans.take(env, call.conversation, info[0]);
    call.request = call.conversation->request != nullptr;
  } else if (request) {
    call.messages = json_from_js(info[0], "body");
  }
  call.tools = info[1].IsUndefined() || info[1].IsNull() ? nlohmann::json()
                                                          : json_from_js(info[1], "options.tools");
  const Path root{nullptr, "options"};
  const Napi::Object o = object_from_js(info[2], root);
  ensure_known_fields(o, root,
                      {"policy", "tokenizer", "tools", "summariser", "transform", "store",
                       "replay", "profile", "partial", "pinned", "perMessage", "perName",
                       "replyPriming", "partTokens", "partTokensByKind", "framingToken",
                       "summaryRole", "summaryPrefix", "summaryTokens", "deadlineMs", "cache",
                       "lowWater", "cacheCold", "format", "cacheBreakpoints", "cacheMinTokens",
                       "cacheTtl", "uncountedBytesLimit"},
                      kPolicyFields);
  const Napi::Value format = o.Get("format");
  if ((!request || held) && !format.IsUndefined()) {
    type_error(env, held ? "options has no field \"format\" (a Conversation's format is given "
                           "when it is made)"
                         : "options has no field \"format\" (chat.fitRequest takes a body's "
                           "format)");
  }
  if (call.request && !o.Get("tools").IsUndefined()) {
    type_error(env, held ? "options.tools cannot be given to a Conversation in a wire format: "
                           "its body holds its own tools"
                         : "options.tools cannot be given to fitRequest: a body holds its own "
                           "tools");
  }
  if (request && !format.IsUndefined()) call.format = format_from_js(format, root.field("format"));
  // The policy's fields, flat in the options or in options.policy, each in
  // one place only; what neither names is fit's default.
  call.policy.overflow_policy = kChatDefaultOverflowPolicy;
  const Napi::Value nested = o.Get("policy");
  if (!nested.IsUndefined()) {
    const Path field = root.field("policy");
    const Napi::Object inner = object_from_js(nested, field);
    ensure_known_fields(inner, field, {}, kPolicyFields);
    for (const char* name : kPolicyFields) {
      if (!o.Get(name).IsUndefined() && !inner.Get(name).IsUndefined()) {
        std::string message = root.field(name).text();
        message.append(": given both here and in options.policy");
        type_error(env, message);
      }
    }
    policy_fields_into(inner, field, call.policy);
  }
  policy_fields_into(o, root, call.policy);
  ChatOptions& options = call.options;
  options.profile = kChatDefaultProfile;
  const Napi::Value profile = o.Get("profile");
  if (!profile.IsUndefined()) {
    options.profile = enum_from_js<ChatProfile>(profile, root.field("profile"), kChatProfileNames);
  }
  options.partial = bool_from_js(o.Get("partial"), root.field("partial"), false);
  options.prompt_cache = bool_from_js(o.Get("cache"), root.field("cache"), options.prompt_cache);
  options.cache_cold =
      bool_from_js(o.Get("cacheCold"), root.field("cacheCold"), options.cache_cold);
  // Where they apply is the chat library's to check, as data.
  options.cache_breakpoints = bool_from_js(o.Get("cacheBreakpoints"),
                                           root.field("cacheBreakpoints"), options.cache_breakpoints);
  options.cache_min_tokens = unsigned_or(o.Get("cacheMinTokens"), root.field("cacheMinTokens"),
                                         std::numeric_limits<std::uint64_t>::max(),
                                         options.cache_min_tokens);
  graph::text(o, root, "cacheTtl", options.cache_ttl);
  // Its range is the chat library's to check, as data.
  const Napi::Value low_water = o.Get("lowWater");
  if (!low_water.IsUndefined()) {
    if (!low_water.IsNumber()) {
      type_error(env, "options.lowWater must be a number, not " + kind_of(low_water));
    }
    options.low_water = low_water.As<Napi::Number>().DoubleValue();
  }
  const Napi::Value pinned = o.Get("pinned");
  if (!pinned.IsUndefined()) {
    const Path field = root.field("pinned");
    const Napi::Array items = array_from_js(pinned, field);
    for (std::uint32_t i = 0; i < items.Length(); ++i) {
      options.pinned.push_back(static_cast<std::size_t>(
          unsigned_from_js(items.Get(i), field.at(i), std::numeric_limits<std::uint32_t>::max())));
    }
  }
  constexpr std::uint64_t u64 = std::numeric_limits<std::uint64_t>::max();
  options.per_message =
      unsigned_or(o.Get("perMessage"), root.field("perMessage"), u64, options.per_message);
  options.per_name = unsigned_or(o.Get("perName"), root.field("perName"), u64, options.per_name);
  options.reply_priming =
      unsigned_or(o.Get("replyPriming"), root.field("replyPriming"), u64, options.reply_priming);
  const Napi::Value part_tokens = o.Get("partTokens");
  if (!part_tokens.IsUndefined() && !part_tokens.IsNull()) {
    options.part_tokens = unsigned_from_js(part_tokens, root.field("partTokens"), u64);
  }
  const Napi::Value by_kind = o.Get("partTokensByKind");
  if (!by_kind.IsUndefined() && !by_kind.IsNull()) {
    const Path field = root.field("partTokensByKind");
    const Napi::Object kinds = object_from_js(by_kind, field);
    const Napi::Array names = kinds.GetPropertyNames();
    for (std::uint32_t i = 0; i < names.Length(); ++i) {
      const std::string kind = names.Get(i).As<Napi::String>().Utf8Value();
      options.part_tokens_by_kind.insert_or_assign(
          kind, unsigned_from_js(kinds.Get(kind), field.field(kind.c_str()), u64));
    }
  }
  options.framing_token = static_cast<TokenId>(
      unsigned_or(o.Get("framingToken"), root.field("framingToken"),
                  std::numeric_limits<TokenId>::max(), options.framing_token));
  options.uncounted_bytes_limit =
      unsigned_or(o.Get("uncountedBytesLimit"), root.field("uncountedBytesLimit"), u64,
                  options.uncounted_bytes_limit);
  graph::text(o, root, "summaryRole", options.summary_role);
  graph::text(o, root, "summaryPrefix", options.summary_prefix);
  const Napi::Value summary_tokens = o.Get("summaryTokens");
  if (!summary_tokens.IsUndefined() && !summary_tokens.IsNull()) {
    options.summary_tokens = unsigned_from_js(summary_tokens, root.field("summaryTokens"), u64);
  }

  const Napi::Value tokenizer = o.Get("tokenizer");
  if (!tokenizer.IsObject()) {
    type_error(env, "options.tokenizer must be an object with encode(text) and decode(ids), "
                    "not " + kind_of(tokenizer));
  }
  std::optional<JsTokenizer::Methods> methods;
#ifdef CONTEXT_GOVERNOR_NODE_TOKENIZER_LOAD
  if (JsNamedTokenizer* named = JsNamedTokenizer::from(tokenizer); named != nullptr) {
    call.native = &named->tokenizer();
    if (call.native->concurrent()) {
      call.native_object = Napi::Persistent(tokenizer.As<Napi::Object>());
    } else {
      call.loans.take(env, named, tokenizer);
    }
  }
#endif
  if (call.native == nullptr) methods = JsTokenizer::methods(tokenizer.As<Napi::Object>());

  const Napi::Value summariser = o.Get("summariser");
  const Napi::Value transform = o.Get("transform");
  const bool has_summariser = !summariser.IsUndefined() && !summariser.IsNull();
  if (has_summariser && !transform.IsUndefined() && !transform.IsNull()) {
    type_error(env, "options.summariser and options.transform cannot both be given");
  }
  // An engine in C++ is a transform under either name.
  call.engine = engine_option(env, has_summariser ? summariser : transform, call.loans);
  std::optional<Callable> text_function;
  std::optional<Callable> transform_function;
  if (call.engine == nullptr && has_summariser) {
    if (!summariser.IsFunction()) {
      type_error(env, "options.summariser must be a function (transcript, targetTokens) => "
                      "text, not " + kind_of(summariser));
    }
    text_function = Callable{summariser.As<Napi::Function>(), env.Undefined()};
  } else if (call.engine == nullptr) {
    transform_function = callable_from_js(transform, root.field("transform"));
  }

  const StoreOption chosen = store_option(env, o.Get("store"), call.loans);
  call.store = chosen.store;
  call.backend = chosen.backend;
  call.replay = bool_from_js(o.Get("replay"), root.field("replay"), false);
  call.deadline = deadline_from_js(o.Get("deadlineMs"), root.field("deadlineMs"));

  if (JsEncodingCache* cache = JsEncodingCache::from(info[3]); cache != nullptr && !cache->lent) {
    call.options.cache = &cache->cache;
    call.loans.take(env, cache, info[3]);
  }

  if (!held && !request) {
    // Nothing the call runs is JavaScript: the messages' kept JSON can be lent.
    const bool lend = !on_pool && !methods && !text_function && !transform_function;
    call.messages = messages_from_js(info[0], lend ? &call.lent : nullptr);
  }

  // Every option is checked: now the functions' callers, whose thread-safe
  // functions keep the event loop alive until they are released.
  const std::shared_ptr<EnvLife>& life = state(env).life;
  const std::shared_ptr<const Deadline> deadline =
      on_pool ? std::shared_ptr<const Deadline>(call.deadline) : nullptr;
  if (methods) call.tokenizer = std::make_unique<JsTokenizer>(env, *methods, life, deadline);
  if (text_function) {
    call.summariser =
        std::make_unique<JsCaller>(env, *text_function, life, deadline, "the summariser");
  } else if (transform_function) {
    call.transform = std::make_unique<JsCallerTransform>(env, *transform_function, life, deadline);
  }
  return call;
}

// Tokens as sent, keyed by category name and "total", as every front end
// gives them.
Napi::Object totals_to_js(Napi::Env env, const ChatTokenTotals& totals) {
  auto out = Napi::Object::New(env);
  for (std::size_t i = 0; i < kCategoryCount; ++i) {
    out.Set(std::string(kCategoryNames[i]), count_to_js(env, totals.by_category[i]));
  }
  out.Set("total", count_to_js(env, totals.total));
  return out;
}

// The report's rows by column, from which index.js makes the row objects:
// V8 makes a thousand objects from one literal faster than it parses them
// from JSON text, and far faster than Node-API sets their fields one by one.
// [numbers, texts, sources]: `numbers` holds five per row (the fate's code in
// kChatFateNames, the category's code, the output index or -1, tokens cut,
// loss); `texts` each row's unit and operation identity and, with `sources`
// (fitRequest's path of each row's message), its source, each followed by a
// "\0", in one string, or as an array of the strings when one holds a "\0";
// `sources` how many rows have a source, undefined without them.
Napi::Array report_to_js(Napi::Env env, const std::vector<ChatMessageReport>& report,
                         const std::vector<std::string>* sources) {
  constexpr std::size_t kNumbers = 5;
  const std::size_t rows = report.size();
  const std::size_t sourced = sources == nullptr ? 0 : std::min(rows, sources->size());
  // Counts past 2^53 - 1 are refused as count_to_js refuses them.
  const auto number = [env](std::uint64_t value, const char* what) {
    if (static_cast<double>(value) > kMaxSafeInteger) count_to_js(env, value, what);
    return static_cast<double>(value);
  };
  auto numbers = Napi::Float64Array::New(env, rows * kNumbers);
  double* at = numbers.Data();
  std::vector<std::string_view> texts;
  texts.reserve(rows * (sources == nullptr ? 2 : 3));
  std::size_t bytes = 0;
  bool separable = true;
  const auto add = [&](std::string_view text) {
    texts.push_back(text);
    bytes += text.size() + 1;
    separable = separable && text.find('\0') == std::string_view::npos;
  };
  for (std::size_t i = 0; i < rows; ++i, at += kNumbers) {
    const ChatMessageReport& entry = report[i];
    at[0] = static_cast<double>(entry.fate);
    at[1] = static_cast<double>(entry.category);
    at[2] = entry.output_index ? number(*entry.output_index, "a count") : -1.0;
    at[3] = number(entry.tokens_cut, "a count");
    at[4] = number(entry.loss, "a loss");
    add(entry.unit);
    add(entry.operation_identity);
    if (sources != nullptr) add(i < sourced ? std::string_view((*sources)[i]) : std::string_view());
  }
  auto out = Napi::Array::New(env, 3);
  out.Set(0u, numbers);
  if (separable) {
    std::string joined;
    joined.reserve(bytes);
    for (std::string_view text : texts) joined.append(text).push_back('\0');
    out.Set(1u, text_to_js(env, joined));
  } else {
    auto array = Napi::Array::New(env, texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      array.Set(static_cast<std::uint32_t>(i), text_to_js(env, texts[i]));
    }
    out.Set(1u, array);
  }
  out.Set(2u, sources == nullptr ? env.Undefined() : count_to_js(env, sourced));
  return out;
}

// The result, with the fitted messages as JSON text for index.js to read,
// and the report by column (report_to_js). A fit of the caller's own list (`own`) gives
// instead, for each fitted message, the index of the caller's message it
// kept unchanged or -1 (outputFrom), and the others as JSON text
// (madeJson): as Python's, the kept messages are the caller's objects, and
// nothing is written or parsed for them.
Napi::Object fit_result_to_js(Napi::Env env, ChatFitResult& result,
                              const std::vector<std::string>* sources = nullptr,
                              bool own = false) {
  auto out = Napi::Object::New(env);
  if (!result.messages) {
    if (!own) out.Set("messagesJson", env.Null());
  } else if (!own) {
    out.Set("messagesJson", text_to_js(env, result.messages->dump()));
  } else {
    const nlohmann::json& fitted = *result.messages;
    auto from = Napi::Int32Array::New(env, fitted.size());
    std::int32_t* at = from.Data();
    std::fill(at, at + fitted.size(), -1);
    for (std::size_t i = 0; i < result.report.size(); ++i) {
      const ChatMessageReport& entry = result.report[i];
      if (entry.fate == ChatFate::KEPT && entry.output_index && *entry.output_index < fitted.size()) {
        at[*entry.output_index] = static_cast<std::int32_t>(i);
      }
    }
    nlohmann::json made = nlohmann::json::array();
    for (std::size_t i = 0; i < fitted.size(); ++i) {
      if (at[i] < 0) made.push_back(std::move((*result.messages)[i]));
    }
    out.Set("outputFrom", from);
    out.Set("madeJson", text_to_js(env, made.dump()));
  }
  out.Set("errors", strings_to_js(env, result.errors));
  out.Set("governance", result_to_js(env, std::move(result.governance)));
  out.Set("reportColumns", report_to_js(env, result.report, sources));
  out.Set("tokensBefore", totals_to_js(env, result.before));
  out.Set("tokensAfter", totals_to_js(env, result.after));
  out.Set("cutMoved", Napi::Boolean::New(env, result.cut_moved));
  out.Set("stablePrefixTokens", count_to_js(env, result.stable_prefix_tokens));
  out.Set("headroomTokens", count_to_js(env, result.headroom_tokens));
  return out;
}

// fitRequest's result: fit's, with the fitted body as JSON text and, on each
// report row, the path in the body its message was read from.
Napi::Object request_result_to_js(Napi::Env env, ChatRequestResult& result) {
  Napi::Object out = fit_result_to_js(env, result, &result.sources);
  if (result.body) {
    out.Set("bodyJson", text_to_js(env, result.body->dump()));
  } else {
    out.Set("bodyJson", env.Null());
  }
  out.Set("breakpoints", strings_to_js(env, result.breakpoints));
  return out;
}

Napi::Value fit_request_js(const Napi::CallbackInfo& info) {
  FitCall call = fit_call_from_js(info, false, true);
  ChatRequestResult result = call.run_request();
  call.release();
  return request_result_to_js(info.Env(), result);
}

Napi::Value fit_js(const Napi::CallbackInfo& info) {
  FitCall call = fit_call_from_js(info, false);
  ChatFitResult result = call.run();
  const bool ran = call.ran_javascript();
  call.release();
  Napi::Object out = fit_result_to_js(info.Env(), result, nullptr, true);
  out.Set("javascriptRan", Napi::Boolean::New(info.Env(), ran));
  return out;
}

Napi::Value conversation_fit_js(const Napi::CallbackInfo& info) {
  FitCall call = fit_call_from_js(info, false, false, true);
  if (call.request) {
    ChatRequestResult result = call.run_request();
    call.release();
    return request_result_to_js(info.Env(), result);
  }
  ChatFitResult result = call.run_conversation();
  call.release();
  return fit_result_to_js(info.Env(), result);
}

class FitWorker final : public PoolCall {
 public:
  FitWorker(Napi::Env env, FitCall call)
      : PoolCall(env, "context-governor fit"), call_(std::move(call)) {}

 protected:
  void Execute() override {
    call_.deadline->start();
    try {
      if (call_.request) {
        result_ = call_.run_request();
      } else {
        static_cast<ChatFitResult&>(result_) = call_.run_messages();
      }
    } catch (const std::exception& error) {
      error_ = error.what();
    }
  }
  void settle(Napi::Env env, const Napi::Promise::Deferred& deferred) override {
    if (error_) {
      deferred.Reject(Napi::Error::New(env, *error_).Value());
    } else {
      if (call_.request) {
        deferred.Resolve(request_result_to_js(env, result_));
        return;
      }
      // The event loop ran meanwhile: the caller's list may have changed.
      const bool own = call_.conversation == nullptr;
      Napi::Object out = fit_result_to_js(env, result_, nullptr, own);
      if (own) out.Set("javascriptRan", Napi::Boolean::New(env, true));
      deferred.Resolve(out);
    }
  }
  void finish() override { call_.release(); }

 private:
  FitCall call_;
  ChatRequestResult result_;  // fit's result in its base for a fit
  std::optional<std::string> error_;
};

Napi::Value fit_async_js(const Napi::CallbackInfo& info) {
  auto* worker = new FitWorker(info.Env(), fit_call_from_js(info, true));
  const Napi::Promise promise = worker->promise();
  worker->Queue();
  return promise;
}

Napi::Value conversation_fit_async_js(const Napi::CallbackInfo& info) {
  auto* worker = new FitWorker(info.Env(), fit_call_from_js(info, true, false, true));
  const Napi::Promise promise = worker->promise();
  worker->Queue();
  return promise;
}

Napi::Value JsConversation::append(const Napi::CallbackInfo& info) {
  ensure_free(info.Env());
  nlohmann::json entry = json_from_js(info[0], "message");
  return strings_to_js(info.Env(), request ? request->append(std::move(entry))
                                           : held.append(std::move(entry)));
}

Napi::Value JsConversation::assign(const Napi::CallbackInfo& info) {
  ensure_free(info.Env());
  if (request) return strings_to_js(info.Env(), request->assign(json_from_js(info[0], "body")));
  return strings_to_js(info.Env(), held.assign(json_from_js(info[0], "messages")));
}

Napi::Value fit_request_async_js(const Napi::CallbackInfo& info) {
  auto* worker = new FitWorker(info.Env(), fit_call_from_js(info, true, true));
  const Napi::Promise promise = worker->promise();
  worker->Queue();
  return promise;
}

// chat.overflowFromError's core: index.js has made one text of the error.
Napi::Value overflow_from_error_js(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString()) {
    throw Napi::TypeError::New(env, "error must be a string");
  }
  const std::optional<ProviderOverflow> overflow =
      overflow_from_error(info[0].As<Napi::String>().Utf8Value());
  if (!overflow) return env.Null();
  Napi::Object out = Napi::Object::New(env);
  out.Set("actual", Napi::Number::New(env, static_cast<double>(overflow->actual)));
  out.Set("limit", Napi::Number::New(env, static_cast<double>(overflow->limit)));
  return out;
}

}  // namespace
}  // namespace Quillon::Core::Orchestration::Node
