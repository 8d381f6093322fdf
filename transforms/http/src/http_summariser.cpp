#include "context_governor/http_summariser.h"

#include <algorithm>  // std::min
#include <cstddef>    // std::size_t
#include <cstdint>    // std::uint64_t
#include <stdexcept>  // std::invalid_argument
#include <string>     // std::string
#include <utility>    // std::move
#include <vector>     // std::vector

#include "chunked.h"
#include "context_governor/chat.h"             // chat_cut_marker
#include "context_governor/text_summariser.h"  // text_summary_loss
#include "http_client.h"

namespace Quillon::Core::Orchestration {
namespace {

using Http::Json;

constexpr std::string_view kPrefix = "http summariser: ";
constexpr std::string_view kTokenize = "/tokenize";
constexpr std::string_view kCompletions = "/v1/completions";
constexpr std::uint64_t kLossScale = 1000000;

Http::ClientSettings settings_of(const HttpSummariserOptions& options) {
  return {options.base_url, options.timeout, options.retries, options.api_key_env};
}

}  // namespace

std::uint64_t http_summary_loss(std::uint64_t original_tokens,
                                std::uint64_t summary_tokens) noexcept {
  // The chat library's text summaries declare their loss in the same unit.
  return text_summary_loss(original_tokens, summary_tokens);
}

struct HttpSummariser::Impl {
  HttpSummariserOptions options;
  Http::Client client;
  std::vector<TokenId> instruction_tokens;
  bool instruction_ready = false;
  std::uint64_t limit = 0;  // 0 until known

  explicit Impl(HttpSummariserOptions opts)
      : options(std::move(opts)), client(std::string(kPrefix), settings_of(options)) {}

  // Tokenizes `text`; `special` asks for the model's special tokens (BOS).
  std::vector<TokenId> tokenize(const std::string& text, bool special, Json* answer_out = nullptr) {
    Json request = {{"content", text},
                    {"prompt", text},
                    {"add_special", special},
                    {"add_special_tokens", special}};
    if (!options.model.empty()) request["model"] = options.model;
    Json answer = client.post(kTokenize, request);
    std::vector<TokenId> tokens = client.read_tokens(answer, "POST /tokenize");
    if (answer_out != nullptr) *answer_out = std::move(answer);
    return tokens;
  }

  std::string complete(const std::vector<TokenId>& prompt, std::uint64_t max_tokens) {
    Json request = {{"prompt", prompt}, {"max_tokens", max_tokens}, {"temperature", 0}};
    if (!options.model.empty()) request["model"] = options.model;
    const Json answer = client.post(kCompletions, request);
    const auto choices = answer.find("choices");
    if (choices == answer.end() || !choices->is_array() || choices->empty() ||
        !(*choices)[0].is_object()) {
      client.malformed("POST /v1/completions", "no \"choices[0].text\" string");
    }
    const Json& first = (*choices)[0];
    const auto text = first.find("text");
    if (text == first.end() || !text->is_string()) {
      client.malformed("POST /v1/completions", "no \"choices[0].text\" string");
    }
    return text->get<std::string>();
  }

  // The instruction's tokens and the window, asked for once.
  void prepare() {
    if (!instruction_ready) {
      Json answer;
      instruction_tokens = tokenize(options.instruction, /*special=*/true, &answer);
      instruction_ready = true;
      // vLLM states its window in every tokenization.
      const auto reported = answer.find("max_model_len");
      if (limit == 0 && reported != answer.end() && reported->is_number_unsigned()) {
        limit = reported->get<std::uint64_t>();
      }
    }
    if (limit == 0) limit = Http::window_from_props(client);
  }

  // The answer to instruction, `input` and `note`, as tokens; the key, should
  // the server echo it, is not among them.
  std::vector<TokenId> answer(const std::vector<TokenId>& input, std::uint64_t max_tokens,
                              const std::vector<TokenId>& note) {
    std::vector<TokenId> prompt;
    prompt.reserve(instruction_tokens.size() + input.size() + note.size());
    prompt = instruction_tokens;
    prompt.insert(prompt.end(), input.begin(), input.end());
    prompt.insert(prompt.end(), note.begin(), note.end());
    const std::string text = client.redact_secret(complete(prompt, max_tokens));
    if (text.empty()) return {};
    return tokenize(text, /*special=*/false);
  }

  // The end of `tokens` that fits `target` led by the chat library's
  // partial-cut marker, or the end alone when the marker leaves no room.
  std::vector<TokenId> cut(const std::vector<TokenId>& tokens, std::uint64_t target) {
    std::uint64_t kept = std::min<std::uint64_t>(target, tokens.size());
    // The marker's length depends on the count it states: settle both.
    for (int attempt = 0; attempt < 16 && kept > 0; ++attempt) {
      std::vector<TokenId> marked =
          tokenize(chat_cut_marker(tokens.size() - kept), /*special=*/false);
      if (marked.size() >= target) break;
      if (target - marked.size() < kept) {
        kept = target - marked.size();
        continue;
      }
      marked.insert(marked.end(), tokens.end() - static_cast<std::ptrdiff_t>(kept), tokens.end());
      return marked;
    }
    return {tokens.end() - static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(target, tokens.size())),
            tokens.end()};
  }

  // The token engine of the chunked summary: chunks are equal runs of
  // token ids (the text, and so its lines, is not known here).
  struct Engine {
    using Content = std::vector<TokenId>;
    Impl& impl;

    static std::uint64_t cost(const Content& content) { return content.size(); }
    static std::vector<Content> split(const Content& content, std::uint64_t capacity) {
      const std::uint64_t count = (content.size() + capacity - 1) / capacity;
      std::vector<Content> chunks;
      chunks.reserve(count);
      std::size_t at = 0;
      for (std::uint64_t i = 0; i < count; ++i) {
        // Sizes differ by at most one token, the longer ones first.
        const std::uint64_t size = content.size() / count + (i < content.size() % count ? 1 : 0);
        chunks.emplace_back(content.begin() + static_cast<std::ptrdiff_t>(at),
                            content.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
      }
      return chunks;
    }
    // One answer; a second, with a note on its length after the input, when
    // the first runs over and the window holds the note; then the end of the
    // last answer that fits, behind the partial-cut marker.
    Content call(const Content& input, std::uint64_t max_tokens) {
      Content answer = impl.answer(input, max_tokens, {});
      if (answer.size() <= max_tokens) return answer;
      const std::vector<TokenId> note =
          impl.tokenize("\n\n" + Http::firmer_note(max_tokens) + "\n", /*special=*/false);
      if (impl.instruction_tokens.size() + input.size() + note.size() + max_tokens <= impl.limit) {
        answer = impl.answer(input, max_tokens, note);
        if (answer.size() <= max_tokens) return answer;
      }
      return impl.cut(answer, max_tokens);
    }
    static Content join(std::vector<Content> parts) {
      Content joined;
      for (Content& part : parts) joined.insert(joined.end(), part.begin(), part.end());
      return joined;
    }
  };
};

HttpSummariser::HttpSummariser(HttpSummariserOptions options) {
  const std::string prefix(kPrefix);
  if (options.max_depth < 1) throw std::invalid_argument(prefix + "max_depth must be at least 1");
  if (!Http::valid_utf8(options.instruction)) {
    throw std::invalid_argument(prefix + "instruction is not valid UTF-8");
  }
  impl_ = std::make_unique<Impl>(std::move(options));
  impl_->limit = impl_->options.input_limit;
}

HttpSummariser::~HttpSummariser() = default;

TransformResult HttpSummariser::apply(const TransformRequest& request) {
  Impl& impl = *impl_;
  const std::uint64_t n = request.segment.tokens.size();
  if (n == 0) impl.client.fail("the segment holds no tokens");
  // A summary shorter than the target and than the segment.
  const std::uint64_t goal = std::min(request.target_tokens, n - 1);
  // Nothing may remain: the empty summary, with no call to the server.
  if (goal == 0) return TransformResult{{}, kLossScale};

  impl.prepare();
  const Http::Window window{impl.limit, impl.instruction_tokens.size(), impl.options.max_depth};
  Http::check_window(impl.client, window);
  Impl::Engine engine{impl};
  std::vector<TokenId> summary =
      Http::reduce(engine, impl.client, request.segment.tokens, goal, window);
  if (summary.size() >= n) {
    impl.client.fail("the summary holds " + std::to_string(summary.size()) +
                     " tokens, not fewer than the segment's " + std::to_string(n));
  }
  const std::uint64_t loss = http_summary_loss(n, summary.size());
  return TransformResult{std::move(summary), loss};
}

}  // namespace Quillon::Core::Orchestration
