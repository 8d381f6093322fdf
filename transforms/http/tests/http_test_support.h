// What the model-server adapters' tests share besides the toy server: the
// environment every test starts from, the summarised segment of the
// fixtures, and the check that a failure's message keeps the key secret.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>      // std::uint64_t
#include <cstdlib>      // setenv, unsetenv
#include <stdexcept>    // std::runtime_error
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "context_governor/transform.h"
#include "support/fixtures.h"

namespace Quillon::Core::Orchestration::Testing {

// Requests go straight to 127.0.0.1, whatever proxy the machine names, and
// the API key is in `key_variable`.
inline void prepare_environment(const char* key_variable, const char* key) {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(name);
  }
  ASSERT_EQ(setenv(key_variable, key, 1), 0);
}

// "old" of the fixtures: tokens 1..token_count, with a target.
inline TransformRequest request_for(std::uint64_t token_count, std::uint64_t target) {
  TransformRequest request;
  request.segment =
      make_segment("old", SegmentCategory::HISTORY, RetentionClass::SUMMARISABLE, 1, token_count);
  request.target_tokens = target;
  return request;
}

// The message `call` throws; it must never hold `secret` (every test key
// starts "sk-").
template <class Call>
std::string failure_of(Call call, std::string_view secret = "sk-") {
  try {
    call();
  } catch (const std::runtime_error& error) {
    const std::string message = error.what();
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
    return message;
  }
  ADD_FAILURE() << "no failure";
  return {};
}

}  // namespace Quillon::Core::Orchestration::Testing
