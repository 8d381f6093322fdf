// Every form of the global operator new and delete, defined on top of two
// hooks that the including program provides. Include it in exactly one
// translation unit of a program: the allocation-failure test fails chosen
// allocations through it, the benchmarks count allocated bytes.
#pragma once

#include <cstddef>  // std::size_t
#include <cstdlib>  // std::malloc, std::aligned_alloc, std::free
#include <new>      // std::bad_alloc, std::align_val_t, std::nothrow_t

// The hooks: return the memory, or null to make the allocation fail.
void* replaced_allocate(std::size_t size) noexcept;
void* replaced_allocate_aligned(std::size_t size, std::align_val_t alignment) noexcept;

namespace replaced_new_delete {

// malloc(0) may return null, which operator new must not.
inline void* plain(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }

inline void* aligned(std::size_t size, std::align_val_t alignment) noexcept {
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = size == 0 ? align : (size + align - 1) / align * align;
  return std::aligned_alloc(align, rounded);
}

inline void* or_throw(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace replaced_new_delete

void* operator new(std::size_t size) {
  return replaced_new_delete::or_throw(replaced_allocate(size));
}
void* operator new[](std::size_t size) {
  return replaced_new_delete::or_throw(replaced_allocate(size));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return replaced_allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return replaced_allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return replaced_new_delete::or_throw(replaced_allocate_aligned(size, alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return replaced_new_delete::or_throw(replaced_allocate_aligned(size, alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return replaced_allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  return replaced_allocate_aligned(size, alignment);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
