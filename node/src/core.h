// The core library's records (policy, segments, accounting, provenance,
// transform requests and results, governance results) as plain JavaScript
// objects with camelCase fields.
// Reading a record takes its known fields and ignores any others; an absent
// field (undefined) keeps the C++ default. The hot records (segments,
// results) are read and written through property keys made once per
// environment.
#pragma once

#include <napi.h>

#include <array>    // std::array
#include <atomic>   // std::atomic
#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint64_t
#include <cstring>  // std::memcpy
#include <limits>   // std::numeric_limits
#include <memory>   // std::unique_ptr, std::shared_ptr
#include <new>      // std::bad_alloc
#include <span>     // std::span
#include <string>   // std::string
#include <utility>  // std::move
#include <vector>   // std::vector

#include "context_governor/context.h"
#include "convert.h"

namespace Quillon::Core::Orchestration::Node {

#define CONTEXT_GOVERNOR_NODE_KEYS(X)                                                          \
  X(identity) X(category) X(retention) X(sequence) X(tokens) X(contentId) X(window)            \
  X(outputReserve) X(kvBudget) X(categoryCaps) X(overflowPolicy) X(transformId) X(modelId)     \
  X(promptId) X(lossBudget) X(version) X(byCategory) X(promptTotal) X(kvTotal) X(segment)      \
  X(targetTokens) X(policyHash) X(loss) X(operationIdentity) X(parent) X(outputTokens)         \
  X(replayed) X(segments) X(evicted) X(transforms) X(accounting) X(context) X(errors)

enum class Key : std::size_t {
#define CONTEXT_GOVERNOR_NODE_ENUM(name) name,
  CONTEXT_GOVERNOR_NODE_KEYS(CONTEXT_GOVERNOR_NODE_ENUM)
#undef CONTEXT_GOVERNOR_NODE_ENUM
  count
};

// Whether the environment the addon was loaded in is going away. Shared by
// the environment's state and every call on the pool, so that a pool thread
// reads it after the state itself is gone. Ended by the environment's cleanup
// hook, by the process's 'exit' event (process.exit runs no cleanup hook but
// joins the pool's threads), and by a waiting thread's probe that finds
// JavaScript can no longer run (a worker being terminated runs its cleanup
// hooks only once the pool's work is over).
class EnvLife {
 public:
  [[nodiscard]] bool gone() const { return gone_.load(std::memory_order_acquire); }
  void end() { gone_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> gone_{false};
};

// Per-environment values made once: the property keys and enumeration names
// (kept in one array, since Node-API references hold only objects) and the
// classes the addon hands out.
struct State {
  Napi::ObjectReference names;
  Napi::FunctionReference replay_store_error;  // set by index.js
  // [util.inspect.custom, a function that shows a governed context with its
  // lists read], set by index.js: console.log shows the lists, not accessors.
  Napi::ObjectReference inspect_context;
  // Object.defineProperties as the module found it, and the descriptors of
  // a governed context's lists: made once, so that a call adds the three
  // accessors without making a function for each.
  Napi::FunctionReference define_properties;
  Napi::ObjectReference lazy_descriptors;
  Napi::FunctionReference replay_store;
  // The key of a governed context's own property that holds its kept
  // segments' tokens (see LazyLists).
  Napi::Reference<Napi::Symbol> pooled_tokens_key;
  std::shared_ptr<EnvLife> life = std::make_shared<EnvLife>();

  explicit State(Napi::Env env);
};

inline State& state(Napi::Env env) { return *env.GetInstanceData<State>(); }

inline constexpr std::size_t kKeyCount = static_cast<std::size_t>(Key::count);
inline constexpr std::size_t kNameCount =
    kKeyCount + kCategoryNames.size() + kRetentionNames.size() + kOverflowPolicyNames.size();

inline State::State(Napi::Env env) {
  const char* keys[] = {
#define CONTEXT_GOVERNOR_NODE_NAME(name) #name,
      CONTEXT_GOVERNOR_NODE_KEYS(CONTEXT_GOVERNOR_NODE_NAME)
#undef CONTEXT_GOVERNOR_NODE_NAME
  };
  auto array = Napi::Array::New(env, kNameCount);
  std::uint32_t i = 0;
  for (const char* key : keys) array.Set(i++, Napi::String::New(env, key));
  for (const std::string_view name : kCategoryNames) array.Set(i++, text_to_js(env, name));
  for (const std::string_view name : kRetentionNames) array.Set(i++, text_to_js(env, name));
  for (const std::string_view name : kOverflowPolicyNames) array.Set(i++, text_to_js(env, name));
  names = Napi::Persistent(array.As<Napi::Object>());
  define_properties = Napi::Persistent(
      env.Global().Get("Object").As<Napi::Object>().Get("defineProperties").As<Napi::Function>());
  pooled_tokens_key = Napi::Persistent(Napi::Symbol::New(env, "context-governor kept tokens"));
}

// The names as values of the current scope, each taken from the kept array
// the first time a call uses it: a small call uses few of them.
class Names {
 public:
  explicit Names(Napi::Env env) : env_(env), array_(state(env).names.Value()) {}
  napi_value key(Key k) const { return at(static_cast<std::size_t>(k)); }
  napi_value category(SegmentCategory c) const {
    return at(kKeyCount + static_cast<std::size_t>(c));
  }
  napi_value retention(RetentionClass r) const {
    return at(kKeyCount + kCategoryNames.size() + static_cast<std::size_t>(r));
  }
  napi_value overflow(OverflowPolicy o) const {
    return at(kKeyCount + kCategoryNames.size() + kRetentionNames.size() +
              static_cast<std::size_t>(o));
  }

 private:
  napi_value at(std::size_t i) const {
    if (values_[i] == nullptr) {
      NAPI_THROW_IF_FAILED(env_, napi_get_element(env_, array_, static_cast<std::uint32_t>(i),
                                                  &values_[i]),
                           nullptr);
    }
    return values_[i];
  }

  napi_env env_;
  napi_value array_;
  mutable std::array<napi_value, kNameCount> values_{};
};

// ---- reading ----------------------------------------------------------------

inline Napi::Value get(const Names& s, const Napi::Object& object, Key k) {
  napi_value value = nullptr;
  const napi_env env = object.Env();
  NAPI_THROW_IF_FAILED(env, napi_get_property(env, object, s.key(k), &value), Napi::Value());
  return Napi::Value(env, value);
}

inline Napi::Value get(const Napi::Object& object, const char* name) { return object.Get(name); }

// Refuses a property an object of kind `what` does not have, so that a
// misspelt option or policy field is reported instead of silently ignored.
inline void ensure_known_fields(const Napi::Object& object, const Path& path,
                                std::initializer_list<const char*> known,
                                std::span<const char* const> more = {}) {
  const Napi::Array names = object.GetPropertyNames();
  for (std::uint32_t i = 0; i < names.Length(); ++i) {
    const Napi::Value name = names.Get(i);
    if (!name.IsString()) continue;
    const std::string text = name.As<Napi::String>().Utf8Value();
    bool found = false;
    for (const char* k : known) found = found || text == k;
    for (const char* k : more) found = found || text == k;
    if (!found) {
      type_error(object.Env(), path.text() + " has no field \"" + text + "\"");
    }
  }
}

template <std::size_t N>
std::array<std::uint64_t, N> counts_from_js(const Napi::Value& value, const Path& path) {
  std::array<std::uint64_t, N> out{};
  if (value.IsUndefined()) return out;
  const Napi::Array items = array_from_js(value, path);
  if (items.Length() != N) {
    range_error(value.Env(), path.text() + " must hold " + std::to_string(N) + " values, got " +
                                 std::to_string(items.Length()));
  }
  for (std::uint32_t i = 0; i < N; ++i) {
    out[i] = unsigned_from_js(items.Get(i), path.at(i), std::numeric_limits<std::uint64_t>::max());
  }
  return out;
}

// The policy's fields, as an object holding them names them.
inline constexpr std::array<const char*, 10> kPolicyFields = {
    "window",      "outputReserve", "kvBudget", "categoryCaps", "overflowPolicy",
    "transformId", "modelId",       "promptId", "lossBudget",   "version"};

// Reads the policy fields `object` holds into `policy`; an absent field
// leaves the value `policy` had.
inline void policy_fields_into(const Napi::Object& object, const Path& path,
                               ContextPolicy& policy) {
  const Names s(object.Env());
  constexpr std::uint64_t u64 = std::numeric_limits<std::uint64_t>::max();
  policy.window =
      unsigned_or(get(s, object, Key::window), path.field("window"), u64, policy.window);
  policy.output_reserve = unsigned_or(get(s, object, Key::outputReserve),
                                      path.field("outputReserve"), u64, policy.output_reserve);
  policy.kv_budget =
      unsigned_or(get(s, object, Key::kvBudget), path.field("kvBudget"), u64, policy.kv_budget);
  const Napi::Value caps = get(s, object, Key::categoryCaps);
  if (!caps.IsUndefined()) {
    policy.category_caps = counts_from_js<kCategoryCount>(caps, path.field("categoryCaps"));
  }
  const Napi::Value overflow = get(s, object, Key::overflowPolicy);
  if (!overflow.IsUndefined()) {
    policy.overflow_policy =
        enum_from_js<OverflowPolicy>(overflow, path.field("overflowPolicy"), kOverflowPolicyNames);
  }
  const Napi::Value transform_id = get(s, object, Key::transformId);
  if (!transform_id.IsUndefined()) text_into(transform_id, path.field("transformId"), policy.transform_id);
  const Napi::Value model_id = get(s, object, Key::modelId);
  if (!model_id.IsUndefined()) text_into(model_id, path.field("modelId"), policy.model_id);
  const Napi::Value prompt_id = get(s, object, Key::promptId);
  if (!prompt_id.IsUndefined()) text_into(prompt_id, path.field("promptId"), policy.prompt_id);
  policy.loss_budget = unsigned_or(get(s, object, Key::lossBudget), path.field("lossBudget"), u64,
                                   policy.loss_budget);
  policy.version = static_cast<std::uint32_t>(
      unsigned_or(get(s, object, Key::version), path.field("version"),
                  std::numeric_limits<std::uint32_t>::max(), policy.version));
}

// A policy object; its absent fields keep `base`'s values (the library's
// defaults unless a caller says otherwise).
inline ContextPolicy policy_from_js(const Napi::Value& value, const Path& path,
                                    ContextPolicy base = {}) {
  const Napi::Object object = object_from_js(value, path);
  ensure_known_fields(object, path, {}, kPolicyFields);
  policy_fields_into(object, path, base);
  return base;
}

inline void segment_into(const Names& s, const Napi::Value& value, const Path& path,
                         ContextSegment& segment) {
  const Napi::Object object = object_from_js(value, path);
  const Napi::Value identity = get(s, object, Key::identity);
  if (!identity.IsUndefined()) text_into(identity, path.field("identity"), segment.identity);
  const Napi::Value category = get(s, object, Key::category);
  if (!category.IsUndefined()) {
    segment.category =
        enum_from_js<SegmentCategory>(category, path.field("category"), kCategoryNames);
  }
  const Napi::Value retention = get(s, object, Key::retention);
  if (!retention.IsUndefined()) {
    segment.retention =
        enum_from_js<RetentionClass>(retention, path.field("retention"), kRetentionNames);
  }
  segment.sequence = id_or(get(s, object, Key::sequence), path.field("sequence"), 0);
  const Napi::Value tokens = get(s, object, Key::tokens);
  if (!tokens.IsUndefined()) tokens_into(tokens, path.field("tokens"), segment.tokens);
  segment.content_id = id_or(get(s, object, Key::contentId), path.field("contentId"), 0);
}

inline ContextSegment segment_from_js(const Napi::Value& value, const Path& path) {
  ContextSegment segment;
  segment_into(Names(value.Env()), value, path, segment);
  return segment;
}

inline std::vector<ContextSegment> segments_from_js(const Napi::Value& value, const Path& path) {
  const Names s(value.Env());
  const Napi::Array items = array_from_js(value, path);
  const std::uint32_t count = items.Length();
  std::vector<ContextSegment> segments;
  reserve_for(segments, count);
  const napi_env env = value.Env();
  for (std::uint32_t i = 0; i < count; ++i) {
    napi_value item = nullptr;
    NAPI_THROW_IF_FAILED(env, napi_get_element(env, items, i, &item), segments);
    segment_into(s, Napi::Value(env, item), path.at(i), segments.emplace_back());
  }
  return segments;
}

// Segments as index.js packs them (packSegments): every field it could read
// as a plain value, in typed arrays and one string, so that a call crosses
// into C++ a few times per call, and twice per segment for its tokens,
// instead of a dozen times per segment. A segment it could not pack (another
// token type, a value to refuse, not an object) comes as the values it read,
// and converts as any segment does, with its own path and error. The
// packing is
//   [count, identities, classes, numbers, bigs, lists, odd]
//   identities  every identity followed by a NUL (none holds one)
//   classes     Uint8Array, 4 per segment: category, retention (255: absent),
//               then the kinds of sequence and contentId (0 absent, 1 in
//               `numbers`, 2 in `bigs`); category 254 marks a segment in `odd`
//   numbers     Float64Array, 2 per segment: safe non-negative integers
//   bigs        BigUint64Array, 2 per segment, or null when no value is one
//   lists       each packed segment's tokens: a Uint32Array (the caller's own,
//               a copy of a plain array's, or an empty one for none)
//   odd         the unpacked segments' values, in order
// The packing comes from the package's own code; it is still checked, so
// that a wrong one is an error and never a read out of bounds.
inline constexpr std::uint8_t kPackedAbsent = 255;
inline constexpr std::uint8_t kPackedOdd = 254;

inline std::vector<ContextSegment> segments_from_packing(const Napi::Value& value,
                                                         const Path& path) {
  const Napi::Env env = value.Env();
  const auto broken = [&](const char* what) {
    throw Napi::Error::New(env, path.text() + ": the packed segments are inconsistent (" + what +
                                    ")");
  };
  const Napi::Array packing = value.As<Napi::Array>();
  if (packing.Length() != 7) broken("length");
  const auto typed = [&](std::uint32_t index, napi_typedarray_type type, std::size_t count,
                         bool nullable) -> const void* {
    const Napi::Value item = packing.Get(index);
    if (nullable && item.IsNull()) return nullptr;
    if (!item.IsTypedArray() || item.As<Napi::TypedArray>().TypedArrayType() != type) {
      broken("array type");
    }
    const Napi::TypedArray array = item.As<Napi::TypedArray>();
    if (array.ElementLength() != count) broken("array length");
    return static_cast<const std::uint8_t*>(array.ArrayBuffer().Data()) + array.ByteOffset();
  };
  const Napi::Value count_value = packing.Get(0u);
  if (!count_value.IsNumber()) broken("count");
  const double count_number = count_value.As<Napi::Number>().DoubleValue();
  if (!(count_number >= 0 && count_number <= 4294967295.0) ||
      count_number != std::trunc(count_number)) {
    broken("count");
  }
  const auto count = static_cast<std::size_t>(count_number);
  std::string identities;
  text_into(packing.Get(1u), path, identities);
  const auto* classes = static_cast<const std::uint8_t*>(typed(2, napi_uint8_array, 4 * count, false));
  const auto* numbers = static_cast<const double*>(typed(3, napi_float64_array, 2 * count, false));
  const auto* bigs = static_cast<const std::uint64_t*>(typed(4, napi_biguint64_array, 2 * count, true));
  const Napi::Value lists_value = packing.Get(5u);
  if (!lists_value.IsArray() || lists_value.As<Napi::Array>().Length() != count) broken("lists");
  const napi_value lists = lists_value;
  const Napi::Value odd_value = packing.Get(6u);
  if (!odd_value.IsArray()) broken("odd");
  const Napi::Array odd = odd_value.As<Napi::Array>();

  const Names s(env);
  std::vector<ContextSegment> segments(count);
  std::size_t at = 0;  // next identity
  std::uint32_t next_odd = 0;
  const auto number = [&](std::size_t i, std::uint8_t kind) -> std::uint64_t {
    switch (kind) {
      case 0: return 0;
      case 1: {
        const double d = numbers[i];
        if (!(d >= 0 && d <= kMaxSafeInteger) || d != std::trunc(d)) broken("number");
        return static_cast<std::uint64_t>(d);
      }
      case 2:
        if (bigs == nullptr) broken("big numbers");
        return bigs[i];
      default:
        broken("number kind");
    }
    return 0;
  };
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t end = identities.find('\0', at);
    if (end == std::string::npos) broken("identities");
    ContextSegment& segment = segments[i];
    const std::uint8_t* c = classes + 4 * i;
    if (c[0] == kPackedOdd) {
      if (next_odd >= odd.Length()) broken("odd");
      segment_into(s, odd.Get(next_odd++), path.at(i), segment);
      at = end + 1;
      continue;
    }
    segment.identity.assign(identities, at, end - at);
    at = end + 1;
    if (c[0] != kPackedAbsent) {
      if (c[0] >= kCategoryNames.size()) broken("category");
      segment.category = static_cast<SegmentCategory>(c[0]);
    }
    if (c[1] != kPackedAbsent) {
      if (c[1] >= kRetentionNames.size()) broken("retention");
      segment.retention = static_cast<RetentionClass>(c[1]);
    }
    segment.sequence = number(2 * i, c[2]);
    segment.content_id = number(2 * i + 1, c[3]);
    napi_value list = nullptr;
    NAPI_THROW_IF_FAILED(env, napi_get_element(env, lists, static_cast<std::uint32_t>(i), &list),
                         segments);
    napi_typedarray_type element = napi_int8_array;
    std::size_t length = 0;
    void* data = nullptr;
    // Refused, raising nothing, for a value that is not a typed array.
    if (napi_get_typedarray_info(env, list, &element, &length, &data, nullptr, nullptr) !=
            napi_ok ||
        element != napi_uint32_array) {
      broken("tokens");
    }
    const auto* tokens = static_cast<const TokenId*>(data);
    segment.tokens.assign(tokens, tokens + length);
  }
  if (at != identities.size() || next_odd != odd.Length()) broken("trailing values");
  return segments;
}

inline TokenAccounting accounting_from_js(const Napi::Value& value, const Path& path) {
  const Names s(value.Env());
  const Napi::Object object = object_from_js(value, path);
  constexpr std::uint64_t u64 = std::numeric_limits<std::uint64_t>::max();
  TokenAccounting accounting;
  accounting.by_category = counts_from_js<kCategoryCount>(get(s, object, Key::byCategory),
                                                          path.field("byCategory"));
  accounting.prompt_total =
      unsigned_or(get(s, object, Key::promptTotal), path.field("promptTotal"), u64, 0);
  accounting.output_reserve =
      unsigned_or(get(s, object, Key::outputReserve), path.field("outputReserve"), u64, 0);
  accounting.kv_total = unsigned_or(get(s, object, Key::kvTotal), path.field("kvTotal"), u64, 0);
  return accounting;
}

inline TransformProvenance provenance_from_js(const Napi::Value& value, const Path& path) {
  const Names s(value.Env());
  const Napi::Object object = object_from_js(value, path);
  constexpr std::uint64_t u64 = std::numeric_limits<std::uint64_t>::max();
  TransformProvenance record;
  const auto text = [&](Key k, const char* name, std::string& out) {
    const Napi::Value v = get(s, object, k);
    if (!v.IsUndefined()) text_into(v, path.field(name), out);
  };
  text(Key::operationIdentity, "operationIdentity", record.operation_identity);
  text(Key::parent, "parent", record.parent);
  record.content_id = id_or(get(s, object, Key::contentId), path.field("contentId"), 0);
  text(Key::transformId, "transformId", record.transform_id);
  text(Key::modelId, "modelId", record.model_id);
  text(Key::promptId, "promptId", record.prompt_id);
  record.policy_hash = id_or(get(s, object, Key::policyHash), path.field("policyHash"), 0);
  record.loss = unsigned_or(get(s, object, Key::loss), path.field("loss"), u64, 0);
  const Napi::Value tokens = get(s, object, Key::outputTokens);
  if (!tokens.IsUndefined()) tokens_into(tokens, path.field("outputTokens"), record.output_tokens);
  record.replayed = bool_from_js(get(s, object, Key::replayed), path.field("replayed"), false);
  return record;
}

// What a transform returns: {tokens, loss} or a [tokens, loss] pair.
inline TransformResult transform_result_from_js(const Napi::Value& value, const Path& path) {
  const Names s(value.Env());
  TransformResult result;
  constexpr std::uint64_t u64 = std::numeric_limits<std::uint64_t>::max();
  if (value.IsArray()) {
    const auto pair = value.As<Napi::Array>();
    if (pair.Length() != 2) {
      type_error(value.Env(), path.text() + " must be {tokens, loss} or a [tokens, loss] pair, "
                                            "got an array of " +
                                  std::to_string(pair.Length()));
    }
    tokens_into(pair.Get(0u), path.at(0), result.tokens);
    result.loss = unsigned_from_js(pair.Get(1u), path.at(1), u64);
    return result;
  }
  if (!value.IsObject() || value.IsFunction()) {
    type_error(value.Env(), path.text() + " must be {tokens, loss} or a [tokens, loss] pair, not " +
                                kind_of(value));
  }
  const Napi::Object object = value.As<Napi::Object>();
  tokens_into(get(s, object, Key::tokens), path.field("tokens"), result.tokens);
  result.loss = unsigned_or(get(s, object, Key::loss), path.field("loss"), u64, 0);
  return result;
}

// ---- writing ----------------------------------------------------------------

// A plain object with the given fields, made in one call.
class ObjectBuilder {
 public:
  explicit ObjectBuilder(const Names& s) : state_(s) {}
  ObjectBuilder& set(Key k, napi_value value) {
    descriptors_[count_++] = napi_property_descriptor{
        nullptr, state_.key(k), nullptr, nullptr, nullptr, value, napi_default_jsproperty,
        nullptr};
    return *this;
  }
  // A property that is not enumerable, under any key.
  ObjectBuilder& hidden(napi_value key, napi_value value) {
    descriptors_[count_++] = napi_property_descriptor{
        nullptr, key, nullptr, nullptr, nullptr, value,
        static_cast<napi_property_attributes>(napi_writable | napi_configurable), nullptr};
    return *this;
  }
  Napi::Object make(napi_env env) {
    napi_value object = nullptr;
    NAPI_THROW_IF_FAILED(env, napi_create_object(env, &object), Napi::Object());
    add_to(env, object);
    return Napi::Object(env, object);
  }
  void add_to(napi_env env, napi_value object) {
    NAPI_THROW_IF_FAILED_VOID(env,
                              napi_define_properties(env, object, count_, descriptors_.data()));
  }

 private:
  const Names& state_;
  std::array<napi_property_descriptor, 12> descriptors_{};
  std::size_t count_ = 0;
};

// Results are plain JSON values, so that JSON.stringify logs any of them:
// a hash or an identity, which may use all 64 bits, as its decimal string
// (id_from_js takes it back); a count or a size as a Number, which is exact
// below 2^53 and refused above it rather than rounded.
inline Napi::String id_to_js(napi_env env, std::uint64_t value) {
  return text_to_js(env, std::to_string(value));
}

inline Napi::Number count_to_js(napi_env env, std::uint64_t value, const char* what = "a count") {
  if (static_cast<double>(value) > kMaxSafeInteger) {
    std::string message(what);
    message.append(" of ").append(std::to_string(value));
    message.append(" passes 2^53 - 1 and has no exact Number");
    throw Napi::RangeError::New(Napi::Env(env), message);
  }
  return Napi::Number::New(env, static_cast<double>(value));
}

// Token lists of one result share one ArrayBuffer: a view each, one
// allocation for all.
class TokenPool {
 public:
  TokenPool(napi_env env, std::size_t total) : env_(env) {
    if (total != 0) {
      buffer_ = Napi::ArrayBuffer::New(env, total * sizeof(TokenId));
      data_ = static_cast<TokenId*>(buffer_.Data());
    }
  }
  Napi::Value view(std::span<const TokenId> tokens) {
    if (tokens.empty() || data_ == nullptr) return Napi::Uint32Array::New(env_, 0);
    std::memcpy(data_ + used_, tokens.data(), tokens.size() * sizeof(TokenId));
    napi_value array = nullptr;
    NAPI_THROW_IF_FAILED(env_,
                         napi_create_typedarray(env_, napi_uint32_array, tokens.size(), buffer_,
                                                used_ * sizeof(TokenId), &array),
                         Napi::Value());
    used_ += tokens.size();
    return Napi::Value(env_, array);
  }

 private:
  napi_env env_;
  Napi::ArrayBuffer buffer_;
  TokenId* data_ = nullptr;
  std::size_t used_ = 0;
};

// `tokens` are the segment's, held in it or apart from it.
inline Napi::Object segment_to_js(const Names& s, napi_env env, const ContextSegment& segment,
                                  std::span<const TokenId> tokens, TokenPool& pool) {
  return ObjectBuilder(s)
      .set(Key::identity, text_to_js(env, segment.identity))
      .set(Key::category, s.category(segment.category))
      .set(Key::retention, s.retention(segment.retention))
      .set(Key::sequence, id_to_js(env, segment.sequence))
      .set(Key::tokens, pool.view(tokens))
      .set(Key::contentId, id_to_js(env, segment.content_id))
      .make(env);
}

inline Napi::Object segment_to_js(napi_env env, const ContextSegment& segment) {
  TokenPool pool(env, segment.tokens.size());
  return segment_to_js(Names(env), env, segment, segment.tokens, pool);
}

inline Napi::Object provenance_to_js(const Names& s, napi_env env,
                                     const TransformProvenance& record, TokenPool& pool) {
  return ObjectBuilder(s)
      .set(Key::operationIdentity, text_to_js(env, record.operation_identity))
      .set(Key::parent, text_to_js(env, record.parent))
      .set(Key::contentId, id_to_js(env, record.content_id))
      .set(Key::transformId, text_to_js(env, record.transform_id))
      .set(Key::modelId, text_to_js(env, record.model_id))
      .set(Key::promptId, text_to_js(env, record.prompt_id))
      .set(Key::policyHash, id_to_js(env, record.policy_hash))
      .set(Key::loss, count_to_js(env, record.loss, "a loss"))
      .set(Key::outputTokens, pool.view(record.output_tokens))
      .set(Key::replayed, Napi::Boolean::New(env, record.replayed))
      .make(env);
}

inline Napi::Object provenance_to_js(napi_env env, const TransformProvenance& record) {
  TokenPool pool(env, record.output_tokens.size());
  return provenance_to_js(Names(env), env, record, pool);
}

inline Napi::Array strings_to_js(napi_env env, const std::vector<std::string>& texts) {
  auto array = Napi::Array::New(env, texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    array.Set(static_cast<std::uint32_t>(i), text_to_js(env, texts[i]));
  }
  return array;
}

inline Napi::Object accounting_to_js(const Names& s, napi_env env,
                                     const TokenAccounting& accounting) {
  auto by_category = Napi::Array::New(env, kCategoryCount);
  for (std::size_t i = 0; i < kCategoryCount; ++i) {
    by_category.Set(static_cast<std::uint32_t>(i), count_to_js(env, accounting.by_category[i]));
  }
  return ObjectBuilder(s)
      .set(Key::byCategory, by_category)
      .set(Key::promptTotal, count_to_js(env, accounting.prompt_total))
      .set(Key::outputReserve, count_to_js(env, accounting.output_reserve))
      .set(Key::kvTotal, count_to_js(env, accounting.kv_total))
      .make(env);
}

inline Napi::Object request_to_js(napi_env env, const TransformRequest& request) {
  const Names s(env);
  return ObjectBuilder(s)
      .set(Key::overflowPolicy,
           s.overflow(request.overflow_policy))
      .set(Key::segment, segment_to_js(env, request.segment))
      .set(Key::targetTokens, count_to_js(env, request.target_tokens))
      .set(Key::policyHash, id_to_js(env, request.policy_hash))
      .make(env);
}

// With `pooled`, segment i's tokens are pooled[ends[i - 1], ends[i]) (from 0
// for the first) and its own list is empty.
inline Napi::Array segments_to_js(napi_env env, const std::vector<ContextSegment>& segments,
                                  std::span<const TokenId> pooled = {},
                                  std::span<const std::size_t> ends = {}) {
  const Names s(env);
  std::size_t total = pooled.size();
  for (const ContextSegment& segment : segments) total += segment.tokens.size();
  TokenPool pool(env, total);
  const auto tokens_of = [&](std::size_t i) -> std::span<const TokenId> {
    if (ends.empty()) return segments[i].tokens;
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return pooled.subspan(begin, ends[i] - begin);
  };
  napi_value array = nullptr;
  NAPI_THROW_IF_FAILED(env, napi_create_array_with_length(env, segments.size(), &array),
                       Napi::Array());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    NAPI_THROW_IF_FAILED(env,
                         napi_set_element(env, array, static_cast<std::uint32_t>(i),
                                          segment_to_js(s, env, segments[i], tokens_of(i), pool)),
                         Napi::Array());
  }
  return Napi::Array(env, array);
}

inline Napi::Array transforms_to_js(napi_env env,
                                    const std::vector<TransformProvenance>& records) {
  const Names s(env);
  std::size_t total = 0;
  for (const TransformProvenance& record : records) total += record.output_tokens.size();
  TokenPool pool(env, total);
  auto array = Napi::Array::New(env, records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    array.Set(static_cast<std::uint32_t>(i), provenance_to_js(s, env, records[i], pool));
  }
  return array;
}

// The governed context's three lists, each converted the first time it is
// read: a caller that reads only the accounting and the errors of a large
// result, or hands it on unread, does not pay for a JavaScript object per
// segment, eviction and record. Once read, a list is a plain data property
// like any other; the context object owns the C++ values and frees them
// with itself.
class LazyLists {
 public:
  enum List : std::size_t { kSegments, kEvicted, kTransforms, kCount };

  // The kept segments' tokens move now into one block, `pool` (pooled_size
  // of them), and each segment's own list is freed while it is warm. The
  // block is a Buffer that the context holds (attach), so that the
  // collector frees it with the context as soon as it frees the context:
  // what a wrapped object holds is freed only by its finalizer, which waits
  // for the event loop, and a synchronous run of calls would otherwise
  // pile up every result's tokens until then, each call's on fresh pages.
  static std::size_t pooled_size(const GovernedContext& context) {
    std::size_t total = 0;
    for (const ContextSegment& segment : context.segments) total += segment.tokens.size();
    return total;
  }
  LazyLists(GovernedContext& context, TokenId* pool)
      : segments_(std::move(context.segments)),
        evicted_(std::move(context.evicted)),
        transforms_(std::move(context.transforms)) {
    std::size_t at = 0;
    ends_.reserve(segments_.size());
    for (ContextSegment& segment : segments_) {
      if (!segment.tokens.empty()) {
        std::memcpy(pool + at, segment.tokens.data(), segment.tokens.size() * sizeof(TokenId));
      }
      at += segment.tokens.size();
      ends_.push_back(at);
      std::vector<TokenId>().swap(segment.tokens);
    }
  }

  // What the lists hold, told to V8 while they hold it, so that results
  // nobody reads still bring the collector round as their memory grows.
  std::int64_t bytes() const noexcept {
    std::size_t total = sizeof(*this) + segments_.capacity() * sizeof(ContextSegment) +
                        ends_.capacity() * sizeof(std::size_t) +
                        evicted_.capacity() * sizeof(std::string) +
                        transforms_.capacity() * sizeof(TransformProvenance);
    for (const ContextSegment& segment : segments_) {
      total += segment.tokens.capacity() * sizeof(TokenId) + segment.identity.capacity();
    }
    for (const std::string& identity : evicted_) total += identity.capacity();
    for (const TransformProvenance& record : transforms_) {
      total += record.output_tokens.capacity() * sizeof(TokenId) + record.parent.capacity() +
               record.transform_id.capacity() + record.model_id.capacity() +
               record.prompt_id.capacity();
    }
    return static_cast<std::int64_t>(total);
  }

  // The three accessors, for Object.defineProperties: made once per
  // environment and shared by every context.
  static Napi::Object descriptors(napi_env env) {
    const Napi::Env e(env);
    auto out = Napi::Object::New(e);
    const auto add = [&](List list, napi_callback getter, napi_callback setter) {
      napi_value get_function = nullptr;
      napi_value set_function = nullptr;
      NAPI_THROW_IF_FAILED_VOID(env, napi_create_function(env, kNames[list], NAPI_AUTO_LENGTH,
                                                          getter, nullptr, &get_function));
      NAPI_THROW_IF_FAILED_VOID(env, napi_create_function(env, kNames[list], NAPI_AUTO_LENGTH,
                                                          setter, nullptr, &set_function));
      auto descriptor = Napi::Object::New(e);
      descriptor.Set("get", Napi::Value(env, get_function));
      descriptor.Set("set", Napi::Value(env, set_function));
      descriptor.Set("enumerable", true);
      descriptor.Set("configurable", true);
      out.Set(kNames[list], descriptor);
    };
    add(kSegments, &get<kSegments>, &set<kSegments>);
    add(kEvicted, &get<kEvicted>, &set<kEvicted>);
    add(kTransforms, &get<kTransforms>, &set<kTransforms>);
    return out;
  }
  // The lists are found through the object, never through the accessors'
  // data: an accessor taken off the object may outlive it.
  // `pool` is the block of the tokens, or undefined when there are none: a
  // property of the context that cannot be written, removed or seen by
  // JSON.stringify, so that the block lives as long as the context.
  static void attach(napi_env env, napi_value object, std::unique_ptr<LazyLists> lists,
                     napi_value pool) {
    const napi_property_descriptor block{nullptr,
                                        state(Napi::Env(env)).pooled_tokens_key.Value(),
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        pool,
                                        napi_default,
                                        nullptr};
    NAPI_THROW_IF_FAILED_VOID(env, napi_define_properties(env, object, 1, &block));
    NAPI_THROW_IF_FAILED_VOID(env, napi_type_tag_object(env, object, &kTag));
    NAPI_THROW_IF_FAILED_VOID(
        env, napi_wrap(env, object, lists.get(), &finalize, nullptr, nullptr));
    LazyLists* held = lists.release();
    held->told_ = held->bytes();
    std::int64_t ignored = 0;
    napi_adjust_external_memory(env, held->told_, &ignored);
  }

 private:
  static constexpr const char* kNames[kCount] = {"segments", "evicted", "transforms"};
  static constexpr napi_type_tag kTag = {0x3c5e7a9b1d2f4a60ULL, 0x8b0d2f4e6a1c3e57ULL};

  // The lists of the context `self`, or null with a TypeError thrown.
  static LazyLists* of(napi_env env, napi_value self) {
    bool tagged = false;
    void* data = nullptr;
    if (napi_check_object_type_tag(env, self, &kTag, &tagged) != napi_ok || !tagged ||
        napi_unwrap(env, self, &data) != napi_ok) {
      napi_throw_type_error(env, nullptr, "a governed context's list is read on that context");
      return nullptr;
    }
    return static_cast<LazyLists*>(data);
  }

  // The tokens that attach() gave `self` to hold, read again on each use: a
  // transfer elsewhere (structuredClone's) detaches the block, which is then
  // refused rather than read.
  std::span<const TokenId> pooled(napi_env env, napi_value self) const {
    const std::size_t total = ends_.empty() ? 0 : ends_.back();
    if (total == 0) return {};
    napi_value pool = nullptr;
    bool buffer = false;
    void* data = nullptr;
    std::size_t bytes = 0;
    // A detached block reads as empty.
    if (napi_get_property(env, self, state(Napi::Env(env)).pooled_tokens_key.Value(), &pool) !=
            napi_ok ||
        napi_is_buffer(env, pool, &buffer) != napi_ok || !buffer ||
        napi_get_buffer_info(env, pool, &data, &bytes) != napi_ok || data == nullptr ||
        bytes < total * sizeof(TokenId)) {
      throw Napi::TypeError::New(Napi::Env(env),
                                 "a governed context's tokens were taken from it");
    }
    return {static_cast<const TokenId*>(data), total};
  }

  template <List L>
  napi_value convert(napi_env env, napi_value self) {
    if constexpr (L == kSegments) {
      napi_value value = segments_to_js(env, segments_, pooled(env, self), ends_);
      std::vector<ContextSegment>().swap(segments_);
      std::vector<std::size_t>().swap(ends_);
      return value;
    } else if constexpr (L == kEvicted) {
      napi_value value = strings_to_js(env, evicted_);
      std::vector<std::string>().swap(evicted_);
      return value;
    } else {
      napi_value value = transforms_to_js(env, transforms_);
      std::vector<TransformProvenance>().swap(transforms_);
      return value;
    }
  }

  // Makes `value` the plain property of that name on `object`.
  static void settle(napi_env env, napi_value object, List list, napi_value value) {
    const napi_property_descriptor plain{kNames[list], nullptr, nullptr, nullptr, nullptr,
                                         value, napi_default_jsproperty, nullptr};
    napi_define_properties(env, object, 1, &plain);
  }

  template <List L>
  static napi_value get(napi_env env, napi_callback_info info) {
    napi_value self = nullptr;
    if (napi_get_cb_info(env, info, nullptr, nullptr, &self, nullptr) != napi_ok) return nullptr;
    LazyLists* lists = of(env, self);
    if (lists == nullptr) return nullptr;
    napi_value value = nullptr;
    if (lists->made_[L] != nullptr) {
      if (napi_get_reference_value(env, lists->made_[L], &value) != napi_ok) return nullptr;
    } else {
      try {
        value = lists->convert<L>(env, self);
      } catch (const Napi::Error& error) {
        error.ThrowAsJavaScriptException();
        return nullptr;
      } catch (const std::bad_alloc&) {
        napi_throw_range_error(env, nullptr, "out of memory converting the governed context");
        return nullptr;
      }
      if (napi_create_reference(env, value, 1, &lists->made_[L]) != napi_ok) return nullptr;
      lists->retell(env);
    }
    settle(env, self, L, value);
    return value;
  }

  template <List L>
  static napi_value set(napi_env env, napi_callback_info info) {
    std::size_t argc = 1;
    napi_value value = nullptr;
    napi_value self = nullptr;
    if (napi_get_cb_info(env, info, &argc, &value, &self, nullptr) != napi_ok) return nullptr;
    if (of(env, self) == nullptr) return nullptr;
    if (argc == 0) napi_get_undefined(env, &value);
    settle(env, self, L, value);
    return nullptr;
  }

  static void finalize(napi_env env, void* data, void* /*hint*/) {
    auto* lists = static_cast<LazyLists*>(data);
    for (napi_ref made : lists->made_) {
      if (made != nullptr) napi_delete_reference(env, made);
    }
    std::int64_t ignored = 0;
    napi_adjust_external_memory(env, -lists->told_, &ignored);
    delete lists;
  }

  // A list made into JavaScript values no longer holds its C++ memory.
  void retell(napi_env env) {
    const std::int64_t now = bytes();
    std::int64_t ignored = 0;
    napi_adjust_external_memory(env, now - told_, &ignored);
    told_ = now;
  }

  std::vector<ContextSegment> segments_;  // tokens moved to the context's block
  std::vector<std::size_t> ends_;         // where each segment's tokens end
  std::vector<std::string> evicted_;
  std::vector<TransformProvenance> transforms_;
  std::array<napi_ref, kCount> made_{};
  std::int64_t told_ = 0;  // bytes V8 was told of
};

inline Napi::Object result_to_js(napi_env env, GovernanceResult result) {
  const Names s(env);
  ObjectBuilder out(s);
  if (result.context) {
    GovernedContext& context = *result.context;
    State& st = state(env);
    if (st.lazy_descriptors.IsEmpty()) st.lazy_descriptors = Napi::Persistent(LazyLists::descriptors(env));
    const std::size_t pooled = LazyLists::pooled_size(context);
    napi_value pool = Napi::Env(env).Undefined();
    TokenId* pool_data = nullptr;
    if (pooled != 0) {
      // A Buffer, unlike an ArrayBuffer, is not zeroed first, and V8 frees
      // its memory itself when it collects it.
      void* data = nullptr;
      NAPI_THROW_IF_FAILED(env, napi_create_buffer(env, pooled * sizeof(TokenId), &data, &pool),
                           Napi::Object());
      pool_data = static_cast<TokenId*>(data);
    }
    auto lists = std::make_unique<LazyLists>(context, pool_data);
    const Napi::Object object = Napi::Object::New(env);
    st.define_properties.Call({object, st.lazy_descriptors.Value()});
    ObjectBuilder governed(s);
    governed.set(Key::accounting, accounting_to_js(s, env, context.accounting))
        .set(Key::policyHash, id_to_js(env, context.policy_hash));
    if (!st.inspect_context.IsEmpty()) {
      const Napi::Object pair = st.inspect_context.Value();
      governed.hidden(pair.Get(0u), pair.Get(1u));
    }
    governed.add_to(env, object);
    LazyLists::attach(env, object, std::move(lists), pool);
    out.set(Key::context, object);
  } else {
    out.set(Key::context, Napi::Env(env).Null());
  }
  out.set(Key::errors, strings_to_js(env, result.errors));
  return out.make(env);
}

}  // namespace Quillon::Core::Orchestration::Node
