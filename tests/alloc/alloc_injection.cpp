// The replaced allocation functions live in their own translation unit so
// that no call site sees their bodies: every allocation of the library and
// of the standard library goes through them.
#include "alloc_injection.h"

#include <cstddef>  // std::size_t
#include <new>      // std::align_val_t

#include "support/replaced_new_delete.h"

namespace alloc_injection {
namespace {

// One thread only: the governor and the graph writer start none.
bool g_armed = false;
bool g_failing = false;
bool g_hit = false;
Mode g_mode = Mode::kOnce;
std::size_t g_countdown = 0;

bool should_fail() noexcept {
  if (!g_armed) return false;
  if (g_failing) return g_mode == Mode::kPersistent;
  if (--g_countdown != 0) return false;
  g_hit = true;
  g_failing = true;
  return true;
}

}  // namespace

void arm(std::size_t k, Mode mode) {
  g_mode = mode;
  g_countdown = k;
  g_failing = false;
  g_hit = false;
  g_armed = true;
}

bool disarm() {
  g_armed = false;
  g_failing = false;
  return g_hit;
}

}  // namespace alloc_injection

void* replaced_allocate(std::size_t size) noexcept {
  return alloc_injection::should_fail() ? nullptr : replaced_new_delete::plain(size);
}

void* replaced_allocate_aligned(std::size_t size, std::align_val_t alignment) noexcept {
  return alloc_injection::should_fail() ? nullptr : replaced_new_delete::aligned(size, alignment);
}
