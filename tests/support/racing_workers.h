// Two worker processes govern the same request at the same moment through a
// durable store, with a summariser whose output differs from one call to
// the next. Each worker's summariser waits, inside apply, until the other's
// is there too: both looked the record up and found nothing, both made a
// summary, and the slower commit meets the faster one's record. Shared by
// the SQLite and PostgreSQL stores' tests.
#pragma once

#include <unistd.h>  // pipe, read, write, close

#include <cstdint>     // std::uint64_t
#include <functional>  // std::function
#include <memory>      // std::unique_ptr
#include <sstream>     // std::istringstream
#include <stdexcept>   // std::runtime_error
#include <string>      // std::string
#include <vector>      // std::vector

#include "context_governor/govern.h"
#include "context_governor/replay_backend.h"
#include "support/fixtures.h"
#include "support/processes.h"

namespace Quillon::Core::Orchestration::Testing {

// What one worker of a race saw.
struct RacerResult {
  bool governed = false;         // govern returned a context
  std::string error;             // its first message, or what it threw
  bool replayed = false;         // the summary came from the store
  std::vector<TokenId> summary;  // the summary in the context
  std::vector<TokenId> made;     // the summary its own summariser made
};

// Runs one race on request `round` (its segment's content_id differs per
// round) and returns what each worker saw. `open` opens the store in a
// worker process.
inline std::vector<RacerResult> race_two_workers(
    const std::function<std::unique_ptr<IReplayBackend>()>& open, int round) {
  const ContextPolicy policy = make_policy(OverflowPolicy::SUMMARISE);
  std::vector<ContextSegment> segments = make_segments(RetentionClass::SUMMARISABLE);
  segments[1].content_id = 5000 + static_cast<std::uint64_t>(round);

  // Not bit-for-bit deterministic: each worker's summary has its own tokens.
  class Summariser final : public IContextTransform {
   public:
    Summariser(int to_other, int from_other, TokenId first)
        : to_other_(to_other), from_other_(from_other), first_(first) {}
    TransformResult apply(const TransformRequest&) override {
      const char byte = 1;
      char got = 0;
      if (write(to_other_, &byte, 1) != 1 || read(from_other_, &got, 1) != 1) {
        throw std::runtime_error("the other worker is gone");
      }
      return TransformResult{{first_, first_ + 1}, 50000};
    }

   private:
    int to_other_;
    int from_other_;
    TokenId first_;
  };

  int a_to_b[2];
  int b_to_a[2];
  int reports[2][2];
  if (pipe(a_to_b) != 0 || pipe(b_to_a) != 0 || pipe(reports[0]) != 0 || pipe(reports[1]) != 0) {
    return {};
  }
  std::vector<pid_t> workers;
  for (int w = 0; w < 2; ++w) {
    workers.push_back(spawn([&, w] {
      // Only this worker's ends stay open, so that a worker that dies ends
      // the other's wait instead of holding it up.
      close(reports[w][0]);
      close(reports[1 - w][0]);
      close(reports[1 - w][1]);
      close(w == 0 ? a_to_b[0] : a_to_b[1]);
      close(w == 0 ? b_to_a[1] : b_to_a[0]);
      std::string report;
      try {
        const std::unique_ptr<IReplayBackend> store = open();
        Summariser summariser(w == 0 ? a_to_b[1] : b_to_a[1], w == 0 ? b_to_a[0] : a_to_b[0],
                              static_cast<TokenId>(900 + 10 * w + 100 * round));
        const GovernanceResult result = govern(policy, segments, &summariser, store.get(), false);
        if (result.context && result.context->transforms.size() == 1) {
          const TransformProvenance& t = result.context->transforms[0];
          report = "ok " + std::to_string(t.replayed ? 1 : 0);
          for (const TokenId token : t.output_tokens) report += " " + std::to_string(token);
        } else {
          report = "error " + (result.errors.empty() ? std::string("?") : result.errors[0]);
        }
      } catch (const std::exception& e) {
        report = std::string("error ") + e.what();
      }
      const bool sent =
          write(reports[w][1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
      return sent ? 0 : 1;
    }));
  }
  for (int* ends : {a_to_b, b_to_a}) {
    close(ends[0]);
    close(ends[1]);
  }
  std::vector<RacerResult> results(2);
  for (int w = 0; w < 2; ++w) {
    close(reports[w][1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(reports[w][0], buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    close(reports[w][0]);
    if (wait_for(workers[static_cast<std::size_t>(w)]) != 0) text = "error worker failed: " + text;
    RacerResult& r = results[static_cast<std::size_t>(w)];
    const TokenId first = static_cast<TokenId>(900 + 10 * w + 100 * round);
    r.made = {first, first + 1};
    if (text.starts_with("ok ")) {
      std::istringstream words(text.substr(3));
      int replayed = 0;
      words >> replayed;
      r.governed = true;
      r.replayed = replayed == 1;
      for (TokenId token; words >> token;) r.summary.push_back(token);
    } else {
      r.error = text;
    }
  }
  return results;
}

}  // namespace Quillon::Core::Orchestration::Testing
