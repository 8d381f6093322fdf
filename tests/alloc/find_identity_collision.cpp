// Finds two segment identities whose transform identities hash to the same
// operation identity under one policy, by a distinguished-point collision
// search (van Oorschot and Wiener) over FNV-1a. Not part of the build's
// default targets; it produced the constants of collision_fixture.h and is
// kept so that they can be found again for another policy:
//
//   cmake --build <dir> --target find-identity-collision
//   <dir>/tests/alloc/find-identity-collision
//
// Two segments with equal content_id, equal token counts and equal targets
// share everything in their transform identity text except the parent
// identity, and FNV-1a's per-byte step is a bijection of its state, so two
// identities that lead from the state after ";parent=" to the same state
// give equal hashes for the whole text. The search walks x -> state(hex(x))
// until it finds two different x with the same image: about 2^32 steps.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "collision_fixture.h"
#include "context_governor/identity.h"

namespace {

using namespace Quillon::Core::Orchestration;

constexpr int kDistinguishedBits = 20;
constexpr std::uint64_t kDistinguishedMask = (std::uint64_t{1} << kDistinguishedBits) - 1;

std::string hex_identity(std::uint64_t x) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, x >>= 4) out[static_cast<std::size_t>(i)] = kDigits[x & 15];
  return out;
}

struct Step {
  std::uint64_t start_state;
  std::uint64_t operator()(std::uint64_t x) const {
    std::uint64_t h = start_state;
    for (int shift = 60; shift >= 0; shift -= 4) {
      const unsigned digit = static_cast<unsigned>((x >> shift) & 15);
      h ^= static_cast<unsigned char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
      h *= kFnvPrime;
    }
    return h;
  }
};

struct Chain {
  std::uint64_t start;
  std::uint64_t length;
};

}  // namespace

int main() {
  const ContextPolicy policy = collision_fixture::policy();
  std::string prefix = "context-transform-v1;policy=";
  prefix += decimal_text(static_cast<std::uint64_t>(policy.overflow_policy));
  prefix += ";policy_hash=";
  prefix += decimal_text(hash_policy(policy));
  prefix += ";parent=";
  const Step f{fnv1a64(prefix)};

  std::unordered_map<std::uint64_t, Chain> seen;
  for (std::uint64_t seed = 1;; ++seed) {
    const std::uint64_t start = seed * 0x9e3779b97f4a7c15ULL;
    std::uint64_t x = start;
    std::uint64_t length = 0;
    while ((x & kDistinguishedMask) != 0 && length < (std::uint64_t{40} << kDistinguishedBits)) {
      x = f(x);
      ++length;
    }
    if ((x & kDistinguishedMask) != 0) continue;
    const auto [it, fresh] = seen.emplace(x, Chain{start, length});
    if (fresh) continue;
    // Two chains end at one distinguished point: walk them to where they merge.
    std::uint64_t a = it->second.start, la = it->second.length;
    std::uint64_t b = start, lb = length;
    while (la > lb) { a = f(a); --la; }
    while (lb > la) { b = f(b); --lb; }
    if (a == b) continue;  // one chain started on the other
    while (f(a) != f(b)) { a = f(a); b = f(b); }
    const std::string id_a = hex_identity(a);
    const std::string id_b = hex_identity(b);
    std::printf("first=%s second=%s\n", id_a.c_str(), id_b.c_str());
    const auto segments = collision_fixture::segments(id_a, id_b);
    const std::string op_a = operation_identity_of(policy, segments[1], 0, hash_policy(policy));
    const std::string op_b = operation_identity_of(policy, segments[2], 0, hash_policy(policy));
    std::printf("operation identities %s %s\n", op_a.c_str(), op_b.c_str());
    return op_a == op_b ? 0 : 1;
  }
}
