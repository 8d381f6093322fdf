/*
 * Routes each tokenizer call of the encoder through one guard, which turns an ordinary
 * std::exception into a TokenizerFailure whose message starts "tokenizer failed: " and lets
 * allocation and length errors pass unchanged. encode and decode are single guarded calls.
 * prefetch gathers the distinct texts of a message list that neither cache holds, encodes them in
 * one encode_many batch and inserts each encoding into the cache in use, so later get calls find
 * them there.
 */
#include "encoder.h"

#include <exception>  // std::exception
#include <new>        // std::bad_alloc
#include <stdexcept>  // std::length_error
#include <string>     // std::to_string
#include <unordered_set>  // std::unordered_set

namespace Quillon::Core::Orchestration::detail {

namespace {

// A null what() adds nothing, so the message is the prefix alone.
[[noreturn]] void tokenizer_failed(const std::exception& e) {
  const char* what = e.what();
  throw TokenizerFailure{std::string("tokenizer failed: ") + (what == nullptr ? "" : what)};
}

// A tokenizer's call: memory and length failures pass as they are; any
// other std::exception becomes the call's "tokenizer failed: " error.
template <class Call>
auto guarded(Call call) -> decltype(call()) {
  // The handler order matters: bad_alloc and length_error derive from std::exception, so the last
  // handler would wrap them if they were not caught first.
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

void Encoder::prefetch(std::span<const Fields> fields) {
  std::vector<std::string_view> texts;
  std::unordered_set<std::string_view> seen;
  // Skips non-strings, texts already in either cache, and texts seen earlier in this call; the
  // views point into the fields' JSON, which must stay alive until the batch is stored.
  const auto want = [&](const json* value) {
    if (value == nullptr || !value->is_string()) return;
    const std::string_view text = value->get_ref<const std::string&>();
    if (cache_->find(text) != nullptr || (reuse_ != nullptr && reuse_->find(text) != nullptr)) {
      return;
    }
    if (seen.insert(text).second) texts.push_back(text);
  };
  const auto want_call = [&](const json& function) {
    if (!function.is_object()) return;
    if (const auto name = function.find("name"); name != function.end()) want(&*name);
    if (const auto arguments = function.find("arguments"); arguments != function.end()) {
      want(&*arguments);
    }
  };
  for (const Fields& message : fields) {
    want(message.name);
    // In array content only object parts with a "text" member count; any other content goes
    // through want, which ignores it unless it is a string.
    if (const json* content = message.content; content != nullptr && content->is_array()) {
      for (const json& part : *content) {
        const auto text = part.is_object() ? part.find("text") : part.end();
        if (text != part.end()) want(&*text);
      }
    } else {
      want(content);
    }
    // A message whose calls() is non-null does not have its call() looked at.
    if (const json* calls = message.calls()) {
      for (const json& call : *calls) {
        if (const auto function = call.find("function"); function != call.end()) {
          want_call(*function);
        }
      }
    } else if (const json* call = message.call()) {
      want_call(*call);
    }
  }
  if (texts.empty()) return;
  std::vector<std::vector<TokenId>> ids = guarded([&] { return tokenizer_.encode_many(texts); });
  // Encodings that do not pair one-to-one with the texts cannot be stored, so the call fails
  // instead. For example, 3 texts and 2 encodings give "tokenizer failed: encode_many gave 2
  // encodings for 3 texts".
  if (ids.size() != texts.size()) {
    throw TokenizerFailure{"tokenizer failed: encode_many gave " + std::to_string(ids.size()) +
                           " encodings for " + std::to_string(texts.size()) + " texts"};
  }
  for (std::size_t i = 0; i < texts.size(); ++i) cache_->insert(texts[i], ids[i], fnv1a64(texts[i]));
}

std::string Encoder::decode(std::span<const TokenId> tokens) {
  return guarded([&] { return tokenizer_.decode(tokens); });
}

}  // namespace Quillon::Core::Orchestration::detail
