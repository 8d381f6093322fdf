// Counts the bytes requested from the global allocator while counting is
// switched on. The bench binary replaces operator new and delete with
// counting versions (alloc_counter.cpp); the benchmarks are single-threaded.
#pragma once

#include <cstddef>  // std::size_t

namespace bench {

struct AllocCounter {
  bool on = false;
  std::size_t bytes = 0;
  std::size_t calls = 0;
};

AllocCounter& alloc_counter() noexcept;

// Bytes requested by everything `work` allocates, freed or not.
template <typename Work>
std::size_t bytes_allocated_by(Work&& work) {
  AllocCounter& counter = alloc_counter();
  counter.bytes = 0;
  counter.calls = 0;
  counter.on = true;
  try {
    work();
  } catch (...) {
    counter.on = false;
    throw;
  }
  counter.on = false;
  return counter.bytes;
}

}  // namespace bench
