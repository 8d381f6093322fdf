#include "context_governor/identity.h"

#include <charconv>  // std::to_chars
#include <cstddef>   // std::size_t

namespace Quillon::Core::Orchestration {

void append_decimal(std::string& out, std::uint64_t value) {
  // to_chars is locale-independent by definition and never groups digits.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

std::string decimal_text(std::uint64_t value) {
  std::string out;
  append_decimal(out, value);
  return out;
}

namespace {

std::uint64_t policy_number(OverflowPolicy policy) {
  return static_cast<std::uint64_t>(policy);
}

}  // namespace

std::string policy_identity(const ContextPolicy& policy) {
  std::string text;
  text.reserve(160 + policy.transform_id.size() + policy.model_id.size() +
                policy.prompt_id.size());
  text += "context-governor-v1;version=";
  append_decimal(text, policy.version);
  text += ";window=";
  append_decimal(text, policy.window);
  text += ";output=";
  append_decimal(text, policy.output_reserve);
  text += ";kv=";
  append_decimal(text, policy.kv_budget);
  text += ";policy=";
  append_decimal(text, policy_number(policy.overflow_policy));
  text += ";transform=";
  text += policy.transform_id;
  text += ";model=";
  text += policy.model_id;
  text += ";prompt=";
  text += policy.prompt_id;
  text += ";loss=";
  append_decimal(text, policy.loss_budget);
  for (std::uint64_t cap : policy.category_caps) {
    text += ";cap=";
    append_decimal(text, cap);
  }
  return text;
}

std::uint64_t hash_policy(const ContextPolicy& policy) {
  return fnv1a64(policy_identity(policy));
}

std::string transform_identity(const ContextPolicy& policy, const ContextSegment& segment,
                               std::uint64_t target_tokens, std::uint64_t policy_hash) {
  std::string text;
  text.reserve(160 + segment.identity.size() + policy.transform_id.size());
  text += "context-transform-v1;policy=";
  append_decimal(text, policy_number(policy.overflow_policy));
  text += ";policy_hash=";
  append_decimal(text, policy_hash);
  text += ";parent=";
  text += segment.identity;
  text += ";content=";
  append_decimal(text, segment.content_id);
  text += ";tokens=";
  append_decimal(text, segment.tokens.size());
  text += ";target=";
  append_decimal(text, target_tokens);
  text += ";transform=";
  text += policy.transform_id;
  return text;
}

std::string operation_identity_of(const ContextPolicy& policy, const ContextSegment& segment,
                                  std::uint64_t target_tokens, std::uint64_t policy_hash) {
  return decimal_text(fnv1a64(transform_identity(policy, segment, target_tokens, policy_hash)));
}

}  // namespace Quillon::Core::Orchestration
