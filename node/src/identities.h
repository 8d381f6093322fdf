// The identity hashes and the token accounting from JavaScript.
#pragma once

#include <napi.h>

#include <cstdint>  // std::uint64_t
#include <limits>   // std::numeric_limits
#include <span>     // std::span
#include <string>   // std::string
#include <vector>   // std::vector

#include "context_governor/identity.h"
#include "context_governor/segment.h"
#include "convert.h"
#include "core.h"

namespace Quillon::Core::Orchestration::Node {
namespace {

// Hashes either the bytes of a Uint8Array as they are or a JavaScript string, and returns the
// 64-bit hash through id_to_js. Only a Uint8Array takes the byte path. Any other typed array, such
// as an Int8Array or a Uint8ClampedArray, fails the element-type test and reaches the string
// check, where type_error reports it.
Napi::Value fnv1a64_js(const Napi::CallbackInfo& info) {
  const Path path{nullptr, "data"};
  if (info[0].IsTypedArray() &&
      info[0].As<Napi::TypedArray>().TypedArrayType() == napi_uint8_array) {
    // For a Uint8Array, ElementLength is the number of bytes, so the span covers exactly the
    // array's view.
    const auto bytes = info[0].As<Napi::Uint8Array>();
    return id_to_js(info.Env(), fnv1a64(std::span<const unsigned char>(bytes.Data(),
                                                                        bytes.ElementLength())));
  }
  if (!info[0].IsString()) {
    type_error(info.Env(), "data must be a string or a Uint8Array, not " + kind_of(info[0]));
  }
  // The converted text is a temporary that lives to the end of this full expression, so the
  // string_view over it stays valid while fnv1a64 reads it.
  return id_to_js(info.Env(), fnv1a64(std::string_view(text_from_js(info[0], path))));
}

// Conversion errors in the policy are reported under the path "policy". The result is the policy's
// identity as text.
Napi::Value policy_identity_js(const Napi::CallbackInfo& info) {
  return text_to_js(info.Env(), policy_identity(policy_from_js(info[0], Path{nullptr, "policy"})));
}

// Reads the policy the same way as policy_identity_js, but returns the numeric hash as an id
// instead of text.
Napi::Value hash_policy_js(const Napi::CallbackInfo& info) {
  return id_to_js(info.Env(), hash_policy(policy_from_js(info[0], Path{nullptr, "policy"})));
}

// The identity function is fixed at compile time, so every transform identity with this signature
// is bound through the same argument reading. The arguments are converted in order: policy,
// segment, targetTokens, policyHash.
template <std::string (*identity)(const ContextPolicy&, const ContextSegment&, std::uint64_t,
                                  std::uint64_t)>
Napi::Value transform_identity_js(const Napi::CallbackInfo& info) {
  // Passed to unsigned_from_js as the bound for targetTokens, so the whole 64-bit range is
  // accepted.
  constexpr std::uint64_t u64 = std::numeric_limits<std::uint64_t>::max();
  const ContextPolicy policy = policy_from_js(info[0], Path{nullptr, "policy"});
  const ContextSegment segment = segment_from_js(info[1], Path{nullptr, "segment"});
  const std::uint64_t target = unsigned_from_js(info[2], Path{nullptr, "targetTokens"}, u64);
  // The caller's policyHash is used as given and is not recomputed from the policy, so it need not
  // match hash_policy(policy).
  const std::uint64_t policy_hash = id_from_js(info[3], Path{nullptr, "policyHash"});
  return text_to_js(info.Env(), identity(policy, segment, target, policy_hash));
}

// Errors from account_tokens are collected into a vector rather than thrown. They are returned
// beside the accounting as { accounting, errors }.
Napi::Value account_tokens_js(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const std::vector<ContextSegment> segments = segments_from_js(info[0], Path{nullptr, "segments"});
  const ContextPolicy policy = policy_from_js(info[1], Path{nullptr, "policy"});
  std::vector<std::string> errors;
  const TokenAccounting accounting = account_tokens(segments, policy, errors);
  auto out = Napi::Object::New(env);
  out.Set("accounting", accounting_to_js(Names(env), env, accounting));
  out.Set("errors", strings_to_js(env, errors));
  return out;
}

// Takes an accounting in the shape account_tokens_js returns and a policy. It returns
// overflow_amount of the two as a JavaScript count.
Napi::Value overflow_amount_js(const Napi::CallbackInfo& info) {
  const TokenAccounting accounting = accounting_from_js(info[0], Path{nullptr, "accounting"});
  const ContextPolicy policy = policy_from_js(info[1], Path{nullptr, "policy"});
  const std::uint64_t amount = overflow_amount(accounting, policy);
  return count_to_js(info.Env(), amount, "the overflow amount");
}

}  // namespace
}  // namespace Quillon::Core::Orchestration::Node
