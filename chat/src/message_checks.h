// Checking a message list's shapes and a call's other arguments. Every error
// names its path; `list` is "messages" for the input and "output" for the
// list fit is about to return.
#pragma once

#include <cstdint>      // std::uint64_t
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "context_governor/chat.h"
#include "message_fields.h"

namespace Quillon::Core::Orchestration::detail {

// The shape of one message, whose fields are `f`.
void check_shape(const json& message, const Fields& f, const Path& path,
                 const ChatOptions& options, std::vector<std::string>& errors);

// Refuses a message whose members that are not counted take more than
// `limit` bytes of JSON text, naming the largest of them.
void check_uncounted(const json& message, const Path& path, std::uint64_t limit,
                     std::vector<std::string>& errors);

// Checks every message's shape and what it carries uncounted and returns the fields of each; pairing and
// profile checks can read them when no error was added.
std::vector<Fields> check_shapes(const json& messages, std::string_view list,
                                 const ChatOptions& options, std::vector<std::string>& errors);

// The options a held message's shape is checked with as it comes in: parts
// that are not text are checked when a call counts them, against that
// call's estimates.
const ChatOptions& arrival_options();

// The checks of a call's arguments besides the list's own messages.
void check_call(const json& messages, const json& tools, const ChatOptions& options,
                std::vector<std::string>& errors);

}  // namespace Quillon::Core::Orchestration::detail
