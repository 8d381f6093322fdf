// The header of the message a summarised or externalised unit becomes
// (framing, role and prefix tokens), and fit's transform that puts it in
// front of the caller's output, so that govern counts a summary as the
// message it becomes.
#pragma once

#include <cstdint>      // std::uint64_t
#include <functional>   // std::function
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::pair
#include <vector>       // std::vector

#include "context_governor/chat.h"
#include "encoder.h"

namespace Quillon::Core::Orchestration::detail {

// The headers made in one call, one per role a summary takes.
class SummaryHeaders {
 public:
  SummaryHeaders(const ChatOptions& options, Encoder& encoder);

  // The header of a summary message with this role.
  const std::vector<TokenId>& of(std::string_view role);

 private:
  const ChatOptions& options_;
  Encoder& encoder_;
  // At most one per role a summary may take, reserved up front: the
  // references handed out stay valid.
  std::vector<std::pair<std::string_view, std::vector<TokenId>>> headers_;
};

// fit's own transform: it lessens the target by the summary message's header,
// asks for at most `most` tokens, and puts the header's tokens in front of
// the caller's output.
class HeaderedTransform final : public IContextTransform {
 public:
  using HeaderOf = std::function<const std::vector<TokenId>&(const std::string& identity)>;
  HeaderedTransform(IContextTransform& inner, HeaderOf header_of, std::uint64_t most)
      : inner_(inner), header_of_(std::move(header_of)), most_(most) {}

  TransformResult apply(const TransformRequest& request) override;

 private:
  IContextTransform& inner_;
  HeaderOf header_of_;
  std::uint64_t most_;
};

}  // namespace Quillon::Core::Orchestration::detail
