// A policy prepared once for many calls: runtimes govern every model request
// of a session under the same policy, so its checks, its hash and the fixed
// head of every operation identity are worked out here instead of in each
// call. govern gives byte for byte the same result with a prepared policy as
// with the plain one.
//
// A PreparedPolicy is a plain value: it owns a copy of the policy and may be
// shared read-only between threads.
#pragma once

#include <cstdint>  // std::uint64_t
#include <string>   // std::string
#include <vector>   // std::vector

#include "context_governor/context.h"

namespace Quillon::Core::Orchestration {

class PreparedPolicy {
 public:
  // Any policy can be prepared; one that govern would refuse keeps the
  // messages it is refused with, and govern reports them as it would for the
  // plain policy. Throws only std::bad_alloc.
  explicit PreparedPolicy(ContextPolicy policy);

  [[nodiscard]] const ContextPolicy& policy() const noexcept { return policy_; }
  // hash_policy(policy()).
  [[nodiscard]] std::uint64_t hash() const noexcept { return hash_; }
  // The messages the policy on its own gives, in govern's order; empty when
  // govern accepts it.
  [[nodiscard]] const std::vector<std::string>& errors() const noexcept { return errors_; }

  // The FNV-1a state after the part of every operation identity text that
  // depends on the policy alone (up to and including ";parent=").
  [[nodiscard]] std::uint64_t operation_head() const noexcept { return operation_head_; }

  friend bool operator==(const PreparedPolicy&, const PreparedPolicy&) = default;

 private:
  ContextPolicy policy_;
  std::vector<std::string> errors_;
  std::uint64_t hash_ = 0;
  std::uint64_t operation_head_ = 0;
};

}  // namespace Quillon::Core::Orchestration
