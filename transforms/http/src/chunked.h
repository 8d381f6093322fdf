// Summarising an input larger than the summariser's own window, shared by
// both engines: the input is cut into consecutive chunks that fit with the
// instruction and the answer room, each chunk is summarised, the summaries
// are joined, and the join is summarised again while it is over the target
// or the window, for at most `max_depth` rounds. The calls come in a fixed
// order, so the same input gives the same requests.
#pragma once

#include <algorithm>  // std::min, std::max
#include <cmath>      // std::ceil
#include <cstdint>    // std::uint64_t
#include <string>     // std::string, std::to_string
#include <utility>    // std::move
#include <vector>     // std::vector

#include "http_client.h"

namespace Quillon::Core::Orchestration::Http {

struct Window {
  std::uint64_t limit = 0;  // tokens one request may hold, prompt and answer together
  std::uint64_t fixed = 0;  // what every request spends besides the input: the instruction
  int max_depth = 3;        // rounds at most
};

// Checks that a window leaves room for an input and an answer.
inline void check_window(Client& client, const Window& window) {
  if (window.limit < window.fixed + 2) {
    client.fail("the input limit of " + std::to_string(window.limit) +
                " tokens leaves no room beside the instruction's " + std::to_string(window.fixed));
  }
}

// The answer room of one chunk of `size` tokens, in a round that brings
// `total` tokens towards `goal`: its share of the goal, rounded up, at least
// 1 and at most `room` and size - 1.
inline std::uint64_t chunk_answer(std::uint64_t size, std::uint64_t total, std::uint64_t goal,
                                  std::uint64_t room) {
  const double share = std::ceil(static_cast<double>(size) * static_cast<double>(goal) /
                                 static_cast<double>(total));
  const std::uint64_t wanted =
      share >= 1.8e19 ? room : std::max<std::uint64_t>(1, static_cast<std::uint64_t>(share));
  return std::min({wanted, room, size - 1});
}

// What a second request adds when an answer ran over its length. The length
// is stated in words, which models can see, at three words to four tokens.
inline std::string firmer_note(std::uint64_t max_tokens) {
  const std::uint64_t words = std::max<std::uint64_t>(1, max_tokens / 4 * 3 + max_tokens % 4 * 3 / 4);
  return "Your previous answer was too long. Answer in at most " + std::to_string(words) +
         " words.";
}

// Engine provides:
//   using Content = ...;
//   std::uint64_t cost(const Content&);                          // tokens
//   std::vector<Content> split(const Content&, std::uint64_t capacity);
//   Content call(const Content& input, std::uint64_t max_tokens);  // one request
//   Content join(std::vector<Content> parts);
// `goal` is at least 1. Returns what the last round produced; the caller
// checks that it is shorter than the segment.
template <class Engine>
typename Engine::Content reduce(Engine& engine, Client& client, typename Engine::Content input,
                                std::uint64_t goal, const Window& window) {
  using Content = typename Engine::Content;
  const std::uint64_t room = window.limit - window.fixed;
  Content current = std::move(input);
  for (int round = 1; round <= window.max_depth; ++round) {
    const std::uint64_t total = engine.cost(current);
    if (total <= 1) return current;
    const std::uint64_t target = std::min(goal, total - 1);
    const std::string round_name = round == 1 ? "" : "round " + std::to_string(round);
    if (total + target <= room) {
      const Scope scope(client, round == 1 ? "" : round_name + ": ");
      return engine.call(current, target);
    }
    // Half the window, at most, answers; the rest holds the chunk.
    const std::uint64_t answer_room = std::max<std::uint64_t>(1, std::min(target, room / 2));
    std::vector<Content> chunks = engine.split(current, room - answer_room);
    std::vector<Content> summaries;
    summaries.reserve(chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const std::uint64_t size = engine.cost(chunks[i]);
      if (size <= 1) {  // nothing a summary could shorten
        summaries.push_back(std::move(chunks[i]));
        continue;
      }
      const Scope scope(client, (round == 1 ? "" : round_name + ", ") + "chunk " +
                                    std::to_string(i + 1) + " of " +
                                    std::to_string(chunks.size()) + ": ");
      summaries.push_back(
          engine.call(chunks[i], chunk_answer(size, total, target, answer_room)));
    }
    Content joined = engine.join(std::move(summaries));
    const std::uint64_t joined_cost = engine.cost(joined);
    // A round that did not shorten its input would not converge.
    if (joined_cost >= total) return joined;
    current = std::move(joined);
    if (joined_cost <= goal && joined_cost <= room) break;
  }
  return current;
}

}  // namespace Quillon::Core::Orchestration::Http

namespace Quillon::Core::Orchestration::Http {

// The window a llama.cpp server reports in GET /props: the context of one
// slot ("default_generation_settings.n_ctx"), else the server's "n_ctx".
// Fails, saying to set the limit, when the server reports none.
inline std::uint64_t window_from_props(Client& client) {
  Json props;
  const std::string failure = client.try_get("/props", props);
  if (failure.empty()) {
    const auto settings = props.find("default_generation_settings");
    for (const Json* holder : {settings != props.end() ? &*settings : nullptr, &props}) {
      if (holder == nullptr || !holder->is_object()) continue;
      const auto n_ctx = holder->find("n_ctx");
      if (n_ctx != holder->end() && n_ctx->is_number_unsigned() &&
          n_ctx->get<std::uint64_t>() > 0) {
        return n_ctx->get<std::uint64_t>();
      }
    }
  }
  client.fail("the input limit is not set and " +
              (failure.empty() ? std::string("GET /props names no n_ctx") : failure) +
              "; set the input limit");
}

}  // namespace Quillon::Core::Orchestration::Http
