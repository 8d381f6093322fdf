/*
 * Builds, once per role, the tokens a summary message begins with. It also wraps a transform so
 * the caller's output gets that header in front and its target shrinks by the header's size.
 */
#include "summary_headers.h"

#include <algorithm>  // std::min
#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint64_t

namespace Quillon::Core::Orchestration::detail {

SummaryHeaders::SummaryHeaders(const ChatOptions& options, Encoder& encoder)
    : options_(options), encoder_(encoder) {
  headers_.reserve(4);  // one per role a summary may take: references stay valid
}

const std::vector<TokenId>& SummaryHeaders::of(std::string_view role) {
  for (const auto& [r, tokens] : headers_) {
    if (r == role) return tokens;
  }
  std::vector<TokenId> header;
  // The header is the per_message framing tokens, then the role's tokens, then summary_prefix's
  // tokens.
  header.insert(header.end(), static_cast<std::size_t>(options_.per_message),
                options_.framing_token);
  const auto& role_tokens = encoder_.get(role).tokens;
  header.insert(header.end(), role_tokens.begin(), role_tokens.end());
  const auto& prefix = encoder_.get(options_.summary_prefix).tokens;
  header.insert(header.end(), prefix.begin(), prefix.end());
  // The role is stored as a view, so the string it refers to must outlive this object.
  headers_.emplace_back(role, std::move(header));
  return headers_.back().second;
}

TransformResult HeaderedTransform::apply(const TransformRequest& request) {
  const std::vector<TokenId>& header = header_of_(request.segment.identity);
  TransformRequest inner_request = request;
  const std::uint64_t h = header.size();
  // For example, target 50 with header 8 and most_ 30 gives 30. Target 5 gives 0 rather than
  // wrapping below zero.
  inner_request.target_tokens =
      std::min(request.target_tokens > h ? request.target_tokens - h : 0, most_);
  TransformResult result = inner_.apply(inner_request);
  // Empty output is returned as it is, without a header.
  if (result.tokens.empty()) return result;
  std::vector<TokenId> tokens;
  tokens.reserve(header.size() + result.tokens.size());
  tokens.insert(tokens.end(), header.begin(), header.end());
  tokens.insert(tokens.end(), result.tokens.begin(), result.tokens.end());
  result.tokens = std::move(tokens);
  return result;
}

}  // namespace Quillon::Core::Orchestration::detail
