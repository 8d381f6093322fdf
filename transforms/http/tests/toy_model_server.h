// A toy model server for the tests, on 127.0.0.1, built with cpp-httplib.
// It speaks the llama.cpp dialect, or vLLM's, and the OpenAI-compatible chat
// completions endpoint, with a small window of its own that it enforces.
//
// The toy model: the word "wN" is token N, "summarise:" is token 1000, any
// other word 1001, and BOS (999) leads when special tokens are asked for.
//   POST /tokenize, /detokenize: as llama.cpp, or as vLLM with `vllm_style`
//     (which also states the window as "max_model_len").
//   GET /props: {"default_generation_settings": {"n_ctx": window}}; 404 when
//     the window is 0 or the server is vLLM-style.
//   POST /v1/completions: the first max_tokens words of what follows BOS
//     and the instruction.
//   POST /v1/chat/completions: the first max_tokens words of the user
//     message.
// A request whose prompt (counted in words, plus 16 for a chat template)
// and max_tokens exceed the window is refused with 400.
#pragma once

#include <httplib.h>

#include <chrono>              // std::chrono
#include <condition_variable>  // std::condition_variable
#include <cstddef>             // std::size_t
#include <deque>               // std::deque
#include <map>                 // std::map
#include <mutex>               // std::mutex
#include <nlohmann/json.hpp>
#include <sstream>  // std::istringstream
#include <string>   // std::string
#include <thread>   // std::thread
#include <vector>   // std::vector

#include "context_governor/segment.h"

namespace Quillon::Core::Orchestration::Testing {

using Json = nlohmann::json;

inline constexpr char kInstruction[] = "summarise:";
inline constexpr TokenId kBos = 999;
inline constexpr TokenId kInstructionToken = 1000;
inline constexpr TokenId kUnknownToken = 1001;
inline constexpr std::size_t kChatTemplate = 16;

// A canned answer that replaces the toy model's for one request.
struct Reply {
  int status = 200;
  std::string body{};
  std::string location{};           // a Location header when not empty
  bool echo_authorization = false;  // append the request's Authorization header to body
  std::string tail{};               // appended after the echoed header
  bool hang = false;                // answer only when the server stops
  bool pass = false;                // let the toy model answer this one
};

struct Seen {
  std::string path;
  Json body;  // null for a GET
  std::string authorization;
};

inline std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

class ToyModelServer {
 public:
  explicit ToyModelServer(bool vllm_style = false, std::size_t window = 4096)
      : vllm_style_(vllm_style), window_(window) {
    using namespace std::chrono_literals;
    server_.set_keep_alive_timeout(1);
    // As a model server does, a connection serves many requests, not the
    // library's default of 5: clients that keep theirs open are not made to
    // connect again and again.
    server_.set_keep_alive_max_count(1000);
    server_.set_tcp_nodelay(true);  // no delayed-ACK stalls between requests
    for (const char* path :
         {"/tokenize", "/detokenize", "/v1/completions", "/v1/chat/completions"}) {
      server_.Post(path, [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
      });
    }
    server_.Get("/props", [this](const httplib::Request& request, httplib::Response& response) {
      handle(request, response);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only ends a loop that has started.
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }

  ~ToyModelServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    server_.stop();
    thread_.join();
  }

  ToyModelServer(const ToyModelServer&) = delete;
  ToyModelServer& operator=(const ToyModelServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The next request to `path` gets `reply`; several queue up in order.
  void script(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    scripted_[path].push_back(std::move(reply));
  }

  [[nodiscard]] std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  [[nodiscard]] std::size_t seen_on(const std::string& path) const {
    std::size_t count = 0;
    for (const Seen& request : seen()) count += request.path == path ? 1u : 0u;
    return count;
  }

  // The bodies of the requests to `path`, in order.
  [[nodiscard]] std::vector<Json> bodies_on(const std::string& path) const {
    std::vector<Json> bodies;
    for (const Seen& request : seen()) {
      if (request.path == path) bodies.push_back(request.body);
    }
    return bodies;
  }

 private:
  void handle(const httplib::Request& request, httplib::Response& response) {
    using namespace std::chrono_literals;
    std::unique_lock lock(mutex_);
    seen_.push_back({request.path,
                     request.method == "GET" ? Json() : Json::parse(request.body, nullptr, false),
                     request.get_header_value("Authorization")});
    auto& queue = scripted_[request.path];
    if (!queue.empty()) {
      Reply reply = std::move(queue.front());
      queue.pop_front();
      if (!reply.pass) {
        if (reply.hang) wake_.wait_for(lock, 10s, [this] { return stopping_; });
        if (reply.echo_authorization) {
          reply.body += request.get_header_value("Authorization") + reply.tail;
        }
        if (!reply.location.empty()) response.set_header("Location", reply.location);
        response.status = reply.status;
        response.set_content(reply.body, "application/json");
        return;
      }
    }
    const Json body = seen_.back().body;
    lock.unlock();
    if (request.path == "/tokenize") {
      tokenize(body, response);
    } else if (request.path == "/detokenize") {
      detokenize(body, response);
    } else if (request.path == "/props") {
      props(response);
    } else if (request.path == "/v1/completions") {
      complete(body, response);
    } else {
      chat(body, response);
    }
  }

  static void refuse(httplib::Response& response, const std::string& why) {
    response.status = 400;
    response.set_content(Json{{"error", why}}.dump(), "application/json");
  }

  bool over_window(std::size_t prompt, std::size_t max_tokens) const {
    return window_ != 0 && prompt + max_tokens > window_;
  }

  void tokenize(const Json& body, httplib::Response& response) const {
    std::vector<TokenId> tokens;
    if (body.value("add_special", false)) tokens.push_back(kBos);
    for (const std::string& word : words_of(body.value("content", std::string()))) {
      if (word == kInstruction) {
        tokens.push_back(kInstructionToken);
      } else if (word.size() > 1 && word[0] == 'w' &&
                 word.find_first_not_of("0123456789", 1) == std::string::npos) {
        tokens.push_back(static_cast<TokenId>(std::stoul(word.substr(1))));
      } else {
        tokens.push_back(kUnknownToken);
      }
    }
    Json answer = {{"tokens", tokens}};
    if (vllm_style_) {
      answer["count"] = tokens.size();
      answer["max_model_len"] = window_;
    }
    response.set_content(answer.dump(), "application/json");
  }

  void detokenize(const Json& body, httplib::Response& response) const {
    std::string text;
    for (const TokenId token : body.at("tokens").get<std::vector<TokenId>>()) {
      if (token == kBos) continue;
      if (!text.empty()) text += ' ';
      if (token == kInstructionToken) {
        text += kInstruction;
      } else if (token < kBos) {
        text += "w" + std::to_string(token);
      } else {
        text += "?";
      }
    }
    const Json answer = {{vllm_style_ ? "prompt" : "content", text}};
    response.set_content(answer.dump(), "application/json");
  }

  void props(httplib::Response& response) const {
    if (window_ == 0 || vllm_style_) {
      response.status = 404;
      return;
    }
    const Json answer = {{"default_generation_settings", {{"n_ctx", window_}}},
                         {"total_slots", 1}};
    response.set_content(answer.dump(), "application/json");
  }

  void complete(const Json& body, httplib::Response& response) const {
    const auto prompt = body.at("prompt").get<std::vector<TokenId>>();
    if (prompt.size() < 2 || prompt[0] != kBos || prompt[1] != kInstructionToken) {
      refuse(response, "the prompt does not start with the instruction");
      return;
    }
    const auto max_tokens = body.at("max_tokens").get<std::size_t>();
    if (over_window(prompt.size(), max_tokens)) {
      refuse(response, "the request exceeds the context size");
      return;
    }
    std::string text;
    for (std::size_t i = 2; i < prompt.size() && i - 2 < max_tokens; ++i) {
      text += (text.empty() ? "w" : " w") + std::to_string(prompt[i]);
    }
    const Json answer = {{"choices", Json::array({{{"text", text}, {"index", 0}}})}};
    response.set_content(answer.dump(), "application/json");
  }

  void chat(const Json& body, httplib::Response& response) const {
    const Json& messages = body.at("messages");
    if (messages.size() != 2 || messages[0].at("role") != "system" ||
        messages[1].at("role") != "user") {
      refuse(response, "expected a system and a user message");
      return;
    }
    const std::vector<std::string> system = words_of(messages[0].at("content"));
    const std::vector<std::string> user = words_of(messages[1].at("content"));
    const auto max_tokens = body.at("max_tokens").get<std::size_t>();
    if (over_window(system.size() + user.size() + kChatTemplate, max_tokens)) {
      refuse(response, "the request exceeds the context size");
      return;
    }
    std::string text;
    for (std::size_t i = 0; i < user.size() && i < max_tokens; ++i) {
      text += (text.empty() ? "" : " ") + user[i];
    }
    const Json answer = {
        {"choices", Json::array({{{"index", 0},
                                  {"message", {{"role", "assistant"}, {"content", text}}},
                                  {"finish_reason", "stop"}}})}};
    response.set_content(answer.dump(), "application/json");
  }

  bool vllm_style_;
  std::size_t window_;
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, std::deque<Reply>> scripted_;
  std::vector<Seen> seen_;
};

}  // namespace Quillon::Core::Orchestration::Testing
