#include "encoder.h"

#include <exception>  // std::exception
#include <new>        // std::bad_alloc
#include <stdexcept>  // std::length_error

namespace Quillon::Core::Orchestration::detail {

namespace {

[[noreturn]] void tokenizer_failed(const std::exception& e) {
  const char* what = e.what();
  throw TokenizerFailure{std::string("tokenizer failed: ") + (what == nullptr ? "" : what)};
}

// A tokenizer's call: memory and length failures pass as they are; any
// other std::exception becomes the call's "tokenizer failed: " error.
template <class Call>
auto guarded(Call call) -> decltype(call()) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::length_error&) {
    throw;
  } catch (const std::exception& e) {
    tokenizer_failed(e);
  }
}

}  // namespace

std::vector<TokenId> Encoder::encode(std::string_view text) {
  return guarded([&] { return tokenizer_.encode(text); });
}

std::string Encoder::decode(std::span<const TokenId> tokens) {
  return guarded([&] { return tokenizer_.decode(tokens); });
}

}  // namespace Quillon::Core::Orchestration::detail
