#include "http_client.h"

#include <algorithm>  // std::min
#include <cstdint>    // std::uint64_t
#include <cstdlib>    // std::getenv
#include <limits>     // std::numeric_limits
#include <new>        // std::bad_alloc
#include <stdexcept>  // std::invalid_argument, std::runtime_error
#include <thread>     // std::this_thread::sleep_for
#include <utility>    // std::move

namespace Quillon::Core::Orchestration::Http {
namespace {

// How much of an error body a message quotes.
constexpr std::size_t kExcerpt = 200;
constexpr std::string_view kRedacted = "[redacted]";
constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kMostBackoff{2000};
// What one parsed value costs at least: the value itself, and its share of
// a container's spare capacity; an object member adds its map node.
constexpr std::size_t kValueCost = 2 * sizeof(Json);
constexpr std::size_t kMemberCost = 64 + sizeof(std::string);

// libcurl's global state is set up once per process and never torn down:
// other code in the process may use libcurl as well.
void start_curl(const std::string& prefix) {
  static const CURLcode started = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (started != CURLE_OK) {
    throw std::runtime_error(prefix + "libcurl failed to start: " + curl_easy_strerror(started));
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

// Replaces every occurrence of `secret` in `text`: the last line of defence
// for messages that quote no body but might still name what the key is in.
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

// Builds the document as nlohmann's own DOM parser does, but stops at the
// first value past the depth or memory bound, so a hostile answer costs
// neither the time nor the memory of parsing all of it.
class BoundedSax {
 public:
  explicit BoundedSax(Json& root) : dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return charge(0) && dom_.null(); }
  bool boolean(bool value) { return charge(0) && dom_.boolean(value); }
  bool number_integer(Json::number_integer_t value) {
    return charge(0) && dom_.number_integer(value);
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    return charge(0) && dom_.number_unsigned(value);
  }
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    return charge(0) && dom_.number_float(value, text);
  }
  bool string(Json::string_t& value) {
    return charge(sizeof(std::string) + value.size()) && dom_.string(value);
  }
  bool binary(Json::binary_t& value) { return charge(value.size()) && dom_.binary(value); }
  bool start_object(std::size_t size) { return open() && dom_.start_object(size); }
  bool key(Json::string_t& value) {
    return charge(kMemberCost + value.size()) && dom_.key(value);
  }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return open() && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& error) {
    if (failure_.empty()) failure_ = "not JSON";
    return dom_.parse_error(position, token, error);
  }

  [[nodiscard]] const std::string& failure() const { return failure_; }

 private:
  bool charge(std::size_t bytes) {
    used_ += kValueCost + bytes;
    if (used_ <= kMaxParsedBytes) return true;
    failure_ = "larger than " + std::to_string(kMaxParsedBytes >> 20) + " MiB once parsed";
    return false;
  }
  bool open() {
    if (++depth_ > kMaxDepth) {
      failure_ = "nested deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    return charge(0);
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
  std::size_t used_ = 0;
  std::string failure_;
};

}  // namespace

bool valid_utf8(const std::string& text) {
  try {
    (void)Json(text).dump();
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

std::string parse_bounded(std::string_view body, Json& out) {
  Json parsed;
  BoundedSax sax(parsed);
  const bool ok = Json::sax_parse(body, &sax, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return sax.failure().empty() ? "not JSON" : sax.failure();
  if (!parsed.is_object()) return "not a JSON object";
  out = std::move(parsed);
  return {};
}

Client::Client(std::string prefix, ClientSettings settings)
    : prefix_(std::move(prefix)), settings_(std::move(settings)) {
  std::string& url = settings_.base_url;
  const bool http = starts_with_scheme(url, "http://");
  if (!http && !starts_with_scheme(url, "https://")) {
    throw std::invalid_argument(prefix_ + "base_url must start with http:// or https://");
  }
  // The scheme's own slashes stay, so "http://" names no host.
  const std::size_t host = http ? 7 : 8;
  while (url.size() > host && url.back() == '/') url.pop_back();
  if (host >= url.size() || url[host] == '/') {
    throw std::invalid_argument(prefix_ + "base_url names no host");
  }
  if (settings_.timeout.count() <= 0) {
    throw std::invalid_argument(prefix_ + "timeout must be positive");
  }
  if (settings_.retries < 0) throw std::invalid_argument(prefix_ + "retries must not be negative");
  if (!settings_.api_key_env.empty()) {
    const char* key = std::getenv(settings_.api_key_env.c_str());
    if (key == nullptr || *key == '\0') {
      throw std::invalid_argument(prefix_ + "environment variable " + settings_.api_key_env +
                                  " holds no API key");
    }
    api_key_ = key;
    // A line break would let the variable add headers of its own.
    if (api_key_.find_first_of("\r\n") != std::string::npos) {
      throw std::invalid_argument(prefix_ + "environment variable " + settings_.api_key_env +
                                  " holds a line break");
    }
  }

  start_curl(prefix_);
  curl_ = curl_easy_init();
  if (curl_ == nullptr) throw std::runtime_error(prefix_ + "libcurl failed to start");
  const auto add_header = [this](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers_, line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    headers_ = grown;
  };
  add_header("Content-Type: application/json");
  add_header("Accept: application/json");
  // An empty Expect stops libcurl from waiting for "100 Continue" before
  // sending a large prompt, which servers that do not send it would delay.
  add_header("Expect:");
  if (!api_key_.empty()) add_header("Authorization: Bearer " + api_key_);

  bool ok = curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_) == CURLE_OK;
  // Timeouts must not use signals: the object may live on any thread.
  ok = ok && curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
#if LIBCURL_VERSION_NUM >= 0x075500
  ok = ok && curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok = ok && curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
#else
  ok = ok && curl_easy_setopt(curl_, CURLOPT_PROTOCOLS,
                              static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS)) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS,
                              static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS)) == CURLE_OK;
#endif
  // A redirect is answered as a failure, never followed: the bearer token
  // goes only where the caller pointed.
  ok = ok && curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  const auto timeout_ms = std::min<std::chrono::milliseconds::rep>(
      settings_.timeout.count(), std::numeric_limits<long>::max());
  ok = ok && curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms)) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl_, CURLOPT_USERAGENT, "context-governor-http") == CURLE_OK;
  ok = ok && curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &append_body) == CURLE_OK;
  if (!ok) throw std::runtime_error(prefix_ + "libcurl refused an option");
}

Client::~Client() {
  for (CURL* handle : pool_) curl_easy_cleanup(handle);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
  if (headers_ != nullptr) curl_slist_free_all(headers_);
}

void Client::fail(std::string_view what) const {
  throw std::runtime_error(redact(prefix_ + scope_ + std::string(what), api_key_));
}

std::string Client::redact_secret(std::string text) const {
  return redact(std::move(text), api_key_);
}

void Client::malformed(std::string_view request_name, std::string_view what) const {
  fail(std::string(request_name) + " answered with a malformed body: " + std::string(what));
}

std::string Client::exchange(std::string_view path, const Json* request, Json& out) {
  const std::string url = settings_.base_url + std::string(path);
  // Text that is not UTF-8 (a decoded run of tokens may end inside a
  // character) is sent with U+FFFD in place of its bad bytes.
  const std::string payload =
      request != nullptr ? request->dump(-1, ' ', false, Json::error_handler_t::replace)
                         : std::string();
  const std::string name = (request != nullptr ? "POST " : "GET ") + std::string(path);
  std::chrono::milliseconds backoff = kFirstBackoff;
  Answer received;
  for (int attempt = 0;; ++attempt) {
    received = Answer{};
    bool ok = curl_easy_setopt(curl_, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &received) == CURLE_OK;
    if (request != nullptr) {
      ok = ok && curl_easy_setopt(curl_, CURLOPT_POST, 1L) == CURLE_OK &&
           curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, payload.c_str()) == CURLE_OK &&
           curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE,
                            static_cast<curl_off_t>(payload.size())) == CURLE_OK;
    } else {
      ok = ok && curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    }
    if (!ok) return name + " failed: libcurl refused the request";
    const CURLcode code = curl_easy_perform(curl_);
    if (code == CURLE_OPERATION_TIMEDOUT) {
      return name + " timed out after " + std::to_string(settings_.timeout.count()) + " ms";
    }
    if (code == CURLE_WRITE_ERROR && received.too_large) {
      return name + " answered with a body over " + std::to_string(kMaxBody >> 20) + " MiB";
    }
    if (code != CURLE_OK) return name + " failed: " + curl_easy_strerror(code);
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300) break;
    const bool transient = status == 429 || (status >= 500 && status < 600);
    if (transient && attempt < settings_.retries) {
      std::this_thread::sleep_for(backoff);
      backoff = std::min(backoff * 2, kMostBackoff);
      continue;
    }
    const std::string answered = name + " answered " + std::to_string(status);
    // A server may echo the key in forms no search can catch (escaped,
    // URL-encoded, masked but for a prefix): with a key set, the body is
    // never quoted.
    if (!api_key_.empty()) {
      return received.body.empty() ? answered
                                   : answered + " (body not shown while an API key is set)";
    }
    const std::string quoted = excerpt(received.body);
    return quoted.empty() ? answered : answered + ": " + quoted;
  }
  const std::string problem = parse_bounded(received.body, out);
  if (!problem.empty()) return name + " answered with a malformed body: " + problem;
  return {};
}

Json Client::post(std::string_view path, const Json& request) {
  Json out;
  const std::string failure = exchange(path, &request, out);
  if (!failure.empty()) fail(failure);
  return out;
}

std::vector<Json> Client::post_many(std::string_view path, std::span<const Json> requests,
                                    std::size_t connections) {
  std::vector<Json> answers(requests.size());
  std::vector<char> done(requests.size(), 0);
  if (requests.size() > 1 && connections > 1) {
    exchange_many(path, requests, connections, answers, done);
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (done[i] == 0) answers[i] = post(path, requests[i]);
  }
  return answers;
}

void Client::exchange_many(std::string_view path, std::span<const Json> requests,
                           std::size_t connections, std::vector<Json>& answers,
                           std::vector<char>& done) {
  if (multi_ == nullptr) {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return;
  }
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(connections));
  while (pool_.size() < std::min(connections, requests.size())) {
    CURL* handle = curl_easy_duphandle(curl_);
    if (handle == nullptr) break;
    pool_.push_back(handle);
  }
  const std::string url = settings_.base_url + std::string(path);
  struct Slot {
    CURL* handle = nullptr;
    std::size_t index = 0;
    std::string payload;
    Answer answer;
  };
  std::vector<Slot> slots(std::min({pool_.size(), connections, requests.size()}));
  std::size_t next = 0;
  std::size_t active = 0;
  // Starts the next request on `slot`; one libcurl refuses is left to post().
  const auto start = [&](Slot& slot) {
    while (next < requests.size()) {
      slot.index = next++;
      slot.payload = requests[slot.index].dump(-1, ' ', false, Json::error_handler_t::replace);
      slot.answer = Answer{};
      const bool ok =
          curl_easy_setopt(slot.handle, CURLOPT_URL, url.c_str()) == CURLE_OK &&
          curl_easy_setopt(slot.handle, CURLOPT_WRITEDATA, &slot.answer) == CURLE_OK &&
          curl_easy_setopt(slot.handle, CURLOPT_PRIVATE, &slot) == CURLE_OK &&
          curl_easy_setopt(slot.handle, CURLOPT_POST, 1L) == CURLE_OK &&
          curl_easy_setopt(slot.handle, CURLOPT_POSTFIELDS, slot.payload.c_str()) == CURLE_OK &&
          curl_easy_setopt(slot.handle, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(slot.payload.size())) == CURLE_OK &&
          curl_multi_add_handle(multi_, slot.handle) == CURLM_OK;
      if (ok) {
        ++active;
        return;
      }
    }
  };
  for (std::size_t i = 0; i < slots.size(); ++i) {
    slots[i].handle = pool_[i];
    start(slots[i]);
  }
  while (active > 0) {
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* handle = message->easy_handle;
      const CURLcode result = message->data.result;
      Slot* slot = nullptr;
      curl_easy_getinfo(handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&slot));
      long status = 0;
      curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
      curl_multi_remove_handle(multi_, handle);
      --active;
      if (result == CURLE_OK && status >= 200 && status < 300 &&
          parse_bounded(slot->answer.body, answers[slot->index]).empty()) {
        done[slot->index] = 1;
      }
      start(*slot);
    }
    if (active > 0 && curl_multi_poll(multi_, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
  }
  // Whatever is still under way after a failure of libcurl's own is left
  // to post().
  for (Slot& slot : slots) curl_multi_remove_handle(multi_, slot.handle);
}

Json Client::get(std::string_view path) {
  Json out;
  const std::string failure = exchange(path, nullptr, out);
  if (!failure.empty()) fail(failure);
  return out;
}

std::string Client::try_get(std::string_view path, Json& out) {
  return redact(exchange(path, nullptr, out), api_key_);
}

std::vector<TokenId> Client::read_tokens(const Json& answer, std::string_view request_name) const {
  const auto found = answer.find("tokens");
  if (found == answer.end() || !found->is_array()) malformed(request_name, "no \"tokens\" array");
  std::vector<TokenId> tokens;
  tokens.reserve(found->size());
  for (const Json& token : *found) {
    // Integers that JSON writes without a sign are read as unsigned; a
    // negative one, a fraction or anything else is not a token id.
    if (!token.is_number_unsigned() ||
        token.get<std::uint64_t>() > std::numeric_limits<TokenId>::max()) {
      malformed(request_name, "a token is not an integer from 0 to 4294967295");
    }
    tokens.push_back(static_cast<TokenId>(token.get<std::uint64_t>()));
  }
  return tokens;
}

}  // namespace Quillon::Core::Orchestration::Http
