#include "context_governor/http_summariser.h"

#include <curl/curl.h>

#include <algorithm>  // std::min
#include <chrono>     // std::chrono::milliseconds
#include <cstddef>    // std::size_t
#include <cstdint>    // std::uint64_t
#include <cstdlib>    // std::getenv
#include <limits>     // std::numeric_limits
#include <new>        // std::bad_alloc
#include <nlohmann/json.hpp>
#include <stdexcept>    // std::invalid_argument, std::runtime_error
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <thread>       // std::this_thread::sleep_for
#include <utility>      // std::move
#include <vector>       // std::vector

namespace Quillon::Core::Orchestration {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kPrefix = "http summariser: ";
constexpr std::string_view kTokenize = "/tokenize";
constexpr std::string_view kCompletions = "/v1/completions";
constexpr std::uint64_t kLossScale = 1000000;
// Bodies larger than this are refused rather than held in memory: a
// tokenization or completion answer for one segment is far smaller.
constexpr std::size_t kMaxBody = std::size_t{16} << 20;
// How much of an error body a message quotes.
constexpr std::size_t kExcerpt = 200;
constexpr std::string_view kRedacted = "[redacted]";
constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kMostBackoff{2000};

// libcurl's global state is set up once per process and never torn down:
// other code in the process may use libcurl as well.
void start_curl() {
  static const CURLcode started = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (started != CURLE_OK) {
    throw std::runtime_error(std::string(kPrefix) +
                             "libcurl failed to start: " + curl_easy_strerror(started));
  }
}

bool starts_with_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

// Replaces every occurrence of `secret` in `text`.
std::string redact(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kRedacted.size())) {
    text.replace(at, secret.size(), kRedacted);
  }
  return text;
}

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  char32_t code = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0fu;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07u;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xc0u) != 0x80u) return 0;
    code = (code << 6) | (byte & 0x3fu);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kLeast[length] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return 0;
  return length;
}

// The start of a body for a message: one line of valid UTF-8 (front ends
// hand messages to languages that insist on it), cut at a character.
std::string excerpt(std::string_view body) {
  std::string out;
  std::size_t at = 0;
  while (at < body.size() && out.size() < kExcerpt) {
    const std::size_t length = utf8_length(body.substr(at));
    if (length == 0) {
      out += '?';
      ++at;
      continue;
    }
    const auto byte = static_cast<unsigned char>(body[at]);
    if (byte < 0x20 || byte == 0x7f) {
      out += ' ';
    } else {
      out.append(body.substr(at, length));
    }
    at += length;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (at < body.size()) out += "...";
  return out;
}

// An answer as libcurl delivers it.
struct Answer {
  std::string body;
  bool too_large = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  const std::size_t bytes = size * count;
  if (bytes > kMaxBody - answer->body.size()) {
    answer->too_large = true;
    return 0;  // fewer bytes than given: libcurl stops with CURLE_WRITE_ERROR
  }
  answer->body.append(data, bytes);
  return bytes;
}

}  // namespace

std::uint64_t http_summary_loss(std::uint64_t original_tokens,
                                std::uint64_t summary_tokens) noexcept {
  const std::uint64_t n = original_tokens;
  if (n == 0 || summary_tokens >= n) return 0;
  if (summary_tokens == 0) return kLossScale;
  // (n - m) * 10^6 / n by long division, one decimal digit at a time, so
  // that no intermediate value reaches 2n and nothing can overflow: each
  // digit is how many times n fits in ten times the remainder.
  std::uint64_t remainder = n - summary_tokens;  // < n
  std::uint64_t loss = 0;
  for (int place = 0; place < 6; ++place) {  // kLossScale is 10^6
    std::uint64_t digit = 0;
    std::uint64_t next = 0;  // 10 * remainder mod n, accumulated without overflow
    for (int i = 0; i < 10; ++i) {
      if (remainder >= n - next) {
        next = remainder - (n - next);
        ++digit;
      } else {
        next += remainder;
      }
    }
    loss = loss * 10 + digit;
    remainder = next;
  }
  // Half up: the remainder is at least half of n.
  if (remainder >= n - remainder) ++loss;
  return loss;
}

struct HttpSummariser::Impl {
  HttpSummariserOptions options;
  std::string api_key;  // empty: no Authorization header
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  Answer received;  // the answer being read
  std::vector<TokenId> instruction_tokens;
  bool instruction_ready = false;

  explicit Impl(HttpSummariserOptions opts) : options(std::move(opts)) {}
  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(redact(std::string(kPrefix) + what, api_key));
  }

  [[noreturn]] void malformed(std::string_view path, std::string_view what) const {
    fail("POST " + std::string(path) + " answered with a malformed body: " + std::string(what));
  }

  void add_header(const std::string& line) {
    curl_slist* grown = curl_slist_append(headers, line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    headers = grown;
  }

  void setup() {
    start_curl();
    curl = curl_easy_init();
    if (curl == nullptr) throw std::runtime_error(std::string(kPrefix) + "libcurl failed to start");
    add_header("Content-Type: application/json");
    add_header("Accept: application/json");
    // An empty Expect stops libcurl from waiting for "100 Continue" before
    // sending a large prompt, which servers that do not send it would delay.
    add_header("Expect:");
    if (!api_key.empty()) add_header("Authorization: Bearer " + api_key);

    bool ok = curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
    // Timeouts must not use signals: the object may live on any thread.
    ok = ok && curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
#if LIBCURL_VERSION_NUM >= 0x075500
    ok = ok && curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
#else
    ok = ok && curl_easy_setopt(curl, CURLOPT_PROTOCOLS,
                                static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS)) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS,
                                static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS)) == CURLE_OK;
#endif
    // A redirect is answered as a failure, never followed: the bearer token
    // goes only where the caller pointed.
    ok = ok && curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    const auto timeout_ms = std::min<std::chrono::milliseconds::rep>(
        options.timeout.count(), std::numeric_limits<long>::max());
    ok =
        ok && curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms)) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_USERAGENT, "context-governor-http") == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_body) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_POST, 1L) == CURLE_OK;
    if (!ok) throw std::runtime_error(std::string(kPrefix) + "libcurl refused an option");
  }

  // POSTs `request` to base_url + path and returns the parsed answer of a
  // 2xx status. 429 and 5xx are tried again after a growing pause.
  Json post(std::string_view path, const Json& request) {
    const std::string url = options.base_url + std::string(path);
    const std::string payload = request.dump();
    const std::string name = "POST " + std::string(path);
    std::chrono::milliseconds backoff = kFirstBackoff;
    for (int attempt = 0;; ++attempt) {
      received = Answer{};
      if (curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) != CURLE_OK ||
          curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str()) != CURLE_OK ||
          curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(payload.size())) != CURLE_OK) {
        fail(name + " failed: libcurl refused the request");
      }
      const CURLcode code = curl_easy_perform(curl);
      if (code == CURLE_OPERATION_TIMEDOUT) {
        fail(name + " timed out after " + std::to_string(options.timeout.count()) + " ms");
      }
      if (code == CURLE_WRITE_ERROR && received.too_large) {
        fail(name + " answered with a body over " + std::to_string(kMaxBody >> 20) + " MiB");
      }
      if (code != CURLE_OK) fail(name + " failed: " + curl_easy_strerror(code));
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200 && status < 300) break;
      const bool transient = status == 429 || (status >= 500 && status < 600);
      if (transient && attempt < options.retries) {
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, kMostBackoff);
        continue;
      }
      const std::string quoted = excerpt(redact(received.body, api_key));
      fail(name + " answered " + std::to_string(status) + (quoted.empty() ? "" : ": " + quoted));
    }
    Json parsed = Json::parse(received.body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) malformed(path, "not JSON");
    if (!parsed.is_object()) malformed(path, "not a JSON object");
    return parsed;
  }

  // Tokenizes `text`; `special` asks for the model's special tokens (BOS).
  std::vector<TokenId> tokenize(const std::string& text, bool special) {
    Json request = {{"content", text},
                    {"prompt", text},
                    {"add_special", special},
                    {"add_special_tokens", special}};
    if (!options.model.empty()) request["model"] = options.model;
    const Json answer = post(kTokenize, request);
    const auto found = answer.find("tokens");
    if (found == answer.end() || !found->is_array()) malformed(kTokenize, "no \"tokens\" array");
    std::vector<TokenId> tokens;
    tokens.reserve(found->size());
    for (const Json& token : *found) {
      // Integers that JSON writes without a sign are read as unsigned; a
      // negative one, a fraction or anything else is not a token id.
      if (!token.is_number_unsigned() ||
          token.get<std::uint64_t>() > std::numeric_limits<TokenId>::max()) {
        malformed(kTokenize, "a token is not an integer from 0 to 4294967295");
      }
      tokens.push_back(static_cast<TokenId>(token.get<std::uint64_t>()));
    }
    return tokens;
  }

  std::string complete(const std::vector<TokenId>& prompt, std::uint64_t max_tokens) {
    Json request = {{"prompt", prompt}, {"max_tokens", max_tokens}, {"temperature", 0}};
    if (!options.model.empty()) request["model"] = options.model;
    const Json answer = post(kCompletions, request);
    const auto choices = answer.find("choices");
    if (choices == answer.end() || !choices->is_array() || choices->empty() ||
        !(*choices)[0].is_object()) {
      malformed(kCompletions, "no \"choices[0].text\" string");
    }
    const Json& first = (*choices)[0];
    const auto text = first.find("text");
    if (text == first.end() || !text->is_string()) {
      malformed(kCompletions, "no \"choices[0].text\" string");
    }
    return text->get<std::string>();
  }
};

HttpSummariser::HttpSummariser(HttpSummariserOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  HttpSummariserOptions& opts = impl_->options;
  const std::string prefix(kPrefix);
  if (!starts_with_scheme(opts.base_url, "http://") &&
      !starts_with_scheme(opts.base_url, "https://")) {
    throw std::invalid_argument(prefix + "base_url must start with http:// or https://");
  }
  while (!opts.base_url.empty() && opts.base_url.back() == '/') opts.base_url.pop_back();
  const std::size_t host = opts.base_url.find("://") + 3;
  if (host >= opts.base_url.size() || opts.base_url[host] == '/') {
    throw std::invalid_argument(prefix + "base_url names no host");
  }
  if (opts.timeout.count() <= 0) throw std::invalid_argument(prefix + "timeout must be positive");
  if (opts.retries < 0) throw std::invalid_argument(prefix + "retries must not be negative");
  try {
    (void)Json(opts.instruction).dump();
  } catch (const Json::type_error&) {
    throw std::invalid_argument(prefix + "instruction is not valid UTF-8");
  }
  if (!opts.api_key_env.empty()) {
    const char* key = std::getenv(opts.api_key_env.c_str());
    if (key == nullptr || *key == '\0') {
      throw std::invalid_argument(prefix + "environment variable " + opts.api_key_env +
                                  " holds no API key");
    }
    impl_->api_key = key;
    // A line break would let the variable add headers of its own.
    if (impl_->api_key.find_first_of("\r\n") != std::string::npos) {
      throw std::invalid_argument(prefix + "environment variable " + opts.api_key_env +
                                  " holds a line break");
    }
  }
  impl_->setup();
}

HttpSummariser::~HttpSummariser() = default;

TransformResult HttpSummariser::apply(const TransformRequest& request) {
  Impl& impl = *impl_;
  const std::uint64_t n = request.segment.tokens.size();
  if (n == 0) impl.fail("the segment holds no tokens");
  // A summary shorter than the target and than the segment.
  const std::uint64_t max_tokens = std::min(request.target_tokens, n - 1);
  // Nothing may remain: the empty summary, with no call to the server.
  if (max_tokens == 0) return TransformResult{{}, kLossScale};

  if (!impl.instruction_ready) {
    impl.instruction_tokens = impl.tokenize(impl.options.instruction, /*special=*/true);
    impl.instruction_ready = true;
  }
  std::vector<TokenId> prompt;
  prompt.reserve(impl.instruction_tokens.size() + request.segment.tokens.size());
  prompt = impl.instruction_tokens;
  prompt.insert(prompt.end(), request.segment.tokens.begin(), request.segment.tokens.end());

  const std::string text = impl.complete(prompt, max_tokens);
  std::vector<TokenId> summary;
  if (!text.empty()) summary = impl.tokenize(text, /*special=*/false);
  if (summary.size() >= n) {
    impl.fail("the summary holds " + std::to_string(summary.size()) +
              " tokens, not fewer than the segment's " + std::to_string(n));
  }
  const std::uint64_t loss = http_summary_loss(n, summary.size());
  return TransformResult{std::move(summary), loss};
}

}  // namespace Quillon::Core::Orchestration
