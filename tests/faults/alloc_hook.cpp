/*
 * Each form of operator new here goes through allocate, which asks may_allocate first and only
 * then calls malloc or aligned_alloc. The throwing forms add allocate_or_throw, which turns a null
 * into std::bad_alloc. The counter and the chosen number are shared by all threads of the process.
 * Each operator delete ends in std::free, which takes memory from either function.
 */
#include "alloc_hook.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<uint64_t> g_made{0};
std::atomic<uint64_t> g_fail_at{0};

// false when this allocation is the one that is to fail.
bool may_allocate() {
  // The atomic increment gives each allocation its own number, so one chosen number fails at most
  // one: after 41 allocations n is 42, and 43 succeeds again.
  const uint64_t n = g_made.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n != g_fail_at.load(std::memory_order_relaxed)) return true;
  // OZARN_FAULT_TRACE set: where the failing allocation was made, to
  // stderr (addresses for addr2line).
  if (std::getenv("OZARN_FAULT_TRACE")) {
    void* frames[40];
    backtrace_symbols_fd(frames, backtrace(frames, 40), 2);
  }
  return false;
}

void* allocate(std::size_t n, std::size_t align) {
  if (!may_allocate()) return nullptr;
  // malloc(0) may return null, which allocate_or_throw would take for a failure.
  if (n == 0) n = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(n);
  // The size is rounded up to a multiple of align: 100 bytes at 64 become 163 / 64 * 64 = 128.
  return std::aligned_alloc(align, (n + align - 1) / align * align);
}

void* allocate_or_throw(std::size_t n, std::size_t align) {
  void* p = allocate(n, align);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace ozarn_test {

uint64_t allocations_made() { return g_made.load(std::memory_order_relaxed); }
// The number is absolute, so allocations_made() + 1 picks the next allocation.
void fail_allocation_number(uint64_t n) { g_fail_at.store(n, std::memory_order_relaxed); }

}  // namespace ozarn_test

// Alignment 0 sends the request to plain malloc.
void* operator new(std::size_t n) { return allocate_or_throw(n, 0); }
void* operator new[](std::size_t n) { return allocate_or_throw(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
