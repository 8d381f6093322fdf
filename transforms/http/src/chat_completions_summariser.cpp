#include "context_governor/chat_completions_summariser.h"

#include <algorithm>    // std::min
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint64_t
#include <span>         // std::span
#include <stdexcept>    // std::invalid_argument
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::move, std::pair
#include <vector>       // std::vector

#include "chunked.h"
#include "context_governor/chat.h"  // chat_cut_marker
#include "context_governor/http_summariser.h"  // http_summary_loss
#include "context_governor/server_tokenizer.h"
#include "http_client.h"

namespace Quillon::Core::Orchestration {
namespace {

using Http::Json;

constexpr std::string_view kPrefix = "http summariser: ";
constexpr std::string_view kChat = "/v1/chat/completions";
constexpr std::uint64_t kLossScale = 1000000;
// What a chat template wraps around the two messages of a request (role
// markers, turn separators, the assistant's opening), at most, for the
// templates in common use.
constexpr std::uint64_t kTemplateTokens = 16;
// The lines with which the chat library's transcript starts a message.
constexpr std::string_view kRoles[] = {"system: ", "developer: ", "user: ",
                                       "assistant: ", "tool: ",    "function: "};

bool starts_message(std::string_view line) {
  for (const std::string_view role : kRoles) {
    if (line.starts_with(role)) return true;
  }
  return false;
}

// `text` cut after each line feed; the last line may have none.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

}  // namespace

struct ChatCompletionsSummariser::Impl {
  ChatCompletionsSummariserOptions options;
  ITokenizer& tokenizer;
  std::unique_ptr<ITokenizer> owned;  // `tokenizer`, when the object owns it
  Http::Client client;
  std::uint64_t limit = 0;  // 0 until known
  std::uint64_t fixed = 0;  // 0 until known

  Impl(ChatCompletionsSummariserOptions opts, ITokenizer& tok)
      : options(std::move(opts)),
        tokenizer(tok),
        client(std::string(kPrefix),
               {options.base_url, options.timeout, options.retries, options.api_key_env}),
        limit(options.input_limit) {}

  std::uint64_t count(std::string_view text) { return tokenizer.encode(text).size(); }

  Http::Window window() {
    if (fixed == 0) fixed = count(options.instruction) + kTemplateTokens;
    if (limit == 0) limit = Http::window_from_props(client);
    const Http::Window result{limit, fixed, options.max_depth};
    Http::check_window(client, result);
    return result;
  }

  // The answer to `text` under `instruction`; the key, should the server
  // echo it, is not in it.
  std::string complete(const std::string& text, std::uint64_t max_tokens,
                       const std::string& instruction) {
    Json request = {{"messages", Json::array({{{"role", "system"}, {"content", instruction}},
                                              {{"role", "user"}, {"content", text}}})},
                    {"temperature", 0},
                    {"max_tokens", max_tokens}};
    if (!options.model.empty()) request["model"] = options.model;
    if (options.seed) request["seed"] = *options.seed;
    const Json answer = client.post(kChat, request);
    const auto choices = answer.find("choices");
    const char* const missing = "no \"choices[0].message.content\" string";
    if (choices == answer.end() || !choices->is_array() || choices->empty() ||
        !(*choices)[0].is_object()) {
      client.malformed("POST /v1/chat/completions", missing);
    }
    const auto message = (*choices)[0].find("message");
    if (message == (*choices)[0].end() || !message->is_object()) {
      client.malformed("POST /v1/chat/completions", missing);
    }
    const auto content = message->find("content");
    if (content == message->end() || !content->is_string()) {
      client.malformed("POST /v1/chat/completions", missing);
    }
    return client.redact_secret(content->get<std::string>());
  }

  // The end of `text` (whose tokens are `tokens`) that fits `target` led by
  // the chat library's partial-cut marker, counted as it will be sent; the
  // end alone when the marker leaves no room.
  std::pair<std::string, std::vector<TokenId>> cut(const std::vector<TokenId>& tokens,
                                                   std::uint64_t target) {
    const std::span<const TokenId> all(tokens);
    std::uint64_t kept = std::min<std::uint64_t>(target, tokens.size());
    bool marked = true;
    // The marker's length depends on the count it states, and a decoded
    // end may encode to more tokens than it came from: settle both, a
    // bounded number of times.
    for (int attempt = 0; attempt < 32 && kept > 0; ++attempt) {
      std::string text = marked ? chat_cut_marker(tokens.size() - kept) : std::string();
      const std::uint64_t marker = marked ? count(text) : 0;
      if (marker >= target) {
        marked = false;
        kept = std::min<std::uint64_t>(target, tokens.size());
        continue;
      }
      if (target - marker < kept) {
        kept = target - marker;
        continue;
      }
      text += tokenizer.decode(all.last(static_cast<std::size_t>(kept)));
      std::vector<TokenId> sent = tokenizer.encode(text);
      if (sent.size() <= target) return {std::move(text), std::move(sent)};
      kept -= std::min<std::uint64_t>(kept, sent.size() - target);
    }
    return {};
  }

  // The text engine of the chunked summary.
  struct Engine {
    struct Content {
      std::string text;
      std::vector<TokenId> tokens;  // of `text`
    };
    Impl& impl;

    static std::uint64_t cost(const Content& content) { return content.tokens.size(); }

    // Pieces of `line` that fit `capacity`, cut anywhere: runs of its tokens,
    // shortened while their text encodes to more than the capacity.
    void cut_anywhere(std::string_view line, std::uint64_t capacity,
                      std::vector<Content>& atoms) const {
      const std::vector<TokenId> ids = impl.tokenizer.encode(line);
      std::size_t at = 0;
      while (at < ids.size()) {
        std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, ids.size() - at));
        for (;;) {
          std::string text = impl.tokenizer.decode(std::span(ids).subspan(at, size));
          std::vector<TokenId> tokens = impl.tokenizer.encode(text);
          if (tokens.size() <= capacity || size == 1) {
            atoms.push_back({std::move(text), tokens});
            break;
          }
          size -= std::max<std::size_t>(1, size / 8);
        }
        at += size;
      }
    }

    std::vector<Content> split(const Content& content, std::uint64_t capacity) const {
      // Messages that fit whole, else their lines, else runs of tokens.
      std::vector<std::vector<std::string_view>> messages;
      for (const std::string_view line : lines_of(content.text)) {
        if (messages.empty() || starts_message(line)) messages.emplace_back();
        messages.back().push_back(line);
      }
      std::vector<Content> atoms;
      for (const auto& message : messages) {
        std::string whole;
        for (const std::string_view line : message) whole += line;
        std::vector<TokenId> tokens = impl.tokenizer.encode(whole);
        if (tokens.size() <= capacity) {
          atoms.push_back({std::move(whole), std::move(tokens)});
          continue;
        }
        for (const std::string_view line : message) {
          std::vector<TokenId> line_tokens = impl.tokenizer.encode(line);
          if (line_tokens.size() <= capacity) {
            atoms.push_back({std::string(line), std::move(line_tokens)});
          } else {
            cut_anywhere(line, capacity, atoms);
          }
        }
      }
      // As many consecutive pieces per chunk as fit. Counts of pieces need
      // not add up to the count of their text, so each chunk is counted as
      // it will be sent and given back pieces until it fits.
      std::vector<Content> chunks;
      std::size_t first = 0;
      while (first < atoms.size()) {
        std::size_t end = first;
        std::uint64_t sum = 0;
        while (end < atoms.size() &&
               (end == first || sum + atoms[end].tokens.size() <= capacity)) {
          sum += atoms[end].tokens.size();
          ++end;
        }
        for (;;) {
          std::string text;
          for (std::size_t i = first; i < end; ++i) text += atoms[i].text;
          std::vector<TokenId> tokens = impl.tokenizer.encode(text);
          if (tokens.size() <= capacity || end - first == 1) {
            chunks.push_back({std::move(text), std::move(tokens)});
            break;
          }
          --end;
        }
        first = end;
      }
      return chunks;
    }

    Content ask(const Content& input, std::uint64_t max_tokens,
                const std::string& instruction) const {
      std::string text = impl.complete(input.text, max_tokens, instruction);
      std::vector<TokenId> tokens = impl.tokenizer.encode(text);
      return {std::move(text), std::move(tokens)};
    }

    // One answer; a second, under an instruction that states the length,
    // when the first runs over and the window holds the longer
    // instruction; then the end of the last answer that fits, behind the
    // partial-cut marker.
    Content call(const Content& input, std::uint64_t max_tokens) const {
      Content answer = ask(input, max_tokens, impl.options.instruction);
      if (cost(answer) <= max_tokens) return answer;
      const std::string firmer = impl.options.instruction + "\n\n" + Http::firmer_note(max_tokens);
      if (impl.count(firmer) + kTemplateTokens + cost(input) + max_tokens <= impl.limit) {
        answer = ask(input, max_tokens, firmer);
        if (cost(answer) <= max_tokens) return answer;
      }
      auto [text, tokens] = impl.cut(answer.tokens, max_tokens);
      return {std::move(text), std::move(tokens)};
    }

    Content join(std::vector<Content> parts) const {
      std::string text;
      for (const Content& part : parts) {
        if (!text.empty() && text.back() != '\n') text += '\n';
        text += part.text;
      }
      std::vector<TokenId> tokens = impl.tokenizer.encode(text);
      return {std::move(text), std::move(tokens)};
    }
  };

  // The summary of `text`, whose tokens are `tokens`, to `goal` >= 1 tokens.
  Engine::Content summarise(std::string text, std::vector<TokenId> tokens, std::uint64_t goal) {
    const Http::Window limits = window();
    Engine engine{*this};
    return Http::reduce(engine, client, Engine::Content{std::move(text), std::move(tokens)}, goal,
                        limits);
  }
};

ChatCompletionsSummariser::ChatCompletionsSummariser(ChatCompletionsSummariserOptions options,
                                                     ITokenizer& tokenizer) {
  const std::string prefix(kPrefix);
  if (options.max_depth < 1) throw std::invalid_argument(prefix + "max_depth must be at least 1");
  if (!Http::valid_utf8(options.instruction)) {
    throw std::invalid_argument(prefix + "instruction is not valid UTF-8");
  }
  impl_ = std::make_unique<Impl>(std::move(options), tokenizer);
}

namespace {
ITokenizer& tokenizer_given(const std::unique_ptr<ITokenizer>& tokenizer) {
  if (tokenizer == nullptr) throw std::invalid_argument(std::string(kPrefix) + "no tokenizer given");
  return *tokenizer;
}

std::unique_ptr<ITokenizer> same_server_tokenizer(const ChatCompletionsSummariserOptions& options) {
  ServerTokenizerOptions server;
  server.model = options.model;
  server.timeout = options.timeout;
  server.retries = options.retries;
  server.api_key_env = options.api_key_env;
  return std::make_unique<ServerTokenizer>(options.base_url, std::move(server));
}
}  // namespace

ChatCompletionsSummariser::ChatCompletionsSummariser(ChatCompletionsSummariserOptions options)
    : ChatCompletionsSummariser(options, same_server_tokenizer(options)) {}

ChatCompletionsSummariser::ChatCompletionsSummariser(ChatCompletionsSummariserOptions options,
                                                     std::unique_ptr<ITokenizer> tokenizer)
    : ChatCompletionsSummariser(std::move(options), tokenizer_given(tokenizer)) {
  impl_->owned = std::move(tokenizer);
}

ChatCompletionsSummariser::~ChatCompletionsSummariser() = default;

std::string ChatCompletionsSummariser::summarise(std::string_view text,
                                                 std::uint64_t target_tokens) {
  if (text.empty() || target_tokens == 0) return {};
  std::vector<TokenId> tokens = impl_->tokenizer.encode(text);
  const std::uint64_t n = tokens.size();
  const std::uint64_t goal = std::min(target_tokens, n > 0 ? n - 1 : 0);
  if (goal == 0) return {};
  return impl_->summarise(std::string(text), std::move(tokens), goal).text;
}

TransformResult ChatCompletionsSummariser::apply(const TransformRequest& request) {
  Impl& impl = *impl_;
  const std::uint64_t n = request.segment.tokens.size();
  if (n == 0) impl.client.fail("the segment holds no tokens");
  const std::uint64_t goal = std::min(request.target_tokens, n - 1);
  if (goal == 0) return TransformResult{{}, kLossScale};

  // What is sent is counted as sent: decoding need not give text that
  // encodes to the very same tokens.
  std::string text = impl.tokenizer.decode(request.segment.tokens);
  std::vector<TokenId> sent = impl.tokenizer.encode(text);
  std::vector<TokenId> tokens = impl.summarise(std::move(text), std::move(sent), goal).tokens;
  if (tokens.size() >= n) {
    impl.client.fail("the summary holds " + std::to_string(tokens.size()) +
                     " tokens, not fewer than the segment's " + std::to_string(n));
  }
  const std::uint64_t loss = http_summary_loss(n, tokens.size());
  return TransformResult{std::move(tokens), loss};
}

}  // namespace Quillon::Core::Orchestration
