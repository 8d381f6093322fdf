// A scratch directory per test and records made from a few numbers, shared
// by the SQLite store's tests; child processes come from support/processes.h.
#pragma once

#include <cstdint>     // std::uint64_t
#include <cstdlib>     // std::getenv, mkdtemp
#include <filesystem>  // std::filesystem
#include <ostream>     // std::ostream
#include <string>      // std::string
#include <vector>      // std::vector

#include "context_governor/transform.h"
#include "support/processes.h"

namespace Quillon::Core::Orchestration {

// Failure output names a record by its fields instead of its bytes.
inline void PrintTo(const TransformProvenance& r, std::ostream* out) {
  *out << "{" << r.operation_identity << " parent=" << r.parent << " content_id=" << r.content_id
       << " policy_hash=" << r.policy_hash << " loss=" << r.loss
       << " tokens=" << r.output_tokens.size() << " replayed=" << r.replayed << "}";
}

}  // namespace Quillon::Core::Orchestration

namespace sqlite_test {

using namespace Quillon::Core::Orchestration;
using Testing::pointers;
using Testing::spawn;
using Testing::wait_for;

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/context-governor-sqlite-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A record whose every field follows from `identity` and `n`; `tokens`
// output tokens.
inline TransformProvenance make_record(const std::string& identity, std::uint64_t n,
                                       std::size_t tokens = 4) {
  TransformProvenance record;
  record.operation_identity = identity;
  record.parent = "segment-" + std::to_string(n);
  record.content_id = n * 7919 + 1;
  record.transform_id = "summary-engine";
  record.model_id = "model-7";
  record.prompt_id = "prompt-3";
  record.policy_hash = 0xfedcba9876543210ULL ^ n;
  record.loss = n % 100000;
  for (std::size_t i = 0; i < tokens; ++i) {
    record.output_tokens.push_back(static_cast<TokenId>(n * 31 + i));
  }
  return record;
}

}  // namespace sqlite_test
