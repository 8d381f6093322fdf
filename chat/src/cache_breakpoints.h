// Where an Anthropic Messages body asks the provider to cache: the
// cache_control breakpoints the caller wrote, and those fit_request adds
// (ChatOptions::cache_breakpoints) at the end of the tools, the system prompt,
// the held prefix and the tail.
#pragma once

#include <cstddef>  // std::size_t
#include <string>   // std::string
#include <vector>   // std::vector

#include "context_governor/chat.h"

namespace Quillon::Core::Orchestration::detail {

// The API refuses a body with more.
inline constexpr std::size_t kMostBreakpoints = 4;

// Whether a cache_control value asks for the 1-hour lifetime; anything else
// is the 5-minute default.
bool hour_breakpoint(const nlohmann::json& control);

// Adds breakpoints to `body`, an anthropic-messages body that fit_request
// wrote from `fitted`, as the options ask; returns the paths of those added.
std::vector<std::string> place_cache_breakpoints(nlohmann::json& body,
                                                 const ChatFitResult& fitted,
                                                 const ChatOptions& options);

}  // namespace Quillon::Core::Orchestration::detail
