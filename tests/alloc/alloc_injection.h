// Allocation-failure injection. This test binary replaces the global
// operator new and delete (every form, aligned and nothrow included) so that
// the k-th allocation after arm() fails: the throwing forms throw
// std::bad_alloc and the nothrow forms return null. Deallocation is never
// affected, so a failure never leaks what was allocated before it.
//
// Arm only around the call under test: building inputs, copying expected
// values and comparing them must allocate freely.
#pragma once

#include <cstddef>

namespace alloc_injection {

enum class Mode {
  kOnce,        // only the k-th allocation fails; later ones succeed again
  kPersistent,  // the k-th and every later allocation fail until disarm()
};

// Counts allocations from now on; the k-th one (k >= 1) fails.
void arm(std::size_t k, Mode mode);

// Stops injecting. Returns whether the k-th allocation was reached, that is
// whether a failure was injected since arm().
bool disarm();

}  // namespace alloc_injection
