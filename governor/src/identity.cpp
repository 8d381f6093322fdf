#include "context_governor/identity.h"

#include <charconv>     // std::to_chars
#include <cstddef>      // std::size_t
#include <string_view>  // std::string_view

#include "identity_internal.h"

namespace Quillon::Core::Orchestration {

namespace {

// The decimal text rule: to_chars is locale-independent by definition and
// never groups digits.
template <typename Sink>
void write_decimal(Sink& sink, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  sink.text(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// Builds the identity text.
struct TextSink {
  std::string& out;
  void text(std::string_view piece) { out += piece; }
  void number(std::uint64_t value) { write_decimal(*this, value); }
};

// Hashes the identity text as its pieces are produced. FNV-1a consumes bytes
// in order from the front, so this equals fnv1a64 of the whole text without
// building it: govern hashes a policy and every operation this way.
struct HashSink {
  std::uint64_t h = kFnvOffsetBasis;
  void text(std::string_view piece) noexcept {
    for (char c : piece) {
      h ^= static_cast<unsigned char>(c);
      h *= kFnvPrime;
    }
  }
  void number(std::uint64_t value) noexcept { write_decimal(*this, value); }
};

template <typename Sink>
void write_policy_identity(Sink& sink, const ContextPolicy& policy) {
  sink.text("context-governor-v1;version=");
  sink.number(policy.version);
  sink.text(";window=");
  sink.number(policy.window);
  sink.text(";output=");
  sink.number(policy.output_reserve);
  sink.text(";kv=");
  sink.number(policy.kv_budget);
  sink.text(";policy=");
  sink.number(static_cast<std::uint64_t>(policy.overflow_policy));
  sink.text(";transform=");
  sink.text(policy.transform_id);
  sink.text(";model=");
  sink.text(policy.model_id);
  sink.text(";prompt=");
  sink.text(policy.prompt_id);
  sink.text(";loss=");
  sink.number(policy.loss_budget);
  // Position alone says which category a cap belongs to.
  for (std::uint64_t cap : policy.category_caps) {
    sink.text(";cap=");
    sink.number(cap);
  }
}

// The transform identity in two pieces: the head, which the policy alone
// decides, and the tail, which names the segment and the target.
template <typename Sink>
void write_transform_head(Sink& sink, const ContextPolicy& policy, std::uint64_t policy_hash) {
  sink.text("context-transform-v1;policy=");
  sink.number(static_cast<std::uint64_t>(policy.overflow_policy));
  sink.text(";policy_hash=");
  sink.number(policy_hash);
  sink.text(";parent=");
}

template <typename Sink>
void write_transform_tail(Sink& sink, const ContextPolicy& policy, const ContextSegment& segment,
                          std::uint64_t target_tokens) {
  sink.text(segment.identity);
  sink.text(";content=");
  sink.number(segment.content_id);
  sink.text(";tokens=");
  sink.number(segment.tokens.size());
  sink.text(";target=");
  sink.number(target_tokens);
  sink.text(";transform=");
  sink.text(policy.transform_id);
}

}  // namespace

void append_decimal(std::string& out, std::uint64_t value) {
  TextSink sink{out};
  sink.number(value);
}

std::string decimal_text(std::uint64_t value) {
  std::string out;
  append_decimal(out, value);
  return out;
}

std::string policy_identity(const ContextPolicy& policy) {
  std::string text;
  text.reserve(160 + policy.transform_id.size() + policy.model_id.size() + policy.prompt_id.size());
  TextSink sink{text};
  write_policy_identity(sink, policy);
  return text;
}

std::uint64_t hash_policy(const ContextPolicy& policy) {
  HashSink sink;
  write_policy_identity(sink, policy);
  return sink.h;
}

std::string transform_identity(const ContextPolicy& policy, const ContextSegment& segment,
                               std::uint64_t target_tokens, std::uint64_t policy_hash) {
  std::string text;
  text.reserve(160 + segment.identity.size() + policy.transform_id.size());
  TextSink sink{text};
  write_transform_head(sink, policy, policy_hash);
  write_transform_tail(sink, policy, segment, target_tokens);
  return text;
}

std::string operation_identity_of(const ContextPolicy& policy, const ContextSegment& segment,
                                  std::uint64_t target_tokens, std::uint64_t policy_hash) {
  return detail::operation_identity_from(detail::operation_head(policy, policy_hash), policy,
                                         segment, target_tokens);
}

namespace detail {

std::uint64_t operation_head(const ContextPolicy& policy, std::uint64_t policy_hash) {
  HashSink sink;
  write_transform_head(sink, policy, policy_hash);
  return sink.h;
}

std::string operation_identity_from(std::uint64_t head, const ContextPolicy& policy,
                                    const ContextSegment& segment, std::uint64_t target_tokens) {
  HashSink sink{head};
  write_transform_tail(sink, policy, segment, target_tokens);
  return decimal_text(sink.h);
}

}  // namespace detail

}  // namespace Quillon::Core::Orchestration
