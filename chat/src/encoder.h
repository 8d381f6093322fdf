// Encoding a call's texts through the encoding cache, and what a tokenizer's
// failure becomes.
#pragma once

#include <array>        // std::array
#include <optional>     // std::optional
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "context_governor/chat.h"
#include "context_governor/identity.h"
#include "message_fields.h"

namespace Quillon::Core::Orchestration::detail {

// Thrown by the encoder when the tokenizer fails, carrying the message fit
// reports.
struct TokenizerFailure {
  std::string message;
};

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

  // Encodes in one batch the texts of `fields` (names, contents, text parts,
  // tool calls) that neither cache holds, each distinct text once, for a
  // tokenizer that batches().
  void prefetch(std::span<const Fields> fields);

  // The tokens of a text made in this call, not kept.
  std::vector<TokenId> encode(std::string_view text);

  std::string decode(std::span<const TokenId> tokens);

 private:
  ITokenizer& tokenizer_;
  std::optional<ChatEncodingCache> local_;  // made only for a call without a cache
  ChatEncodingCache* cache_;
  const ChatEncodingCache* reuse_;
  // Entries stay where they are as the cache grows.
  std::array<const ChatEncodingCache::Entry*, kRoleCount> roles_{};
};

}  // namespace Quillon::Core::Orchestration::detail
