// Replacements of every global operator new and delete that tally requested
// sizes into bench::alloc_counter() while counting is on. Memory still comes
// from malloc, so timing is affected only by one predictable branch.
#include "alloc_counter.h"

#include <cstddef>  // std::size_t
#include <new>      // std::align_val_t

#include "support/replaced_new_delete.h"

namespace bench {

AllocCounter& alloc_counter() noexcept {
  static AllocCounter counter;
  return counter;
}

}  // namespace bench

namespace {

void note(std::size_t size) noexcept {
  bench::AllocCounter& counter = bench::alloc_counter();
  if (counter.on) {
    counter.bytes += size;
    ++counter.calls;
  }
}

}  // namespace

void* replaced_allocate(std::size_t size) noexcept {
  note(size);
  return replaced_new_delete::plain(size);
}

void* replaced_allocate_aligned(std::size_t size, std::align_val_t alignment) noexcept {
  note(size);
  return replaced_new_delete::aligned(size, alignment);
}
