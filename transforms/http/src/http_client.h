// The HTTP client every model-server adapter of this directory shares:
// libcurl with the safe rules (http and https only, no redirects, bounded
// answers, a bearer key that never reaches a message), one retry loop and
// one way of building failure messages.
#pragma once

#include <curl/curl.h>

#include <chrono>   // std::chrono::milliseconds
#include <cstddef>  // std::size_t
#include <nlohmann/json.hpp>
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "context_governor/segment.h"

namespace Quillon::Core::Orchestration::Http {

using Json = nlohmann::json;

// Bodies larger than this are refused rather than held in memory.
inline constexpr std::size_t kMaxBody = std::size_t{16} << 20;
// An answer nested deeper than this, or whose parsed form would take more
// memory than this, is refused as it is read: no answer of a model server
// comes near either, and parsing stops at the first value past them.
inline constexpr std::size_t kMaxDepth = 64;
inline constexpr std::size_t kMaxParsedBytes = std::size_t{64} << 20;

struct ClientSettings {
  std::string base_url;
  std::chrono::milliseconds timeout{60000};
  int retries = 2;
  std::string api_key_env;
};

// Parses `body` as a JSON object within kMaxDepth and kMaxParsedBytes.
// Returns the empty string and sets `out`, or says what is wrong ("not
// JSON", "nested deeper than 64 levels", ...).
[[nodiscard]] std::string parse_bounded(std::string_view body, Json& out);

class Client {
 public:
  // Checks the settings and reads the key. Throws std::invalid_argument,
  // with `prefix` ("http summariser: "), when base_url is not http:// or
  // https:// or names no host, timeout is not positive, retries is
  // negative, or the key variable is unset, empty or holds a line break;
  // std::runtime_error when libcurl cannot start.
  Client(std::string prefix, ClientSettings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // POSTs `request` (GETs when `request` is null) to base_url + path and
  // returns the answer of a 2xx status, a JSON object. 429 and 5xx are
  // tried again after a growing pause. Every failure throws
  // std::runtime_error through fail().
  Json post(std::string_view path, const Json& request);
  Json get(std::string_view path);

  // The answers to POSTing each of `requests` to base_url + path, in order,
  // as post() gives them, with up to `connections` requests under way at
  // once. A request that fails there is sent again through post(), so
  // retries and failures are post()'s, in the order of the requests.
  std::vector<Json> post_many(std::string_view path, std::span<const Json> requests,
                              std::size_t connections);

  // As get(), but a failure is returned as its text (without prefix or
  // scope) instead of thrown; `out` is set on success.
  [[nodiscard]] std::string try_get(std::string_view path, Json& out);

  // Throws std::runtime_error "<prefix><scope><what>". No message quotes
  // the key; while a key is set, none quotes the server's body either.
  [[noreturn]] void fail(std::string_view what) const;
  // "<method> <path> answered with a malformed body: <what>"
  [[noreturn]] void malformed(std::string_view request_name, std::string_view what) const;

  // `text` with every occurrence of the key replaced: what a server says
  // (a summary that echoes the request's headers) is kept and stored.
  [[nodiscard]] std::string redact_secret(std::string text) const;

  // What the next failures are about ("chunk 3 of 7: "); empty: the call.
  void set_scope(std::string scope) { scope_ = std::move(scope); }

  // The "tokens" array of an answer, as token ids.
  [[nodiscard]] std::vector<TokenId> read_tokens(const Json& answer,
                                                 std::string_view request_name) const;

 private:
  std::string exchange(std::string_view path, const Json* request, Json& out);
  // Sends `requests` over the pool; sets answers[i] and done[i] for each
  // that was answered with a 2xx status and a well-formed body.
  void exchange_many(std::string_view path, std::span<const Json> requests,
                     std::size_t connections, std::vector<Json>& answers,
                     std::vector<char>& done);

  std::string prefix_;
  ClientSettings settings_;
  std::string api_key_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  // Copies of curl_ that post_many() runs side by side, and the multi
  // handle that keeps their connections open between calls.
  CURLM* multi_ = nullptr;
  std::vector<CURL*> pool_;
  std::string scope_;
};

// Sets a client's scope for as long as it lives.
class Scope {
 public:
  Scope(Client& client, std::string scope) : client_(client) { client_.set_scope(std::move(scope)); }
  ~Scope() { client_.set_scope({}); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Client& client_;
};

// Whether `text` is valid UTF-8 (what JSON can carry).
[[nodiscard]] bool valid_utf8(const std::string& text);

}  // namespace Quillon::Core::Orchestration::Http
